// do.hpp: sending a built request with the process-wide HTTP client.
#pragma once

#include "tessel/request_builder.hpp"
#include "web/client/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <optional>

namespace tessel {

// Response is an answer with any status; closing it (Close or its
// destructor) ends the exchange and returns or closes its connection.
using Response = web::ClientResponse;

// Error is a request that got no answer; Text() is `Method "URL": cause`.
using Error = web::RequestError;

// Result is an answer, or why there was none.
using Result = boost::system::result<Response, Error>;

// Sending is how Do sends, for a caller that serves a browser's request:
// hold is the slot of the browser connection served, where the answer's
// connection is kept for its next request (web::ClientRequest::hold); given
// an arena (a server's request's), the header fields of the request sent and
// of the answer are kept there, and the answer must then end before the
// arena; response_fields false keeps of the answer's fields only the client's
// own (web::ClientRequest::response_fields), for a caller that reads none.
struct Sending {
  web::ConnectionSlot* hold = nullptr;
  web::Arena* arena = nullptr;
  bool response_fields = true;
};

// Do sends request with the default client (web::Client::Default()) and
// gives its answer, whatever its status code. Given none, it sends nothing
// and fails. The exchange is not tied to the caller's cancellation: once sent
// it runs until the peer answers or the connection fails. The request is
// taken over (moved from) before Do returns.
boost::asio::awaitable<Result> Do(std::optional<HTTPRequest>&& request, const Sending& how = {});

// Do into result is Do with its outcome written into result, which holds an
// empty answer (as a Result made with no arguments does): the answer is
// made where the caller keeps it instead of being moved out to it.
boost::asio::awaitable<void> Do(std::optional<HTTPRequest>&& request, Result& result,
                                const Sending& how = {});

// PlanHost works out, at start-up, where the default client's requests to
// url's host and port go (the relay's player host), so that no request works
// it out again; the text says why they cannot go there.
std::optional<std::string> PlanHost(const boost::urls::url& url);

// ToClientRequest is the request as the client takes it: the header map's
// fields in order, each of its values as a field of its own, kept in
// how.arena when one is given; the rest of how as in web::ClientRequest.
web::ClientRequest ToClientRequest(HTTPRequest&& request, const Sending& how = {});

}  // namespace tessel
