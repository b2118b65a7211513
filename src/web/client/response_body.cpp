// response_body.cpp: reading a response's body off its connection.
#include "web/client/response_body.hpp"

#include "web/wire/parse_some.hpp"
#include "web/wire/unbound.hpp"

#include <algorithm>
#include <optional>

namespace web::detail {

namespace {

// A body copied in large pieces is read in pieces as large, up to this: a
// 1 MiB response then takes 16 reads rather than 64.
constexpr std::size_t kLargeRead = 64 * 1024;

// ConnectionBody reads a response's body off its connection and gives the
// connection back (to its hold or the pool) once the response has been read to
// its end.
class ConnectionBody : public ResponseBodyReader {
 public:
  ConnectionBody(std::unique_ptr<Conn> conn, ParserPtr parser,
                 const GiveBack& give_back, bool keep_alive)
      : conn_(std::move(conn)),
        parser_(std::move(parser)),
        give_back_(give_back),
        keep_alive_(keep_alive) {
    if (parser_->is_done()) Finish();
  }
  ~ConnectionBody() override { Close(); }

  bool ReadNow(asio::mutable_buffer buffer, error_code& ec, std::size_t& n) override {
    n = 0;
    if (failure_) {
      ec = failure_;
      return true;
    }
    ec = {};
    if (finished_ || buffer.size() == 0) return true;
    if (!conn_) {
      ec = asio::error::not_connected;
      return true;
    }
    // A body of known length whose buffered bytes are used up is read
    // straight into the caller's buffer: the parser has checked the header
    // and its framing, and what is left of the body is a count of bytes.
    if (!direct_left_ && conn_->buffer.size() == 0 && !parser_->chunked()) {
      if (auto left = parser_->content_length_remaining()) direct_left_ = *left;
    }
    if (direct_left_) return false;
    return ParseNow(buffer, ec, n);
  }

  asio::awaitable<std::tuple<error_code, std::size_t>> ReadSome(
      asio::mutable_buffer buffer) override {
    error_code ec;
    std::size_t got = 0;
    if (ReadNow(buffer, ec, got)) co_return std::tuple{ec, got};
    if (direct_left_) co_return co_await ReadDirect(buffer);
    // Any other body read in large pieces comes in reads as large.
    auto& ahead = conn_->buffer;
    if (ahead.size() == 0 && buffer.size() > ahead.capacity() && ahead.capacity() < kLargeRead) {
      ahead.reserve(std::min(buffer.size(), kLargeRead));
    }
    for (;;) {
      Lend(buffer);
      ec = co_await ParseSome(conn_->socket, conn_->buffer, *parser_, true);
      if (Settle(buffer, ec, got)) co_return std::tuple{ec, got};
      if (ParseNow(buffer, ec, got)) co_return std::tuple{ec, got};
    }
  }

  void Close() override {
    if (!finished_) Drop();
  }

  bool Done() const override { return finished_; }

  std::optional<std::uint64_t> Remaining() const override {
    if (finished_) return 0;
    if (failure_ || !conn_ || parser_->chunked()) return std::nullopt;
    if (direct_left_) return *direct_left_;
    if (auto left = parser_->content_length_remaining()) return *left;
    return std::nullopt;
  }

 private:
  // Lend points the parser's body at buffer.
  void Lend(asio::mutable_buffer buffer) {
    auto& body = parser_->get().body();
    body.data = buffer.data();
    body.size = buffer.size();
    body.more = true;
  }

  // Settle takes back the buffer lent for a parse whose verdict is ec: true
  // when that settled the read (ec and got then say how), false when the
  // parser gave no bytes and needs more.
  bool Settle(asio::mutable_buffer buffer, error_code& ec, std::size_t& got) {
    got = buffer.size() - parser_->get().body().size;
    parser_->get().body().data = nullptr;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      // A response that breaks off is an error, never an early end.
      failure_ = ec == http::error::end_of_stream ? error_code(http::error::partial_message) : ec;
      Drop();
      ec = got == 0 ? failure_ : error_code{};
      return true;
    }
    if (parser_->is_done()) Finish();
    return got > 0 || finished_;
  }

