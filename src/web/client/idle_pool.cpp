// idle_pool.cpp: the idle connections and waiting requests of every loop,
// under one lock, and the janitor that closes connections idle too long. The
// rule is in idle_pool.hpp.
#include "web/client/idle_pool.hpp"

#include "web/wire/uncancellable.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace web::detail {

namespace {

using tcp = asio::ip::tcp;

// MoveHome puts conn's socket on the event loop of ex; false when that fails.
bool MoveHome(Conn& conn, const asio::any_io_executor& ex) {
  error_code ec;
  int fd = conn.socket.release(ec);
  if (ec) return false;
  tcp::socket socket(ex);
  socket.assign(conn.protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return false;
  }
  conn.socket = std::move(socket);
  conn.home = &asio::query(ex, asio::execution::context);
  return true;
}

}  // namespace

// CloseConn ends an idle connection that nobody will use again with a reset
// rather than the usual close: it holds no unread or unsent bytes, and a
// reset leaves no TIME-WAIT entry behind. With only 2 idle connections kept
// per host, a burst of requests closes thousands a second, and their
// TIME-WAIT entries would slow down every new connection's choice of port
// and could run the machine out of ports.
void CloseConn(std::unique_ptr<Conn>& conn) {
  if (!conn) return;
  error_code ignored;
  conn->socket.set_option(asio::socket_base::linger(true, 0), ignored);
  conn->socket.close(ignored);
  conn.reset();
}

bool StillOpen(Conn& conn) {
  char byte;
  ssize_t n = ::recv(conn.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Waiter is a request waiting for a handover: the connection handed to it is
// set under the pool's lock, and its timer is then cancelled on its own loop
// to wake it. The waiting coroutine owns it.
struct IdlePool::Waiter {
  Waiter(const asio::any_io_executor& ex, std::uint64_t t, std::string_view k)
      : executor(ex), loop(&asio::query(ex, asio::execution::context)), timer(ex), transport(t), key(k) {}
  asio::any_io_executor executor;
  asio::execution_context* loop;
  asio::steady_timer timer;
  std::uint64_t transport;
  std::string key;
  std::unique_ptr<Conn> conn;
};

// LoopEnd closes a loop's idle connections and drops its waiting requests
// when the loop ends: its sockets cannot outlive it. A service of every loop
// that has a connection or a waiter here, made after the loop's first socket
// or timer: Asio shuts down the newest service first.
class IdlePool::LoopEnd : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit LoopEnd(asio::execution_context& context) : service(context) {}

 private:
  void shutdown() override { Pool().EndLoop(context()); }
};

std::unique_ptr<Conn> IdlePool::Take(std::uint64_t transport, std::string_view key,
                                     const asio::any_io_executor& ex, bool check_open) {
  for (;;) {
    // Under a burst the pool is mostly empty: no need to lock to learn that
    // (a connection put back just now may be missed).
    if (idle_count_.load(std::memory_order_relaxed) == 0) return nullptr;
    std::unique_ptr<Conn> conn;
    {
      std::lock_guard lock(mu_);
      conn = TakeLocked(transport, key, ex);
    }
    if (!conn) return nullptr;
    if (check_open && !StillOpen(*conn)) {
      CloseConn(conn);
      continue;
    }
    conn->reused = true;
    return conn;
  }
}

// TakeLocked takes the newest idle connection for key, one on the loop of ex
// first, and moves it there; expired ones it meets are closed.
std::unique_ptr<Conn> IdlePool::TakeLocked(std::uint64_t transport, std::string_view key,
                                           const asio::any_io_executor& ex) {
  asio::execution_context* here = &asio::query(ex, asio::execution::context);
  const auto now = Clock::now();
  for (;;) {
    constexpr std::size_t kNone = -1;
    std::size_t pick = kNone;
    for (std::size_t i = idle_.size(); i-- > 0;) {
      Conn& c = *idle_[i].conn;
      if (c.transport != transport || c.key != key) continue;
      if (idle_[i].expires <= now) {
        CloseConn(idle_[i].conn);
        idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
        if (pick != kNone) --pick;
        continue;
      }
      if (pick == kNone) pick = i;
      if (c.home == here) {
        pick = i;
        break;
      }
    }
    idle_count_.store(idle_.size(), std::memory_order_relaxed);
    if (pick == kNone) return nullptr;
    std::unique_ptr<Conn> conn = std::move(idle_[pick].conn);
    idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(pick));
    idle_count_.store(idle_.size(), std::memory_order_relaxed);
    if (conn->home == here) return conn;
    if (MoveHome(*conn, ex)) {
      asio::use_service<LoopEnd>(*here);
      return conn;
    }
    conn.reset();
  }
}

