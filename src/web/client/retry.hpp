// retry.hpp: whether a request whose connection failed goes again on
// another connection.
#pragma once

#include <cstddef>

namespace web::detail {

// Attempt is what is known of one try of a request when its connection
// failed before a whole response header came.
struct Attempt {
  bool reused = false;          // the connection had served an exchange before
  bool response_started = false;  // a byte of a response arrived
  bool has_body = false;        // a body went out with the request
  bool body_replayable = true;  // no body bytes were taken, or the body was reopened
  bool body_failed = false;     // the request's own body stream broke off
  bool idempotent = false;      // the method may be sent twice (GET, HEAD, PUT, ...)
  std::size_t retries = 0;      // tries already made again
};

// Retry says whether the request goes again, on another connection. A
// reused connection may have been closed by the peer just as it was taken,
// which no client can tell from a failure of the request: the request is
// sent again when nothing of a response came, nothing is lost by sending it
// again (no body, or a body that can be sent again for a method that may be
// sent twice), and its own body did not fail. Each try takes another
// connection, kept ones first, and a fresh connection's failure is final,
// so a request goes at most once per kept connection and once on a dial:
// max_retries bounds the tries on kept connections.
bool Retry(const Attempt& attempt, std::size_t max_retries);

}  // namespace web::detail
