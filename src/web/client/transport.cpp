// transport.cpp: one exchange: a kept connection or a new one, the request
// sent (request_body.cpp), the response's header read and handed over with its
// body (response_body.cpp), and another try when the rule allows (retry.hpp).
#include "web/client/transport.hpp"

#include "web/client/response_body.hpp"
#include "web/client/dial.hpp"
#include "web/client/keeper.hpp"
#include "web/client/retry.hpp"
#include "web/wire/parse_some.hpp"
#include "web/client/request_body.hpp"
#include "web/client/request_head.hpp"
#include "web/wire/unbound.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <tuple>

namespace web {

using namespace detail;

namespace {

using tcp = asio::ip::tcp;

constexpr std::size_t kHeaderLimit = 1 << 20;
constexpr int kMaxInformational = 5;

std::atomic<std::uint64_t> next_transport_id{1};

RoundTripError Failure(std::string cause, bool body_failed = false) {
  return RoundTripError{std::move(cause), body_failed};
}

// HeaderFailure is why a response's header could not be read.
RoundTripError HeaderFailure(const error_code& ec) {
  if (ec == http::error::end_of_stream) {
    return Failure("server closed the connection before answering");
  }
  if (ec == http::error::partial_message) {
    return Failure("server closed the connection inside the answer header");
  }
  if (ec == http::error::header_limit) return Failure("answer header larger than 1 MiB");
  if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
    return Failure("malformed HTTP answer: " + ec.message());
  }
  return Failure("read: " + ec.message());
}

// Connect dials where route leads and gives a connection for transport's
// requests, and how long its connect took; none, and why in `failure`, when
// that fails.
asio::awaitable<std::unique_ptr<Conn>> Connect(const Route& route, std::uint64_t transport,
                                               const TransportOptions& options,
                                               std::optional<RoundTripError>& failure,
                                               Clock::duration& took) {
  const Destination& to = *route.to;
  auto dialed = co_await Dial(to.dial_host, to.dial_port, options.connect_timeout,
                              options.keep_alive_interval, took);
  if (!dialed) {
    failure = Failure(to.proxy ? "proxyconnect tcp: " + dialed.error() : dialed.error());
    co_return nullptr;
  }
  error_code ignored;
  tcp protocol = dialed->local_endpoint(ignored).protocol();
  auto conn = std::make_unique<Conn>(std::move(*dialed), protocol);
  conn->transport = transport;
  conn->key = to.key;
  Pool().Adopt(*conn);
  co_return conn;
}

}  // namespace

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

const boost::urls::url& ClientRequest::URL() const {
  static const boost::urls::url kEmpty;
  return url ? *url : kEmpty;
}

ClientResponse& ClientResponse::operator=(ClientResponse&& other) noexcept {
  if (this != &other) {
    Close();
    status = other.status;
    reason = std::move(other.reason);
    header = std::move(other.header);
    body = std::move(other.body);
    raw_body = std::move(other.raw_body);
  }
  return *this;
}

void ClientResponse::Close() {
  if (raw_body) raw_body->Close();
}

Transport::Transport(TransportOptions options)
    : options_(std::move(options)), id_(next_transport_id.fetch_add(1)) {}

std::optional<std::string> Transport::PlanHost(const boost::urls::url& url) {
  auto planned = Plan(url, options_);
  if (!planned) return std::move(planned.error());
  planned_ = std::make_shared<const Planned>(std::move(*planned));
  return std::nullopt;
}

std::size_t Transport::IdleConnections(std::string_view host_port) const {
  return Pool().Count(id_, host_port);
}

Clock::duration Transport::HandoverWait() const {
  Clock::duration mean = std::chrono::nanoseconds(mean_dial_ns_.load(std::memory_order_relaxed));
  return std::clamp(mean, options_.min_handover_wait,
                    std::max(options_.min_handover_wait, options_.max_handover_wait));
}

// NoteDial counts a dial and moves the running mean an eighth of the way to
// its connect's time: recent dials count most, and one slow dial does not make the
// next waits long. Concurrent updates may lose one; a mean needs no more.
void Transport::NoteDial(Clock::duration took) {
  dials_.fetch_add(1, std::memory_order_relaxed);
  std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
  std::int64_t mean = mean_dial_ns_.load(std::memory_order_relaxed);
  mean_dial_ns_.store(mean == 0 ? ns : mean + (ns - mean) / 8, std::memory_order_relaxed);
}

