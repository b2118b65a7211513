// message.hpp: the messages of an exchange with the player service: the
// outgoing request, the response with its body, and why an exchange gave
// none.
#pragma once

#include "web/wire/arena.hpp"
#include "web/wire/body_reader.hpp"
#include "web/wire/connection_state.hpp"
#include "web/wire/field_list.hpp"

#include <boost/beast/http/fields.hpp>
#include <boost/url/url.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace web {

// ClientRequest is one outgoing request.
struct ClientRequest {
  std::string method;  // a token; "" means GET
  // The absolute http URL, never changed once made: requests to the same
  // URL may share one (a redirect's request gets one of its own). Null
  // stands for an empty URL.
  std::shared_ptr<const boost::urls::url> url;
  // Sent after Host and User-Agent, in this order. Host, Content-Length,
  // Transfer-Encoding and Trailer are the transport's own and not taken from
  // here; a User-Agent here replaces the default one.
  FieldList header;
  // Null or NoBody(): no body. A KnownLength() goes out with Content-Length,
  // any other stream chunked (see Transport::RoundTrip).
  std::shared_ptr<BodyReader> body;
  // The slot of the browser connection this request serves, or null. The
  // connection of a response read to its end is then held there for a few
  // milliseconds (TransportOptions::hold), for that browser connection's
  // next request (the rule is in idle_pool.hpp). It must outlive the
  // response, and be used and destroyed only on one event loop that one thread
  // runs (or with that loop).
  ConnectionSlot* hold = nullptr;
  // Where the response's header fields and body reader are kept, when set; it
  // must outlive the response.
  Arena* arena = nullptr;
  // False for a caller that reads none of the response's header fields (a
  // relay that passes none on): the response then holds only those the
  // client reads itself, Content-Encoding and Location, and the others are
  // checked as they are parsed but not kept.
  bool response_fields = true;

  // URL is the URL sent to: *url, or an empty one when url is null.
  const boost::urls::url& URL() const;
};

// ResponseBodyReader is the body of a response as read off its connection.
class ResponseBodyReader : public BodyReader {
 public:
  // Close ends the exchange. A body read to its end has already given its
  // connection back (to its hold or the pool); one that was not is closed
  // with its connection, so that no half-read response is ever reused.
  virtual void Close() = 0;
  // Done tells whether the body has been read to its end.
  virtual bool Done() const = 0;
};

// ClientResponse is a response with any status. Its owner closes it (Close or
// the destructor) when done with the body.
class ClientResponse {
 public:
  ClientResponse() = default;
  ClientResponse(ClientResponse&&) noexcept = default;
  ClientResponse& operator=(ClientResponse&& other) noexcept;
  ~ClientResponse() { Close(); }

  unsigned status = 0;
  std::string reason;
  FieldList header;
  // Never null once received; the decoded bytes when the client decoded gzip.
  std::shared_ptr<BodyReader> body;
  // The connection's own body, which Close ends.
  std::shared_ptr<ResponseBodyReader> raw_body;

  void Close();
};

// RoundTripError is why an exchange gave no response: the cause as the error
// text shows it, and whether the request's own body broke off.
struct RoundTripError {
  std::string cause;
  bool body_failed = false;
};

// Quote writes s in double quotes for an error text, with quotes and
// backslashes escaped and control bytes as \xNN, so that a cause taken from
// a peer stays one line.
std::string Quote(std::string_view s);

}  // namespace web
