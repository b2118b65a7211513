// idle_pool.hpp: an upstream connection (Conn) and the process's pool of idle
// ones, whose limits hold across all event loops, with the handover of a
// connection coming back to a request waiting for one.
#pragma once

#include "web/wire/asio.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace web::detail {

using Clock = std::chrono::steady_clock;

// HostCounts are the pool's counts for one host of one transport: its
// connections that are idle, and those that exist at all (idle or busy).
struct HostCounts {
  std::atomic<std::size_t> idle{0};
  std::atomic<std::size_t> open{0};
};

// Conn is one connection with the bytes read ahead of the parser. Its socket
// stays registered with the event loop of `home` while it is idle, so that
// the next request from that loop takes it without a system call.
struct Conn {
  // Beast reads as much as the buffer has room for, 512 bytes when it is
  // empty: room for a whole small answer saves a read and a copy per piece.
  static constexpr std::size_t kReadAhead = 16 * 1024;
  Conn(asio::ip::tcp::socket s, asio::ip::tcp p) : socket(std::move(s)), protocol(p) {
    buffer.reserve(kReadAhead);
    home = &asio::query(socket.get_executor(), asio::execution::context);
  }
  asio::ip::tcp::socket socket;
  boost::beast::flat_buffer buffer;
  asio::ip::tcp protocol = asio::ip::tcp::v4();
  asio::execution_context* home = nullptr;  // whose event loop the socket is on
  std::uint64_t transport = 0;
  std::string key;  // the pool's name for where it leads
  bool reused = false;
  // The pool's counts for its host and its transport (IdlePool::Adopt).
  HostCounts* host = nullptr;
  std::atomic<std::size_t>* transport_idle = nullptr;

  ~Conn() {
    if (host) host->open.fetch_sub(1, std::memory_order_relaxed);
  }
};

struct PoolLimits {
  std::size_t per_host;
  std::size_t total;
  Clock::duration idle_timeout;
};

// CloseConn ends a connection that holds no unread or unsent bytes and that
// nobody will use again (see idle_pool.cpp for why with a reset).
void CloseConn(std::unique_ptr<Conn>& conn);

// IdlePool keeps the idle connections of the whole process and hands a
// connection that comes back to a request that waits for one.
//
// The rule. The limits (2 idle per host, 100 in all, 90 s) are on idle
// connections only. A connection that comes back from an exchange while a
// request to the same host waits is handed straight to that request (one on
// the same event loop first, else the one that waited longest, moved over to
// its loop): it is never idle, and the limits decide only what becomes of a
// connection that nobody waits for. A request that finds no idle connection
// while another to its host is busy waits for a handover for about as long as
// a dial takes (the transport's running mean of its connects, at most 3 ms),
// then looks for an idle one once more and dials. Under steady load the busy
// connections then carry the requests and dials all but stop; when every
// connection is held by a slow exchange, a new request still has a
// connection of its own after that short wait. Waiting longer than a dial
// takes would only add latency: dialing is then the quicker way to a
// connection.
//
// The numbers. A connect on loopback takes 65 to 80 us (the connect and a
// turn of the loop), 100 to 450 us while many are made at once; at 60,000
// relayed requests a second a connection comes back every 17 us, so a
// request that waits one connect's time nearly always gets one. With the
// 2-idle limit alone, a relay dialed for 361 to 372 of every 1,000 requests
// at 64 connections and for 372 to 436 at 512; with the handover 46 to 66
// and 7 to 20 (bench/history.md).
//
// Shards. Each loop keeps its own idle connections and waiting requests (a
// Shard, with a lock of its own, so that loops do not queue for one lock),
// the connections still registered with that loop; a request takes one of
// its own loop's first and moves one over from another loop only when its
// own has none. The counts that the limits need are atomic and shared. A
// thread of its own closes connections that stayed idle too long, so that no
// timer keeps an event loop from running out of work.
//
// Locking: a Shard's idle lists only under its mu, its waiters only under
// its waiters_mu; a connection of another loop, once taken out of its shard,
// and a waiter of another loop, only while shards_mu_ is held shared, which
// a loop's end (Shard::shutdown, holding it exclusively) waits for.
// shards_mu_ is taken before any Shard lock, never after; no two Shard locks
// are held at once.
class IdlePool {
 public:
  using Counter = std::atomic<std::size_t>;

  ~IdlePool() { Stop(); }

  // Take gives the most recently used idle connection for key, on the event
  // loop of ex, or null. check_open makes sure first that the peer has not
  // closed it (a request that could not be sent again needs that).
  std::unique_ptr<Conn> Take(std::uint64_t transport, std::string_view key,
                             const asio::any_io_executor& ex, bool check_open);

  // AwaitHandover waits, on the loop of ex, up to `wait` for a connection
  // for key to come back from another exchange, when one is busy; then it
  // looks for an idle one once more. Null when none came. Take's check_open;
  // limits are for a connection it got twice.
  asio::awaitable<std::unique_ptr<Conn>> AwaitHandover(std::uint64_t transport, std::string_view key,
                                                       asio::any_io_executor ex, Clock::duration wait,
                                                       bool check_open, PoolLimits limits);

  // Adopt counts a new connection of transport for key as open; once, before
  // it is used.
  void Adopt(Conn& conn);

  // Put hands conn, which is on the caller's loop and done with its
  // exchange, to a request waiting for it, or keeps it idle for reuse within
  // limits. The text says why it did neither ("" when it did).
  std::string_view Put(std::unique_ptr<Conn> conn, const PoolLimits& limits);

  // Count gives transport's idle connections for key (all hosts when empty).
  std::size_t Count(std::uint64_t transport, std::string_view key);

 private:
  struct Entry;
  struct Waiter;
  class Shard;

  HostCounts& Host(std::uint64_t transport, std::string_view key);
  bool HandOver(std::unique_ptr<Conn>& conn);
  void Release(Conn& conn);
  void Close(std::vector<std::unique_ptr<Conn>>& conns);
  template <typename Gone>
  void CloseWhere(Gone gone);
  void Register(Shard* shard);
  void Unregister(Shard* shard);
  void EvictOldest(std::uint64_t transport);
  void Stop();
  void WakeJanitor();
  void Janitor();

  std::shared_mutex shards_mu_;
  std::vector<Shard*> shards_;
  std::mutex counters_mu_;
  std::map<std::uint64_t, std::map<std::string, std::unique_ptr<HostCounts>, std::less<>>> hosts_;
  std::map<std::uint64_t, std::unique_ptr<Counter>> transport_idle_;
  Counter count_{0};  // idle connections in all, every transport
  Counter waiting_{0};  // requests waiting for a handover, every transport
  std::atomic<std::uint64_t> serial_{0};
  std::mutex janitor_mu_;
  std::condition_variable janitor_wake_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> janitor_started_{false};
  std::atomic<bool> janitor_asleep_{false};
  std::thread janitor_;
};

// Pool is the pool of the process.
IdlePool& Pool();

}  // namespace web::detail
