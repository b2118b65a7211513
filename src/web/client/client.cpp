// client.cpp: redirects, gzip and error text on top of the transport.
#include "web/client/client.hpp"

#include "web/wire/ascii.hpp"
#include "web/client/gzip_body.hpp"
#include "web/client/proxy_env.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>

namespace web {

namespace {

bool IsRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// DiscardUnreadAndClose reads away a little of a response being left, so
// that its connection can carry the next request; a longer one is cheaper to
// close.
asio::awaitable<void> DiscardUnreadAndClose(ClientResponse& response) {
  constexpr std::size_t kDiscardLimit = 2048;
  std::array<char, 512> sink;
  std::size_t discarded = 0;
  while (response.raw_body && discarded <= kDiscardLimit) {
    auto [ec, n] = co_await response.raw_body->ReadSome(asio::buffer(sink));
    if (ec || n == 0) break;
    discarded += n;
  }
  response.Close();
}


bool AsksForGzip(const ClientRequest& request) {
  if (request.method == "HEAD") return false;
  // One walk over a request's few fields costs less than two lookups by
  // name, each of which compares names as text.
  for (const auto& field : request.header) {
    if (field.name() == http::field::accept_encoding || field.name() == http::field::range) {
      return false;
    }
  }
  return true;
}

enum class Redirect { answer, follow, fail };

// FollowRedirect decides what a response to request leads to: it is the
// response; or request becomes the next one, to its Location; or the redirect
// cannot be followed, as failure says (URL and cause). A plain function, so
// that the redirect's URLs and requests take no room in Do's frame.
Redirect FollowRedirect(ClientRequest& request, const ClientResponse& response, int redirects,
                        RequestError& failure) {
  if (!IsRedirect(response.status)) return Redirect::answer;
  // Some servers send a 3xx without Location: that is then the response.
  std::string location(response.header.Value(http::field::location));
  if (location.empty()) return Redirect::answer;
  std::string_view method = request.method.empty() ? std::string_view("GET") : request.method;
  bool same_method = response.status == 307 || response.status == 308;
  std::shared_ptr<BodyReader> body = request.body;
  if (body && body->NoBody()) body = nullptr;
  if (same_method && body) {
    // The body goes again: only a stream that can be read anew can.
    body = body->Reopen();
    if (!body) return Redirect::answer;
  }
  auto fail = [&](const boost::urls::url_view& url, std::string cause) {
    failure.url = URLForError(url);
    failure.cause = std::move(cause);
    return Redirect::fail;
  };
  auto reference = boost::urls::parse_uri_reference(location);
  if (!reference) {
    return fail(request.URL(), "failed to parse Location header " + Quote(location) + ": " +
                                 reference.error().message());
  }
  boost::urls::url next;
  if (auto resolved = boost::urls::resolve(request.URL(), *reference, next); !resolved) {
    return fail(request.URL(), "failed to resolve Location header " + Quote(location) + ": " +
                                 resolved.error().message());
  }
  next.remove_fragment();
  if (redirects == Client::kMaxRedirects) return fail(next, "stopped after 10 redirects");

  ClientRequest following;
  following.method = same_method || method == "HEAD" ? std::string(method) : std::string("GET");
  following.body = same_method ? body : nullptr;
  following.header = request.header;
  following.hold = request.hold;
  following.response_fields = request.response_fields;
  boost::urls::url referer = request.URL();
  referer.remove_userinfo();
  referer.remove_fragment();
  following.header.set(http::field::referer, referer.buffer());
  following.url = std::make_shared<const boost::urls::url>(std::move(next));
  request = std::move(following);
  return Redirect::follow;
}

}  // namespace

std::string MethodForError(std::string_view method) {
  if (method.empty()) method = "GET";
  std::string out(method);
  for (std::size_t i = 1; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string URLForError(const boost::urls::url_view& view) {
  boost::urls::url url(view);
  url.remove_fragment();
  if (url.has_password()) url.set_encoded_password("***");
  return std::string(url.buffer());
}

std::string RequestError::Text() const {
  // No request at all (one that could not be built): only the cause.
  if (method.empty() && url.empty()) return cause;
  return MethodForError(method) + " " + Quote(url) + ": " + cause;
}

Client::Client(TransportOptions options) : transport_(std::move(options)) {}

Client& Client::Default() {
  static Client client([] {
    TransportOptions options;
    auto selector = std::make_shared<ProxySelector>(ProxyConfig::FromEnvironment());
    options.proxy = [selector](boost::urls::url_view url) { return selector->ProxyFor(url); };
    return options;
  }());
  return client;
}

asio::awaitable<Client::Result> Client::Do(ClientRequest request) {
  Result result;
  co_await DoInto(std::move(request), result);
  co_return std::move(result);
}

asio::awaitable<void> Client::DoInto(ClientRequest request, Result& result) {
  // One error for every way this can fail, with the method as first sent:
  // the frame holds no second one (a frame over Asio's recycling limit goes
  // to malloc at every request).
  RequestError failure{request.method.empty() ? "GET" : request.method, "", "", false};

  Transport::Exchange exchange{request, *result};
  for (int redirects = 0;; ++redirects) {
    exchange.ask_gzip = AsksForGzip(request);
    co_await transport_.RoundTripInto(exchange);
    if (exchange.failure) {
      failure.url = URLForError(request.URL());
      failure.cause = std::move(exchange.failure->cause);
      failure.body_failed = exchange.failure->body_failed;
      result = {boost::system::in_place_error, std::move(failure)};
      co_return;
    }
    ClientResponse& response = exchange.response;
    if (exchange.ask_gzip &&
        EqualsFold(response.header.Value(http::field::content_encoding), "gzip")) {
      response.body = std::make_shared<GzipBody>(response.body);
      response.header.erase(http::field::content_encoding);
      response.header.erase(http::field::content_length);
    }
    switch (FollowRedirect(request, response, redirects, failure)) {
      case Redirect::answer:
        co_return;
      case Redirect::fail:
        co_await DiscardUnreadAndClose(response);
        result = {boost::system::in_place_error, std::move(failure)};
        co_return;
      case Redirect::follow:
        co_await DiscardUnreadAndClose(response);
        break;
    }
  }
}

}  // namespace web
