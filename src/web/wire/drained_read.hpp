// drained_read.hpp: socket reads that remember when a read emptied the
// socket, so that the next read waits for the reactor's event instead of
// trying first and finding nothing.
//
// Asio's epoll reactor tries every read at once unless the last read on the
// socket said the socket is exhausted, which its own reads say only at the
// end of the stream. So each request costs a read that fails with EAGAIN on
// each side: the browser's next request after the answer has gone, the
// player's answer right after the request. A read that got fewer bytes than
// it asked for has emptied the socket, and under edge-triggered epoll any
// later arrival raises a new event, so that read may say exhausted. One thing
// raises no new event: a peer's close that came with the last data before the
// event was taken. So a socket read this way is watched for EPOLLRDHUP as
// well, and a short read says exhausted only while the last event taken for
// the socket did not report a close. On a socket that is not watched the
// reads behave as Asio's own.
//
// This reaches into the reactor of Asio 1.26 (Boost 1.81), which every
// architecture's package builds with; drained_read.cpp refuses another.
#pragma once

#include "web/wire/asio.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace web {

// DrainingBuffer is the buffer of such a read: a buffer, and the reactor's
// record of the socket it is read from.
struct DrainingBuffer : asio::mutable_buffer {
  DrainingBuffer(asio::mutable_buffer buffer, const void* descriptor)
      : asio::mutable_buffer(buffer), descriptor(descriptor) {}
  const void* descriptor;
};

// WatchPeerClose registers an open socket for the peer's close (EPOLLRDHUP),
// so that its reads may mark it drained. Call it once, on the socket's own
// loop, before the first read; it costs one system call. False when the
// registration failed (the reads then behave as Asio's own).
bool WatchPeerClose(asio::ip::tcp::socket& socket);

// Drainable wraps a buffer for a read on the socket: pass it to the socket's
// async_read_some.
DrainingBuffer Drainable(asio::ip::tcp::socket& socket, asio::mutable_buffer buffer);

// QuietSinceDrained says that no event has come for the socket since a read
// marked it drained, so a read now would find nothing that the loop saw
// arrive. A cheaper check than a peek for a kept connection's close, with the
// same window: what arrives after the loop last looked. Call it on the
// socket's own loop.
bool QuietSinceDrained(asio::ip::tcp::socket& socket);

// ShortReadDrains says whether a read of fewer bytes than asked for from the
// socket with this reactor record has emptied it (false when unsure).
bool ShortReadDrains(const void* descriptor);

}  // namespace web

namespace boost::asio::detail {

// The read operation for a DrainingBuffer, defined in drained_read.cpp.
template <>
reactor_op::status reactive_socket_recv_op_base<web::DrainingBuffer>::do_perform(reactor_op* base);

}  // namespace boost::asio::detail
