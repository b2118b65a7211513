// fake_upstream.cpp: the scripted loopback peer.
#include "support/fake_upstream.hpp"

#include "support/socket_send.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <utility>
#include <cstring>
#include <stdexcept>

namespace testing_support {

namespace {

// Sizes are compared first, so std::equal cannot run past the end of b. The casts matter because
// std::tolower is undefined for a negative char.
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Reader buffers what arrives on a socket and keeps a copy of every byte.
class Reader {
 public:
  // The descriptor is borrowed: Serve, which makes the Reader, closes it.
  explicit Reader(int fd) : fd_(fd) {}

  // Line reads up to and without "\r\n"; false at the end of the stream.
  bool Line(std::string& line) {
    for (;;) {
      // The search starts again from pos_ after each Fill, so a "\r\n" split between two receives
      // is still found.
      auto at = buffer_.find("\r\n", pos_);
      if (at != std::string::npos) {
        line = buffer_.substr(pos_, at - pos_);
        // The line end goes into raw_ although the caller's line lacks it. With pos_ 0 and "GET /
        // HTTP/1.1\r\n", at is 14, the line gets 14 characters and Take gets 16.
        Take(at + 2 - pos_);
        return true;
      }
      // When the stream ends inside a line, its bytes stay in buffer_: line is left as it was and
      // raw_ does not get them.
      if (!Fill()) return false;
    }
  }

  // Bytes reads n bytes, calling progress with each piece; false when the
  // stream ends first.
  bool Bytes(std::size_t n, std::string& out, const std::function<void(std::string_view)>& progress) {
    while (n > 0) {
      // Bytes that came along with the head are used up before the socket is read again. For n =
      // 10 with 4 buffered, the first piece is 4 bytes and the next at most 6.
      if (pos_ == buffer_.size() && !Fill()) return false;
      std::size_t k = std::min(n, buffer_.size() - pos_);
      std::string_view piece(buffer_.data() + pos_, k);
      out.append(piece);
      // The piece points into buffer_, so progress must not keep it: a later Fill may clear or
      // move those bytes.
      progress(piece);
      Take(k);
      n -= k;
    }
    return true;
  }

  // This leaves raw_ empty, so the next request on the same connection collects only its own
  // bytes.
  std::string TakeRaw() { return std::exchange(raw_, {}); }
  // TakeBuffered gives the bytes read but not yet taken.
  std::string TakeBuffered() {
    // These bytes bypass Take, so they do not show up in raw_. That keeps a HeadScript's raw to
    // the head alone.
    std::string rest = buffer_.substr(pos_);
    buffer_.clear();
    pos_ = 0;
    return rest;
  }

 private:
  bool Fill() {
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // A receive error counts as the end of the stream, the same as an orderly close.
    if (n <= 0) return false;
    // The buffer is dropped only once all of it is taken. While part of a line waits, pos_ must go
    // on pointing at its start.
    if (pos_ > 0 && pos_ == buffer_.size()) {
      buffer_.clear();
      pos_ = 0;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  // Line and Bytes consume input through here, which is what makes raw_ match the wire. The caller
  // ensures that n bytes are buffered past pos_.
  void Take(std::size_t n) {
    raw_.append(buffer_, pos_, n);
    pos_ += n;
  }

  int fd_;
  std::string buffer_;
  std::size_t pos_ = 0;
  std::string raw_;
};

}  // namespace

std::string RecordedRequest::method() const { return request_line.substr(0, request_line.find(' ')); }

std::string RecordedRequest::target() const {
  // The target lies between the first and the last space, so one that holds spaces stays whole. In
  // "GET /x HTTP/1.1", a is 3 and b is 6, giving the 2 characters from 4, "/x". With a single
  // space a equals b and the result is empty.
  auto a = request_line.find(' ');
  auto b = request_line.rfind(' ');
  if (a == std::string::npos || b <= a) return {};
  return request_line.substr(a + 1, b - a - 1);
}

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return {};
}

int RecordedRequest::count(std::string_view name) const {
  int n = 0;
  for (const auto& [k, v] : headers) n += IEquals(k, name) ? 1 : 0;
  return n;
}

bool UpstreamConnection::Write(std::string_view bytes) { return SendAll(fd_, bytes); }

bool UpstreamConnection::WriteWithEnd(std::string_view bytes) { return SendWithEnd(fd_, bytes); }

// Only a shutdown happens here. The descriptor stays open until Serve closes it, so its number
// cannot go to another connection while the script still runs. Once closed_ is set, a later Close
// or Reset does nothing.
void UpstreamConnection::Close() {
  if (closed_) return;
  closed_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

void UpstreamConnection::Reset() {
  if (closed_) return;
  closed_ = true;
  // A zero linger makes the close a reset; the socket itself is closed
  // when the script returns.
  struct linger abort {1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::shutdown(fd_, SHUT_RD);
}

bool UpstreamConnection::ReadToEnd(std::string& rest, std::chrono::milliseconds limit) {
  // The bytes Serve had read past the head come first, and only once: a second call finds unread_
  // empty.
  rest += std::exchange(unread_, {});
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // Each wait is cut to 100 ms at most, and a timeout or failed poll goes back to the deadline
    // check, which alone ends the loop with false.
    if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100))) <= 0) continue;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A reset by the peer counts as its close, too.
    if (n <= 0) return true;
    rest.append(buf, static_cast<std::size_t>(n));
  }
}

