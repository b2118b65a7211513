// faults_test.cpp: the built binary against a player service that fails in
// every way it can (refused, unresolvable, reset, garbage, oversized header,
// cut-off, slow and endless responses) and a browser whose body breaks off.
// Each fault gets its response, and the server serves normally afterwards.
#include "support/fake_upstream.hpp"
#include "support/served_binary.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing_support::Answer;
using testing_support::ChildProcess;
using testing_support::FakeUpstream;
using testing_support::kPlayerPort;
using testing_support::Parse;
using testing_support::RawClient;
using testing_support::RecordedRequest;
using testing_support::UpstreamConnection;

// Sanitizer builds keep freed memory in quarantine, so resident memory is no
// measure of leaks or buffering there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

using Fault = std::function<void(const RecordedRequest&, UpstreamConnection&)>;

// Player is the player service of these tests, on its own port: every
// connection runs fault as soon as its request's head has come, and closes
// after it.
std::unique_ptr<FakeUpstream> Player(Fault fault) {
  return testing_support::OnPlayerPort(testing_support::HeadScript{std::move(fault)}, 120s);
}

// BindPlayerPort binds a socket to 127.0.0.1:30124, waiting a bounded time
// while another program holds the port.
int BindPlayerPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPlayerPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::close(fd);
      throw std::runtime_error(std::string("bind 127.0.0.1:30124: ") + std::strerror(errno));
    }
    std::this_thread::sleep_for(50ms);
  }
  return fd;
}

// Healthy answers /ok like a working player service; the faults below route
// every other target to themselves.
bool Healthy(const RecordedRequest& r, UpstreamConnection& c) {
  if (r.target() != "/ok") return false;
  c.Write(Answer(200, "[\"fine\"]"));
  return true;
}

// ResidentKiB is a process's resident memory.
long ResidentKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class FaultsTest : public testing_support::ServedBinaryTest {
 protected:
  // ExpectServing checks that a relay and a static file are served as
  // usual; the player service must answer /ok.
  void ExpectServing() {
    auto relayed = Call(Get("/api/ok"));
    EXPECT_EQ(relayed.status, 200) << "relay after the fault";
    EXPECT_EQ(relayed.body, "[\"fine\"]") << "relay after the fault";
    auto page = Call(Get("/"));
    EXPECT_EQ(page.status, 200) << "static file after the fault";
    EXPECT_NE(page.body.find("<html"), std::string::npos) << "static file after the fault";
  }
};

TEST_F(FaultsTest, FailuresBeforeTheAnswerGive500AndOneLine) {
  const std::string big_header = "HTTP/1.1 200 OK\r\nX-Big: " + std::string((1 << 20) + 16, 'a') + "\r\n\r\n";
  struct Case {
    std::string name;
    Fault fault;
    std::string cause;  // part of the printed line
  } cases[] = {
      {"reset before the answer", [](const RecordedRequest&, UpstreamConnection& c) { c.Reset(); }, "reset"},
      {"closed before the answer", [](const RecordedRequest&, UpstreamConnection&) {}, "server closed the connection before answering"},
      {"garbage instead of HTTP",
       // The connection stays open: the relay must give up on the bytes alone.
       [](const RecordedRequest&, UpstreamConnection& c) {
         c.Write("SSH-2.0-OpenSSH_9.2p1\r\n\x16\x03\x01\x02\x00garbage\r\n\r\n");
         std::string rest;
         c.ReadToEnd(rest);
       },
       "malformed HTTP answer"},
      {"answer header over 1 MiB",
       [&](const RecordedRequest&, UpstreamConnection& c) {
         c.Write(big_header);
         std::string rest;
         c.ReadToEnd(rest);
       },
       "answer header larger than 1 MiB"},
      {"closed inside the answer header",
       [](const RecordedRequest&, UpstreamConnection& c) { c.Write("HTTP/1.1 200 OK\r\nContent-Len"); },
       "server closed the connection inside the answer header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto upstream = Player([&](const RecordedRequest& r, UpstreamConnection& conn) {
      if (!Healthy(r, conn)) c.fault(r, conn);
    });
    std::string before = server_->Stdout();
    auto answer = Call(Get("/api/video/list/"));
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "");
    ExpectOneLine(before, "Get \"http://localhost:30124/video/list/\": ", c.cause);
    ExpectServing();
  }
}

