// idle_pool.cpp: the idle pool's shards (one per event loop) with their
// waiting requests, its shared counts and the janitor that closes
// connections idle too long. The handover rule is in idle_pool.hpp.
#include "web/client/idle_pool.hpp"

#include "web/wire/uncancellable.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

namespace web::detail {

namespace {

using tcp = asio::ip::tcp;

// StillIdle tells whether an idle connection is quiet and open: a peer that
// closed it (or sent bytes nobody asked for) makes it unusable.
bool StillIdle(Conn& conn) {
  char byte;
  ssize_t n = ::recv(conn.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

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

// Waiter is a request waiting for a handover: the connection handed to it
// is set under its shard's lock, and its timer is then cancelled on its own
// loop to wake it. The waiting coroutine owns it.
struct IdlePool::Waiter {
  Waiter(const asio::any_io_executor& ex, std::uint64_t t, std::string_view k)
      : executor(ex), timer(ex), transport(t), key(k) {}
  asio::any_io_executor executor;
  asio::steady_timer timer;
  std::uint64_t transport;
  std::string key;
  std::unique_ptr<Conn> conn;
};

struct IdlePool::Entry {
  std::unique_ptr<Conn> conn;
  Clock::time_point expires;
  std::uint64_t serial;  // order of arrival, across hosts and loops
};

// Shard is one event loop's idle connections: a service of the loop's
// context, so that the loop's end closes them. A host's list stays when it
// empties, so that a connection going in and out costs no allocation.
class IdlePool::Shard : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit Shard(asio::execution_context& context);

  std::unique_ptr<Conn> Pop(std::uint64_t transport, std::string_view key,
                            Clock::time_point now, bool& expired) {
    std::lock_guard lock(mu_);
    auto t = lists_.find(transport);
    if (t == lists_.end()) return nullptr;
    auto h = t->second.find(key);
    if (h == t->second.end() || h->second.empty()) return nullptr;
    Entry& entry = h->second.back();
    expired = entry.expires <= now;
    std::unique_ptr<Conn> conn = std::move(entry.conn);
    h->second.pop_back();
    Pool().Release(*conn);
    return conn;
  }

  void Push(std::unique_ptr<Conn> conn, Clock::time_point expires, std::uint64_t serial) {
    Join();
    std::lock_guard lock(mu_);
    auto& hosts = lists_[conn->transport];
    auto h = hosts.find(conn->key);
    if (h == hosts.end()) h = hosts.try_emplace(conn->key).first;
    h->second.push_back(Entry{std::move(conn), expires, serial});
  }

  std::size_t Size(std::uint64_t transport, std::string_view key) {
    std::lock_guard lock(mu_);
    auto t = lists_.find(transport);
    if (t == lists_.end()) return 0;
    std::size_t n = 0;
    for (auto& [host, list] : t->second) {
      if (key.empty() || host == key) n += list.size();
    }
    return n;
  }

  // Take out the entries for which gone is true; the caller closes them.
  // (Whatever leaves a shard, by Pop or Remove, is counted out of the pool.)
  template <typename Gone>
  void Remove(Gone gone, std::vector<std::unique_ptr<Conn>>& out) {
    std::lock_guard lock(mu_);
    for (auto& [transport, hosts] : lists_) {
      for (auto& [host, list] : hosts) {
        for (auto e = list.begin(); e != list.end();) {
          if (gone(*e)) {
            Pool().Release(*e->conn);
            out.push_back(std::move(e->conn));
            e = list.erase(e);
          } else {
            ++e;
          }
        }
      }
    }
  }

  // Enlist adds a waiter, to be served after those already here.
  void Enlist(std::shared_ptr<Waiter> waiter) {
    Join();
    Pool().waiting_.fetch_add(1);
    std::lock_guard lock(waiters_mu_);
    waiters_.push_back(std::move(waiter));
    waiting_here_.store(waiters_.size(), std::memory_order_relaxed);
  }

  // Withdraw ends waiter's wait: the connection handed to it, or null (and
  // it is no longer listed).
  std::unique_ptr<Conn> Withdraw(Waiter& waiter) {
    std::lock_guard lock(waiters_mu_);
    if (waiter.conn) return std::move(waiter.conn);
    for (auto w = waiters_.begin(); w != waiters_.end(); ++w) {
      if (w->get() == &waiter) {
        waiters_.erase(w);
        waiting_here_.store(waiters_.size(), std::memory_order_relaxed);
        Pool().waiting_.fetch_sub(1);
        break;
      }
    }
    return nullptr;
  }

  // Claim hands conn to the first request here that waits for its host,
  // moving it to that request's loop when it is another's; true when conn
  // is gone (handed over, or lost in the move).
  bool Claim(std::unique_ptr<Conn>& conn) {
    // Loops look at each other's waiters: one with none is passed by
    // without its lock.
    if (waiting_here_.load(std::memory_order_relaxed) == 0) return false;
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(waiters_mu_);
      auto w = waiters_.begin();
      while (w != waiters_.end() && ((*w)->transport != conn->transport || (*w)->key != conn->key)) ++w;
      if (w == waiters_.end()) return false;
      waiter = *w;
      if (&asio::query(waiter->executor, asio::execution::context) != conn->home &&
          !MoveHome(*conn, waiter->executor)) {
        conn.reset();
        return true;
      }
      waiters_.erase(w);
      waiting_here_.store(waiters_.size(), std::memory_order_relaxed);
      Pool().waiting_.fetch_sub(1);
      waiter->conn = std::move(conn);
    }
    // Only a weak hold: a loop that ends with this still queued destroys it
    // after its timers, and the waiter's timer must not outlive those.
    asio::post(waiter->executor, [weak = std::weak_ptr<Waiter>(waiter)] {
      if (auto waiter = weak.lock()) waiter->timer.cancel();
    });
    return true;
  }

  // Oldest gives the serial of transport's longest idle entry here, or 0.
  std::uint64_t Oldest(std::uint64_t transport) {
    std::lock_guard lock(mu_);
    std::uint64_t oldest = 0;
    auto t = lists_.find(transport);
    if (t == lists_.end()) return 0;
    for (auto& [host, list] : t->second) {
      if (!list.empty() && (oldest == 0 || list.front().serial < oldest)) {
        oldest = list.front().serial;
      }
    }
    return oldest;
  }

 private:
  void shutdown() override;

  // Join makes the pool aware of this shard. On first use, not when made:
  // two threads asking a loop for its shard at once may each make one, and
  // Asio keeps only one.
  void Join() {
    if (!registered_.load(std::memory_order_relaxed) && !registered_.exchange(true)) {
      Pool().Register(this);
    }
  }

  std::atomic<bool> registered_{false};
  std::mutex mu_;
  std::map<std::uint64_t, std::map<std::string, std::deque<Entry>, std::less<>>> lists_;
  // Requests of this loop waiting for a handover, longest waiting first,
  // under a lock of their own: the idle lists' is busier.
  std::mutex waiters_mu_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::atomic<std::size_t> waiting_here_{0};
  friend class IdlePool;
};

std::unique_ptr<Conn> IdlePool::Take(std::uint64_t transport, std::string_view key,
                                     const asio::any_io_executor& ex, bool check_open) {
  asio::execution_context& here = asio::query(ex, asio::execution::context);
  for (;;) {
    // Under a burst the pool is mostly empty: no need to look to learn that
    // (a connection put back just now may be missed).
    if (count_.load(std::memory_order_relaxed) == 0) return nullptr;
    auto now = Clock::now();
    bool expired = false;
    std::unique_ptr<Conn> conn = asio::use_service<Shard>(here).Pop(transport, key, now, expired);
    if (!conn) {
      std::shared_lock shards(shards_mu_);
      for (Shard* other : shards_) {
        if (&other->context() == &here) continue;
        conn = other->Pop(transport, key, now, expired);
        if (conn) break;
      }
      if (!conn) return nullptr;
      if (expired || !MoveHome(*conn, ex)) {
        CloseConn(conn);
        continue;
      }
    }
    if (expired || (check_open && !StillIdle(*conn))) {
      CloseConn(conn);
      continue;
    }
    conn->reused = true;
    return conn;
  }
}

std::string_view IdlePool::Put(std::unique_ptr<Conn> conn, const PoolLimits& limits) {
  std::string_view refused;
  if (limits.per_host == 0 || limits.total == 0) {
    refused = "idle connections disabled";
  } else if (stopping_.load()) {
    refused = "pool shut down";
  } else if (waiting_.load() != 0 && HandOver(conn)) {
    return {};
  } else {
    if (conn->host == nullptr) Adopt(*conn);
    if (conn->host->idle.fetch_add(1) >= limits.per_host) {
      conn->host->idle.fetch_sub(1);
      refused = "too many idle connections for host";
    } else {
      if (conn->transport_idle->fetch_add(1) >= limits.total) EvictOldest(conn->transport);
      auto expires = Clock::now() + limits.idle_timeout;
      // Counted in before it is in a shard, so that a taker never counts
      // it out first.
      bool first = count_.fetch_add(1) == 0;
      asio::use_service<Shard>(*conn->home).Push(std::move(conn), expires, ++serial_);
      if (first) WakeJanitor();
      return {};
    }
  }
  CloseConn(conn);
  return refused;
}

std::size_t IdlePool::Count(std::uint64_t transport, std::string_view key) {
  std::shared_lock shards(shards_mu_);
  std::size_t n = 0;
  for (Shard* shard : shards_) n += shard->Size(transport, key);
  return n;
}

// Host gives the counts of transport's connections for key, made on first
// use and kept for the process's life. The loop's last answer is kept: a
// relay asks for the same host again and again.
HostCounts& IdlePool::Host(std::uint64_t transport, std::string_view key) {
  thread_local struct {
    std::uint64_t transport = 0;
    std::string key;
    HostCounts* counts = nullptr;
  } last;
  if (last.counts && last.transport == transport && last.key == key) return *last.counts;
  std::lock_guard lock(counters_mu_);
  auto& hosts = hosts_[transport];
  auto it = hosts.find(key);
  if (it == hosts.end()) it = hosts.emplace(std::string(key), std::make_unique<HostCounts>()).first;
  last.transport = transport;
  last.key = key;
  last.counts = it->second.get();
  return *last.counts;
}

void IdlePool::Adopt(Conn& conn) {
  conn.host = &Host(conn.transport, conn.key);
  conn.host->open.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(counters_mu_);
  auto& transport = transport_idle_[conn.transport];
  if (!transport) transport = std::make_unique<Counter>(0);
  conn.transport_idle = transport.get();
}

// HandOver gives conn to a request waiting for its host, one on conn's own
// loop first; true when conn is gone.
bool IdlePool::HandOver(std::unique_ptr<Conn>& conn) {
  if (asio::use_service<Shard>(*conn->home).Claim(conn)) return true;
  // Each loop starts its round at another shard, so that no loop's waiters
  // are always served first (and no shard's lock is everyone's first).
  thread_local std::size_t start = 0;
  std::shared_lock shards(shards_mu_);
  const std::size_t n = shards_.size();
  start = n == 0 ? 0 : (start + 1) % n;
  for (std::size_t i = 0; i < n; ++i) {
    Shard* other = shards_[(start + i) % n];
    if (&other->context() != conn->home && other->Claim(conn)) return true;
  }
  return false;
}

asio::awaitable<std::unique_ptr<Conn>> IdlePool::AwaitHandover(std::uint64_t transport,
                                                               std::string_view key,
                                                               asio::any_io_executor ex,
                                                               Clock::duration wait,
                                                               bool check_open,
                                                               PoolLimits limits) {
  HostCounts& host = Host(transport, key);
  if (wait > Clock::duration::zero() &&
      host.open.load(std::memory_order_relaxed) > host.idle.load(std::memory_order_relaxed)) {
    Shard& shard = asio::use_service<Shard>(asio::query(ex, asio::execution::context));
    auto waiter = std::make_shared<Waiter>(ex, transport, key);
    // A wait that ends with its loop, never resumed, still leaves the list.
    struct Withdrawal {
      Shard& shard;
      Waiter& waiter;
      bool done = false;
      ~Withdrawal() {
        if (!done) shard.Withdraw(waiter);
      }
    } withdrawal{shard, *waiter};
    shard.Enlist(waiter);
    // One put back between the caller's look and the enlisting went idle.
    if (std::unique_ptr<Conn> idle = Take(transport, key, ex, check_open)) {
      withdrawal.done = true;
      if (std::unique_ptr<Conn> handed = shard.Withdraw(*waiter)) Put(std::move(handed), limits);
      co_return idle;
    }
    waiter->timer.expires_after(wait);
    co_await waiter->timer.async_wait(Unbound());
    withdrawal.done = true;
    if (std::unique_ptr<Conn> conn = shard.Withdraw(*waiter)) {
      if (!check_open || StillIdle(*conn)) {
        conn->reused = true;
        co_return conn;
      }
      CloseConn(conn);
    }
  }
  co_return Take(transport, key, ex, check_open);
}

// Release counts conn out of the pool, as it leaves a shard.
void IdlePool::Release(Conn& conn) {
  conn.host->idle.fetch_sub(1);
  conn.transport_idle->fetch_sub(1);
  count_.fetch_sub(1);
}

// Close closes connections taken out of shards, with shards_mu_ held, as
// they may be another loop's.
void IdlePool::Close(std::vector<std::unique_ptr<Conn>>& conns) {
  for (auto& conn : conns) CloseConn(conn);
  conns.clear();
}

// CloseWhere closes the idle connections, on every loop, for which gone is true.
template <typename Gone>
void IdlePool::CloseWhere(Gone gone) {
  std::shared_lock shards(shards_mu_);
  std::vector<std::unique_ptr<Conn>> closing;
  for (Shard* shard : shards_) shard->Remove(gone, closing);
  Close(closing);
}

void IdlePool::Register(Shard* shard) {
  std::unique_lock shards(shards_mu_);
  shards_.push_back(shard);
}

// Unregister closes a shard's connections as its loop ends.
void IdlePool::Unregister(Shard* shard) {
  std::unique_lock shards(shards_mu_);
  std::erase(shards_, shard);
  std::vector<std::unique_ptr<Conn>> gone;
  shard->Remove([](const Entry&) { return true; }, gone);
  {
    // Its waiting requests end with the loop (a connection handed to one
    // closes with the request's frame).
    std::lock_guard lock(shard->waiters_mu_);
    waiting_.fetch_sub(shard->waiters_.size());
    shard->waiters_.clear();
    shard->waiting_here_.store(0, std::memory_order_relaxed);
  }
  Close(gone);
}

// EvictOldest closes the connection of transport that has been idle the
// longest, for any host and loop, to make room for one more.
void IdlePool::EvictOldest(std::uint64_t transport) {
  std::shared_lock shards(shards_mu_);
  Shard* holder = nullptr;
  std::uint64_t oldest = 0;
  for (Shard* shard : shards_) {
    std::uint64_t serial = shard->Oldest(transport);
    if (serial != 0 && (oldest == 0 || serial < oldest)) {
      oldest = serial;
      holder = shard;
    }
  }
  if (holder == nullptr) return;
  std::vector<std::unique_ptr<Conn>> gone;
  holder->Remove([&](const Entry& e) { return e.serial == oldest; }, gone);
  Close(gone);
}

void IdlePool::Stop() {
  {
    std::lock_guard lock(janitor_mu_);
    stopping_ = true;
    janitor_wake_.notify_all();
  }
  if (janitor_.joinable()) janitor_.join();
  CloseWhere([](const Entry&) { return true; });
}

// WakeJanitor starts the janitor, or wakes it when it sleeps for want of
// idle connections. The pool empties and fills again at every request of a
// lone client, so it must cost nothing while the janitor is awake.
void IdlePool::WakeJanitor() {
  if (janitor_started_.load() && !janitor_asleep_.load()) return;
  std::lock_guard lock(janitor_mu_);
  if (!janitor_started_.exchange(true)) janitor_ = std::thread([this] { Janitor(); });
  janitor_wake_.notify_one();
}

// Janitor looks for expired connections once a second while any is idle,
// and sleeps while none is.
void IdlePool::Janitor() {
  std::unique_lock lock(janitor_mu_);
  while (!stopping_) {
    // Asleep is announced before the count is read, and the count raised
    // before asleep is read (WakeJanitor): one of the two sees the other.
    janitor_asleep_.store(true);
    janitor_wake_.wait(lock, [this] { return stopping_.load() || count_.load() != 0; });
    janitor_asleep_.store(false);
    if (janitor_wake_.wait_for(lock, std::chrono::seconds(1),
                               [this] { return stopping_.load(); })) {
      break;
    }
    lock.unlock();
    auto now = Clock::now();
    CloseWhere([now](const Entry& e) { return e.expires <= now; });
    lock.lock();
  }
}

// The pool of the process: limits hold across all event loops.
IdlePool& Pool() {
  static IdlePool pool;
  return pool;
}

IdlePool::Shard::Shard(asio::execution_context& context) : service(context) {}

// The loop's own services outlive this one: Asio shuts down the newest
// service first, and the loop had a socket before it had a shard.
void IdlePool::Shard::shutdown() { Pool().Unregister(this); }

}  // namespace web::detail
