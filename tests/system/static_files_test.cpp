// The built binary serving the compiled-in page: every file of static/ at its
// URL with its type and size, the redirects, listings and misses.
#include "support/loopback.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::Exchange;
using testing_support::FreePort;
using testing_support::Parse;
using testing_support::Parsed;
using testing_support::WaitForPort;

// Compares what the built server sends for its page with the files under static/ in the source
// tree. PageFiles and ReadFile supply the expected bytes, Get makes one exchange and parses it,
// and ExpectFileAnswer holds the checks for a whole file. Since sizes and contents are read from
// the tree, editing a file needs no change here as long as the binary is rebuilt, but adding or
// removing one does. Unlike the relay suite, each test starts a server of its own.
const fs::path kStatic = fs::path(QUORREL_SOURCE_DIR) / "static";

std::string ReadFile(const fs::path& path) {
  // Binary mode keeps the bytes exact for the size and body checks. A file that cannot be opened
  // gives an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The page's files, keyed by URL path ("/css/main.css"), from the source tree
// the executable was built from.
std::map<std::string, std::string> PageFiles() {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(kStatic)) {
    if (entry.is_regular_file()) {
      // static/css/main.css becomes "/css/main.css". The map keeps its keys sorted, which the
      // comparison with the fixed list of paths depends on.
      files["/" + fs::relative(entry.path(), kStatic).generic_string()] = ReadFile(entry.path());
    }
  }
  return files;
}

// Other extensions give an empty type, so a new kind of file needs a branch here.
std::string TypeFor(const std::string& path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  return "";
}

class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::is_directory(kStatic)) << kStatic;
    ASSERT_TRUE(WaitForPort(port_)) << server_.Stderr();
  }
  Parsed Get(const std::string& target, const std::string& method = "GET",
             const std::string& extra = "") {
    // extra must be whole header lines, each ending in CRLF, because the blank line that ends the
    // headers is added right after it.
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra;
    if (method == "POST" || method == "PUT") request += "Content-Length: 0\r\n";
    return Parse(Exchange(port_, request + "\r\n"));
  }

  // Must stay declared before server_: members are initialised in declaration order, and the
  // server's command line reads this port.
  unsigned short port_ = FreePort();
  ChildProcess server_{{QUORREL_BINARY, "-i", "127.0.0.1", "-p", std::to_string(port_)}};
};

void ExpectFileAnswer(const Parsed& p, const std::string& path, const std::string& bytes) {
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.header("Content-Type"), TypeFor(path));
  EXPECT_EQ(p.header("Content-Length"), std::to_string(bytes.size()));
  EXPECT_EQ(p.header("Accept-Ranges"), "bytes");
  // None of these may be sent: the answer carries no validators, caching rules or encoding.
  for (const char* name : {"Last-Modified", "ETag", "Cache-Control", "Content-Encoding"}) {
    EXPECT_FALSE(p.has(name)) << name;
  }
  // Compared with EXPECT_TRUE so that a failure prints the two sizes and not two whole files.
  EXPECT_TRUE(p.body == bytes) << "body of " << p.body.size() << " bytes differs from the "
                               << bytes.size() << " of " << path;
}

TEST_F(StaticFilesTest, ServesEveryFileOfThePage) {
  auto files = PageFiles();
  // The tree the page needs, and only that.
  std::vector<std::string> paths;
  for (const auto& [path, bytes] : files) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/css/dialog.css", "/css/main.css", "/css/video.css",
                                             "/index.html", "/js/element.js", "/js/main.js",
                                             "/js/quorrel.js", "/js/video.js"}));
  for (const auto& [path, bytes] : files) {
    // /index.html itself answers with a redirect, so its content is fetched at "/". The type is
    // still taken from path, as "/" has no extension.
    std::string url = path == "/index.html" ? "/" : path;
    SCOPED_TRACE(url);
    ExpectFileAnswer(Get(url), path, bytes);
    ExpectFileAnswer(Get(url + "?v=1"), path, bytes);  // the query plays no part
    ExpectFileAnswer(Get(url, "POST"), path, bytes);

    Parsed head = Get(url, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Type"), TypeFor(path));
    // HEAD must announce the full size of the file though it sends no body.
    EXPECT_EQ(head.header("Content-Length"), std::to_string(bytes.size()));
    EXPECT_EQ(head.body, "");
  }
}

