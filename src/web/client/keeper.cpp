// keeper.cpp: each loop's keeper: its holds in the order they began, the
// watch of every connection it keeps, and its one timer.
#include "web/client/keeper.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <typeinfo>

namespace web::detail {

// Keeper is one loop's: a service of the loop, so that the loop's end closes
// what it holds, whose sockets cannot outlive it. Its holds are touched only
// on the loop, which one thread runs; its timer is shared with requests that
// put connections in the pool from any thread of the loop, hence its lock.
class Keeper : public asio::execution_context::service {
 public:
  static constexpr Clock::duration kSweepGap = std::chrono::milliseconds(3);
  static constexpr Clock::duration kQuietSweepGap = std::chrono::seconds(1);
  static inline asio::execution_context::id id;
  explicit Keeper(asio::execution_context& context) : service(context) {}

  // BeginWatch begins the watch of conn, on conn's own loop: a read into
  // its buffer, which is empty.
  void BeginWatch(Conn& conn) {
    const std::uint64_t arming = ++conn.watch->arming;
    conn.watching = true;
    conn.arrival = {};
    conn.socket.async_read_some(conn.buffer.prepare(Conn::kReadAhead),
                                [this, watch = conn.watch, arming](error_code ec, std::size_t n) {
                                  Resumed();
                                  if (ec != asio::error::operation_aborted) Fired(*watch, arming, ec, n);
                                });
    Started();
  }

  // KeepHeld holds conn, watched, in hold for hold_for; one held before
  // goes to the pool.
  void KeepHeld(Hold& hold, std::unique_ptr<Conn> conn, Clock::duration hold_for,
                const PoolLimits& limits) {
    if (hold.held_) Release(*hold.held_);
    const auto now = Clock::now();
    GiveBackPassed(now);
    Conn& held = *conn.release();
    held.watch->kept.store(Kept::held, std::memory_order_relaxed);
    held.holder = &hold;
    held.until = now + hold_for;
    held.limits = limits;
    hold.held_ = &held;
    held.prev = last_;
    held.next = nullptr;
    (last_ ? last_->next : first_) = &held;
    last_ = &held;
    Arm(now, Surplus(held) ? kSweepGap : kQuietSweepGap);
  }

  // Take gives back the connection of hold, no longer held.
  std::unique_ptr<Conn> Take(Hold& hold) {
    Conn& conn = *hold.held_;
    Unlink(conn);
    conn.watch->kept.store(Kept::busy, std::memory_order_relaxed);
    return std::unique_ptr<Conn>(&conn);
  }

  // Release gives a held connection to the pool, its watch going on.
  void Release(Conn& conn) {
    Unlink(conn);
    std::unique_ptr<Conn> owned(&conn);
    if (ended_) {
      CloseConn(owned);
      return;
    }
    const PoolLimits limits = conn.limits;
    if (Pool().Put(std::move(owned), limits).empty()) ExpectIdle();
  }

  // ExpectIdle makes the timer look for expired idle connections of this
  // loop while it has any.
  void ExpectIdle() {
    idle_here_.store(true, std::memory_order_relaxed);
    Arm(Clock::now(), kQuietSweepGap);
  }

  bool ended() const { return ended_; }

  // Prepare readies the timer, on the first executor of the loop that
  // keeps a connection, and learns which io_context it is, if any.
  void Prepare(const asio::any_io_executor& ex) {
    if (prepared_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu_);
    if (timer_) return;
    using Loop = asio::io_context::executor_type;
    if (const auto* loop = ex.target<Loop>()) {
      loop_.emplace(*loop);
    } else if (const auto* strand = ex.target<asio::strand<Loop>>()) {
      loop_.emplace(strand->get_inner_executor());
    }
    timer_.emplace(ex);
    prepared_.store(true, std::memory_order_release);
  }

 private:
  static constexpr Clock::rep kNotArmed = Clock::time_point::max().time_since_epoch().count();

  // A kept connection's wait and the timer leave the loop free to end:
  // the loop counts neither as work (Started after each begins, Resumed as
  // its handler runs, whatever its outcome).
  void Started() const {
    if (loop_) loop_->on_work_finished();
  }
  void Resumed() const {
    if (loop_) loop_->on_work_started();
  }

