// idle_pool_test.cpp: the idle pool and the handover of connections coming
// back, through the transport over real loopback connections.
#include "web/client/idle_pool.hpp"

#include "web/client/transport.hpp"

#include "support/exchange.hpp"
#include "support/fake_upstream.hpp"
#include "support/recorder.hpp"
#include "support/scripted_body.hpp"
#include "web/client/memory_body.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace web {
namespace {

namespace asio = boost::asio;
using testing_support::Answer;
using testing_support::AnswerOK;
using testing_support::FakeUpstream;
using testing_support::Fetch;
using testing_support::Fetched;
using testing_support::FetchNow;
using testing_support::Loop;
using testing_support::Make;
using testing_support::RecordedRequest;
using testing_support::RunCoroutine;
using testing_support::StringBodyReader;
using testing_support::UpstreamConnection;
using namespace std::chrono_literals;

TEST(Pool, SequentialRequestsShareOneConnection) {
  FakeUpstream upstream(AnswerOK);
  Transport transport;
  asio::io_context ioc;
  for (int i = 0; i < 5; ++i) {
    auto f = RunCoroutine(ioc, [&] { return Fetch(transport, Make("GET", upstream.URL() + "/")); });
    ASSERT_TRUE(f.ok) << f.error.cause;
  }
  EXPECT_EQ(upstream.Connections(), 1);
  EXPECT_EQ(transport.IdleConnections(), 1u);
}

TEST(Pool, KeepsAtMostTwoIdlePerHost) {
  FakeUpstream upstream([](const RecordedRequest&, UpstreamConnection& c) {
    std::this_thread::sleep_for(50ms);  // keep them all busy at once
    c.Write(Answer(200, "ok"));
  });
  Transport transport;
  asio::io_context ioc;
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(ioc, Fetch(transport, Make("GET", upstream.URL() + "/")),
                   [&](std::exception_ptr, Fetched f) { done += f.ok ? 1 : 0; });
  }
  ioc.run();
  EXPECT_EQ(done, 5);
  EXPECT_EQ(upstream.Connections(), 5);
  EXPECT_EQ(transport.IdleConnections(), 2u);
  EXPECT_TRUE(upstream.WaitForClosed(3));  // the three that did not fit
  for (int i = 0; i < 4; ++i) {
    auto f = RunCoroutine(ioc, [&] { return Fetch(transport, Make("GET", upstream.URL() + "/")); });
    ASSERT_TRUE(f.ok);
  }
  EXPECT_EQ(upstream.Connections(), 5);
}

TEST(Pool, IdleConnectionOnOneLoopServesARequestOnAnother) {
  FakeUpstream upstream(AnswerOK);
  Transport transport;
  std::optional<asio::io_context> a(std::in_place);
  asio::io_context b;
  ASSERT_TRUE(RunCoroutine(*a, [&] { return Fetch(transport, Make("GET", upstream.URL() + "/")); }).ok);
  ASSERT_TRUE(RunCoroutine(b, [&] { return Fetch(transport, Make("GET", upstream.URL() + "/")); }).ok);
  // Moved over to b, it still works there, and a's end does not touch it.
  ASSERT_TRUE(RunCoroutine(b, [&] { return Fetch(transport, Make("POST", upstream.URL() + "/", std::make_shared<StringBodyReader>("{}"))); }).ok);
  EXPECT_EQ(upstream.Connections(), 1);
  a.reset();
  EXPECT_EQ(transport.IdleConnections(), 1u);
  ASSERT_TRUE(RunCoroutine(b, [&] { return Fetch(transport, Make("GET", upstream.URL() + "/")); }).ok);
  EXPECT_EQ(upstream.Connections(), 1);
}

TEST(Pool, LoopEndingClosesItsIdleConnections) {
  FakeUpstream upstream(AnswerOK);
  Transport transport;
  {
    asio::io_context ioc;
    ASSERT_TRUE(RunCoroutine(ioc, [&] { return Fetch(transport, Make("GET", upstream.URL() + "/")); }).ok);
    EXPECT_EQ(transport.IdleConnections(), 1u);
  }
  EXPECT_EQ(transport.IdleConnections(), 0u);
  EXPECT_TRUE(upstream.WaitForClosed(1));
  EXPECT_TRUE(FetchNow(transport, Make("GET", upstream.URL() + "/")).ok);
}

