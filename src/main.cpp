// main.cpp: start-up. Options, routes and listening; the only place that exits.
#include "api.hpp"
#include "flags.hpp"
#include "player_host.hpp"
#include "web/server/cross_origin.hpp"
#include "web/files/embedded_fs.hpp"
#include "web/files/file_server.hpp"
#include "web/server/mux.hpp"
#include "web/server/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace asio = boost::asio;

namespace {

// Set before serving begins, only read afterwards.
std::string FlagInterface;
std::uint64_t FlagPort = 8080;

void PrintLine(const std::string& line) {
  std::string text = "quorrel: " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto parsed = ParseBaseURL(kBaseURLText); !parsed) {
    PrintLine(std::string("base URL \"") + kBaseURLText + "\": " + parsed.error().message());
    return 1;
  }

  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) args.emplace_back("quorrel");
  FlagsOutcome flags = ParseFlags(args);
  if (flags.kind != FlagsOutcome::Kind::Run) {
    std::fwrite(flags.output.data(), 1, flags.output.size(), stderr);
    return flags.exit_code;
  }
  FlagInterface = flags.options.interface;
  FlagPort = flags.options.port;

  auto StaticFilesDir = web::CompiledStaticFiles().Sub("static");
  if (!StaticFilesDir) {
    PrintLine("static files: " + StaticFilesDir.error().message());
    return 1;
  }

  web::Mux routes;
  routes.Handle("/api/", web::StripPrefix("/api", ProxyRequest));
  routes.Handle("/", web::FileServer(*StaticFilesDir));

  // No other web site may drive the player through a visitor's browser.
  web::Handler handler = web::CrossOriginProtection(routes.AsHandler());

  const std::string address = FlagInterface + ":" + std::to_string(FlagPort);
  // One event loop a thread, connections dealt out in fills: a connection's
  // steps stay on one thread, and threads share nothing but the upstream pool.
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::any_io_executor> workers;
  for (unsigned i = 0; i < threads; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    workers.push_back(loops.back()->get_executor());
  }
  // Accepting has a loop and a thread of its own: the records the event
  // loops keep for every socket they ever saw are made there, apart from
  // the connections' own memory, which can then go back to the system after
  // a burst instead of lying in holes between them.
  asio::io_context accepting(1);
  auto listened = web::Listen(accepting, address);
  if (auto* error = std::get_if<web::ListenError>(&listened)) {
    PrintLine(error->text);
    return 1;
  }
  auto& acceptor = std::get<asio::ip::tcp::acceptor>(listened);
  asio::co_spawn(accepting, web::Serve(acceptor, std::move(handler), workers),
                 [&](std::exception_ptr e, web::error_code ec) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       PrintLine(std::string("serve: ") + x.what());
                     }
                   } else {
                     PrintLine("serve: accept: " + ec.message());
                   }
                   std::fflush(stderr);
                   std::_Exit(1);
                 });

  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) {
    pool.emplace_back([loop = loops[i].get()] {
      auto guard = asio::make_work_guard(*loop);
      loop->run();
    });
  }
  accepting.run();
  for (auto& t : pool) t.join();
  return 1;
}
