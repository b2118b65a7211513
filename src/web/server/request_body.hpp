// request_body.hpp: the request body as a stream read from the connection.
#pragma once

#include "web/server/handler.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

namespace web {

// RequestParser is Beast's parser of a request, keeping its fields in a
// RequestFields list (trailers of a chunked body too) rather than in Beast's
// fields, which also sort them by name for lookups that nothing makes.
class RequestParser : public http::request_parser<http::buffer_body, ArenaAllocator<char>> {
 public:
  explicit RequestParser(Arena& arena)
      : parser(std::piecewise_construct, std::make_tuple(),
               std::make_tuple(ArenaAllocator<char>(&arena))),
        fields_(&arena) {}

  const RequestFields& fields() const { return fields_; }

 private:
  void on_field_impl(http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, error_code&) override {
    fields_.Add(name, name_string, value);
  }

  RequestFields fields_;
};

// ConnectionBodyReader reads the body of the request whose header parser has
// read, straight into the caller's buffer. The first read answers an
// "Expect: 100-continue" with "100 Continue".
class ConnectionBodyReader : public BodyReader {
 public:
  ConnectionBodyReader(asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                       RequestParser& parser, bool expect_continue);

  asio::awaitable<std::tuple<error_code, std::size_t>> ReadSome(
      asio::mutable_buffer buffer) override;
  bool NoBody() const override { return no_body_; }

  // Done tells whether the whole body has been read.
  bool Done() const { return parser_.is_done(); }
  bool AtEnd() const override { return Done(); }
  // Failed tells whether reading the body broke off; the connection is then unusable.
  bool Failed() const { return bool(failure_); }
  // ContinuePending tells whether the client waits for "100 Continue" that was never sent.
  bool ContinuePending() const { return expect_continue_; }

 private:
  asio::ip::tcp::socket& socket_;
  boost::beast::flat_buffer& buffer_;
  RequestParser& parser_;
  bool expect_continue_;
  bool no_body_;
  error_code failure_;
};

}  // namespace web
