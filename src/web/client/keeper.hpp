// keeper.hpp: what keeps an upstream connection between its exchanges, on
// its event loop: the watch that drops it when the player sends bytes or
// closes while nobody asked, the hold for the browser connection it served,
// and the loop's timer that gives passed holds to the pool and closes idle
// connections after their timeout. How long and why is in idle_pool.hpp.
//
// The watch. A kept connection (held, or idle in the pool) always has a
// wait for readability outstanding on its loop. Any event completes it: the
// player's bytes (a second answer, a body after a 204), its close or reset.
// The connection is then closed, never read as the next request's answer.
// Before the wait begins, one read that must find nothing (a system call)
// makes sure nothing came with the answer's last bytes, such as a close in
// the same segment, which raises no event of its own once its event is
// taken. Taking the connection cancels the wait (no system call); since
// nothing arrived while it waited, the request's answer is then awaited
// without a first read that finds nothing. A wait that has completed but
// whose handler has not run when the connection is taken, in the same turn
// of the loop, marks it tainted: that exchange fails before its answer is
// used, and may go again on another connection (retry.hpp).
//
// The keeper's waits and its timer do not keep a loop running: once only
// they are left, the loop's run() returns, as if the connections were not
// there. While the loop does not run, nothing is watched or expires.
#pragma once

#include "web/client/idle_pool.hpp"
#include "web/wire/connection_state.hpp"

namespace web::detail {

class Keeper;

// Hold is the client's state in a browser connection's slot: the upstream
// connection its last answer came on, kept for its next request. It lives on
// the browser connection's event loop, which one thread runs (as each of the
// server's loops is): nothing here takes a lock.
class Hold final : public ConnectionState {
 public:
  explicit Hold(Keeper& keeper) : keeper_(keeper) {}
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  // The browser connection closes: its connection goes to the pool.
  ~Hold() override;

  // Take gives the held connection when it is transport's and leads to key,
  // whether or not its hold has passed (nobody took it meanwhile); else null.
  std::unique_ptr<Conn> Take(std::uint64_t transport, std::string_view key);

  asio::execution_context& loop() const;

 private:
  friend class Keeper;
  Keeper& keeper_;
  Conn* held_ = nullptr;  // owned by the keeper while set
};

// HoldFor gives the hold in slot, made on first use for the loop of ex; null
// when the slot holds another's state, or a hold of another loop.
Hold* HoldFor(ConnectionSlot& slot, const asio::any_io_executor& ex);

// UseKeeper makes sure the loop of ex has its keeper, which closes what the
// loop keeps when the loop ends. Call it once the loop has a socket or
// timer: Asio shuts down the newest service first.
void UseKeeper(const asio::any_io_executor& ex);

// Keep takes conn, on its own loop and done with an exchange whose answer
// was read to its end: to a request waiting for one, else held in hold for
// hold_for (when hold is set), else idle in the pool within limits; watched
// whenever it waits. A connection that is not quiet is closed.
void Keep(std::unique_ptr<Conn> conn, Hold* hold, Clock::duration hold_for, const PoolLimits& limits);

// Unwatch ends the watch of a connection just taken from its hold or the
// pool, on its own loop.
void Unwatch(Conn& conn);

}  // namespace web::detail
