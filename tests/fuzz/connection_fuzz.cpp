// connection_fuzz: one whole server connection fed arbitrary bytes. The input
// is written to one end of a socket pair and that end shut for sending; the
// server serves the other end with the real route table (the compiled-in
// page at "/", a handler that reads the body under "/api/") behind the
// cross-origin check, as the program serves them. Every input must end in
// answers or a closed connection: the io_context runs dry, the output is
// empty or begins with a status line, and nothing crashes or leaks.
#include "web/server/cross_origin.hpp"
#include "web/files/embedded_fs.hpp"
#include "web/files/file_server.hpp"
#include "web/server/mux.hpp"
#include "web/server/server.hpp"

#include "fuzz/check.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// ReadBody reads the whole request body and answers with its length, or 500
// when the body broke off.
asio::awaitable<void> ReadBody(web::ResponseWriter& w, const web::Request& r) {
  std::size_t total = 0;
  char buffer[4096];
  for (;;) {
    auto [ec, n] = co_await r.body->ReadSome(asio::buffer(buffer));
    if (ec) {
      w.WriteHeader(500);
      co_return;
    }
    if (n == 0) break;
    total += n;
  }
  w.Header().set(web::http::field::content_type, "application/json");
  co_await w.Write(asio::buffer(std::to_string(total)));
}

const web::Handler& Routes() {
  static const web::Mux mux = [] {
    web::Mux m;
    auto files = web::CompiledStaticFiles().Sub("static");
    FUZZ_CHECK(files.has_value());
    m.Handle("/api/", web::StripPrefix("/api", ReadBody));
    m.Handle("/", web::FileServer(*files));
    return m;
  }();
  static const web::Handler handler = web::CrossOriginProtection(mux.AsHandler());
  return handler;
}

asio::awaitable<void> Send(local::socket& peer, std::string_view input) {
  co_await asio::async_write(peer, asio::buffer(input), kTuple);
  web::error_code ignored;
  peer.shutdown(local::socket::shutdown_send, ignored);
}

asio::awaitable<void> Receive(local::socket& peer, std::string& output) {
  char buffer[16384];
  for (;;) {
    auto [ec, n] = co_await peer.async_read_some(asio::buffer(buffer), kTuple);
    output.append(buffer, n);
    if (ec) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const web::Handler& handler = Routes();

  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  asio::io_context ioc;
  // The server's stream is TCP to asio, which never checks; TCP-only options
  // fail on it and are ignored.
  tcp::socket server(ioc);
  server.assign(tcp::v4(), fds[0]);
  local::socket peer(ioc);
  peer.assign(local(), fds[1]);

  std::string output;
  bool served = false;
  asio::co_spawn(ioc, web::ServeConnection(std::move(server), handler),
                 [&](std::exception_ptr e) {
                   FUZZ_CHECK(!e);
                   served = true;
                 });
  asio::co_spawn(ioc, Send(peer, input), asio::detached);
  asio::co_spawn(ioc, Receive(peer, output), asio::detached);
  ioc.run();

  FUZZ_CHECK(served);
  FUZZ_CHECK(output.empty() || output.starts_with("HTTP/1.1 "));
  return 0;
}
