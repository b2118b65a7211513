// server.cpp: listening, accepting and serving connections.
#include "web/server/server.hpp"

#include "web/wire/ascii.hpp"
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

constexpr std::size_t kHeaderLimit = 1 << 20;
// A body the handler left unread is read away up to this much so the
// connection can carry the next request; past it the connection is closed.
constexpr std::size_t kDrainLimit = 256 << 10;
constexpr std::size_t kIdleBuffer = 16 << 10;

ListenError AddressError(std::string_view address, std::string_view why) {
  return ListenError{"address " + std::string(address) + ": " + std::string(why)};
}

// Answers for requests that never reach a handler; the connection closes after.
asio::awaitable<void> WriteRawError(tcp::socket& socket, std::string_view status,
                                    std::string_view detail = {}) {
  std::string body(status);
  if (!detail.empty()) {
    body += ": ";
    body += detail;
  }
  std::string text = "HTTP/1.1 ";
  text += status;
  text += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
  text += std::to_string(body.size());
  text += "\r\n\r\n";
  text += body;
  co_await asio::async_write(socket, asio::buffer(text), kTuple);
}

// HeadRead is what a HeadScanner found.
struct HeadRead {
  enum Kind { kWhole, kTooLarge, kBareCR } kind;
  std::size_t length = 0;  // of the whole head, for kWhole
  // A line of the whole head begins with white space: the obsolete line
  // folding, which RFC 9112 (5.2) lets a server reject.
  bool folded = false;
};

// HeadScanner looks through the buffered bytes, as they come, for a whole
// request header: its length, or that it outgrew the limit or a line begins
// with a bare CR. A header ends at the first empty line, with or without CR,
// so that Beast sees and rejects bare LFs; Beast also rejects a bare CR
// inside a line. The same walk over the lines finds folded ones. It reads
// nothing itself: the session reads while Scan wants more, without a
// coroutine frame of its own per request.
class HeadScanner {
 public:
  // Scan gives what the buffer holds so far, or nothing when a whole header
  // needs more bytes. Empty lines before a request line are consumed.
  std::optional<HeadRead> Scan(boost::beast::flat_buffer& buffer) {
    std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    // Empty lines (CRLF or a bare LF) before a request line are skipped
    // (RFC 9112, 2.2), and count against the limit.
    std::size_t start = 0;
    for (;;) {
      if (start < data.size() && data[start] == '\n') {
        ++start;
      } else if (start + 1 < data.size() && data[start] == '\r' && data[start + 1] == '\n') {
        start += 2;
      } else {
        break;
      }
    }
    if (start > 0) {
      buffer.consume(start);
      skipped_ += start;
      data.remove_prefix(start);
    }
    // A CR without its LF ends no line: a lenient reader could skip it, or
    // end a line there, and read another request (RFC 9112, 2.2).
    if (data.size() >= 2 && data[0] == '\r') return HeadRead{HeadRead::kBareCR};
    for (std::size_t i = data.find('\n', scanned_); i != std::string_view::npos;
         i = data.find('\n', i + 1)) {
      std::size_t j = i + 1;
      if (j < data.size() && (data[j] == ' ' || data[j] == '\t')) folded_ = true;
      if (j < data.size() && data[j] == '\r') {
        if (++j < data.size() && data[j] != '\n') return HeadRead{HeadRead::kBareCR};
      }
      if (j < data.size() && data[j] == '\n') {
        if (skipped_ + j + 1 > kHeaderLimit) return HeadRead{HeadRead::kTooLarge};
        return HeadRead{HeadRead::kWhole, j + 1, folded_};
      }
    }
    // Look back two bytes next time: the end may straddle two reads.
    scanned_ = data.size() >= 2 ? data.size() - 2 : 0;
    if (skipped_ + data.size() > kHeaderLimit) return HeadRead{HeadRead::kTooLarge};
    return std::nullopt;
  }

 private:
  std::size_t scanned_ = 0;
  std::size_t skipped_ = 0;
  bool folded_ = false;
};

// LengthsAgree tells whether every Content-Length value, over all its fields
// and list members, is spelled the same. Beast takes "5" and "05" for one
// length; RFC 9110 (8.6) lets a recipient accept identical copies only, and
// h11, llhttp and nginx accept byte-identical ones and no others.
bool LengthsAgree(const RequestFields& fields) {
  std::string_view first;
  for (const auto& field : fields) {
    if (field.name() != http::field::content_length) continue;
    std::string_view list = field.value();
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      std::string_view member = TrimSpace(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (member.empty()) continue;
      if (first.empty()) first = member;
      if (member != first) return false;
    }
  }
  return true;
}

// FramingFields are the fields the server itself checks, found in one walk
// over a request's fields rather than a lookup by name for each.
struct FramingFields {
  std::size_t hosts = 0;
  std::size_t transfer_encodings = 0;
  std::string_view transfer_encoding;  // the first
  std::string_view expect;             // the first
};

FramingFields FindFramingFields(const RequestFields& fields) {
  FramingFields found;
  for (const auto& field : fields) {
    switch (field.name()) {
      case http::field::host:
        ++found.hosts;
        break;
      case http::field::transfer_encoding:
        if (found.transfer_encodings++ == 0) found.transfer_encoding = field.value();
        break;
      case http::field::expect:
        if (found.expect.data() == nullptr) found.expect = field.value();
        break;
      default:
        break;
    }
  }
  return found;
}

