// faults_test.cpp: the built binary against a player service that fails in
// every way it can (refused, unresolvable, reset, garbage, oversized header,
// cut-off, slow and endless answers) and a browser whose body breaks off.
// Each fault gets its answer, and the server serves normally afterwards.
#include "support/loopback.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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
using testing_support::ChildProcess;
using testing_support::Parse;
using testing_support::RawClient;

constexpr unsigned short kPlayerPort = 30124;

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

// UpstreamConn is one connection of the fault upstream, with its request
// header already read.
class UpstreamConn {
 public:
  UpstreamConn(int fd, std::string head, const std::atomic<bool>& stopping)
      : fd_(fd), head_(std::move(head)), stopping_(stopping) {}

  const std::string& head() const { return head_; }
  // target is the request-target of the request line.
  std::string target() const {
    auto a = head_.find(' ');
    auto b = head_.find(' ', a + 1);
    return a == std::string::npos || b == std::string::npos ? "" : head_.substr(a + 1, b - a - 1);
  }
  bool stopping() const { return stopping_; }

  bool Write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      written_ += static_cast<std::size_t>(n);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reset makes the close that follows the behaviour an RST instead of a FIN.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  // ReadToEnd reads until the peer closes (true) or limit passes (false),
  // keeping every byte after the header in rest.
  bool ReadToEnd(std::string& rest, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || stopping_) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100))) <= 0) continue;
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      rest.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::size_t written() const { return written_; }

  std::string body_start;  // bytes read past the header with it

 private:
  int fd_;
  std::string head_;
  const std::atomic<bool>& stopping_;
  std::size_t written_ = 0;
};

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

// FaultUpstream is a player service on 127.0.0.1:30124 whose every
// connection runs the behaviour on its own thread, once its request header
// has arrived. It waits a bounded time for the port when another program
// holds it.
class FaultUpstream {
 public:
  using Behaviour = std::function<void(UpstreamConn&)>;

  explicit FaultUpstream(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    listen_fd_ = BindPlayerPort();
    ::listen(listen_fd_, 1024);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~FaultUpstream() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
  }

  int Connections() {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  // WaitForEnded waits until n connections' behaviours have returned.
  bool WaitForEnded(int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return ended_ >= n; });
  }
  bool WaitForConnections(int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return accepted_ >= n; });
  }

 private:
  void Accept() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        std::this_thread::sleep_for(1ms);
        continue;
      }
      std::lock_guard lock(mu_);
      ++accepted_;
      open_.push_back(fd);
      changed_.notify_all();
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    std::string data;
    std::size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos && !stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    if (end != std::string::npos) {
      UpstreamConn conn(fd, data.substr(0, end + 4), stopping_);
      conn.body_start = data.substr(end + 4);
      behaviour_(conn);
    }
    std::lock_guard lock(mu_);
    open_.erase(std::find(open_.begin(), open_.end(), fd));
    ::close(fd);
    ++ended_;
    changed_.notify_all();
  }

  Behaviour behaviour_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable changed_;
  int accepted_ = 0, ended_ = 0;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

