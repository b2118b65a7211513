// content_types.cpp: the built-in extension table.
#include "web/files/content_types.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace web {
namespace {

// Sorted by extension (lower case) for the binary search below.
constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kTypes{{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp4", "video/mp4"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
}};

// Pairs compare by extension first, so a row added out of order stops the build instead of making
// the binary search miss entries at run time.
static_assert(std::is_sorted(kTypes.begin(), kTypes.end()));

// Longer than any extension in the table: such a one is not looked up.
constexpr std::size_t kMaxExtension = 16;

}  // namespace

std::string_view TypeByExtension(std::string_view file_name) {
  std::size_t slash = file_name.rfind('/');
  // The directory part goes first, so that a dot in it is not taken for an extension:
  // "v1.2/readme" has none, rather than ".2/readme".
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return {};
  // The dot stays in, as in the table's keys. "a.min.js" gives ".js", and a name such as ".css" is
  // all extension.
  std::string_view extension = file_name.substr(dot);
  // This check must come before the copy below, which writes one byte per character into an array
  // of kMaxExtension bytes.
  if (extension.size() > kMaxExtension) return {};

  char lower[kMaxExtension];
  std::transform(extension.begin(), extension.end(), lower, [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  std::string_view key(lower, extension.size());
  auto it = std::lower_bound(kTypes.begin(), kTypes.end(), key,
                             [](const auto& row, std::string_view k) { return row.first < k; });
  // lower_bound gives the first row not less than key, which need not be equal: ".jp" lands on
  // ".jpeg", and ".zip" lands on the end, which must be ruled out before it is read.
  if (it == kTypes.end() || it->first != key) return {};
  return it->second;
}

std::string_view ContentTypeForFile(std::string_view file_name) {
  std::string_view type = TypeByExtension(file_name);
  return type.empty() ? std::string_view("application/octet-stream") : type;
}

}  // namespace web
