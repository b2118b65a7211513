// errors.hpp: the plain-text error responses shared by every handler.
#pragma once

#include "web/server/handler.hpp"

#include <string_view>

namespace web {

// Error answers status with text and a line feed as plain text, marked
// nosniff so that a browser never reads it as markup.
asio::awaitable<void> Error(ResponseWriter& w, std::string_view text, unsigned status);

// NotFound is the miss: 404 "404 page not found".
asio::awaitable<void> NotFound(ResponseWriter& w);

// NotFoundHandler answers every request with NotFound.
asio::awaitable<void> NotFoundHandler(ResponseWriter& w, const Request& r);

// Redirect answers code with Location set to url and an empty body.
asio::awaitable<void> Redirect(ResponseWriter& w, std::string_view url, unsigned code);

}  // namespace web
