// head_checks.cpp: the request head's checks, one fault each.
#include "web/server/head_checks.hpp"

#include "web/wire/ascii.hpp"

namespace web {
namespace {

// LengthsAgree tells whether every Content-Length value, over all its fields
// and list members, is spelled the same. Beast takes "5" and "05" for one
// length; RFC 9110 (8.6) lets a recipient accept identical copies only, and
// h11, llhttp and nginx accept byte-identical ones and no others.
bool LengthsAgree(const RequestFields& fields) {
  std::string_view first;
  for (const auto& field : fields) {
    if (field.name() != http::field::content_length) continue;
    std::string_view list = field.value();
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      std::string_view member = TrimSpace(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (member.empty()) continue;
      if (first.empty()) first = member;
      if (member != first) return false;
    }
  }
  return true;
}

constexpr std::string_view kBadRequest = "400 Bad Request";

}  // namespace

FramingFields FindFramingFields(const RequestFields& fields) {
  FramingFields found;
  for (const auto& field : fields) {
    switch (field.name()) {
      case http::field::host:
        ++found.hosts;
        break;
      case http::field::transfer_encoding:
        if (found.transfer_encodings++ == 0) found.transfer_encoding = field.value();
        break;
      case http::field::expect:
        if (found.expect.data() == nullptr) found.expect = field.value();
        break;
      default:
        break;
    }
  }
  return found;
}

std::optional<HeadFault> CheckHead(const RequestParser& parser, const FramingFields& framing) {
  const unsigned version = parser.get().version();
  if (version != 10 && version != 11) return HeadFault{"505 HTTP Version Not Supported", {}};
  if (version == 11 && framing.hosts == 0) {
    return HeadFault{kBadRequest, "missing required Host header"};
  }
  if (framing.hosts > 1) return HeadFault{kBadRequest, "too many Host headers"};
  if (parser.content_length() && !LengthsAgree(parser.fields())) {
    return HeadFault{kBadRequest, "differing Content-Length values"};
  }
  if (framing.transfer_encodings > 0) {
    // Only a lone "chunked" frames a body unambiguously; HTTP/1.0 has no
    // transfer codings at all (RFC 9112, 6.1).
    if (version < 11) return HeadFault{kBadRequest, "transfer encoding in HTTP/1.0"};
    if (framing.transfer_encodings > 1 ||
        !EqualsFold(TrimSpace(framing.transfer_encoding), "chunked")) {
      return HeadFault{"501 Not Implemented", "unsupported transfer encoding"};
    }
  }
  return std::nullopt;
}

}  // namespace web
