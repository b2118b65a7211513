// handler.cpp: the Request accessors.
#include "web/server/handler.hpp"

#include "web/wire/url_path.hpp"

namespace web {

// Lookups return views, without copying text; a missing header table and a missing field both read
// as empty.
std::string_view Request::Header(std::string_view name) const {
  if (header == nullptr) return {};
  const auto* field = header->Find(name);
  return field == nullptr ? std::string_view() : field->value();
}

std::string_view Request::EscapedPath(std::string& scratch) const {
  if (!raw_path.empty()) return raw_path;
  if (PathKnownClean() || IsCanonicalPath(path)) return path;
  // The returned view points into scratch, which the caller must keep alive.
  scratch = EscapePath(path);
  return scratch;
}

}  // namespace web
