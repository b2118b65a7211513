// arena_test.cpp: an arena gives aligned memory past its first block, and
// fields made in one keep it when moved but never lend it to a copy.
#include "web/wire/arena.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace web {
namespace {

TEST(Arena, GivesAlignedMemoryBeyondItsBlock) {
  Arena arena;
  std::vector<std::pair<char*, std::size_t>> taken;
  // Odd sizes and alignments, well past the first block, and one piece
  // larger than a block.
  for (std::size_t i = 0; i < 400; ++i) {
    std::size_t size = i == 200 ? 3 * Arena::kBlock : 1 + (i * 37) % 101;
    std::size_t align = std::size_t{1} << (i % 5);  // 1 to 16
    auto* p = static_cast<char*>(arena.Allocate(size, align));
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % align, 0u) << "piece " << i;
    std::memset(p, static_cast<int>(i), size);
    taken.emplace_back(p, size);
  }
  // No piece overlaps another: each still holds what was written into it.
  for (std::size_t i = 0; i < taken.size(); ++i) {
    auto [p, size] = taken[i];
    for (std::size_t k = 0; k < size; ++k) {
      ASSERT_EQ(static_cast<unsigned char>(p[k]), static_cast<unsigned char>(i)) << "piece " << i;
    }
  }
}

TEST(Arena, WhatItMakesEndsWithItLastMadeFirst) {
  // What an object made there holds (a shared owner here) is let go when
  // the arena ends, not before and not never; over a block, too.
  auto held = std::make_shared<int>(7);
  std::vector<int> ended;
  struct Tracked {
    std::shared_ptr<int> owner;
    std::vector<int>* ended;
    int id;
    ~Tracked() { ended->push_back(id); }
  };
  {
    Arena arena;
    for (int id = 0; id < 3; ++id) arena.Make<Tracked>(Tracked{held, &ended, id});
    arena.Allocate(2 * Arena::kBlock, 8);
    arena.Make<Tracked>(Tracked{held, &ended, 3});
    ended.clear();  // the temporaries' own ends
    EXPECT_EQ(held.use_count(), 5);
    EXPECT_TRUE(ended.empty());
  }
  EXPECT_EQ(ended, (std::vector<int>{3, 2, 1, 0}));
  EXPECT_EQ(held.use_count(), 1);
}

TEST(Arena, FieldsKeepTheirArenaWhenMovedAndCopiesTakeTheHeap) {
  Arena arena;
  Fields fields{ArenaAllocator<char>(&arena)};
  fields.insert(http::field::content_type, "application/json");
  fields.insert("X-Long", std::string(3 * Arena::kBlock, 'x'));  // past the block

  Fields moved = std::move(fields);
  EXPECT_EQ(moved.get_allocator().arena(), &arena);
  EXPECT_EQ(moved[http::field::content_type], "application/json");

  Fields copied = moved;
  EXPECT_EQ(copied.get_allocator().arena(), nullptr);
  Fields assigned;
  assigned = moved;
  EXPECT_EQ(assigned.get_allocator().arena(), nullptr);
  EXPECT_EQ(assigned["X-Long"].size(), 3 * Arena::kBlock);

  // A move into fields on the heap takes the arena along.
  Fields heap;
  heap = std::move(moved);
  EXPECT_EQ(heap.get_allocator().arena(), &arena);
  EXPECT_EQ(heap[http::field::content_type], "application/json");
}

TEST(Arena, StringsGrowWithinIt) {
  Arena arena;
  ArenaString s{ArenaAllocator<char>(&arena)};
  for (int i = 0; i < 2000; ++i) s += "0123456789";
  EXPECT_EQ(s.size(), 20000u);
  EXPECT_EQ(s.substr(19990), "0123456789");
}

}  // namespace
}  // namespace web
