// idle_pool.hpp: an upstream connection (Conn) and the process's pool of idle
// ones, whose limits hold across all event loops, with the handover of a
// connection coming back to a request waiting for one. What watches a
// connection while it waits, and each loop's holds and timer, are in
// keeper.hpp.
#pragma once

#include "web/wire/asio.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web::detail {

using Clock = std::chrono::steady_clock;

struct Conn;
class Hold;
class Keeper;

// HostCounts counts the connections of one host of one transport: open at
// all (busy, held or idle), and idle in the pool.
struct HostCounts {
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> idle{0};
};

struct PoolLimits {
  std::size_t per_host;
  std::size_t total;
  Clock::duration idle_timeout;
};

// Kept says who has a connection between exchanges.
enum class Kept : std::uint8_t {
  gone,  // nobody: the connection is closed, or it moved loops with a watch of its own
  busy,  // an exchange
  held,  // a browser connection's hold, on the connection's loop
  idle,  // the pool, under its lock
};

// Watch is a connection's watch while it waits for a request: the wait for
// it to turn readable that its loop keeps outstanding, and what that wait's
// handler must know when it runs, which may be after the connection has
// moved on. Its fields are the connection's loop's, but for `kept` while the
// connection is idle, which changes under the pool's lock.
struct Watch {
  Conn* conn = nullptr;  // null once the connection is gone or has moved loops
  std::uint64_t arming = 0;  // which wait is the current one
  std::atomic<Kept> kept{Kept::busy};
};

// Conn is one connection with the bytes read ahead of the parser. Its socket
// stays registered with the event loop of its executor, so that the next
// request from that loop takes it without a system call.
struct Conn {
  // Beast reads as much as the buffer has room for, 512 bytes when it is
  // empty: room for a whole small response saves a read and a copy per piece.
  static constexpr std::size_t kReadAhead = 16 * 1024;
  Conn(asio::ip::tcp::socket s, asio::ip::tcp p);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  asio::ip::tcp::socket socket;
  boost::beast::flat_buffer buffer;
  asio::ip::tcp protocol = asio::ip::tcp::v4();
  asio::execution_context* home = nullptr;  // whose event loop the socket is on
  Keeper* keeper = nullptr;  // home's (keeper.hpp), once adopted
  std::uint64_t transport = 0;
  std::string key;  // the pool's name for where it leads
  HostCounts* host = nullptr;  // set by IdlePool::Adopt
  // It has served an exchange before: a failure before any response byte may
  // then be the peer's close of a connection it thought idle.
  bool reused = false;
  // Its watch's read is outstanding (keeper.hpp): it is the read of the next
  // response, which AwaitResponse awaits; what it read is in `arrival`.
  bool watching = false;
  struct Arrival {
    bool done = false;
    error_code ec;
  } arrival;
  std::optional<asio::any_completion_handler<void(error_code)>> response_waiter;
  std::shared_ptr<Watch> watch;

  // While held: the hold, until when, the limits it then meets in the pool,
  // and the links of the keeper's list (of its awaiting exchanges, while
  // one awaits the response).
  Hold* holder = nullptr;
  Clock::time_point until{};
  PoolLimits limits{};
  Conn* prev = nullptr;
  Conn* next = nullptr;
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
// Where a connection goes after its response. An upstream connection stays on
// the event loop that dialed it, and with the browser connection it served:
// once a response has been read to its end, its connection is held for that
// browser connection (keeper.hpp) for 8 ms, and that connection's next
// request takes it without coming here. Nothing moves between loops and
// nothing takes a lock. When the hold passes, or the browser connection
// closes, the connection comes here. The loop's timer looks for passed holds
// every 3 ms while a held connection's host has more connections open than
// may be idle, so a hold then lasts 8 to 11 ms; else once a second, as those
// few would only be idle here (bench/history.md, sections 20 and 21, has
// the measurements behind the 8 ms).
//
// While held or idle a connection is watched (keeper.hpp): bytes or a close
// arriving on it drop it when they arrive, and it is never read as another
// request's response.
//
// The rule here. The limits (2 idle per host, 100 in all, 90 s) are on idle
// connections only. A connection that comes back while a request to the same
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
// Locking. One mutex guards the idle connections, the waiting requests and
// the per-host counts' table. It is taken only when a connection comes back
// without a hold, or a request has none held: not per request under load.
// Moving a connection to another loop, and closing another loop's, happen
// under it, so that a loop's end (which closes its idle connections and
// drops its waiters under it) never meets them half done. Each loop's own
// timer closes its connections idle longer than 90 s (keeper.hpp).
class IdlePool {
 public:
  ~IdlePool();

  // Take gives the most recently used idle connection for key, one on the
  // executor ex first, or null; its watch goes on as the read of the next
  // response. One of another loop or strand is moved onto ex and checked to
  // be quiet (a system call): its watch stayed behind.
  std::unique_ptr<Conn> Take(std::uint64_t transport, std::string_view key,
                             const asio::any_io_executor& ex);

  // AwaitHandover waits, on the loop of ex, up to `wait` for a connection
  // for key to come back from another exchange, when one is busy or held;
  // then it looks for an idle one once more. Null when none came.
  asio::awaitable<std::unique_ptr<Conn>> AwaitHandover(std::uint64_t transport, std::string_view key,
                                                       asio::any_io_executor ex, Clock::duration wait);

  // Adopt counts a new connection of transport for key as open; once, before
  // it is used.
  void Adopt(Conn& conn);

  // Put hands conn, which is on the caller's loop, watched and done with
  // its exchange, to a request waiting for it (its watch ended), or keeps it
  // idle for reuse within limits. The text says why it did neither ("" when
  // it did); conn is closed then.
  std::string_view Put(std::unique_ptr<Conn> conn, const PoolLimits& limits);

  // Dropped closes the idle connection whose watch saw an event, when the
  // watch's wait is still the current one and the connection still idle.
  void Dropped(const Watch& watch, std::uint64_t arming);

  // Expire closes loop's idle connections whose time has passed; true when
  // loop has any left.
  bool Expire(asio::execution_context& loop);

  // EndLoop closes the idle connections of a loop that ends and drops its
  // waiting requests (a connection handed to one closes with its frame).
  void EndLoop(asio::execution_context& loop);

  // Count gives transport's idle connections for key (all hosts when empty).
  std::size_t Count(std::uint64_t transport, std::string_view key);

 private:
  struct Idle {
    std::unique_ptr<Conn> conn;
    Clock::time_point expires;
  };
  struct Waiter;

  std::unique_ptr<Conn> TakeLocked(std::uint64_t transport, std::string_view key,
                                   const asio::any_io_executor& ex, bool& moved);
  std::shared_ptr<Waiter> HandOverLocked(std::unique_ptr<Conn>& conn);
  void Withdraw(Waiter& waiter);
  void EraseLocked(std::size_t i);

  std::mutex mu_;
  std::vector<Idle> idle_;  // every loop's, oldest first
  std::vector<std::shared_ptr<Waiter>> waiters_;  // longest waiting first
  std::map<std::uint64_t, std::map<std::string, std::unique_ptr<HostCounts>, std::less<>>> hosts_;
  std::atomic<std::size_t> idle_count_{0};  // idle_.size(), read without the lock
  bool stopping_ = false;
};

// Pool is the pool of the process.
IdlePool& Pool();

}  // namespace web::detail
