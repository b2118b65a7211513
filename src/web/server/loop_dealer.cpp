// loop_dealer.cpp: connections dealt to event loops in fills.
#include "web/server/loop_dealer.hpp"

namespace web {

// Keeps one connection count per loop, all starting at zero; Take raises a count and Release
// lowers it. Relaxed order is enough, since the counts guard no other data.
LoopDealer::LoopDealer(std::size_t loops)
    : loops_(loops), serving_(std::make_unique<std::atomic<int>[]>(loops)) {}

std::size_t LoopDealer::Take() {
  std::size_t fewest = 0;
  int fewest_count = serving_[0].load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < loops_; ++i) {
    const int count = serving_[i].load(std::memory_order_relaxed);
    // With counts 8, 3, 0 this picks loop 1, not the emptier loop 2.
    if (count < kFill) {
      fewest = i;
      break;
    }
    if (count < fewest_count) {
      fewest = i;
      fewest_count = count;
    }
  }
  serving_[fewest].fetch_add(1, std::memory_order_relaxed);
  return fewest;
}

void LoopDealer::Release(std::size_t loop) {
  serving_[loop].fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace web
