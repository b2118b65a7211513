// keeper_test.cpp: kept connections watched while they wait, against a
// loopback player that misbehaves on command, and the rule for sending a
// request again.
#include "web/client/keeper.hpp"
#include "web/client/retry.hpp"
#include "support/exchange.hpp"
#include "support/fake_upstream.hpp"
#include "support/recorder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace web {
namespace {

using namespace std::chrono_literals;
using testing_support::Answer;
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
// out on one loop, with the slot the connection's hold lives in when it has
// one.
class Browser {
 public:
  Browser(Transport& transport, Kept kept) : transport_(transport), kept_(kept) {}
  ~Browser() {
    loop_.Run([this] { slot_.reset(); });
  }
  testing_support::Fetched Send(ClientRequest request) {
    if (kept_ == Kept::held) request.hold = &slot_;
    return loop_.FetchHere(transport_, std::move(request));
  }

 private:
  Transport& transport_;
  Kept kept_;
  Loop loop_;
  ConnectionSlot slot_;  // used and destroyed on loop_ only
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
      EXPECT_EQ(transport.IdleConnections(), 0u);
      auto get = browser.Send(Make("GET", upstream.URL() + "/2"));
      ASSERT_TRUE(get.ok) << get.error.cause;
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
      {"part of an answer came", {.reused = true, .answer_started = true, .idempotent = true}, false},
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
