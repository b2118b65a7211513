// idle_pool.cpp: the idle connections and waiting requests of every loop,
// under one lock. The rule is in idle_pool.hpp.
#include "web/client/idle_pool.hpp"

#include "web/client/keeper.hpp"
#include "web/wire/unbound.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace web::detail {

namespace {

using tcp = asio::ip::tcp;

// MoveHome puts conn's socket on the executor ex, with a watch of its own:
// the one it had stays with the loop it leaves, for that loop's wait to
// find gone. False when that fails.
bool MoveHome(Conn& conn, const asio::any_io_executor& ex) {
  conn.watch->kept.store(Kept::gone, std::memory_order_release);
  conn.watch->conn = nullptr;
  conn.watch = std::make_shared<Watch>();
  conn.watch->conn = &conn;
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
  conn.watching = false;  // the release cancelled its read
  UseKeeper(conn);
  return true;
}

}  // namespace

Conn::Conn(asio::ip::tcp::socket s, asio::ip::tcp p)
    : socket(std::move(s)), protocol(p), watch(std::make_shared<Watch>()) {
  buffer.reserve(kReadAhead);
  home = &asio::query(socket.get_executor(), asio::execution::context);
  watch->conn = this;
}

Conn::~Conn() {
  // Its watch's read goes before the buffer it reads into.
  error_code ignored;
  socket.close(ignored);
  watch->kept.store(Kept::gone, std::memory_order_release);
  watch->conn = nullptr;
  if (host) host->open.fetch_sub(1, std::memory_order_relaxed);
}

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

IdlePool::~IdlePool() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  for (auto& i : idle_) CloseConn(i.conn);
  idle_.clear();
  idle_count_.store(0, std::memory_order_relaxed);
}

std::unique_ptr<Conn> IdlePool::Take(std::uint64_t transport, std::string_view key,
                                     const asio::any_io_executor& ex) {
  for (;;) {
    // Under a burst the pool is mostly empty: no need to lock to learn that
    // (a connection put back just now may be missed).
    if (idle_count_.load(std::memory_order_relaxed) == 0) return nullptr;
    std::unique_ptr<Conn> conn;
    bool moved = false;
    {
      std::lock_guard lock(mu_);
      conn = TakeLocked(transport, key, ex, moved);
    }
    if (!conn) return nullptr;
    // Its watch stayed on the loop it left: what came meanwhile is still
    // in the socket.
    if (moved && !StillOpen(*conn)) {
      CloseConn(conn);
      continue;
    }
    conn->reused = true;
    return conn;
  }
}

void IdlePool::EraseLocked(std::size_t i) {
  Conn& conn = *idle_[i].conn;
  if (conn.host) conn.host->idle.fetch_sub(1, std::memory_order_relaxed);
  CloseConn(idle_[i].conn);
  idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
  idle_count_.store(idle_.size(), std::memory_order_relaxed);
}

// TakeLocked takes the newest idle connection for key, one on the executor
// ex first, and moves it there when it is on another (moved says so);
// expired ones it meets are closed.
std::unique_ptr<Conn> IdlePool::TakeLocked(std::uint64_t transport, std::string_view key,
                                           const asio::any_io_executor& ex, bool& moved) {
  const auto now = Clock::now();
  for (;;) {
    constexpr std::size_t kNone = -1;
    std::size_t pick = kNone;
    for (std::size_t i = idle_.size(); i-- > 0;) {
      Conn& c = *idle_[i].conn;
      if (c.transport != transport || c.key != key) continue;
      if (idle_[i].expires <= now) {
        EraseLocked(i);
        if (pick != kNone) --pick;
        continue;
      }
      if (pick == kNone) pick = i;
      if (c.socket.get_executor() == ex) {
        pick = i;
        break;
      }
    }
    if (pick == kNone) return nullptr;
    std::unique_ptr<Conn> conn = std::move(idle_[pick].conn);
    idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(pick));
    idle_count_.store(idle_.size(), std::memory_order_relaxed);
    if (conn->host) conn->host->idle.fetch_sub(1, std::memory_order_relaxed);
    moved = conn->socket.get_executor() != ex;
    if (!moved) {
      conn->watch->kept.store(Kept::busy, std::memory_order_release);
      return conn;
    }
    if (MoveHome(*conn, ex)) return conn;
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
    if (!stopping_ && !waiters_.empty() && (served = HandOverLocked(conn))) {
      // Only a weak hold: a loop that ends with this still queued destroys
      // it after its timers, and the waiter's timer must not outlive those.
      asio::post(served->executor, [weak = std::weak_ptr<Waiter>(served)] {
        if (auto waiter = weak.lock()) waiter->timer.cancel();
      });
      return refused;
    }
    if (!conn) return "lost moving it to a waiting request's loop";
    std::size_t for_host = 0, in_all = 0, oldest = idle_.size();
    for (std::size_t i = 0; i < idle_.size(); ++i) {
      const Conn& c = *idle_[i].conn;
      if (c.transport != conn->transport) continue;
      if (in_all++ == 0) oldest = i;
      if (c.key == conn->key) ++for_host;
    }
    if (stopping_) {
      refused = "pool shut down";
    } else if (for_host >= limits.per_host) {
      refused = "too many idle connections for host";
    } else {
      // The one idle longest goes, for any host and loop.
      if (in_all >= limits.total) EraseLocked(oldest);
      conn->watch->kept.store(Kept::idle, std::memory_order_release);
      if (conn->host) conn->host->idle.fetch_add(1, std::memory_order_relaxed);
      idle_.push_back(Idle{std::move(conn), Clock::now() + limits.idle_timeout});
      idle_count_.store(idle_.size(), std::memory_order_relaxed);
    }
  }
  CloseConn(conn);
  return refused;
}

