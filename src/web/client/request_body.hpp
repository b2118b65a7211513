// request_body.hpp: sending a request: its header with the body in its
// framing, piece by piece as the body is read, and the first-byte probe of
// a body stream of unknown length.
#pragma once

#include "web/wire/copy_buffer.hpp"
#include "web/client/request_head.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <optional>

namespace web::detail {

// FirstByte is the probe of a body stream's first bytes, for GET-like
// methods with a stream of unknown length.
struct FirstByte {
  explicit FirstByte(const asio::any_io_executor& ex) : wake(ex) {}
  asio::steady_timer wake;
  std::array<char, 4096> bytes;
  std::size_t n = 0;
  error_code ec;
  bool done = false;
};

// Probe reads the first bytes of body; on the same strand as its waiter.
asio::awaitable<void> Probe(std::shared_ptr<FirstByte> probe, std::shared_ptr<BodyReader> body);

// AwaitProbe waits until the probe is done or `limit` passed; true when done.
asio::awaitable<bool> AwaitProbe(FirstByte& probe, std::chrono::steady_clock::duration limit);

// BodyFailure is the error of a request body stream that broke off.
RoundTripError BodyFailure(const error_code& ec);

// WriteHeadNow sends a request without a body, its header alone, as far as
// the socket takes it at once: true when that settled it (failure says how
// it failed, if it did), false when the rest, from byte `sent`, must go with
// WriteHeadRest. A header nearly always goes at once, without a coroutine.
bool WriteHeadNow(asio::ip::tcp::socket& socket, std::string_view head, std::size_t& sent,
                  std::optional<RoundTripError>& failure);
asio::awaitable<void> WriteHeadRest(asio::ip::tcp::socket& socket, std::string_view head,
                                    std::size_t sent, std::optional<RoundTripError>& failure);

// SendRequest writes the header with the first piece of the body and each
// chunk as it comes, so a slow body reaches the peer while it is still being
// read; framing is length or chunked (a request without a body is its
// header alone: WriteHeadNow). The probe, when given, holds the body's
// first bytes. body_started tells whether bytes were taken from the body
// stream.
asio::awaitable<std::optional<RoundTripError>> SendRequest(
    asio::ip::tcp::socket& socket, std::string_view head, Framing framing, std::uint64_t length,
    BodyReader* body, FirstByte* probe, std::optional<CopyBuffer>& chunk, bool& body_started);

}  // namespace web::detail