asio::awaitable<boost::system::result<ClientResponse, RoundTripError>> Transport::RoundTrip(
    const ClientRequest& request, bool ask_gzip) {
  boost::system::result<ClientResponse, RoundTripError> result;
  Exchange exchange{request, *result, ask_gzip};
  co_await RoundTripInto(exchange);
  if (exchange.failure) result = {boost::system::in_place_error, std::move(*exchange.failure)};
  co_return std::move(result);
}

namespace {

// BodyPlan is how a request's body goes out: the stream (null for none), its
// framing and length, and the probe that holds its first bytes, if any.
struct BodyPlan {
  std::shared_ptr<BodyReader> body;
  Framing framing = Framing::none;
  std::uint64_t length = 0;
  std::shared_ptr<FirstByte> probe;
  bool started = false;  // bytes were taken from the stream
};

// PlanBody frames a body that needs no waiting: none, or of known length, or
// a stream that goes chunked. False when the method first waits for the
// stream's first byte (FrameByFirstByte).
bool PlanBody(const std::shared_ptr<BodyReader>& body, std::string_view method, BodyPlan& plan) {
  if (!body || body->NoBody()) return true;
  plan.body = body;
  if (auto known = body->KnownLength()) {
    plan.length = *known;
    plan.framing = plan.length > 0 ? Framing::length : Framing::none;
  } else if (ProbesFirstByte(method)) {
    return false;
  } else {
    plan.framing = Framing::chunked;
  }
  return true;
}

// FrameByFirstByte waits up to `wait` for a stream's first byte: an empty
// stream goes out as no body, a byte or the wait's end chunked; a stream
// that fails sets failure.
asio::awaitable<void> FrameByFirstByte(BodyPlan& plan, asio::any_io_executor ex, Clock::duration wait,
                                       std::optional<RoundTripError>& failure) {
  plan.probe = std::make_shared<FirstByte>(ex);
  asio::co_spawn(ex, Probe(plan.probe, plan.body), asio::detached);
  plan.framing = Framing::chunked;
  const bool done = co_await AwaitProbe(*plan.probe, wait);
  if (!done) co_return;
  if (plan.probe->ec) {
    failure = BodyFailure(plan.probe->ec);
  } else if (plan.probe->n == 0) {
    plan.framing = Framing::none;
  }
}

// TakeKept gives the browser connection's held connection, else an idle one
// from the pool, else null.
std::unique_ptr<Conn> TakeKept(Hold* hold, std::uint64_t transport, std::string_view key,
                               const asio::any_io_executor& ex) {
  if (hold) {
    if (auto conn = hold->Take(transport, key)) return conn;
  }
  return Pool().Take(transport, key, ex);
}

// SendHead sends a request without a body, its header alone, which nearly
// always goes at once.
asio::awaitable<void> SendHead(Conn& conn, std::string_view head, std::optional<RoundTripError>& failure) {
  std::size_t sent = 0;
  if (!WriteHeadNow(conn.socket, head, sent, failure)) co_await WriteHeadRest(conn.socket, head, sent, failure);
}

// ReadHead reads the response's header, after any informational responses (100
// Continue). A peer may response before it has read the whole request (a 413
// for a large body) and close: sending then fails, but the response waits in
// the socket and is what the caller must get, so a failed send
// (send_failed) still reads, and a whole response header wins over the send's
// error. A kept connection's first bytes come from its watch's read.
// answered tells whether any byte of a response came.
asio::awaitable<void> ReadHead(Conn& conn, ParserPtr& parser, const ClientRequest& request,
                               bool head_request, bool send_failed,
                               std::optional<RoundTripError>& failure, bool& answered) {
  error_code ec;
  if (conn.watching || conn.arrival.done) {
    if (conn.arrival.done) {
      ec = conn.arrival.ec;
    } else {
      std::tie(ec) = co_await AwaitResponse(conn);
    }
    conn.arrival = {};
    answered = conn.buffer.size() > 0;
    // A close or reset with nothing before it: as a read would report it.
    if (ec == asio::error::eof && !answered) ec = http::error::end_of_stream;
    if (ec == asio::error::eof) ec = {};  // the parser meets the end in its next read
  }
  for (int informational = 0; !ec;) {
    parser = NewResponseParser(request.arena, request.response_fields);
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);
    if (head_request) parser->skip(true);
    ec = co_await ParseSome(conn.socket, conn.buffer, *parser);  // stops after the header
    answered = answered || parser->got_some() || conn.buffer.size() > 0;
    if (ec) break;
    unsigned status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) {
      failure.reset();
      co_return;
    }
    if (++informational > kMaxInformational) {
      failure = Failure("too many 1xx informational answers");
      co_return;
    }
  }
  // Nothing came after a failed send: the send's error says why.
  if (!send_failed || answered) failure = HeaderFailure(ec);
}

}  // namespace

