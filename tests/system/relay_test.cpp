// relay_test.cpp: the built binary relaying /api calls to a scripted player
// service on the player service's own port (30124), over real sockets, as a
// browser would call it.
#include "support/fake_upstream.hpp"
#include "support/served_binary.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testing_support::Answer;
using testing_support::FakeUpstream;
using testing_support::Gzip;
using testing_support::Parse;
using testing_support::RawClient;
using testing_support::RecordedRequest;
using testing_support::UpstreamConnection;

// The binary is shared by the suite; each test sets how the player service
// answers.
class RelayTest : public testing_support::ServedBinaryTest {
 protected:
  // Each test gets a FakeUpstream of its own, so the request and connection counts checked below
  // start from nothing even though the binary stays the same.
  void SetUp() override { StartUpstream(); }
  // Ends the upstream while mu_ and route_ still exist. Its script reads both through this, and
  // they are declared after upstream_, so leaving it to the members' own destruction would remove
  // them first.
  void TearDown() override { upstream_.reset(); }

  // StartUpstream listens on the player service's port, waiting a while
  // when something else on this machine holds it (a demo, a benchmark).
  void StartUpstream() {
    // The script is handed over before a test has called Route, so it looks route_ up anew at each
    // request instead of holding one fixed answer.
    auto script = [this](const RecordedRequest& r, UpstreamConnection& c) {
      std::function<void(const RecordedRequest&, UpstreamConnection&)> route;
      {
        // Held just for the copy. The route itself runs unlocked, so one that sleeps or waits, as
        // in StreamsBothWays, does not keep other requests or a call of Route waiting.
        std::lock_guard lock(mu_);
        route = route_;
      }
      if (route) route(r, c);
    };
    try {
      upstream_ = testing_support::OnPlayerPort(script, port_taken_ ? 0s : 60s);
    } catch (const std::runtime_error&) {
      port_taken_ = true;  // the next tests fail at once rather than wait again
      throw;
    }
  }
  void Route(std::function<void(const RecordedRequest&, UpstreamConnection&)> route) {
    std::lock_guard lock(mu_);
    route_ = std::move(route);
  }

  // Static because GoogleTest builds a new fixture object for each test, and the result of the one
  // long wait has to outlast it.
  static inline bool port_taken_ = false;
  std::unique_ptr<FakeUpstream> upstream_;
  std::mutex mu_;
  std::function<void(const RecordedRequest&, UpstreamConnection&)> route_;
};

