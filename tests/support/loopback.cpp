/*
 * Runs a web::Handler behind a real loopback port and talks to servers over a plain blocking
 * socket, so tests see the exact bytes. LoopbackServer accepts on one event loop and gives
 * web::Serve two more as workers, each loop run by a thread of its own. RawClient gathers what it
 * receives in pending_, from which its answer readers cut their results, leaving later bytes for
 * the next call. Parse splits an answer into status, headers and de-chunked body, and ReadAnswer
 * uses it on the head to learn where the body ends.
 */
#include "support/loopback.hpp"

#include "support/socket_send.hpp"

#include "web/server/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/beast/core/string.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace testing_support {

namespace asio = boost::asio;

LoopbackServer::LoopbackServer(web::Handler handler) {
  auto listened = web::Listen(ioc_, "127.0.0.1:0");
  if (auto* e = std::get_if<web::ListenError>(&listened)) throw std::runtime_error(e->text);
  // The coroutine shares ownership of the acceptor, which therefore outlives this constructor.
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
      std::move(std::get<asio::ip::tcp::acceptor>(listened)));
  port_ = acceptor->local_endpoint().port();
  std::vector<asio::any_io_executor> workers;
  for (int i = 0; i < 2; ++i) {
    loops_.push_back(std::make_unique<asio::io_context>(1));
    workers.push_back(loops_.back()->get_executor());
  }
  asio::co_spawn(
      ioc_,
      [acceptor, handler = std::move(handler), workers]() -> asio::awaitable<void> {
        co_await web::Serve(*acceptor, handler, workers);
      },
      asio::detached);
  // Threads start only after loops_ is filled and the accept coroutine is queued; without that
  // work ioc_.run() would return at once.
  threads_.emplace_back([this] { ioc_.run(); });
  for (auto& loop : loops_) {
    // The capture refers to the io_context itself, not to the loop variable, which is gone before
    // the thread ends.
    threads_.emplace_back([&loop = *loop] {
      // A worker loop has nothing to do until a connection comes, and without the guard its run
      // would return immediately.
      auto guard = asio::make_work_guard(loop);
      loop.run();
    });
  }
}

LoopbackServer::~LoopbackServer() {
  // Stopping abandons pending work rather than finishing it, so open connections cannot hold up
  // the joins.
  ioc_.stop();
  for (auto& loop : loops_) loop->stop();
  for (auto& t : threads_) t.join();
}

RawClient::RawClient(unsigned short port, std::string host) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0)
    throw std::runtime_error("connect to port " + std::to_string(port) + ": " + std::strerror(errno));
}

RawClient::~RawClient() { Close(); }

void RawClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  // The reset to -1 makes a second Close harmless, as when the destructor follows an explicit one.
  fd_ = -1;
}

bool RawClient::TrySend(std::string_view bytes) { return SendAll(fd_, bytes); }

// Counts only bytes received during this call, not those already in pending_, and returns fewer
// than want at the limit or the end of the stream.
std::size_t RawClient::Read(std::size_t want, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t got = 0;
  while (got < want && !eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, want - got), 0);
    if (n <= 0) {
      eof_ = true;
      break;
    }
    // Later bytes are counted but dropped, which bounds memory in long downloads. The size is
    // tested before appending, so pending_ can pass kKept by part of one read.
    if (pending_.size() < kKept) pending_.append(buf, static_cast<std::size_t>(n));
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Nothing is removed: the text stays for the next reader. The result refers to pending_ itself, so
// later reads change it, and it may lack text if time or the stream ran out.
const std::string& RawClient::ReadUntil(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pending_.find(text) == std::string::npos && Fill(deadline)) {
  }
  return pending_;
}

void RawClient::Send(std::string_view bytes) {
  if (!TrySend(bytes)) throw std::runtime_error("send failed");
}

void RawClient::ShutdownSend() { ::shutdown(fd_, SHUT_WR); }

