// socket_pair.hpp: the two ends of a real loopback TCP connection, made
// synchronously on one event loop.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace testing_support {

struct SocketPair {
  explicit SocketPair(boost::asio::io_context& ioc) : connected(ioc), accepted(ioc) {
    using tcp = boost::asio::ip::tcp;
    tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    connected.connect(acceptor.local_endpoint());
    acceptor.accept(accepted);
  }
  boost::asio::ip::tcp::socket connected;  // the end that connected
  boost::asio::ip::tcp::socket accepted;   // the end the listener accepted
};

}  // namespace testing_support
