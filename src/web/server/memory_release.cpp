// memory_release.cpp: the live connection count and the hand-back of freed
// memory after a burst.
#include "web/server/memory_release.hpp"

#include <malloc.h>

#include <atomic>
#include <cstddef>

namespace web {
namespace {

// Below this many connections what they leave behind is a few MiB at most.
constexpr std::size_t kBurst = 256;

std::atomic<std::size_t> live{0};
std::atomic<std::size_t> high_mark{0};

}  // namespace

ConnectionCount::ConnectionCount() {
  std::size_t n = live.fetch_add(1, std::memory_order_relaxed) + 1;
  std::size_t mark = high_mark.load(std::memory_order_relaxed);
  while (n > mark && !high_mark.compare_exchange_weak(mark, n, std::memory_order_relaxed)) {
  }
}

ConnectionCount::~ConnectionCount() {
  std::size_t n = live.fetch_sub(1, std::memory_order_relaxed) - 1;
  std::size_t mark = high_mark.load(std::memory_order_relaxed);
  // One closing connection wins the mark and trims; the next quartering
  // starts from what is still open.
  if (mark >= kBurst && n <= mark / 4 &&
      high_mark.compare_exchange_strong(mark, n, std::memory_order_relaxed)) {
    malloc_trim(0);
  }
}

}  // namespace web
