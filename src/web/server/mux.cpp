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

std::string WithQuery(std::string path, const std::string& raw_query) {
  if (!raw_query.empty()) {
    path += '?';
    path += raw_query;
  }
  return path;
}

bool Covers(const Mux::Pattern& p, const SplitPath& path) {
  if (path.segments.size() < p.segments.size()) return false;
  for (std::size_t i = 0; i < p.segments.size(); ++i) {
    if (p.segments[i] != path.segments[i]) return false;
  }
  if (!p.subtree) return path.segments.size() == p.segments.size() && !path.trailing_slash;
  return path.segments.size() > p.segments.size() || path.trailing_slash;
}

// Best is the pattern for path: an exact pattern beats a subtree, otherwise
// the longer one wins.
const Mux::Pattern* Best(const std::vector<Mux::Pattern>& patterns, const SplitPath& path) {
  const Mux::Pattern* best = nullptr;
  for (const auto& p : patterns) {
    if (!Covers(p, path)) continue;
    if (best == nullptr || (!p.subtree && best->subtree) ||
        (p.subtree == best->subtree && p.segments.size() > best->segments.size())) {
      best = &p;
    }
  }
  return best;
}

// HasSubtreeAt tells whether a subtree pattern is rooted exactly at path.
bool HasSubtreeAt(const std::vector<Mux::Pattern>& patterns, const SplitPath& path) {
  for (const auto& p : patterns) {
    if (p.subtree && p.segments == path.segments) return true;
  }
  return false;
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

asio::awaitable<void> Mux::Serve(ResponseWriter& w, const Request& r) const {
  std::string escaped = r.EscapedPath();
  std::string clean = CleanKeepSlash(escaped);
  const SplitPath path = Split(clean);
  const Pattern* p = Best(patterns_, path);

  // "/api" goes to "/api/" when only the subtree is registered.
  if (!path.trailing_slash && (p == nullptr || p->subtree) && HasSubtreeAt(patterns_, path)) {
    co_await Redirect(w, WithQuery(clean + "/", r.raw_query), 301);
    co_return;
  }
  if (clean != escaped) {
    co_await Redirect(w, WithQuery(std::move(clean), r.raw_query), 301);
    co_return;
  }
  if (p == nullptr) {
    co_await NotFound(w);
    co_return;
  }
  co_await p->handler(w, r);
}

Handler Mux::AsHandler() const {
  return [this](ResponseWriter& w, const Request& r) { return Serve(w, r); };
}

Handler StripPrefix(std::string prefix, Handler next) {
  return [prefix = std::move(prefix), next = std::move(next)](
             ResponseWriter& w, const Request& r) -> asio::awaitable<void> {
    bool path_cut = r.path.starts_with(prefix);
    bool raw_cut = r.raw_path.empty() || r.raw_path.starts_with(prefix);
    if (!path_cut || !raw_cut) {
      co_await NotFound(w);
      co_return;
    }
    Request cut = r;
    cut.path.erase(0, prefix.size());
    if (!cut.raw_path.empty()) cut.raw_path.erase(0, prefix.size());
    co_await next(w, cut);
  };
}

}  // namespace web
