// hold_connections: a client for bench/resources. It opens many connections
// to a server on 127.0.0.1 and holds them, or asks one question with a time
// limit. Built by the script with the system compiler; not part of the build.
//
//   hold_connections hold PORT N [--request]
//     opens N connections (with --request each sends GET / and reads the
//     answer, so it is an idle keep-alive connection after a request), prints
//     "held N" and holds them until standard input closes; then prints how
//     many the server had closed meanwhile ("closed K") and exits.
//   hold_connections probe PORT LIMIT_MS
//     sends GET / on a new connection and prints "answered STATUS MS" or
//     "no answer MS" when nothing came within LIMIT_MS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int Connect(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";

// ReadAnswer reads one answer with a Content-Length (the page's index);
// gives its status, or 0 when none came within limit_ms.
int ReadAnswer(int fd, int limit_ms) {
  std::string got;
  auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    std::size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t at = got.find("Content-Length: ");
      std::size_t length = at == std::string::npos ? 0 : std::strtoull(got.c_str() + at + 16, nullptr, 10);
      if (got.size() >= end + 4 + length) return std::atoi(got.c_str() + 9);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return 0;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

int Hold(unsigned short port, int n, bool request) {
  std::vector<int> fds;
  fds.reserve(n);
  for (int i = 0; i < n; ++i) {
    int fd = Connect(port);
    if (fd < 0) {
      std::fprintf(stderr, "connection %d: %s\n", i, std::strerror(errno));
      return 1;
    }
    if (request) {
      if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size()) ||
          ReadAnswer(fd, 10000) != 200) {
        std::fprintf(stderr, "connection %d: no answer\n", i);
        return 1;
      }
    }
    fds.push_back(fd);
  }
  std::printf("held %d\n", n);
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  // A connection the server closed reads as end of stream at once.
  int closed = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      char buf[1];
      if (::recv(fd, buf, 1, MSG_DONTWAIT) <= 0) ++closed;
    }
    ::close(fd);
  }
  std::printf("closed %d\n", closed);
  return 0;
}

int Probe(unsigned short port, int limit_ms) {
  auto started = Clock::now();
  int fd = Connect(port);
  int status = 0;
  if (fd >= 0) {
    ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
    status = ReadAnswer(fd, limit_ms);
    ::close(fd);
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  if (status) {
    std::printf("answered %d %lld\n", status, static_cast<long long>(ms));
  } else {
    std::printf("no answer %lld\n", static_cast<long long>(ms));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "hold") {
    return Hold(static_cast<unsigned short>(std::atoi(args[1].c_str())), std::atoi(args[2].c_str()),
                args.size() > 3 && args[3] == "--request");
  }
  if (args.size() == 3 && args[0] == "probe") {
    return Probe(static_cast<unsigned short>(std::atoi(args[1].c_str())), std::atoi(args[2].c_str()));
  }
  std::fprintf(stderr, "usage: hold_connections hold PORT N [--request] | probe PORT LIMIT_MS\n");
  return 2;
}
