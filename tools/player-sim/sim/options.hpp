// options.hpp: the simulator's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sim {

struct Options {
  std::string address = "127.0.0.1";
  std::uint16_t port = 30124;
  bool empty = false;  // start with no videos
  bool help = false;
};

inline constexpr const char* kUsage = "usage: player-sim [--address 127.0.0.1] [--port 30124] [--empty]";

// ParseOptions reads --address A, --port N (0 picks a free port), --empty
// and --help, each option also as --name=value. On a bad command line it
// returns nullopt and says why in error.
std::optional<Options> ParseOptions(int argc, char** argv, std::string& error);

}  // namespace sim
