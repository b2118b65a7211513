// response_writer.hpp: the server's ResponseWriter over a connection. It
// buffers small responses so that they can go out with a Content-Length, sends
// larger ones chunked (HTTP/1.1) or until close (HTTP/1.0), and writes large
// buffers straight from the caller's memory.
#pragma once

#include "web/server/handler.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>

namespace web {

class ConnectionWriter : public ResponseWriter {
 public:
  // Responses buffered whole, up to this many bytes, get a Content-Length.
  static constexpr std::size_t kBufferLimit = 4096;

  // The response's fields are kept in arena, which must outlive the writer.
  ConnectionWriter(asio::ip::tcp::socket& socket, std::string& scratch, Arena& arena,
                   unsigned version, bool head, bool keep_alive);

  ResponseFields& Header() override { return header_; }
  void WriteHeader(unsigned status) override;
  asio::awaitable<error_code> Write(asio::const_buffer data) override;
  bool WriteBuffered(asio::const_buffer data) override;
  asio::mutable_buffer BufferRoom(std::size_t n) override;
  asio::awaitable<error_code> Flush() override;

  // FinishNow ends the response after the handler returned: it sends what is
  // buffered, or the last chunk. True when that settled it (ec says how),
  // false when FinishRest must send the rest; the usual response leaves at
  // once and costs no coroutine of its own.
  bool FinishNow(error_code& ec);
  asio::awaitable<error_code> FinishRest();

  // CloseAfter marks the connection to be closed once this response is sent
  // (it says "Connection: close" if the header has not gone out yet).
  void CloseAfter() { keep_alive_ = false; }
  // KeepAlive tells whether the connection can carry another request.
  bool KeepAlive() const { return keep_alive_ && !broken_; }
  bool HeaderSent() const { return committed_; }

 private:
  bool BodyAllowed() const;
  bool Buffers(std::size_t n) const;  // n more body bytes can be buffered
  // Framing is what DecideFraming found for the head's own lines.
  struct Framing {
    std::optional<std::uint64_t> length_field;  // a Content-Length of the writer's own
    bool has_date = false;                      // the handler set a Date
  };
  // Commit decides the framing and writes the head's text into scratch_;
  // final says the handler has returned, so what is buffered is the whole body.
  void Commit(bool final);
  // DecideFraming settles declared_length_, chunked_ and keep_alive_, and
  // takes out the handler's framing fields that cannot stand.
  Framing DecideFraming(bool final);
  void WriteHead(const Framing& framing);
  asio::awaitable<error_code> Send(asio::const_buffer a, asio::const_buffer b = {},
                                   asio::const_buffer c = {});
  // SendNow sends what the socket takes at once: true when that settled it
  // (ec says how), false when the rest, from byte `sent`, must go with
  // SendRest. The last write of a response nearly always goes at once, and
  // then costs no coroutine of its own.
  bool SendNow(std::span<const asio::const_buffer> buffers, std::size_t& sent, error_code& ec);
  // HeadAndBuffered is the header text and the body bytes buffered after it.
  std::array<asio::const_buffer, 2> HeadAndBuffered() const {
    return {asio::buffer(scratch_), asio::buffer(buffered_, buffered_size_)};
  }
  asio::awaitable<error_code> SendRest(std::span<const asio::const_buffer> buffers,
                                       std::size_t sent);

  asio::ip::tcp::socket& socket_;
  std::string& scratch_;  // header text, reused between responses
  ResponseFields header_;
  Arena& arena_;
  // Body bytes buffered before the header is sent: buffered_size_ of them in
  // buffered_, kBufferLimit bytes from the arena once anything is buffered.
  char* buffered_ = nullptr;
  std::size_t buffered_size_ = 0;
  std::optional<std::uint64_t> declared_length_;
  std::uint64_t sent_ = 0;  // body bytes sent after the header
  std::uint64_t dropped_ = 0;  // body bytes of a HEAD response, counted only
  unsigned version_;
  unsigned status_ = 0;
  bool head_;
  bool keep_alive_;
  bool committed_ = false;
  bool chunked_ = false;
  bool broken_ = false;
  bool finishing_ = false;  // FinishNow sent the header and buffered bytes in part
  std::size_t finish_sent_ = 0;  // of which so many bytes
};

// DateNow is the current time as an HTTP date, computed once a second;
// DateAt the same for a time in seconds.
std::string_view DateNow();
std::string_view DateAt(std::time_t now);

}  // namespace web