TEST_F(FaultsTest, RefusedConnectionGives500AtOnce) {
  struct Case {
    std::string name;
    bool bound;  // bound but not listening; else nothing holds the port
  } cases[] = {{"nothing on the port", false}, {"bound, not listening", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without SO_REUSEADDR once bound, no other program can take the port
    // meanwhile; every connect is refused.
    int held = -1;
    if (c.bound) {
      held = BindPlayerPort();
      int off = 0;
      ::setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off);
    }
    std::string before = server_->Stdout();
    auto started = std::chrono::steady_clock::now();
    auto answer = Call(Get("/api/video/list/"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "");
    // The line reaches the pipe at once, unbuffered.
    ExpectOneLine(before, "Get \"http://localhost:30124/video/list/\": dial tcp ", "refused");
    if (held >= 0) ::close(held);
    auto upstream = Player(Healthy);
    ExpectServing();
  }
}

TEST(FaultsResolverTest, NameThatDoesNotResolveGives500) {
  // Under the shim "localhost" does not resolve, and no lookup is made at
  // all; the printed cause shows the relay stopped at the lookup.
  // An ASan build wants its runtime first; the shim comes first here.
  std::string asan_options = "verify_asan_link_order=0";
  if (const char* set = std::getenv("ASAN_OPTIONS")) asan_options = std::string(set) + ":" + asan_options;
  unsigned short port = testing_support::FreePort();
  // Set by the shell, so that they replace what the environment holds.
  ChildProcess server({"/bin/sh", "-c",
                       "LD_PRELOAD='" UNRESOLVABLE_SHIM "' QUORREL_UNRESOLVABLE=localhost ASAN_OPTIONS='" +
                           asan_options + "' exec " QUORREL_COMMAND " -i 127.0.0.1 -p " + std::to_string(port)});
  ASSERT_TRUE(testing_support::WaitForPort(port)) << server.Stderr();

  auto answer = Parse(testing_support::Exchange(port, FaultsTest::Get("/api/video/list/")));
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "");
  const std::string want = "Get \"http://localhost:30124/video/list/\": dial tcp: lookup localhost: ";
  ASSERT_TRUE(server.WaitForStdout(want, 5s)) << server.Stdout();
  EXPECT_EQ(std::count(server.Stdout().begin(), server.Stdout().end(), '\n'), 1) << server.Stdout();

  auto page = Parse(testing_support::Exchange(port, FaultsTest::Get("/")));
  EXPECT_EQ(page.status, 200);
}

