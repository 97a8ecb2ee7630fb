/*
 * Tests that records built by CompactJobOf and SetJobText read back as the JobInfo2 they came
 * from, that a JobTextsPool gives records with equal common texts one shared JobTexts, that
 * records keep values the pool has forgotten, and that the packed own texts change one at a time
 * and survive copy, self-assignment and move. HeldJob makes jobs whose common texts are the same
 * for every id, and ExpectSameJob compares whole records.
 */
#include "platform/compact_job.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace vpas::platform {
namespace {

// Only the job's own fields vary with id: the machine name cycles over 7 values, Time over 5 and
// TotalPages over 11. Printer, processor, driver, DEVMODE, parameters and status text are fixed,
// so every HeldJob has an equal JobTexts.
JobInfo2 HeldJob(uint32_t id, const std::string& user) {
  JobInfo2 job;
  job.JobId = id;
  job.PrinterName = "Laser on the second floor";
  job.MachineName = "PC-" + std::to_string(id % 7);
  job.UserName = user;
  job.NotifyName = user;
  job.Document = "document number " + std::to_string(id);
  job.Datatype = "NT EMF 1.008";
  job.PrintProcessor = "winprint";
  job.DriverName = "HP Universal Printing PCL 6";
  job.devMode = DevMode{"Laser on the second floor", 1, 9, 2, 2, 1, 600};
  job.Parameters = "duplex=long-edge";
  job.StatusText = "Spooling";
  job.StartTime = 60;
  job.UntilTime = 1200;
  job.Time = id % 5;
  job.Status = 1;
  job.Priority = 3;
  job.Position = id;
  job.TotalPages = id % 11;
  job.Size = 1000 + id;
  job.Submitted = SystemTime{2026, 12, 1, 14, 10, 30, 5, 250};
  job.PagesPrinted = 1;
  return job;
}

void ExpectSameJob(const JobInfo2& a, const JobInfo2& b) {
  const auto fields = [](const JobInfo2& j) {
    // std::tie builds tuples of references, and tuple equality compares all 22 fields in order, so
    // any field that Full does not carry back fails here.
    return std::tie(j.JobId, j.PrinterName, j.MachineName, j.UserName, j.Document, j.NotifyName, j.Datatype,
                    j.PrintProcessor, j.Parameters, j.DriverName, j.devMode, j.StatusText, j.Status, j.Priority,
                    j.Position, j.StartTime, j.UntilTime, j.TotalPages, j.Size, j.Submitted, j.Time, j.PagesPrinted);
  };
  EXPECT_TRUE(fields(a) == fields(b)) << "job " << a.JobId << " and job " << b.JobId;
}

TEST(CompactJobTest, AHeldQueueSharesOneCopyOfItsCommonTextsAndEveryJobReadsBackWhole) {
  JobTextsPool pool;
  std::vector<JobInfo2> jobs;
  std::vector<CompactJob> records;
  for (uint32_t id = 1; id <= 1000; ++id) {
    jobs.push_back(HeldJob(id, "user" + std::to_string(id % 13)));
    // Ids 250, 500, 750 and 1000 lose their DEVMODE, which is a second common value. Ids 300, 600
    // and 900 change NotifyName, an own text, which must not add a shared block.
    if (id % 250 == 0) jobs.back().devMode.reset();          // a job without DEVMODE
    if (id % 300 == 0) jobs.back().NotifyName = "someone";   // told someone else
    records.push_back(CompactJobOf(jobs.back(), pool));
  }
  std::set<const JobTexts*> shared;
  for (size_t i = 0; i < jobs.size(); ++i) {
    ExpectSameJob(records[i].Full(), jobs[i]);
    shared.insert(records[i].texts.get());
  }
  // Only two distinct JobTexts occur, well under the 8 the pool remembers, so every later job
  // finds the first block of its kind again.
  EXPECT_EQ(shared.size(), 2u);  // with and without DEVMODE

  // a change to one record's common text leaves the others as they were
  SetJobText(records[0], &JobTexts::StatusText, "Paper jam", pool);
  // SetJobText copied record 0's texts, changed the status and shared a new block. Record 1 still
  // points at the old block.
  EXPECT_EQ(records[0].Full().StatusText, "Paper jam");
  EXPECT_EQ(records[1].Full().StatusText, "Spooling");
  ExpectSameJob(records[1].Full(), jobs[1]);
}

TEST(CompactJobTest, ValuesThePoolNoLongerRemembersStayWithTheirRecords) {
  // more drivers than the pool remembers, met twice in turn
  JobTextsPool pool;
  std::vector<CompactJob> records;
  // Twenty drivers against a pool of 8: by the second round driver 0 was evicted long ago, so the
  // pool makes new blocks, and the first round's records must still hold theirs through their
  // shared_ptr.
  for (int round = 0; round < 2; ++round) {
    for (int driver = 0; driver < 20; ++driver) {
      JobInfo2 job = HeldJob(static_cast<uint32_t>(records.size() + 1), "anna");
      job.DriverName = "driver " + std::to_string(driver);
      records.push_back(CompactJobOf(job, pool));
    }
  }
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].Full().DriverName, "driver " + std::to_string(i % 20));
  }
}

