// Page counts from spool files stay right under load: a busy queue, and a pooled queue on a fresh server and right after a burst elsewhere.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/server_fixture.h"
#include "tests/support/accounting_scenarios.h"
#include "tests/support/raw_pages.h"

namespace vpas::testing {
namespace {

// One job dropped into a simulated queue's inbox, with the data and the page count its Jobs row
// must show.
struct Job {
  std::string queue;
  std::string document;
  std::string data;
  int pages;
};

std::vector<Job> BusyJobs() {
  std::vector<Job> jobs;
  // Eight form-feed jobs of 2 to 9 pages, each with a different count, so a count recorded against
  // the wrong job shows up as a mismatch.
  for (int pages = 2; pages <= 9; ++pages) jobs.push_back({"Busy", "ff" + std::to_string(pages), FormFeedPages(pages), pages});
  return jobs;
}

std::vector<Job> PooledJobs() {
  // Mixed formats, all with distinct page counts, on one pooled queue.
  return {{"Pool", "ps7", PostScriptPages(7), 7},
          {"Pool", "pcl6", PclPages(6), 6},
          {"Pool", "ff4", FormFeedPages(4), 4},
          {"Pool", "pcl3", PclPages(3), 3},
          {"Pool", "ps2", PostScriptPages(2), 2}};
}

class PageCountsTest : public ServerTest {};

TEST_F(PageCountsTest, EveryJobIsRecordedWithTheCountOfItsOwnFile) {
  std::filesystem::create_directories(DataDir() + "/sim");
  // The inbox jobs go to these two simulated printers, Busy and Pool.
  WriteFileText(DataDir() + "/sim/printers.ini",
                "[Busy]\nPort=LPT1:\n"
                "[Pool]\nPort=LPT3:\nPooled=1\nStartDelay=1.5\nSecondsPerPage=0.01\n");
  ASSERT_EQ(RunToEnd({"--setting", "AutoResPageEngine=1"}), 0);
  std::unique_ptr<ChildProcess> server;
  StartAndWaitReady(server);

  // one server through the three loads: the pooled queue fresh, a busy queue, then the pooled one right after it
  const std::vector<std::pair<std::vector<Job>, std::chrono::milliseconds>> waves = {
      {PooledJobs(), std::chrono::milliseconds(1500)},
      {BusyJobs(), std::chrono::milliseconds(300)},
      {PooledJobs(), std::chrono::milliseconds(1500)},
  };
  std::vector<Job> all;
  int wave = 0;
  for (const auto& [jobs, apart] : waves) {
    ++wave;
    for (Job job : jobs) {
      // The wave suffix keeps the pooled jobs of waves 1 and 3 apart, for example "ps7-w1" and
      // "ps7-w3", because rows are looked up by document name.
      job.document += "-w" + std::to_string(wave);
      DropInboxJob(DataDir() + "/sim/inbox/" + job.queue, dir_.path(), job.document + ".prn", job.data,
                   "[Job]\nUser=ann\nTotalPages=0\nDatatype=RAW\nDocument=" + job.document + "\n");
      all.push_back(job);
      std::this_thread::sleep_for(apart);
    }
  }
  const std::string db = DataDir() + "/db.sqlite";
  // The wait accepts too many rows; the exact count is only checked after the per-job counts.
  ASSERT_TRUE(WaitFor([&] { return CountRows(db, "select count(*) from Jobs") >= static_cast<int>(all.size()); }, 30s))
      << CountRows(db, "select count(*) from Jobs") << " of " << all.size() << " jobs accounted";
  ShutDown(*server);
  for (const Job& job : all) {
    // On failure, each mismatch names its document.
    SCOPED_TRACE(job.document);
    EXPECT_EQ(QueryNumber(db, "select PrintPages from Jobs where Document = '" + job.document + "'"), job.pages);
  }
  EXPECT_EQ(CountRows(db, "select count(*) from Jobs"), static_cast<int>(all.size()));
}

}  // namespace
}  // namespace vpas::testing