std::string_view IdlePool::Put(std::unique_ptr<Conn> conn, const PoolLimits& limits) {
  if (limits.per_host == 0 || limits.total == 0) {
    CloseConn(conn);
    return "idle connections disabled";
  }
  std::string_view refused;
  std::shared_ptr<Waiter> served;
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      refused = "pool shut down";
    } else if (!waiters_.empty() && (served = HandOverLocked(conn))) {
    } else if (!conn) {
      refused = "lost moving it to a waiting request's loop";
    } else {
      std::size_t for_host = 0, in_all = 0, oldest = idle_.size();
      for (std::size_t i = 0; i < idle_.size(); ++i) {
        const Conn& c = *idle_[i].conn;
        if (c.transport != conn->transport) continue;
        if (in_all++ == 0) oldest = i;
        if (c.key == conn->key) ++for_host;
      }
      if (for_host >= limits.per_host) {
        refused = "too many idle connections for host";
      } else {
        if (in_all >= limits.total) {
          // The one idle longest goes, for any host and loop.
          CloseConn(idle_[oldest].conn);
          idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(oldest));
        }
        idle_.push_back(Idle{std::move(conn), Clock::now() + limits.idle_timeout});
        idle_count_.store(idle_.size(), std::memory_order_relaxed);
        if (!janitor_.joinable()) {
          janitor_ = std::thread([this] { Janitor(); });
        } else if (janitor_asleep_) {
          janitor_wake_.notify_one();
        }
      }
    }
  }
  if (served) {
    // Only a weak hold: a loop that ends with this still queued destroys it
    // after its timers, and the waiter's timer must not outlive those.
    asio::post(served->executor, [weak = std::weak_ptr<Waiter>(served)] {
      if (auto waiter = weak.lock()) waiter->timer.cancel();
    });
  }
  CloseConn(conn);
  return refused;
}

// HandOverLocked gives conn to a request waiting for its host, one on conn's
// own loop first, else the one waiting longest, moved over to its loop; the
// waiter served, or null. conn is gone either way when the move fails.
std::shared_ptr<IdlePool::Waiter> IdlePool::HandOverLocked(std::unique_ptr<Conn>& conn) {
  auto pick = waiters_.end();
  for (auto w = waiters_.begin(); w != waiters_.end(); ++w) {
    if ((*w)->transport != conn->transport || (*w)->key != conn->key) continue;
    if (pick == waiters_.end()) pick = w;
    if ((*w)->loop == conn->home) {
      pick = w;
      break;
    }
  }
  if (pick == waiters_.end()) return nullptr;
  std::shared_ptr<Waiter> waiter = *pick;
  if (waiter->loop != conn->home && !MoveHome(*conn, waiter->executor)) {
    conn.reset();
    return nullptr;
  }
  waiters_.erase(pick);
  waiter->conn = std::move(conn);
  return waiter;
}

std::size_t IdlePool::Count(std::uint64_t transport, std::string_view key) {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& i : idle_) {
    n += i.conn->transport == transport && (key.empty() || i.conn->key == key);
  }
  return n;
}

void IdlePool::Adopt(Conn& conn) {
  asio::use_service<LoopEnd>(*conn.home);
  std::lock_guard lock(mu_);
  auto& hosts = hosts_[conn.transport];
  auto it = hosts.find(conn.key);
  if (it == hosts.end()) it = hosts.emplace(conn.key, std::make_unique<HostCounts>()).first;
  conn.host = it->second.get();
  conn.host->open.fetch_add(1, std::memory_order_relaxed);
}

