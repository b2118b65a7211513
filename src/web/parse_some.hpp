// parse_some.hpp: feeding a Beast parser from a socket, parsing what is
// already buffered before reading more. Beast's own asynchronous reads post
// their completion through the event loop when the buffer alone sufficed,
// which costs a turn of the loop (and a system call) per call.
#pragma once

#include "web/handler.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

namespace web {

// ParseSome is Beast's http::async_read_some: it parses the buffered bytes
// and reads from the socket only while the parser needs more, then gives the
// parser's verdict (need_buffer included). The socket's end gives
// end_of_stream before any byte of a message, else what put_eof says. The
// read takes no cancellation from the caller.
template <bool isRequest>
asio::awaitable<error_code> ParseSome(asio::ip::tcp::socket& socket,
                                      boost::beast::flat_buffer& buffer,
                                      http::basic_parser<isRequest>& parser);

// ParseHeader parses until the parser has a whole header.
template <bool isRequest>
asio::awaitable<error_code> ParseHeader(asio::ip::tcp::socket& socket,
                                        boost::beast::flat_buffer& buffer,
                                        http::basic_parser<isRequest>& parser);

extern template asio::awaitable<error_code> ParseSome(asio::ip::tcp::socket&,
                                                      boost::beast::flat_buffer&,
                                                      http::basic_parser<true>&);
extern template asio::awaitable<error_code> ParseSome(asio::ip::tcp::socket&,
                                                      boost::beast::flat_buffer&,
                                                      http::basic_parser<false>&);
extern template asio::awaitable<error_code> ParseHeader(asio::ip::tcp::socket&,
                                                        boost::beast::flat_buffer&,
                                                        http::basic_parser<true>&);
extern template asio::awaitable<error_code> ParseHeader(asio::ip::tcp::socket&,
                                                        boost::beast::flat_buffer&,
                                                        http::basic_parser<false>&);

}  // namespace web
