// transport_options.hpp: the client's settings below policy: time limits,
// the idle pool's limits, the hold, the default User-Agent and the proxy
// choice.
#pragma once

#include <boost/system/result.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#ifndef QUORREL_IDLE_PER_HOST
#define QUORREL_IDLE_PER_HOST 2
#endif

namespace web {

// TransportOptions are the client's settings below policy.
struct TransportOptions {
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(30);
  std::chrono::seconds keep_alive_interval{30};  // TCP keep-alive probes
  // 2, as shipped; a benchmark-only build may set another default
  // (QUORREL_BENCH_IDLE_PER_HOST) to show what the small pool costs.
  std::size_t max_idle_per_host = QUORREL_IDLE_PER_HOST;
  std::size_t max_idle = 100;
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(90);
  // A request that finds no idle connection while another to its host is
  // busy waits for that one to come back (the rule is in idle_pool.hpp) for
  // as long as this transport's dials take on average, within these bounds.
  std::chrono::steady_clock::duration min_handover_wait{};
  std::chrono::steady_clock::duration max_handover_wait = std::chrono::milliseconds(3);
  // How long a connection is held for the browser connection it served
  // (ClientRequest::hold): about as long as a browser under load takes to
  // send its next request, far longer than a dial (see idle_pool.hpp).
  std::chrono::steady_clock::duration hold = std::chrono::milliseconds(8);
  // Methods whose body of unknown length is first probed for a first byte,
  // for this long, so that an empty stream goes out as no body.
  std::chrono::steady_clock::duration first_byte_wait = std::chrono::milliseconds(200);
  std::string user_agent = "quorrel/0.1";
  // Which proxy a URL goes through; unset means always direct.
  std::function<boost::system::result<std::optional<boost::urls::url>, std::string>(
      boost::urls::url_view)>
      proxy;
};

}  // namespace web
