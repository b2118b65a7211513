// The built binary from the command line: options, listening and its failures.
#include "flags.hpp"
#include "support/loopback.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using testing_support::ChildProcess;
using testing_support::Exchange;
using testing_support::FreePort;
using testing_support::Parse;
using testing_support::WaitForPort;

// Runs the built binary as a child process and checks its exit status, its output and its answers
// over loopback TCP. Command puts the binary's path in front of the options to form the argument
// list for ChildProcess. Tests that expect an exit wait for the status before comparing output,
// while tests that expect a server wait until its port accepts connections before they send
// anything.
std::vector<std::string> Command(std::vector<std::string> words) {
  words.insert(words.begin(), QUORREL_BINARY);
  return words;
}

TEST(CliTest, HelpAndOptionErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first_line;
  } cases[] = {
      {{"-h"}, 0, std::string("Usage of ") + QUORREL_BINARY + ":"},
      {{"--help"}, 0, std::string("Usage of ") + QUORREL_BINARY + ":"},
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"-p", "abc"}, 2, "invalid value \"abc\" for flag -p: parse error"},
      {{"-p"}, 2, "flag needs an argument: -p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ChildProcess p(Command(c.args));
    EXPECT_EQ(p.Wait(), c.status);
    const std::string& err = p.Stderr();
    EXPECT_EQ(err.substr(0, err.find('\n')), c.first_line);
    // Help prints the usage alone, and an option error prints its message first, so a check of the
    // ending covers both.
    EXPECT_TRUE(err.ends_with(Usage(QUORREL_BINARY))) << err;
    EXPECT_EQ(p.Stdout(), "");
  }
}

TEST(CliTest, ListensWhereTheOptionsSay) {
  unsigned short port = FreePort();
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%X", port);
  std::string underscored = std::to_string(port);
  // Port 41234, for example, is tried as "41234", "0xA112" and "4_1234", which must all name the
  // same port.
  underscored.insert(1, "_");
  for (std::string value : {std::to_string(port), std::string(hex), underscored}) {
    SCOPED_TRACE(value);
    // Option parsing must end at the first plain word: if the later "-p 1" counted, nothing would
    // listen on the port awaited below.
    ChildProcess server(Command({"-i", "127.0.0.1", "-p", value, "ignored", "-p", "1"}));
    ASSERT_TRUE(WaitForPort(port)) << server.Stderr();
    // Redirects of the route table reach a real client.
    auto p = Parse(Exchange(port, "GET /api?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(p.status, 301);
    EXPECT_EQ(p.header("Location"), "/api/?x=1");
    p = Parse(Exchange(port, "GET /api/../index.html HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(p.header("Location"), "/index.html");
    p = Parse(Exchange(port, "GET /video//x HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(p.header("Location"), "/video/x");
  }
}

TEST(CliTest, ListensOnIPv6Loopback) {
  unsigned short port = FreePort();
  // The brackets keep the address's colons apart from the one before the port; a bare ::1 is
  // refused in the listen failure test. WaitForPort takes the address without them.
  ChildProcess server(Command({"-i", "[::1]", "-p", std::to_string(port)}));
  if (!WaitForPort(port, "::1", std::chrono::seconds(3))) {
    if (server.Wait(std::chrono::milliseconds(0)) == 1 &&
        server.Stderr().find("ddress not available") != std::string::npos)
      GTEST_SKIP() << "no IPv6 loopback here";
    FAIL() << server.Stderr();
  }
}

TEST(CliTest, EmptyInterfaceListensOnEveryAddress) {
  unsigned short port = FreePort();
  ChildProcess server(Command({"-p", std::to_string(port)}));
  EXPECT_TRUE(WaitForPort(port, "127.0.0.1")) << server.Stderr();
}

TEST(CliTest, ListenFailuresPrintOneLineAndExit1) {
  unsigned short busy = FreePort();
  ChildProcess first(Command({"-i", "127.0.0.1", "-p", std::to_string(busy)}));
  // The first server must hold the port before the loop starts, or the second could bind it and
  // never exit. It stays in scope until the test ends.
  ASSERT_TRUE(WaitForPort(busy));
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-i", "127.0.0.1", "-p", std::to_string(busy)},
       "quorrel: listen tcp 127.0.0.1:" + std::to_string(busy) + ": bind: Address already in use\n"},
      {{"-p", "70000"}, "quorrel: listen tcp :70000: address 70000: invalid port\n"},
      {{"-i", "::1", "-p", "8080"}, "quorrel: listen tcp ::1:8080: address ::1:8080: too many colons in address\n"},
      {{"-i", "192.0.2.1", "-p", "8080"},
       "quorrel: listen tcp 192.0.2.1:8080: bind: Cannot assign requested address\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ChildProcess p(Command(c.args));
    EXPECT_EQ(p.Wait(), 1);
    // The whole of stderr is compared, so usage text or a second line would fail the row.
    EXPECT_EQ(p.Stderr(), c.line);
  }
}

}  // namespace