  // Fired follows the watch's read: while the connection waits, bytes
  // nobody asked for or the peer's close or reset; once it is taken, the
  // response.
  void Fired(Watch& watch, std::uint64_t arming, error_code ec, std::size_t n) {
    switch (watch.kept.load(std::memory_order_acquire)) {
      case Kept::held:
        if (watch.arming == arming) {
          Unlink(*watch.conn);
          std::unique_ptr<Conn> conn(watch.conn);
          CloseConn(conn);
        }
        break;
      case Kept::idle:
        Pool().Dropped(watch, arming);
        break;
      case Kept::busy:
        if (watch.arming == arming && watch.conn) Arrived(*watch.conn, ec, n);
        break;
      case Kept::gone:
        break;
    }
  }

  // Arrived hands what the read of a taken connection gave to its exchange,
  // at once when the exchange awaits it. The exchange may end the
  // connection as it resumes: nothing here touches it after.
  void Arrived(Conn& conn, error_code ec, std::size_t n) {
    conn.buffer.commit(n);
    conn.watching = false;
    if (!conn.response_waiter) {
      conn.arrival = {true, ec};
      return;
    }
    UnlinkAwaiting(conn);
    auto waiter = std::move(*conn.response_waiter);
    conn.response_waiter.reset();
    std::move(waiter)(ec);
  }

 public:
  // Await keeps the exchange that awaits conn's response. The exchange owns
  // the connection, and the connection the exchange's continuation: the
  // list lets the loop's end break that circle.
  template <typename Handler>
  void Await(Conn& conn, Handler&& handler) {
    conn.response_waiter.emplace(std::forward<Handler>(handler));
    conn.prev = nullptr;
    conn.next = awaiting_;
    if (awaiting_) awaiting_->prev = &conn;
    awaiting_ = &conn;
  }

 private:
  void UnlinkAwaiting(Conn& conn) {
    (conn.prev ? conn.prev->next : awaiting_) = conn.next;
    if (conn.next) conn.next->prev = conn.prev;
    conn.prev = conn.next = nullptr;
  }

  void Unlink(Conn& conn) {
    (conn.prev ? conn.prev->next : first_) = conn.next;
    (conn.next ? conn.next->prev : last_) = conn.prev;
    conn.prev = conn.next = nullptr;
    if (conn.holder) conn.holder->held_ = nullptr;
    conn.holder = nullptr;
  }

  void GiveBackPassed(Clock::time_point now) {
    while (first_ && first_->until <= now) Release(*first_);
  }

  // Surplus tells whether the held connection's host has more connections
  // open than the pool may keep idle.
  bool Surplus(const Conn& conn) const {
    return conn.host && conn.host->open.load(std::memory_order_relaxed) > conn.limits.per_host;
  }

  // Arm makes the timer look when the oldest hold passes, and no sooner than
  // gap from now; earlier than it was to look, if need be.
  void Arm(Clock::time_point now, Clock::duration gap) {
    Clock::time_point at = now + gap;
    if (first_) at = std::max(first_->until, at);
    // Nearly always armed soon enough already: known without the lock.
    const Clock::rep at_count = at.time_since_epoch().count();
    if (armed_until_.load(std::memory_order_relaxed) <= at_count) return;
    std::lock_guard lock(mu_);
    if (armed_until_.load(std::memory_order_relaxed) <= at_count) return;
    // A wait this replaces ends with an error and leaves the state alone.
    armed_until_.store(at_count, std::memory_order_relaxed);
    timer_->expires_at(at);
    timer_->async_wait([this](error_code ec) {
      Resumed();
      if (!ec) Look();
    });
    Started();
  }

  void Look() {
    {
      std::lock_guard lock(mu_);
      armed_until_.store(kNotArmed, std::memory_order_relaxed);
    }
    const auto now = Clock::now();
    GiveBackPassed(now);
    const bool idle_here = Pool().Expire(context());
    idle_here_.store(idle_here, std::memory_order_relaxed);
    bool surplus = false;
    for (Conn* c = first_; c && !surplus; c = c->next) surplus = Surplus(*c);
    if (first_ || idle_here) Arm(now, surplus ? kSweepGap : kQuietSweepGap);
  }

