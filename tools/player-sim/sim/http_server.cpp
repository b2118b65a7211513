// http_server.cpp: the simulator's HTTP/1.1 side: listening, one coroutine per connection, held answers.
#include "sim/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <cstdio>
#include <exception>

namespace sim {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

// Completions give their error as the first tuple element instead of throwing, so callers must
// check it themselves.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The refusal text in Session names this size, so the two must change together; LingeringClose
// derives its own cap from it as well.
constexpr std::uint64_t kBodyLimit = 1024 * 1024;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

std::string ErrorBody(std::string_view message) { return json::serialize(json::object{{"error", message}}); }

// Returns the write's error, so a true result means the answer did not go out in full.
asio::awaitable<error_code> Send(beast::tcp_stream& stream, unsigned version, bool head, bool keep_alive,
                                 const Reply& reply) {
  http::response<http::string_body> response{static_cast<http::status>(reply.status), version};
  response.set(http::field::server, "player-sim");
  response.set(http::field::content_type, "application/json");
  if (!reply.allow.empty()) response.set(http::field::allow, reply.allow);
  response.body() = reply.body;
  response.keep_alive(keep_alive);
  // This sets Content-Length from the body, so it has to run after the body is assigned and before
  // a HEAD answer clears it.
  response.prepare_payload();
  // A HEAD answer announces the length of the body it leaves out.
  if (head) response.body().clear();
  auto [ec, n] = co_await http::async_write(stream, response, kTuple);
  co_return ec;
}

// After refusing a request whose body is still arriving, read and drop what
// follows for a while: closing with unread data would reset the connection
// and could destroy the answer before the client reads it.
asio::awaitable<void> LingeringClose(beast::tcp_stream& stream) {
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  // Set once, before the loop, so the one second covers all the reads together and not each one.
  stream.expires_after(std::chrono::seconds(1));
  char sink[16 * 1024];
  // Ends at the peer's close, at the timeout or once 4 MiB have been dropped, so a client that
  // keeps sending cannot hold the connection open.
  for (std::size_t dropped = 0; !ec && dropped < 4 * kBodyLimit;) {
    std::size_t n = 0;
    std::tie(ec, n) = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    dropped += n;
  }
}

// Runs one connection, a request at a time, until an error or a request that does not keep the
// connection alive. The service and the held answers are references and must outlive the session.
asio::awaitable<void> Session(beast::tcp_stream stream, Service& service, HeldAnswers& held) {
  // Lives outside the loop because a read may take in bytes of the next request, which the next
  // parser then starts from.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    const Reply too_large{413, ErrorBody("body over 1 MiB"), {}, false};

    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    // A declared Content-Length over the limit fails here, before the body is read and before any
    // 100 Continue invites it.
    if (ec == http::error::body_limit) {
      if (!co_await Send(stream, parser.get().version(), false, false, too_large)) co_await LingeringClose(stream);
      co_return;
    }
    if (ec) break;  // closed, or not HTTP: nothing sensible to answer
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
      auto [wec, wn] = co_await http::async_write(stream, go_on, kTuple);
      if (wec) break;
    }
    std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, kTuple);
    // A chunked body declares no length, so it can pass the limit only while being read.
    if (ec == http::error::body_limit) {
      if (!co_await Send(stream, parser.get().version(), false, false, too_large)) co_await LingeringClose(stream);
      co_return;
    }
    if (ec) break;

    const http::request<http::string_body>& request = parser.get();
    // Stays empty when the header is absent, which the service can tell apart from an empty value.
    std::optional<std::string_view> content_type;
    if (auto it = request.find(http::field::content_type); it != request.end()) content_type = it->value();
    Reply reply;
    try {
      reply = service.Handle({request.method_string(), request.target(), request.body(), content_type},
                             std::chrono::steady_clock::now());
    } catch (const std::exception& e) {
      // A throwing handler costs one 500 answer; the connection goes on if the request allows it.
      reply = {500, ErrorBody(std::string("internal error: ") + e.what()), {}, false};
    }
    // The answer is already computed; only its sending waits, and this connection reads no further
    // request meanwhile.
    if (reply.hold) co_await held.Wait();
    bool keep_alive = request.keep_alive();
    if (co_await Send(stream, request.version(), request.method() == http::verb::head, keep_alive, reply)) break;
    if (!keep_alive) break;
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

HeldAnswers::HeldAnswers(asio::any_io_executor executor) : gate_(executor) {
  gate_.expires_at(std::chrono::steady_clock::time_point::max());
}

asio::awaitable<void> HeldAnswers::Wait() {
  // The gate never expires; a release cancels this wait, which is the signal.
  auto [ec] = co_await gate_.async_wait(kTuple);
  (void)ec;
}

// Returns how many waits were cancelled. The expiry stays at its maximum, so an answer held later
// waits for the next call.
std::size_t HeldAnswers::ReleaseAll() { return gate_.cancel(); }

// On failure ec is set, step names the failed call and the returned acceptor is closed, so callers
// check ec first. On success step is left as it was.
tcp::acceptor Listen(asio::any_io_executor executor, const tcp::endpoint& endpoint, error_code& ec,
                     std::string& step) {
  tcp::acceptor acceptor(executor);
  // Each step stops the chain on failure and names itself.
  auto step_fails = [&](const char* name, auto&& run) {
    run();
    if (ec) step = name;
    return bool(ec);
  };
  // The || chain stops at the first step that returns true: if bind fails, step is "bind" and
  // listen is not run. The address option must come before bind to affect it.
  step_fails("open", [&] { acceptor.open(endpoint.protocol(), ec); }) ||
      step_fails("set_option", [&] { acceptor.set_option(asio::socket_base::reuse_address(true), ec); }) ||
      step_fails("bind", [&] { acceptor.bind(endpoint, ec); }) ||
      step_fails("listen", [&] { acceptor.listen(asio::socket_base::max_listen_connections, ec); });
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
  }
  return acceptor;
}

asio::awaitable<void> Serve(tcp::acceptor acceptor, Service& service, HeldAnswers& held) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    // Closing or cancelling the acceptor is how this loop is ended; sessions already started run
    // on.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: pause instead of spinning.
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    // The session runs on its own, so a slow or held connection does not delay the next accept.
    asio::co_spawn(executor, Session(beast::tcp_stream(std::move(socket)), service, held),
                   [](std::exception_ptr failure) {
                     // The pointer is null when the session ended normally; otherwise the failure
                     // is logged and ends just that connection.
                     if (!failure) return;
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       std::fprintf(stderr, "player-sim: connection failed: %s\n", e.what());
                     }
                   });
  }
}

}  // namespace sim