bool Temporary(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

bool QuietEnd(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == http::error::partial_message || ec == asio::error::broken_pipe;
}

// Drain reads away the rest of a body the handler left unread; its buffer
// lives only while it runs, not in every idle connection.
asio::awaitable<bool> Drain(ConnectionBodyReader& body) {
  std::array<char, 16384> sink;
  std::size_t drained = 0;
  while (!body.Done() && !body.Failed() && drained <= kDrainLimit) {
    auto [ec, got] = co_await body.ReadSome(asio::buffer(sink));
    if (ec) break;
    drained += got;
  }
  co_return body.Done();
}

// A false report: GCC pairs the aligned_alloc it inlines from Asio's frame
// operator new with the frame's operator delete, whose std::free matches it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// own_loop says that the connection's loop is run by one thread: only then
// does it get a slot for handlers' state, which may rely on that.
asio::awaitable<void> Session(tcp::socket socket, std::shared_ptr<const Handler> handler,
                              bool own_loop) {
  ConnectionCount counted;
  boost::beast::flat_buffer buffer;
  std::string scratch;
  std::string decoded_path;  // a path with escapes, decoded; the Request's path views it
  // Destroyed with the session, as the connection closes.
  ConnectionSlot state;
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
    const HeadRead head = *scanned;
    if (head.kind == HeadRead::kTooLarge) {
      co_await WriteRawError(socket, "431 Request Header Fields Too Large");
      break;
    }
    if (head.kind == HeadRead::kBareCR) {
      co_await WriteRawError(socket, "400 Bad Request", "bare CR in request header");
      break;
    }
    if (head.folded) {
      co_await WriteRawError(socket, "400 Bad Request", "folded header line");
      break;
    }

    // The request's fields, and whatever else lives only while it is
    // served, are kept in its arena.
    Arena arena;
    RequestParser parser(arena);
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // bodies stream through, never held whole
    // The whole header is buffered: Beast parses it at once.
    error_code ec;
    if (!ParseBuffered(buffer, parser, ec)) ec = co_await ParseSome(socket, buffer, parser, true);
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await WriteRawError(socket, "431 Request Header Fields Too Large");
      } else if (!QuietEnd(ec)) {
        co_await WriteRawError(socket, "400 Bad Request");
      }
      break;
    }
    auto& msg = parser.get();
    unsigned version = msg.version();
    if (version != 10 && version != 11) {
      co_await WriteRawError(socket, "505 HTTP Version Not Supported");
      break;
    }
    const FramingFields framing = FindFramingFields(parser.fields());
    auto hosts = framing.hosts;
    if (version == 11 && hosts == 0) {
      co_await WriteRawError(socket, "400 Bad Request", "missing required Host header");
      break;
    }
    if (hosts > 1) {
      co_await WriteRawError(socket, "400 Bad Request", "too many Host headers");
      break;
    }
    if (parser.content_length() && !LengthsAgree(parser.fields())) {
      co_await WriteRawError(socket, "400 Bad Request", "differing Content-Length values");
      break;
    }
    if (auto te = framing.transfer_encodings; te > 0) {
      // Only a lone "chunked" frames a body unambiguously; HTTP/1.0 has no
      // transfer codings at all (RFC 9112, 6.1).
      if (version < 11) {
        co_await WriteRawError(socket, "400 Bad Request", "transfer encoding in HTTP/1.0");
        break;
      }
      if (te > 1 || !EqualsFold(TrimSpace(framing.transfer_encoding), "chunked")) {
        co_await WriteRawError(socket, "501 Not Implemented", "unsupported transfer encoding");
        break;
      }
    }
    std::string_view target = msg.target();
    auto parsed = ParseTarget(target, decoded_path);
    if (!parsed) {
      co_await WriteRawError(socket, "400 Bad Request");
      break;
    }

    Request request;
    request.method = msg.method_string();
    request.target = target;
    request.path = parsed->path;
    request.raw_path = parsed->raw_path;
    request.raw_query = parsed->raw_query;
    if (parsed->clean) request.clean_path = parsed->path;
    request.version = version;
    request.header = &parser.fields();
    request.state = own_loop ? &state : nullptr;
    request.arena = &arena;
    bool expect_continue =
        version >= 11 && EqualsFold(framing.expect, "100-continue");
    ConnectionBodyReader body(socket, buffer, parser, expect_continue);
    // The reader lives on this frame; the handler borrows it.
    request.body = std::shared_ptr<BodyReader>(std::shared_ptr<BodyReader>(), &body);

    ConnectionWriter writer(socket, scratch, arena, version, msg.method() == http::verb::head,
                            parser.keep_alive());
    try {
      co_await (*handler)(writer, request);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "quorrel: handler for %.*s %.*s: %s\n", int(request.method.size()),
                   request.method.data(), int(request.target.size()), request.target.data(), e.what());
      if (!writer.HeaderSent()) {
        writer.Header().clear();
        writer.WriteHeader(500);
      } else {
        // The status is out: the client must see the answer end unfinished.
        writer.Abort();
      }
      writer.CloseAfter();
    }
    if (body.Failed() || (!body.Done() && body.ContinuePending())) writer.CloseAfter();
    error_code fec;
    if (!writer.FinishNow(fec)) fec = co_await writer.FinishRest();
    if (fec || !writer.KeepAlive()) break;

    if (!body.Done() && !co_await Drain(body)) break;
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
