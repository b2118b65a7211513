// do.cpp: handing built requests to the default client.
#include "tessel/do.hpp"

namespace tessel {

web::ClientRequest ToClientRequest(HTTPRequest request, web::Arena* arena) {
  web::ClientRequest out{.header = web::Fields(web::ArenaAllocator<char>(arena)), .arena = arena};
  out.method = std::move(request.Method);
  out.url = std::move(request.URL);
  for (const auto& [name, values] : request.Header) {
    for (const auto& value : values) out.header.insert(name, value);
  }
  out.body = std::move(request.Body);
  return out;
}

namespace {

boost::asio::awaitable<boost::system::result<Response, Error>> NothingToSend() {
  co_return boost::system::result<Response, Error>(
      boost::system::in_place_error, Error{"", "", "no request to send: it could not be built", false});
}

}  // namespace

// Not a coroutine itself: the caller awaits the client's exchange directly,
// without a frame of its own in between.
boost::asio::awaitable<boost::system::result<Response, Error>> Do(
    std::optional<HTTPRequest> request, web::Arena* arena) {
  if (!request) return NothingToSend();
  return web::Client::Default().Do(ToClientRequest(std::move(*request), arena));
}

}  // namespace tessel
