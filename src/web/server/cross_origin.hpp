// cross_origin.hpp: protection against cross-site request forgery, a handler
// wrapper that stands in front of the route table. It needs no token and no
// setting: it reads what browsers already say about where a request comes
// from (Sec-Fetch-Site, Origin), as Go's net/http.CrossOriginProtection does.
#pragma once

#include "web/server/handler.hpp"

namespace web {

// CrossOriginProtection serves requests through next, except a request that
// can change something (any method but GET, HEAD and OPTIONS) which a browser
// marks as sent by a page of another origin:
//   - with Sec-Fetch-Site, any value but "same-origin" or "none";
//   - without it, an Origin whose authority (host and port, the scheme's
//     default port filled in) is not the Host's, "null" included.
// A request with neither header (curl, scripts) passes. A refused request
// gets 403 "cross-origin request refused" and never reaches next; its body
// is left unread, for the server to drain or close as after any handler.
Handler CrossOriginProtection(Handler next);

}  // namespace web
