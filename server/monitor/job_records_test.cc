#include "server/monitor/job_records.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace vpas::monitor {
namespace {

struct Probe {
  int value = 0;
  std::string text;
};

TEST(SlotTableTest, EverySlotIsItsOwnRecordAndStaysWhereItWasMade) {
  SlotTable<Probe> table;
  Probe& first = table[1];
  first.value = 1;
  std::set<const Probe*> seen;
  for (int slot = 1; slot <= kMaxJobSlots; ++slot) {
    Probe& record = table[slot];
    if (slot > 1) record.value = slot;
    record.text = "job " + std::to_string(slot);
    EXPECT_TRUE(seen.insert(&record).second) << "slot " << slot << " shares its record";
  }
  EXPECT_EQ(table.Made(), kMaxJobSlots);
  EXPECT_EQ(&table[1], &first);
  for (int slot = 1; slot <= kMaxJobSlots; ++slot) {
    ASSERT_EQ(table[slot].value, slot);
    ASSERT_EQ(table[slot].text, "job " + std::to_string(slot));
  }
  // a copy (the published snapshot) owns its records
  SlotTable<Probe> copy = table;
  table[700].text = "changed";
  EXPECT_EQ(copy[700].text, "job 700");
  EXPECT_EQ(copy.Made(), kMaxJobSlots);
  copy = SlotTable<Probe>();
  EXPECT_EQ(copy.Made(), 0);
  EXPECT_EQ(table[700].text, "changed");
}

TEST(SlotTableTest, SlotsNotMadeReadAsTheFillTheyBecomeWhenMade) {
  SlotTable<Probe> table;
  const SlotTable<Probe>& view = table;
  table.SetFill(Probe{7, "empty"});
  table[2].value = 2;  // makes slots 1 and 2 from the fill
  EXPECT_EQ(table.Made(), 2);
  EXPECT_EQ(view[1].text, "empty");
  EXPECT_EQ(view[3].value, 7);
  EXPECT_EQ(view[kMaxJobSlots].text, "empty");
  EXPECT_EQ(table.Made(), 2);  // reading made nothing
  // slots made by one write across block boundaries are all the fill
  SlotTable<Probe> wide;
  wide.SetFill(Probe{5, "wide"});
  wide[40].value = 40;
  for (int slot : {1, 4, 5, 12, 13, 28, 29, 39}) EXPECT_EQ(wide[slot].value, 5) << "slot " << slot;
  // a table moved from is empty and usable again
  SlotTable<Probe> moved = std::move(wide);
  EXPECT_EQ(moved.Made(), 40);
  EXPECT_EQ(moved[40].value, 40);
  EXPECT_EQ(wide.Made(), 0);  // NOLINT(bugprone-use-after-move): the moved-from state is what is tested
  wide[3].value = 3;
  EXPECT_EQ(wide.Made(), 3);
  // a fill changed after a block was allocated still reaches the slots made later in it
  table.SetFill(Probe{9, "later"});
  EXPECT_EQ(table[3].value, 9);
  EXPECT_EQ(table[3].text, "later");
  EXPECT_EQ(table[1].value, 7);
}

TEST(SnapshotRecordTest, KeepsEveryFieldOfTheRecordAndChangesItsMarkerAndDataTypeAlone) {
  TDBJobInfo2 record;
  record.JobId = 41;
  record.TotalPages = 7;
  record.Size = 123456;
  record.PagesPrinted = 3;
  record.Submitted = platform::SystemTime{2026, 12, 1, 14, 10, 30, 5, 250};
  record.PaperSize = 9;
  record.Copies = 2;
  record.StatusWord = 0x10;
  record.Duplex = 3;
  record.Color = 2;
  record.MachineName = "PC-LAB-12";
  record.UserName = "anna";
  record.Document = "a document whose name is longer than a short string";
  record.Datatype = "NT EMF 1.008";
  record.ColorText = "Color";
  record.SpoolName = "FP00041.SPL";
  const auto fields = [](const TDBJobInfo2& r) {
    return std::tie(r.JobId, r.TotalPages, r.Size, r.PagesPrinted, r.Submitted, r.PaperSize, r.Copies, r.StatusWord,
                    r.Duplex, r.Color, r.MachineName, r.UserName, r.Document, r.Datatype, r.ColorText, r.SpoolName);
  };
  SnapshotRecord kept = record;
  EXPECT_TRUE(fields(kept.Expand()) == fields(record));

  const SnapshotRecord before = kept;
  kept.SetSpoolName(kSpoolAccounted);
  kept.SetDatatype(kCheckedMark);
  TDBJobInfo2 expected = record;
  expected.SpoolName = kSpoolAccounted;
  expected.Datatype = kCheckedMark;
  EXPECT_TRUE(fields(kept.Expand()) == fields(expected));
  EXPECT_TRUE(fields(before.Expand()) == fields(record));  // a copy keeps its own texts

  // a fresh slot reads as an empty record with the "found by job number" marker
  const TDBJobInfo2 empty = SnapshotRecord().Expand();
  EXPECT_TRUE(fields(empty) == fields(TDBJobInfo2{}));
  EXPECT_EQ(empty.SpoolName, kSpoolByJobNumber);
}

TEST(JobDataTypesTest, JobsShareTheirTypesNamesAndAFullListKeepsTheNamesInUse) {
  JobDataTypes types;
  const std::vector<std::string> kinds = {"RAW", "NT EMF 1.008", "TEXT"};
  for (uint32_t id = 1; id <= 1000; ++id) types.assign(id, kinds[id % 3]);
  // one job told of ever new types: the names no job uses any more make room
  for (size_t n = 0; n < 2 * JobDataTypes::kNamesKept; ++n) types.assign(5000, "type " + std::to_string(n));
  for (uint32_t id = 1; id <= 1000; ++id) {
    ASSERT_NE(types.find(id), nullptr) << id;
    EXPECT_EQ(*types.find(id), kinds[id % 3]);
  }
  EXPECT_EQ(*types.find(5000), "type " + std::to_string(2 * JobDataTypes::kNamesKept - 1));
  EXPECT_EQ(types.find(4999), nullptr);
  EXPECT_EQ(types.size(), 1001u);

  // every name in use by a job of its own: the list starts again with the newest
  types.clear();
  for (uint32_t id = 1; id <= JobDataTypes::kNamesKept + 1; ++id) types.assign(id, "type " + std::to_string(id));
  EXPECT_EQ(*types.find(JobDataTypes::kNamesKept + 1), "type " + std::to_string(JobDataTypes::kNamesKept + 1));
  EXPECT_EQ(types.find(1), nullptr);
  EXPECT_EQ(types.size(), 1u);
}

TEST(SnapshotRecordTest, AnEmptiedTextBesideOthersAndATextAfterAllWereEmpty) {
  TDBJobInfo2 record;
  record.MachineName = "PC-1";
  record.SpoolName = "FP00001.SPL";
  SnapshotRecord kept = record;
  kept.SetSpoolName({});
  kept.SetDatatype({});
  EXPECT_EQ(kept.MachineName(), "PC-1");
  EXPECT_EQ(kept.SpoolName(), "");
  SnapshotRecord empty;
  empty.SetSpoolName({});
  empty.SetDatatype("RAW");  // a block made when every other text is empty
  EXPECT_EQ(empty.Datatype(), "RAW");
  EXPECT_EQ(empty.MachineName(), "");
}

}  // namespace
}  // namespace vpas::monitor
