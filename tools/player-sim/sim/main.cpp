// main.cpp: player-sim, a simulated player service for the demo, the browser tests and the benchmarks.
#include "sim/http_server.hpp"
#include "sim/options.hpp"
#include "sim/player_state.hpp"
#include "sim/service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <iostream>

// Parses the options, opens the listening socket, then serves every connection from a single
// io_context until SIGINT or SIGTERM. The service answers requests, and its release callback opens
// the gate on which the server parks held answers. Bad options exit with 2, an unusable address or
// port with 1, and help or a signal with 0.
int main(int argc, char** argv) {
  namespace asio = boost::asio;
  std::string error;
  std::optional<sim::Options> options = sim::ParseOptions(argc, argv, error);
  if (!options) {
    std::cerr << "player-sim: " << error << "\n" << sim::kUsage << "\n";
    return 2;
  }
  if (options->help) {
    std::cout << sim::kUsage << "\n";
    return 0;
  }

  boost::system::error_code ec;
  // Only a literal IP address parses here; no name lookup is done, so "localhost" is refused.
  asio::ip::address address = asio::ip::make_address(options->address, ec);
  if (ec) {
    std::cerr << "player-sim: cannot listen on " << options->address << ": not an IP address\n";
    return 1;
  }

  // One thread: the state needs no lock.
  asio::io_context io(1);
  // Declared before service, whose callback keeps a reference to it, so it is destroyed after
  // service.
  sim::HeldAnswers held(io.get_executor());
  sim::Service service(sim::PlayerState::Default(options->empty, sim::Clock::now()),
                       [&held] { return held.ReleaseAll(); });

  std::string step;
  sim::tcp::acceptor acceptor = sim::Listen(io.get_executor(), {address, options->port}, ec, step);
  if (ec) {
    std::cerr << "player-sim: cannot listen on " << sim::tcp::endpoint(address, options->port) << ": " << step
              << ": " << ec.message() << "\n";
    return 1;
  }
  // The endpoint's printer brackets IPv6 addresses; with --port 0 it names the port chosen.
  std::cout << "player-sim listening on " << acceptor.local_endpoint() << std::endl;

  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Stopping the context makes run() return even while connections are open or answers are still
  // held.
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
  // This only queues the coroutine; nothing is accepted until io.run().
  asio::co_spawn(io, sim::Serve(std::move(acceptor), service, held), asio::detached);
  io.run();
  return 0;
}
