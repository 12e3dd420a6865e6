/*
 * Checks the text of generated ids. Random ids cannot be predicted, so they are matched against
 * patterns and collected in a set that exposes repeats. Sequential ids are compared with exact
 * strings, first from one thread and then after several threads have drawn from one shared source.
 */
#include "base/ids.hpp"

#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pelm::ids {
namespace {

const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
const std::regex kUuidV4Hex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");

TEST(IdsTest, RandomFormsHaveTheirShapeAndDoNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string uuid = uuid_v4();
    EXPECT_TRUE(std::regex_match(uuid, kUuidV4)) << uuid;
    // `second` is false when the set already holds the string, so a repeat fails here.
    EXPECT_TRUE(seen.insert(uuid).second) << uuid;

    const std::string random = hex32();
    EXPECT_TRUE(std::regex_match(random, std::regex("[0-9a-f]{32}"))) << random;
    EXPECT_TRUE(seen.insert(random).second) << random;

    const std::string device = uuid_v4_hex();
    EXPECT_TRUE(std::regex_match(device, kUuidV4Hex)) << device;
    EXPECT_TRUE(seen.insert(device).second) << device;
  }
}

TEST(IdsTest, PrefixedIdsJoinPrefixAndUuid) {
  const std::string id = new_id("project");
  // ASSERT ends the test on a mismatch, before substr(8) could throw on a shorter id.
  ASSERT_EQ(id.substr(0, 8), "project_");
  EXPECT_TRUE(std::regex_match(id.substr(8), kUuidV4)) << id;

  std::unique_ptr<IdSource> source = std::make_unique<RandomIdSource>();
  const std::string other = source->new_id("asset");
  ASSERT_EQ(other.substr(0, 6), "asset_");
  EXPECT_TRUE(std::regex_match(other.substr(6), kUuidV4)) << other;
}

TEST(IdsTest, SequentialSourceCountsAcrossPrefixes) {
  SequentialIdSource sequential;
  IdSource& source = sequential;
  EXPECT_EQ(source.new_id("project"), "project_00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(source.new_id("asset"), "asset_00000000-0000-4000-8000-000000000002");

  SequentialIdSource from(0xabc);
  // The start value is itself the first number handed out, written in hex.
  EXPECT_EQ(from.new_id("run"), "run_00000000-0000-4000-8000-000000000abc");
  EXPECT_TRUE(std::regex_match(from.new_id("x").substr(2), kUuidV4));
}

TEST(IdsTest, SequentialSourceHandsOutEachNumberOnceAcrossThreads) {
  SequentialIdSource source;
  constexpr int kThreads = 4;
  constexpr int kEach = 250;
  std::vector<std::vector<std::string>> made(kThreads);
  {
    // Leaving this block joins the jthreads, so `made` is complete before it is read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop changes it; each thread appends only to its own
      // vector.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i)
          made[t].push_back(source.new_id("p"));
      });
    }
  }
  std::set<std::string> all;
  for (const auto& ids : made)
    all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  // Fixed-width hex sorts as text in number order, so the last id is the largest: 4 * 250 = 1000 =
  // 0x3e8.
  EXPECT_EQ(*all.rbegin(), "p_00000000-0000-4000-8000-0000000003e8");
}

}  // namespace
}  // namespace pelm::ids
