// loop_dealer_test.cpp: which loop a new connection goes to.
#include "web/server/loop_dealer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace web {
namespace {

constexpr int kFill = LoopDealer::kFill;

std::vector<std::size_t> TakeMany(LoopDealer& dealer, int n) {
  std::vector<std::size_t> loops;
  for (int i = 0; i < n; ++i) loops.push_back(dealer.Take());
  return loops;
}

TEST(LoopDealer, FillsOneLoopBeforeTheNextThenDealsToTheLeastServed) {
  LoopDealer dealer(3);
  std::vector<std::size_t> expected;
  for (std::size_t loop = 0; loop < 3; ++loop) expected.insert(expected.end(), kFill, loop);
  EXPECT_EQ(TakeMany(dealer, 3 * kFill), expected);
  // Every loop full: in turn, each taking one more than it serves.
  EXPECT_EQ(TakeMany(dealer, 4), (std::vector<std::size_t>{0, 1, 2, 0}));
  dealer.Release(2);
  dealer.Release(2);
  EXPECT_EQ(TakeMany(dealer, 2), (std::vector<std::size_t>{2, 2}));
}

TEST(LoopDealer, ALoopWithRoomAgainTakesTheNextConnection) {
  LoopDealer dealer(2);
  TakeMany(dealer, kFill + 1);  // the first loop full, one on the second
  dealer.Release(0);
  EXPECT_EQ(dealer.Take(), 0u);
  EXPECT_EQ(dealer.Take(), 1u);
}

}  // namespace
}  // namespace web
