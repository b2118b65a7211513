// keeper.hpp: what keeps an upstream connection between its exchanges, on
// its event loop: the watch that drops it when the player sends bytes or
// closes while nobody asked, the hold for the browser connection it served,
// and the loop's timer that gives passed holds to the pool and closes idle
// connections after their timeout. How long and why is in idle_pool.hpp.
//
// The watch. A kept connection (held, or idle in the pool) always has a read
// outstanding on its loop, begun when its response ended: a read that finds
// the socket empty (a system call, which also catches a close that came with
// the response's last bytes) and then waits. Anything that completes it while
// the connection waits (the player's bytes nobody asked for, a second response
// or a body after a 204, its close or reset) closes the connection then: it
// is never read as the next request's response. Taken for a request, the
// connection keeps that read as the read of its response (AwaitResponse): no
// read that finds nothing follows the request. Bytes that come in the same
// turn of the loop as the request that takes the connection cannot be told
// from its response, by this client or any other.
//
// The keeper's reads and its timer do not keep a loop running: once only
// they are left, the loop's run() returns, as if the connections were not
// there. While the loop does not run, nothing is watched or expires.
#pragma once

#include "web/client/idle_pool.hpp"
#include "web/wire/connection_state.hpp"

#include <tuple>

namespace web::detail {

// Hold is the client's state in a browser connection's slot: the upstream
// connection its last response came on, kept for its next request. It lives on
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

// UseKeeper gives conn the keeper of its loop, made on first use, which
// closes what the loop keeps when the loop ends. Call it once the loop has
// a socket or timer (Asio shuts down the newest service first), and again
// when conn moves to another loop.
void UseKeeper(Conn& conn);

// UseKeeper makes sure the loop of ex has its keeper, for a request that
// waits there.
void UseKeeper(const asio::any_io_executor& ex);

// Keep takes conn, on its own loop and done with an exchange whose response
// was read to its end: held in hold for hold_for (when hold is set), else to
// a request waiting for one, else idle in the pool within limits; watched
// whenever it waits. A connection with bytes past its response is closed.
void Keep(std::unique_ptr<Conn> conn, Hold* hold, Clock::duration hold_for, const PoolLimits& limits);

// AwaitResponse waits, on conn's executor, for its watch's read, taken over
// as the read of the response to the request just sent on it, when that read
// has not yet ended (conn.arrival.done); what it read is in conn.buffer,
// and the error is the read's (end of stream included).
asio::awaitable<std::tuple<error_code>> AwaitResponse(Conn& conn);

}  // namespace web::detail
