// resources_test.cpp: the built binary out of file descriptors. Accept backs
// off instead of spinning or ending the process, and the connections that
// waited in the listen backlog are served once descriptors free up.
#include "support/loopback.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::Parse;
using testing_support::RawClient;

// Connect opens a connection to 127.0.0.1 that sends nothing.
int Connect(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect";
  return fd;
}

int OpenDescriptors(int pid) {
  int n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}

// CpuMillis is a process's user and system time, all threads together.
long CpuMillis(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

TEST(ResourcesTest, OutOfDescriptorsAcceptWaitsAndServiceResumes) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer build pairs ASan with UBSan, whose vptr check probes
  // memory through a pipe: without a descriptor to spare the probe fails and
  // UBSan reports a bad object where there is none.
  GTEST_SKIP() << "UBSan's vptr check needs descriptors of its own";
#endif
  const std::string port = std::to_string(testing_support::FreePort());
  int base = 0;
  {
    ChildProcess probe({QUORREL_BINARY, "-i", "127.0.0.1", "-p", port});
    ASSERT_TRUE(testing_support::WaitForPort(std::stoi(port))) << probe.Stderr();
    std::this_thread::sleep_for(100ms);
    base = OpenDescriptors(probe.pid());
  }
  // Room for a few connections beyond what the server holds at start.
  const int limit = base + 8;
  ChildProcess server({"/bin/sh", "-c",
                       "ulimit -n " + std::to_string(limit) + " && exec " QUORREL_COMMAND
                       " -i 127.0.0.1 -p " + port});
  ASSERT_TRUE(testing_support::WaitForPort(std::stoi(port))) << server.Stderr();

  // Far more connections than descriptors: the rest wait in the backlog.
  std::vector<int> held;
  for (int i = 0; i < 64; ++i) held.push_back(Connect(std::stoi(port)));
  RawClient waiting(std::stoi(port));
  waiting.Send("GET / HTTP/1.1\r\nHost: q\r\n\r\n");
  std::this_thread::sleep_for(300ms);

  long cpu_before = CpuMillis(server.pid());
  std::this_thread::sleep_for(2s);
  long cpu_spent = CpuMillis(server.pid()) - cpu_before;
  EXPECT_LT(cpu_spent, 500) << "ms of CPU in 2 s out of descriptors: accept spins";
  ASSERT_FALSE(server.Wait(0ms).has_value()) << "the server ended: " << server.Stderr();
  EXPECT_EQ(waiting.ReadAnswer(200ms), "") << "answered without a descriptor to spare?";

  // Descriptors free up: the request that waited is answered, and new ones.
  for (int fd : held) ::close(fd);
  auto answer = Parse(waiting.ReadAnswer(10s));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(Parse(testing_support::Exchange(std::stoi(port), "GET /css/main.css HTTP/1.1\r\nHost: q\r\n"
                                                              "Connection: close\r\n\r\n")).status,
            200);
  EXPECT_EQ(server.Stderr(), "");
}

}  // namespace
