// cross_origin.cpp: the cross-origin check in front of the route table.
#include "web/server/cross_origin.hpp"

#include "web/wire/ascii.hpp"
#include "web/server/errors.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace web {
namespace {

// WithPort gives authority with default_port appended when it has no port
// ("box" -> "box:80", "[::1]" -> "[::1]:80"); an empty default leaves it.
std::string WithPort(std::string_view authority, std::string_view default_port) {
  std::size_t bracket = authority.rfind(']');
  std::size_t colon = authority.rfind(':');
  bool has_port = colon != std::string_view::npos &&
                  (bracket == std::string_view::npos || colon > bracket);
  std::string out(authority);
  if (!has_port && !default_port.empty()) {
    out += ':';
    out += default_port;
  }
  return out;
}

// SameAuthority tells whether an Origin value ("http://box:8080", a serialized
// origin: scheme, "://", host, optional port, nothing after) names the
// authority of host, the request's Host. The server speaks plain http, so a
// Host without a port means port 80. Anything that is not a serialized
// origin, "null" among them, names no authority at all.
bool SameAuthority(std::string_view origin, std::string_view host) {
  std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string_view scheme = origin.substr(0, sep);
  std::string_view authority = origin.substr(sep + 3);
  if (authority.empty() || authority.find_first_of("/?#@") != std::string_view::npos) return false;
  std::string_view default_port;
  if (EqualsFold(scheme, "http")) {
    default_port = "80";
  } else if (EqualsFold(scheme, "https")) {
    default_port = "443";
  }
  return WithPort(authority, default_port) == WithPort(host, "80");
}

// Refused tells whether r may change something and a browser marks it as
// sent by another origin's page.
bool Refused(const Request& r) {
  // Methods that change nothing on the player (every command is a POST).
  if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS") return false;
  if (r.header == nullptr) return false;
  // One walk over the fields finds both: cheaper than two finds by name,
  // whose ordering compares every name of the same length (Sec-Fetch-*).
  std::optional<std::string_view> site, origin;
  for (const auto& field : *r.header) {
    if (field.name() == http::field::sec_fetch_site && !site) site = field.value();
    if (field.name() == http::field::origin && !origin) origin = field.value();
  }
  // Every current browser says where a request comes from; its word decides.
  if (site) return *site != "same-origin" && *site != "none";
  // An older browser says at least which page sent it.
  if (origin) return !SameAuthority(*origin, r.Header("Host"));
  // Neither header: not a browser, or a browser's own same-origin request.
  return false;
}

}  // namespace

Handler CrossOriginProtection(Handler next) {
  // Not a coroutine itself: a request that passes costs no frame of its own.
  return [next = std::move(next)](ResponseWriter& w, const Request& r) -> asio::awaitable<void> {
    if (Refused(r)) return Error(w, "cross-origin request refused", 403);
    return next(w, r);
  };
}

}  // namespace web
