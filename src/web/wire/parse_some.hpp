// parse_some.hpp: feeding a Beast parser from a socket, parsing what is
// already buffered before reading more. Beast's own asynchronous reads post
// their completion through the event loop when the buffer alone sufficed,
// which costs a turn of the loop (and a system call) per call.
#pragma once

#include "web/wire/asio.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace web {

// ParseBuffered feeds the parser the buffered bytes, without reading. True
// when that settled it, ec then being the parser's verdict (need_buffer
// included); false when the parser needs more bytes than are buffered.
template <bool isRequest>
bool ParseBuffered(boost::beast::flat_buffer& buffer, http::basic_parser<isRequest>& parser,
                   error_code& ec) {
  if (buffer.size() == 0) return false;
  ec = {};
  buffer.consume(parser.put(buffer.data(), ec));
  if (ec != http::error::need_more) return true;
  ec = {};
  return false;
}

// ParseSome is Beast's http::async_read_some: it parses the buffered bytes
// and reads from the socket only while the parser needs more, then gives the
// parser's verdict (need_buffer included). Before a header is whole it stops
// once it is. The socket's end gives end_of_stream before any byte of a
// message, else what put_eof says. The read takes no cancellation from the
// caller. read_first says that the parser has just declined the buffered
// bytes (ParseBuffered gave false): Beast must not be offered them again
// without more, so the first step is then a read.
template <bool isRequest>
asio::awaitable<error_code> ParseSome(asio::ip::tcp::socket& socket,
                                      boost::beast::flat_buffer& buffer,
                                      http::basic_parser<isRequest>& parser,
                                      bool read_first = false);

extern template asio::awaitable<error_code> ParseSome(asio::ip::tcp::socket&,
                                                      boost::beast::flat_buffer&,
                                                      http::basic_parser<true>&, bool);
extern template asio::awaitable<error_code> ParseSome(asio::ip::tcp::socket&,
                                                      boost::beast::flat_buffer&,
                                                      http::basic_parser<false>&, bool);

}  // namespace web
