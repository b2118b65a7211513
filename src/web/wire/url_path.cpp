// url_path.cpp: percent-coding, request-target parsing and path cleaning.
#include "web/wire/url_path.hpp"

#include "web/wire/ascii.hpp"

#include <array>
#include <vector>

namespace web {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// KeptInPath tells which bytes EscapePath leaves as they are: letters,
// digits, "-_.~" and "$&+,/:;=@"; a table, since every path is scanned.
constexpr auto kKeptInPath = [] {
  std::array<bool, 256> kept{};
  for (int c = 'a'; c <= 'z'; ++c) kept[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) kept[c] = true;
  for (int c = '0'; c <= '9'; ++c) kept[c] = true;
  for (unsigned char c : std::string_view("-_.~$&+,/:;=@")) kept[c] = true;
  return kept;
}();

bool KeptInPath(unsigned char c) { return kKeptInPath[c]; }

// KeptPrefix gives the length of the start of s that escaping leaves as it is.
std::size_t KeptPrefix(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && KeptInPath(static_cast<unsigned char>(s[n]))) ++n;
  return n;
}

// ShapeOf tells in one pass whether a path is canonical (IsCanonicalPath)
// and clean keeping its trailing slash (IsCleanKeepSlash).
struct PathShape {
  bool canonical = true;
  bool clean = true;
};

PathShape ShapeOf(std::string_view path) {
  PathShape shape;
  if (path.empty() || path[0] != '/') shape.clean = false;
  // A segment ends at each "/" after the first byte and at the end; only
  // the last may be empty (a kept trailing slash, or the root).
  std::size_t segment = 1;
  auto segment_clean = [&](std::size_t end, bool last) {
    std::string_view part = path.substr(segment, end - segment);
    if (part.empty()) return last;
    return part != "." && part != "..";
  };
  for (std::size_t i = 1; i < path.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (!KeptInPath(c)) shape.canonical = false;
    if (c == '/') {
      if (!segment_clean(i, false)) shape.clean = false;
      segment = i + 1;
    }
  }
  if (!path.empty()) {
    if (!KeptInPath(static_cast<unsigned char>(path[0]))) shape.canonical = false;
    if (shape.clean && !segment_clean(path.size(), true)) shape.clean = false;
  }
  return shape;
}

// AlreadyClean: rooted, no empty, "." or ".." segment, and a trailing
// slash only when it is kept. Most paths are; they need no rebuilding.
bool AlreadyClean(std::string_view path, bool keep_slash) {
  if (path.empty() || path[0] != '/') return false;
  if (path.size() == 1) return true;
  for (std::size_t i = 1;;) {
    std::size_t end = path.find('/', i);
    std::string_view part = path.substr(i, end == std::string_view::npos ? end : end - i);
    if (part.empty()) return end == std::string_view::npos && keep_slash;
    if (part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    i = end + 1;
  }
}

// CleanInto does the cleaning; the trailing slash is the caller's choice.
std::string CleanInto(std::string_view path, bool keep_slash) {
  if (AlreadyClean(path, keep_slash)) return std::string(path);
  std::vector<std::string_view> parts;
  parts.reserve(16);
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    std::string_view part = path.substr(start, i - start);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  if (out.empty()) return "/";
  if (keep_slash && !path.empty() && path.back() == '/') out += '/';
  return out;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s) {
  // Most paths hold no escape: copied at once.
  std::size_t first = s.find('%');
  if (first == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  out.append(s.substr(0, first));
  for (std::size_t i = first; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t first = KeptPrefix(path);
  if (first == path.size()) return std::string(path);
  std::string out;
  out.reserve(path.size() + 8);
  out.append(path.substr(0, first));
  for (unsigned char c : path.substr(first)) {
    if (KeptInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Clean(std::string_view path) { return CleanInto(path, false); }

std::string CleanKeepSlash(std::string_view path) { return CleanInto(path, true); }

bool IsCleanKeepSlash(std::string_view path) { return AlreadyClean(path, true); }

bool IsCanonicalPath(std::string_view path) { return KeptPrefix(path) == path.size(); }

std::optional<Target> ParseTarget(std::string_view target, std::string& decoded) {
  std::string_view rest = target;
  if (rest.empty() || rest.front() != '/') {
    // absolute-form: skip scheme and authority. A scheme is case-insensitive
    // (RFC 3986, 3.1): "HTTP://" is "http://".
    auto scheme_is = [&](std::string_view prefix) {
      return EqualsFold(rest.substr(0, prefix.size()), prefix);
    };
    if (!scheme_is("http://") && !scheme_is("https://")) return std::nullopt;
    std::size_t authority = rest.find("//") + 2;
    std::size_t slash = rest.find_first_of("/?#", authority);
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (rest.front() != '/') return std::nullopt;
  }
  Target t;
  std::size_t q = rest.find('?');
  std::string_view raw = rest.substr(0, q);
  if (q != std::string_view::npos) t.raw_query = rest.substr(q + 1);
  // A path of kept characters only holds no escape, and decodes and
  // escapes back to itself.
  const PathShape shape = ShapeOf(raw);
  if (shape.canonical || raw.find('%') == std::string_view::npos) {
    t.path = raw;
  } else {
    auto escaped = PercentDecode(raw);
    if (!escaped) return std::nullopt;
    decoded = std::move(*escaped);
    t.path = decoded;
  }
  if (!shape.canonical && EscapePath(t.path) != raw) t.raw_path = raw;
  t.clean = shape.canonical && shape.clean;
  return t;
}

}  // namespace web
