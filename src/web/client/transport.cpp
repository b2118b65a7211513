// transport.cpp: one exchange: a connection from the pool or a new one, the
// request sent (request_body.cpp), the answer's header read and handed over
// with its body (answer_body.cpp).
#include "web/client/transport.hpp"

#include "web/client/answer_body.hpp"
#include "web/client/dial.hpp"
#include "web/client/hold.hpp"
#include "web/client/idle_pool.hpp"
#include "web/wire/parse_some.hpp"
#include "web/client/request_body.hpp"
#include "web/client/request_head.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>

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

// HeaderFailure is why an answer's header could not be read.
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

asio::awaitable<void> Transport::RoundTripInto(Exchange& exchange) {
  exchange.failure.reset();
  auto fail = [&exchange](RoundTripError failure) { exchange.failure = std::move(failure); };
  const ClientRequest& request = exchange.request;
  Route route;
  if (auto refused = PlanRoute(request, options_, id_, route)) co_return fail(Failure(std::move(*refused)));
  const std::string_view method = route.method;
  auto ex = co_await asio::this_coro::executor;

  // The body's framing, perhaps after waiting for its first byte.
  std::shared_ptr<BodyReader> body = request.body;
  if (body && body->NoBody()) body = nullptr;
  Framing framing = Framing::none;
  std::uint64_t length = 0;
  std::shared_ptr<FirstByte> probe;
  if (body) {
    if (auto known = body->KnownLength()) {
      length = *known;
      framing = length > 0 ? Framing::length : Framing::none;
    } else if (ProbesFirstByte(method)) {
      probe = std::make_shared<FirstByte>(ex);
      asio::co_spawn(ex, Probe(probe, body), asio::detached);
      if (co_await AwaitProbe(*probe, options_.first_byte_wait)) {
        if (probe->ec) co_return fail(BodyFailure(probe->ec));
        framing = probe->n > 0 ? Framing::chunked : Framing::none;
      } else {
        framing = Framing::chunked;
      }
    } else {
      framing = Framing::chunked;
    }
  }
  if (framing == Framing::none) body = nullptr;
  bool close_after = false;
  const ArenaString head =
      RequestHead(request, route, framing, length, exchange.ask_gzip, close_after);

  IdlePool& pool = Pool();
  const PoolLimits limits{options_.max_idle_per_host, options_.max_idle, options_.idle_timeout};
  Hold* hold = request.hold && limits.per_host > 0 ? HoldFor(*request.hold, ex) : nullptr;
  const bool head_request = method == "HEAD";
  bool body_started = false;  // bytes were taken from the body stream
  std::optional<CopyBuffer> chunk;  // room for the body's pieces, when it has some

  // A fresh connection's failure is final; a reused one may have been closed
  // by the peer just as it was taken, so another try follows when the
  // request can be sent again.
  for (std::size_t attempt = 0;; ++attempt) {
    // A request that can go again on another connection needs no check that
    // the peer still holds this one open: a failure is retried below.
    const bool replayable_now = framing == Framing::none && Idempotent(method);
    // The browser connection's own first, then the pool.
    std::unique_ptr<Conn> conn;
    if (hold) {
      conn = hold->Take(id_, route.to->key);
      // Held on this loop: when nothing came since its answer was read to
      // the end, the peek would find nothing either.
      if (conn && !replayable_now && !StillOpen(*conn)) {
        CloseConn(conn);
      }
      if (conn) {
        conn->reused = true;
      } else {
        hold->GiveBackPassed();
      }
    }
    if (!conn) conn = pool.Take(id_, route.to->key, ex, !replayable_now);
    if (!conn && limits.per_host > 0) {
      conn = co_await pool.AwaitHandover(id_, route.to->key, ex, HandoverWait(), !replayable_now);
    }
    // One failure for the whole attempt, the dial's included: each local
    // here takes room in a frame that must stay under Asio's recycling limit.
    std::optional<RoundTripError> failure;
    if (!conn) {
      Clock::duration took{};
      conn = co_await Connect(route, id_, options_, failure, took);
      if (!conn) {
        if (probe) co_await AwaitProbe(*probe, Clock::duration::max());
        co_return fail(std::move(*failure));
      }
      NoteDial(took);
    }
    const bool reused = conn->reused;
    bool answered = false;  // a byte of an answer arrived
    // A request without a body is its header alone, which nearly always
    // goes at once.
    std::size_t head_sent = 0;
    if (framing != Framing::none) {
      failure = co_await SendRequest(conn->socket, head, framing, length, body.get(), probe.get(),
                                     chunk, body_started);
    } else if (!WriteHeadNow(conn->socket, head, head_sent, failure)) {
      co_await WriteHeadRest(conn->socket, head, head_sent, failure);
    }

    // A peer may answer before it has read the whole request (a 413 for a
    // large body) and close: sending then fails, but the answer waits in
    // the socket, readable after the peer's close, and it is what the
    // caller must get. So a failed send still reads, and a complete answer
    // header wins over the send's error.
    const bool send_failed = failure && !failure->body_failed;

    // The answer's header, after any informational answers (100 Continue).
    ParserPtr parser;
    for (int informational = 0; !failure || send_failed;) {
      parser = NewResponseParser(request.arena, request.answer_fields);
      parser->header_limit(kHeaderLimit);
      parser->body_limit(boost::none);
      if (head_request) parser->skip(true);
      auto ec = co_await ParseSome(conn->socket, conn->buffer, *parser);  // stops after the header
      answered = answered || parser->got_some() || conn->buffer.size() > 0;
      if (ec) {
        // Nothing came after a failed send: the send's error says why.
        if (!send_failed || answered) failure = HeaderFailure(ec);
        break;
      }
      unsigned status = parser->get().result_int();
      if (status >= 100 && status < 200 && status != 101) {
        if (++informational > kMaxInformational) {
          failure = Failure("too many 1xx informational answers");
          break;
        }
        continue;
      }
      failure.reset();
      break;
    }

    if (failure) {
      error_code ignored;
      conn->socket.close(ignored);
      bool replayable = !body_started && !failure->body_failed;
      if (!replayable && body && body_started && !failure->body_failed) {
        if (auto again = body->Reopen()) {
          body = std::move(again);
          probe.reset();  // the reopened stream starts at its first byte
          body_started = false;
          replayable = true;
        }
      }
      bool may_retry = reused && !answered && replayable &&
                       (framing == Framing::none || Idempotent(method)) &&
                       attempt <= options_.max_idle_per_host;
      if (may_retry) continue;
      if (probe) co_await AwaitProbe(*probe, Clock::duration::max());
      co_return fail(std::move(*failure));
    }

    // Made where the caller keeps it: an answer moved costs as much as
    // its fields and body readers. An empty answer is filled in as it is;
    // one left by an earlier round trip (a redirect followed) is replaced.
    if (exchange.answer.raw_body) exchange.answer = ClientResponse();
    MakeResponse(exchange.answer, std::move(conn), std::move(parser),
                 GiveBack{limits, hold, options_.hold}, close_after || send_failed);
    co_return;
  }
}

}  // namespace web
