// flags.hpp: the command-line options -i and -p, their parser, messages and usage text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Options holds what the command line chose: the listen host (-i, empty for
// every address) and the listen port (-p), unchecked against the port range.
struct Options {
  std::string interface;
  std::uint64_t port = 8080;
};

// FlagsOutcome says what the process does after parsing: run with the
// options, or print output to standard error and exit with exit_code.
struct FlagsOutcome {
  enum class Kind { Run, Help, Error };
  Kind kind = Kind::Run;
  Options options;     // meaningful for Run
  std::string output;  // exact text for standard error; empty for Run
  int exit_code = 0;   // 0 for Run and Help, 2 for Error
};

// ParseFlags reads the command line as given (args[0] is the program's first
// word, used in the usage text). Parsing stops at the first word that is not
// an option, after a consumed "--", or at the first error. It does no I/O.
FlagsOutcome ParseFlags(std::span<const std::string> args);

// Usage is the usage text naming program; every line ends in "\n".
std::string Usage(std::string_view program);

// QuoteString renders s as a double-quoted string literal: quotes,
// backslashes, control and other non-printable characters and bytes of
// invalid UTF-8 are escaped; printable UTF-8 is kept as it is.
std::string QuoteString(std::string_view s);