std::string Answer(int status, std::string_view body,
                   std::vector<std::pair<std::string, std::string>> headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Whatever\r\n";
  bool has_length = false;
  for (const auto& [k, v] : headers) {
    out += k + ": " + v + "\r\n";
    // Either header means that the caller frames the body, so no length is added and the body goes
    // out as given: a chunked one must already be in chunks. It also lets a test announce a length
    // that differs from the body's.
    has_length = has_length || IEquals(k, "Content-Length") || IEquals(k, "Transfer-Encoding");
  }
  if (!has_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out.append(body);
  return out;
}

std::string Gzip(std::string_view text) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // The bound covers the worst case for this stream's settings, so a single deflate call with
  // Z_FINISH can complete; the buffer is cut to the real size afterwards.
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  // The check waits until deflateEnd has freed the stream, so throwing leaks nothing.
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

FakeUpstream::FakeUpstream(Script script, std::string host, unsigned short port)
    : script_(std::move(script)), host_(std::move(host)) {
  Listen(port);
}

// Setting head_script_ rather than script_ is what makes Serve answer at the head; its run is
// empty after the other constructor.
FakeUpstream::FakeUpstream(HeadScript script, std::string host, unsigned short port)
    : head_script_(std::move(script)), host_(std::move(host)) {
  Listen(port);
}

void FakeUpstream::Listen(unsigned short port) {
  bool v6 = host_.find(':') != std::string::npos;
  listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage addr{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, host_.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, host_.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, SOMAXCONN) != 0) {
    // The close below may overwrite errno, so it is saved for the message.
    int e = errno;
    ::close(listen_fd_);
    throw std::runtime_error("fake upstream: bind " + host_ + ":" + std::to_string(port) + ": " +
                             std::strerror(e));
  }
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // For port 0 the system picks the port at bind, so the real number is read back from the socket.
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  // The thread starts last: Accept needs the listening socket ready, and a throw above leaves no
  // running thread behind.
  acceptor_ = std::thread([this] { Accept(); });
}

FakeUpstream::~FakeUpstream() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // This wakes workers blocked in a receive. Under the lock, each listed descriptor is still
    // open, since Serve removes and closes its own in one locked step.
    for (auto& [fd, serial] : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once the acceptor has ended, nothing adds to workers_ any more, so the swap below gets every
  // worker.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  // The joins run without the lock because each worker takes mu_ on its way out; holding it here
  // would deadlock.
  for (auto& t : workers) t.join();
}

std::string FakeUpstream::URL() const {
  bool v6 = host_.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

void FakeUpstream::Accept() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu_);
    // A connection accepted after the destructor's sweep over open_fds_ is closed here. A worker
    // for it would miss the shutdown and could block the join.
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int serial = ++connections_;
    open_fds_[fd] = serial;
    changed_.notify_all();
    workers_.emplace_back([this, fd, serial] { Serve(fd, serial); });
  }
}

