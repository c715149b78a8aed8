#include <string>

#include <gtest/gtest.h>

#include "cluster/ownership.h"
#include "cluster/partition.h"

namespace velmora::cluster {
namespace {

// Partitions 0..2 owned before, 1..3 now: the keys of 3 were taken, those of
// 0 given up, the others neither.
TEST(OwnershipKeys, TakenAndGivenUpFollowTheKeysPartitions) {
  const PartitionSet before{8, {0, 1, 2}}, now{8, {1, 2, 3}};
  const auto taken = TakenKeys(before, now);
  const auto givenUp = GivenUpKeys(before, now);
  int seen[8] = {};
  for (int i = 0; i < 200; ++i) {
    const std::string key = "192.0.2." + std::to_string(i);
    const uint32_t p = PartitionOf(key, 8);
    ++seen[p];
    EXPECT_EQ(taken(key), p == 3) << key;
    EXPECT_EQ(givenUp(key), p == 0) << key;
  }
  EXPECT_GT(seen[0], 0);
  EXPECT_GT(seen[3], 0);
  // Nothing owned before (a node's first round): every owned key is taken.
  const auto first = TakenKeys(PartitionSet{8, {}}, now);
  EXPECT_EQ(first("asset:web1"), now.Owns(PartitionOf("asset:web1", 8)));
}

// A partition given up and taken back between two looks at the set is
// another taking: its keys count as given up and as taken, so that the
// tracker lets go of what it held and resumes what the other node did.
TEST(OwnershipKeys, APartitionTakenBackIsTakenAgain) {
  const PartitionSet before{8, {1, 2}, {4, 5}}, now{8, {1, 2}, {4, 9}};
  const auto taken = TakenKeys(before, now);
  const auto givenUp = GivenUpKeys(before, now);
  for (int i = 0; i < 100; ++i) {
    const std::string key = "198.51.100." + std::to_string(i);
    const uint32_t p = PartitionOf(key, 8);
    EXPECT_EQ(taken(key), p == 2) << key;
    EXPECT_EQ(givenUp(key), p == 2) << key;
  }
}

}  // namespace
}  // namespace velmora::cluster
