// flags_fuzz: any argument vector (the input's NUL-separated words, the first
// being the program's name) ends in a configuration, the usage text with exit
// 0, or one error line and the usage text with exit 2.
#include "flags.hpp"

#include "fuzz/check.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (;;) {
    std::size_t end = input.find('\0');
    args.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }

  FlagsOutcome outcome = ParseFlags(args);
  const std::string usage = Usage(args[0]);
  switch (outcome.kind) {
    case FlagsOutcome::Kind::Run:
      FUZZ_CHECK(outcome.exit_code == 0);
      FUZZ_CHECK(outcome.output.empty());
      break;
    case FlagsOutcome::Kind::Help:
      FUZZ_CHECK(outcome.exit_code == 0);
      FUZZ_CHECK(outcome.output == usage);
      break;
    case FlagsOutcome::Kind::Error: {
      FUZZ_CHECK(outcome.exit_code == 2);
      std::string_view out = outcome.output;
      FUZZ_CHECK(out.size() > usage.size() && out.ends_with(usage));
      std::string_view line = out.substr(0, out.size() - usage.size());
      // The line may hold the offending word, newlines and all; it is one
      // of the known forms and ends the line before the usage text.
      static constexpr std::array<std::string_view, 4> kForms = {
          "flag provided but not defined: -", "flag needs an argument: -",
          "invalid value \"", "bad flag syntax: -"};
      bool known = false;
      for (auto form : kForms) known = known || line.starts_with(form);
      FUZZ_CHECK(known);
      FUZZ_CHECK(line.size() > 1 && line.ends_with('\n'));
      if (line.starts_with("invalid value \"")) {
        // The value is quoted, so this line is one line.
        FUZZ_CHECK(line.find('\n') == line.size() - 1);
        FUZZ_CHECK(line.ends_with(": parse error\n") || line.ends_with(": value out of range\n"));
      }
      break;
    }
    default:
      FUZZ_CHECK(false);
  }
  return 0;
}
