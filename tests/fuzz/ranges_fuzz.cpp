// ranges_fuzz: the Range header parser. The input's first 8 bytes are the
// representation's size (little-endian), the rest is the header. Every
// range given back is non-empty and lies within the representation, and the
// multipart framing of the ranges counts its own bytes right.
#include "web/files/ranges.hpp"

#include "fuzz/check.hpp"

#include <cstdint>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t file_size = 0;
  for (int i = 7; i >= 0; --i) file_size = file_size << 8 | data[i];
  std::string_view header(reinterpret_cast<const char*>(data + 8), size - 8);

  auto parsed = web::ParseRange(header, file_size);
  if (!parsed) {
    FUZZ_CHECK(parsed.error() == web::RangeError::kMalformed ||
               parsed.error() == web::RangeError::kNoOverlap);
    FUZZ_CHECK(!web::RangeErrorText(parsed.error()).empty());
    return 0;
  }
  const auto& ranges = *parsed;
  std::uint64_t total = 0;
  for (const auto& range : ranges) {
    FUZZ_CHECK(range.length > 0);
    FUZZ_CHECK(range.start < file_size);
    FUZZ_CHECK(range.length <= file_size - range.start);
    total += range.length;
    // "bytes FIRST-LAST/SIZE" with LAST inside the file.
    std::string content_range = range.ContentRange(file_size);
    FUZZ_CHECK(content_range == "bytes " + std::to_string(range.start) + "-" +
                                    std::to_string(range.start + range.length - 1) + "/" +
                                    std::to_string(file_size));
  }
  // A request for more than the whole gets the whole instead.
  FUZZ_CHECK(total <= file_size || ranges.empty());

  if (ranges.size() > 1) {
    auto multipart = web::MakeMultipartRanges(ranges, file_size, "text/plain", "b0undary");
    FUZZ_CHECK(multipart.parts.size() == ranges.size());
    std::uint64_t length = multipart.closing.size() + total;
    for (const auto& part : multipart.parts) length += part.size();
    FUZZ_CHECK(length == multipart.content_length);
  }
  return 0;
}
