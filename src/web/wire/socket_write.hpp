// socket_write.hpp: writing to a socket without a trip through the event
// loop when the kernel takes every byte at once, as it nearly always does
// for a response or a request of a few kilobytes.
#pragma once

#include "web/wire/asio.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <span>

namespace web {

// WriteNow sends what the socket takes at once, without waiting, and adds
// the bytes taken to sent. True when that settled the write: every byte went
// out, or ec says why not; false when the rest must wait for room
// (WriteRest). Puts the socket into non-blocking mode (once per connection).
bool WriteNow(asio::ip::tcp::socket& socket, std::span<const asio::const_buffer> buffers,
              std::size_t& sent, error_code& ec);

// WriteRest writes buffers from byte `sent` on, waiting for room as need be,
// and gives the bytes of buffers written in all. The cancellation of the
// caller, if any, reaches this wait.
asio::awaitable<std::tuple<error_code, std::size_t>> WriteRest(
    asio::ip::tcp::socket& socket, std::span<const asio::const_buffer> buffers, std::size_t sent);

}  // namespace web