TEST(Pool, LimitInAllEvictsTheOldest) {
  FakeUpstream a(AnswerOK), b(AnswerOK);
  TransportOptions options;
  options.max_idle = 1;
  Transport transport(options);
  asio::io_context ioc;
  ASSERT_TRUE(RunCoroutine(ioc, [&] { return Fetch(transport, Make("GET", a.URL() + "/")); }).ok);
  ASSERT_TRUE(RunCoroutine(ioc, [&] { return Fetch(transport, Make("GET", b.URL() + "/")); }).ok);
  EXPECT_EQ(transport.IdleConnections(), 1u);
  EXPECT_EQ(transport.IdleConnections("127.0.0.1:" + std::to_string(b.port())), 1u);
  EXPECT_TRUE(a.WaitForClosed(1));
}

TEST(Pool, IdleConnectionsCloseAfterTheirTimeout) {
  FakeUpstream upstream(AnswerOK);
  TransportOptions options;
  options.idle_timeout = 100ms;
  Transport transport(options);
  // The loop's own timer closes them, while the loop runs.
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  // The second round comes after the timer has stopped looking, for want of
  // idle connections: a connection kept again must start it anew.
  for (int round = 1; round <= 2; ++round) {
    auto f = asio::co_spawn(ioc, Fetch(transport, Make("GET", upstream.URL() + "/")), asio::use_future).get();
    ASSERT_TRUE(f.ok) << f.error.cause;
    EXPECT_EQ(transport.IdleConnections(), 1u);
    EXPECT_TRUE(upstream.WaitForClosed(round, 3s)) << "round " << round;
    EXPECT_EQ(transport.IdleConnections(), 0u);
  }
  work.reset();
  runner.join();
}

TEST(Pool, UnfinishedAnswersAreNotPooled) {
  FakeUpstream upstream([](const RecordedRequest&, UpstreamConnection& c) {
    c.Write(Answer(200, std::string(100000, 'x')));
  });
  Transport transport;
  asio::io_context ioc;
  RunCoroutine(ioc, [&]() -> asio::awaitable<void> {
    auto answer = co_await transport.RoundTrip(Make("GET", upstream.URL() + "/"));
    EXPECT_TRUE(answer);
    char buf[10];
    if (answer) co_await answer->body->ReadSome(asio::buffer(buf));
    // answer goes out of scope with its body half read
  });
  EXPECT_EQ(transport.IdleConnections(), 0u);
  EXPECT_TRUE(upstream.WaitForClosed(1));
}

TEST(Pool, PeerClosingAnIdleConnectionFailsNoRequest) {
  FakeUpstream upstream([](const RecordedRequest&, UpstreamConnection& c) {
    c.Write(Answer(200, "ok"));
    c.Close();  // without saying so: the answer looked reusable
  });
  Transport transport;
  Loop loop;  // running, so that the idle connection's watch sees the close
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(upstream.WaitForClosed(i));
    for (int wait = 0; wait < 1000 && transport.IdleConnections() > 0; ++wait) std::this_thread::sleep_for(1ms);
    auto f = loop.FetchHere(transport, Make("POST", upstream.URL() + "/", std::make_shared<StringBodyReader>("{}")));
    ASSERT_TRUE(f.ok) << "request " << i << ": " << f.error.cause;
  }
  EXPECT_EQ(upstream.Connections(), 3);
}

TEST(Pool, PeerHalfClosingWithItsAnswerFailsNoRequest) {
  // The answer and the player's half-close arrive as one segment, and the
  // player keeps reading without answering again: the connection looks
  // reusable, but its next request must see the close and go on a new one
  // rather than wait for an answer that never comes.
  FakeUpstream upstream([](const RecordedRequest&, UpstreamConnection& c) { c.WriteWithEnd(Answer(200, "ok")); });
  Transport transport;
  asio::io_context ioc;
  for (int i = 1; i <= 3; ++i) {
    std::optional<Fetched> f;
    asio::co_spawn(ioc, Fetch(transport, Make("GET", upstream.URL() + "/")),
                   [&](std::exception_ptr, Fetched got) { f = std::move(got); });
    ioc.restart();
    ioc.run_for(10s);
    ASSERT_TRUE(f) << "request " << i << " waited for an answer that never came";
    ASSERT_TRUE(f->ok) << "request " << i << ": " << f->error.cause;
    EXPECT_EQ(f->body, "ok");
    EXPECT_EQ(upstream.Connections(), i);
  }
}