// Disabled until the relay marks a copy that broke off with
// ResponseWriter::Abort; until then the browser gets a last chunk after the
// cut, and a shorter body that looks whole.
TEST_F(FaultsTest, BodyCutMidStreamEndsTheAnswerIncomplete) {
  struct Case {
    std::string name;
    Fault cut;
  } cases[] = {
      {"closed", [](const RecordedRequest&, UpstreamConnection&) {}},
      {"reset", [](const RecordedRequest&, UpstreamConnection& c) { c.Reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto upstream = Player([&](const RecordedRequest& r, UpstreamConnection& conn) {
      if (Healthy(r, conn)) return;
      conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n[{\"id\":1},");
      std::this_thread::sleep_for(100ms);
      c.cut(r, conn);
    });
    std::string before = server_->Stdout();
    RawClient browser(port_);
    browser.Send(Get("/api/video/list/"));
    browser.ReadAll();
    EXPECT_TRUE(browser.PeerClosed()) << "the answer was left open";
    EXPECT_EQ(browser.Received().rfind("HTTP/1.1 200 ", 0), 0u) << browser.Received();
    EXPECT_NE(browser.Received().find("[{\"id\":1},"), std::string::npos) << browser.Received();
    // A cut-off body must not look whole: no last chunk.
    EXPECT_FALSE(browser.Received().ends_with("0\r\n\r\n")) << browser.Received();
    EXPECT_EQ(server_->Stdout(), before);
    ExpectServing();
  }
}

TEST_F(FaultsTest, SlowAnswerHoldsUpNothingElse) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto upstream = Player([&](const RecordedRequest& r, UpstreamConnection& c) {
    if (Healthy(r, c)) return;
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return release; });
    c.Write(Answer(200, "[\"slow\"]"));
  });
  RawClient slow(port_);
  slow.Send("GET /api/slow HTTP/1.1\r\nHost: q\r\n\r\n");
  ASSERT_TRUE(upstream->WaitForConnections(1));

  // Relays and static files on other connections, at the same time.
  std::atomic<int> prompt{0};
  std::vector<std::thread> others;
  for (int i = 0; i < 8; ++i) {
    others.emplace_back([&, i] {
      auto started = std::chrono::steady_clock::now();
      auto answer = Call(Get(i % 2 ? "/api/ok" : "/css/main.css"));
      if (answer.status == 200 && std::chrono::steady_clock::now() - started < 5s) ++prompt;
    });
  }
  for (auto& t : others) t.join();
  EXPECT_EQ(prompt, 8);

  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  auto answer = Parse(slow.ReadAnswer());
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "[\"slow\"]");
}

TEST_F(FaultsTest, EndlessBodyStreamsUntilTheBrowserLeaves) {
  std::atomic<std::size_t> sent{0};
  std::atomic<bool> write_failed{false};
  auto upstream = Player([&](const RecordedRequest& r, UpstreamConnection& c) {
    if (Healthy(r, c)) return;
    c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'v') + "\r\n";
    // Until the browser leaves, or the test's end closes the connection.
    for (;;) {
      if (!c.Write(chunk)) {
        write_failed = true;
        return;
      }
      sent += 0x10000;
    }
  });
  std::string before = server_->Stdout();
  RawClient browser(port_);
  browser.Send(Get("/api/endless"));
  ASSERT_EQ(browser.Read(1 << 20), std::size_t{1} << 20);
  EXPECT_EQ(browser.Received().rfind("HTTP/1.1 200 ", 0), 0u);

  // The browser stops reading: the relay stops with it, holding only what
  // fits in buffers, and the rest of the server carries on.
  std::size_t stalled_at = 0;
  for (int i = 0; i < 100; ++i) {
    std::size_t was = sent;
    std::this_thread::sleep_for(100ms);
    if (sent == was) {
      stalled_at = was;
      break;
    }
  }
  ASSERT_NE(stalled_at, 0u) << "the upstream kept writing while the browser read nothing";
  EXPECT_LT(stalled_at, std::size_t{64} << 20) << "held while the browser stalled";
  long stalled_rss = ResidentKiB(server_->pid());
  ExpectServing();

  // It reads again, far more than any buffer: memory stays flat.
  constexpr std::size_t kMore = std::size_t{kSanitized ? 32 : 256} << 20;
  EXPECT_EQ(browser.Read(kMore, 60s), kMore);
  long after_rss = ResidentKiB(server_->pid());
  RecordProperty("upstream_bytes_sent_while_stalled", std::to_string(stalled_at));
  RecordProperty("resident_kib_stalled", std::to_string(stalled_rss));
  RecordProperty("resident_kib_after_" + std::to_string(kMore >> 20) + "_mib", std::to_string(after_rss));
  if (!kSanitized) {
    EXPECT_LT(after_rss - stalled_rss, 16 * 1024) << "KiB, after " << (kMore >> 20) << " MiB";
  }

  // Gone: the relay ends and lets go of the upstream's connection.
  browser.Close();
  for (int i = 0; i < 200 && !write_failed; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(write_failed) << "the player service's connection was kept after the browser left";
  EXPECT_EQ(server_->Stdout(), before);
  ExpectServing();
}

