// keeper_test.cpp: each loop's keeper: connections held for the browser
// connection they served, kept connections watched while they wait against
// a loopback player that misbehaves on command, and the rule for sending a
// request again.
#include "web/client/keeper.hpp"
#include "web/client/retry.hpp"
#include "support/exchange.hpp"
#include "support/fake_upstream.hpp"
#include "support/recorder.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace web {
namespace {

using namespace std::chrono_literals;
using testing_support::Answer;
using testing_support::BrowserConnection;
using testing_support::Fetched;
using testing_support::FakeUpstream;
using testing_support::Loop;
using testing_support::Make;
using testing_support::RecordedRequest;
using testing_support::StringBodyReader;
using testing_support::UpstreamConnection;

// Kept is where a connection waits between the two requests of a case: held
// for the browser connection it served, or idle in the pool.
enum class Kept { held, idle };

const char* Name(Kept kept) { return kept == Kept::held ? "held" : "idle"; }

// Browser is one browser connection's side of the relay: its requests go
// out on a loop of its own, held for it or not.
class Browser {
 public:
  Browser(Transport& transport, Kept kept) : transport_(transport), kept_(kept) {}
  testing_support::Fetched Send(ClientRequest request) {
    return kept_ == Kept::held ? connection_.Start(transport_, std::move(request)).get()
                               : loop_.FetchHere(transport_, std::move(request));
  }

