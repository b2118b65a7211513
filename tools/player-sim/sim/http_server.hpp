// http_server.hpp: the simulator's HTTP/1.1 side: listening, one coroutine per connection, held answers.
#pragma once

#include "sim/service.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string>

namespace sim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// HeldAnswers parks requests whose answers are held back until ReleaseAll.
class HeldAnswers {
 public:
  explicit HeldAnswers(asio::any_io_executor executor);

  asio::awaitable<void> Wait();
  // ReleaseAll wakes every waiting request and returns how many there were.
  std::size_t ReleaseAll();

 private:
  asio::steady_timer gate_;  // never expires; cancelling it opens the gate
};

// Listen opens, binds and listens on endpoint. On failure it returns a
// closed acceptor, fills ec and names the failed step in step.
tcp::acceptor Listen(asio::any_io_executor executor, const tcp::endpoint& endpoint, boost::system::error_code& ec,
                     std::string& step);

// Serve accepts connections until the acceptor is closed. Each connection
// reads requests one after another (keep-alive), answers through service,
// and closes on malformed HTTP; a body over 1 MiB gets 413 and a close.
asio::awaitable<void> Serve(tcp::acceptor acceptor, Service& service, HeldAnswers& held);

}  // namespace sim
