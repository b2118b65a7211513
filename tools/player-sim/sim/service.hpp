// service.hpp: what the simulator answers to each request, independent of the connection it came on.
#pragma once

#include "sim/player_state.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

struct Request {
  std::string_view method;
  std::string_view target;  // path and query, as received
  std::string_view body;
  std::optional<std::string_view> content_type;
};

struct Reply {
  unsigned status = 200;
  std::string body;   // JSON text, or empty for a simulated failure
  std::string allow;  // for 405: the method the path takes
  // hold: keep the answer back until the held answers are released.
  bool hold = false;
};

// Service routes the player interface (/video/..., /display/list/,
// /audio/...) and the control interface under /_sim/. It records every
// player request in a log and can make list answers fail on demand.
// Not thread-safe: one thread runs it.
class Service {
 public:
  // release_held answers every held request and returns how many there were.
  Service(PlayerState state, std::function<std::size_t()> release_held);

  Reply Handle(const Request& request, Clock::time_point now);

 private:
  enum class FailMode { kError, kHang };
  struct LogEntry {
    json::object entry;
    bool is_list;
    std::size_t bytes;  // what the request brought, roughly what the entry holds
  };

  Reply HandlePlayer(const Request& request, std::string_view path, Clock::time_point now);
  Reply HandleControl(const Request& request, std::string_view path, std::string_view query, Clock::time_point now);
  Reply AnswerList(std::string_view path);
  void Record(const Request& request, const json::value& body, bool is_list);

  PlayerState state_;
  std::function<std::size_t()> release_held_;
  std::deque<LogEntry> log_;
  std::size_t log_bytes_ = 0;
  std::size_t failures_left_ = 0;
  FailMode fail_mode_ = FailMode::kError;
};

}  // namespace sim
