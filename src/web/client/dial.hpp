// dial.hpp: connecting to a host: every address its name resolves to, in
// turn, within one time limit, with the addresses of a name just connected
// to kept for a few seconds.
#pragma once

#include "web/wire/asio.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace web::detail {

// HostPort joins host and port, with brackets around an IPv6 host.
std::string HostPort(std::string_view host, std::string_view port);

// Dial resolves host and connects to each of its addresses in turn until one
// responses, all within timeout; the socket comes with TCP_NODELAY and
// keep-alive probes every keep_alive, and connect_time is how long its
// connect took (the lookup left out: it is mostly cached). Runs on a
// strand: the deadline's handler and the coroutine never run at once. The
// error names the first failure, as the first address is the one most
// wanted.
asio::awaitable<boost::system::result<asio::ip::tcp::socket, std::string>> Dial(
    std::string host, std::string port, std::chrono::steady_clock::duration timeout,
    std::chrono::seconds keep_alive, std::chrono::steady_clock::duration& connect_time);

}  // namespace web::detail