asio::awaitable<std::unique_ptr<Conn>> IdlePool::AwaitHandover(std::uint64_t transport,
                                                               std::string_view key,
                                                               asio::any_io_executor ex,
                                                               Clock::duration wait,
                                                               bool check_open) {
  if (wait <= Clock::duration::zero()) co_return Take(transport, key, ex, check_open);
  // The waiter's timer first: the loop's reactor must come before LoopEnd,
  // which Asio then shuts down first.
  auto waiter = std::make_shared<Waiter>(ex, transport, key);
  asio::use_service<LoopEnd>(*waiter->loop);
  bool waiting = false;
  {
    std::lock_guard lock(mu_);
    // Worth waiting only when a connection to the host is out, and none has
    // come back idle since the caller looked.
    std::size_t idle = 0;
    for (const auto& i : idle_) idle += i.conn->transport == transport && i.conn->key == key;
    std::size_t open = 0;
    if (auto t = hosts_.find(transport); t != hosts_.end()) {
      if (auto h = t->second.find(key); h != t->second.end()) open = h->second->open.load();
    }
    waiting = idle == 0 && open > 0;
    if (waiting) waiters_.push_back(waiter);
  }
  if (!waiting) co_return Take(transport, key, ex, check_open);
  // A wait that ends with its loop, never resumed, still leaves the list.
  struct Withdrawal {
    IdlePool& pool;
    Waiter& waiter;
    ~Withdrawal() { pool.Withdraw(waiter); }
  };
  {
    Withdrawal withdrawal{*this, *waiter};
    waiter->timer.expires_after(wait);
    co_await waiter->timer.async_wait(Unbound());
  }
  if (std::unique_ptr<Conn> conn = std::move(waiter->conn)) {
    if (!check_open || StillOpen(*conn)) {
      conn->reused = true;
      co_return conn;
    }
    CloseConn(conn);
  }
  co_return Take(transport, key, ex, check_open);
}

// Withdraw ends waiter's wait: it is no longer listed, and a connection
// handed to it meanwhile stays in waiter.conn.
void IdlePool::Withdraw(Waiter& waiter) {
  std::lock_guard lock(mu_);
  std::erase_if(waiters_, [&](const auto& w) { return w.get() == &waiter; });
}

// EndLoop closes the idle connections of a loop that ends and drops its
// waiting requests (a connection handed to one closes with its frame).
void IdlePool::EndLoop(asio::execution_context& loop) {
  std::lock_guard lock(mu_);
  std::erase_if(idle_, [&](Idle& i) {
    if (i.conn->home != &loop) return false;
    CloseConn(i.conn);
    return true;
  });
  idle_count_.store(idle_.size(), std::memory_order_relaxed);
  std::erase_if(waiters_, [&](const auto& w) { return w->loop == &loop; });
}

void IdlePool::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    janitor_wake_.notify_all();
  }
  if (janitor_.joinable()) janitor_.join();
  std::lock_guard lock(mu_);
  for (auto& i : idle_) CloseConn(i.conn);
  idle_.clear();
  idle_count_.store(0, std::memory_order_relaxed);
}

// Janitor looks for expired connections once a second while any is idle,
// and sleeps while none is: a lone client empties and fills the pool at
// every request, which then costs no wake-up.
void IdlePool::Janitor() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (idle_.empty()) {
      janitor_asleep_ = true;
      janitor_wake_.wait(lock, [this] { return stopping_ || !idle_.empty(); });
      janitor_asleep_ = false;
      continue;
    }
    if (janitor_wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) break;
    // Connections of any loop, closed under the lock: their loop may be
    // ending (EndLoop).
    const auto now = Clock::now();
    std::erase_if(idle_, [&](Idle& i) {
      if (i.expires > now) return false;
      CloseConn(i.conn);
      return true;
    });
    idle_count_.store(idle_.size(), std::memory_order_relaxed);
  }
}

// The pool of the process: limits hold across all event loops.
IdlePool& Pool() {
  static IdlePool pool;
  return pool;
}

}  // namespace web::detail
