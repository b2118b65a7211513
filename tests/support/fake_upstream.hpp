// fake_upstream.hpp: a scripted HTTP peer on loopback for client and relay
// tests. It reads requests with plain blocking sockets, records each one as
// it came over the wire (request line, header lines, framing, body bytes) and
// lets a script write any bytes back, slowly, broken off or not at all: once
// a request is whole, or as soon as its head has come.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

// RecordedRequest is one request as the upstream received it.
struct RecordedRequest {
  int connection = 0;        // 1 for the first connection accepted, 2 for the next, ...
  std::string request_line;  // "GET /x HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string framing;       // "none", "length" or "chunked"
  std::string body;          // the body bytes, de-chunked
  std::string raw;           // every byte of the request as received
  bool complete = false;     // the body arrived whole (all its length, or the last chunk)

  std::string method() const;
  std::string target() const;
  // header gives the first value of name (case-insensitive), "" when absent.
  std::string header(std::string_view name) const;
  int count(std::string_view name) const;
  bool has(std::string_view name) const { return count(name) > 0; }
};

// UpstreamConnection is what a script answers on.
class UpstreamConnection {
 public:
  explicit UpstreamConnection(int fd) : fd_(fd) {}
  // Write sends bytes (false when the peer is gone).
  bool Write(std::string_view bytes);
  // WriteWithEnd sends bytes and the end of sending in one segment; the
  // connection still reads.
  bool WriteWithEnd(std::string_view bytes);
  // Close closes the connection at once (after this the script should return).
  void Close();
  // Reset ends the connection with a reset instead of a close.
  void Reset();
  bool closed() const { return closed_; }
  // ReadToEnd reads until the peer closes (true) or limit passes (false),
  // appending to rest every byte after the request's head that the script
  // has not been given yet (a HeadScript's request body).
  bool ReadToEnd(std::string& rest, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  friend class FakeUpstream;
  int fd_;
  bool closed_ = false;
  std::string unread_;  // read past the head before a HeadScript ran
};

// A Script answers one complete request. It runs on the connection's own
// thread and may block (with a time limit); the next request on the same
// connection is read after it returns, unless it closed the connection.
using Script = std::function<void(const RecordedRequest&, UpstreamConnection&)>;

// A HeadScript answers a request as soon as its head has come, whatever its
// body does: the request it is given has its line, header lines and framing
// (raw is the head's bytes), the body is the script's to read, and the
// connection closes when the script returns.
struct HeadScript {
  std::function<void(const RecordedRequest&, UpstreamConnection&)> run;
};

// Answer is an HTTP/1.1 answer with a Content-Length.
std::string Answer(int status, std::string_view body = {},
                   std::vector<std::pair<std::string, std::string>> headers = {});

// Gzip compresses text as one gzip member.
std::string Gzip(std::string_view text);

class FakeUpstream {
 public:
  // Listens on host (an IPv4 or IPv6 literal) and port (0: a free one).
  explicit FakeUpstream(Script script, std::string host = "127.0.0.1", unsigned short port = 0);
  explicit FakeUpstream(HeadScript script, std::string host = "127.0.0.1", unsigned short port = 0);
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  unsigned short port() const { return port_; }
  // URL is "http://HOST:PORT" (brackets around an IPv6 host).
  std::string URL() const;

  // Requests gives the requests received so far, complete or broken off.
  std::vector<RecordedRequest> Requests() const;
  int Connections() const;
  // WaitForConnections waits until n connections were accepted.
  bool WaitForConnections(int n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // WaitForRequests waits until n requests were recorded.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // WaitForBody waits until the body of a request, the one being read or one
  // already recorded, holds text.
  bool WaitForBody(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // WaitForClosed waits until n connections were closed by the client or by
  // a script.
  bool WaitForClosed(int n, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  void Listen(unsigned short port);
  void Accept();
  void Serve(int fd, int serial);
  void Record(RecordedRequest r);

  Script script_;
  HeadScript head_script_;
  std::string host_;
  unsigned short port_ = 0;
  int listen_fd_ = -1;
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  int connections_ = 0;
  int closed_ = 0;
  std::vector<RecordedRequest> requests_;
  std::string live_body_;  // body bytes of the request being read
  std::map<int, int> open_fds_;  // fd -> serial
  std::vector<std::thread> workers_;
};

// kPlayerPort is the player service's port, where the built binary relays.
constexpr unsigned short kPlayerPort = 30124;

// OnPlayerPort is a FakeUpstream on 127.0.0.1:30124, where the built binary
// relays, running script (a Script or a HeadScript). Another program (a
// demo, a benchmark) may hold the port a while: it waits up to limit for it,
// then throws.
template <class AnyScript>
std::unique_ptr<FakeUpstream> OnPlayerPort(AnyScript script, std::chrono::milliseconds limit) {
  for (auto deadline = std::chrono::steady_clock::now() + limit;;) {
    try {
      return std::make_unique<FakeUpstream>(script, "127.0.0.1", kPlayerPort);
    } catch (const std::runtime_error&) {
      if (std::chrono::steady_clock::now() > deadline) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

}  // namespace testing_support
