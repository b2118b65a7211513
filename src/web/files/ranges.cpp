// ranges.cpp: Range header parsing and multipart/byteranges framing.
#include "web/files/ranges.hpp"

#include "web/wire/ascii.hpp"

#include <limits>
#include <optional>
#include <random>

namespace web {
namespace {

// Turns a Range header into spans checked against a representation's size, and builds the text
// that surrounds such spans in a multipart body. ParseRange walks the header once, left to right,
// and gives up at the first malformed element. MakeMultipartRanges takes a list of spans with a
// boundary and sums the body length from the framing and the span lengths, without touching the
// bytes themselves. Header numbers and their running sum stop at kMax instead of wrapping, so a
// huge value still compares as large.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// ParseDigits reads 1*DIGIT. A number too large for 64 bits saturates: it
// lies past the end of any representation, which is what such a position
// means.
std::optional<std::uint64_t> ParseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    // The test comes before the multiplication, so nothing wraps: value * 10 + digit fits exactly
    // when value <= (kMax - digit) / 10. Once value is kMax, further digits leave it there.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

}  // namespace

// LAST is inclusive, hence the - 1: start 500 and length 500 of 1000 give "bytes 500-999/1000".
// The range must not be empty, or the subtraction goes below start.
std::string ByteRange::ContentRange(std::uint64_t size) const {
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
         std::to_string(size);
}

std::string_view RangeErrorText(RangeError error) {
  switch (error) {
    case RangeError::kNoOverlap:
      return "invalid range: failed to overlap";
    case RangeError::kMalformed:
      break;
  }
  return "invalid range";
}

boost::system::result<std::vector<ByteRange>, RangeError> ParseRange(std::string_view header,
                                                                     std::uint64_t size) {
  std::vector<ByteRange> ranges;
  if (header.empty()) return ranges;

  std::size_t equals = header.find('=');
  if (equals == std::string_view::npos) return RangeError::kMalformed;
  std::string_view unit = header.substr(0, equals);
  if (!EqualsFold(unit, "bytes")) {
    // RFC 9110 14.2: a range unit the server does not know is ignored.
    if (IsToken(unit)) return ranges;
    return RangeError::kMalformed;
  }

  bool any_spec = false;
  bool dropped = false;
  std::uint64_t total = 0;
  std::string_view rest = header.substr(equals + 1);
  while (true) {
    std::size_t comma = rest.find(',');
    // With no comma left, npos makes substr take the whole rest. Empty elements, as in "0-1,,5-6",
    // are skipped.
    std::string_view spec = TrimSpace(rest.substr(0, comma));
    if (!spec.empty()) {
      any_spec = true;
      std::size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return RangeError::kMalformed;
      std::string_view first_text = TrimSpace(spec.substr(0, dash));
      std::string_view last_text = TrimSpace(spec.substr(dash + 1));

      ByteRange range;
      bool satisfiable = true;
      if (first_text.empty()) {
        // suffix-range: the last N bytes.
        auto suffix = ParseDigits(last_text);
        if (!suffix) return RangeError::kMalformed;
        if (*suffix == 0 || size == 0) {
          satisfiable = false;
        } else {
          // With size 1000, "-300" gives start 700; "-5000" is cut to the whole, start 0.
          range.length = *suffix < size ? *suffix : size;
          range.start = size - range.length;
        }
      } else {
        auto first = ParseDigits(first_text);
        if (!first) return RangeError::kMalformed;
        std::uint64_t last = kMax;
        if (!last_text.empty()) {
          auto parsed = ParseDigits(last_text);
          // A reversed range such as "5-2" fails the whole header, even after good ranges.
          if (!parsed || *parsed < *first) return RangeError::kMalformed;
          last = *parsed;
        }
        if (*first >= size) {
          satisfiable = false;
        } else {
          // An open end such as "900-" arrives here as kMax; with size 1000 it becomes 999, so
          // length is 100. size is above 0 here because first is below it.
          if (last >= size) last = size - 1;
          range.start = *first;
          range.length = last - *first + 1;
        }
      }

      if (satisfiable) {
        total = range.length > kMax - total ? kMax : total + range.length;
        ranges.push_back(range);
      } else {
        dropped = true;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  if (!any_spec) return RangeError::kMalformed;
  // Nothing can be cut from an empty representation; clients that put a
  // Range on every request still get it, with 200.
  if (size == 0) return std::vector<ByteRange>{};
  if (ranges.empty() && dropped) return RangeError::kNoOverlap;
  // More than the whole was asked for (overlaps, repeats): send the whole
  // once rather than amplify it.
  if (total > size) ranges.clear();
  return ranges;
}

MultipartRanges MakeMultipartRanges(const std::vector<ByteRange>& ranges, std::uint64_t size,
                                    std::string_view part_type, std::string_view boundary) {
  MultipartRanges body;
  body.content_type = "multipart/byteranges; boundary=";
  body.content_type += boundary;
  body.parts.reserve(ranges.size());
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    std::string part;
    // The line break before a delimiter belongs to the delimiter, not to the preceding part's
    // bytes, so the first part has none.
    if (i != 0) part += "\r\n";
    part += "--";
    part += boundary;
    part += "\r\n";
    if (!part_type.empty()) {
      part += "Content-Type: ";
      part += part_type;
      part += "\r\n";
    }
    part += "Content-Range: ";
    part += ranges[i].ContentRange(size);
    part += "\r\n\r\n";
    // Must run before part is moved from, since it needs its size.
    body.content_length += part.size() + ranges[i].length;
    body.parts.push_back(std::move(part));
  }
  body.closing = "\r\n--";
  body.closing += boundary;
  body.closing += "--\r\n";
  body.content_length += body.closing.size();
  return body;
}

std::string RandomBoundary() {
  // One engine per thread, seeded on first use, so calls need no lock.
  thread_local std::mt19937_64 engine = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string boundary(30, '0');
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < boundary.size(); ++i) {
    // One draw holds 16 digits of 4 bits, so 30 digits take two draws, at 0 and 16.
    if (i % 16 == 0) bits = engine();
    boundary[i] = kHex[bits & 0xf];
    bits >>= 4;
  }
  return boundary;
}

}  // namespace web
