// response_writer.cpp: header framing and body writes of the server's responses.
#include "web/server/response_writer.hpp"

#include "web/wire/head_text.hpp"
#include "web/wire/socket_write.hpp"

#include <boost/beast/http/status.hpp>

#include <array>
#include <charconv>
#include <cstring>
#include <ctime>

namespace web {
namespace {

void AppendNumber(std::string& out, std::uint64_t n, int base = 10) {
  char buf[24];
  // Decimal has a conversion of its own, two digits a step; a base given at
  // run time takes the general one, a division a digit.
  auto [end, _] = base == 10 ? std::to_chars(buf, buf + sizeof buf, n)
                             : std::to_chars(buf, buf + sizeof buf, n, base);
  out.append(buf, static_cast<std::size_t>(end - buf));
}

// HasLength tells whether the handler set a Content-Length.
bool HasLength(const ResponseFields& fields) {
  for (const auto& f : fields) {
    if (f.name() == http::field::content_length) return true;
  }
  return false;
}

// Decimal writes n in decimal into text, which has room for any, and gives
// its length.
std::size_t Decimal(char (&text)[24], std::uint64_t n) {
  return static_cast<std::size_t>(std::to_chars(text, text + sizeof text, n).ptr - text);
}

}  // namespace

std::string_view DateNow() { return DateAt(std::time(nullptr)); }

std::string_view DateAt(std::time_t now) {
  // Formatting a date costs more than a request: keep one per thread and second.
  thread_local std::time_t cached_second = 0;
  thread_local char text[40];
  thread_local std::size_t length = 0;
  if (now != cached_second) {
    std::tm tm;
    gmtime_r(&now, &tm);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  return {text, length};
}

namespace {

// HeadStart is a response's status line and, when with_date, its Date line.
// Kept per thread for the last status and second: the usual responses, one
// status after another, begin with one copy rather than a number, a reason
// and a date written out each.
std::string_view HeadStart(unsigned status, bool with_date) {
  thread_local std::string text;
  thread_local unsigned cached_status = 0;
  thread_local bool cached_with_date = false;
  thread_local std::time_t cached_second = 0;
  const std::time_t now = with_date ? std::time(nullptr) : 0;
  if (status != cached_status || with_date != cached_with_date || now != cached_second ||
      text.empty()) {
    char status_text[24];
    const std::size_t status_size = Decimal(status_text, status);
    const auto reason = http::obsolete_reason(static_cast<http::status>(status));
    text.assign("HTTP/1.1 ");
    text.append(status_text, status_size);
    text += ' ';
    text.append(reason.data(), reason.size());
    text += "\r\n";
    if (with_date) {
      text += "Date: ";
      text += DateAt(now);
      text += "\r\n";
    }
    cached_status = status;
    cached_with_date = with_date;
    cached_second = now;
  }
  return text;
}

}  // namespace

ConnectionWriter::ConnectionWriter(asio::ip::tcp::socket& socket, std::string& scratch,
                                   Arena& arena, unsigned version, bool head, bool keep_alive)
    : socket_(socket),
      scratch_(scratch),
      header_(&arena),
      arena_(arena),
      version_(version),
      head_(head),
      keep_alive_(keep_alive) {}

void ConnectionWriter::WriteHeader(unsigned status) {
  if (status_ == 0) status_ = status;
}

bool ConnectionWriter::BodyAllowed() const {
  return !(status_ < 200 || status_ == 204 || status_ == 304);
}

void ConnectionWriter::Commit(bool final) {
  WriteHeader(200);
  committed_ = true;
  WriteHead(DecideFraming(final));
}

ConnectionWriter::Framing ConnectionWriter::DecideFraming(bool final) {
  Framing framing;
  // One walk finds what the framing needs, rather than a lookup by name each.
  const ResponseFields::Field* length = nullptr;  // the first Content-Length
  bool has_transfer_encoding = false;
  for (const auto& f : header_) {
    switch (f.name()) {
      case http::field::content_length:
        if (!length) length = &f;
        break;
      case http::field::date:
        framing.has_date = true;
        break;
      case http::field::transfer_encoding:
        has_transfer_encoding = true;
        break;
      default:
        break;
    }
  }
  if (length) {
    std::uint64_t n = 0;
    auto v = length->value();
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && p == v.data() + v.size()) {
      declared_length_ = n;
    } else {
      header_.erase(http::field::content_length);  // never send a length we cannot keep
    }
  }
  if (has_transfer_encoding) header_.erase(http::field::transfer_encoding);
  if (!BodyAllowed()) {
    if (status_ == 204 || status_ < 200) header_.erase(http::field::content_length);
    declared_length_.reset();
  } else if (!declared_length_) {
    if (head_) {
      if (final && dropped_ > 0 && dropped_ <= kBufferLimit) framing.length_field = dropped_;
    } else if (final) {
      framing.length_field = buffered_size_;
      declared_length_ = buffered_size_;
    } else if (version_ >= 11) {
      chunked_ = true;
    } else {
      keep_alive_ = false;  // HTTP/1.0 without a length: the end of the body is the close
    }
  }
  return framing;
}

void ConnectionWriter::WriteHead(const Framing& framing) {
  using namespace std::string_view_literals;
  const std::string_view start = HeadStart(status_, !framing.has_date);
  char length_text[24];
  const std::string_view length_digits(
      length_text, framing.length_field ? Decimal(length_text, *framing.length_field) : 0);
  const std::string_view connection = !keep_alive_ ? "Connection: close\r\n"sv
                                      : version_ < 11 ? "Connection: keep-alive\r\n"sv
                                                      : std::string_view();
  // The handler's fields, then a length of our own where setting the field
  // would have put it, then the framing and the connection's fields.
  WriteInOnePiece(scratch_, [&](auto&& put) {
    put(start);
    for (auto const& f : header_) {
      if (f.name() == http::field::connection) continue;
      put(f.name_string());
      put(": "sv);
      put(f.value());
      put("\r\n"sv);
    }
    if (framing.length_field) {
      put("Content-Length: "sv);
      put(length_digits);
      put("\r\n"sv);
    }
    if (chunked_) put("Transfer-Encoding: chunked\r\n"sv);
    put(connection);
    put("\r\n"sv);
  });
}

bool ConnectionWriter::SendNow(std::span<const asio::const_buffer> buffers, std::size_t& sent,
                               error_code& ec) {
  if (broken_) {
    ec = asio::error::broken_pipe;
    return true;
  }
  if (!WriteNow(socket_, buffers, sent, ec)) return false;
  if (ec) broken_ = true;
  return true;
}

asio::awaitable<error_code> ConnectionWriter::SendRest(std::span<const asio::const_buffer> buffers,
                                                       std::size_t sent) {
  auto [ec, n] = co_await WriteRest(socket_, buffers, sent);
  if (ec) broken_ = true;
  co_return ec;
}

asio::awaitable<error_code> ConnectionWriter::Send(asio::const_buffer a, asio::const_buffer b,
                                                   asio::const_buffer c) {
  const std::array<asio::const_buffer, 3> buffers{a, b, c};
  std::size_t sent = 0;
  error_code ec;
  if (SendNow(buffers, sent, ec)) co_return ec;
  co_return co_await SendRest(buffers, sent);
}

bool ConnectionWriter::Buffers(std::size_t n) const {
  return !committed_ && buffered_size_ + n <= kBufferLimit && !HasLength(header_);
}

asio::mutable_buffer ConnectionWriter::BufferRoom(std::size_t n) {
  // Only bytes WriteBuffered would buffer, the status being 200 unless set.
  const bool body_allowed = status_ == 0 || BodyAllowed();
  if (broken_ || head_ || n == 0 || !body_allowed || !Buffers(n)) return {};
  if (!buffered_) buffered_ = static_cast<char*>(arena_.Allocate(kBufferLimit, 1));
  return asio::buffer(buffered_ + buffered_size_, n);
}

bool ConnectionWriter::WriteBuffered(asio::const_buffer data) {
  WriteHeader(200);
  if (broken_) return false;  // Write says so
  if (data.size() == 0) return true;
  if (head_ || !BodyAllowed()) {
    dropped_ += data.size();
    return true;
  }
  if (!Buffers(data.size())) return false;
  // Room for all that may be buffered, at once. Bytes read into the room lent by
  // BufferRoom are already in place.
  if (!buffered_) buffered_ = static_cast<char*>(arena_.Allocate(kBufferLimit, 1));
  if (data.data() != buffered_ + buffered_size_) std::memcpy(buffered_ + buffered_size_, data.data(), data.size());
  buffered_size_ += data.size();
  return true;
}

asio::awaitable<error_code> ConnectionWriter::Write(asio::const_buffer data) {
  if (WriteBuffered(data)) co_return error_code{};
  if (broken_) co_return asio::error::broken_pipe;
  if (!committed_) {
    Commit(false);
    if (buffered_size_ == 0 && declared_length_ && data.size() <= *declared_length_) {
      // The common file response: header and body in one write, without a copy.
      sent_ = data.size();
      const std::array<asio::const_buffer, 2> buffers{asio::buffer(scratch_), data};
      std::size_t sent = 0;
      error_code ec;
      if (SendNow(buffers, sent, ec)) co_return ec;
      co_return co_await SendRest(buffers, sent);
    }
    if (auto ec = co_await Send(asio::buffer(scratch_)); ec) co_return ec;
    if (buffered_size_ > 0) {
      const auto buffered = asio::buffer(buffered_, buffered_size_);
      buffered_size_ = 0;
      if (auto ec = co_await Write(buffered); ec) co_return ec;
    }
    co_return co_await Write(data);
  }
  if (declared_length_) {
    std::uint64_t room = *declared_length_ - sent_;
    std::size_t n = data.size() <= room ? data.size() : static_cast<std::size_t>(room);
    sent_ += n;
    if (n > 0) {
      if (auto ec = co_await Send(asio::buffer(data.data(), n)); ec) co_return ec;
    }
    // Bytes past the declared length would corrupt the next response.
    co_return n == data.size() ? error_code{} : error_code(asio::error::message_size);
  }
  sent_ += data.size();
  if (chunked_) {
    std::string& line = scratch_;
    line.clear();
    AppendNumber(line, data.size(), 16);
    line += "\r\n";
    co_return co_await Send(asio::buffer(line), data, asio::buffer("\r\n", 2));
  }
  co_return co_await Send(data);
}

asio::awaitable<error_code> ConnectionWriter::Flush() {
  WriteHeader(200);
  if (committed_) co_return broken_ ? error_code(asio::error::broken_pipe) : error_code{};
  Commit(false);
  const auto buffered = asio::buffer(buffered_, buffered_size_);
  buffered_size_ = 0;
  if (auto ec = co_await Send(asio::buffer(scratch_)); ec) co_return ec;
  co_return co_await Write(buffered);
}

bool ConnectionWriter::FinishNow(error_code& ec) {
  if (Aborted()) {
    // What was written goes out, but nothing may make the response look whole:
    // no last chunk, no length fitted to the bytes buffered, and the close.
    keep_alive_ = false;
    if (!committed_) return false;  // the buffered bytes go with Flush
    ec = broken_ ? error_code(asio::error::broken_pipe) : error_code{};
    return true;
  }
  if (!committed_) {
    Commit(true);
    finishing_ = true;
    return SendNow(HeadAndBuffered(), finish_sent_, ec);
  }
  if (broken_) {
    ec = asio::error::broken_pipe;
    return true;
  }
  if (chunked_) return false;  // the last chunk
  if (declared_length_ && sent_ < *declared_length_) {
    // The response is shorter than it said: only closing tells the peer.
    keep_alive_ = false;
  }
  ec = {};
  return true;
}

asio::awaitable<error_code> ConnectionWriter::FinishRest() {
  if (finishing_) {
    co_return co_await SendRest(HeadAndBuffered(), finish_sent_);
  }
  if (Aborted()) co_return co_await Flush();
  co_return co_await Send(asio::buffer("0\r\n\r\n", 5));
}

}  // namespace web
