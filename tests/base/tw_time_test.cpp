// Wall-clock seconds across January 2038 on 32- and 64-bit counts.
#include <gtest/gtest.h>

#include <cstdint>

#include "base/tw_time.h"

namespace {

TEST(WallClock, ThirtyTwoBitCountsStayRightPast2038) {
  struct {
    int32_t t32;
    uint64_t want;
  } narrow[] = {
      {0, 0},
      {1700000000, 1700000000},                          // 2023
      {INT32_MAX, 2147483647},                           // 2038-01-19 03:14:07
      {INT32_MIN, 2147483648u},                          // one second later, wrapped
      {static_cast<int32_t>(UINT32_C(4102444800)), 4102444800u},  // 2100-01-01
  };
  for (const auto &c : narrow) EXPECT_EQ(tw_epoch_seconds(c.t32), c.want) << c.t32;
  // Wide counts are taken as they are, far beyond 2106.
  EXPECT_EQ(tw_epoch_seconds(int64_t{4102444800}), 4102444800u);
  EXPECT_EQ(tw_epoch_seconds(int64_t{1} << 40), uint64_t{1} << 40);
}

TEST(WallClock, NowIsAfterThisCodeWasWritten) {
  EXPECT_GT(tw_wall_seconds(), 1700000000u);
}

}  // namespace
