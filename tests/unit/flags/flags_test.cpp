// flags_test.cpp: the option parser's outcomes, messages, numerals, quoting and usage text.
#include "flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The exact text for the program name that Parse supplies. Help prints just this, and errors print
// it after their own line, so blanks and tabs count.
const std::string kUsage =
    "Usage of ./quorrel:\n"
    "  -i string\n"
    "    \tnetwork interface\n"
    "  -p uint\n"
    "    \tnetwork port (default 8080)\n";

// Puts a program name in front, as in argv, so that the tables list only the words after it.
FlagsOutcome Parse(std::vector<std::string> words) {
  words.insert(words.begin(), "./quorrel");
  return ParseFlags(words);
}

// The brackets keep empty words and word borders visible in a failure trace: an empty word
// followed by "-x" gives "[][-x]".
std::string Join(const std::vector<std::string>& words) {
  std::string joined;
  for (const std::string& word : words) joined += "[" + word + "]";
  return joined;
}

// The second name has a path and a blank in it and must be printed as given, neither shortened nor
// quoted.
TEST(Usage, IsExactText) {
  EXPECT_EQ(Usage("./quorrel"), kUsage);
  EXPECT_EQ(Usage("/usr/bin/q r"),
            "Usage of /usr/bin/q r:\n  -i string\n    \tnetwork interface\n"
            "  -p uint\n    \tnetwork port (default 8080)\n");
}

// Both options are compared in every row, so one that is not given, or stands after the end of the
// options, has to show its default: an empty interface or port 8080.
TEST(ParseFlags, RunsWithChosenOptions) {
  struct Case {
    std::vector<std::string> words;
    std::string interface;
    std::uint64_t port;
  };
  // What "--" means depends on where it stands. In {"-i", "--", "-p", "7"} it is the value of -i,
  // parsing goes on and the port becomes 7. In {"-p", "1", "--", "-p", "2", "-x"} it stands where
  // an option could, so the port stays 1 and the undefined -x is not reported.
  const Case cases[] = {
      {{}, "", 8080},
      {{"-p", "9000"}, "", 9000},
      {{"-p=9000"}, "", 9000},
      {{"--p=9000", "--i", "::1"}, "::1", 9000},
      {{"-i", "[::1]", "-p", "0"}, "[::1]", 0},
      {{"-i="}, "", 8080},
      {{"-i=a=b"}, "a=b", 8080},  // only the first '=' splits
      // The next word is the value even when it looks like an option.
      {{"-i", "-p", "7"}, "-p", 8080},
      {{"-i", "--", "-p", "7"}, "--", 7},
      // The last value wins.
      {{"-p", "1", "-p=2", "--p", "3"}, "", 3},
      {{"-i", "a", "-i", "b"}, "b", 8080},
      // A lone "-", a plain word, or a consumed "--" ends the options; even
      // bad options after it are never looked at.
      {{"-p", "9000", "extra", "-i", "x"}, "", 9000},
      {{"-p", "1", "-", "-p", "2"}, "", 1},
      {{"-p", "1", "--", "-p", "2", "-x"}, "", 1},
      {{"--", "-h"}, "", 8080},
      {{"", "-x"}, "", 8080},
      {{"extra", "---p"}, "", 8080},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.words));
    const FlagsOutcome got = Parse(c.words);
    // An ASSERT, so that the options are compared only when parsing succeeded; the output tells
    // why it did not.
    ASSERT_EQ(got.kind, FlagsOutcome::Kind::Run) << "output: " << got.output;
    EXPECT_EQ(got.exit_code, 0);
    EXPECT_EQ(got.output, "");
    EXPECT_EQ(got.options.interface, c.interface);
    EXPECT_EQ(got.options.port, c.port);
  }
}

