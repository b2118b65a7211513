// dial.cpp: resolving and connecting, and the cache of recent lookups.
#include "web/client/dial.hpp"

#include "web/wire/unbound.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace web::detail {

namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::string Address(const tcp::endpoint& ep) {
  auto a = ep.address();
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

void SetKeepAlive(tcp::socket& socket, std::chrono::seconds interval) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  int seconds = static_cast<int>(interval.count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// LookupCache keeps the addresses of a name that was just connected to for a
// few seconds, as the C library's name service cache or Go's hosts file
// cache would: a burst of new connections to the player service then costs
// one lookup (and one trip to the resolver's thread), not one each. Only a
// lookup that led to a connection is kept, and a kept one whose addresses
// all fail is looked up again.
class LookupCache {
 public:
  static constexpr Clock::duration kKeep = std::chrono::seconds(5);

  std::optional<tcp::resolver::results_type> Find(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (Clock::now() - it->second.stored >= kKeep) {
      entries_.erase(it);
      return std::nullopt;
    }
    return it->second.results;
  }
  void Store(const std::string& key, tcp::resolver::results_type results) {
    std::lock_guard lock(mu_);
    entries_[key] = Entry{std::move(results), Clock::now()};
  }
  void Forget(const std::string& key) {
    std::lock_guard lock(mu_);
    entries_.erase(key);
  }

 private:
  struct Entry {
    tcp::resolver::results_type results;
    Clock::time_point stored;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

LookupCache& Lookups() {
  static LookupCache cache;
  return cache;
}

}  // namespace

std::string HostPort(std::string_view host, std::string_view port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::string(port);
}

asio::awaitable<boost::system::result<tcp::socket, std::string>> Dial(
    std::string host, std::string port, Clock::duration timeout, std::chrono::seconds keep_alive,
    Clock::duration& connect_time) {
  using Result = boost::system::result<tcp::socket, std::string>;
  auto ex = co_await asio::this_coro::executor;
  struct State {
    explicit State(const asio::any_io_executor& ex) : resolver(ex), socket(ex) {}
    tcp::resolver resolver;
    tcp::socket socket;
    bool timed_out = false;
  };
  auto state = std::make_shared<State>(ex);
  asio::steady_timer deadline(ex, timeout);
  deadline.async_wait([state](error_code ec) {
    if (ec) return;
    state->timed_out = true;
    state->resolver.cancel();
    error_code ignored;
    state->socket.cancel(ignored);
  });
  struct CancelOnExit {
    asio::steady_timer& timer;
    ~CancelOnExit() { timer.cancel(); }
  } cancel_on_exit{deadline};

  const std::string lookup_key = HostPort(host, port);
  const std::string timeout_text = "dial tcp " + lookup_key + ": i/o timeout";
  auto cached = Lookups().Find(lookup_key);
  for (;;) {
    tcp::resolver::results_type results;
    if (cached) {
      results = *cached;
    } else {
      // No AI_ADDRCONFIG: it would hide ::1 for localhost on hosts without a
      // global IPv6 address.
      auto [rec, found] = co_await state->resolver.async_resolve(
          host, port, tcp::resolver::numeric_service, Unbound());
      if (state->timed_out) co_return Result(boost::system::in_place_error, timeout_text);
      if (rec || found.empty()) {
        co_return Result(boost::system::in_place_error,
                         "dial tcp: lookup " + host + ": " + (rec ? rec.message() : "no such host"));
      }
      results = std::move(found);
    }
    std::string first_failure;
    for (const auto& entry : results) {
      tcp::endpoint ep = entry.endpoint();
      error_code ec;
      state->socket.close(ec);
      state->socket.open(ep.protocol(), ec);
      auto started = Clock::now();
      if (!ec) std::tie(ec) = co_await state->socket.async_connect(ep, Unbound());
      if (state->timed_out) co_return Result(boost::system::in_place_error, timeout_text);
      if (!ec) {
        connect_time = Clock::now() - started;
        if (!cached) Lookups().Store(lookup_key, results);
        SetKeepAlive(state->socket, keep_alive);
        co_return Result(boost::system::in_place_value, std::move(state->socket));
      }
      if (first_failure.empty()) {
        first_failure = "dial tcp " + Address(ep) + ": connect: " + ec.message();
      }
    }
    if (!cached) co_return Result(boost::system::in_place_error, first_failure);
    // The name may have moved: look it up afresh before giving up.
    Lookups().Forget(lookup_key);
    cached.reset();
  }
}

}  // namespace web::detail