 private:
  Transport& transport_;
  Kept kept_;
  Loop loop_;
  testing_support::BrowserConnection connection_{loop_};
};

ClientRequest Post(const std::string& url) {
  return Make("POST", url, std::make_shared<StringBodyReader>("{\"id\":1}"));
}

// WaitUntil polls done for up to limit; the watch acts when its event comes,
// a few microseconds after the player's bytes.
template <typename Done>
bool WaitUntil(Done done, std::chrono::milliseconds limit = 2s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

TransportOptions LongHolds() {
  TransportOptions options;
  options.hold = 10s;  // the held cases stay held until the next request
  return options;
}

TEST(Watch, BytesNobodyAskedForNeverBecomeTheNextAnswer) {
  // A player that writes a reply twice: a whole second answer comes after
  // each real one, at once (in the same segment) or some milliseconds later.
  for (Kept kept : {Kept::held, Kept::idle}) {
    for (auto late : {0ms, 1ms, 5ms}) {
      SCOPED_TRACE(std::string(Name(kept)) + ", " + std::to_string(late.count()) + " ms late");
      FakeUpstream upstream([late](const RecordedRequest& r, UpstreamConnection& c) {
        c.Write(Answer(200, r.target()));
        if (late > 0ms) std::this_thread::sleep_for(late);
        c.Write(Answer(200, "stray"));
      });
      Transport transport(LongHolds());
      Browser browser(transport, kept);
      auto first = browser.Send(Make("GET", upstream.URL() + "/1"));
      ASSERT_TRUE(first.ok) << first.error.cause;
      EXPECT_EQ(first.body, "/1");
      // Each request comes after the stray answer: one that meets it on the
      // wire cannot be told from its own.
      for (const char* method : {"GET", "POST"}) {
        std::this_thread::sleep_for(late + 30ms);
        EXPECT_EQ(transport.IdleConnections(), 0u) << "a connection with bytes nobody asked for stays idle";
        auto next = browser.Send(method == std::string("GET") ? Make("GET", upstream.URL() + "/2")
                                                               : Post(upstream.URL() + "/2"));
        ASSERT_TRUE(next.ok) << method << ": " << next.error.cause;
        EXPECT_EQ(next.body, "/2") << method;
      }
      EXPECT_EQ(upstream.Connections(), 3) << "each answer came on a connection of its own";
    }
  }
}

TEST(Watch, APlayerThatClosesAKeptConnectionLosesNoRequest) {
  // The player ends the connection some time after its answer, without
  // saying so: with a close (FIN) or a reset (RST).
  for (Kept kept : {Kept::held, Kept::idle}) {
    for (bool reset : {false, true}) {
      for (auto late : {1ms, 5ms}) {
        for (const char* method : {"GET", "POST"}) {
          SCOPED_TRACE(std::string(Name(kept)) + (reset ? ", reset " : ", close ") +
                       std::to_string(late.count()) + " ms late, then " + method);
          FakeUpstream upstream([=](const RecordedRequest& r, UpstreamConnection& c) {
            c.Write(Answer(200, r.target()));
            std::this_thread::sleep_for(late);
            reset ? c.Reset() : c.Close();
          });
          Transport transport(LongHolds());
          Browser browser(transport, kept);
          ASSERT_TRUE(browser.Send(Make("GET", upstream.URL() + "/1")).ok);
          ASSERT_TRUE(upstream.WaitForClosed(1));
          EXPECT_TRUE(WaitUntil([&] { return transport.IdleConnections() == 0; }));
          std::this_thread::sleep_for(10ms);  // the watch's event, for a held one
          auto next = browser.Send(method == std::string("GET") ? Make("GET", upstream.URL() + "/2")
                                                                 : Post(upstream.URL() + "/2"));
          ASSERT_TRUE(next.ok) << next.error.cause;
          EXPECT_EQ(next.body, "/2");
          EXPECT_EQ(upstream.Connections(), 2);
        }
      }
    }
  }
}

TEST(Watch, AnAnswerThatComesWithItsCloseIsNotKept) {
  // The answer and the player's close in one segment raise one event,
  // taken with the answer: the connection must not be kept, whether the
  // player then keeps reading (a half-close) or goes.
  for (Kept kept : {Kept::held, Kept::idle}) {
    for (bool half : {true, false}) {
      SCOPED_TRACE(std::string(Name(kept)) + (half ? ", half-close" : ", close"));
      FakeUpstream upstream([half](const RecordedRequest& r, UpstreamConnection& c) {
        c.WriteWithEnd(Answer(200, r.target()));
        if (!half) c.Close();
      });
      Transport transport(LongHolds());
      Browser browser(transport, kept);
      ASSERT_TRUE(browser.Send(Make("GET", upstream.URL() + "/1")).ok);
      // Where the close comes a little after the answer after all (under an
      // emulator), the watch takes it then.
      EXPECT_TRUE(WaitUntil([&] { return transport.IdleConnections() == 0; }));
      std::this_thread::sleep_for(10ms);
      auto get = browser.Send(Make("GET", upstream.URL() + "/2"));
      ASSERT_TRUE(get.ok) << get.error.cause;
      std::this_thread::sleep_for(10ms);
      auto post = browser.Send(Post(upstream.URL() + "/3"));
      ASSERT_TRUE(post.ok) << post.error.cause;
      EXPECT_EQ(post.body, "/3");
      EXPECT_EQ(upstream.Connections(), 3);
      // None went out on a connection the player had closed for sending.
      EXPECT_EQ(upstream.Requests().size(), 3u);
    }
  }
}

TEST(Watch, AKeptConnectionStaysWhileThePlayerIsQuiet) {
  FakeUpstream upstream([](const RecordedRequest& r, UpstreamConnection& c) { c.Write(Answer(200, r.target())); });
  for (Kept kept : {Kept::held, Kept::idle}) {
    SCOPED_TRACE(Name(kept));
    Transport transport(LongHolds());
    Browser browser(transport, kept);
    const int before = upstream.Connections();
    for (int i = 0; i < 20; ++i) {
      auto f = browser.Send(i % 2 ? Post(upstream.URL() + "/p") : Make("GET", upstream.URL() + "/g"));
      ASSERT_TRUE(f.ok) << f.error.cause;
      if (i % 5 == 4) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(upstream.Connections() - before, 1);
  }
}

// AnswerWithConnection names the upstream connection that carried a request.
void AnswerWithConnection(const RecordedRequest& r, UpstreamConnection& c) {
  c.Write(Answer(200, r.target() + "|" + std::to_string(r.connection)));
}

// Together holds the requests for "/first" at the upstream until n of them
// have come, so that each of n browser connections has one of its own.
class Together {
 public:
  explicit Together(int n) : n_(n) {}
  void Arrive(const RecordedRequest& r) {
    if (r.target() != "/first") return;
    std::unique_lock lock(mu_);
    ++arrived_;
    all_.notify_all();
    all_.wait_for(lock, 10s, [&] { return arrived_ >= n_; });
  }
  // Start sends each browser's "/first" at once, and waits for the answers.
  static bool Start(std::vector<std::unique_ptr<BrowserConnection>>& browsers, Transport& transport,
                    const std::string& url) {
    std::vector<std::future<Fetched>> firsts;
    for (auto& b : browsers) firsts.push_back(b->Start(transport, Make("GET", url + "/first")));
    bool ok = true;
    for (auto& f : firsts) ok = f.get().ok && ok;
    return ok;
  }

 private:
  const int n_;
  std::mutex mu_;
  std::condition_variable all_;
  int arrived_ = 0;
};

TEST(Hold, EachBrowserConnectionKeepsOneUpstreamConnection) {
  constexpr int kLoops = 2, kBrowsers = 6, kEach = 20;
  Together together(kBrowsers);
  FakeUpstream upstream([&](const RecordedRequest& r, UpstreamConnection& c) {
    together.Arrive(r);
    AnswerWithConnection(r, c);
  });
  TransportOptions options;
  // A hold far longer than a round of the browsers' turns here, on any
  // machine or emulator.
  options.hold = 500ms;
  Transport transport(options);
  std::vector<std::unique_ptr<Loop>> loops;
  for (int l = 0; l < kLoops; ++l) loops.push_back(std::make_unique<Loop>());
  std::vector<std::unique_ptr<BrowserConnection>> browsers;
  for (int b = 0; b < kBrowsers; ++b) browsers.push_back(std::make_unique<BrowserConnection>(*loops[b % kLoops]));
  ASSERT_TRUE(Together::Start(browsers, transport, upstream.URL()));
  // The browsers take turns, each request a moment after the one before, so
  // that a pool alone would hand each connection to whoever asks next.
  std::map<int, std::set<std::string>> carried;  // browser -> upstream connections
  for (int i = 0; i < kEach; ++i) {
    for (int b = 0; b < kBrowsers; ++b) {
      std::string target = "/b" + std::to_string(b) + "/" + std::to_string(i);
      auto f = browsers[b]->Get(transport, upstream.URL() + target);
      ASSERT_TRUE(f.ok) << f.error.cause;
      ASSERT_EQ(f.body.substr(0, f.body.find('|')), target);
      carried[b].insert(f.body.substr(f.body.find('|') + 1));
    }
  }
  std::set<std::string> all;
  for (auto& [b, connections] : carried) {
    EXPECT_EQ(connections.size(), 1u) << "browser " << b << "'s requests travelled on several";
    all.insert(connections.begin(), connections.end());
  }
  EXPECT_EQ(all.size(), std::size_t{kBrowsers}) << "browsers shared an upstream connection";
  EXPECT_EQ(upstream.Connections(), kBrowsers);
  EXPECT_EQ(transport.IdleConnections(), 0u) << "held connections are not idle";
}

TEST(Hold, ASlotKeepsOnlyAHoldOfItsOwnLoop) {
  struct Other : ConnectionState {};
  asio::io_context here, there;
  ConnectionSlot empty, other = std::make_unique<Other>(), held_here, held_there;
  detail::Hold* made = detail::HoldFor(held_here, here.get_executor());
  ASSERT_NE(made, nullptr);
  ASSERT_NE(detail::HoldFor(held_there, there.get_executor()), nullptr);
  EXPECT_EQ(detail::HoldFor(held_here, here.get_executor()), made) << "the same hold again";
  EXPECT_EQ(detail::HoldFor(held_there, here.get_executor()), nullptr) << "another loop's";
  ConnectionState* before = other.get();
  EXPECT_EQ(detail::HoldFor(other, here.get_executor()), nullptr) << "another's state";
  EXPECT_EQ(other.get(), before) << "left as it was";
  EXPECT_NE(detail::HoldFor(empty, here.get_executor()), nullptr) << "made on first use";
}

TEST(Hold, ABrowserConnectionThatClosesGivesItsConnectionBack) {
  FakeUpstream upstream(AnswerWithConnection);
  TransportOptions options;
  options.hold = 30s;  // only the close ends it
  Transport transport(options);
  Loop loop;
  {
    BrowserConnection browser(loop);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(browser.Get(transport, upstream.URL() + "/").ok);
    EXPECT_EQ(upstream.Connections(), 1);
    EXPECT_EQ(transport.IdleConnections(), 0u);
  }
  EXPECT_EQ(transport.IdleConnections(), 1u);
  auto f = loop.Start(transport, Make("GET", upstream.URL() + "/")).get();
  EXPECT_EQ(f.body, "/|1") << "the next request took it from the pool";
  EXPECT_EQ(upstream.Connections(), 1);
}

TEST(Hold, AHeldConnectionThePlayerClosedIsNotTrustedWithABodyStream) {
  // A body stream cannot be sent again, so a held connection is checked
  // before it carries one: the close that came in the meantime is seen.
  FakeUpstream upstream([](const RecordedRequest& r, UpstreamConnection& c) {
    AnswerWithConnection(r, c);
    c.Close();  // without saying so: the response looked reusable
  });
  TransportOptions options;
  options.hold = 30s;
  Transport transport(options);
  Loop loop;
  BrowserConnection browser(loop);
  ASSERT_TRUE(browser.Get(transport, upstream.URL() + "/").ok);
  ASSERT_TRUE(upstream.WaitForClosed(1));
  std::this_thread::sleep_for(50ms);  // the loop takes the close's event meanwhile
  auto f = browser.Start(transport, Make("POST", upstream.URL() + "/post",
                                         std::make_shared<StringBodyReader>("{}"))).get();
  ASSERT_TRUE(f.ok) << f.error.cause;
  EXPECT_EQ(f.body, "/post|2");
}

TEST(Hold, OnceTheLoadStopsAtMostTwoConnectionsStayOpen) {
  constexpr int kBrowsers = 8, kEach = 50;
  Together together(kBrowsers);
  FakeUpstream upstream([&](const RecordedRequest& r, UpstreamConnection& c) {
    together.Arrive(r);
    c.Write(Answer(200, "ok"));
  });
  Transport transport;  // the shipped hold, a few ms
  Loop a, b;
  std::vector<std::unique_ptr<BrowserConnection>> browsers;
  for (int i = 0; i < kBrowsers; ++i) browsers.push_back(std::make_unique<BrowserConnection>(i % 2 ? a : b));
  ASSERT_TRUE(Together::Start(browsers, transport, upstream.URL()));
  std::vector<std::future<int>> load;
  for (auto& browser : browsers) load.push_back(browser->Repeat(transport, upstream.URL() + "/", kEach));
  for (auto& answered : load) ASSERT_EQ(answered.get(), kEach);
  const int opened = upstream.Connections();
  ASSERT_GE(opened, kBrowsers);
  // The browser connections stay open, quiet: their holds pass, and the pool
  // keeps 2 of the connections.
  EXPECT_TRUE(upstream.WaitForClosed(opened - 2, 5s));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(transport.IdleConnections(), 2u);
  EXPECT_FALSE(upstream.WaitForClosed(opened - 1, 0s));
  EXPECT_EQ(upstream.Connections(), opened);
}


TEST(Retry, OnlyWhatCanGoAgainGoesAgainAndOnlyOnAnotherConnection) {
  using detail::Attempt;
  struct Case {
    const char* name;
    Attempt attempt;
    bool want;
  } cases[] = {
      {"a GET on a reused connection, no answer byte", {.reused = true, .idempotent = true}, true},
      {"a POST without a body on a reused connection", {.reused = true}, true},
      {"a fresh connection's failure is final", {.reused = false, .idempotent = true}, false},
      {"part of an answer came", {.reused = true, .response_started = true, .idempotent = true}, false},
      {"a PUT whose body can go again", {.reused = true, .has_body = true, .idempotent = true}, true},
      {"a POST with a body", {.reused = true, .has_body = true, .idempotent = false}, false},
      {"a body stream already read",
       {.reused = true, .has_body = true, .body_replayable = false, .idempotent = true},
       false},
      {"the request's own body broke off",
       {.reused = true, .has_body = true, .body_failed = true, .idempotent = true},
       false},
      {"tries used up", {.reused = true, .idempotent = true, .retries = 3}, false},
      {"the last try", {.reused = true, .idempotent = true, .retries = 2}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::Retry(c.attempt, 3), c.want);
  }
}

}  // namespace
}  // namespace web