// One or two dashes are equal, and a value after '=' is ignored. In the last row -p 1 is accepted
// first, then -h ends parsing, so the undefined -x behind it raises no error.
TEST(ParseFlags, HelpPrintsUsageAndExitsZero) {
  const std::vector<std::string> cases[] = {
      {"-h"}, {"-help"}, {"--h"}, {"--help"}, {"-help=x"}, {"--h="}, {"-p", "1", "-h", "-x"},
  };
  for (const auto& words : cases) {
    SCOPED_TRACE(Join(words));
    const FlagsOutcome got = Parse(words);
    EXPECT_EQ(got.kind, FlagsOutcome::Kind::Help);
    EXPECT_EQ(got.exit_code, 0);
    EXPECT_EQ(got.output, kUsage);
  }
}

// Messages about a known or undefined option show its name with one dash and without its value:
// "--verbose=1" is reported as "-verbose". Bad syntax instead repeats the whole word as it was
// typed.
TEST(ParseFlags, ErrorsPrintOneLineThenUsageAndExitTwo) {
  struct Case {
    std::vector<std::string> words;
    std::string line;
  };
  // A missing value and an empty one are different errors: "-p" as the last word needs an
  // argument, while "-p=" has one that does not parse. 18446744073709551616 is 2^64, one more than
  // the largest port value that fits.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--verbose=1"}, "flag provided but not defined: -verbose"},
      {{"-H"}, "flag provided but not defined: -H"},
      {{"-port", "1"}, "flag provided but not defined: -port"},
      {{"-p"}, "flag needs an argument: -p"},
      {{"-i", "a", "--i"}, "flag needs an argument: -i"},
      {{"-p", "abc"}, "invalid value \"abc\" for flag -p: parse error"},
      {{"-p="}, "invalid value \"\" for flag -p: parse error"},
      {{"--p", "18446744073709551616"},
       "invalid value \"18446744073709551616\" for flag -p: value out of range"},
      {{"---p"}, "bad flag syntax: ---p"},
      {{"---"}, "bad flag syntax: ---"},
      {{"-=9000"}, "bad flag syntax: -=9000"},
      {{"--=x"}, "bad flag syntax: --=x"},
      // The first error ends parsing: later words are not looked at.
      {{"-x", "-h"}, "flag provided but not defined: -x"},
      {{"-p", "1", "-p", "z", "-y"}, "invalid value \"z\" for flag -p: parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.words));
    const FlagsOutcome got = Parse(c.words);
    EXPECT_EQ(got.kind, FlagsOutcome::Kind::Error);
    EXPECT_EQ(got.exit_code, 2);
    EXPECT_EQ(got.output, c.line + "\n" + kUsage);
  }
}

