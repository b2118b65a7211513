// options.cpp: the simulator's command line.
#include "sim/options.hpp"

#include <charconv>
#include <string_view>

namespace sim {

// Walks the arguments once, left to right, filling an Options that starts with its defaults, so a
// repeated option keeps its last value. The first bad argument ends the walk with a reason in
// error.
std::optional<Options> ParseOptions(int argc, char** argv, std::string& error) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view name = arg;
    std::optional<std::string_view> value;
    // Splits at the first '=', so a value may itself contain one.
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    auto take_value = [&]() -> std::optional<std::string_view> {
      if (value) return value;
      // Moving i on here makes the loop skip the argument just used as a value.
      if (i + 1 < argc) return std::string_view(argv[++i]);
      error = "option " + std::string(name) + " needs a value";
      return std::nullopt;
    };
    if (name == "--address") {
      auto v = take_value();
      if (!v) return std::nullopt;
      options.address = std::string(*v);
    } else if (name == "--port") {
      auto v = take_value();
      if (!v) return std::nullopt;
      unsigned port = 0;
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), port);
      // from_chars stops at the first non-digit, so "80x" is caught by the end check; 70000 parses
      // but fails the range check, before the cast could cut it short.
      if (v->empty() || ec != std::errc{} || end != v->data() + v->size() || port > 65535) {
        error = "bad port \"" + std::string(*v) + "\": want a number from 0 to 65535";
        return std::nullopt;
      }
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--empty") {
      // Matched on the whole argument, not on name, so "--empty=1" is an unknown option.
      options.empty = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else {
      error = "unknown option " + std::string(arg);
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace sim