std::string Answer(int status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// Healthy answers /ok like a working player service; the faults below route
// every other target to themselves.
bool Healthy(UpstreamConn& c) {
  if (c.target() != "/ok") return false;
  c.Write(Answer(200, "[\"fine\"]"));
  return true;
}

// Browser is a blocking client socket reading as much or as little as asked.
class Browser {
 public:
  explicit Browser(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
  }
  ~Browser() { Close(); }
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void ShutdownSend() { ::shutdown(fd_, SHUT_WR); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Read reads until want more bytes came (keeping at most the first 64 KiB
  // of them), the peer closed, or limit passed; it gives the bytes read.
  std::size_t Read(std::size_t want, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t got = 0;
    while (got < want && !closed_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, want - got), 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      if (kept.size() < 65536) kept.append(buf, static_cast<std::size_t>(n));
      got += static_cast<std::size_t>(n);
    }
    return got;
  }
  // ReadAll reads until the peer closes or limit passes.
  void ReadAll(std::chrono::milliseconds limit = 10s) { Read(SIZE_MAX, limit); }
  bool closed() const { return closed_; }

  std::string kept;

 private:
  int fd_ = -1;
  bool closed_ = false;
};

// ResidentKiB is a process's resident memory.
long ResidentKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::string Get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: quorrel\r\nConnection: close\r\n\r\n";
}

class FaultsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    port_ = testing_support::FreePort();
    server_ = new ChildProcess({QUORREL_BINARY, "-i", "127.0.0.1", "-p", std::to_string(port_)});
    ASSERT_TRUE(testing_support::WaitForPort(port_)) << server_->Stderr();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  testing_support::Parsed Call(const std::string& request) {
    return Parse(testing_support::Exchange(port_, request));
  }

  // ExpectServing checks that a relay and a static file are answered as
  // usual; the upstream must answer /ok.
  void ExpectServing() {
    auto relayed = Call(Get("/api/ok"));
    EXPECT_EQ(relayed.status, 200) << "relay after the fault";
    EXPECT_EQ(relayed.body, "[\"fine\"]") << "relay after the fault";
    auto page = Call(Get("/"));
    EXPECT_EQ(page.status, 200) << "static file after the fault";
    EXPECT_NE(page.body.find("<html"), std::string::npos) << "static file after the fault";
  }

  // ExpectOneLine checks that exactly one line was printed since before,
  // starting with start and holding cause.
  void ExpectOneLine(const std::string& before, const std::string& start, const std::string& cause) {
    ASSERT_TRUE(server_->WaitForStdout(start, 5s)) << server_->Stdout();
    // The line is written in one piece; give a second line a moment to show.
    std::this_thread::sleep_for(50ms);
    std::string printed = server_->Stdout().substr(before.size());
    EXPECT_EQ(printed.rfind(start, 0), 0u) << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    EXPECT_NE(printed.find(cause), std::string::npos) << "printed: " << printed << "want: " << cause;
  }

  static unsigned short port_;
  static ChildProcess* server_;
};

unsigned short FaultsTest::port_ = 0;
ChildProcess* FaultsTest::server_ = nullptr;

