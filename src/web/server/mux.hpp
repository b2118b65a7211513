// mux.hpp: the route table. It cleans request paths (redirecting to the clean
// form), redirects a subtree's bare name to its root ("/api" to "/api/"),
// and picks the handler of the longest matching pattern. Segments are
// compared after percent-decoding.
#pragma once

#include "web/server/handler.hpp"

#include <string>
#include <vector>

namespace web {

class Mux {
 public:
  // Handle registers a pattern: one ending in "/" names a subtree ("/api/"
  // matches "/api/" and everything below it; "/" matches every path), any
  // other names one path exactly.
  void Handle(std::string pattern, Handler handler);

  asio::awaitable<void> Serve(ResponseWriter& w, const Request& r) const;

  // AsHandler gives a Handler that serves through this table; the table must
  // outlive it and not change once serving begins.
  Handler AsHandler() const;

  struct Pattern {
    std::vector<std::string> segments;
    bool subtree = false;
    Handler handler;
  };

 private:
  std::vector<Pattern> patterns_;
};

// StripPrefix serves requests with prefix cut from the path (and from the
// encoded path, when the request has one) through next; a request whose
// paths do not both start with prefix gets the 404 miss.
Handler StripPrefix(std::string prefix, Handler next);

}  // namespace web
