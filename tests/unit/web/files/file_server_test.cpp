/*
 * Drives the file handler end to end over the embedded test tree and checks complete answers:
 * status, header fields and body. The fixture holds one handler, and its helpers build a request,
 * run it and return a Recorder with the answer. The tests follow the order of the handler's
 * decisions: redirects and misses first, then files and listings, then preconditions, which win
 * over ranges. Expected bodies and lengths are tied to the contents of the test tree, so a changed
 * file there needs changed rows here. Multipart answers are taken apart by a small parser, because
 * their boundary differs from one answer to the next.
 */
#include "web/files/file_server.hpp"

#include "quorrel_test_tree.hpp"
#include "support/recorder.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace web {
namespace {

using testing_support::MakeRequest;
using testing_support::Recorder;
using testing_support::RunHandler;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Twenty bytes, so range results can be read off by offset: byte 10 is "a" and the last one, byte
// 19, is "j". It must stay equal to the file for the range tests to mean anything.
constexpr std::string_view kDigits = "0123456789abcdefghij";  // testdata/digits.txt

// GoogleTest builds a new fixture for each test, so no test sees a handler used by another. Within
// one test the requests share the handler, while each gets its own Recorder, which lets a test
// hold two answers side by side.
class FileServerTest : public ::testing::Test {
 protected:
  Recorder Do(std::string method, std::string target, Headers headers = {}) {
    auto t = MakeRequest(std::move(method), std::move(target), std::move(headers));
    Recorder w;
    RunHandler(handler_, w, t.request);
    return w;
  }
  // The path is replaced after the request is built, so the handler gets the string exactly as
  // given. That allows paths such as "digits.txt" with no leading slash.
  Recorder DoPath(std::string path) {
    auto t = MakeRequest("GET", "/");
    t.request.path = std::move(path);
    Recorder w;
    RunHandler(handler_, w, t.request);
    return w;
  }

  // The tree is rooted at testdata, so "/digits.txt" names a file and "/testdata/digits.txt" names
  // nothing.
  Handler handler_ = FileServer(CompiledTestFiles().Sub("testdata").value());
};

// ExpectNoValidators: a file answer carries nothing a cache could revalidate.
void ExpectNoValidators(const Recorder& w) {
  for (const char* name : {"Last-Modified", "ETag", "Cache-Control", "Content-Encoding"}) {
    EXPECT_FALSE(w.has_header(name)) << name << ": " << w.header(name);
  }
}

// The whole miss answer in one place. The body is compared exactly, including its final newline.
void ExpectMiss(const Recorder& w) {
  EXPECT_EQ(w.status(), 404u);
  EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.body, "404 page not found\n");
}