asio::awaitable<void> Transport::RoundTripInto(Exchange& exchange) {
  exchange.failure.reset();
  auto fail = [&exchange](RoundTripError failure) { exchange.failure = std::move(failure); };
  const ClientRequest& request = exchange.request;
  Route route;
  static const Planned kNone;
  if (auto refused = PlanRoute(request, options_, id_, planned_ ? *planned_ : kNone, route)) {
    co_return fail(Failure(std::move(*refused)));
  }
  const std::string_view method = route.method;
  auto ex = co_await asio::this_coro::executor;
  // One failure for the whole exchange, the body's and the dial's included:
  // each local here takes room in the frame, which comes from Asio's
  // per-thread cache only while it is small.
  std::optional<RoundTripError> failure;

  BodyPlan plan;
  if (!PlanBody(request.body, method, plan)) {
    co_await FrameByFirstByte(plan, ex, options_.first_byte_wait, failure);
    if (failure) co_return fail(std::move(*failure));
  }
  if (plan.framing == Framing::none) plan.body = nullptr;
  bool close_after = false;
  const ArenaString head =
      RequestHead(request, route, plan.framing, plan.length, exchange.ask_gzip, close_after);

  const PoolLimits limits{options_.max_idle_per_host, options_.max_idle, options_.idle_timeout};
  Hold* hold = request.hold && limits.per_host > 0 ? HoldFor(*request.hold, ex) : nullptr;
  std::optional<CopyBuffer> chunk;  // room for the body's pieces, when it has some
  for (std::size_t retries = 0;; ++retries) {
    std::unique_ptr<Conn> conn = TakeKept(hold, id_, route.to->key, ex);
    if (!conn && limits.per_host > 0) {
      conn = co_await Pool().AwaitHandover(id_, route.to->key, ex, HandoverWait());
    }
    if (!conn) {
      Clock::duration took{};
      conn = co_await Connect(route, id_, options_, failure, took);
      if (!conn) break;
      NoteDial(took);
    }
    if (plan.framing != Framing::none) {
      failure = co_await SendRequest(conn->socket, head, plan.framing, plan.length, plan.body.get(),
                                     plan.probe.get(), chunk, plan.started);
    } else {
      co_await SendHead(*conn, head, failure);
    }
    const bool send_failed = failure && !failure->body_failed;
    ParserPtr parser;
    bool answered = false;
    if (!failure || send_failed) {
      co_await ReadHead(*conn, parser, request, method == "HEAD", send_failed, failure, answered);
    }
    if (!failure) {
      // Made where the caller keeps it: a response moved costs as much as
      // its fields and body readers. An empty response is filled in as it
      // is; one left by an earlier round trip (a redirect followed) is
      // replaced.
      if (exchange.response.raw_body) exchange.response = ClientResponse();
      MakeResponse(exchange.response, std::move(conn), std::move(parser),
                   GiveBack{limits, hold, options_.hold}, close_after || send_failed);
      co_return;
    }
    error_code ignored;
    conn->socket.close(ignored);
    if (plan.started && !failure->body_failed) {
      if (auto again = plan.body->Reopen()) {
        plan.body = std::move(again);
        plan.probe.reset();  // the reopened stream starts at its first byte
        plan.started = false;
      }
    }
    const Attempt attempt{.reused = conn->reused,
                          .response_started = answered,
                          .has_body = plan.framing != Framing::none,
                          .body_replayable = !plan.started,
                          .body_failed = failure->body_failed,
                          .idempotent = Idempotent(method),
                          .retries = retries};
    if (!Retry(attempt, options_.max_idle_per_host + 1)) break;
  }
  if (plan.probe) co_await AwaitProbe(*plan.probe, Clock::duration::max());
  fail(std::move(*failure));
}

}  // namespace web
