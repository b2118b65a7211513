// json_numbers.cpp: arithmetic and comparison on JSON numbers of any kind, and id equality.
#include "sim/json_numbers.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace sim {

// Works on JSON values whose number may be stored as int64, uint64 or double. CompareNumbers is
// the base: ClampNumber and SameId decide through it, and ParseNumber turns a string into a number
// so that SameId can compare across types. The others read the stored kind directly, so callers
// check IsNumber first.
bool IsNumber(const json::value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }

int CompareNumbers(const json::value& a, const json::value& b) {
  auto sign = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  // Above 2^53 a double can't hold each integer, so 9007199254740993 compares equal to
  // 9007199254740992.0.
  if (a.is_double() || b.is_double()) return sign(a.to_number<double>(), b.to_number<double>());
  if (a.is_int64() && b.is_int64()) return sign(a.get_int64(), b.get_int64());
  if (a.is_uint64() && b.is_uint64()) return sign(a.get_uint64(), b.get_uint64());
  // One int64 and one uint64: a negative int64 is below every uint64.
  if (a.is_int64()) {
    // The sign test must come before the cast: -1 cast to uint64 would become the largest value of
    // all.
    return a.get_int64() < 0 ? -1 : sign(static_cast<std::uint64_t>(a.get_int64()), b.get_uint64());
  }
  return b.get_int64() < 0 ? 1 : sign(a.get_uint64(), static_cast<std::uint64_t>(b.get_int64()));
}

json::value AddNumbers(const json::value& a, const json::value& b) {
  if (a.is_int64() && b.is_int64()) {
    std::int64_t sum = 0;
    // On overflow the builtin returns true and control falls through to the double sum; a uint64
    // operand goes there directly.
    if (!__builtin_add_overflow(a.get_int64(), b.get_int64(), &sum)) return sum;
  }
  return a.to_number<double>() + b.to_number<double>();
}

json::value ClampNumber(const json::value& v, const json::value& low, const json::value& high) {
  if (CompareNumbers(v, high) > 0) {
    // With v 50, low 0 and high -5, v is above high, but high is below low, so the result is 0.
    return CompareNumbers(high, low) < 0 ? low : high;
  }
  if (CompareNumbers(v, low) < 0) return low;
  return v;
}

std::optional<json::value> ParseNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const char* first = text.data();
  const char* last = first + text.size();
  std::int64_t as_int = 0;
  // Requiring end == last refuses a partial read: for "7.5" the integer parse stops at the point,
  // and the double parse below takes it.
  if (auto [end, ec] = std::from_chars(first, last, as_int); ec == std::errc{} && end == last) return as_int;
  std::uint64_t as_uint = 0;
  if (auto [end, ec] = std::from_chars(first, last, as_uint); ec == std::errc{} && end == last) return as_uint;
  double as_double = 0;
  // from_chars also accepts "inf" and "nan", which JSON can't express, so only finite results
  // pass.
  if (auto [end, ec] = std::from_chars(first, last, as_double); ec == std::errc{} && end == last &&
      std::isfinite(as_double)) {
    return as_double;
  }
  return std::nullopt;
}

bool SameId(const json::value& a, const json::value& b) {
  if (IsNumber(a) && IsNumber(b)) return CompareNumbers(a, b) == 0;
  if (a.is_string() && IsNumber(b)) {
    auto parsed = ParseNumber(a.get_string());
    return parsed && CompareNumbers(*parsed, b) == 0;
  }
  if (IsNumber(a) && b.is_string()) return SameId(b, a);
  // Two strings compare as text: "7" and "7.0" each match the number 7 but not each other.
  return a == b;
}

}  // namespace sim
