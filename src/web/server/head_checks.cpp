// head_checks.cpp: the request head's checks, before and after Beast parses it.
#include "web/server/head_checks.hpp"

#include "web/wire/ascii.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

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

// QuietEnd tells a head that never came because the peer went away, which
// gets no response, from one Beast refused.
bool QuietEnd(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == http::error::partial_message || ec == asio::error::broken_pipe;
}

}  // namespace

std::optional<HeadRead> HeadScanner::Scan(boost::beast::flat_buffer& buffer) {
  std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  // Empty lines (CRLF or a bare LF) before a request line are skipped
  // (RFC 9112, 2.2), and count against the limit.
  std::size_t start = 0;
  for (;;) {
    if (start < data.size() && data[start] == '\n') {
      ++start;
    } else if (start + 1 < data.size() && data[start] == '\r' && data[start + 1] == '\n') {
      start += 2;
    } else {
      break;
    }
  }
  if (start > 0) {
    buffer.consume(start);
    skipped_ += start;
    data.remove_prefix(start);
  }
  // A CR without its LF ends no line: a lenient reader could skip it, or
  // end a line there, and read another request (RFC 9112, 2.2).
  if (data.size() >= 2 && data[0] == '\r') return HeadRead{HeadRead::kBareCR};
  for (std::size_t i = data.find('\n', scanned_); i != std::string_view::npos;
       i = data.find('\n', i + 1)) {
    std::size_t j = i + 1;
    if (j < data.size() && (data[j] == ' ' || data[j] == '\t')) folded_ = true;
    if (j < data.size() && data[j] == '\r') {
      if (++j < data.size() && data[j] != '\n') return HeadRead{HeadRead::kBareCR};
    }
    if (j < data.size() && data[j] == '\n') {
      if (skipped_ + j + 1 > kHeaderLimit) return HeadRead{HeadRead::kTooLarge};
      return HeadRead{HeadRead::kWhole, j + 1, folded_};
    }
  }
  // Look back two bytes next time: the end may straddle two reads.
  scanned_ = data.size() >= 2 ? data.size() - 2 : 0;
  if (skipped_ + data.size() > kHeaderLimit) return HeadRead{HeadRead::kTooLarge};
  return std::nullopt;
}

std::optional<HeadFault> ScanFault(const HeadRead& head) {
  if (head.kind == HeadRead::kTooLarge) return HeadFault{"431 Request Header Fields Too Large", {}};
  if (head.kind == HeadRead::kBareCR) return HeadFault{kBadRequest, "bare CR in request header"};
  if (head.folded) return HeadFault{kBadRequest, "folded header line"};
  return std::nullopt;
}

std::optional<HeadFault> ParseFault(const error_code& ec) {
  if (ec == http::error::header_limit) return HeadFault{"431 Request Header Fields Too Large", {}};
  if (QuietEnd(ec)) return std::nullopt;
  return HeadFault{kBadRequest, {}};
}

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