TEST(Pool, ReusedConnectionFailingBeforeAnAnswerIsRetriedWhenSafe) {
  // Each connection answers its first request and drops the second unanswered,
  // as a peer does that closes an idle connection just as a request arrives.
  struct Case {
    std::string name, method;
    std::function<std::shared_ptr<BodyReader>()> body;
    bool retried;
  } cases[] = {
      {"GET", "GET", [] { return nullptr; }, true},
      {"POST without body", "POST", [] { return nullptr; }, true},
      {"PUT with memory", "PUT", [] { return std::make_shared<MemoryBody>("abc"); }, true},
      {"POST with a stream", "POST", [] { return std::make_shared<StringBodyReader>("abc"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::map<int, int> seen;
    FakeUpstream upstream([&](const RecordedRequest& r, UpstreamConnection& conn) {
      int n;
      {
        std::lock_guard lock(mu);
        n = ++seen[r.connection];
      }
      if (n == 1) {
        conn.Write(Answer(200, "first"));
      } else {
        conn.Close();
      }
    });
    Transport transport;
    asio::io_context ioc;
    ASSERT_TRUE(RunCoroutine(ioc, [&] { return Fetch(transport, Make("GET", upstream.URL() + "/")); }).ok);
    auto f = RunCoroutine(ioc, [&] { return Fetch(transport, Make(c.method, upstream.URL() + "/", c.body())); });
    EXPECT_EQ(f.ok, c.retried) << c.name << ": " << f.error.cause;
    EXPECT_EQ(upstream.Connections(), c.retried ? 2 : 1) << c.name;
    if (!c.retried) {
      EXPECT_EQ(f.error.cause, "server closed the connection before answering");
    }
  }
}

TEST(Pool, AnswersSayingCloseAreNotPooled) {
  struct Case {
    std::string name, answer, request_connection;
    bool then_close = false;
  } cases[] = {
      {"Connection: close", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", ""},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", ""},
      {"bytes after the answer", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", ""},
      {"request said close", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "close"},
      // Without a length the body ends where the peer closes: nothing is
      // left to pool, whatever the header says.
      {"body until the peer closes", "HTTP/1.1 200 OK\r\n\r\nok", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream upstream([&](const RecordedRequest&, UpstreamConnection& conn) {
      conn.Write(c.answer);
      if (c.then_close) conn.Close();
    });
    Transport transport;
    asio::io_context ioc;
    auto request = Make("GET", upstream.URL() + "/");
    if (!c.request_connection.empty()) request.header.insert("Connection", c.request_connection);
    auto f = RunCoroutine(ioc, [&] { return Fetch(transport, request); });
    ASSERT_TRUE(f.ok) << f.error.cause;
    EXPECT_EQ(f.body, "ok");
    EXPECT_EQ(transport.IdleConnections(), 0u) << c.name;
  }
}

// Gate lets a scripted upstream hold its answers until the test lets them go.
class Gate {
 public:
  void Open(int n = 1) {
    std::lock_guard lock(mu_);
    permits_ += n;
    changed_.notify_all();
  }
  // Pass takes a permit; false when none came within limit.
  bool Pass(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, limit, [&] { return permits_ > 0; })) return false;
    --permits_;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int permits_ = 0;
};


TEST(Handover, AConnectionComingBackGoesToTheRequestWaitingForIt) {
  struct Case {
    std::string name;
    bool waiters_on_another_loop;
  } cases[] = {{"waiters on the same loop", false}, {"waiters on another loop", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    FakeUpstream upstream([&](const RecordedRequest& r, UpstreamConnection& conn) {
      gate.Pass();
      conn.Write(Answer(200, r.target()));
    });
    TransportOptions options;
    // Waits far longer than the test takes: a dial would be a handover missed.
    options.min_handover_wait = options.max_handover_wait = 30s;
    Transport transport(options);
    Loop first, second;
    Loop& waiting = c.waiters_on_another_loop ? second : first;
    constexpr int kRequests = 5;
    std::vector<std::future<Fetched>> fetches;
    fetches.push_back(first.Start(transport, Make("GET", upstream.URL() + "/0")));
    ASSERT_TRUE(upstream.WaitForRequests(1));
    for (int i = 1; i < kRequests; ++i) {
      fetches.push_back(waiting.Start(transport, Make("GET", upstream.URL() + "/" + std::to_string(i))));
    }
    gate.Open(kRequests);
    for (int i = 0; i < kRequests; ++i) {
      ASSERT_EQ(fetches[i].wait_for(20s), std::future_status::ready) << "request " << i;
      auto f = fetches[i].get();
      ASSERT_TRUE(f.ok) << "request " << i << ": " << f.error.cause;
      EXPECT_EQ(f.body, "/" + std::to_string(i));
    }
    EXPECT_EQ(upstream.Connections(), 1);
    EXPECT_EQ(transport.Dials(), 1u);
    // Handed over in the order the requests began to wait.
    auto requests = upstream.Requests();
    ASSERT_EQ(requests.size(), std::size_t{kRequests});
    for (int i = 0; i < kRequests; ++i) EXPECT_EQ(requests[i].target(), "/" + std::to_string(i));
    // Only the last comes back to nobody, and that one is kept idle.
    EXPECT_EQ(transport.IdleConnections(), 1u);
  }
}

TEST(Handover, ARequestBehindAHeldExchangeGetsAConnectionOfItsOwn) {
  Gate held;
  FakeUpstream upstream([&](const RecordedRequest& r, UpstreamConnection& conn) {
    bool let_go = r.target() != "/held" || held.Pass();
    conn.Write(let_go ? Answer(200, r.target()) : Answer(504, "never let go"));
  });
  Transport transport;  // the shipped wait: the mean of the dials, a few ms at most
  Loop loop;
  // A first exchange gives the transport a dial to measure.
  ASSERT_TRUE(loop.Start(transport, Make("GET", upstream.URL() + "/first")).get().ok);
  auto stuck = loop.Start(transport, Make("GET", upstream.URL() + "/held"));
  ASSERT_TRUE(upstream.WaitForRequests(2));
  auto behind = loop.Start(transport, Make("GET", upstream.URL() + "/behind"));
  ASSERT_EQ(behind.wait_for(10s), std::future_status::ready) << "waited behind the held exchange";
  auto f = behind.get();
  ASSERT_TRUE(f.ok) << f.error.cause;
  EXPECT_EQ(f.body, "/behind");
  EXPECT_EQ(upstream.Connections(), 2);
  EXPECT_EQ(stuck.wait_for(0s), std::future_status::timeout) << "the held exchange ended first";
  held.Open();
  EXPECT_EQ(stuck.get().status, 200u);
}

TEST(Handover, ConcurrentExchangesOnSeveralLoopsNeverShareAConnection) {
  // Each answer names its request: a connection handed over, or held, and
  // also kept idle would carry two exchanges at once and mix their answers.
  struct Case {
    std::string name;
    bool held;  // each client a browser connection whose connection is held
  } cases[] = {{"pool only", false}, {"held for each browser connection", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FakeUpstream upstream([](const RecordedRequest& r, UpstreamConnection& c) {
      std::this_thread::sleep_for(200us);  // long enough for requests to queue
      c.Write(Answer(200, r.target() + "|" + r.body));
    });
    // A wait far above any exchange's time here, on any machine or emulator:
    // a request then dials only when no connection comes back at all, and the
    // count of connections below shows the handover rather than the timing.
    TransportOptions options;
    options.min_handover_wait = options.max_handover_wait = options.hold = 50ms;
    Transport transport(options);
    constexpr int kLoops = 4, kClients = 32, kEach = 25;
    std::vector<std::unique_ptr<Loop>> loops;
    for (int l = 0; l < kLoops; ++l) loops.push_back(std::make_unique<Loop>());
    std::atomic<int> good{0}, bad{0};
    std::vector<std::future<void>> clients;
    for (int c = 0; c < kClients; ++c) {
      auto& ioc = loops[c % kLoops]->context();
      clients.push_back(asio::co_spawn(ioc, [&, c]() -> asio::awaitable<void> {
        asio::steady_timer think(co_await asio::this_coro::executor);
        ConnectionSlot browser;  // closes, on this loop, as the client ends
        for (int i = 0; i < kEach; ++i) {
          std::string target = "/c" + std::to_string(c) + "/" + std::to_string(i);
          auto request = Make("POST", upstream.URL() + target, std::make_shared<MemoryBody>(target));
          if (k.held) request.hold = &browser;
          auto f = co_await Fetch(transport, request);
          ++(f.ok && f.body == target + "|" + target ? good : bad);
          // The next request comes a moment after the answer, as a browser's does.
          think.expires_after(std::chrono::microseconds((c * 37 + i * 11) % 300));
          co_await think.async_wait(asio::as_tuple(asio::use_awaitable));
        }
      }, asio::use_future));
    }
    for (auto& client : clients) ASSERT_EQ(client.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(good, kClients * kEach);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(transport.Dials(), static_cast<std::uint64_t>(upstream.Connections()));
    std::size_t idle = transport.IdleConnections();
    EXPECT_LE(idle, 2u);
    // Every connection is idle or closed: none was lost on the way.
    EXPECT_TRUE(upstream.WaitForClosed(upstream.Connections() - static_cast<int>(idle)));
    EXPECT_LE(upstream.Connections(), k.held ? kClients * 2 : kClients * kEach / 3)
        << "connections coming back were not handed over, or not held";
  }
}

}  // namespace
}  // namespace web
