// conditional.cpp: If-Match, If-None-Match and If-Range without validators.
#include "web/files/conditional.hpp"

#include "web/wire/ascii.hpp"

namespace web {
namespace {

// HasStar tells whether any line of the list-valued field holds the member
// "*". Empty members (",,") are allowed by the list syntax and skipped.
bool HasStar(const Request& r, http::field name) {
  if (r.header == nullptr) return false;
  for (const auto& field : *r.header) {
    if (field.name() != name) continue;
    std::string_view rest = field.value();
    while (true) {
      std::size_t comma = rest.find(',');
      if (TrimSpace(rest.substr(0, comma)) == "*") return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Present tells whether the field was sent with a value; an empty field is
// treated as absent.
bool Present(const Request& r, http::field name) {
  if (r.header == nullptr) return false;
  for (const auto& field : *r.header) {
    if (field.name() == name && !field.value().empty()) return true;
  }
  return false;
}

}  // namespace

Precondition CheckPreconditions(const Request& r) {
  if (Present(r, http::field::if_match) && !HasStar(r, http::field::if_match)) {
    return Precondition::kFailed;
  }
  if (HasStar(r, http::field::if_none_match)) {
    if (r.method == "GET" || r.method == "HEAD") return Precondition::kNotModified;
    return Precondition::kFailed;
  }
  return Precondition::kProceed;
}

bool RangeAllowed(const Request& r) { return !Present(r, http::field::if_range); }

}  // namespace web