void RawClient::SendWithEnd(std::string_view bytes) {
  // The qualified name reaches the free function; the plain one would find this member.
  if (!testing_support::SendWithEnd(fd_, bytes)) throw std::runtime_error("send failed");
}

// True means that new bytes were added. False covers both a passed deadline and the end of the
// stream, and eof_ tells them apart.
bool RawClient::Fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  pending_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string RawClient::ReadAnswer(std::chrono::milliseconds limit, bool head) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t header_end;
  while ((header_end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) return std::exchange(pending_, {});
  }
  header_end += 4;
  Parsed p = Parse(pending_.substr(0, header_end));
  auto take = [&](std::size_t n) {
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
  };
  // An interim answer such as 100 is returned by itself, and the next call reads the one after it.
  bool bodiless = p.status == 304 || p.status == 204 || (p.status >= 100 && p.status < 200);
  // An answer to HEAD may state a length for a body that is not sent; waiting for it would use up
  // the limit.
  if (bodiless || head) return take(header_end);
  if (p.has("Content-Length")) {
    std::size_t total = header_end + std::stoul(p.header("Content-Length"));
    while (pending_.size() < total && Fill(deadline)) {}
    // If the body breaks off, what has arrived is returned.
    return take(std::min(total, pending_.size()));
  }
  if (boost::beast::iequals(p.header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      // Starting 2 bytes back lets the head's own line end serve as the first "\r\n", so an empty
      // body, just "0\r\n\r\n", is found. The 7 added below is the pattern's length.
      if (pending_.find("\r\n0\r\n\r\n", header_end - 2) != std::string::npos) {
        std::size_t end = pending_.find("\r\n0\r\n\r\n", header_end - 2) + 7;
        return take(end);
      }
      if (!Fill(deadline)) return take(pending_.size());
    }
  }
  // With neither header, the body lasts until the peer closes.
  while (Fill(deadline)) {}
  return take(pending_.size());
}

std::string RawClient::ReadUntilClose(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (Fill(deadline)) {}
  return std::exchange(pending_, {});
}

// Bytes that arrive while waiting are kept in pending_ and do not count as a close.
bool RawClient::Closed(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (Fill(deadline)) {}
  return eof_;
}

std::string Exchange(unsigned short port, std::string_view request) {
  RawClient c(port);
  c.Send(request);
  return c.ReadAnswer(std::chrono::seconds(10), request.starts_with("HEAD "));
}

std::string Parsed::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (boost::beast::iequals(k, name)) return v;
  return {};
}

bool Parsed::has(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (boost::beast::iequals(k, name)) return true;
  return false;
}

Parsed Parse(const std::string& answer) {
  Parsed p;
  std::size_t end = answer.find("\r\n\r\n");
  // Twelve characters are the least that hold a status, as in "HTTP/1.1 200", where it starts at
  // 9. Anything shorter or without a whole head gives an empty Parsed.
  if (end == std::string::npos || answer.size() < 12) return p;
  p.status = std::stoi(answer.substr(9, 3));
  std::size_t pos = answer.find("\r\n") + 2;
  while (pos < end) {
    std::size_t eol = answer.find("\r\n", pos);
    std::string line = answer.substr(pos, eol - pos);
    std::size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    p.headers.emplace_back(line.substr(0, colon), value);
    pos = eol + 2;
  }
  std::string body = answer.substr(end + 4);
  if (boost::beast::iequals(p.header("Transfer-Encoding"), "chunked")) {
    std::size_t i = 0;
    while (i < body.size()) {
      std::size_t eol = body.find("\r\n", i);
      if (eol == std::string::npos) break;
      std::size_t n = std::stoul(body.substr(i, eol - i), nullptr, 16);
      if (n == 0) break;
      p.body += body.substr(eol + 2, n);
      // Skips the size line, the data and its line end. In "2\r\nok\r\n0\r\n\r\n", eol is 1 and n
      // is 2, so i becomes 7, the last chunk's "0".
      i = eol + 2 + n + 2;
    }
  } else {
    p.body = body;
  }
  return p;
}

}  // namespace testing_support
