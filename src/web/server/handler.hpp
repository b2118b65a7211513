// handler.hpp: what a request handler sees. A Handler is a coroutine taking a
// ResponseWriter and a Request; the server (server.hpp) calls one per request,
// the route table (mux.hpp) picks which.
#pragma once

#include "web/server/response_fields.hpp"
#include "web/wire/arena.hpp"
#include "web/wire/body_reader.hpp"
#include "web/wire/connection_state.hpp"
#include "web/wire/request_fields.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace web {

// Request is one request as the server parsed it. Its texts are views of
// what the connection holds, valid while the handler runs; copying a Request
// copies no text, and a route wrapper hands a copy with a shorter path to the
// next handler.
struct Request {
  std::string_view method;     // as sent, "GET"
  std::string_view target;     // the request-target as sent
  std::string_view path;       // percent-decoded path, "/a b"
  std::string_view raw_path;   // the path as sent when that differs from EscapePath(path), else empty
  std::string_view raw_query;  // query string as sent, without "?"
  // The path itself when the server found it canonical and clean (see
  // PathKnownClean); empty when it did not.
  std::string_view clean_path;
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  // Owned by the connection; valid while the handler runs.
  const RequestFields* header = nullptr;
  std::shared_ptr<BodyReader> body;  // never null
  // The connection's slot for what a handler keeps between its requests,
  // destroyed when the connection closes; null unless the connection is
  // served on an event loop of its own thread (Serve with workers), so that
  // what is kept there may be that loop's without a lock.
  ConnectionSlot* state = nullptr;
  // Memory for what the handler needs only while it runs (the fields of a
  // request it makes for this one, say); null when there is none.
  Arena* arena = nullptr;

  // Header gives the first value of the named field, or "" when absent.
  std::string_view Header(std::string_view name) const;
  // EscapedPath is the encoded path: raw_path when set, else path when it
  // needs no escaping, else EscapePath(path) written into scratch.
  std::string_view EscapedPath(std::string& scratch) const;
  // PathKnownClean tells that path, as it is, was found canonical
  // (IsCanonicalPath) and clean keeping its trailing slash
  // (IsCleanKeepSlash): it needs neither check again. A copy whose path was
  // changed no longer matches clean_path, and is checked as any other.
  bool PathKnownClean() const {
    return !clean_path.empty() && clean_path.data() == path.data() &&
           clean_path.size() == path.size();
  }
};

// ResponseWriter builds the response to one request.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Header holds the response's fields; changes after the header was sent are
  // ignored. Date and the body framing are added by the server.
  virtual ResponseFields& Header() = 0;

  // WriteHeader sets the status code. Only the first call counts; the header
  // goes out with the first body bytes that leave, or when the handler ends.
  virtual void WriteHeader(unsigned status) = 0;

  // Write adds body bytes, calling WriteHeader(200) first if nobody did. Small
  // writes may wait in a buffer until Flush, until it fills, or until the
  // handler ends; large ones go out at once without a copy. For HEAD and for
  // statuses without a body the bytes are counted and dropped. An error means
  // the connection is gone and no further write can succeed.
  virtual asio::awaitable<error_code> Write(asio::const_buffer data) = 0;

  // WriteBuffered is Write for bytes that need no write to the connection
  // (buffered by the writer, or dropped), without a coroutine: true when it
  // took data, false when the caller must Write it. Nothing is written here.
  virtual bool WriteBuffered(asio::const_buffer) { return false; }

  // BufferRoom lends room for the next n body bytes in the writer's own
  // buffer, when WriteBuffered would buffer them all (else it is empty):
  // bytes read into it and then given to WriteBuffered (or Write) from
  // there are taken without a copy. The room stays valid until the response
  // has been sent.
  virtual asio::mutable_buffer BufferRoom(std::size_t) { return {}; }

  // Flush sends the header and every byte written so far.
  virtual asio::awaitable<error_code> Flush() = 0;

  // Abort marks the response as broken off, for a handler whose source of body
  // bytes failed midway: what was written still goes out, but the response is
  // not ended (no last chunk) and the connection closes, so the client cannot
  // take a cut-off body for a whole one.
  void Abort() { aborted_ = true; }
  bool Aborted() const { return aborted_; }

 private:
  bool aborted_ = false;
};

using Handler = std::function<asio::awaitable<void>(ResponseWriter&, const Request&)>;

}  // namespace web
