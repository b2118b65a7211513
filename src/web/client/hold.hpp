// hold.hpp: an upstream connection kept with the browser connection it
// served, between that connection's requests, and each event loop's sweep
// that gives the pool the holds that have passed. Why and for how long is in
// idle_pool.hpp.
#pragma once

#include "web/client/idle_pool.hpp"
#include "web/wire/connection_state.hpp"

namespace web::detail {

class LoopHolds;

// Hold is the client's state in a browser connection's slot: the upstream
// connection its last answer came on, kept for its next request. It lives on
// the browser connection's event loop, which one thread runs (as each of the
// server's loops is): nothing here takes a lock.
class Hold final : public ConnectionState {
 public:
  explicit Hold(LoopHolds& loop) : loop_(loop) {}
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  // The browser connection closes: the connection goes to the pool.
  ~Hold() override;

  // Take gives the held connection when it is transport's and leads to key,
  // whether or not its hold has passed (nobody took it meanwhile); else null.
  std::unique_ptr<Conn> Take(std::uint64_t transport, std::string_view key);

  // Keep holds conn, done with its exchange, for hold_for; then the loop's
  // sweep gives it to the pool under limits. One held before goes now.
  void Keep(std::unique_ptr<Conn> conn, Clock::duration hold_for, const PoolLimits& limits);

  // GiveBackPassed gives the pool the connections of this loop whose hold
  // has passed, for a request that holds none to find.
  void GiveBackPassed();

  asio::execution_context& loop() const;

 private:
  friend class LoopHolds;
  LoopHolds& loop_;
  std::unique_ptr<Conn> conn_;  // held while set, and then in the loop's list
  Clock::time_point until_;
  PoolLimits limits_{};
  Hold* prev_ = nullptr;
  Hold* next_ = nullptr;
};

// HoldFor gives the hold in slot, made on first use for the loop of ex; null
// when the slot holds another's state, or a hold of another loop.
Hold* HoldFor(ConnectionSlot& slot, const asio::any_io_executor& ex);

}  // namespace web::detail
