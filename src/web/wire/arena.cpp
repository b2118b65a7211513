// arena.cpp: the arena's blocks, lent by the thread.
#include "web/wire/arena.hpp"

namespace web {

namespace {

// A thread keeps a few spare blocks, one for each request it serves at once
// while it holds a fill of the loop dealer's connections (8); more at once
// take theirs from the heap. So at most kKept blocks a thread stay after a
// burst.
constexpr std::size_t kKept = 8;

std::vector<std::unique_ptr<char[]>>& Spares() {
  thread_local std::vector<std::unique_ptr<char[]>> spares;
  return spares;
}

}  // namespace

Arena::Arena() : room_(kBlock) {
  auto& spares = Spares();
  if (spares.empty()) {
    block_ = new char[kBlock];
  } else {
    block_ = spares.back().release();
    spares.pop_back();
  }
}

Arena::~Arena() {
  for (Cleanup* c = cleanups_; c != nullptr; c = c->next) c->destroy(c->object);
  // The first block is the thread's to keep; later ones were for this arena.
  char* first = more_.empty() ? block_ : more_.front().release();
  auto& spares = Spares();
  if (spares.size() < kKept) {
    spares.emplace_back(first);
  } else {
    delete[] first;
  }
}

void* Arena::Overflow(std::size_t size, std::size_t align) {
  std::size_t room = std::max(kBlock, size + align);
  std::unique_ptr<char[]> bigger(new char[room]);
  if (more_.empty()) more_.emplace_back(block_);  // the lent block, given back first
  block_ = bigger.get();
  more_.push_back(std::move(bigger));
  room_ = room;
  used_ = 0;
  return Allocate(size, align);
}

}  // namespace web
