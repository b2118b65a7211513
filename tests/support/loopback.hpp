// loopback.hpp: a server on 127.0.0.1 running a handler in-process, and a raw
// socket client for reading exact answers off the wire.
#pragma once

#include "web/server/handler.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// LoopbackServer serves handler on 127.0.0.1 at a free port until it is
// destroyed, as the program does: a thread that accepts, and two event loops
// of a thread each that serve the connections in turn.
class LoopbackServer {
 public:
  explicit LoopbackServer(web::Handler handler);
  ~LoopbackServer();
  unsigned short port() const { return port_; }

 private:
  // The accepting loop ends first: its pending accept holds a socket of a
  // serving loop.
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  boost::asio::io_context ioc_;
  unsigned short port_ = 0;
  std::vector<std::thread> threads_;
};

// RawClient is a blocking TCP client with a read time limit, so a test that
// expects an answer fails instead of hanging: a browser that reads whole
// answers, or as much or as little as a test asks.
class RawClient {
 public:
  explicit RawClient(unsigned short port, std::string host = "127.0.0.1");
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  void Send(std::string_view bytes);  // throws when the peer is gone
  // TrySend sends bytes, false when the peer is gone.
  bool TrySend(std::string_view bytes);
  // ReadAnswer reads one HTTP answer (header and body by its framing) and
  // gives it whole; empty if the peer closed first. An answer to HEAD has no
  // body whatever its header says.
  std::string ReadAnswer(std::chrono::milliseconds limit = std::chrono::seconds(10),
                         bool head = false);
  // ReadUntilClose reads until the peer closes or the limit passes.
  std::string ReadUntilClose(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Closed tells whether the peer has closed (waits up to limit).
  bool Closed(std::chrono::milliseconds limit = std::chrono::seconds(5));
  void ShutdownSend();
  // SendWithEnd sends bytes and the end of sending in one segment.
  void SendWithEnd(std::string_view bytes);
  // Close closes the socket: the server sees the browser leave.
  void Close();

  // Read reads until want more bytes came, the peer closed or limit passed,
  // and gives how many came. Received keeps them, up to about kKept bytes in
  // all: a test may stream far more through than it looks at.
  std::size_t Read(std::size_t want, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // ReadAll reads until the peer closes or limit passes.
  void ReadAll(std::chrono::milliseconds limit = std::chrono::seconds(10)) { Read(SIZE_MAX, limit); }
  // ReadUntil reads until Received holds text, the peer closes or limit
  // passes, and gives Received.
  const std::string& ReadUntil(std::string_view text,
                               std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Received is what came and ReadAnswer has not taken.
  const std::string& Received() const { return pending_; }
  // PeerClosed tells whether a read found the peer's close.
  bool PeerClosed() const { return eof_; }
  static constexpr std::size_t kKept = 64 * 1024;

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string pending_;
  bool eof_ = false;
};

// Exchange sends one request on a fresh connection and gives the answer.
std::string Exchange(unsigned short port, std::string_view request);

// Parsed is an answer split into status, header lines and body.
struct Parsed {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // de-chunked
  std::string header(std::string_view name) const;  // first value, case-insensitive
  bool has(std::string_view name) const;
};
Parsed Parse(const std::string& answer);

}  // namespace testing_support
