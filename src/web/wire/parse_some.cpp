// parse_some.cpp: Beast's read loop with a synchronous first parse.
#include "web/wire/parse_some.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/read_size.hpp>

namespace web {

template <bool isRequest>
asio::awaitable<error_code> ParseSome(asio::ip::tcp::socket& socket,
                                      boost::beast::flat_buffer& buffer,
                                      http::basic_parser<isRequest>& parser,
                                      bool read_first) {
  constexpr std::size_t kMaxRead = 65536;  // as Beast reads
  bool declined = read_first;  // the parser needs more than is buffered
  for (;;) {
    // Once Beast has declined the size line of a chunked body's last chunk,
    // it asserts that it is offered at least 5 bytes (the last chunk and
    // the final line): the rest of a chunked body is never shorter.
    bool offer = !declined || !(parser.is_header_done() && parser.chunked() && buffer.size() < 5);
    if (offer) {
      error_code ec;
      if (ParseBuffered(buffer, parser, ec)) co_return ec;
      declined = buffer.size() > 0;
    }
    std::size_t size = boost::beast::read_size(buffer, kMaxRead);
    if (size == 0) co_return http::error::buffer_overflow;
    auto [ec, n] = co_await socket.async_read_some(
        buffer.prepare(size),
        asio::bind_cancellation_slot(asio::cancellation_slot(),
                                     asio::as_tuple(asio::use_awaitable)));
    buffer.commit(n);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      error_code end;
      parser.put_eof(end);
      co_return end;
    }
    if (ec) co_return ec;
  }
}

template asio::awaitable<error_code> ParseSome(asio::ip::tcp::socket&, boost::beast::flat_buffer&,
                                               http::basic_parser<true>&, bool);
template asio::awaitable<error_code> ParseSome(asio::ip::tcp::socket&, boost::beast::flat_buffer&,
                                               http::basic_parser<false>&, bool);

}  // namespace web
