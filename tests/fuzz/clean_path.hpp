// clean_path.hpp: the fuzz targets' own idea of a clean path, written apart
// from the server's cleaning so that it can check it.
#pragma once

#include <string_view>

// IsClean: rooted, no "//", no "." or ".." segment; a trailing "/" only when
// allowed (or for the root itself).
inline bool IsClean(std::string_view path, bool trailing_slash_allowed) {
  if (!path.starts_with('/')) return false;
  if (path == "/") return true;
  if (path.ends_with('/') && !trailing_slash_allowed) return false;
  std::string_view rest = path.substr(1);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  for (;;) {
    std::size_t end = rest.find('/');
    std::string_view segment = rest.substr(0, end);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == std::string_view::npos) return true;
    rest.remove_prefix(end + 1);
  }
}
