// loop_dealer.hpp: which event loop a new connection is served on.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace web {

// LoopDealer deals connections to event loops in fills: the first loop
// takes them until it serves kFill, then the next, and once every loop
// serves kFill, the one serving the fewest. A loop serving several busy
// connections mostly finds one ready when it looks; dealt out one by one,
// each loop serves a few, and sleeps and is woken again for nearly every
// request (bench/history.md, section 20, has the counts).
class LoopDealer {
 public:
  static constexpr int kFill = 8;

  explicit LoopDealer(std::size_t loops);

  // Take names the loop for a new connection and counts it there. One
  // thread takes.
  std::size_t Take();
  // Release says that a connection Take dealt to loop has ended; any
  // thread may.
  void Release(std::size_t loop);

 private:
  std::size_t loops_;
  std::unique_ptr<std::atomic<int>[]> serving_;
};

}  // namespace web
