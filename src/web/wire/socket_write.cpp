// socket_write.cpp: a non-blocking send first, the asynchronous write for
// what did not fit.
#include "web/wire/socket_write.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <vector>

namespace web {

bool WriteNow(asio::ip::tcp::socket& socket, std::span<const asio::const_buffer> buffers,
              std::size_t& sent, error_code& ec) {
  std::size_t total = 0;
  for (const auto& b : buffers) total += b.size();
  ec = {};
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  if (ec) return true;
  sent += socket.write_some(buffers, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    return false;
  }
  return ec || sent == total;
}

asio::awaitable<std::tuple<error_code, std::size_t>> WriteRest(
    asio::ip::tcp::socket& socket, std::span<const asio::const_buffer> buffers, std::size_t sent) {
  // The pieces not sent, the first of them cut where the send ended.
  std::vector<asio::const_buffer> rest;
  std::size_t skip = sent;
  for (const auto& b : buffers) {
    if (skip >= b.size()) {
      skip -= b.size();
      continue;
    }
    rest.push_back(b + skip);
    skip = 0;
  }
  auto [ec, n] = co_await asio::async_write(socket, rest, asio::as_tuple(asio::use_awaitable));
  co_return std::tuple{ec, sent + n};
}

}  // namespace web
