// transport.hpp: the mechanism under the HTTP client: one request-response
// exchange over HTTP/1.1 (RoundTrip). Its parts have files of their own:
// idle_pool.* (connections and the pool), keeper.* (each loop's holds, the
// watch of kept connections and the loop's timer), retry.* (when a request
// goes again), dial.* (connecting, with the lookup cache), request_head.*
// (checks, route, header), request_body.* (sending with the body's
// framing), response_body.* (the response's body). The
// policy on top (redirects, gzip, error text) is in client.hpp; proxy choice
// is in proxy_env.hpp. The messages are in message.hpp, the settings in
// transport_options.hpp.
#pragma once

#include "web/client/message.hpp"
#include "web/client/transport_options.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace web {

namespace detail {
struct Planned;
}

// Transport sends requests and reads responses, reusing connections.
class Transport {
 public:
  explicit Transport(TransportOptions options = {});
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // RoundTrip sends request once and gives the response, whatever its status;
  // an error means there was no response. ask_gzip adds "Accept-Encoding: gzip"
  // (the response is handed over as coded; decoding is the caller's choice).
  //
  // Body framing: a request without a body carries "Content-Length: 0" when
  // its method is POST, PUT or PATCH and no length otherwise. For GET, HEAD,
  // DELETE, OPTIONS, PROPFIND and SEARCH a body stream of unknown length is
  // first waited on for first_byte_wait: empty, it goes out as no body; a
  // byte or the wait's end, chunked. A stream that breaks off while it is
  // sent leaves the peer an unfinished request: the connection is closed
  // without the last chunk.
  //
  // The exchange runs on the caller's executor, which must be a strand (an
  // io_context run by one thread, as each of the server's loops is, is one):
  // its deadline and probe handlers share that executor. None of its
  // operations takes the caller's cancellation: once begun it goes on until
  // a response header comes or the connection fails.
  //
  // Kept connections (keeper.hpp) are watched while they wait and never
  // carry a response nobody asked for. Sending again (retry.hpp): a request
  // that went out on a reused connection, which then failed before any byte
  // of a response came, goes again on another connection when that loses
  // nothing: it has no body, or a body it can send again (unread, or
  // reopened) and a method that may be sent twice; never one whose body
  // stream has been read. Each try takes another connection, kept ones
  // first; a fresh connection's failure is final.
  //
  // On an io_context's own executor a kept connection's watch and its
  // loop's timer do not count as work: run() returns once the exchanges are
  // done. On any other executor (a strand of an io_context that several
  // threads run) they do, until the connection closes.
  asio::awaitable<boost::system::result<ClientResponse, RoundTripError>> RoundTrip(
      const ClientRequest& request, bool ask_gzip = false);

  // Exchange is one round trip's request and outcome, kept by the caller
  // for as long as the round trip runs. The response is made in the caller's
  // response, which is empty or one that an earlier round trip of this
  // exchange left (closed), replaced then; failure is set instead when
  // there is none, and the response then means nothing. Read before a round
  // trip has ended, neither means anything.
  struct Exchange {
    const ClientRequest& request;
    ClientResponse& response;
    bool ask_gzip = false;
    std::optional<RoundTripError> failure{};
  };

  // RoundTripInto is RoundTrip with the outcome written into exchange: the
  // response is made where the caller keeps it instead of being moved out of
  // a frame of its own.
  asio::awaitable<void> RoundTripInto(Exchange& exchange);

  // PlanHost works out where requests to url's host and port go, so that no
  // request works it out again: at start-up, or whenever the transport
  // carries no request. The text says why they cannot go there (requests
  // then work it out, and fail, as they would have).
  std::optional<std::string> PlanHost(const boost::urls::url& url);

  const TransportOptions& options() const { return options_; }
  std::uint64_t id() const { return id_; }

  // IdleConnections counts the pooled connections of this transport, on any
  // event loop (all hosts when host_port is empty). For tests.
  std::size_t IdleConnections(std::string_view host_port = {}) const;

  // Dials counts the connections this transport has opened. For tests and
  // benchmarks.
  std::uint64_t Dials() const { return dials_.load(std::memory_order_relaxed); }

  // HandoverWait is how long a request now waits for a handover before it
  // dials.
  std::chrono::steady_clock::duration HandoverWait() const;

 private:
  void NoteDial(std::chrono::steady_clock::duration took);

  TransportOptions options_;
  std::uint64_t id_;
  std::shared_ptr<const detail::Planned> planned_;  // read-only once requests run
  std::atomic<std::uint64_t> dials_{0};
  std::atomic<std::int64_t> mean_dial_ns_{0};  // running mean of the dials' times
};

}  // namespace web