TEST_F(StaticFilesTest, RedirectsListingsAndMisses) {
  // Most locations are relative and resolve against the request: "../main.css" from /css/main.css/
  // leads to /css/main.css. A path ending in /index.html is redirected by name alone, even in
  // css/, which has no such file.
  struct Redirect {
    std::string target;
    std::string location;
  } redirects[] = {
      {"/index.html", "./"},
      {"/index.html?x=1", "./?x=1"},
      {"/css", "css/"},
      {"/js", "js/"},
      {"/css/main.css/", "../main.css"},
      {"/css/index.html", "./"},
      {"/static/index.html", "./"},  // and /static/ is a miss
      {"/js/../index.html", "/index.html"},  // the route table cleans first
  };
  for (const auto& r : redirects) {
    SCOPED_TRACE(r.target);
    Parsed p = Get(r.target);
    EXPECT_EQ(p.status, 301);
    EXPECT_EQ(p.header("Location"), r.location);
    EXPECT_EQ(p.body, "");
  }

  for (const std::string dir : {"css", "js"}) {
    SCOPED_TRACE(dir);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(kStatic / dir)) {
      names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives no fixed order, while the listing is expected sorted by name.
    std::sort(names.begin(), names.end());
    std::string want =
        "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& name : names) want += "<a href=\"" + name + "\">" + name + "</a>\n";
    want += "</pre>\n";
    Parsed p = Get("/" + dir + "/");
    EXPECT_EQ(p.status, 200);
    EXPECT_EQ(p.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(p.body, want);
  }

  // Covers near misses: paths are case-sensitive, static/ is not part of any URL, a file has
  // nothing below it, and /apix does not count as /api/.
  for (const char* target : {"/nothing", "/favicon.ico", "/static/", "/static/css/main.css",
                             "/index.html/x", "/css/main.css/x", "/CSS/main.css", "/Index.html",
                             "/apix", "/API/video/list/"}) {
    SCOPED_TRACE(target);
    Parsed p = Get(target);
    EXPECT_EQ(p.status, 404);
    EXPECT_EQ(p.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(p.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(p.body, "404 page not found\n");
  }
}

TEST_F(StaticFilesTest, RangesAndConditionals) {
  const std::string css = ReadFile(kStatic / "css/main.css");
  // Stops early if the file is missing or too short for the ranges below.
  ASSERT_GT(css.size(), 10u);
  const std::string size = std::to_string(css.size());

  Parsed first_ten = Get("/css/main.css", "GET", "Range: bytes=0-9\r\n");
  EXPECT_EQ(first_ten.status, 206);
  EXPECT_EQ(first_ten.header("Content-Range"), "bytes 0-9/" + size);
  EXPECT_EQ(first_ten.header("Content-Length"), "10");
  EXPECT_EQ(first_ten.body, css.substr(0, 10));

  // Two ranges come back as one multipart body, and Content-Length counts all of it, part headers
  // included. Only the start of the type is compared, as the boundary is not known beforehand.
  Parsed two = Get("/css/main.css", "GET", "Range: bytes=0-1,4-5\r\n");
  EXPECT_EQ(two.status, 206);
  EXPECT_TRUE(two.header("Content-Type").starts_with("multipart/byteranges; boundary="));
  EXPECT_EQ(two.header("Content-Length"), std::to_string(two.body.size()));

  Parsed past_end = Get("/css/main.css", "GET", "Range: bytes=" + size + "-\r\n");
  EXPECT_EQ(past_end.status, 416);
  EXPECT_EQ(past_end.header("Content-Range"), "bytes */" + size);
  EXPECT_EQ(past_end.header("Content-Type"), "text/plain; charset=utf-8");

  // The server sends no Last-Modified, so even a date far in the future must bring the whole file.
  Parsed since = Get("/css/main.css", "GET", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n");
  ExpectFileAnswer(since, "/css/main.css", css);

  Parsed not_modified = Get("/css/main.css", "GET", "If-None-Match: *\r\n");
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_EQ(not_modified.body, "");
  EXPECT_FALSE(not_modified.has("Content-Type"));

  // The same "*" that gives a GET 304 must make a POST fail with 412, since 304 is meant for GET
  // and HEAD.
  Parsed failed = Get("/css/main.css", "POST", "If-None-Match: *\r\n");
  EXPECT_EQ(failed.status, 412);
  EXPECT_EQ(failed.body, "");
}

}  // namespace