TEST_F(RelayTest, RequestsReachThePlayerServiceAsSpecified) {
  Route([](const RecordedRequest&, UpstreamConnection& c) {
    c.Write(Answer(200, "[{\"id\":1}]", {{"X-Player", "1"}}));
  });
  // The browser's framing is not copied. A body that has bytes goes on chunked, an empty POST or
  // PUT goes with Content-Length: 0, and a GET has neither header, even if it came chunked but
  // empty. Paths lose /api, are decoded and then cleaned: /api/x/%2E%2E/y becomes /x/../y and so
  // /y, while a%2Fb becomes the two segments a/b.
  struct Case {
    std::string name, request, want_line, want_framing, want_length, want_body;
  } cases[] = {
      {"list", Get("/api/video/list/"), "GET /video/list/ HTTP/1.1", "none", "", ""},
      {"seek with a text/plain body",
       Post("/api/video/seek/", "{\"id\":1,\"second\":5}", "Content-Type: text/plain\r\nCookie: c=1\r\n"),
       "POST /video/seek/ HTTP/1.1", "chunked", "", "{\"id\":1,\"second\":5}"},
      {"POST with an empty body",
       "POST /api/video/pause/ HTTP/1.1\r\nHost: q\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "POST /video/pause/ HTTP/1.1", "length", "0", ""},
      {"PUT without a body", "PUT /api/x/ HTTP/1.1\r\nHost: q\r\nConnection: close\r\n\r\n",
       "PUT /x/ HTTP/1.1", "length", "0", ""},
      {"GET with an empty chunked body",
       "GET /api/video/list/ HTTP/1.1\r\nHost: q\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\n\r\n",
       "GET /video/list/ HTTP/1.1", "none", "", ""},
      {"root", Get("/api/"), "GET / HTTP/1.1", "none", "", ""},
      {"query dropped", Get("/api/video/list/?a=1"), "GET /video/list/ HTTP/1.1", "none", "", ""},
      {"encoded slash", Get("/api/a%2Fb/"), "GET /a/b/ HTTP/1.1", "none", "", ""},
      {"encoded dot-dot", Get("/api/x/%2E%2E/y"), "GET /y HTTP/1.1", "none", "", ""},
  };
  std::string before = server_->Stdout();
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = Call(c.request);
    EXPECT_EQ(answer.status, 200) << c.name;
    EXPECT_EQ(answer.body, "[{\"id\":1}]") << c.name;
    EXPECT_EQ(answer.header("Content-Type"), "application/json") << c.name;
    EXPECT_FALSE(answer.has("X-Player")) << c.name;
    // The cases run one after another, so once the count reaches seen the last record belongs to
    // this case. ASSERT keeps back() from running on an empty list.
    ASSERT_TRUE(upstream_->WaitForRequests(++seen)) << c.name;
    auto got = upstream_->Requests().back();
    EXPECT_EQ(got.request_line, c.want_line) << c.name;
    EXPECT_EQ(got.framing, c.want_framing) << c.name;
    EXPECT_EQ(got.header("Content-Length"), c.want_length) << c.name;
    EXPECT_EQ(got.body, c.want_body) << c.name;
    EXPECT_EQ(got.header("Host"), "localhost:30124") << c.name;
    EXPECT_EQ(got.count("Content-Type"), 1) << c.name;
    EXPECT_EQ(got.header("Content-Type"), "application/json") << c.name;
    EXPECT_FALSE(got.has("Cookie")) << c.name;
  }
  EXPECT_EQ(server_->Stdout(), before);
}

TEST_F(RelayTest, AnswersComeBackAsJSON) {
  std::atomic<int> hop{0};
  Route([&](const RecordedRequest& r, UpstreamConnection& c) {
    std::string t = r.target();
    if (t == "/missing") return (void)c.Write(Answer(404, "no such video\n", {{"Content-Type", "text/plain"}}));
    if (t == "/gzip") return (void)c.Write(Answer(200, Gzip("[\"HDMI-1\"]"), {{"Content-Encoding", "gzip"}}));
    if (t == "/seeother") return (void)c.Write(Answer(303, "", {{"Location", "/final"}}));
    if (t == "/temporary") return (void)c.Write(Answer(307, "{}", {{"Location", "/final"}}));
    if (t == "/ten") hop = 0;
    if (t == "/ten" || t.rfind("/hop", 0) == 0) {
      // Starting from /ten, hop goes to 1 and the answer points to /hop1; /hop9 raises it to 10
      // and points to /hop10. That request makes it 11, so it falls through to the plain 200
      // below: ten redirects in all, the most that are followed.
      if (++hop <= 10) return (void)c.Write(Answer(302, "", {{"Location", "/hop" + std::to_string(hop)}}));
    }
    c.Write(Answer(200, r.method() + " " + t));
  });
  std::string before = server_->Stdout();
  // A 303 asks for a GET without the body and can be followed. A 307 asks for the same method and
  // body again, and the body here has already been streamed away, so the 307 itself is expected at
  // the browser.
  struct Case {
    std::string name, request;
    int status;
    std::string body, encoding;
  } cases[] = {
      {"404 from the player service", Get("/api/missing"), 404, "no such video\n", ""},
      {"gzip decoded", Get("/api/gzip"), 200, "[\"HDMI-1\"]", ""},
      {"303 after POST",
       Post("/api/seeother", "{}"),
       200, "GET /final", ""},
      {"307 after a streamed POST",
       Post("/api/temporary", "{}"),
       307, "{}", ""},
      {"ten redirects", Get("/api/ten"), 200, "GET /hop10", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = Call(c.request);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.body) << c.name;
    EXPECT_EQ(answer.header("Content-Type"), "application/json") << c.name;
    EXPECT_FALSE(answer.has("Content-Encoding")) << c.name;
  }
  // HEAD is relayed as HEAD: the status, no body.
  RawClient head(port_);
  head.Send("HEAD /api/video/list/ HTTP/1.1\r\nHost: q\r\n\r\n");
  auto answer = Parse(head.ReadAnswer(10s, true));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "");
  EXPECT_EQ(upstream_->Requests().back().request_line, "HEAD /video/list/ HTTP/1.1");
  EXPECT_EQ(server_->Stdout(), before);
}

