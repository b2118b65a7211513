// ascii.hpp: ASCII text helpers for protocol text (schemes, tokens, header
// values): case-insensitive comparison, tokens and trimming optional
// whitespace.
#pragma once

#include <string_view>

namespace web {

// EqualsFold tells whether a and b are the same text when ASCII letters are
// compared without case. Boost 1.81's beast::iequals reads one byte past its
// first argument once a letter differs in case, which is out of bounds when
// the text ends a buffer (a request target of "htTp://" alone, say).
constexpr bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace detail {
inline constexpr auto kTokenChars = [] {
  struct Table {
    bool is[256] = {};
  } t;
  for (int c = '0'; c <= '9'; ++c) t.is[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t.is[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t.is[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t.is[static_cast<unsigned char>(c)] = true;
  return t;
}();
}  // namespace detail

// IsToken tells whether s is a non-empty HTTP token (RFC 9110, 5.6.2): a
// method, a field name, a range unit. A table: every request's method and
// the relay's every field name are checked.
constexpr bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!detail::kTokenChars.is[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// TrimSpace cuts the spaces and tabs (HTTP's optional whitespace) off both
// ends of s.
constexpr std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace web
