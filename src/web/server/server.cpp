// server.cpp: listening, accepting and serving connections.
#include "web/server/server.hpp"

#include "web/wire/ascii.hpp"
#include "web/server/head_checks.hpp"
#include "web/server/request_body.hpp"
#include "web/server/loop_dealer.hpp"
#include "web/server/memory_release.hpp"
#include "web/wire/parse_some.hpp"
#include "web/server/response_writer.hpp"
#include "web/wire/url_path.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>

namespace web {
namespace {

using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A body the handler left unread is read away up to this much so the
// connection can carry the next request; past it the connection is closed.
constexpr std::size_t kDiscardLimit = 256 << 10;
constexpr std::size_t kIdleBuffer = 16 << 10;

ListenError AddressError(std::string_view address, std::string_view why) {
  return ListenError{"address " + std::string(address) + ": " + std::string(why)};
}

// WriteFault answers a request that never reaches a handler; the connection
// closes after.
asio::awaitable<void> WriteFault(tcp::socket& socket, const HeadFault& fault) {
  std::string body(fault.status);
  if (!fault.detail.empty()) {
    body += ": ";
    body += fault.detail;
  }
  std::string text = "HTTP/1.1 ";
  text += fault.status;
  text += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
  text += std::to_string(body.size());
  text += "\r\n\r\n";
  text += body;
  co_await asio::async_write(socket, asio::buffer(text), kTuple);
}

bool Temporary(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

// DiscardUnread reads away the rest of a body the handler left unread; its
// buffer lives only while it runs, not in every idle connection.
asio::awaitable<bool> DiscardUnread(ConnectionBodyReader& body) {
  std::array<char, 16384> sink;
  std::size_t discarded = 0;
  while (!body.Done() && !body.Failed() && discarded <= kDiscardLimit) {
    auto [ec, got] = co_await body.ReadSome(asio::buffer(sink));
    if (ec) break;
    discarded += got;
  }
  co_return body.Done();
}

// RequestFor is the handler's view of a checked head: views of what the
// parser holds and of target.
Request RequestFor(const RequestParser& parser, const Target& target) {
  const auto& msg = parser.get();
  Request request;
  request.method = msg.method_string();
  request.target = msg.target();
  request.path = target.path;
  request.raw_path = target.raw_path;
  request.raw_query = target.raw_query;
  if (target.clean) request.clean_path = target.path;
  request.version = msg.version();
  request.header = &parser.fields();
  return request;
}

// HandlerFailed answers for a handler that threw: 500 while nothing is
// sent, else a response that ends unfinished; the connection closes after.
void HandlerFailed(ConnectionWriter& writer, const Request& request, const std::exception& e) {
  std::fprintf(stderr, "quorrel: handler for %.*s %.*s: %s\n", int(request.method.size()),
               request.method.data(), int(request.target.size()), request.target.data(), e.what());
  if (!writer.HeaderSent()) {
    writer.Header().clear();
    writer.WriteHeader(500);
  } else {
    writer.Abort();  // the status is out: the client must see the response end unfinished
  }
  writer.CloseAfter();
}

// A false report: GCC pairs the aligned_alloc it inlines from Asio's frame
// operator new with the frame's operator delete, whose std::free matches it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Session serves one connection's requests, one after another. own_loop
// says that the connection's loop is run by one thread: only then does it
// get a slot for handlers' state, which may rely on that.
asio::awaitable<void> Session(tcp::socket socket, std::shared_ptr<const Handler> handler,
                              bool own_loop) {
  ConnectionCount counted;
  boost::beast::flat_buffer buffer;
  std::string scratch;
  std::string decoded_path;  // a path with escapes, decoded; the Request's path views it
  ConnectionSlot state;      // destroyed with the session, as the connection closes
  for (;;) {
    // The whole header is read before Beast parses it, so it can be checked
    // for what Beast would accept but other peers could read differently.
    HeadScanner scanner;
    std::optional<HeadRead> scanned;
    while (!(scanned = scanner.Scan(buffer))) {
      auto [rec, n] = co_await socket.async_read_some(buffer.prepare(4096), kTuple);
      if (rec) break;
      buffer.commit(n);
    }
    if (!scanned) break;  // the peer closed, or the connection failed
    if (auto fault = ScanFault(*scanned)) {
      co_await WriteFault(socket, *fault);
      break;
    }

    // The request's fields, and whatever else lives only while it is
    // served, are kept in its arena.
    Arena arena;
    RequestParser parser(arena);
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // bodies stream through, never held whole
    error_code ec;  // the whole header is buffered: Beast parses it at once
    if (!ParseBuffered(buffer, parser, ec)) ec = co_await ParseSome(socket, buffer, parser, true);
    if (ec) {
      if (auto fault = ParseFault(ec)) co_await WriteFault(socket, *fault);
      break;
    }
    const FramingFields framing = FindFramingFields(parser.fields());
    std::optional<Target> target;
    auto fault = CheckHead(parser, framing);
    if (!fault && !(target = ParseTarget(parser.get().target(), decoded_path))) {
      fault = HeadFault{"400 Bad Request", {}};
    }
    if (fault) {
      co_await WriteFault(socket, *fault);
      break;
    }

    Request request = RequestFor(parser, *target);
    request.state = own_loop ? &state : nullptr;
    request.arena = &arena;
    const bool expect_continue =
        request.version >= 11 && EqualsFold(framing.expect, "100-continue");
    ConnectionBodyReader body(socket, buffer, parser, expect_continue);
    // The reader lives on this frame; the handler borrows it.
    request.body = std::shared_ptr<BodyReader>(std::shared_ptr<BodyReader>(), &body);
    ConnectionWriter writer(socket, scratch, arena, request.version,
                            parser.get().method() == http::verb::head, parser.keep_alive());
    try {
      co_await (*handler)(writer, request);
    } catch (const std::exception& e) {
      HandlerFailed(writer, request, e);
    }
    if (body.Failed() || (!body.Done() && body.ContinuePending())) writer.CloseAfter();
    error_code fec;
    if (!writer.FinishNow(fec)) fec = co_await writer.FinishRest();
    if (fec || !writer.KeepAlive()) break;

    if (!body.Done() && !co_await DiscardUnread(body)) break;
    // An idle connection keeps a small buffer, whatever its last request needed.
    if (buffer.size() == 0 && buffer.capacity() > kIdleBuffer) buffer.shrink_to_fit();
  }
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}
#pragma GCC diagnostic pop

}  // namespace

std::variant<std::pair<std::string, std::string>, ListenError> SplitHostPort(
    std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  std::size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return AddressError(hostport, kMissingPort);
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (hostport.front() == '[') {
    std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return AddressError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return AddressError(hostport, kMissingPort);
    if (end + 1 != i) {
      return AddressError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return AddressError(hostport, kTooManyColons);
  }
  if (hostport.find('[', j) != std::string_view::npos)
    return AddressError(hostport, "unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos)
    return AddressError(hostport, "unexpected ']' in address");
  return std::pair{std::string(host), std::string(hostport.substr(i + 1))};
}

std::variant<tcp::acceptor, ListenError> Listen(asio::io_context& ioc, std::string_view address) {
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  auto fail = [&](std::string_view step, const std::string& cause) {
    return ListenError{prefix + std::string(step) + cause};
  };
  auto split = SplitHostPort(address);
  if (auto* e = std::get_if<ListenError>(&split)) return ListenError{prefix + e->text};
  auto& [host, port_text] = std::get<0>(split);

  unsigned long port = 0;
  auto [p, pec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || pec != std::errc() || p != port_text.data() + port_text.size() ||
      port > 65535) {
    return ListenError{prefix + AddressError(port_text, "invalid port").text};
  }

  tcp::endpoint endpoint;
  bool any = host.empty();
  if (any) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
  } else {
    error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
      endpoint = tcp::endpoint(ip, static_cast<unsigned short>(port));
    } else {
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(host, port_text, tcp::resolver::numeric_service, ec);
      if (ec || results.empty()) {
        return fail("lookup " + host + ": ", ec ? ec.message() : "no such host");
      }
      // Like most servers, take the first IPv4 address when there is one.
      endpoint = results.begin()->endpoint();
      for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) {
          endpoint = entry.endpoint();
          break;
        }
      }
    }
  }

