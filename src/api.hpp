// api.hpp: the player service's address and the /api relay to it.
#pragma once

#include "web/server/handler.hpp"

#include <boost/system/result.hpp>
#include <boost/url/url.hpp>

#include <string_view>

// BaseURL is the player service's absolute URL (scheme, host and port; no
// path, query or user information). Written once by ParseBaseURL at start-up,
// only read afterwards.
extern boost::urls::url BaseURL;

// ParseBaseURL parses text into BaseURL, and plans the route to its host and
// port once for every relay; the error is the parser's.
boost::system::result<void> ParseBaseURL(std::string_view text);

// JoinPath is BaseURL with a decoded request path (beginning with "/")
// cleaned onto it: never above the root, a trailing slash kept, no query,
// written in the canonical encoded form.
boost::urls::url JoinPath(std::string_view path);
// JoinedText is JoinPath's URL as text, without parsing it.
std::string JoinedText(std::string_view path);

// ProxyRequest relays one request (whose path has lost its "/api" prefix) to
// the player service at BaseURL and hands back its status and body as
// application/json; a failed relay prints one line on standard output and
// answers 500 with an empty body.
boost::asio::awaitable<void> ProxyRequest(web::ResponseWriter& w, const web::Request& r);
