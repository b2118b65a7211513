/*
 * Checks which handler a request path reaches, and what that handler sees of the path. Small
 * handlers answer with their own name and the two forms of the path, so the response body alone
 * shows the route taken and what StripPrefix left. Most requests go through a Mux in memory and
 * are read back from a Recorder. One test calls StripPrefix directly, because a Mux would redirect
 * some of those paths before the prefix is cut.
 */
#include "web/server/mux.hpp"

#include "support/recorder.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace web {
namespace {

using testing_support::MakeRequest;
using testing_support::Recorder;
using testing_support::RunHandler;

// Named answers the route that ran and the path it saw.
Handler Named(std::string name) {
  // The name is captured by value, as the parameter is gone by the time the handler runs. The raw
  // path comes last and is often empty, which is why many expected bodies end in a space.
  return [name](ResponseWriter& w, const Request& r) -> asio::awaitable<void> {
    std::string body = name + " " + std::string(r.path) + " " + std::string(r.raw_path);
    co_await w.Write(asio::buffer(body));
  };
}

TEST(MuxTest, RoutesCleansAndRedirects) {
  Mux mux;
  mux.Handle("/api/", StripPrefix("/api", Named("api")));
  mux.Handle("/", Named("static"));
  // The last field is read by status: for a 301 it is the wanted Location, otherwise the wanted
  // body. "/api?x=1" must go to "/api/?x=1", so a redirect carries the query along.
  struct Case {
    std::string target;
    unsigned status;
    std::string location_or_body;
  } cases[] = {
      {"/api/video/list/", 200, "api /video/list/ "},
      {"/api/", 200, "api / "},
      {"/", 200, "static / "},
      {"/index.html", 200, "static /index.html "},
      {"/apix", 200, "static /apix "},
      {"/API/video/list/", 200, "static /API/video/list/ "},
      {"/api/a%2Fb/", 200, "api /a/b/ /a%2Fb/"},
      // the route table matches decoded segments, the prefix cut the encoded path
      {"/%61pi/video/list/", 404, "404 page not found\n"},
      {"/api", 301, "/api/"},
      {"/api?x=1", 301, "/api/?x=1"},
      {"//api", 301, "/api/"},
      {"/api/../index.html", 301, "/index.html"},
      {"/video//x", 301, "/video/x"},
      {"/a/./b/?q=1", 301, "/a/b/?q=1"},
      {"/js/../index.html?x", 301, "/index.html?x"},
      {"/api/x/%2E%2E/y", 200, "api /x/../y /x/%2E%2E/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto t = MakeRequest("GET", c.target);
    Recorder w;
    RunHandler(mux.AsHandler(), w, t.request);
    EXPECT_EQ(w.status(), c.status);
    if (c.status == 301) {
      EXPECT_EQ(w.header("Location"), c.location_or_body);
      EXPECT_EQ(w.body, "");
    } else {
      EXPECT_EQ(w.body, c.location_or_body);
    }
  }
}

// A path marked clean skips the route table's checks: a cut must never leave
// the mark on a path that is not.
TEST(StripPrefixTest, KeepsTheCleanMarkOnlyOnACleanRest) {
  struct Case {
    std::string target;
    bool clean;
  } cases[] = {
      {"/api/video/list/", true},
      {"/api/", true},
      {"/api", false},        // nothing left
      {"/apix/y", false},     // cut inside a segment
      {"/api//x", false},     // never marked
      {"/api/a%2Fb/", false}, // never marked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Empty until the handler runs, so a handler that was never called is told apart from one that
    // saw an unmarked path.
    std::optional<bool> seen;
    // Without the co_return this lambda would hold no coroutine keyword, and would be a plain
    // function that returns nothing for its awaitable.
    Handler see = [&seen](ResponseWriter&, const Request& r) -> asio::awaitable<void> {
      seen = r.PathKnownClean();
      co_return;
    };
    auto t = MakeRequest("GET", c.target);
    Recorder w;
    RunHandler(StripPrefix("/api", see), w, t.request);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, c.clean);
  }
}

TEST(MuxTest, MissWithoutRootRoute) {
  // With no "/" route there is nothing to fall back on, so "/other" gets the mux's own 404 and the
  // headers that go with it.
  Mux mux;
  mux.Handle("/api/", Named("api"));
  auto t = MakeRequest("GET", "/other");
  Recorder w;
  RunHandler(mux.AsHandler(), w, t.request);
  EXPECT_EQ(w.status(), 404u);
  EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
}

// Since "/a" is registered itself, it is served and not redirected to "/a/", as "/api" was above
// where only the subtree existed. The longer "/a/" wins over "/" for "/a/b", and "/b" is left to
// the root.
TEST(MuxTest, ExactPatternBeatsSubtree) {
  Mux mux;
  mux.Handle("/", Named("root"));
  mux.Handle("/a", Named("exact"));
  mux.Handle("/a/", Named("tree"));
  struct Case {
    std::string target, body;
  } cases[] = {{"/a", "exact /a "}, {"/a/", "tree /a/ "}, {"/a/b", "tree /a/b "}, {"/b", "root /b "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto t = MakeRequest("GET", c.target);
    Recorder w;
    RunHandler(mux.AsHandler(), w, t.request);
    EXPECT_EQ(w.body, c.body);
  }
}

}  // namespace
}  // namespace web
