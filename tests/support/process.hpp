// process.hpp: start a program as a child, read its output, end it by PID.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class ChildProcess {
 public:
  // Starts argv[0] with the given words; standard output and error are
  // captured. env entries "NAME=value" are added to the environment.
  explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {});
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Wait gives the exit status once the child ends, or none after limit.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void Kill();
  int pid() const { return pid_; }

  // Output read so far (reads what is available without blocking).
  const std::string& Stdout();
  const std::string& Stderr();
  // WaitForStdout waits until standard output holds text, up to limit.
  bool WaitForStdout(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  void ReadAvailable();
  int pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  std::optional<int> status_;
};

// FreePort gives a TCP port on 127.0.0.1 that was free a moment ago.
unsigned short FreePort();

// WaitForPort waits until a TCP connect to host:port succeeds.
bool WaitForPort(unsigned short port, std::string host = "127.0.0.1",
                 std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace testing_support
