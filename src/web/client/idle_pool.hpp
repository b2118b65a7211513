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
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace web::detail {

using Clock = std::chrono::steady_clock;

// HostCounts counts the connections of one host of one transport that exist
// at all: busy, held or idle.
struct HostCounts {
  std::atomic<std::size_t> open{0};
};

// Conn is one connection with the bytes read ahead of the parser. Its socket
// stays registered with the event loop of `home`, so that the next request
// from that loop takes it without a system call.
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
  HostCounts* host = nullptr;  // set by IdlePool::Adopt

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

// StillOpen tells whether a connection that carries no exchange is quiet and
// open: a peer that closed it (or sent bytes nobody asked for) makes it
// unusable. One system call.
bool StillOpen(Conn& conn);

// IdlePool keeps the idle connections of the whole process and hands a
// connection that comes back to a request that waits for one.
//
// Where a connection goes after its answer. An upstream connection stays on
// the event loop that dialed it, and with the browser connection it served:
// once an answer has been read to its end, its connection is held for that
// browser connection (hold.hpp) for 8 ms, and that connection's next request
// takes it without coming here. Nothing moves between loops and nothing
// takes a lock. When the hold passes, or the browser connection closes, the
// connection comes here (Put). The loop gives back a passed hold when it
// next keeps or looks for a connection, or at its sweep: every 3 ms while a
// held connection's host has more connections open than may be idle, so a
// hold then lasts 8 to 11 ms; else once a second, as those few would only be
// idle here (and a sweep costs two system calls).
//
// Why 8 ms, not the time a dial takes. A browser under load sends its next
// request on a connection about (connections / requests per second) after
// the answer: 0.7 to 3 ms at 64 connections in these runs (20,000 to 90,000
// requests a second), and a dial takes 0.1 ms. Held for a dial's time, most
// holds passed before the next request came, went to the pool, which closed
// all but 2, and requests dialed again and waited for one another's
// connections: 55 dials per 1,000 requests at 64 connections and 10.3
// system calls per request; held for 3 ms, 1 dial and 8.0. At 512
// connections the next request comes 3 to 4 ms after the answer on average,
// and often later: held for 3 ms, 20 to 24 dials per 1,000 requests; for
// 8 ms, 11, and with 1 MiB answers at 64 connections 37 and 3
// (bench/history.md).
//
// The rule here. The limits (2 idle per host, 100 in all, 90 s) are on idle
// connections only. A connection that comes here while a request to the same
// host waits is handed straight to that request (one on the connection's own
// loop first, else the one that waited longest, moved over to its loop: the
// last resort before a dial): it is never idle, and the limits decide only
// what becomes of a connection that nobody waits for. A request that finds
// no idle connection while another to its host is busy or held waits for a
// handover for about as long as a dial takes (the transport's running mean of
// its connects, at most 3 ms), then looks for an idle one once more and
// dials. Waiting longer than a dial takes would only add latency.
//
// What the player service sees. Never more connections than the requests in
// flight plus those held, each for at most 11 ms while there are more than
// 2; at most 2 unused ones once that has passed after the load stops.
// During load more than 2 may be unused for those few milliseconds: a
// deliberate reading of the limit, which is there to keep idle connections
// from piling up at the player service.
//
// The numbers. A connect on loopback takes 65 to 80 us (the connect and a
// turn of the loop), 100 to 450 us while many are made at once. With the
// 2-idle limit alone, a relay dialed for 361 to 372 of every 1,000 requests
// at 64 connections; with the handover alone, 46 to 66, and requests took
// each other's connections and moved them between loops.
//
// Locking. One mutex guards the idle connections, the waiting requests and
// the per-host counts' table. It is taken only when a connection comes back
// without a hold, or a request has none held: not per request under load.
// Moving a connection to another loop, and closing another loop's, happen
// under it, so that a loop's end (which closes its idle connections and
// drops its waiters under it) never meets them half done. A thread of its
// own closes connections idle longer than 90 s, so that no timer keeps an
// event loop from running out of work when its exchanges are done.
class IdlePool {
 public:
  ~IdlePool() { Stop(); }

  // Take gives the most recently used idle connection for key, one on the
  // event loop of ex first, or null. check_open makes sure first that the
  // peer has not closed it (a request that could not be sent again needs
  // that).
  std::unique_ptr<Conn> Take(std::uint64_t transport, std::string_view key,
                             const asio::any_io_executor& ex, bool check_open);

  // AwaitHandover waits, on the loop of ex, up to `wait` for a connection
  // for key to come back from another exchange, when one is busy or held;
  // then it looks for an idle one once more. Null when none came. Take's
  // check_open.
  asio::awaitable<std::unique_ptr<Conn>> AwaitHandover(std::uint64_t transport, std::string_view key,
                                                       asio::any_io_executor ex, Clock::duration wait,
                                                       bool check_open);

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
  struct Idle {
    std::unique_ptr<Conn> conn;
    Clock::time_point expires;
  };
  struct Waiter;
  class LoopEnd;

  std::unique_ptr<Conn> TakeLocked(std::uint64_t transport, std::string_view key,
                                   const asio::any_io_executor& ex);
  std::shared_ptr<Waiter> HandOverLocked(std::unique_ptr<Conn>& conn);
  void Withdraw(Waiter& waiter);
  void EndLoop(asio::execution_context& loop);
  void Stop();
  void Janitor();

  std::mutex mu_;
  std::vector<Idle> idle_;  // every loop's, oldest first
  std::vector<std::shared_ptr<Waiter>> waiters_;  // longest waiting first
  std::map<std::uint64_t, std::map<std::string, std::unique_ptr<HostCounts>, std::less<>>> hosts_;
  std::atomic<std::size_t> idle_count_{0};  // idle_.size(), read without the lock
  bool stopping_ = false;
  bool janitor_asleep_ = false;  // waiting for the first idle connection
  std::condition_variable janitor_wake_;
  std::thread janitor_;
};

// Pool is the pool of the process.
IdlePool& Pool();

}  // namespace web::detail
