// request_body.cpp: writing the request, and the first-byte probe.
#include "web/client/request_body.hpp"

#include "web/wire/socket_write.hpp"
#include "web/wire/uncancellable.hpp"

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

// WritePiece writes a piece of the request: the header first when `head` is
// given, then data in the body's framing, and the last chunk when `last`.
asio::awaitable<error_code> WritePiece(tcp::socket& socket, const std::string* head, Framing framing,
                                       asio::const_buffer data, bool last) {
  char size_line[24];
  std::array<asio::const_buffer, 5> parts{};
  std::size_t count = 0;
  if (head) parts[count++] = asio::buffer(*head);
  if (framing == Framing::chunked && data.size() > 0) {
    char* end = std::to_chars(size_line, size_line + sizeof size_line - 2, data.size(), 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    parts[count++] = asio::buffer(size_line, static_cast<std::size_t>(end - size_line));
    parts[count++] = data;
    parts[count++] = asio::buffer("\r\n", 2);
  } else if (data.size() > 0) {
    parts[count++] = data;
  }
  if (framing == Framing::chunked && last) parts[count++] = asio::buffer("0\r\n\r\n", 5);
  std::span<const asio::const_buffer> buffers(parts.data(), count);
  std::size_t sent = 0;
  error_code ec;
  if (!WriteNow(socket, buffers, sent, ec)) {
    std::tie(ec, sent) = co_await WriteRest(socket, buffers, sent);
  }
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

asio::awaitable<std::optional<RoundTripError>> SendRequest(
    tcp::socket& socket, const std::string& head, Framing framing, std::uint64_t length,
    BodyReader* body, FirstByte* probe, std::optional<CopyBuffer>& chunk, bool& body_started) {
  if (framing == Framing::none) {
    if (auto ec = co_await WritePiece(socket, &head, framing, {}, true)) co_return WriteFailure(ec);
    co_return std::nullopt;
  }
  if (!chunk) chunk.emplace();
  const std::string* header = &head;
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
    if (auto ec = co_await WritePiece(socket, header, framing, asio::buffer(chunk->data(), n), last)) {
      co_return WriteFailure(ec);
    }
    header = nullptr;
    if (last) co_return std::nullopt;
  }
}

}  // namespace web::detail
