// request_body.cpp: writing the request, and the first-byte probe.
#include "web/client/request_body.hpp"

#include "web/wire/socket_write.hpp"
#include "web/wire/unbound.hpp"

#include <charconv>
#include <cstring>
#include <span>

namespace web::detail {

namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

RoundTripError WriteFailure(const error_code& ec) { return RoundTripError{"write: " + ec.message()}; }

RoundTripError ShortBody(std::uint64_t remaining) {
  return RoundTripError{
      "request body ended " + std::to_string(remaining) + " bytes short of its Content-Length", true};
}

// Piece is a piece of the request as buffers: the header first when `head`
// is given, then data in the body's framing, and the last chunk when `last`.
class Piece {
 public:
  Piece(const std::string_view* head, Framing framing, asio::const_buffer data, bool last) {
    if (head) parts_[count_++] = asio::buffer(head->data(), head->size());
    if (framing == Framing::chunked && data.size() > 0) {
      char* end = std::to_chars(size_line_, size_line_ + sizeof size_line_ - 2, data.size(), 16).ptr;
      *end++ = '\r';
      *end++ = '\n';
      parts_[count_++] = asio::buffer(size_line_, static_cast<std::size_t>(end - size_line_));
      parts_[count_++] = data;
      parts_[count_++] = asio::buffer("\r\n", 2);
    } else if (data.size() > 0) {
      parts_[count_++] = data;
    }
    if (framing == Framing::chunked && last) parts_[count_++] = asio::buffer("0\r\n\r\n", 5);
  }
  Piece(const Piece&) = delete;  // parts_ may point into size_line_
  Piece& operator=(const Piece&) = delete;

  std::span<const asio::const_buffer> buffers() const { return {parts_.data(), count_}; }

 private:
  char size_line_[24];
  std::array<asio::const_buffer, 5> parts_{};
  std::size_t count_ = 0;
};

// WriteRestOf finishes a piece that WriteNow could not send whole.
asio::awaitable<error_code> WriteRestOf(tcp::socket& socket, const Piece& piece, std::size_t sent) {
  auto [ec, n] = co_await WriteRest(socket, piece.buffers(), sent);
  co_return ec;
}

}  // namespace

RoundTripError BodyFailure(const error_code& ec) {
  return RoundTripError{"reading the request body: " + ec.message(), true};
}

asio::awaitable<void> Probe(std::shared_ptr<FirstByte> probe, std::shared_ptr<BodyReader> body) {
  auto [ec, n] = co_await body->ReadSome(asio::buffer(probe->bytes));
  probe->ec = ec;
  probe->n = n;
  probe->done = true;
  probe->wake.cancel();
}

asio::awaitable<bool> AwaitProbe(FirstByte& probe, Clock::duration limit) {
  if (!probe.done) {
    if (limit == Clock::duration::max()) {
      probe.wake.expires_at(Clock::time_point::max());
    } else {
      probe.wake.expires_after(limit);
    }
    co_await probe.wake.async_wait(Unbound());
  }
  co_return probe.done;
}

bool WriteHeadNow(tcp::socket& socket, std::string_view head, std::size_t& sent,
                  std::optional<RoundTripError>& failure) {
  const asio::const_buffer buffer(head.data(), head.size());
  error_code ec;
  if (!WriteNow(socket, std::span(&buffer, 1), sent, ec)) return false;
  if (ec) failure = WriteFailure(ec);
  return true;
}

asio::awaitable<void> WriteHeadRest(tcp::socket& socket, std::string_view head, std::size_t sent,
                                    std::optional<RoundTripError>& failure) {
  const asio::const_buffer buffer(head.data(), head.size());
  auto [ec, n] = co_await WriteRest(socket, std::span(&buffer, 1), sent);
  if (ec) failure = WriteFailure(ec);
}

asio::awaitable<std::optional<RoundTripError>> SendRequest(
    tcp::socket& socket, std::string_view head, Framing framing, std::uint64_t length,
    BodyReader* body, FirstByte* probe, std::optional<CopyBuffer>& chunk, bool& body_started) {
  // Each piece goes out at once when the kernel takes it whole, as it
  // nearly always does: only the rest of one waits, in a frame of its own.
  std::size_t sent = 0;
  error_code ec;
  if (!chunk) chunk.emplace();
  const std::string_view* header = &head;
  std::uint64_t remaining = length;
  for (bool first = true;; first = false) {
    std::size_t n = 0;
    error_code rec;
    if (first && probe) {
      co_await AwaitProbe(*probe, Clock::duration::max());
      rec = probe->ec;
      n = probe->n;
      if (n > 0) std::memcpy(chunk->data(), probe->bytes.data(), n);
    } else {
      std::size_t want = chunk->size();
      if (framing == Framing::length) {
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, remaining));
      }
      std::tie(rec, n) = co_await body->ReadSome(asio::buffer(chunk->data(), want));
    }
    if (n > 0) body_started = true;
    // Close without the last chunk: the peer must see an unfinished
    // request, never a complete one.
    if (rec) co_return BodyFailure(rec);
    bool last;
    if (framing == Framing::length) {
      if (n == 0) co_return ShortBody(remaining);
      remaining -= n;
      last = remaining == 0;
    } else {
      // A stream known to be at its end gets its last chunk in the same
      // write, so the peer sees the whole request at once.
      last = n == 0 || body->AtEnd();
    }
    {
      Piece piece(header, framing, asio::buffer(chunk->data(), n), last);
      sent = 0;
      if (!WriteNow(socket, piece.buffers(), sent, ec)) ec = co_await WriteRestOf(socket, piece, sent);
    }
    if (ec) co_return WriteFailure(ec);
    header = nullptr;
    if (last) co_return std::nullopt;
  }
}

}  // namespace web::detail
