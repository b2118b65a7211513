// mux.cpp: path cleaning, matching and the redirects of the route table.
#include "web/server/mux.hpp"

#include "web/server/errors.hpp"
#include "web/wire/url_path.hpp"

namespace web {
namespace {

struct SplitPath {
  std::vector<std::string> segments;  // decoded
  bool trailing_slash = false;
};

// Split cuts a rooted encoded path into decoded segments, so "/%61pi/" is
// "api" with a trailing slash.
SplitPath Split(std::string_view escaped) {
  SplitPath out;
  out.segments.reserve(8);
  if (escaped.starts_with('/')) escaped.remove_prefix(1);
  while (!escaped.empty()) {
    std::size_t end = escaped.find('/');
    auto segment = escaped.substr(0, end);
    std::optional<std::string> decoded;
    if (segment.find('%') != std::string_view::npos) decoded = PercentDecode(segment);
    out.segments.push_back(decoded ? std::move(*decoded) : std::string(segment));
    if (end == std::string_view::npos) return out;
    escaped.remove_prefix(end + 1);
  }
  out.trailing_slash = true;
  return out;
}

std::string WithQuery(std::string path, std::string_view raw_query) {
  if (!raw_query.empty()) {
    path += '?';
    path += raw_query;
  }
  return path;
}

// SameSegment tells whether an encoded segment decodes to a pattern's.
bool SameSegment(std::string_view escaped, const std::string& decoded) {
  if (escaped.find('%') == std::string_view::npos) return escaped == decoded;
  auto d = PercentDecode(escaped);
  return d ? *d == decoded : escaped == decoded;
}

// Walk is how a clean encoded path lines up with a pattern's segments.
enum class Walk {
  kOther,     // the path does not begin with the pattern's segments
  kExact,     // the same segments, no trailing slash
  kSlash,     // the same segments and a trailing slash
  kDeeper,    // the pattern's segments and more
};

// Line walks a clean path's decoded segments along the pattern's, without
// splitting the path into copies.
Walk Line(const Mux::Pattern& p, std::string_view clean) {
  std::string_view rest = clean.substr(1);  // clean paths are rooted
  bool consumed = false;                    // the last segment had no slash after it
  for (const auto& want : p.segments) {
    if (consumed || rest.empty()) return Walk::kOther;
    std::size_t end = rest.find('/');
    if (!SameSegment(rest.substr(0, end), want)) return Walk::kOther;
    if (end == std::string_view::npos) {
      consumed = true;
      rest = {};
    } else {
      rest.remove_prefix(end + 1);
    }
  }
  if (consumed) return Walk::kExact;
  return rest.empty() ? Walk::kSlash : Walk::kDeeper;
}

// MovedTo answers 301 with location, which it owns while it runs.
asio::awaitable<void> MovedTo(ResponseWriter& w, std::string location) {
  co_await Redirect(w, location, 301);
}

bool Covers(const Mux::Pattern& p, Walk walk) {
  if (walk == Walk::kOther) return false;
  return p.subtree ? walk != Walk::kExact : walk == Walk::kExact;
}

}  // namespace

void Mux::Handle(std::string pattern, Handler handler) {
  Pattern p;
  auto split = Split(pattern);
  p.segments = std::move(split.segments);
  p.subtree = split.trailing_slash;
  p.handler = std::move(handler);
  patterns_.push_back(std::move(p));
}

// Not a coroutine itself: a request that reaches a handler costs no frame of
// its own.
asio::awaitable<void> Mux::Serve(ResponseWriter& w, const Request& r) const {
  std::string scratch, cleaned;
  // Most paths are clean already, as the server found: matched as they
  // are, without copies.
  const bool known_clean = r.PathKnownClean();
  const std::string_view escaped = known_clean ? r.path : r.EscapedPath(scratch);
  const bool clean_already = known_clean || IsCleanKeepSlash(escaped);
  if (!clean_already) cleaned = CleanKeepSlash(escaped);
  const std::string_view clean = clean_already ? escaped : std::string_view(cleaned);

  // The best pattern: an exact one beats a subtree, otherwise the longer
  // one wins.
  const Pattern* best = nullptr;
  bool subtree_here = false;  // a subtree is rooted exactly at the path
  for (const auto& p : patterns_) {
    Walk walk = Line(p, clean);
    if (p.subtree && walk == Walk::kExact) subtree_here = true;
    if (!Covers(p, walk)) continue;
    if (best == nullptr || (!p.subtree && best->subtree) ||
        (p.subtree == best->subtree && p.segments.size() > best->segments.size())) {
      best = &p;
    }
  }

  // "/api" goes to "/api/" when only the subtree is registered.
  if (subtree_here && (best == nullptr || best->subtree)) {
    return MovedTo(w, WithQuery(std::string(clean) + "/", r.raw_query));
  }
  if (!clean_already) return MovedTo(w, WithQuery(std::move(cleaned), r.raw_query));
  if (best == nullptr) return NotFound(w);
  return best->handler(w, r);
}

Handler Mux::AsHandler() const {
  return [this](ResponseWriter& w, const Request& r) { return Serve(w, r); };
}

namespace {

void Cut(Request& r, std::size_t prefix) {
  const bool known_clean = r.PathKnownClean();
  r.path.remove_prefix(prefix);
  if (!r.raw_path.empty()) r.raw_path.remove_prefix(prefix);
  // Whole segments cut from a clean path leave a clean one.
  r.clean_path = known_clean && r.path.starts_with('/') ? r.path : std::string_view();
}

// ServeCut serves a copy of r without its prefix, kept in this frame.
asio::awaitable<void> ServeCut(const Handler& next, ResponseWriter& w, Request cut,
                               std::size_t prefix) {
  Cut(cut, prefix);
  co_await next(w, cut);
}

}  // namespace

Handler StripPrefix(std::string prefix, Handler next) {
  // Not a coroutine itself: the shorter copy of a request with an arena
  // lives there, as long as the request.
  return [prefix = std::move(prefix), next = std::move(next)](
             ResponseWriter& w, const Request& r) -> asio::awaitable<void> {
    bool path_cut = r.path.starts_with(prefix);
    bool raw_cut = r.raw_path.empty() || r.raw_path.starts_with(prefix);
    if (!path_cut || !raw_cut) return NotFound(w);
    if (r.arena == nullptr) return ServeCut(next, w, r, prefix.size());
    Request& cut = *r.arena->Make<Request>(r);
    Cut(cut, prefix.size());
    return next(w, cut);
  };
}

}  // namespace web
