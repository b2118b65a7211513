// socket_send.cpp: whole sends, and a corked send ended by the shutdown.
#include "support/socket_send.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace testing_support {

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool SendWithEnd(int fd, std::string_view bytes) {
  int on = 1;
  // Held back while corked, the bytes leave with the FIN that shutdown adds.
  if (::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on) != 0) return false;
  return SendAll(fd, bytes) && ::shutdown(fd, SHUT_WR) == 0;
}

}  // namespace testing_support
