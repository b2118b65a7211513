// flags.cpp: option parsing for -i and -p, the numeral reader for -p and the
// quoting used in the "invalid value" message.
#include "flags.hpp"

#include <limits>
#include <optional>

namespace {

enum class NumeralError { kNone, kSyntax, kRange };

struct Numeral {
  std::uint64_t value = 0;
  NumeralError error = NumeralError::kNone;
};

// LowerLetter folds an ASCII letter to lower case; other bytes may map to
// non-letters, which is harmless since the result is only compared with letters.
char LowerLetter(char c) { return static_cast<char>(c | 0x20); }

bool IsBasePrefixLetter(char c) {
  const char lower = LowerLetter(c);
  return lower == 'b' || lower == 'o' || lower == 'x';
}

// UnderscoresWellPlaced reports whether every underscore in s stands between
// two digits, or between a base prefix and a digit.
bool UnderscoresWellPlaced(std::string_view s) {
  // What came last: '^' the start, '0' a digit or base prefix, '_' an
  // underscore, '!' anything else.
  char saw = '^';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && IsBasePrefixLetter(s[1])) {
    i = 2;
    saw = '0';
    hex = LowerLetter(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const bool digit = ('0' <= c && c <= '9') ||
                       (hex && 'a' <= LowerLetter(c) && LowerLetter(c) <= 'f');
    if (digit) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// ParseUnsigned reads an unsigned 64-bit numeral whose base comes from its
// prefix: "0b" binary, "0o" or a bare leading "0" octal, "0x" hexadecimal,
// otherwise decimal; single underscores may separate digits. No sign.
Numeral ParseUnsigned(std::string_view text) {
  if (text.empty()) return {0, NumeralError::kSyntax};
  std::string_view digits = text;
  unsigned base = 10;
  if (text[0] == '0') {
    // A prefix needs a digit after it: "0x" alone is octal "x", a syntax error.
    if (text.size() >= 3 && IsBasePrefixLetter(text[1])) {
      const char lower = LowerLetter(text[1]);
      base = lower == 'b' ? 2 : lower == 'o' ? 8 : 16;
      digits.remove_prefix(2);
    } else {
      base = 8;
      digits.remove_prefix(1);
    }
  }

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The smallest n for which n * base no longer fits.
  const std::uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (const char c : digits) {
    unsigned digit = 0;
    if (c == '_') {
      underscores = true;
      continue;
    } else if ('0' <= c && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if ('a' <= LowerLetter(c) && LowerLetter(c) <= 'z') {
      digit = static_cast<unsigned>(LowerLetter(c) - 'a') + 10;
    } else {
      return {0, NumeralError::kSyntax};
    }
    if (digit >= base) return {0, NumeralError::kSyntax};
    if (n >= cutoff) return {kMax, NumeralError::kRange};
    n *= base;
    const std::uint64_t sum = n + digit;
    if (sum < n) return {kMax, NumeralError::kRange};
    n = sum;
  }
  if (underscores && !UnderscoresWellPlaced(text)) return {0, NumeralError::kSyntax};
  return {n, NumeralError::kNone};
}

// DecodeRune decodes one UTF-8 sequence at the start of s. An invalid or
// truncated sequence, an overlong form, a surrogate or a value above U+10FFFF
// yields nullopt: the first byte alone is then shown escaped.
struct Rune {
  char32_t value;
  std::size_t width;
};

std::optional<Rune> DecodeRune(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto continuation = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return i < s.size() && byte(i) >= low && byte(i) <= high;
  };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return Rune{b0, 1};
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!continuation(1)) return std::nullopt;
    return Rune{static_cast<char32_t>((b0 & 0x1F) << 6 | (byte(1) & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // The second byte's range excludes overlong forms (E0) and surrogates (ED).
    const unsigned char low = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = b0 == 0xED ? 0x9F : 0xBF;
    if (!continuation(1, low, high) || !continuation(2)) return std::nullopt;
    return Rune{static_cast<char32_t>((b0 & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // Overlong forms (F0) and values above U+10FFFF (F4) are excluded here.
    const unsigned char low = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!continuation(1, low, high) || !continuation(2) || !continuation(3)) return std::nullopt;
    return Rune{static_cast<char32_t>((b0 & 0x07) << 18 | (byte(1) & 0x3F) << 12 |
                                      (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F)),
                4};
  }
  return std::nullopt;
}

struct RuneRange {
  char32_t first;
  char32_t last;
};

// Characters that are valid but show nothing or reshape the text around
// them: C1 controls, spaces other than U+0020, line and paragraph
// separators, format characters and private-use areas. Unassigned code
// points are not tracked and are shown as they are.
constexpr RuneRange kNotPrintable[] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  // U+xxFFFE and U+xxFFFF are noncharacters in every plane.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  for (const RuneRange& range : kNotPrintable) {
    if (r >= range.first && r <= range.last) return false;
  }
  return true;
}

void AppendHex(std::string& out, std::uint32_t value, int digits) {
  constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

void AppendEscaped(std::string& out, char32_t r) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

std::string_view ReasonFor(NumeralError error) {
  return error == NumeralError::kRange ? "value out of range" : "parse error";
}

}  // namespace

std::string QuoteString(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const std::optional<Rune> rune = DecodeRune(s);
    if (!rune) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    if (rune->value == '"' || rune->value == '\\') {
      out += '\\';
      out += static_cast<char>(rune->value);
    } else if (IsPrintable(rune->value)) {
      out.append(s.substr(0, rune->width));
    } else {
      AppendEscaped(out, rune->value);
    }
    s.remove_prefix(rune->width);
  }
  out += '"';
  return out;
}

std::string Usage(std::string_view program) {
  std::string text = "Usage of ";
  text += program;
  text +=
      ":\n"
      "  -i string\n"
      "    \tnetwork interface\n"
      "  -p uint\n"
      "    \tnetwork port (default 8080)\n";
  return text;
}

FlagsOutcome ParseFlags(std::span<const std::string> args) {
  const std::string_view program = args.empty() ? std::string_view() : std::string_view(args[0]);
  FlagsOutcome outcome;
  const auto fail = [&](std::string line) {
    outcome.kind = FlagsOutcome::Kind::Error;
    outcome.output = std::move(line) + "\n" + Usage(program);
    outcome.exit_code = 2;
    return outcome;
  };

  std::size_t next = 1;
  while (next < args.size()) {
    const std::string& word = args[next];
    // A lone "-" or any word without a leading dash ends the options.
    if (word.size() < 2 || word[0] != '-') break;
    std::size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      if (word.size() == 2) {
        ++next;  // "--" is consumed, then nothing after it is read
        break;
      }
    }
    std::string_view name = std::string_view(word).substr(dashes);
    if (name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + word);
    ++next;

    std::optional<std::string_view> value;
    // An equals sign at the start was refused above, so the name is never empty.
    if (const std::size_t equals = name.find('=', 1); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }

    if (name != "i" && name != "p") {
      if (name == "help" || name == "h") {
        outcome.kind = FlagsOutcome::Kind::Help;
        outcome.output = Usage(program);
        outcome.exit_code = 0;
        return outcome;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    // The next word is the value even when it begins with a dash.
    if (!value && next < args.size()) value = args[next++];
    if (!value) return fail("flag needs an argument: -" + std::string(name));

    if (name == "i") {
      outcome.options.interface = std::string(*value);
    } else {
      const Numeral port = ParseUnsigned(*value);
      if (port.error != NumeralError::kNone) {
        return fail("invalid value " + QuoteString(*value) + " for flag -" + std::string(name) +
                    ": " + std::string(ReasonFor(port.error)));
      }
      outcome.options.port = port.value;
    }
  }
  return outcome;
}