TEST_F(FaultsTest, AnAnswerBeforeTheWholeBodyReachesTheBrowser) {
  // A player service may refuse a large body as soon as it has the header,
  // and close without reading the rest (Node's http server does, with 413).
  // The relay's writes then fail, but the answer came and must get through.
  const std::string refusal =
      "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 9\r\nConnection: close\r\n\r\ntoo large";
  for (std::size_t size : {std::size_t{64} << 10, std::size_t{1} << 20, std::size_t{16} << 20}) {
    SCOPED_TRACE(size);
    auto upstream = Player([&](const RecordedRequest& r, UpstreamConnection& conn) {
      if (Healthy(r, conn)) return;
      conn.Write(refusal);
    });
    std::string before = server_->Stdout();
    RawClient browser(port_);
    // The server stops reading the body once the answer is through: the
    // rest is sent from a thread of its own, which ends when the browser
    // closes.
    std::thread sender([&browser, size] {
      browser.TrySend("POST /api/video/upload/ HTTP/1.1\r\nHost: q\r\nContent-Length: " +
                   std::to_string(size) + "\r\n\r\n" + std::string(size, 'b'));
    });
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (browser.Received().find("too large") == std::string::npos && !browser.PeerClosed() &&
           std::chrono::steady_clock::now() < deadline) {
      browser.Read(1, 1s);
    }
    browser.ShutdownSend();  // wakes the sender if it still waits for room
    sender.join();
    auto answer = Parse(browser.Received());
    EXPECT_EQ(answer.status, 413) << browser.Received().substr(0, 200);
    EXPECT_EQ(answer.body, "too large");
    EXPECT_EQ(server_->Stdout(), before) << "an answer that came is no failure";
    ExpectServing();
  }
}

TEST_F(FaultsTest, BrowserBodyCutOffReachesThePlayerServiceAborted) {
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"length not met",
       "POST /api/video/open/ HTTP/1.1\r\nHost: q\r\nContent-Length: 100\r\n\r\n{\"link\":\"http"},
      {"chunked, no last chunk",
       "POST /api/video/open/ HTTP/1.1\r\nHost: q\r\nTransfer-Encoding: chunked\r\n\r\n"
       "8\r\n{\"link\":\r\n"},
      {"chunked, bad chunk size",
       "POST /api/video/open/ HTTP/1.1\r\nHost: q\r\nTransfer-Encoding: chunked\r\n\r\n"
       "8\r\n{\"link\":\r\n+5\r\n\"x\"}\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::string seen;
    bool upstream_closed = false;
    auto upstream = Player([&](const RecordedRequest& r, UpstreamConnection& conn) {
      if (Healthy(r, conn)) return;
      std::string rest;
      bool closed = conn.ReadToEnd(rest);
      std::lock_guard lock(mu);
      seen = r.raw + rest;
      upstream_closed = closed;
    });
    std::string before = server_->Stdout();
    RawClient browser(port_);
    browser.TrySend(c.bytes);
    // Half-closed: the body can never be finished, but the browser still reads.
    browser.ShutdownSend();
    browser.ReadAll();
    auto answer = Parse(browser.Received());
    EXPECT_EQ(answer.status, 500) << browser.Received();
    EXPECT_EQ(answer.body, "");
    EXPECT_TRUE(browser.PeerClosed());
    ExpectOneLine(before, "Post \"http://localhost:30124/video/open/\": ", "request body");

    ASSERT_TRUE(upstream->WaitForClosed(1));
    std::lock_guard lock(mu);
    EXPECT_TRUE(upstream_closed) << "the relay left the player service waiting";
    EXPECT_NE(seen.find("Transfer-Encoding: chunked"), std::string::npos) << seen;
    EXPECT_NE(seen.find("{\"link\":"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("\r\n0\r\n"), std::string::npos) << "a complete-looking body: " << seen;
    ExpectServing();
  }
}

}  // namespace