void FakeUpstream::Record(RecordedRequest r) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(r));
  // The body leaves live_body_ under the same lock that adds the request, so WaitForBody cannot
  // look between the two and miss it.
  live_body_.clear();
  changed_.notify_all();
}

void FakeUpstream::Serve(int fd, int serial) {
  Reader in(fd);
  UpstreamConnection out(fd);
  auto progress = [this](std::string_view piece) {
    std::lock_guard lock(mu_);
    live_body_.append(piece);
    changed_.notify_all();
  };
  for (;;) {
    RecordedRequest r;
    r.connection = serial;
    std::string line;
    // A client that closes between requests ends the loop here, and no request is recorded.
    if (!in.Line(r.request_line)) break;
    bool ended = false;
    // Two things stop this loop: the blank line after the headers leaves ended false, the end of
    // the stream sets it to true.
    while (!(ended = !in.Line(line)) && !line.empty()) {
      auto colon = line.find(':');
      // A line without a colon is kept whole as a name with an empty value.
      r.headers.emplace_back(line.substr(0, colon),
                             colon == std::string::npos ? std::string() : Trim(line.substr(colon + 1)));
    }
    if (ended) {
      r.raw = in.TakeRaw();
      // A head that breaks off is still recorded, with complete false and framing empty.
      if (!r.request_line.empty()) Record(std::move(r));
      break;
    }
    // Chunked wins when both headers are present.
    r.framing = IEquals(r.header("Transfer-Encoding"), "chunked") ? "chunked"
                : r.has("Content-Length")                         ? "length"
                                                                  : "none";
    if (head_script_.run) {
      r.raw = in.TakeRaw();
      // Body bytes that arrived with the head would be lost to the script, which reads the socket
      // directly, so they are handed over in unread_.
      out.unread_ = in.TakeBuffered();
      Record(r);
      head_script_.run(r, out);
      break;
    }
    bool ok = true;
    if (r.framing == "chunked") {
      for (;;) {
        if (!(ok = in.Line(line))) break;
        std::size_t size = 0;
        try {
          // The size is hexadecimal and ends at any extension: "1a;x=y" gives 26.
          size = std::stoul(line.substr(0, line.find(';')), nullptr, 16);
        } catch (const std::exception&) {
          ok = false;  // a bad chunk line: recorded as broken off
          break;
        }
        if (size == 0) {
          // Trailer lines are read up to the blank line; they reach raw but not headers.
          while ((ok = in.Line(line)) && !line.empty()) {
          }
          break;
        }
        if (!(ok = in.Bytes(size, r.body, progress))) break;
        // This consumes the line end after the chunk's data, so that the next Line reads a size.
        if (!(ok = in.Line(line))) break;
      }
    } else if (r.framing == "length") {
      std::size_t length = 0;
      try {
        length = std::stoul(r.header("Content-Length"));
      } catch (const std::exception&) {
        ok = false;
      }
      ok = ok && in.Bytes(length, r.body, progress);
    }
    r.complete = ok;
    r.raw = in.TakeRaw();
    // The request is recorded before the script answers it, so a test that has the answer also
    // finds the request in Requests.
    Record(r);
    if (!ok) break;
    // An empty Script leaves the request unanswered and reads on.
    if (script_) script_(r, out);
    if (out.closed()) break;
  }
  std::lock_guard lock(mu_);
  // Removal and close share one lock. Otherwise the system could give the number to a new
  // connection whose entry would then be erased here.
  open_fds_.erase(fd);
  ::close(fd);
  ++closed_;
  changed_.notify_all();
}

std::vector<RecordedRequest> FakeUpstream::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int FakeUpstream::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

bool FakeUpstream::WaitForConnections(int n, std::chrono::milliseconds limit) {
  // The count covers connections since the start, including those closed by now, and the result is
  // false if limit passes first.
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return connections_ >= n; });
}

bool FakeUpstream::WaitForRequests(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

bool FakeUpstream::WaitForBody(std::string_view text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] {
    // Pieces are joined in live_body_, so text that arrived in two parts is found before the
    // request is complete.
    if (live_body_.find(text) != std::string::npos) return true;
    for (const auto& r : requests_) {
      if (r.body.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

bool FakeUpstream::WaitForClosed(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return closed_ >= n; });
}

}  // namespace testing_support
