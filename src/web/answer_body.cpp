// answer_body.cpp: reading an answer's body off its connection.
#include "web/answer_body.hpp"

#include "web/parse_some.hpp"

namespace web::detail {

namespace {

// ConnectionBody reads an answer's body off its connection and gives the
// connection back to the pool once the answer has been read to its end.
class ConnectionBody : public ResponseBodyReader {
 public:
  ConnectionBody(std::unique_ptr<Conn> conn, std::unique_ptr<ResponseParser> parser,
                 IdlePool& pool, PoolLimits limits, bool keep_alive)
      : conn_(std::move(conn)),
        parser_(std::move(parser)),
        pool_(pool),
        limits_(limits),
        keep_alive_(keep_alive) {
    if (parser_->is_done()) Finish();
  }
  ~ConnectionBody() override { Close(); }

  asio::awaitable<std::tuple<error_code, std::size_t>> ReadSome(
      asio::mutable_buffer buffer) override {
    if (failure_) co_return std::tuple{failure_, std::size_t{0}};
    if (finished_ || buffer.size() == 0) co_return std::tuple{error_code{}, std::size_t{0}};
    if (!conn_) co_return std::tuple{error_code(asio::error::not_connected), std::size_t{0}};
    for (;;) {
      auto& body = parser_->get().body();
      body.data = buffer.data();
      body.size = buffer.size();
      body.more = true;
      error_code ec;
      if (!ParseBuffered(conn_->buffer, *parser_, ec)) {
        ec = co_await ParseSome(conn_->socket, conn_->buffer, *parser_, true);
      }
      std::size_t got = buffer.size() - parser_->get().body().size;
      parser_->get().body().data = nullptr;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        // An answer that breaks off is an error, never an early end.
        failure_ = ec == http::error::end_of_stream ? error_code(http::error::partial_message) : ec;
        Drop();
        if (got == 0) co_return std::tuple{failure_, std::size_t{0}};
        co_return std::tuple{error_code{}, got};
      }
      if (parser_->is_done()) Finish();
      if (got > 0 || finished_) co_return std::tuple{error_code{}, got};
    }
  }

  void Close() override {
    if (!finished_) Drop();
  }

  bool Done() const override { return finished_; }

 private:
  void Finish() {
    finished_ = true;
    if (!conn_) return;
    // Bytes past the end of the answer were never asked for: such a
    // connection cannot be trusted with the next request.
    if (keep_alive_ && conn_->buffer.size() == 0) {
      pool_.Put(std::move(conn_), limits_);
    }
    Drop();
  }

  void Drop() {
    if (!conn_) return;
    error_code ignored;
    conn_->socket.close(ignored);
    conn_.reset();
  }

  std::unique_ptr<Conn> conn_;
  std::unique_ptr<ResponseParser> parser_;
  IdlePool& pool_;
  PoolLimits limits_;
  bool keep_alive_;
  bool finished_ = false;
  error_code failure_;
};

}  // namespace

ClientResponse MakeResponse(std::unique_ptr<Conn> conn, std::unique_ptr<ResponseParser> parser,
                            IdlePool& pool, PoolLimits limits, bool close_after) {
  ClientResponse response;
  auto& message = parser->get();
  response.status = message.result_int();
  response.reason = std::string(message.reason());
  // The parser's view, not the header's: it also knows a body that ends
  // only when the peer closes, which leaves nothing to pool.
  bool keep_alive = parser->keep_alive() && !close_after;
  // The parser needs none of the fields to read the body (trailers, if
  // any, land in the emptied ones).
  response.header = std::move(static_cast<http::fields&>(message));
  auto raw = std::make_shared<ConnectionBody>(std::move(conn), std::move(parser), pool, limits,
                                              keep_alive);
  response.body = raw;
  response.raw_body = std::move(raw);
  return response;
}

}  // namespace web::detail