void IdlePool::Dropped(const Watch& watch, std::uint64_t arming) {
  std::lock_guard lock(mu_);
  if (watch.kept.load(std::memory_order_acquire) != Kept::idle || watch.arming != arming) return;
  for (std::size_t i = 0; i < idle_.size(); ++i) {
    if (idle_[i].conn->watch.get() == &watch) {
      EraseLocked(i);
      return;
    }
  }
}

bool IdlePool::Expire(asio::execution_context& loop) {
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  bool left = false;
  for (std::size_t i = idle_.size(); i-- > 0;) {
    if (idle_[i].conn->home != &loop) continue;
    if (idle_[i].expires <= now) {
      EraseLocked(i);
    } else {
      left = true;
    }
  }
  return left;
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
  if (conn->socket.get_executor() == waiter->executor) {
    // Its watch ends here: a read the watch has done already is not the
    // answer to the waiter's request.
    ++conn->watch->arming;
    conn->watch->kept.store(Kept::busy, std::memory_order_release);
    conn->watching = false;
    error_code ignored;
    conn->socket.cancel(ignored);
  } else if (!MoveHome(*conn, waiter->executor)) {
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
  UseKeeper(conn);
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
                                                               Clock::duration wait) {
  if (wait <= Clock::duration::zero()) co_return Take(transport, key, ex);
  // The waiter's timer first: the loop's reactor must come before the
  // keeper, which Asio then shuts down first.
  auto waiter = std::make_shared<Waiter>(ex, transport, key);
  UseKeeper(ex);
  bool waiting = false;
  {
    std::lock_guard lock(mu_);
    // Worth waiting only when a connection to the host is out, and none has
    // come back idle since the caller looked.
    if (auto t = hosts_.find(transport); t != hosts_.end()) {
      if (auto h = t->second.find(key); h != t->second.end()) {
        const HostCounts& counts = *h->second;
        waiting = counts.idle.load(std::memory_order_relaxed) == 0 &&
                  counts.open.load(std::memory_order_relaxed) > 0;
      }
    }
    if (waiting) waiters_.push_back(waiter);
  }
  if (!waiting) co_return Take(transport, key, ex);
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
    conn->reused = true;
    co_return conn;
  }
  co_return Take(transport, key, ex);
}

// Withdraw ends waiter's wait: it is no longer listed, and a connection
// handed to it meanwhile stays in waiter.conn.
void IdlePool::Withdraw(Waiter& waiter) {
  std::lock_guard lock(mu_);
  std::erase_if(waiters_, [&](const auto& w) { return w.get() == &waiter; });
}

void IdlePool::EndLoop(asio::execution_context& loop) {
  std::lock_guard lock(mu_);
  for (std::size_t i = idle_.size(); i-- > 0;) {
    if (idle_[i].conn->home == &loop) EraseLocked(i);
  }
  std::erase_if(waiters_, [&](const auto& w) { return w->loop == &loop; });
}

// The pool of the process: limits hold across all event loops.
IdlePool& Pool() {
  static IdlePool pool;
  return pool;
}

}  // namespace web::detail
