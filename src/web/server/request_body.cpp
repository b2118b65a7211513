// request_body.cpp: reading a request body through Beast's parser.
#include "web/server/request_body.hpp"

#include "web/wire/parse_some.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace web {

// Each ReadSome lends the caller's buffer to the parser and tries the bytes already buffered
// before it awaits ParseSome. Socket, buffer and parser are borrowed and must outlive the reader,
// and the header must be parsed before construction, as no_body_ is taken here. The first failure
// stays in failure_ and ends later reads.
ConnectionBodyReader::ConnectionBodyReader(asio::ip::tcp::socket& socket,
                                           boost::beast::flat_buffer& buffer,
                                           RequestParser& parser, bool expect_continue)
    : socket_(socket),
      buffer_(buffer),
      parser_(parser),
      expect_continue_(expect_continue),
      // No Transfer-Encoding and no or a zero Content-Length: Beast's parser
      // is already done after the header.
      no_body_(parser.is_done()) {
  if (no_body_) expect_continue_ = false;
}

asio::awaitable<std::tuple<error_code, std::size_t>> ConnectionBodyReader::ReadSome(
    asio::mutable_buffer buffer) {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  if (failure_) co_return std::tuple{failure_, std::size_t{0}};
  // An empty buffer gives zero bytes without error, just like the end of the body; Done tells them
  // apart.
  if (parser_.is_done() || buffer.size() == 0) co_return std::tuple{error_code{}, std::size_t{0}};
  if (expect_continue_) {
    expect_continue_ = false;
    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue, sizeof kContinue - 1), tuple);
    if (ec) {
      failure_ = ec;
      co_return std::tuple{ec, std::size_t{0}};
    }
  }
  for (;;) {
    auto& body = parser_.get().body();
    body.data = buffer.data();
    body.size = buffer.size();
    body.more = true;
    error_code ec;
    if (!ParseBuffered(buffer_, parser_, ec)) ec = co_await ParseSome(socket_, buffer_, parser_, true);
    // The parser leaves the unfilled room in size: 4096 offered and 1000 left means 3096 got.
    std::size_t got = buffer.size() - parser_.get().body().size;
    parser_.get().body().data = nullptr;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      // A body that breaks off is an error, never an early end.
      failure_ = ec == http::error::end_of_stream ? error_code(http::error::partial_message) : ec;
      // Bytes that came before the failure are handed over first; the next call reports failure_.
      if (got == 0) co_return std::tuple{failure_, std::size_t{0}};
    }
    if (got > 0) co_return std::tuple{error_code{}, got};
    // A pass may consume only chunk framing, so go round again: zero bytes would look like the
    // end.
    if (parser_.is_done()) co_return std::tuple{error_code{}, std::size_t{0}};
  }
}

}  // namespace web