// %61 is the letter a, so this path would be /api/video/list/ once decoded. The prefix has to
// match as it was sent; otherwise the route's 200 would come back instead of the 404.
TEST_F(RelayTest, EncodedPrefixIsNotRelayed) {
  Route([](const RecordedRequest&, UpstreamConnection& c) { c.Write(Answer(200, "[]")); });
  auto answer = Call(Get("/%61pi/video/list/"));
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, "404 page not found\n");
  EXPECT_EQ(upstream_->Connections(), 0);
}

TEST_F(RelayTest, SequentialRequestsReuseUpstreamConnections) {
  Route([](const RecordedRequest& r, UpstreamConnection& c) { c.Write(Answer(200, r.body)); });
  RawClient browser(port_);
  for (int i = 0; i < 8; ++i) {
    if (i % 2) {
      // The fixed length of 8 fits {"id":1} and holds while i is a single digit, so the loop
      // cannot go past 9 without computing it.
      browser.Send("POST /api/video/play/ HTTP/1.1\r\nHost: q\r\nContent-Length: 8\r\n\r\n{\"id\":" +
                   std::to_string(i) + "}");
    } else {
      browser.Send("GET /api/video/list/ HTTP/1.1\r\nHost: q\r\n\r\n");
    }
    auto answer = Parse(browser.ReadAnswer());
    ASSERT_EQ(answer.status, 200) << "request " << i;
  }
  EXPECT_LE(upstream_->Connections(), 2);
}

TEST_F(RelayTest, FailuresOfThePlayerServiceAnswer500) {
  std::atomic<int> hop{0};
  Route([&](const RecordedRequest& r, UpstreamConnection& c) {
    if (r.target() == "/gone") return c.Close();
    // Any target but /gone is redirected to a fresh /loopN, so the chain has no end of its own and
    // the relay's limit must stop it.
    c.Write(Answer(302, "", {{"Location", "/loop" + std::to_string(++hop)}}));
  });
  struct Case {
    std::string target, line_end;
  } cases[] = {
      {"/api/gone", "server closed the connection before answering\n"},
      {"/api/loop", "stopped after 10 redirects\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string before = server_->Stdout();
    auto answer = Call(Get(c.target));
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "");
    ASSERT_TRUE(server_->WaitForStdout(c.line_end, 5s)) << server_->Stdout();
    std::string printed = server_->Stdout().substr(before.size());
    EXPECT_TRUE(printed.ends_with(c.line_end)) << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  }
}

