// do.cpp: handing built requests to the default client.
#include "tessel/do.hpp"

namespace tessel {

web::ClientRequest ToClientRequest(HTTPRequest request, web::Arena* arena) {
  web::ClientRequest out{.method = std::move(request.Method),
                         .url = std::move(request.URL),
                         .header = web::Fields(web::ArenaAllocator<char>(arena)),
                         .body = std::move(request.Body),
                         .hold = nullptr,
                         .arena = arena};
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
// without a frame of its own in between.
boost::asio::awaitable<boost::system::result<Response, Error>> Do(
    std::optional<HTTPRequest> request, web::ConnectionSlot* hold, web::Arena* arena) {
  if (!request) return NothingToSend();
  web::ClientRequest sent = ToClientRequest(std::move(*request), arena);
  sent.hold = hold;
  return web::Client::Default().Do(std::move(sent));
}

}  // namespace tessel
