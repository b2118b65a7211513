/*
 * Pins down how a request target becomes a path and how a path is escaped back into URL text. Dot
 * segments and repeated slashes are resolved by the cleaning functions alone, while parsing splits
 * off the query, decodes percent escapes and reports whether the path was already clean. That flag
 * is checked against the separate predicates it stands in for, so a change to either side must
 * keep them in agreement.
 */
#include "web/wire/url_path.hpp"

#include <gtest/gtest.h>

namespace web {
namespace {

// The two results differ only when the input ends in a slash after a real segment: "//a///b//"
// gives "/a/b" and "/a/b/". A ".." at the root is dropped, and "%2E%2E" stays an ordinary name
// because cleaning does not decode.
TEST(CleanTest, Table) {
  struct Case {
    std::string in, clean, keep_slash;
  } cases[] = {
      {"", "/", "/"},
      {"/", "/", "/"},
      {"a/b", "/a/b", "/a/b"},
      {"//a///b//", "/a/b", "/a/b/"},
      {"/a/./b/.", "/a/b", "/a/b"},
      {"/a/../b", "/b", "/b"},
      {"/../../x", "/x", "/x"},
      {"/a/b/../..", "/", "/"},
      {"/a/b/../../", "/", "/"},
      {"/api/../index.html", "/index.html", "/index.html"},
      {"/video//x", "/video/x", "/video/x"},
      {"/x/%2E%2E/y", "/x/%2E%2E/y", "/x/%2E%2E/y"},
      {"/...", "/...", "/..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clean(c.in), c.clean);
    EXPECT_EQ(CleanKeepSlash(c.in), c.keep_slash);
  }
}

TEST(PercentDecodeTest, Table) {
  struct Case {
    std::string in;
    // One bad escape rejects the whole input: "ok%" gives nullopt, not "ok".
    std::optional<std::string> want;
  } cases[] = {
      {"/a%20b", "/a b"}, {"%61pi", "api"}, {"a+b", "a+b"}, {"%2f%2F", "//"},
      {"%", std::nullopt}, {"%4", std::nullopt}, {"%zz", std::nullopt}, {"ok%", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentDecode(c.in), c.want);
  }
}

TEST(ParseTargetTest, Table) {
  struct Case {
    std::string target;
    bool ok;
    // raw_path is filled only where escaping the decoded path would not restore the target:
    // "/a%20b" round-trips and leaves it empty, while "/%61pi/x" decodes to "/api/x" and is kept.
    std::string path, raw_path, query;
  } cases[] = {
      {"/api/video/list/", true, "/api/video/list/", "", ""},
      {"/a?x=1&y", true, "/a", "", "x=1&y"},
      {"/%61pi/x", true, "/api/x", "/%61pi/x", ""},
      {"/a%2Fb/", true, "/a/b/", "/a%2Fb/", ""},
      {"/a%20b", true, "/a b", "", ""},
      {"/a%zz", false, "", "", ""},
      {"http://example.test/p?q", true, "/p", "", "q"},
      {"http://example.test", true, "/", "", ""},
      {"HTTP://example.test/p?q", true, "/p", "", "q"},
      {"hTtPs://example.test/p", true, "/p", "", ""},
      {"httpx://example.test/p", false, "", "", ""},
      {"*", false, "", "", ""},
      {"relative", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string decoded;
    auto t = ParseTarget(c.target, decoded);
    ASSERT_EQ(t.has_value(), c.ok);
    if (!t) continue;
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->raw_path, c.raw_path);
    EXPECT_EQ(t->raw_query, c.query);
  }
}

// The route table takes a target's path flagged clean as it is: the flag must
// say exactly what the two checks it spares would say.
TEST(ParseTargetTest, CleanIsCanonicalAndCleanKeepingTheSlash) {
  // Every entry must parse, because the loop asserts it before comparing flags.
  const std::string paths[] = {
      "/", "/a", "/a/", "/api/video/list/", "//", "/a//b", "/a/./b", "/a/../b", "/.", "/..",
      "/a/.", "/a/..", "/./", "/.a/..b/", "/a.b/c..d", "/a b", "/%61", "/a%2Fb", "/$&+,:;=@-_.~/",
      "/\xc3\xa9", "/a\\b", "/a?x", "/a//", "/a/b/c/"};
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    std::string decoded;
    auto t = ParseTarget(path, decoded);
    ASSERT_TRUE(t.has_value());
    // Without a '?' find gives npos and substr keeps the whole path; "/a?x" is cut to "/a".
    std::string_view raw = std::string_view(path).substr(0, path.find('?'));
    EXPECT_EQ(t->clean, IsCanonicalPath(raw) && IsCleanKeepSlash(raw));
    if (t->clean) {
      EXPECT_EQ(t->path, raw);
    }
  }
  std::string decoded;
  // An absolute target with no path gets "/", which counts as clean.
  EXPECT_TRUE(ParseTarget("http://example.test", decoded)->clean);
  EXPECT_FALSE(ParseTarget("http://example.test/a/../b", decoded)->clean);
}

TEST(EscapePathTest, KeepsPathCharactersAndEscapesTheRest) {
  // The percent sign is itself escaped, so the input must be a decoded path; an already escaped
  // one would be escaped twice.
  EXPECT_EQ(EscapePath("/a b/c?d#e%f"), "/a%20b/c%3Fd%23e%25f");
  EXPECT_EQ(EscapePath("/$&+,:;=@-_.~"), "/$&+,:;=@-_.~");
  EXPECT_EQ(EscapePath("/\xc3\xa9"), "/%C3%A9");
}

}  // namespace
}  // namespace web