  tcp::acceptor acceptor(ioc);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec && any) {
    // No IPv6 on this machine: every IPv4 address then.
    endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    ec.clear();
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket: ", ec.message());
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (any && endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind: ", ec.message());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: ", ec.message());
  return acceptor;
}

asio::awaitable<error_code> Serve(tcp::acceptor& acceptor, Handler handler,
                                  std::vector<asio::any_io_executor> workers) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  auto executor = acceptor.get_executor();
  const bool own_loops = !workers.empty();
  auto dealer = std::make_shared<LoopDealer>(std::max<std::size_t>(workers.size(), 1));
  // An event loop sets up its reactor (three descriptors) with its first
  // socket. Left to the first accepted connection, that can come when accept
  // has just taken the last descriptor: it throws out of the loop and ends
  // the process. So every loop gets its reactor now.
  for (const auto& worker : workers) tcp::socket warm_up(worker);
  std::chrono::milliseconds delay{0};
  for (;;) {
    // Chosen before the connection comes: the counts may be staler by the
    // connections that end meanwhile, no more.
    const std::size_t loop = own_loops ? dealer->Take() : 0;
    auto [ec, socket] = co_await acceptor.async_accept(
        own_loops ? workers[loop] : asio::any_io_executor(asio::make_strand(executor)), kTuple);
    if (ec && own_loops) dealer->Release(loop);
    if (ec == asio::error::connection_aborted) continue;
    if (ec && Temporary(ec)) {
      // Out of descriptors: wait for some to free up instead of spinning.
      delay = std::min<std::chrono::milliseconds>(
          delay.count() == 0 ? std::chrono::milliseconds(5) : delay * 2, std::chrono::seconds(1));
      asio::steady_timer timer(executor, delay);
      co_await timer.async_wait(kTuple);
      continue;
    }
    if (ec) co_return ec;
    delay = std::chrono::milliseconds(0);
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // The session's frame is made on its own loop's thread, so that it comes
    // from that thread's allocator arena: made here, the frames of a burst
    // would lie in the accepting thread's arena between the descriptors'
    // records, which live on, and the freed frames could not go back to the
    // system in whole pages.
    auto socket_executor = socket.get_executor();
    asio::post(socket_executor, [socket = std::move(socket), shared, own_loops, dealer,
                                 loop]() mutable {
      auto executor = socket.get_executor();
      asio::co_spawn(executor, Session(std::move(socket), std::move(shared), own_loops),
                     [dealer = std::move(dealer), loop, own_loops](std::exception_ptr e) {
                       if (own_loops) dealer->Release(loop);
                       if (!e) return;
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& x) {
                         std::fprintf(stderr, "quorrel: connection: %s\n", x.what());
                       }
                     });
    });
  }
}

asio::awaitable<void> ServeConnection(tcp::socket socket, const Handler& handler) {
  co_await Session(std::move(socket), std::make_shared<const Handler>(handler), false);
}

}  // namespace web