TEST_F(FaultsTest, FailuresBeforeTheAnswerGive500AndOneLine) {
  const std::string big_header = "HTTP/1.1 200 OK\r\nX-Big: " + std::string((1 << 20) + 16, 'a') + "\r\n\r\n";
  struct Case {
    std::string name;
    std::function<void(UpstreamConn&)> fault;
    std::string cause;  // part of the printed line
  } cases[] = {
      {"reset before the answer", [](UpstreamConn& c) { c.Reset(); }, "reset"},
      {"closed before the answer", [](UpstreamConn&) {}, "server closed the connection before answering"},
      {"garbage instead of HTTP",
       // The connection stays open: the relay must give up on the bytes alone.
       [](UpstreamConn& c) {
         c.Write("SSH-2.0-OpenSSH_9.2p1\r\n\x16\x03\x01\x02\x00garbage\r\n\r\n");
         std::string rest;
         c.ReadToEnd(rest);
       },
       "malformed HTTP answer"},
      {"answer header over 1 MiB",
       [&](UpstreamConn& c) {
         c.Write(big_header);
         std::string rest;
         c.ReadToEnd(rest);
       },
       "answer header larger than 1 MiB"},
      {"closed inside the answer header",
       [](UpstreamConn& c) { c.Write("HTTP/1.1 200 OK\r\nContent-Len"); },
       "server closed the connection inside the answer header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultUpstream upstream([&](UpstreamConn& conn) {
      if (!Healthy(conn)) c.fault(conn);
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
  // Bound but not listening: every connect is refused. Without SO_REUSEADDR
  // once bound, no other program can take the port meanwhile.
  int held = BindPlayerPort();
  int off = 0;
  ::setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off);
  std::string before = server_->Stdout();
  auto started = std::chrono::steady_clock::now();
  auto answer = Call(Get("/api/video/list/"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "");
  ExpectOneLine(before, "Get \"http://localhost:30124/video/list/\": dial tcp ", "refused");
  ::close(held);
  FaultUpstream upstream([](UpstreamConn& c) { Healthy(c); });
  ExpectServing();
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

  auto answer = Parse(testing_support::Exchange(port, Get("/api/video/list/")));
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "");
  const std::string want = "Get \"http://localhost:30124/video/list/\": dial tcp: lookup localhost: ";
  ASSERT_TRUE(server.WaitForStdout(want, 5s)) << server.Stdout();
  EXPECT_EQ(std::count(server.Stdout().begin(), server.Stdout().end(), '\n'), 1) << server.Stdout();

  auto page = Parse(testing_support::Exchange(port, Get("/")));
  EXPECT_EQ(page.status, 200);
}

// Disabled until the relay marks a copy that broke off with
// ResponseWriter::Abort; until then the browser gets a last chunk after the
// cut, and a shorter body that looks whole.
TEST_F(FaultsTest, BodyCutMidStreamEndsTheAnswerIncomplete) {
  struct Case {
    std::string name;
    std::function<void(UpstreamConn&)> cut;
  } cases[] = {
      {"closed", [](UpstreamConn&) {}},
      {"reset", [](UpstreamConn& c) { c.Reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultUpstream upstream([&](UpstreamConn& conn) {
      if (Healthy(conn)) return;
      conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n[{\"id\":1},");
      std::this_thread::sleep_for(100ms);
      c.cut(conn);
    });
    std::string before = server_->Stdout();
    Browser browser(port_);
    browser.Send(Get("/api/video/list/"));
    browser.ReadAll();
    EXPECT_TRUE(browser.closed()) << "the answer was left open";
    EXPECT_EQ(browser.kept.rfind("HTTP/1.1 200 ", 0), 0u) << browser.kept;
    EXPECT_NE(browser.kept.find("[{\"id\":1},"), std::string::npos) << browser.kept;
    // A cut-off body must not look whole: no last chunk.
    EXPECT_FALSE(browser.kept.ends_with("0\r\n\r\n")) << browser.kept;
    EXPECT_EQ(server_->Stdout(), before);
    ExpectServing();
  }
}

TEST_F(FaultsTest, SlowAnswerHoldsUpNothingElse) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  FaultUpstream upstream([&](UpstreamConn& c) {
    if (Healthy(c)) return;
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return release; });
    c.Write(Answer(200, "[\"slow\"]"));
  });
  RawClient slow(port_);
  slow.Send("GET /api/slow HTTP/1.1\r\nHost: q\r\n\r\n");
  ASSERT_TRUE(upstream.WaitForConnections(1));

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
  FaultUpstream upstream([&](UpstreamConn& c) {
    if (Healthy(c)) return;
    c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'v') + "\r\n";
    while (!c.stopping()) {
      if (!c.Write(chunk)) {
        write_failed = true;
        return;
      }
      sent += 0x10000;
    }
  });
  std::string before = server_->Stdout();
  Browser browser(port_);
  browser.Send(Get("/api/endless"));
  ASSERT_EQ(browser.Read(1 << 20), std::size_t{1} << 20);
  EXPECT_EQ(browser.kept.rfind("HTTP/1.1 200 ", 0), 0u);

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
    FaultUpstream upstream([&](UpstreamConn& conn) {
      if (Healthy(conn)) return;
      conn.Write(refusal);
    });
    std::string before = server_->Stdout();
    Browser browser(port_);
    // The server stops reading the body once the answer is through: the
    // rest is sent from a thread of its own, which ends when the browser
    // closes.
    std::thread sender([&browser, size] {
      browser.Send("POST /api/video/upload/ HTTP/1.1\r\nHost: q\r\nContent-Length: " +
                   std::to_string(size) + "\r\n\r\n" + std::string(size, 'b'));
    });
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (browser.kept.find("too large") == std::string::npos && !browser.closed() &&
           std::chrono::steady_clock::now() < deadline) {
      browser.Read(1, 1s);
    }
    browser.ShutdownSend();  // wakes the sender if it still waits for room
    sender.join();
    auto answer = Parse(browser.kept);
    EXPECT_EQ(answer.status, 413) << browser.kept.substr(0, 200);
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
    FaultUpstream upstream([&](UpstreamConn& conn) {
      if (Healthy(conn)) return;
      std::string rest = conn.body_start;
      bool closed = conn.ReadToEnd(rest);
      std::lock_guard lock(mu);
      seen = conn.head() + rest;
      upstream_closed = closed;
    });
    std::string before = server_->Stdout();
    Browser browser(port_);
    browser.Send(c.bytes);
    // Half-closed: the body can never be finished, but the browser still reads.
    browser.ShutdownSend();
    browser.ReadAll();
    auto answer = Parse(browser.kept);
    EXPECT_EQ(answer.status, 500) << browser.kept;
    EXPECT_EQ(answer.body, "");
    EXPECT_TRUE(browser.closed());
    ExpectOneLine(before, "Post \"http://localhost:30124/video/open/\": ", "request body");

    ASSERT_TRUE(upstream.WaitForEnded(1));
    std::lock_guard lock(mu);
    EXPECT_TRUE(upstream_closed) << "the relay left the player service waiting";
    EXPECT_NE(seen.find("Transfer-Encoding: chunked"), std::string::npos) << seen;
    EXPECT_NE(seen.find("{\"link\":"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("\r\n0\r\n"), std::string::npos) << "a complete-looking body: " << seen;
    ExpectServing();
  }
}

}  // namespace
