// inline_function_test.cpp: InlineFunction holds small and large callables
// alike, copies them apart, and destroys each exactly once.
#include "tessel/inline_function.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

namespace tessel {
namespace {

using Fn = InlineFunction<std::string(int), 32>;

// The captured array takes 100 bytes, more than the 32 that Fn is given, while the other callable
// captures just a string; both must answer calls alike.
TEST(InlineFunction, CallsSmallAndLargeCallables) {
  std::string small = "s";
  std::array<char, 100> large{};
  large[0] = 'L';
  Fn in_place = [small](int n) { return small + std::to_string(n); };
  Fn on_heap = [large](int n) { return std::string(1, large[0]) + std::to_string(n); };
  EXPECT_EQ(in_place(1), "s1");
  EXPECT_EQ(on_heap(2), "L2");
}

TEST(InlineFunction, CopiesAreIndependentAndStateIsKept) {
  for (bool large : {false, true}) {
    SCOPED_TRACE(large ? "on the heap" : "in place");
    // These 64 bytes push the closure past Fn's 32, and since they are all zero, adding padding[0]
    // leaves the count alone and both rounds expect the same answers.
    std::array<char, 64> padding{};
    int calls = 0;
    Fn counting;
    if (large) {
      counting = [calls, padding](int) mutable { return std::to_string(++calls + padding[0]); };
    } else {
      counting = [calls](int) mutable { return std::to_string(++calls); };
    }
    EXPECT_EQ(counting(0), "1");
    Fn copy = counting;
    EXPECT_EQ(copy(0), "2");      // the copy took the state as it was
    EXPECT_EQ(counting(0), "2");  // and each goes on alone
    // The count in copy stands at 2 here, so the moved callable answers 3, and the source must
    // test as empty afterwards.
    Fn moved = std::move(copy);
    EXPECT_FALSE(copy);
    EXPECT_EQ(moved(0), "3");
  }
}

TEST(InlineFunction, DestroysWhatItHoldsOnce) {
  auto token = std::make_shared<int>(0);
  {
    Fn a = [token](int) { return std::string(); };
    Fn b = a;
    Fn c = std::move(a);
    b = c;
    // token, b and c make three: the move empties a, and assigning to b releases the closure it
    // held before.
    EXPECT_EQ(token.use_count(), 3);
  }
  EXPECT_EQ(token.use_count(), 1);
}

TEST(InlineFunction, EmptyThrowsLikeStdFunction) {
  Fn empty;
  EXPECT_FALSE(empty);
  EXPECT_THROW(empty(0), std::bad_function_call);
}

}  // namespace
}  // namespace tessel
