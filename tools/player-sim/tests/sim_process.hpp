// sim_process.hpp: the built player-sim as a child process of a test, and a small HTTP client for it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace simtest {

namespace json = boost::json;
using namespace std::chrono_literals;

// Finished is a child that has run to its end.
struct Finished {
  int exit_status = -1;  // -1: killed, or did not end in time
  std::string out;
  std::string err;
};

// RunToExit runs player-sim with args and waits (at most timeout) for it to end.
Finished RunToExit(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 5000ms);

// SimProcess starts player-sim on 127.0.0.1 and a free port, waits for its
// "listening" line, and kills it by its PID when destroyed.
class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> extra_args = {});
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& first_line() const { return first_line_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string first_line_;
};

struct Answer {
  unsigned status = 0;
  std::string body;
  std::string content_type;
  std::string allow;
  bool keep_alive = false;

  // Json parses the body; a body that is not JSON gives the string "<not JSON: ...>".
  json::value Json() const;
};

// SimClient keeps one keep-alive connection to 127.0.0.1:port. Every wait is
// bounded; a failed or timed-out exchange gives status 0.
class SimClient {
 public:
  explicit SimClient(std::uint16_t port);

  Answer Call(std::string_view method, std::string_view target, std::optional<std::string> body = std::nullopt,
              std::string_view content_type = "application/json");
  Answer Get(std::string_view target) { return Call("GET", target); }
  Answer Post(std::string_view target, const json::value& body);
  Answer Put(std::string_view target, const json::value& body);

  // Send and Receive split a call, for answers that are held back.
  bool Send(std::string_view method, std::string_view target, std::optional<std::string> body = std::nullopt);
  std::optional<Answer> Receive(std::chrono::milliseconds timeout = 5000ms);
  // Readable is true when the peer has sent something (or closed) within timeout.
  bool Readable(std::chrono::milliseconds timeout);
  // SendRaw writes bytes as they are, for malformed requests.
  bool SendRaw(std::string_view bytes);
  // ClosedByPeer reads until the peer closes; false if data or nothing came in time.
  bool ClosedByPeer(std::chrono::milliseconds timeout = 5000ms);

 private:
  template <class Op>
  boost::system::error_code RunBounded(std::chrono::milliseconds timeout, Op op);

  boost::asio::io_context io_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace simtest
