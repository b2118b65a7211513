// hold.cpp: holds and the loop's list of them, with its sweep.
#include "web/client/hold.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <optional>
#include <typeinfo>

namespace web::detail {

// LoopHolds is one loop's holds that have a connection, in the order they
// began, and the sweep that gives back those that have passed: a timer of the
// loop, armed only while something is held. It looks every 3 ms while a held
// connection's host has more connections open than the pool may keep idle,
// so that the surplus closes a few milliseconds after the load stops; else
// once a second, as giving back would only make them idle there. Each look
// costs two system calls, which at one connection would be most of what the
// hold adds. Between sweeps, passed holds also go back whenever the loop
// keeps a connection or looks for one (GiveBackPassed). A service of the
// loop, so that the loop's end closes what it holds: the sockets cannot
// outlive it.
class LoopHolds : public asio::execution_context::service {
 public:
  static constexpr Clock::duration kSweepGap = std::chrono::milliseconds(3);
  static constexpr Clock::duration kQuietSweepGap = std::chrono::seconds(1);
  static inline asio::execution_context::id id;
  explicit LoopHolds(asio::execution_context& context) : service(context) {}

  // Prepare readies the sweep's timer, on the first hold's executor.
  void Prepare(const asio::any_io_executor& ex) {
    if (!sweep_) sweep_.emplace(ex);
  }

  void Link(Hold& hold, Clock::time_point now) {
    hold.prev_ = last_;
    hold.next_ = nullptr;
    (last_ ? last_->next_ : first_) = &hold;
    last_ = &hold;
    Arm(now, Surplus(hold) ? kSweepGap : kQuietSweepGap);
  }

  void Unlink(Hold& hold) {
    (hold.prev_ ? hold.prev_->next_ : first_) = hold.next_;
    (hold.next_ ? hold.next_->prev_ : last_) = hold.prev_;
    hold.prev_ = hold.next_ = nullptr;
  }

  void GiveBackPassed(Clock::time_point now) {
    while (first_ && first_->until_ <= now) {
      Hold& passed = *first_;
      Unlink(passed);
      Pool().Put(std::move(passed.conn_), passed.limits_);
    }
  }

  // Closed follows a browser connection's close: with nothing held, the
  // sweep stops, and the loop may run out of work.
  void Closed() {
    if (first_ || armed_until_ == kNotArmed) return;
    sweep_->cancel();
    armed_until_ = kNotArmed;
  }

  bool ended() const { return ended_; }

 private:
  static constexpr Clock::time_point kNotArmed = Clock::time_point::max();

  // Surplus tells whether the held connection's host has more connections
  // open than the pool may keep idle.
  static bool Surplus(const Hold& hold) {
    const HostCounts* host = hold.conn_->host;
    return host && host->open.load(std::memory_order_relaxed) > hold.limits_.per_host;
  }

  // Arm makes the sweep look when the oldest hold passes, and no sooner than
  // gap from now; earlier than it was to look, if need be.
  void Arm(Clock::time_point now, Clock::duration gap) {
    if (!first_) return;
    const Clock::time_point at = std::max(first_->until_, now + gap);
    if (armed_until_ <= at) return;
    // A wait this replaces ends with an error and leaves the state alone.
    armed_until_ = at;
    sweep_->expires_at(at);
    sweep_->async_wait([this](error_code ec) {
      if (ec) return;
      armed_until_ = kNotArmed;
      auto now = Clock::now();
      GiveBackPassed(now);
      bool surplus = false;
      for (Hold* h = first_; h && !surplus; h = h->next_) surplus = Surplus(*h);
      Arm(now, surplus ? kSweepGap : kQuietSweepGap);
    });
  }

  void shutdown() override {
    ended_ = true;
    while (first_) {
      Hold& held = *first_;
      Unlink(held);
      CloseConn(held.conn_);
    }
    // The timer's own service came after this one, and goes before it.
    armed_until_ = kNotArmed;
    sweep_.reset();
  }

  Hold* first_ = nullptr;
  Hold* last_ = nullptr;
  std::optional<asio::steady_timer> sweep_;
  Clock::time_point armed_until_ = kNotArmed;  // when the sweep is to look
  bool ended_ = false;
};

Hold::~Hold() {
  if (!conn_) return;
  loop_.Unlink(*this);
  if (loop_.ended()) {
    CloseConn(conn_);
    return;
  }
  Pool().Put(std::move(conn_), limits_);
  loop_.Closed();
}

std::unique_ptr<Conn> Hold::Take(std::uint64_t transport, std::string_view key) {
  if (!conn_ || conn_->transport != transport || conn_->key != key) return nullptr;
  loop_.Unlink(*this);
  return std::move(conn_);
}

void Hold::Keep(std::unique_ptr<Conn> conn, Clock::duration hold_for, const PoolLimits& limits) {
  if (conn_) {
    loop_.Unlink(*this);
    Pool().Put(std::move(conn_), limits_);
  }
  if (loop_.ended()) {
    CloseConn(conn);
    return;
  }
  if (hold_for <= Clock::duration::zero()) {
    Pool().Put(std::move(conn), limits);
    return;
  }
  const auto now = Clock::now();
  loop_.GiveBackPassed(now);
  conn_ = std::move(conn);
  until_ = now + hold_for;
  limits_ = limits;
  loop_.Link(*this, now);
}

void Hold::GiveBackPassed() { loop_.GiveBackPassed(Clock::now()); }

asio::execution_context& Hold::loop() const { return loop_.context(); }

Hold* HoldFor(ConnectionSlot& slot, const asio::any_io_executor& ex) {
  asio::execution_context& here = asio::query(ex, asio::execution::context);
  if (!slot) {
    auto& loop = asio::use_service<LoopHolds>(here);
    loop.Prepare(ex);
    slot = std::make_unique<Hold>(loop);
  }
  // Hold is final: the slot holds one exactly when its state is of that
  // very type, which typeid tells without dynamic_cast's walk.
  ConnectionState& state = *slot;
  auto* hold = typeid(state) == typeid(Hold) ? static_cast<Hold*>(&state) : nullptr;
  return hold && &hold->loop() == &here ? hold : nullptr;
}

}  // namespace web::detail
