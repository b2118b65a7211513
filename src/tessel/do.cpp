// do.cpp: handing built requests to the default client.
#include "tessel/do.hpp"

namespace tessel {

web::ClientRequest ToClientRequest(HTTPRequest&& request, const Sending& how) {
  web::ClientRequest out{.method = std::move(request.Method),
                         .url = std::move(request.URL),
                         .header = web::Fields(web::ArenaAllocator<char>(how.arena)),
                         .body = std::move(request.Body),
                         .hold = how.hold,
                         .arena = how.arena,
                         .answer_fields = how.answer_fields};
  for (const auto& [name, values] : request.Header) {
    for (const auto& value : values) out.header.insert(name, value);
  }
  return out;
}

namespace {

boost::asio::awaitable<boost::system::result<Response, Error>> NothingToSend() {
  co_return boost::system::result<Response, Error>(
      boost::system::in_place_error, Error{"", "", "no request to send: it could not be built", false});
}

}  // namespace

// Not a coroutine itself: the caller awaits the client's exchange directly,
// without a frame of its own in between. The request is made in the place
// of the client's argument, and moved once, into its frame.
boost::asio::awaitable<boost::system::result<Response, Error>> Do(
    std::optional<HTTPRequest>&& request, const Sending& how) {
  if (!request) return NothingToSend();
  return web::Client::Default().Do(ToClientRequest(std::move(*request), how));
}

}  // namespace tessel