  void shutdown() override {
    ended_ = true;
    while (first_) {
      Conn& held = *first_;
      Unlink(held);
      std::unique_ptr<Conn> conn(&held);
      CloseConn(conn);
    }
    Pool().EndLoop(context());
    // An exchange awaiting its response goes with its continuation, which
    // holds the connection.
    while (awaiting_) {
      Conn& conn = *awaiting_;
      UnlinkAwaiting(conn);
      auto waiter = std::move(*conn.response_waiter);
      conn.response_waiter.reset();
    }
    // The timer's own service came after this one, and goes before it.
    std::lock_guard lock(mu_);
    armed_until_.store(kNotArmed, std::memory_order_relaxed);
    timer_.reset();
  }

  std::optional<asio::io_context::executor_type> loop_;  // to count work on, when it is one
  std::atomic<bool> prepared_{false};
  Conn* first_ = nullptr;  // held, oldest first
  Conn* last_ = nullptr;
  Conn* awaiting_ = nullptr;  // taken, their exchanges awaiting the response
  std::mutex mu_;
  std::optional<asio::steady_timer> timer_;
  std::atomic<Clock::rep> armed_until_{kNotArmed};  // when the timer is to look, as a count
  std::atomic<bool> idle_here_{false};  // this loop has connections idle in the pool
  bool ended_ = false;
};

Hold::~Hold() {
  if (!held_) return;
  keeper_.Release(*held_);
}

std::unique_ptr<Conn> Hold::Take(std::uint64_t transport, std::string_view key) {
  if (!held_ || held_->transport != transport || held_->key != key) return nullptr;
  std::unique_ptr<Conn> conn = keeper_.Take(*this);
  conn->reused = true;
  return conn;
}

asio::execution_context& Hold::loop() const { return keeper_.context(); }

Hold* HoldFor(ConnectionSlot& slot, const asio::any_io_executor& ex) {
  asio::execution_context& here = asio::query(ex, asio::execution::context);
  if (!slot) {
    auto& keeper = asio::use_service<Keeper>(here);
    keeper.Prepare(ex);
    slot = std::make_unique<Hold>(keeper);
  }
  // Hold is final: the slot holds one exactly when its state is of that
  // very type, which typeid tells without dynamic_cast's walk.
  ConnectionState& state = *slot;
  auto* hold = typeid(state) == typeid(Hold) ? static_cast<Hold*>(&state) : nullptr;
  return hold && &hold->loop() == &here ? hold : nullptr;
}

void UseKeeper(const asio::any_io_executor& ex) {
  asio::use_service<Keeper>(asio::query(ex, asio::execution::context)).Prepare(ex);
}

void UseKeeper(Conn& conn) {
  conn.keeper = &asio::use_service<Keeper>(*conn.home);
  conn.keeper->Prepare(conn.socket.get_executor());
}

void Keep(std::unique_ptr<Conn> conn, Hold* hold, Clock::duration hold_for, const PoolLimits& limits) {
  Keeper& keeper = *conn->keeper;
  if (keeper.ended() || conn->buffer.size() > 0) return CloseConn(conn);
  // The browser connection's own next request comes first.
  if (hold && hold_for > Clock::duration::zero()) {
    keeper.BeginWatch(*conn);
    keeper.KeepHeld(*hold, std::move(conn), hold_for, limits);
    return;
  }
  // Else to a request waiting for one, or idle: the watch's first read
  // has found it quiet either way.
  keeper.BeginWatch(*conn);
  if (Pool().Put(std::move(conn), limits).empty()) keeper.ExpectIdle();
}

asio::awaitable<std::tuple<error_code>> AwaitResponse(Conn& conn) {
  auto token = asio::as_tuple(asio::use_awaitable);
  return asio::async_initiate<decltype(token), void(error_code)>(
      [&conn](auto handler) { conn.keeper->Await(conn, std::move(handler)); },
      token);
}

}  // namespace web::detail
