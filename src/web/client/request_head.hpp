// request_head.hpp: checking an outgoing request, choosing where it goes
// (direct or through a proxy) and writing its header with the body's framing.
#pragma once

#include "web/client/message.hpp"
#include "web/client/transport_options.hpp"

#include <boost/system/result.hpp>
#include <boost/url/url.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace web::detail {

// Framing is how a request's body is delimited on the wire.
enum class Framing { none, length, chunked };

// ProbesFirstByte tells whether a body stream of unknown length is first
// waited on for a byte, so that an empty one goes out as no body.
bool ProbesFirstByte(std::string_view method);

// Idempotent tells whether a request may be sent again after a failure.
bool Idempotent(std::string_view method);

// Destination is where a URL's host and port lead: the same for every
// request a relay makes to its player host, so worked out once and shared.
struct Destination {
  std::unique_ptr<boost::urls::url> proxy;  // none: direct
  std::string dial_host, dial_port;
  std::string key;  // the idle pool's name for the destination
  // The header's text after the request target, as far as it is the same
  // for every request here: " HTTP/1.1", the Host line (the URL's host and
  // port as written) and, after host_lines_size bytes, the default
  // User-Agent line.
  std::string host_lines;
  std::size_t host_lines_size = 0;
};

// Planned is a destination worked out before any request, for the URL
// authority (host and port as written) it was planned for.
struct Planned {
  std::string authority;
  std::shared_ptr<const Destination> to;
};

// Plan works out where url's host and port lead (options.proxy's choice
// among them); the refusal is its cause.
boost::system::result<Planned, std::string> Plan(const boost::urls::url& url,
                                                 const TransportOptions& options);

// Route is where a checked request goes.
struct Route {
  std::string_view method;  // never empty: the request's own, or "GET"
  std::shared_ptr<const Destination> to;  // never null once planned
};

// PlanRoute refuses what cannot be sent or would corrupt the request, and
// finds where it goes; a refusal is its cause. The route's method is a view
// of the request's, valid while the request is. A request to the authority
// of `planned` (worked out at start-up, when set) goes where it leads; for
// another, where its host and port lead is worked out once while a thread's
// requests of one transport (by its id) keep going there. The steps of an
// exchange that need no waiting are plain functions: what they hold takes no
// room in the exchange's coroutine frame.
std::optional<std::string> PlanRoute(const ClientRequest& request, const TransportOptions& options,
                                     std::uint64_t transport, const Planned& planned, Route& route);

// RequestHead is the request's header text, the same for every attempt,
// kept in the request's arena when it has one; close_after tells whether
// the caller's header asks to close. The default User-Agent is the one of
// the transport the route was planned for.
ArenaString RequestHead(const ClientRequest& request, const Route& route, Framing framing,
                        std::uint64_t length, bool ask_gzip, bool& close_after);

}  // namespace web::detail
