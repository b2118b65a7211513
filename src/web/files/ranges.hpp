// ranges.hpp: byte ranges (RFC 9110 section 14): reading a Range header
// against a representation's size, and the framing of a multipart/byteranges
// body.
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace web {

// ByteRange is a non-empty run of bytes inside a representation:
// start + length <= size always holds for the size it was made for.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;

  // ContentRange is the Content-Range value "bytes FIRST-LAST/SIZE".
  std::string ContentRange(std::uint64_t size) const;

  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// RangeError says why a Range header is answered 416.
enum class RangeError {
  kMalformed,  // the byte ranges cannot be parsed
  kNoOverlap,  // every range starts at or past the end
};

// RangeErrorText is the short text of a 416 response.
std::string_view RangeErrorText(RangeError error);

// ParseRange decides what a Range header asks of a representation of size
// bytes. An empty list means the whole representation is sent with 200: the
// header is empty, names a unit other than bytes (RFC 9110 14.2: such a
// header is ignored), or its ranges add up to more than size (a client that
// asks for more than the whole gets the whole, in one part). Otherwise the
// list holds the satisfiable ranges in the order asked, each clamped to the
// representation; ranges that start at or past the end, and suffix ranges of
// length 0, are dropped. An error when the byte ranges cannot be parsed, or
// when every range was dropped.
boost::system::result<std::vector<ByteRange>, RangeError> ParseRange(std::string_view header,
                                                                     std::uint64_t size);

// MultipartRanges is the framing of a multipart/byteranges body: the text
// before each part's bytes and the closing delimiter. The body is
// parts[0], bytes of range 0, parts[1], bytes of range 1, ..., closing.
struct MultipartRanges {
  std::string content_type;  // "multipart/byteranges; boundary=..."
  std::vector<std::string> parts;
  std::string closing;
  std::uint64_t content_length = 0;  // of the whole body
};

// MakeMultipartRanges frames ranges of a representation of size bytes whose
// own type is part_type, with the given boundary.
MultipartRanges MakeMultipartRanges(const std::vector<ByteRange>& ranges, std::uint64_t size,
                                    std::string_view part_type, std::string_view boundary);

// RandomBoundary is 30 random hex digits, a boundary that no file's bytes are
// likely to hold.
std::string RandomBoundary();

}  // namespace web
