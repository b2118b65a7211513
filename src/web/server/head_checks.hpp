// head_checks.hpp: what the server refuses in a request head before any
// handler sees it. Before Beast parses it: a head over the limit, a bare CR,
// folded lines (HeadScanner, ScanFault); what Beast refuses (ParseFault);
// then, once parsed: versions it does not speak, a missing or repeated Host,
// and every framing that two peers could read differently (CheckHead).
// Session answers each fault with WriteFault and closes the connection.
#pragma once

#include "web/server/request_body.hpp"

#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

namespace web {

// A request head, empty lines before it included, may take this much.
constexpr std::size_t kHeaderLimit = 1 << 20;

// HeadFault is the response to a request the server refuses itself: its
// status line's code and reason, and what is wrong, for the body (may be
// empty). The connection closes after it.
struct HeadFault {
  std::string_view status;  // "400 Bad Request"
  std::string_view detail;  // "missing required Host header"
};

// HeadRead is what a HeadScanner found.
struct HeadRead {
  enum Kind { kWhole, kTooLarge, kBareCR } kind;
  std::size_t length = 0;  // of the whole head, for kWhole
  // A line of the whole head begins with white space: the obsolete line
  // folding, which RFC 9112 (5.2) lets a server reject.
  bool folded = false;
};

// HeadScanner looks through the buffered bytes, as they come, for a whole
// request header: its length, or that it outgrew the limit or a line begins
// with a bare CR. A header ends at the first empty line, with or without CR,
// so that Beast sees and rejects bare LFs; Beast also rejects a bare CR
// inside a line. The same walk over the lines finds folded ones. It reads
// nothing itself: the session reads while Scan wants more, without a
// coroutine frame of its own per request.
class HeadScanner {
 public:
  // Scan gives what the buffer holds so far, or nothing when a whole header
  // needs more bytes. Empty lines before a request line are consumed.
  std::optional<HeadRead> Scan(boost::beast::flat_buffer& buffer);

 private:
  std::size_t scanned_ = 0;
  std::size_t skipped_ = 0;
  bool folded_ = false;
};

// ScanFault is the fault HeadScanner found in a head, or none.
std::optional<HeadFault> ScanFault(const HeadRead& head);

// ParseFault is the response to a head Beast refused with ec, or none when
// the peer only went away.
std::optional<HeadFault> ParseFault(const error_code& ec);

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
