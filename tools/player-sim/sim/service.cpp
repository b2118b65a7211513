// service.cpp: what the simulator answers to each request, independent of the connection it came on.
#include "sim/service.hpp"

#include "sim/json_numbers.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <array>

namespace sim {
namespace {

// The page polls once a second for as long as it is open, and a body may be
// up to 1 MiB: the log keeps the newest entries within both bounds.
constexpr std::size_t kLogEntryLimit = 10000;
// Measured by the estimate in Record, not by real memory use. Each entry with a full 1 MiB body
// counts slightly more than 1 MiB, so 63 of them fit and the 64th pushes out the oldest.
constexpr std::size_t kLogByteLimit = 64 * 1024 * 1024;

Reply JsonReply(unsigned status, const json::value& body) { return {status, json::serialize(body), {}, false}; }

Reply ErrorReply(unsigned status, std::string message) {
  return JsonReply(status, json::object{{"error", std::move(message)}});
}

Reply FromOutcome(const Outcome& outcome) { return JsonReply(outcome.status, outcome.body); }

// Gives an Outcome, not a Reply, so a command handler can return it in the same expression as a
// PlayerState result.
Outcome Bad(std::string message) { return {400, json::object{{"error", std::move(message)}}}; }

// An empty or malformed body is not JSON; the log shows it as null.
std::optional<json::value> ParseBody(std::string_view body) {
  boost::system::error_code ec;
  // Passing ec makes malformed text an error code instead of an exception. The whole body must be
  // one JSON value, so trailing text after it also fails.
  json::value parsed = json::parse(body, ec);
  if (ec) return std::nullopt;
  return parsed;
}

// Returns a pointer into body, valid only as long as body is, or null when the id is missing or of
// another type.
const json::value* Id(const json::object& body) {
  auto* id = body.if_contains("id");
  return id && (id->is_string() || IsNumber(*id)) ? id : nullptr;
}

const json::value* Number(const json::object& body, std::string_view key) {
  auto* v = body.if_contains(key);
  return v && IsNumber(*v) ? v : nullptr;
}

// The view points into body. An empty string counts as present, so handlers that need text check
// for that themselves.
std::optional<std::string_view> String(const json::object& body, std::string_view key) {
  auto* v = body.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

// Outer nullopt: missing or mistyped. Inner nullopt: null, no display.
std::optional<std::optional<std::string>> Display(const json::object& body) {
  auto* v = body.if_contains("display");
  if (!v) return std::nullopt;
  if (v->is_null()) return std::optional<std::string>{};
  if (v->is_string()) return std::optional<std::string>{std::string(v->get_string())};
  return std::nullopt;
}

using Command = Outcome (*)(PlayerState&, const json::object& body, Clock::time_point now);

struct CommandRoute {
  std::string_view path;
  Command run;
};

// Paths match exactly, trailing slash included. The handlers capture nothing, which lets them
// convert to plain function pointers. They check types and required fields only; ranges, unknown
// ids and unknown names are left to PlayerState.
const std::array<CommandRoute, 11> kCommands = {{
    {"/audio/change/",
     [](PlayerState& s, const json::object& b, Clock::time_point) {
       auto sink = String(b, "sink");
       return sink ? s.ChangeSink(*sink) : Bad("sink must be a string");
     }},
    {"/video/open/",
     [](PlayerState& s, const json::object& b, Clock::time_point now) {
       auto link = String(b, "link");
       auto display = Display(b);
       if (!link) return Bad("link must be a string");
       if (link->empty()) return Bad("link is empty");
       if (!display) return Bad("display must be a string or null");
       // The dereference strips the outer optional, already checked above; the inner one goes on,
       // with nullopt meaning no display.
       return s.Open(*link, *display, now);
     }},
    {"/video/open/hide/",
     [](PlayerState& s, const json::object& b, Clock::time_point now) {
       auto link = String(b, "link");
       if (!link) return Bad("link must be a string");
       if (link->empty()) return Bad("link is empty");
       // Always opens in the background; a display field in the body is not looked at.
       return s.Open(*link, std::nullopt, now);
     }},
    {"/video/show/",
     [](PlayerState& s, const json::object& b, Clock::time_point) {
       auto* id = Id(b);
       auto display = Display(b);
       if (!id) return Bad("id must be a string or a number");
       if (!display) return Bad("display must be a string or null");
       return s.Show(*id, *display);
     }},
    {"/video/hide/",
     [](PlayerState& s, const json::object& b, Clock::time_point) {
       auto* id = Id(b);
       return id ? s.Hide(*id) : Bad("id must be a string or a number");
     }},
    {"/video/close/",
     [](PlayerState& s, const json::object& b, Clock::time_point) {
       auto* id = Id(b);
       return id ? s.Close(*id) : Bad("id must be a string or a number");
     }},
    {"/video/pause/",
     [](PlayerState& s, const json::object& b, Clock::time_point) {
       auto* id = Id(b);
       return id ? s.Pause(*id) : Bad("id must be a string or a number");
     }},
    {"/video/play/",
     [](PlayerState& s, const json::object& b, Clock::time_point now) {
       auto* id = Id(b);
       return id ? s.Play(*id, now) : Bad("id must be a string or a number");
     }},
    {"/video/seek/",
     [](PlayerState& s, const json::object& b, Clock::time_point now) {
       auto* id = Id(b);
       auto* second = Number(b, "second");
       if (!id) return Bad("id must be a string or a number");
       if (!second) return Bad("second must be a number");
       return s.Seek(*id, *second, now);
     }},
    {"/video/seek/relative/",
     [](PlayerState& s, const json::object& b, Clock::time_point now) {
       auto* id = Id(b);
       auto* second = Number(b, "second");
       if (!id) return Bad("id must be a string or a number");
       if (!second) return Bad("second must be a number");
       return s.SeekRelative(*id, *second, now);
     }},
    {"/video/volume/",
     [](PlayerState& s, const json::object& b, Clock::time_point) {
       auto* volume = Number(b, "volume");
       return volume ? s.SetVolume(*volume) : Bad("volume must be a number");
     }},
}};

constexpr std::array<std::string_view, 3> kLists = {"/video/list/", "/display/list/", "/audio/list/"};

bool IsList(std::string_view path) {
  for (auto list : kLists) {
    if (path == list) return true;
  }
  return false;
}

// Compares whole pairs without percent-decoding: "x=1&all=1" contains "all=1", while "all=10" does
// not.
bool HasParam(std::string_view query, std::string_view param) {
  while (!query.empty()) {
    auto amp = query.find('&');
    // When no '&' is left, amp is npos and substr takes the rest, so the last pair is compared too
    // before the loop ends.
    if (query.substr(0, amp) == param) return true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

// Puts the permitted methods both in the message and in reply.allow.
Reply WrongMethod(std::string_view allow) {
  Reply reply = ErrorReply(405, "method not allowed; use " + std::string(allow));
  reply.allow = allow;
  return reply;
}

}  // namespace

Service::Service(PlayerState state, std::function<std::size_t()> release_held)
    : state_(std::move(state)), release_held_(std::move(release_held)) {}

Reply Service::Handle(const Request& request, Clock::time_point now) {
  std::string_view target = request.target;
  std::string_view query;
  if (auto mark = target.find('?'); mark != std::string_view::npos) {
    query = target.substr(mark + 1);
    target = target.substr(0, mark);
  }
  // Runs before any routing, so commands, lists and snapshots all see progress brought up to now.
  state_.Settle(now);
  // Control requests branch off here and never reach Record, so reading or clearing the log leaves
  // no entry in it.
  if (target.starts_with("/_sim/")) return HandleControl(request, target, query, now);
  return HandlePlayer(request, target, now);
}

void Service::Record(const Request& request, const json::value& body, bool is_list) {
  json::object entry;
  entry["method"] = request.method;
  entry["path"] = request.target;
  entry["body"] = body;
  entry["content_type"] = request.content_type ? json::value(*request.content_type) : json::value(nullptr);
  // An estimate: the sizes of target and body plus a flat 64 per entry. It is stored with the
  // entry so that exactly the same amount is subtracted on removal.
  std::size_t bytes = request.target.size() + request.body.size() + 64;
  log_.push_back({std::move(entry), is_list, bytes});
  log_bytes_ += bytes;
  // Drops the oldest entries until both limits hold. log_bytes_ must stay the sum over log_, or
  // this loop would trim too much or too little.
  while (log_.size() > kLogEntryLimit || log_bytes_ > kLogByteLimit) {
    log_bytes_ -= log_.front().bytes;
    log_.pop_front();
  }
}

Reply Service::HandlePlayer(const Request& request, std::string_view path, Clock::time_point now) {
  std::optional<json::value> body = ParseBody(request.body);
  bool is_list = IsList(path);
  // Recorded before any check, so refused requests and unknown paths are logged as well. Only a
  // GET counts as a list poll; a POST to a list path shows up in the default log view.
  Record(request, body ? *body : json::value(nullptr), is_list && request.method == "GET");

  if (is_list) {
    if (request.method != "GET") return WrongMethod("GET");
    return AnswerList(path);
  }
  for (const CommandRoute& route : kCommands) {
    if (route.path != path) continue;
    // The method is checked before the body, so a GET on a command path gets 405 and not a
    // complaint about its empty body.
    if (request.method != "POST") return WrongMethod("POST");
    if (!body) return ErrorReply(400, "body is not JSON");
    // The body "null" is valid JSON and ends here, while an unparsable one was refused just above,
    // although the log shows both as null.
    if (!body->is_object()) return ErrorReply(400, "body must be a JSON object");
    return FromOutcome(route.run(state_, body->get_object(), now));
  }
  return ErrorReply(404, "no such path: " + std::string(path));
}

Reply Service::AnswerList(std::string_view path) {
  json::value list;
  if (path == "/video/list/") {
    list = state_.Videos();
  } else if (path == "/display/list/") {
    list = state_.Displays();
  } else {
    list = state_.Sinks();
  }
  Reply reply = JsonReply(200, list);
  if (failures_left_ > 0) {
    // Each list GET uses up one failure: with a count of 2 the next two fail or hang and the third
    // is normal. Commands and refused methods don't use any.
    --failures_left_;
    if (fail_mode_ == FailMode::kError) return {500, "", {}, false};
    // A held answer is the list as it stood when asked.
    reply.hold = true;
  }
  return reply;
}

Reply Service::HandleControl(const Request& request, std::string_view path, std::string_view query,
                             Clock::time_point now) {
  std::string_view method = request.method;
  if (path == "/_sim/state") {
    if (method == "GET") return JsonReply(200, state_.Snapshot());
    if (method != "PUT") return WrongMethod("GET, PUT");
    std::optional<json::value> body = ParseBody(request.body);
    if (!body) return ErrorReply(400, "body is not JSON");
    // Replace returns a reason only when it refused, and then the old state still stands.
    if (auto why = state_.Replace(*body, now)) return ErrorReply(400, *why);
    return JsonReply(200, state_.Snapshot());
  }
  if (path == "/_sim/log") {
    if (method == "GET") {
      bool all = HasParam(query, "all=1");
      json::array entries;
      for (const LogEntry& e : log_) {
        // List polls are left out unless all=1 is given, so they don't bury the commands.
        if (all || !e.is_list) entries.push_back(e.entry);
      }
      return JsonReply(200, entries);
    }
    if (method != "DELETE") return WrongMethod("GET, DELETE");
    // Read before the clear, as the answer reports how many entries were removed, list polls
    // included.
    std::size_t cleared = log_.size();
    log_.clear();
    // Has to be reset together with log_; a stale total would make Record drop new entries too
    // early.
    log_bytes_ = 0;
    return JsonReply(200, json::object{{"cleared", cleared}});
  }
  if (path == "/_sim/fail") {
    if (method != "POST") return WrongMethod("POST");
    std::optional<json::value> body = ParseBody(request.body);
    if (!body || !body->is_object()) return ErrorReply(400, "body must be a JSON object");
    const json::object& fields = body->get_object();
    auto* count = fields.if_contains("count");
    // Only integer kinds pass, so 2.0, which parses as a double, is refused. Ruling out negatives
    // here keeps the later conversion to uint64 exact.
    if (!count || !(count->is_int64() || count->is_uint64()) || (count->is_int64() && count->get_int64() < 0)) {
      return ErrorReply(400, "count must be a whole number, 0 or more");
    }
    auto* mode = fields.if_contains("mode");
    FailMode wanted = FailMode::kError;
    if (mode) {
      if (mode->is_string() && mode->get_string() == "hang") {
        wanted = FailMode::kHang;
      } else if (!mode->is_string() || mode->get_string() != "error") {
        return ErrorReply(400, "mode must be \"error\" or \"hang\"");
      }
    }
    // Both fields are set only after both were checked, so a bad mode leaves the earlier setting
    // in force. The count replaces what was left instead of adding to it, and 0 turns failures
    // off.
    failures_left_ = count->to_number<std::uint64_t>();
    fail_mode_ = wanted;
    return JsonReply(200, json::object{{"count", failures_left_}, {"mode", wanted == FailMode::kHang ? "hang" : "error"}});
  }
  if (path == "/_sim/release") {
    if (method != "POST") return WrongMethod("POST");
    // Ends the remaining failures as well; otherwise in hang mode the next list request after the
    // release would be held again.
    failures_left_ = 0;
    // An empty callback is allowed and counts as nothing released.
    std::size_t released = release_held_ ? release_held_() : 0;
    return JsonReply(200, json::object{{"released", released}});
  }
  return ErrorReply(404, "no such path: " + std::string(path));
}

}  // namespace sim
