// transport.hpp: the mechanism under the HTTP client: one request-answer
// exchange over HTTP/1.1 (RoundTrip). Its parts have files of their own:
// idle_pool.* (connections and the pool), keeper.* (each loop's holds, the
// watch of kept connections and the loop's timer), retry.* (when a request
// goes again), dial.* (connecting, with the lookup cache), request_head.*
// (checks, route, header), request_body.* (sending with the body's
// framing), answer_body.* (the answer's body). The
// policy on top (redirects, gzip, error text) is in client.hpp; proxy choice
// is in proxy_env.hpp.
#pragma once

#include "web/client/proxy_env.hpp"
#include "web/wire/arena.hpp"
#include "web/wire/body_reader.hpp"
#include "web/wire/connection_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/system/result.hpp>
#include <boost/url/url.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#ifndef QUORREL_IDLE_PER_HOST
#define QUORREL_IDLE_PER_HOST 2
#endif

namespace web {

// Quote writes s in double quotes for an error text, with quotes and
// backslashes escaped and control bytes as \xNN, so that a cause taken from
// a peer stays one line.
std::string Quote(std::string_view s);

// ClientRequest is one outgoing request.
struct ClientRequest {
  std::string method;  // a token; "" means GET
  // The absolute http URL, never changed once made: requests to the same
  // URL may share one (a redirect's request gets one of its own). Null
  // stands for an empty URL.
  std::shared_ptr<const boost::urls::url> url;
  // Sent after Host and User-Agent, in this order. Host, Content-Length,
  // Transfer-Encoding and Trailer are the transport's own and not taken from
  // here; a User-Agent here replaces the default one.
  Fields header;
  // Null or NoBody(): no body. A KnownLength() goes out with Content-Length,
  // any other stream chunked (see Transport::RoundTrip).
  std::shared_ptr<BodyReader> body;
  // The slot of the browser connection this request serves, or null. The
  // connection of an answer read to its end is then held there for a few
  // milliseconds (TransportOptions::hold), for that browser connection's
  // next request (the rule is in idle_pool.hpp). It must outlive the
  // answer, and be used and destroyed only on one event loop that one thread
  // runs (or with that loop).
  ConnectionSlot* hold = nullptr;
  // Where the answer's header fields and body reader are kept, when set; it
  // must outlive the answer.
  Arena* arena = nullptr;
  // False for a caller that reads none of the answer's header fields (a
  // relay that passes none on): the answer then holds only those the
  // client reads itself, Content-Encoding and Location, and the others are
  // checked as they are parsed but not kept.
  bool answer_fields = true;

  // URL is the URL sent to: *url, or an empty one when url is null.
  const boost::urls::url& URL() const;
};

// ResponseBodyReader is the body of an answer as read off its connection.
class ResponseBodyReader : public BodyReader {
 public:
  // Close ends the exchange. A body read to its end has already given its
  // connection back (to its hold or the pool); one that was not is closed
  // with its connection, so that no half-read answer is ever reused.
  virtual void Close() = 0;
  // Done tells whether the body has been read to its end.
  virtual bool Done() const = 0;
};

// ClientResponse is an answer with any status. Its owner closes it (Close or
// the destructor) when done with the body.
class ClientResponse {
 public:
  ClientResponse() = default;
  ClientResponse(ClientResponse&&) noexcept = default;
  ClientResponse& operator=(ClientResponse&& other) noexcept;
  ~ClientResponse() { Close(); }

  unsigned status = 0;
  std::string reason;
  Fields header;
  // Never null once received; the decoded bytes when the client decoded gzip.
  std::shared_ptr<BodyReader> body;
  // The connection's own body, which Close ends.
  std::shared_ptr<ResponseBodyReader> raw_body;

  void Close();
};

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

// RoundTripError is why an exchange gave no answer: the cause as the error
// text shows it, and whether the request's own body broke off.
struct RoundTripError {
  std::string cause;
  bool body_failed = false;
};

// Transport sends requests and reads answers, reusing connections.
class Transport {
 public:
  explicit Transport(TransportOptions options = {});
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // RoundTrip sends request once and gives the answer, whatever its status;
  // an error means there was no answer. ask_gzip adds "Accept-Encoding: gzip"
  // (the answer is handed over as coded; decoding is the caller's choice).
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
  // an answer header comes or the connection fails.
  //
  // Kept connections (keeper.hpp) are watched while they wait and never
  // carry an answer nobody asked for. Sending again (retry.hpp): a request
  // that went out on a reused connection, which then failed before any byte
  // of an answer came, goes again on another connection when that loses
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
  // for as long as the round trip runs. The answer is made in the caller's
  // answer, which is empty or one that an earlier round trip of this
  // exchange left (closed), replaced then; failure is set instead when
  // there is none, and the answer then means nothing. Read before a round
  // trip has ended, neither means anything.
  struct Exchange {
    const ClientRequest& request;
    ClientResponse& answer;
    bool ask_gzip = false;
    std::optional<RoundTripError> failure{};
  };

  // RoundTripInto is RoundTrip with the outcome written into exchange: the
  // answer is made where the caller keeps it instead of being moved out of
  // a frame of its own.
  asio::awaitable<void> RoundTripInto(Exchange& exchange);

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
  std::atomic<std::uint64_t> dials_{0};
  std::atomic<std::int64_t> mean_dial_ns_{0};  // running mean of the dials' times
};

}  // namespace web
