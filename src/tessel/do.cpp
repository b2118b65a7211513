// do.cpp: handing built requests to the default client.
#include "tessel/do.hpp"

namespace tessel {

web::ClientRequest ToClientRequest(HTTPRequest request) {
  web::ClientRequest out;
  out.method = std::move(request.Method);
  out.url = std::move(request.URL);
  for (const auto& [name, values] : request.Header) {
    for (const auto& value : values) out.header.insert(name, value);
  }
  out.body = std::move(request.Body);
  return out;
}

boost::asio::awaitable<boost::system::result<Response, Error>> Do(
    std::optional<HTTPRequest> request) {
  using Result = boost::system::result<Response, Error>;
  if (!request) {
    co_return Result(boost::system::in_place_error,
                     Error{"", "", "no request to send: it could not be built", false});
  }
  co_return co_await web::Client::Default().Do(ToClientRequest(std::move(*request)));
}

}  // namespace tessel