TEST_F(RelayTest, BodyBreakingOffShortensTheAnswer) {
  Route([](const RecordedRequest&, UpstreamConnection& c) {
    // Promises 1000 bytes and sends 10, then closes. The browser still gets the 200 and those
    // bytes, and unlike a failure before the header this one prints nothing.
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n[{\"id\":1},");
    c.Close();
  });
  std::string before = server_->Stdout();
  RawClient browser(port_);
  browser.Send(Get("/api/video/list/"));
  const std::string& got = browser.ReadUntil("never comes", 3s);
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  EXPECT_NE(got.find("[{\"id\":1},"), std::string::npos) << got;
  EXPECT_EQ(server_->Stdout(), before);
}

TEST_F(RelayTest, BrowserBodyBreakingOffReachesNoneAsComplete) {
  Route([](const RecordedRequest&, UpstreamConnection& c) { c.Write(Answer(200, "[]")); });
  {
    RawClient browser(port_);
    browser.Send("POST /api/video/open/ HTTP/1.1\r\nHost: q\r\nContent-Length: 100\r\n\r\n{\"link\":");
    // Waiting here makes sure the relay is under way with the first 8 of the 100 promised bytes
    // before the scope ends and the browser's connection goes.
    ASSERT_TRUE(upstream_->WaitForBody("{\"link\":"));
  }  // gone before the rest of its body
  ASSERT_TRUE(server_->WaitForStdout("Post \"http://localhost:30124/video/open/\": reading the request body: ", 5s))
      << server_->Stdout();
  ASSERT_TRUE(upstream_->WaitForRequests(1));
  auto got = upstream_->Requests()[0];
  EXPECT_FALSE(got.complete);
  // Chunked framing is what lets the upstream notice: the last chunk never comes, so the request
  // cannot pass for a whole one.
  EXPECT_EQ(got.framing, "chunked");
  EXPECT_TRUE(upstream_->WaitForClosed(1));
}

TEST_F(RelayTest, StreamsBothWays) {
  std::atomic<bool> browser_has_first{false}, waited_out{false};
  Route([&](const RecordedRequest&, UpstreamConnection& c) {
    c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n[\"first\",\r\n");
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!browser_has_first && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    // Set before the second part is written. By the time the browser has read "second", the flag
    // holds its final value and can be checked below.
    waited_out = !browser_has_first;
    c.Write("9\r\n\"second\"]\r\n0\r\n\r\n");
  });
  RawClient browser(port_);
  browser.Send("POST /api/video/open/ HTTP/1.1\r\nHost: q\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n{\"link\":\r\n");
  // The first piece reaches the player service while the browser still sends.
  ASSERT_TRUE(upstream_->WaitForBody("{\"link\":", 5s)) << "the browser's body was held back";
  browser.Send("4\r\n\"x\"}\r\n0\r\n\r\n");
  // The player service's first part reaches the browser before it finishes.
  EXPECT_NE(browser.ReadUntil("[\"first\",", 5s).find("[\"first\","), std::string::npos);
  // Must follow the read of the first part: set any earlier, it would let the upstream finish even
  // if the relay were holding that part back.
  browser_has_first = true;
  EXPECT_NE(browser.ReadUntil("\"second\"]", 5s).find("\"second\"]"), std::string::npos);
  EXPECT_FALSE(waited_out);
  ASSERT_TRUE(upstream_->WaitForRequests(1));
  EXPECT_EQ(upstream_->Requests()[0].body, "{\"link\":\"x\"}");
}

TEST_F(RelayTest, ManyConcurrentRelays) {
  Route([](const RecordedRequest& r, UpstreamConnection& c) {
    std::this_thread::sleep_for(5ms);
    c.Write(Answer(200, r.target() + "|" + r.body));
  });
  constexpr int kBrowsers = 40, kEach = 5;
  std::string before = server_->Stdout();
  std::atomic<int> good{0};
  std::vector<std::thread> browsers;
  for (int b = 0; b < kBrowsers; ++b) {
    browsers.emplace_back([&, b] {
      RawClient browser(port_);
      for (int i = 0; i < kEach; ++i) {
        // Different for each request: browser 3 sends 300 to 304 and expects, for the second,
        // /n/3|301. An answer mixed up between connections would not match.
        std::string body = std::to_string(b * 100 + i);
        browser.Send("POST /api/n/" + std::to_string(b) + " HTTP/1.1\r\nHost: q\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
        auto answer = Parse(browser.ReadAnswer());
        if (answer.status == 200 && answer.body == "/n/" + std::to_string(b) + "|" + body) ++good;
      }
    });
  }
  for (auto& t : browsers) t.join();
  EXPECT_EQ(good, kBrowsers * kEach);
  EXPECT_EQ(server_->Stdout(), before);
}

}  // namespace
