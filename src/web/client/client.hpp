// client.hpp: the HTTP client's policy: following redirects, asking for and
// decoding gzip, and the error text of a failed request. The exchange itself
// (connections, pool, body framing) is in transport.hpp.
#pragma once

#include "web/client/transport.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <string>

namespace web {

// RequestError is a request that got no response. Its text is
// `Method "URL": cause`, the method with its first letter as it was and the
// rest in lower case ("Post"), the URL quoted (control characters escaped, a
// password hidden) so the text always stays on one line.
struct RequestError {
  std::string method;  // of the request as first sent
  std::string url;     // of the request that failed
  std::string cause;
  bool body_failed = false;  // the request's own body stream broke off

  std::string Text() const;
};

// Client sends requests and follows redirects. It stores and sends no
// cookies.
class Client {
 public:
  static constexpr int kMaxRedirects = 10;

  // Result is a response, or why there was none.
  using Result = boost::system::result<ClientResponse, RequestError>;

  explicit Client(TransportOptions options = {});

  // Do sends request and gives the final response, whatever its status code;
  // an error means there was none. Redirects (301, 302, 303: GET without a
  // body, HEAD staying HEAD; 307, 308: same method and body, when the body
  // can be read again) are followed to Location, resolved against the
  // request's URL, with the same header and a Referer; an 11th fails.
  // Unless the request is HEAD or has its own Accept-Encoding or Range, gzip
  // is asked for and a gzip-coded response decoded as it is read, its
  // Content-Encoding and Content-Length removed.
  asio::awaitable<Result> Do(ClientRequest request);

  // DoInto is Do with its outcome written into result, which holds an
  // empty response (as a Result made with no arguments does): the response is
  // made where the caller keeps it, never moved out of a frame of Do's.
  asio::awaitable<void> DoInto(ClientRequest request, Result& result);

  Transport& transport() { return transport_; }

  // Default is the process-wide client: the default options, with the proxy
  // taken from the environment when first used.
  static Client& Default();

 private:
  Transport transport_;
};

// MethodForError writes a method as error texts show it: "Get" for GET.
std::string MethodForError(std::string_view method);

// URLForError writes a URL as error texts show it: without fragment and with
// a password as "***".
std::string URLForError(const boost::urls::url_view& url);

}  // namespace web
