// cli_test.cpp: player-sim's command line: the listening line, listen failures and bad options.
#include "sim_process.hpp"

#include <gtest/gtest.h>

namespace simtest {
namespace {

// Runs player-sim as a process of its own and checks what a caller of the command line relies on:
// the first output line names the port in use, and a failed start ends with an exit status and a
// message on stderr.
TEST(PlayerSimCli, PrintsTheChosenPortAndServesOnIt) {
  SimProcess sim;
  EXPECT_EQ(sim.first_line(), "player-sim listening on 127.0.0.1:" + std::to_string(sim.port()));
  EXPECT_NE(sim.port(), 0);
  SimClient client(sim.port());
  EXPECT_EQ(client.Get("/display/list/").status, 200u);
}

TEST(PlayerSimCli, FailuresEndWithAStatusAndOneLine) {
  // busy holds its port until the test ends, so the first case below cannot bind to it.
  SimProcess busy;
  std::string busy_port = std::to_string(busy.port());
  // Status 1 is for a failed listen, 2 for bad options. 65536 is one past the largest port number.
  struct Case {
    std::vector<std::string> args;
    int want_status;
    std::string want_in_stderr;
  } cases[] = {
      {{"--address", "127.0.0.1", "--port", busy_port}, 1, "cannot listen on 127.0.0.1:" + busy_port + ": bind:"},
      {{"--address", "localhost.invalid", "--port", "0"}, 1, "cannot listen on localhost.invalid"},
      {{"--port", "65536"}, 2, "bad port"},
      {{"--port", "12ab"}, 2, "bad port"},
      {{"--port"}, 2, "needs a value"},
      {{"--verbose"}, 2, "unknown option --verbose"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    Finished run = RunToExit(c.args);
    EXPECT_EQ(run.exit_status, c.want_status) << "stderr: " << run.err;
    EXPECT_NE(run.err.find(c.want_in_stderr), std::string::npos) << "stderr: " << run.err << "\nwant: " << c.want_in_stderr;
    // Error text must stay off stdout, where the listening line is expected.
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace simtest
