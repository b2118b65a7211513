// head_checks.hpp: what the server refuses in a parsed request head before
// any handler sees it: versions it does not speak, a missing or repeated
// Host, and every framing that two peers could read differently.
#pragma once

#include "web/server/request_body.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace web {

// HeadFault is the response to a request the server refuses itself: its
// status line's code and reason, and what is wrong, for the body (may be
// empty). The connection closes after it.
struct HeadFault {
  std::string_view status;  // "400 Bad Request"
  std::string_view detail;  // "missing required Host header"
};

// FramingFields are the fields the server itself looks at, found in one walk
// over a request's fields rather than a lookup by name for each.
struct FramingFields {
  std::size_t hosts = 0;
  std::size_t transfer_encodings = 0;
  std::string_view transfer_encoding;  // the first
  std::string_view expect;             // the first
};

FramingFields FindFramingFields(const RequestFields& fields);

// CheckHead is the fault of a request head Beast has parsed, or none when
// the server serves it; framing is FindFramingFields of its fields.
std::optional<HeadFault> CheckHead(const RequestParser& parser, const FramingFields& framing);

}  // namespace web
