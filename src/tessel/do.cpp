// do.cpp: handing built requests to the default client.
#include "tessel/do.hpp"

namespace tessel {

web::ClientRequest ToClientRequest(HTTPRequest&& request, const Sending& how) {
  web::ClientRequest out{.method = std::move(request.Method),
                         .url = std::move(request.URL),
                         .header = web::FieldList(how.arena),
                         .body = std::move(request.Body),
                         .hold = how.hold,
                         .arena = how.arena,
                         .response_fields = how.response_fields};
  for (const auto& [name, values] : request.Header) {
    // Names are canonical: the one the library adds itself, Content-Type,
    // needs no lookup among Beast's names, and each name one at most.
    const auto field = name == "Content-Type" ? boost::beast::http::field::content_type
                                              : boost::beast::http::string_to_field(name);
    for (const auto& value : values) out.header.insert(field, name, value.view());
  }
  return out;
}

namespace {

Error NoRequest() { return Error{"", "", "no request to send: it could not be built", false}; }

boost::asio::awaitable<Result> NothingToSend() {
  co_return Result(boost::system::in_place_error, NoRequest());
}

boost::asio::awaitable<void> NothingToSendInto(Result& result) {
  result = Result(boost::system::in_place_error, NoRequest());
  co_return;
}

}  // namespace

// Not coroutines themselves: the caller awaits the client's exchange
// directly, without a frame of their own in between. The request is made in
// the place of the client's argument, and moved once, into its frame.
boost::asio::awaitable<Result> Do(std::optional<HTTPRequest>&& request, const Sending& how) {
  if (!request) return NothingToSend();
  return web::Client::Default().Do(ToClientRequest(std::move(*request), how));
}

boost::asio::awaitable<void> Do(std::optional<HTTPRequest>&& request, Result& result,
                                const Sending& how) {
  if (!request) return NothingToSendInto(result);
  return web::Client::Default().DoInto(ToClientRequest(std::move(*request), how), result);
}

std::optional<std::string> PlanHost(const boost::urls::url& url) {
  return web::Client::Default().transport().PlanHost(url);
}

}  // namespace tessel