  // ParseNow parses the buffered bytes into buffer: true when that settled
  // the read, false when the parser needs bytes still to come off the socket.
  bool ParseNow(asio::mutable_buffer buffer, error_code& ec, std::size_t& got) {
    for (;;) {
      Lend(buffer);
      ec = {};
      if (!ParseBuffered(conn_->buffer, *parser_, ec)) {
        // The parser declined the buffered bytes: whatever body bytes it
        // took on the way are the read, else the socket must give more.
        got = buffer.size() - parser_->get().body().size;
        parser_->get().body().data = nullptr;
        return got > 0;
      }
      if (Settle(buffer, ec, got)) return true;
    }
  }

  asio::awaitable<std::tuple<error_code, std::size_t>> ReadDirect(asio::mutable_buffer buffer) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), *direct_left_));
    auto [ec, got] = co_await conn_->socket.async_read_some(
        asio::buffer(buffer.data(), want), Unbound());
    if (got > 0) {
      *direct_left_ -= got;
      if (*direct_left_ == 0) Finish();
      co_return std::tuple{error_code{}, got};
    }
    // A response that breaks off is an error, never an early end.
    failure_ = !ec || ec == asio::error::eof ? error_code(http::error::partial_message) : ec;
    Drop();
    co_return std::tuple{failure_, std::size_t{0}};
  }

  void Finish() {
    finished_ = true;
    if (!conn_) return;
    // Bytes past the end of the response were never asked for: such a
    // connection cannot be trusted with the next request (Keep checks the
    // socket too).
    if (keep_alive_ && conn_->buffer.size() == 0) {
      // A kept connection keeps only the usual read-ahead.
      if (conn_->buffer.capacity() > Conn::kReadAhead) {
        conn_->buffer.shrink_to_fit();
        conn_->buffer.reserve(Conn::kReadAhead);
      }
      Keep(std::move(conn_), give_back_.hold, give_back_.hold_for, give_back_.limits);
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
  ParserPtr parser_;
  GiveBack give_back_;
  bool keep_alive_;
  bool finished_ = false;
  error_code failure_;
  std::optional<std::uint64_t> direct_left_;  // set once the body is read directly
};

}  // namespace

ParserPtr NewResponseParser(Arena* arena, bool all_fields) {
  static_assert(alignof(ResponseParser) <= alignof(std::max_align_t));
  void* place = arena ? arena->Allocate(sizeof(ResponseParser), alignof(ResponseParser))
                      : ::operator new(sizeof(ResponseParser));
  auto* parser = ::new (place) ResponseParser(arena, all_fields);
  return ParserPtr(parser, ParserDelete{arena == nullptr});
}

void MakeResponse(ClientResponse& response, std::unique_ptr<Conn> conn, ParserPtr parser,
                  const GiveBack& give_back, bool close_after) {
  auto& message = parser->get();
  response.status = message.result_int();
  response.reason.assign(message.reason().data(), message.reason().size());
  // The parser's view, not the header's: it also knows a body that ends
  // only when the peer closes, which leaves nothing to pool.
  bool keep_alive = parser->keep_alive() && !close_after;
  // The body reader lives with the response, in its fields' arena when they
  // have one.
  ArenaAllocator<ConnectionBody> allocator(message.get_allocator().arena());
  // The parser needs none of the fields to read the body (trailers, if
  // any, land in the emptied ones). A response of which none were kept (a
  // relay keeps next to none) has nothing to move.
  FieldList& fields = parser->fields();
  if (!fields.empty() || !response.header.empty()) response.header = std::move(fields);
  auto raw = std::allocate_shared<ConnectionBody>(allocator, std::move(conn), std::move(parser),
                                                  give_back, keep_alive);
  response.body = raw;
  response.raw_body = std::move(raw);
}

}  // namespace web::detail
