// Tests of one queue's history file: positions that a reader resumes from, trimming, lines cut by a crash, and the line form.
#include "platform/sim/sim_job_history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace vpas::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Builds a record whose fields vary with `id`: pages are id % 7 and the submit milliseconds id %
// 1000. The tests pick entries out by JobId alone.
JobInfo2 Job(uint32_t id) {
  JobInfo2 job;
  job.JobId = id;
  job.PrinterName = "Laser";
  job.UserName = "ann";
  job.Document = "doc " + std::to_string(id);
  job.TotalPages = id % 7;
  job.Submitted = {2024, 3, 2, 12, 8, 30, 15, static_cast<uint16_t>(id % 1000)};
  return job;
}

// A finish time with 123 ms past a whole second, so a round trip also checks that milliseconds
// survive.
const std::chrono::system_clock::time_point kFinished = std::chrono::system_clock::from_time_t(1700000000) + 123ms;

class SimJobHistoryTest : public ::testing::Test {
 protected:
  // Clears problems_ first, so each assertion sees only what the latest Open reported.
  void Open(SimJobHistory& history, size_t keep, size_t inMemory) {
    problems_.clear();
    history.Open(path_, keep, inMemory, problems_);
  }
  void Append(SimJobHistory& history, uint32_t from, uint32_t to) {
    for (uint32_t id = from; id <= to; ++id) {
      std::string problem;
      ASSERT_TRUE(history.Append(Job(id), kFinished, problem)) << problem;
    }
  }
  static std::vector<uint32_t> Ids(const JobHistoryPage& page) {
    std::vector<uint32_t> ids;
    for (const FinishedJob& job : page.Jobs) ids.push_back(job.Record.JobId);
    return ids;
  }

  testing::TempDir dir_{"sim-history"};
  // Every history in one test uses this path, so a second object reopens the file the first one
  // wrote.
  std::string path_ = dir_ / "laser.hist";
  std::vector<std::string> problems_;
};

TEST_F(SimJobHistoryTest, ALineKeepsEveryFieldOfTheRecord) {
  FinishedJob job;
  job.Position = 42;
  job.Finished = kFinished;
  job.Record = Job(9);
  // Mixes backslashes, a tab and a newline, which the line form must escape. The empty Document
  // checks that an empty field still decodes.
  job.Record.MachineName = "\\\\PC\ttab\nnew line\\back";
  job.Record.Document = "";
  job.Record.Status = 0x181;
  job.Record.PagesPrinted = 3;
  // A size above 2^31 must come back unchanged through the line.
  job.Record.Size = 4000000000u;
  DevMode mode;
  mode.deviceName = "Laser";
  mode.paperSize = 8;
  mode.copies = 3;
  mode.color = 2;
  mode.duplex = 3;
  job.Record.devMode = mode;
  const std::string line = SimJobHistory::EncodeLine(job);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  FinishedJob back;
  ASSERT_TRUE(SimJobHistory::DecodeLine(line, back));
  EXPECT_EQ(back.Position, 42u);
  EXPECT_EQ(back.Finished, kFinished);
  EXPECT_EQ(back.Record.MachineName, job.Record.MachineName);
  EXPECT_EQ(back.Record.Document, "");
  EXPECT_EQ(back.Record.Status, 0x181u);
  EXPECT_EQ(back.Record.Size, 4000000000u);
  EXPECT_EQ(back.Record.Submitted, job.Record.Submitted);
  EXPECT_EQ(back.Record.devMode, job.Record.devMode);
  // a line cut anywhere is refused, never read as another entry
  for (size_t cut = 0; cut < line.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(SimJobHistory::DecodeLine(line.substr(0, cut), back));
  }
}

TEST_F(SimJobHistoryTest, AReaderResumesFromMemoryOrFileAndSeesTheTrimmedPart) {
  SimJobHistory history;
  // With keep 10 and inMemory 4, after 12 appends the entries at positions 9 to 12 are in memory.
  // Position 3 is served from the file, and First stays 1 because the file holds only 12 lines,
  // below 20.
  Open(history, 10, 4);
  Append(history, 1, 12);
  JobHistoryPage page;
  // the newest entries come from memory, older ones from the file
  ASSERT_TRUE(history.Read(11, 100, page));
  EXPECT_EQ(Ids(page), (std::vector<uint32_t>{11, 12}));
  ASSERT_TRUE(history.Read(3, 4, page));
  EXPECT_EQ(Ids(page), (std::vector<uint32_t>{3, 4, 5, 6}));
  EXPECT_EQ(page.First, 1u);
  EXPECT_EQ(page.Next, 13u);

  // at twice the kept count the file keeps the newest ten
  Append(history, 13, 20);
  ASSERT_TRUE(history.Read(1, 100, page));
  EXPECT_EQ(page.First, 11u);
  EXPECT_EQ(page.Jobs.front().Position, 11u);
  EXPECT_EQ(page.Jobs.back().Position, 20u);
  EXPECT_EQ(page.Jobs.size(), 10u);
  // Reading from Next finds nothing yet.
  ASSERT_TRUE(history.Read(21, 100, page));
  EXPECT_TRUE(page.Jobs.empty());

  // a new process finds the same history and goes on numbering
  SimJobHistory again;
  Open(again, 10, 4);
  EXPECT_TRUE(problems_.empty());
  EXPECT_EQ(again.First(), 11u);
  // Reopening resumes numbering after the last position, and HighestJobId comes from the records'
  // JobIds.
  EXPECT_EQ(again.Next(), 21u);
  EXPECT_EQ(again.HighestJobId(), 20u);
  Append(again, 21, 21);
  ASSERT_TRUE(again.Read(15, 100, page));
  EXPECT_EQ(Ids(page), (std::vector<uint32_t>{15, 16, 17, 18, 19, 20, 21}));
}

TEST_F(SimJobHistoryTest, ALineCutByACrashIsSkippedAndReported) {
  {
    SimJobHistory history;
    Open(history, 100, 10);
    Append(history, 1, 3);
  }
  // the process died in the middle of the fourth line
  FinishedJob fourth;
  fourth.Position = 4;
  fourth.Record = Job(4);
  const std::string line = SimJobHistory::EncodeLine(fourth);
  {
    std::ofstream out(path_, std::ios::app | std::ios::binary);
    // Half of the line is appended with no line end, as a process killed mid-write would leave it.
    out << line.substr(0, line.size() / 2);
  }
  SimJobHistory history;
  Open(history, 100, 10);
  ASSERT_EQ(problems_.size(), 1u);
  EXPECT_NE(problems_[0].find("line 4 unreadable"), std::string::npos);
  EXPECT_EQ(history.Next(), 4u);
  Append(history, 5, 5);
  SimJobHistory reopened;
  Open(reopened, 100, 10);
  EXPECT_TRUE(problems_.empty());
  JobHistoryPage page;
  ASSERT_TRUE(reopened.Read(1, 100, page));
  // Job 5 took position 4, and the reopened file reads without a problem, so the cut fragment left
  // no unreadable entry behind.
  EXPECT_EQ(Ids(page), (std::vector<uint32_t>{1, 2, 3, 5}));
}

}  // namespace
}  // namespace vpas::platform