// Port numerals: the base comes from the prefix, underscores only between
// digits, the whole unsigned 64-bit range, no sign.
TEST(ParseFlags, PortNumerals) {
  // Rows with a reason hold 0 as their port, which is not compared.
  struct Case {
    std::string value;
    std::uint64_t port;  // when reason is empty
    std::string reason;  // "" for accepted
  };
  const std::string kSyntax = "parse error";
  const std::string kRange = "value out of range";
  // A leading 0 with no letter after it means octal, so "010" is 8 and "08" is refused. "0xa_B" is
  // 10 * 16 + 11 = 171. An underscore may follow the prefix, as in "0_7" and "0x_1F90", but may
  // not be first, last or doubled. The largest value is tried in all four bases; 2^64 is out of
  // range in decimal, as "0x1" with 16 zeros and as "0b1" with 64.
  const Case cases[] = {
      {"8080", 8080, ""},
      {"0", 0, ""},
      {"00", 0, ""},
      {"0x1F90", 8080, ""},
      {"0X1f90", 8080, ""},
      {"010", 8, ""},
      {"0o17", 15, ""},
      {"0O17", 15, ""},
      {"0b101", 5, ""},
      {"0B101", 5, ""},
      {"65536", 65536, ""},  // no port-range check here
      {"8_080", 8080, ""},
      {"0x_1F90", 8080, ""},
      {"0x1F_90", 8080, ""},
      {"0xa_B", 171, ""},  // hex letters count as digits beside an underscore
      {"0_7", 7, ""},
      {"0b_1_0", 2, ""},
      {"1_2_3", 123, ""},
      {"18446744073709551615", 18446744073709551615u, ""},
      {"0xFFFFFFFFFFFFFFFF", 18446744073709551615u, ""},
      {"01777777777777777777777", 18446744073709551615u, ""},
      {"0b" + std::string(64, '1'), 18446744073709551615u, ""},
      {"18446744073709551616", 0, kRange},
      {"99999999999999999999", 0, kRange},
      {"0x10000000000000000", 0, kRange},
      {"0b1" + std::string(64, '0'), 0, kRange},
      // Out of range is found before a later bad character.
      {"99999999999999999999x", 0, kRange},
      {"99999999999999999999_", 0, kRange},
      {"", 0, kSyntax},
      {"abc", 0, kSyntax},
      {"-1", 0, kSyntax},
      {"+1", 0, kSyntax},
      {" 1", 0, kSyntax},
      {"1 ", 0, kSyntax},
      {"0x", 0, kSyntax},
      {"0b", 0, kSyntax},
      {"0o", 0, kSyntax},
      {"08", 0, kSyntax},
      {"0o8", 0, kSyntax},
      {"0b2", 0, kSyntax},
      {"0xG", 0, kSyntax},
      {"1e3", 0, kSyntax},
      {"12a", 0, kSyntax},
      {"_8080", 0, kSyntax},
      {"8080_", 0, kSyntax},
      {"80__80", 0, kSyntax},
      {"0x_", 0, kSyntax},
      {"0b_", 0, kSyntax},
      {"0x1F90_", 0, kSyntax},
      {"0_", 0, kSyntax},
      {"_", 0, kSyntax},
      {"__", 0, kSyntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("-p " + c.value);
    const FlagsOutcome got = Parse({"-p", c.value});
    if (c.reason.empty()) {
      ASSERT_EQ(got.kind, FlagsOutcome::Kind::Run) << "output: " << got.output;
      EXPECT_EQ(got.options.port, c.port);
    } else {
      // The expected line is built with QuoteString itself, so this test is about the reason; the
      // quoting has its own tests below.
      const std::string want = "invalid value " + QuoteString(c.value) + " for flag -p: " + c.reason +
                               "\n" + kUsage;
      EXPECT_EQ(got.kind, FlagsOutcome::Kind::Error);
      EXPECT_EQ(got.output, want);
    }
  }
}

TEST(QuoteString, EscapesAsAStringLiteral) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc 123", R"("abc 123")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // an encoded U+FFFD is printable
      // Invalid UTF-8, one escape per bad byte: stray continuation, lone
      // lead bytes, truncated sequence, overlong, surrogate, above U+10FFFF.
      {"\x80", R"("\x80")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xe2\x82" "a", R"("\xe2\x82a")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xf0\x9f\x98", R"("\xf0\x9f\x98")"},
      // Valid but not printable.
      {"\xc2\x80\xc2\x9f", R"("\u0080\u009f")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"soft\xc2\xad", R"("soft\u00ad")"},
      {"\xe2\x80\x8b\xe2\x80\xae", R"("\u200b\u202e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(QuoteString(c.in), c.want);
  }
}

// The value holds a quote, a line break and a byte that is not UTF-8. Because the line break is
// escaped, the message stays on one line ahead of the usage text.
TEST(ParseFlags, InvalidValueLineQuotesTheValue) {
  const FlagsOutcome got = Parse({"-p", "8\"0\n\xff"});
  EXPECT_EQ(got.kind, FlagsOutcome::Kind::Error);
  EXPECT_EQ(got.output, "invalid value \"8\\\"0\\n\\xff\" for flag -p: parse error\n" + kUsage);
}

// The list lacks even the program name that Parse would add, so ParseFlags may not rely on a first
// word being there.
TEST(ParseFlags, NoWordsAtAllRunsWithDefaults) {
  const FlagsOutcome got = ParseFlags({});
  EXPECT_EQ(got.kind, FlagsOutcome::Kind::Run);
  EXPECT_EQ(got.options.interface, "");
  EXPECT_EQ(got.options.port, 8080u);
}

}  // namespace
