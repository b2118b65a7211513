// errors.cpp: the plain-text error responses and redirects.
#include "web/server/errors.hpp"

#include <string>

namespace web {

asio::awaitable<void> Error(ResponseWriter& w, std::string_view text, unsigned status) {
  auto& h = w.Header();
  // A length set earlier for another body would not match this text; the server adds the framing
  // itself.
  h.erase(http::field::content_length);
  h.set(http::field::content_type, "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  // The coroutine frame owns this copy, so the buffer stays valid while Write is suspended.
  std::string body(text);
  body += '\n';
  co_await w.Write(asio::buffer(body));
}

asio::awaitable<void> NotFound(ResponseWriter& w) { co_await Error(w, "404 page not found", 404); }

asio::awaitable<void> NotFoundHandler(ResponseWriter& w, const Request&) { co_await NotFound(w); }

// Nothing runs until the result is awaited, so url must stay valid until then. No escaping happens
// here; callers pass an already escaped reference.
asio::awaitable<void> Redirect(ResponseWriter& w, std::string_view url, unsigned code) {
  w.Header().set(http::field::location, url);
  w.WriteHeader(code);
  co_return;
}

}  // namespace web