TEST(CompactJobTest, JobsFilledInFieldByFieldEndUpSharingTheirTexts) {
  // how a notification round describes new jobs: one text after the other
  JobTextsPool pool;
  const JobInfo2 model = HeldJob(1, "anna");
  // Records start with null texts. For the first record, each SetJobText call makes a new partial
  // JobTexts (printer only, then printer and processor, and so on), five values in the pool. Every
  // later record passes through the same five and finds each one, so all end on one pointer.
  std::vector<CompactJob> records(50);
  for (CompactJob& record : records) {
    SetJobText(record, &JobTexts::PrinterName, model.PrinterName, pool);
    SetJobText(record, &JobTexts::PrintProcessor, model.PrintProcessor, pool);
    SetJobText(record, &JobTexts::Parameters, model.Parameters, pool);
    SetJobText(record, &JobTexts::DriverName, model.DriverName, pool);
    SetJobText(record, &JobTexts::StatusText, model.StatusText, pool);
  }
  for (const CompactJob& record : records) {
    EXPECT_EQ(record.texts.get(), records.front().texts.get());
    EXPECT_EQ(record.Full().DriverName, model.DriverName);
    EXPECT_EQ(record.Full().PrinterName, model.PrinterName);
  }
  // a record never filled in reads as empty
  EXPECT_EQ(CompactJob{}.Full().PrinterName, "");
  // A default record has null texts, so Full reads the static empty JobTexts.
  EXPECT_FALSE(CompactJob{}.Full().devMode.has_value());
}

TEST(CompactJobTest, EachOwnTextChangesAloneAndACopyKeepsItsOwn) {
  // a record's own texts share one block: a change to one must leave the
  // others as they were, whatever the lengths before and after
  JobTextsPool pool;
  JobInfo2 expected = HeldJob(7, "anna");
  CompactJob record = CompactJobOf(expected, pool);
  // 300 bytes and an embedded NUL show that the block keeps sizes, not terminators.
  const std::string longText(300, 'x');
  const std::string withNul("a\0b", 3);
  struct Change {
    std::string JobInfo2::*field;
    void (CompactJob::*set)(std::string_view);
    std::string value;
  };
  // The eleventh change empties every own text, so Assign drops the block. The last change builds
  // one again from null.
  const std::vector<Change> changes = {
      {&JobInfo2::Document, &CompactJob::SetDocument, longText},
      {&JobInfo2::MachineName, &CompactJob::SetMachineName, ""},
      {&JobInfo2::UserName, &CompactJob::SetUserName, withNul},
      {&JobInfo2::Datatype, &CompactJob::SetDatatype, "Checked"},
      {&JobInfo2::NotifyName, &CompactJob::SetNotifyName, "someone else"},
      {&JobInfo2::Document, &CompactJob::SetDocument, ""},
      {&JobInfo2::MachineName, &CompactJob::SetMachineName, "PC-12"},
      {&JobInfo2::UserName, &CompactJob::SetUserName, ""},
      {&JobInfo2::NotifyName, &CompactJob::SetNotifyName, ""},
      {&JobInfo2::Datatype, &CompactJob::SetDatatype, ""},
      {&JobInfo2::MachineName, &CompactJob::SetMachineName, ""},  // every own text empty now
      {&JobInfo2::Datatype, &CompactJob::SetDatatype, "RAW"},
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    // The copy is taken before each change and checked after it, so the copy must own its own
    // block.
    const CompactJob before = record;
    const JobInfo2 expectedBefore = expected;
    (record.*changes[i].set)(changes[i].value);
    expected.*changes[i].field = changes[i].value;
    ExpectSameJob(record.Full(), expected);
    ExpectSameJob(before.Full(), expectedBefore);  // the copy taken before keeps its texts
  }
  CompactJob& alias = record;
  // Assigning through a reference takes the copy assignment's this != &other branch.
  record = alias;  // assigned to itself
  ExpectSameJob(record.Full(), expected);
  CompactJob moved = std::move(record);
  ExpectSameJob(moved.Full(), expected);
}

}  // namespace
}  // namespace vpas::platform
