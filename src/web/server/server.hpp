// server.hpp: the HTTP/1.1 server: listening, the accept loop and one
// coroutine per connection. Handlers are in handler.hpp, routing in mux.hpp.
#pragma once

#include "web/server/handler.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace web {

// ListenError says which step failed, worded like "listen tcp ADDR: CAUSE".
struct ListenError {
  std::string text;
};

// SplitHostPort splits "host:port", "[v6]:port" or ":port"; the error text
// names what is wrong with the address.
std::variant<std::pair<std::string, std::string>, ListenError> SplitHostPort(std::string_view address);

// Listen opens a listening socket on address ("host:port"; an empty host is
// every address of the machine, IPv4 and IPv6; a host name is resolved and
// its first address taken).
std::variant<asio::ip::tcp::acceptor, ListenError> Listen(asio::io_context& ioc,
                                                          std::string_view address);

// Serve accepts connections until accepting fails for a reason other than a
// temporary shortage (out of descriptors or memory, which pauses and retries).
// Each connection is served on one of workers, dealt in fills (see
// loop_dealer.hpp), each of them an io_context run by one thread, so that a
// connection's steps never hop between threads; without workers, each gets
// a strand of the acceptor's executor. It returns the error that ended it.
asio::awaitable<error_code> Serve(asio::ip::tcp::acceptor& acceptor, Handler handler,
                                  std::vector<asio::any_io_executor> workers = {});

// ServeConnection serves the requests of one connection, one after another.
asio::awaitable<void> ServeConnection(asio::ip::tcp::socket socket, const Handler& handler);

}  // namespace web
