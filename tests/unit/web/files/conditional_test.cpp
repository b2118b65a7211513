/*
 * Table-driven checks of how a request's headers decide whether a file is sent at all and whether
 * its byte ranges may be used. Each row is turned into a request by MakeRequest, given to
 * CheckPreconditions or RangeAllowed, and compared with the row's answer. Both functions get the
 * request alone, so the method and the headers settle the outcome. The rows describe a file with
 * neither entity tag nor date: a named tag never matches it, "*" does, and an empty If-Match or
 * If-Range counts as absent.
 */
#include "web/files/conditional.hpp"

#include "support/recorder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace web {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Gives outcomes a printable form, so that a failed expectation shows a word or a status code. A
// value outside the three cases leaves the switch and prints as "?".
const char* Show(Precondition p) {
  switch (p) {
    case Precondition::kProceed: return "proceed";
    case Precondition::kNotModified: return "304";
    case Precondition::kFailed: return "412";
  }
  return "?";
}

TEST(ConditionalTest, CheckPreconditions) {
  struct Case {
    std::string method;
    Headers headers;
    Precondition want;
  } cases[] = {
      {"GET", {}, Precondition::kProceed},
      // If-Match: only "*" can match a representation without an entity tag
      {"GET", {{"If-Match", "*"}}, Precondition::kProceed},
      {"GET", {{"If-Match", "\"abc\""}}, Precondition::kFailed},
      {"GET", {{"If-Match", "W/\"abc\""}}, Precondition::kFailed},
      {"GET", {{"If-Match", "\"abc\", *"}}, Precondition::kProceed},
      {"GET", {{"If-Match", "\"abc\""}, {"If-Match", " * "}}, Precondition::kProceed},
      {"GET", {{"If-Match", "**"}}, Precondition::kFailed},
      {"GET", {{"If-Match", ""}}, Precondition::kProceed},
      {"PUT", {{"If-Match", "\"abc\""}}, Precondition::kFailed},
      // If-None-Match: "*" matches any representation
      {"GET", {{"If-None-Match", "*"}}, Precondition::kNotModified},
      {"HEAD", {{"If-None-Match", "*"}}, Precondition::kNotModified},
      {"GET", {{"If-None-Match", "\"x\",*"}}, Precondition::kNotModified},
      {"POST", {{"If-None-Match", "*"}}, Precondition::kFailed},
      {"DELETE", {{"If-None-Match", "*"}}, Precondition::kFailed},
      {"get", {{"If-None-Match", "*"}}, Precondition::kFailed},  // methods are case-sensitive
      {"GET", {{"If-None-Match", "\"abc\""}}, Precondition::kProceed},
      {"POST", {{"If-None-Match", "\"abc\""}}, Precondition::kProceed},
      // If-Match is tested first
      {"GET", {{"If-Match", "\"abc\""}, {"If-None-Match", "*"}}, Precondition::kFailed},
      {"GET", {{"If-Match", "*"}, {"If-None-Match", "*"}}, Precondition::kNotModified},
      // dates are never compared: there is no modification time
      {"GET", {{"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}}, Precondition::kProceed},
      {"GET", {{"If-Unmodified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}}, Precondition::kProceed},
  };
  for (const auto& c : cases) {
    std::string trace = c.method;
    // Headers is a list of pairs and not a map, so the row with two If-Match fields sends both and
    // shows both here.
    for (const auto& [k, v] : c.headers) trace += " | " + k + ": " + v;
    SCOPED_TRACE(trace);
    auto t = testing_support::MakeRequest(c.method, "/a.txt", c.headers);
    // STREQ compares the characters; EXPECT_EQ on two const char* would compare addresses.
    EXPECT_STREQ(Show(CheckPreconditions(t.request)), Show(c.want));
  }
}

TEST(ConditionalTest, IfRangeNeverSatisfied) {
  struct Case {
    Headers headers;
    bool want;
  } cases[] = {
      {{}, true},
      {{{"If-Range", "\"abc\""}}, false},
      {{{"If-Range", "Sat, 01 Jan 2000 00:00:00 GMT"}}, false},
      {{{"If-Range", ""}}, true},
  };
  for (const auto& c : cases) {
    // The row without headers has no element 0, so it must be told apart before indexing.
    SCOPED_TRACE(c.headers.empty() ? std::string("no If-Range") : c.headers[0].second);
    auto t = testing_support::MakeRequest("GET", "/a.txt", c.headers);
    EXPECT_EQ(RangeAllowed(t.request), c.want);
  }
}

}  // namespace
}  // namespace web
