/*
 * Checks how a Range header is turned into byte ranges and how several ranges are framed as one
 * multipart answer. A table runs ParseRange on fixed headers and sizes and compares results as
 * text, so that values and errors go through one check. A seeded random run then looks only at the
 * bounds of what was accepted, with no expected values. The remaining tests compare exact header
 * strings, part headers and the declared length, and look at the form of generated boundaries.
 */
#include "web/files/ranges.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace web {
namespace {

// Turns either outcome into one string, so a failed comparison prints something readable. A range
// of 5 bytes from 0 becomes "[ 0+5 ]", an empty list "[ ]", and an error its text after "error: ".
// The order of the ranges is kept, so a reordered list fails too.
std::string Show(const boost::system::result<std::vector<ByteRange>, RangeError>& r) {
  if (!r) return std::string("error: ") + std::string(RangeErrorText(r.error()));
  std::ostringstream out;
  out << "[";
  for (const auto& range : *r) out << " " << range.start << "+" << range.length;
  out << " ]";
  return out.str();
}

TEST(RangesTest, ParseRange) {
  using R = std::vector<ByteRange>;
  constexpr auto kMalformed = RangeError::kMalformed;
  constexpr auto kNoOverlap = RangeError::kNoOverlap;
  // The wanted value is the same result type ParseRange gives, so a row may hold a list or an
  // error code. An empty list stands for serving the whole. With size 20, "0-15,5-19" asks for 16
  // + 15 = 31 bytes and gives the empty list, while "0-10,0-8" asks for 11 + 9 = 20, which is not
  // more than the whole, and keeps both ranges.
  struct Case {
    std::string header;
    std::uint64_t size;
    boost::system::result<R, RangeError> want;
  } cases[] = {
      // no header, another unit: the whole representation
      {"", 10, R{}},
      {"items=0-5", 10, R{}},
      {"Bytes=0-4", 10, R{{0, 5}}},
      // first-last, open-ended, suffix
      {"bytes=0-9", 20, R{{0, 10}}},
      {"bytes=0-0", 20, R{{0, 1}}},
      {"bytes=5-", 20, R{{5, 15}}},
      {"bytes=-5", 20, R{{15, 5}}},
      {"bytes=19-", 20, R{{19, 1}}},
      // clamped to the end
      {"bytes=15-100", 20, R{{15, 5}}},
      {"bytes=-100", 20, R{{0, 20}}},
      {"bytes=0-18446744073709551615", 20, R{{0, 20}}},
      {"bytes=0-99999999999999999999999", 20, R{{0, 20}}},
      // lists, with optional whitespace and empty members
      {"bytes=0-1,4-5", 20, R{{0, 2}, {4, 2}}},
      {"bytes= 0-1 ,\t4-5 ", 20, R{{0, 2}, {4, 2}}},
      {"bytes=0 - 1", 20, R{{0, 2}}},
      {"bytes=,0-1,,4-5,", 20, R{{0, 2}, {4, 2}}},
      {"bytes=-3,0-1", 20, R{{17, 3}, {0, 2}}},
      // ranges past the end are dropped; all dropped is 416
      {"bytes=20-", 20, kNoOverlap},
      {"bytes=20-30", 20, kNoOverlap},
      {"bytes=99999999999999999999999-", 20, kNoOverlap},
      {"bytes=0-1,30-40", 20, R{{0, 2}}},
      {"bytes=-0", 20, kNoOverlap},
      {"bytes=-0,0-1", 20, R{{0, 2}}},
      // more than the whole asked for: the whole, once
      {"bytes=0-15,5-19", 20, R{}},
      {"bytes=0-,0-", 20, R{}},
      {"bytes=0-10,0-8", 20, R{{0, 11}, {0, 9}}},
      // an empty representation: nothing to cut, the Range is ignored
      {"bytes=0-", 0, R{}},
      {"bytes=-5", 0, R{}},
      {"bytes=x", 0, kMalformed},
      // malformed
      {"bytes", 20, kMalformed},
      {"bytes=", 20, kMalformed},
      {"bytes=,", 20, kMalformed},
      {"bytes=5", 20, kMalformed},
      {"bytes=a-b", 20, kMalformed},
      {"bytes=-", 20, kMalformed},
      {"bytes=5-3", 20, kMalformed},
      {"bytes=30-3", 20, kMalformed},
      {"bytes=+1-2", 20, kMalformed},
      {"bytes=1-+2", 20, kMalformed},
      {"bytes=--1", 20, kMalformed},
      {"bytes=1-2-3", 20, kMalformed},
      {"bytes=0-1,x", 20, kMalformed},
      {"bytes=0x1-2", 20, kMalformed},
      {"bytes =0-1", 20, kMalformed},
      {"=0-1", 20, kMalformed},
      {"0-1", 20, kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Range \"" + c.header + "\" size " + std::to_string(c.size));
    auto got = ParseRange(c.header, c.size);
    EXPECT_EQ(Show(got), Show(c.want));
  }
}

TEST(RangesTest, ContentRangeAndErrorTexts) {
  EXPECT_EQ((ByteRange{0, 10}.ContentRange(20)), "bytes 0-9/20");
  EXPECT_EQ((ByteRange{19, 1}.ContentRange(20)), "bytes 19-19/20");
  EXPECT_EQ(RangeErrorText(RangeError::kNoOverlap), "invalid range: failed to overlap");
  EXPECT_EQ(RangeErrorText(RangeError::kMalformed), "invalid range");
}

// Whatever the header, a range never reaches outside the representation and
// the ranges never add up to more than it. Random headers built from the
// characters the parser cares about.
TEST(RangesTest, RangesStayInsideTheRepresentation) {
  // The seed is fixed and the generator's sequence is set by the standard, so a failing header
  // turns up again on the next run.
  std::mt19937 random(12345);
  const std::string alphabet = "0123456789-, \t";
  // The numbers lie on both sides of the sizes drawn below, 0 to 24, and at the 64-bit limit: the
  // last but one is the largest unsigned 64-bit value, the last is one more and does not fit.
  const std::string numbers[] = {"0", "1", "9", "10", "19", "20", "21",
                                 "18446744073709551615", "18446744073709551616"};
  for (int i = 0; i < 20000; ++i) {
    std::string header = "bytes=";
    int pieces = static_cast<int>(random() % 8);
    for (int p = 0; p < pieces; ++p) {
      if (random() % 2) {
        header += numbers[random() % std::size(numbers)];
      } else {
        header += alphabet[random() % alphabet.size()];
      }
    }
    std::uint64_t size = random() % 25;
    auto got = ParseRange(header, size);
    // Most of what random pieces can go wrong with ends here: a refused header has no ranges to
    // check. An accepted but empty list passes too, with a total of 0.
    if (!got) continue;
    std::uint64_t total = 0;
    for (const auto& range : *got) {
      ASSERT_GT(range.length, 0u) << header << " size " << size;
      // This has to come before the next check: with a start beyond the size, the unsigned
      // subtraction there would wrap to a huge number and let a bad length pass.
      ASSERT_LE(range.start, size) << header << " size " << size;
      // The length is held against what is left after the start, as start + length could itself
      // overflow.
      ASSERT_LE(range.length, size - range.start) << header << " size " << size;
      total += range.length;
    }
    ASSERT_LE(total, size) << header << " size " << size;
  }
}

TEST(RangesTest, MultipartFraming) {
  std::vector<ByteRange> ranges{{0, 2}, {5, 3}};
  MultipartRanges body = MakeMultipartRanges(ranges, 20, "text/plain", "BOUND");
  EXPECT_EQ(body.content_type, "multipart/byteranges; boundary=BOUND");
  ASSERT_EQ(body.parts.size(), 2u);
  EXPECT_EQ(body.parts[0],
            "--BOUND\r\nContent-Type: text/plain\r\nContent-Range: bytes 0-1/20\r\n\r\n");
  // The second part opens with a line break that ends the bytes of the range before it; the first
  // part has nothing before it and so has none.
  EXPECT_EQ(body.parts[1],
            "\r\n--BOUND\r\nContent-Type: text/plain\r\nContent-Range: bytes 5-7/20\r\n\r\n");
  EXPECT_EQ(body.closing, "\r\n--BOUND--\r\n");
  // The 2 and 3 are the lengths of the two ranges, whose bytes go between the parts and are not in
  // the body object. The declared length must count them along with the framing.
  EXPECT_EQ(body.content_length,
            body.parts[0].size() + 2 + body.parts[1].size() + 3 + body.closing.size());
}

TEST(RangesTest, RandomBoundary) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string b = RandomBoundary();
    ASSERT_EQ(b.size(), 30u);
    ASSERT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos) << b;
    seen.insert(b);
  }
  // A set drops duplicates, so 100 entries mean that no boundary came twice.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace web