// Locations are relative, so they must be read against the request's own URL. For "/plain/deeper"
// the answer "deeper/" replaces the last segment and gives "/plain/deeper/". For "/digits.txt/"
// the base is already inside that "directory", so "../" is needed to climb out. The query is
// carried over as it was sent, and escapes such as %3F stay escaped, since a bare "?" would start
// a query.
TEST_F(FileServerTest, Redirects) {
  struct Case {
    std::string target;
    std::string location;
  } cases[] = {
      // index.html is sent to its directory, before the tree is consulted
      {"/index.html", "./"},
      {"/index.html?x=1", "./?x=1"},
      {"/with-index/index.html", "./"},
      {"/nothing/index.html", "./"},
      {"/index-dir/index.html", "./"},
      {"/%69ndex.html", "./"},
      // a directory without its slash
      {"/plain", "plain/"},
      {"/plain?x=1&y=%20", "plain/?x=1&y=%20"},
      {"/plain/deeper", "deeper/"},
      {"/with-index", "with-index/"},
      {"/x:y", "./x:y/"},  // "x:y/" alone would read as a scheme
      // a file with one
      {"/digits.txt/", "../digits.txt"},
      {"/digits.txt/?q", "../digits.txt?q"},
      {"/plain/app.js/", "../app.js"},
      {"/q%3F.txt/", "../q%3F.txt"},
      {"/a%20b.txt/", "../a%20b.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Recorder w = Do("GET", c.target);
    EXPECT_EQ(w.status(), 301u);
    EXPECT_EQ(w.header("Location"), c.location);
    EXPECT_EQ(w.body, "");
    // A redirect has no body, so it names no type either.
    EXPECT_FALSE(w.has_header("Content-Type"));
  }
}

// A trailing slash leads to a redirect only when something exists under the name: "/digits.txt/"
// is redirected, but "/nothing/" is a plain miss.
TEST_F(FileServerTest, Misses) {
  for (const char* target : {
           "/nothing", "/nothing/", "/favicon.ico",
           "/digits.txt/x", "/digits.txt/x/", "/plain/app.js/x",  // below a file
           "/b.txt", "/DIGITS.TXT", "/Plain/", "/plain/App.js",   // letter case
           "/testdata/digits.txt", "/testdata/",                  // the root has no name
           "/q%3f.txt/x", "/%3Cx%3E.html/x"}) {
    SCOPED_TRACE(target);
    ExpectMiss(Do("GET", target));
  }
}

TEST_F(FileServerTest, ServesFiles) {
  struct Case {
    std::string target;
    std::string type;
    // The row for data.bin passes an explicit length because its first byte is zero; built from
    // the literal alone, the string would be empty.
    std::string body;
  } cases[] = {
      {"/digits.txt", "text/plain; charset=utf-8", std::string(kDigits)},
      {"/digits.txt?x=1", "text/plain; charset=utf-8", std::string(kDigits)},  // query plays no part
      {"/plain/app.js", "text/javascript; charset=utf-8", "const x = 1;\n"},
      {"/with-index/style.css", "text/css; charset=utf-8", "body { color: red; }\n"},
      {"/%3Cx%3E.html", "text/html; charset=utf-8", "<p>x</p>\n"},
      {"/q%3F.txt", "text/plain; charset=utf-8", "query\n"},
      {"/a&b.txt", "text/plain; charset=utf-8", "amp\n"},
      {"/caf%C3%A9.txt", "text/plain; charset=utf-8", "caf\xc3\xa9\n"},
      {"/x:y/inner.txt", "text/plain; charset=utf-8", "colon\n"},
      {"/data.bin", "application/octet-stream", std::string("\x00\x01\x02\xff", 4)},
      {"/empty.txt", "text/plain; charset=utf-8", ""},
      // a directory with an index file serves it
      {"/with-index/", "text/html; charset=utf-8", "<!doctype html>\n<title>with index</title>\n"},
      {"/with-index/?a=b", "text/html; charset=utf-8",
       "<!doctype html>\n<title>with index</title>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Recorder w = Do("GET", c.target);
    EXPECT_EQ(w.status(), 200u);
    EXPECT_EQ(w.header("Content-Type"), c.type);
    EXPECT_EQ(w.header("Accept-Ranges"), "bytes");
    // The length counts bytes, not characters: the body of the café file is 6 bytes long, as its
    // "é" takes two. An empty file still states a length of 0.
    EXPECT_EQ(w.header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(w.body, c.body);
    ExpectNoValidators(w);
  }
}

// The path is cleaned before the lookup, so no spelling of it leaves the tree.
TEST_F(FileServerTest, CleansThePath) {
  // EmbeddedFS::Lookup finds nothing for a path with ".." in it, so these succeed only because the
  // handler resolves the dots first. Steps above the root are dropped: "/../../../digits.txt"
  // becomes "/digits.txt", and "/plain/deeper/../../digits.txt" climbs two levels to the same
  // file.
  for (const char* path : {"digits.txt", "/./digits.txt", "//digits.txt", "/plain/../digits.txt",
                           "/../digits.txt", "/../../../digits.txt", "../digits.txt",
                           "/plain/deeper/../../digits.txt"}) {
    SCOPED_TRACE(path);
    Recorder w = DoPath(path);
    EXPECT_EQ(w.status(), 200u);
    EXPECT_EQ(w.body, kDigits);
  }
  // With the leading ".." dropped, this asks for "/testdata/digits.txt" inside the tree rooted at
  // testdata, where no such name exists. A 200 here would mean that the path had reached the
  // parent.
  ExpectMiss(DoPath("/../testdata/digits.txt"));
  ExpectMiss(DoPath("/../../etc/passwd"));
}

// Names need two kinds of escaping. The file "a&lt.txt" must be written with "&amp;", or a browser
// would read "&lt" as "<". Directories are linked with their slash, which spares the client a
// redirect, and "x:y/" gets the same "./" prefix as in a Location.
TEST_F(FileServerTest, Listings) {
  const std::string head =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  struct Case {
    std::string target;
    std::string entries;
  } cases[] = {
      {"/",
       // byte order; names escaped as URL paths in the href, as HTML in the text
       "<a href=\"%3Cx%3E.html\">&lt;x&gt;.html</a>\n"
       "<a href=\"B.txt\">B.txt</a>\n"
       "<a href=\"a%20b.txt\">a b.txt</a>\n"
       "<a href=\"a&amp;b.txt\">a&amp;b.txt</a>\n"
       "<a href=\"a&amp;lt.txt\">a&amp;lt.txt</a>\n"
       "<a href=\"caf%C3%A9.txt\">caf\xc3\xa9.txt</a>\n"
       "<a href=\"data.bin\">data.bin</a>\n"
       "<a href=\"digits.txt\">digits.txt</a>\n"
       "<a href=\"empty.txt\">empty.txt</a>\n"
       "<a href=\"index-dir/\">index-dir/</a>\n"
       "<a href=\"plain/\">plain/</a>\n"
       "<a href=\"q%3F.txt\">q?.txt</a>\n"
       "<a href=\"with-index/\">with-index/</a>\n"
       "<a href=\"./x:y/\">x:y/</a>\n"},
      {"/plain/", "<a href=\"app.js\">app.js</a>\n<a href=\"deeper/\">deeper/</a>\n"},
      {"/plain/deeper/?x=1", "<a href=\"note.txt\">note.txt</a>\n"},
      {"/x:y/", "<a href=\"inner.txt\">inner.txt</a>\n"},
      // an index.html that is a directory is no index file
      {"/index-dir/", "<a href=\"index.html/\">index.html/</a>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string want = head + c.entries + "</pre>\n";
    Recorder w = Do("GET", c.target);
    EXPECT_EQ(w.status(), 200u);
    EXPECT_EQ(w.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.header("Content-Length"), std::to_string(want.size()));
    EXPECT_EQ(w.body, want);
    ExpectNoValidators(w);
    // Ranges are offered for files only, so a listing must not announce them.
    EXPECT_FALSE(w.has_header("Accept-Ranges"));

    // Conditional and range headers play no part in a listing.
    Recorder conditional = Do("GET", c.target,
                              {{"Range", "bytes=0-3"},
                               {"If-None-Match", "*"},
                               {"If-Match", "\"nope\""},
                               {"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}});
    // For a file, the If-Match tag alone would give 412, as the Conditionals test shows. A 200
    // with the full page therefore proves that the listing ignores these fields.
    EXPECT_EQ(conditional.status(), 200u);
    EXPECT_EQ(conditional.body, want);

    Recorder head_answer = Do("HEAD", c.target);
    EXPECT_EQ(head_answer.status(), 200u);
    // HEAD must state the length of the page that GET would send, although no byte of it follows.
    EXPECT_EQ(head_answer.header("Content-Length"), std::to_string(want.size()));
    EXPECT_EQ(head_answer.body, "");
  }
}

// Every method is answered like GET; HEAD gets the same header without a
// body, and the body is not even written.
TEST_F(FileServerTest, Methods) {
  // One target for each kind of answer: a file, an index file, a listing, a redirect and a miss.
  for (const char* target : {"/digits.txt", "/with-index/", "/plain/", "/plain", "/nothing"}) {
    Recorder get = Do("GET", target);
    for (const char* method : {"HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "BREW"}) {
      SCOPED_TRACE(std::string(method) + " " + target);
      Recorder w = Do(method, target);
      EXPECT_EQ(w.status(), get.status());
      // Maps make the comparison independent of the order in which fields were set. A name that
      // occurs twice keeps only its last value.
      std::map<std::string, std::string> want_fields, got_fields;
      for (const auto& f : get.Header()) want_fields[std::string(f.name_string())] = f.value();
      for (const auto& f : w.Header()) got_fields[std::string(f.name_string())] = f.value();
      EXPECT_EQ(got_fields, want_fields);
      // The string_view is needed because == on a const char* would compare addresses. For HEAD on
      // a redirect or a miss neither branch applies, so there only the status and the fields are
      // compared.
      if (std::string_view(method) == "HEAD" && get.status() == 200) {
        EXPECT_EQ(w.body, "");
      } else if (std::string_view(method) != "HEAD") {
        EXPECT_EQ(w.body, get.body);
      }
    }
  }
}

// Multipart is a minimal multipart/byteranges reader: the parts' header
// fields and bytes, or a failure message.
struct Part {
  // Keys keep the spelling used in the body, so lookups are case-sensitive.
  std::map<std::string, std::string> fields;
  std::string bytes;
};

::testing::AssertionResult ParseMultipart(const std::string& content_type, const std::string& body,
                                          std::vector<Part>& parts) {
  const std::string prefix = "multipart/byteranges; boundary=";
  // Searching backwards from position 0 can only match at the very start, which makes this a
  // prefix test.
  if (content_type.rfind(prefix, 0) != 0) return ::testing::AssertionFailure() << content_type;
  const std::string boundary = content_type.substr(prefix.size());
  // MIME limits a boundary to 70 characters.
  if (boundary.empty() || boundary.size() > 70)
    return ::testing::AssertionFailure() << "boundary \"" << boundary << "\"";
  // The CRLF before the dashes belongs to the delimiter and not to the part, so "01" followed by a
  // delimiter yields exactly two bytes.
  const std::string delimiter = "\r\n--" + boundary;
  // The first delimiter may start the body without its CRLF.
  std::string text = "\r\n" + body;
  // At the top of each round pos stands where a delimiter must begin.
  std::size_t pos = 0;
  while (true) {
    if (text.compare(pos, delimiter.size(), delimiter) != 0)
      return ::testing::AssertionFailure() << "no delimiter at " << pos;
    pos += delimiter.size();
    // Two dashes after the boundary close the body. The final CRLF is required and must be the
    // last thing in the text.
    if (text.compare(pos, 4, "--\r\n") == 0) {
      if (pos + 4 != text.size()) return ::testing::AssertionFailure() << "bytes after the end";
      return ::testing::AssertionSuccess();
    }
    if (text.compare(pos, 2, "\r\n") != 0) return ::testing::AssertionFailure() << "bad delimiter";
    pos += 2;
    std::size_t end_of_fields = text.find("\r\n\r\n", pos);
    if (end_of_fields == std::string::npos) return ::testing::AssertionFailure() << "no fields end";
    Part part;
    std::string fields = text.substr(pos, end_of_fields - pos);
    // The last line has no CRLF, so its end is set to the size and the next start lands past it,
    // which ends the loop. With "A: 1\r\nB: 2", 10 bytes long, the starts are 0, 6 and 12. Because
    // of the <=, an empty field block is still looked at once and fails for lack of a colon.
    for (std::size_t line_start = 0; line_start <= fields.size();) {
      std::size_t line_end = fields.find("\r\n", line_start);
      if (line_end == std::string::npos) line_end = fields.size();
      std::string line = fields.substr(line_start, line_end - line_start);
      std::size_t colon = line.find(": ");
      if (colon == std::string::npos) return ::testing::AssertionFailure() << "field " << line;
      part.fields[line.substr(0, colon)] = line.substr(colon + 2);
      line_start = line_end + 2;
    }
    pos = end_of_fields + 4;
    std::size_t next = text.find(delimiter, pos);
    if (next == std::string::npos) return ::testing::AssertionFailure() << "part not closed";
    part.bytes = text.substr(pos, next - pos);
    parts.push_back(std::move(part));
    // pos is left on the delimiter, not behind it, so the next round can tell another part from
    // the end.
    pos = next;
  }
}

// Ranges are first cut to the file's 20 bytes, and those wholly outside are dropped: "0-1,30-40"
// keeps one range and is answered as a single one, without multipart. The remaining lengths are
// then added up. "0-15,5-19" asks for 16 + 15 = 31 bytes, more than the file, so all of it is sent
// with 200, while "-100" comes to exactly 20 and stays a 206.
TEST_F(FileServerTest, SingleRanges) {
  struct Case {
    std::string target;
    Headers headers;
    unsigned status;
    std::string content_range;  // "" for none
    std::string body;
  } cases[] = {
      {"/digits.txt", {{"Range", "bytes=0-9"}}, 206, "bytes 0-9/20", "0123456789"},
      {"/digits.txt", {{"Range", "bytes=-5"}}, 206, "bytes 15-19/20", "fghij"},
      {"/digits.txt", {{"Range", "bytes=15-"}}, 206, "bytes 15-19/20", "fghij"},
      {"/digits.txt", {{"Range", "bytes=18-100"}}, 206, "bytes 18-19/20", "ij"},
      {"/digits.txt", {{"Range", "bytes=-100"}}, 206, "bytes 0-19/20", std::string(kDigits)},
      {"/digits.txt", {{"Range", "bytes=0-1,30-40"}}, 206, "bytes 0-1/20", "01"},
      {"/with-index/", {{"Range", "bytes=2-8"}}, 206, "bytes 2-8/42", "doctype"},
      // more than the whole, another unit, an If-Range: the whole file
      {"/digits.txt", {{"Range", "bytes=0-15,5-19"}}, 200, "", std::string(kDigits)},
      {"/digits.txt", {{"Range", "bytes=0-,0-"}}, 200, "", std::string(kDigits)},
      {"/digits.txt", {{"Range", "items=0-1"}}, 200, "", std::string(kDigits)},
      {"/digits.txt", {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}}, 200, "",
       std::string(kDigits)},
      {"/digits.txt",
       {{"Range", "bytes=0-1"}, {"If-Range", "Sat, 01 Jan 2000 00:00:00 GMT"}},
       200, "", std::string(kDigits)},
      {"/empty.txt", {{"Range", "bytes=0-1"}}, 200, "", ""},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "POST"}) {
      // Reads the first header as the range, so each row must list Range before If-Range.
      SCOPED_TRACE(std::string(method) + " " + c.target + " Range: " + c.headers[0].second);
      Recorder w = Do(method, c.target, c.headers);
      EXPECT_EQ(w.status(), c.status);
      EXPECT_EQ(w.header("Content-Range"), c.content_range);
      EXPECT_EQ(w.header("Accept-Ranges"), "bytes");
      EXPECT_EQ(w.header("Content-Length"), std::to_string(c.body.size()));
      EXPECT_EQ(w.body, c.body);
      ExpectNoValidators(w);
    }
  }
}

// The two messages separate a well-formed range that selects nothing from one that cannot be read.
// The last byte is 19, so "20-" just misses, and "-0" asks for the last zero bytes. "5-1" runs
// backwards and counts as malformed.
TEST_F(FileServerTest, UnsatisfiableRanges) {
  struct Case {
    std::string range;
    std::string body;
  } cases[] = {
      {"bytes=20-", "invalid range: failed to overlap\n"},
      {"bytes=100-200", "invalid range: failed to overlap\n"},
      {"bytes=-0", "invalid range: failed to overlap\n"},
      {"bytes=x-y", "invalid range\n"},
      {"bytes=5-1", "invalid range\n"},
      {"bytes=", "invalid range\n"},
      {"bytes", "invalid range\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Recorder w = Do("GET", "/digits.txt", {{"Range", c.range}});
    EXPECT_EQ(w.status(), 416u);
    // The star stands for no range, and the size tells the client what it could ask for.
    EXPECT_EQ(w.header("Content-Range"), "bytes */20");
    EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.body, c.body);
  }
}

TEST_F(FileServerTest, MultipleRanges) {
  // The space after the comma is accepted, and "-2" means the last two bytes, 18 and 19.
  Recorder w = Do("GET", "/digits.txt", {{"Range", "bytes=0-1, 5-7,-2"}});
  ASSERT_EQ(w.status(), 206u);
  // With several ranges each part carries its own Content-Range, so the answer as a whole has
  // none.
  EXPECT_FALSE(w.has_header("Content-Range"));
  EXPECT_EQ(w.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(w.header("Content-Length"), std::to_string(w.body.size()));
  std::vector<Part> parts;
  ASSERT_TRUE(ParseMultipart(w.header("Content-Type"), w.body, parts)) << w.body;
  struct Want {
    std::string range;
    std::string bytes;
  } want[] = {{"bytes 0-1/20", "01"}, {"bytes 5-7/20", "567"}, {"bytes 18-19/20", "ij"}};
  // This has to stop the test on a mismatch, because the loop uses one index for both lists.
  ASSERT_EQ(parts.size(), std::size(want));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE("part " + std::to_string(i));
    // Counted before the lookups below, since operator[] on a map adds a missing field and would
    // change the size.
    EXPECT_EQ(parts[i].fields.size(), 2u);
    EXPECT_EQ(parts[i].fields["Content-Type"], "text/plain; charset=utf-8");
    EXPECT_EQ(parts[i].fields["Content-Range"], want[i].range);
    EXPECT_EQ(parts[i].bytes, want[i].bytes);
  }

  // A fresh boundary for every answer.
  Recorder again = Do("GET", "/digits.txt", {{"Range", "bytes=0-1, 5-7,-2"}});
  // The boundary is part of Content-Type, so a different value there shows a different boundary.
  EXPECT_NE(again.header("Content-Type"), w.header("Content-Type"));
  // Equal sizes require boundaries of equal length. The HEAD check below needs this too: its
  // length must match that of an earlier answer with another boundary.
  EXPECT_EQ(again.body.size(), w.body.size());

  // HEAD: the same length, nothing written.
  Recorder head = Do("HEAD", "/digits.txt", {{"Range", "bytes=0-1, 5-7,-2"}});
  EXPECT_EQ(head.status(), 206u);
  EXPECT_EQ(head.header("Content-Length"), w.header("Content-Length"));
  EXPECT_EQ(head.body, "");
}

// The same If-None-Match gives 304 for GET and HEAD but 412 for POST and PUT. Dates change
// nothing, even one in 2100. The row with "bytes=x" expects 304 and not 416, which shows that the
// range is not judged once a precondition has decided the answer.
TEST_F(FileServerTest, Conditionals) {
  struct Case {
    std::string method;
    std::string target;
    Headers headers;
    unsigned status;
  } cases[] = {
      {"GET", "/digits.txt", {{"If-None-Match", "*"}}, 304},
      {"HEAD", "/digits.txt", {{"If-None-Match", "*"}}, 304},
      {"GET", "/with-index/", {{"If-None-Match", "*"}}, 304},
      {"POST", "/digits.txt", {{"If-None-Match", "*"}}, 412},
      {"PUT", "/digits.txt", {{"If-None-Match", "*"}}, 412},
      {"GET", "/digits.txt", {{"If-None-Match", "\"abc\""}}, 200},
      {"GET", "/digits.txt", {{"If-Match", "\"abc\""}}, 412},
      {"HEAD", "/digits.txt", {{"If-Match", "\"abc\""}}, 412},
      {"GET", "/digits.txt", {{"If-Match", "*"}}, 200},
      {"GET", "/digits.txt", {{"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}}, 200},
      {"GET", "/digits.txt", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 200},
      {"GET", "/digits.txt", {{"If-Unmodified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}}, 200},
      // preconditions come before ranges
      {"GET", "/digits.txt", {{"If-Match", "\"abc\""}, {"Range", "bytes=0-1"}}, 412},
      {"GET", "/digits.txt", {{"If-None-Match", "*"}, {"Range", "bytes=x"}}, 304},
      {"GET", "/digits.txt", {{"If-Match", "*"}, {"Range", "bytes=0-1"}}, 206},
  };
  for (const auto& c : cases) {
    std::string trace = c.method + " " + c.target;
    for (const auto& [k, v] : c.headers) trace += " | " + k + ": " + v;
    SCOPED_TRACE(trace);
    Recorder w = Do(c.method, c.target, c.headers);
    EXPECT_EQ(w.status(), c.status);
    // These answers end at the header: no body, and no field that describes one. A 206 row matches
    // neither branch, since the range tests cover its body.
    if (c.status == 304 || c.status == 412) {
      EXPECT_EQ(w.body, "");
      EXPECT_FALSE(w.has_header("Content-Type"));
      EXPECT_FALSE(w.has_header("Content-Length"));
      EXPECT_FALSE(w.has_header("Content-Range"));
    } else if (c.status == 200) {
      // The rows that expect 200 all ask for digits.txt. A new one with another target would need
      // its own expected body.
      EXPECT_EQ(w.header("Content-Length"), std::to_string(kDigits.size()));
      EXPECT_EQ(w.body, kDigits);
    }
    ExpectNoValidators(w);
  }
}

}  // namespace
}  // namespace web
