// socket_write.hpp: writing to a socket without a trip through the event
// loop when the kernel takes every byte at once, as it nearly always does
// for an answer or a request of a few kilobytes.
#pragma once

#include "web/handler.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <span>

namespace web {

// WriteAll writes every byte of buffers. It sends what the socket takes now
// and waits for room only for the rest, so a write that fits costs one
// system call and resumes the caller at once; the cancellation of the
// caller, if any, reaches only that wait. Puts the socket into non-blocking
// mode (once per connection).
asio::awaitable<std::tuple<error_code, std::size_t>> WriteAll(
    asio::ip::tcp::socket& socket, std::span<const asio::const_buffer> buffers);

}  // namespace web
