#include "server/monitor/job_id_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "server/monitor/job_records.h"

namespace vpas::monitor {
namespace {

// Random inserts, replacements and erases over narrow id ranges (so runs of
// colliding entries form, wrap around the array's end and get erased from the
// middle) must leave the map answering exactly like an ordered map.
TEST(JobIdMapTest, AgreesWithAnOrderedMapThroughInsertsErasesAndGrowth) {
  for (const uint32_t range : {8u, 64u, 3000u}) {
    std::mt19937 random(range);
    JobIdMap<int> map;
    std::map<uint32_t, int> expected;
    for (int step = 0; step < 20000; ++step) {
      const uint32_t id = random() % range;  // 0 included
      const int value = static_cast<int>(random() % 1000);
      switch (random() % 4) {
        case 0:
          EXPECT_EQ(map.insert(id, value), expected.emplace(id, value).second);
          break;
        case 1:
          map.assign(id, value);
          expected[id] = value;
          break;
        default:
          EXPECT_EQ(map.erase(id), expected.erase(id) == 1);
      }
      if (step % 997 == 0) {
        ASSERT_EQ(map.size(), expected.size());
        for (uint32_t probe = 0; probe < range; ++probe) {
          auto known = expected.find(probe);
          const int* found = map.find(probe);
          ASSERT_EQ(found != nullptr, known != expected.end()) << "id " << probe << " range " << range;
          if (found) {
            EXPECT_EQ(*found, known->second);
          }
        }
        std::map<uint32_t, int> walked;
        map.for_each([&](uint32_t walkedId, int walkedValue) { walked.emplace(walkedId, walkedValue); });
        EXPECT_EQ(walked, expected);
      }
    }
    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_FALSE(map.contains(1));
    EXPECT_TRUE(map.insert(1, 5));
    EXPECT_EQ(*map.find(1), 5);
  }
}

// Job ids that count up, as a spooler hands them out, held by the thousand.
TEST(JobIdMapTest, HoldsAThousandConsecutiveJobIdsAndErasesEveryOther) {
  JobIdSet set;
  for (uint32_t id = 100000; id < 101024; ++id) EXPECT_TRUE(set.insert(id));
  EXPECT_FALSE(set.insert(100500));
  EXPECT_EQ(set.size(), 1024u);
  for (uint32_t id = 100000; id < 101024; id += 2) EXPECT_TRUE(set.erase(id));
  for (uint32_t id = 100000; id < 101024; ++id) EXPECT_EQ(set.contains(id), id % 2 == 1) << id;
}

TEST(JobMarkersTest, KeepsOneMarkerAJobWhetherItsNumberOrAFileName) {
  JobMarkers markers;
  markers.insert(7, kSpoolByJobNumber);
  markers.insert(7, "FP00007.SPL");  // a job keeps the marker it has
  ASSERT_NE(markers.find(7), nullptr);
  EXPECT_EQ(*markers.find(7), kSpoolByJobNumber);
  markers.assign(7, "FP00007.SPL");
  EXPECT_EQ(*markers.find(7), "FP00007.SPL");
  markers.assign(7, kSpoolByJobNumber);
  EXPECT_EQ(*markers.find(7), kSpoolByJobNumber);
  EXPECT_EQ(markers.size(), 1u);
  markers.assign(8, "FP00008.SPL");
  EXPECT_TRUE(markers.erase(7));
  EXPECT_FALSE(markers.erase(7));
  EXPECT_EQ(markers.find(7), nullptr);
  EXPECT_EQ(markers.size(), 1u);
  markers.clear();
  EXPECT_EQ(markers.find(8), nullptr);
}

}  // namespace
}  // namespace vpas::monitor
