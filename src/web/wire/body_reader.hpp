// body_reader.hpp: BodyReader, a body stream as both directions see it: the
// request body the server reads from the browser, the body the client sends
// and the response body it reads back.
#pragma once

#include "web/wire/asio.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>

namespace web {

// BodyReader is a byte stream, read once from start to end.
class BodyReader {
 public:
  virtual ~BodyReader() = default;

  // ReadSome reads at least one and at most buffer.size() bytes, waiting for
  // them if need be. At the end of the stream it gives 0 bytes and no error;
  // a stream that breaks off gives an error.
  virtual asio::awaitable<std::tuple<error_code, std::size_t>> ReadSome(
      asio::mutable_buffer buffer) = 0;

  // ReadNow is ReadSome for a read that needs no wait, as a plain call: true
  // when it settled the read (ec and n then say what ReadSome would have),
  // false when bytes must be waited for and ReadSome must make the read;
  // nothing was read then. A stream that never knows says false.
  virtual bool ReadNow(asio::mutable_buffer, error_code&, std::size_t&) { return false; }

  // NoBody is true only for the server's stream of a request that arrived
  // without a body: the stream is empty, and known to be before any read.
  virtual bool NoBody() const { return false; }

  // KnownLength is the byte count when it is known before reading (in-memory
  // buffers); other streams have none.
  virtual std::optional<std::uint64_t> KnownLength() const { return std::nullopt; }

  // Remaining is the count of bytes still to come when the stream's own
  // framing tells it (a response's Content-Length, say), while it is read;
  // none when unknown. Unlike KnownLength, it says nothing about how the
  // stream would be sent.
  virtual std::optional<std::uint64_t> Remaining() const { return std::nullopt; }

  // AtEnd is true when the stream is known to be at its end, so that the
  // next read would give 0 bytes at once: a sender can finish its message in
  // the same write as the last piece. False when unknown.
  virtual bool AtEnd() const { return false; }

  // Reopen gives a fresh reader over the same bytes from the start, for a
  // request that must be sent again (a 307 or 308 redirect); null when the
  // stream cannot be read again.
  virtual std::shared_ptr<BodyReader> Reopen() const { return nullptr; }
};

}  // namespace web
