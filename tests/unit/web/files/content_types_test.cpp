/*
 * Checks that a file name alone yields the right media type, by running one table through two
 * functions. TypeByExtension and ContentTypeForFile must agree on known extensions and differ on
 * unknown ones.
 */
#include "web/files/content_types.hpp"

#include <gtest/gtest.h>

#include <string>

namespace web {
namespace {

TEST(ContentTypesTest, ByExtension) {
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"main.css", "text/css; charset=utf-8"},
      {"main.js", "text/javascript; charset=utf-8"},
      {"icon.svg", "image/svg+xml"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.json", "application/json"},
      {"a.txt", "text/plain; charset=utf-8"},
      {"a.wasm", "application/wasm"},
      {"favicon.ico", "image/x-icon"},
      {"font.woff2", "font/woff2"},
      // the last "." of the last element counts, letter case does not
      {"INDEX.HTML", "text/html; charset=utf-8"},
      {"archive.tar.css", "text/css; charset=utf-8"},
      {"/js/main.js", "text/javascript; charset=utf-8"},
      {"dir.html/file", ""},
      {".css", "text/css; charset=utf-8"},
      // unknown
      {"README", ""},
      {"file.", ""},
      {"a.htmlx", ""},
      {"a.html ", ""},
      {"a.verylongextensionthatnotableholds", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The quotes make the empty name and the trailing space of "a.html " visible in a failure.
    SCOPED_TRACE("name \"" + c.name + "\"");
    EXPECT_EQ(TypeByExtension(c.name), c.want);
    // An empty want means no known type: "README" gives "" above but application/octet-stream
    // here.
    EXPECT_EQ(ContentTypeForFile(c.name), c.want.empty() ? "application/octet-stream" : c.want);
  }
}

}  // namespace
}  // namespace web
