// json_numbers.hpp: arithmetic and comparison on JSON numbers of any kind, and id equality.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

namespace sim {

namespace json = boost::json;

// IsNumber is true for int64, uint64 and double values.
bool IsNumber(const json::value& v);

// CompareNumbers returns -1, 0 or 1; integers are compared exactly, anything
// involving a double as doubles. Both arguments must be numbers.
int CompareNumbers(const json::value& a, const json::value& b);

// AddNumbers keeps integers as int64 while the sum fits, else gives a double.
json::value AddNumbers(const json::value& a, const json::value& b);

// ClampNumber bounds v to [low, high], checking high first so that a negative
// high still ends at low. The bound returned is a copy of the bound's value.
json::value ClampNumber(const json::value& v, const json::value& low, const json::value& high);

// ParseNumber reads a whole string as a JSON-like number ("7", "-2", "7.5");
// nothing else, no spaces, no infinities.
std::optional<json::value> ParseNumber(std::string_view text);

// SameId is JSON equality, except that a number and a string holding that
// number are the same id: the page may send an id back in either form.
bool SameId(const json::value& a, const json::value& b);

}  // namespace sim
