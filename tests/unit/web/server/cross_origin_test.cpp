// The cross-origin check on its own, through the in-memory writer: which
// requests pass to the wrapped handler and which get the 403.
#include "web/server/cross_origin.hpp"

#include "support/recorder.hpp"

#include <gtest/gtest.h>

namespace web {
namespace {

using testing_support::MakeRequest;
using testing_support::Recorder;
using testing_support::RunHandler;

// The wrapped handler answers "served"; a refusal never reaches it.
TEST(CrossOriginTest, RefusesWhatABrowserMarksAsFromAnotherOrigin) {
  // Shared by all the rows through the reference the handler captures, so it is set back before
  // each run.
  bool reached = false;
  Handler protect = CrossOriginProtection([&](ResponseWriter& w, const Request&) -> asio::awaitable<void> {
    reached = true;
    co_await w.Write(asio::buffer(std::string_view("served")));
  });
  // The rows fix an order of decision. GET, HEAD and OPTIONS pass whatever the headers say. For
  // other methods Sec-Fetch-Site, when present, decides alone: "same-origin" passes even with a
  // foreign Origin, and "cross-site" is refused even with a matching one. Only without it is
  // Origin compared with Host, and a request with neither header passes.
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool refused;
  } cases[] = {
      {"GET", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://evil.test"}}, false},
      {"HEAD", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"OPTIONS", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"POST", {}, false},
      {"POST", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://evil.test"}}, false},
      {"POST", {{"Sec-Fetch-Site", "none"}}, false},
      {"POST", {{"Sec-Fetch-Site", "same-site"}}, true},
      {"POST", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://box:8080"}}, true},
      {"POST", {{"Sec-Fetch-Site", "Same-Origin"}}, true},
      {"POST", {{"Sec-Fetch-Site", ""}}, true},
      {"get", {{"Sec-Fetch-Site", "cross-site"}}, true},  // methods are case-sensitive
      {"PUT", {{"Origin", "http://box:8080"}}, false},
      {"DELETE", {{"Origin", "http://box:8081"}}, true},
      {"PATCH", {{"Origin", "http://other:8080"}}, true},
      {"POST", {{"Origin", "null"}}, true},
      {"POST", {{"Origin", ""}}, true},
      {"POST", {{"Origin", "http://box:8080/"}}, true},
      {"POST", {{"Origin", "http://user@box:8080"}}, true},
      {"POST", {{"Origin", "box:8080"}}, true},
      {"POST", {{"Origin", "HTTP://box:8080"}}, false},
      {"POST", {{"Origin", "https://box:8080"}}, false},  // the authority decides, as in Go
  };
  for (const auto& c : cases) {
    auto t = MakeRequest(c.method, "/api/video/pause/", c.headers);
    t.storage->fields.Add("Host", "box:8080");
    // The row with no headers at all must not reach headers[0], hence the test for empty.
    SCOPED_TRACE(c.method + " " + (c.headers.empty() ? "" : c.headers[0].first + ": " + c.headers[0].second));
    reached = false;
    Recorder w;
    RunHandler(protect, w, t.request);
    // Reaching the handler and the status are checked apart, so a refusal written after the
    // handler had already run would fail here.
    EXPECT_EQ(reached, !c.refused);
    EXPECT_EQ(w.status(), c.refused ? 403u : 200u);
    EXPECT_EQ(w.body, c.refused ? "cross-origin request refused\n" : "served");
  }
}

// Origin's authority against Host's, each with the default port filled in.
TEST(CrossOriginTest, ComparesAuthoritiesWithDefaultPorts) {
  Handler protect = CrossOriginProtection([](ResponseWriter& w, const Request&) -> asio::awaitable<void> {
    co_await w.Write(asio::buffer(std::string_view("served")));
  });
  struct Case {
    std::string origin, host;
    bool same;
  } cases[] = {
      {"http://box", "box", true},
      {"http://box", "box:80", true},
      {"http://box:80", "box", true},
      {"http://box:8080", "box", false},
      {"https://box", "box", false},  // 443 is not 80
      {"https://box", "box:443", true},
      {"http://[::1]:8080", "[::1]:8080", true},
      {"http://[::1]", "[::1]", true},
      {"http://[::1]", "[::1]:8080", false},
      {"http://127.0.0.1:8080", "localhost:8080", false},
      {"http://Box:8080", "box:8080", false},  // compared exactly, as browsers send both lower-case
      {"ws://box", "box", false},  // no default port known
      {"http://box:8080", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Origin: " + c.origin + ", Host: " + c.host);
    auto t = MakeRequest("POST", "/", {{"Origin", c.origin}});
    // An empty host in the table means no Host field is added, not a field with an empty value.
    // The Origin then has nothing to match and the request is refused.
    if (!c.host.empty()) t.storage->fields.Add("Host", c.host);
    Recorder w;
    RunHandler(protect, w, t.request);
    EXPECT_EQ(w.status(), c.same ? 200u : 403u);
  }
}

}  // namespace
}  // namespace web
