// Tests of page counts filled in from spool files while a session watches the simulated spooler.
#include "server/monitor/fill_page_counts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "server/monitor/session_test_support.h"
#include "server/store/event_codes.h"

namespace vpas::monitor {
namespace {

using namespace std::chrono_literals;

// Each case is traced by its marker. A marker holding "FP" in any case is taken as the file name,
// and a trailing slash on the directory is not doubled. Any other marker, whether "*", empty or a
// numbered name, gives the job number padded to five digits plus ".SPL": job 7 gives "00007.SPL"
// and job 12345 gives "12345.SPL".
TEST(SpoolFilePathOf, PooledMarkersNameTheFileOthersTheJobNumber) {
  const struct {
    const char* dir;
    const char* marker;
    uint32_t jobId;
    const char* path;
  } cases[] = {
      {"/var/spool", "FP00012.SPL", 7, "/var/spool/FP00012.SPL"},
      {"/var/spool/", "fp00003.spl", 7, "/var/spool/fp00003.spl"},
      {"/var/spool", "*", 7, "/var/spool/00007.SPL"},
      {"/var/spool", "", 12345, "/var/spool/12345.SPL"},
      {"/var/spool", "00008.SPL", 8, "/var/spool/00008.SPL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    EXPECT_EQ(SpoolFilePathOf(c.dir, c.marker, c.jobId), c.path);
  }
}

// The "Laser" queue waits 2 seconds before a job starts and then takes 0.1 seconds a page, so the
// session has a round in which to count a job before it prints and leaves.
class FillPageCountsTest : public testing::SimSpoolerSessionTest {
 protected:
  FillPageCountsTest()
      : SimSpoolerSessionTest("fillpages", "[Laser]\nPort=LPT1:\nStartDelay=2\nSecondsPerPage=0.1\n") {}

  // No PendingCountHolds is passed here, so pooled jobs are not held in these tests; only the
  // pooled test below installs one.
  void SetUp() override {
    SimSpoolerSessionTest::SetUp();
    bed_->Env().autoPages = true;
    bed_->Env().fillMissingPageCounts = [this](AnalysePrn& session) {
      FillMissingPageCounts(session, bed_->DLocal(), &failed_);
    };
  }

  void Submit(const std::string& name, const std::string& data, const std::string& jobText) {
    SubmitJob("Laser", name, data, jobText);
  }

  // It lives as long as the fixture and is shared by every round of a test, which is what lets a
  // failed count be reported once.
  FailedPageCounts failed_;
};

// The PCL case has two "page" strings but four copy escapes and counts 4. PostScript counts its
// three "%%Page:" lines even with the label "iii". TEXT counts its three form feeds. A RAW file
// with nothing to count gives 0, which becomes 1. The EMF job is not read from its spool file, so
// its form feeds never make 3.
TEST_F(FillPageCountsTest, JobsWithoutPagesAreCountedFromTheirSpoolFiles) {
  const std::string copies = "\x1b&l1X";
  const struct {
    const char* name;
    const char* datatype;
    std::string data;
    uint32_t pages;  // what accounting receives
  } cases[] = {
      {"pcl", "RAW", copies + "page" + copies + "page" + copies + copies, 4},
      {"ps", "RAW", "%!PS\n%%Page: 1 1\n%%Page: 2 2\n%%Page: iii 3\n", 3},
      {"text", "TEXT", "one\fTwo\fthree\f", 3},
      {"plain", "RAW", "nothing to count", 1},
      {"emf", "NT EMF 1.008", "\fEMF data\f\f\f", 1},  // never counted: the spooler's count holds
  };
  AnalysePrn& session = Start();
  ASSERT_TRUE(session.StartLookup(true));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taking the count before each submit and waiting for exactly one more record makes back() the
    // record of this case.
    const size_t before = bed_->Recorder().Count();
    Submit(c.name, c.data, std::string("User=ann\nTotalPages=0\nDatatype=") + c.datatype + "\n");
    ASSERT_TRUE(PumpUntil([&] { return bed_->Recorder().Count() == before + 1; }));
    EXPECT_EQ(bed_->Recorder().Records().back().TotalPages(), c.pages);
  }
  // None of these spool files was unreadable, so no count failed and no event was written.
  EXPECT_EQ(bed_->Events(store::kEventSpoolFilesUnusable), 0);
}

TEST_F(FillPageCountsTest, APooledJobWaitsHeldForItsFileAndPrintsOnceCounted) {
  // Its start delay is 0, so without a hold this pooled job would print at once.
  WriteIni("[Pool]\nPort=LPT3:\nPooled=1\nStartDelay=0\nSecondsPerPage=0.1\n");
  sim_->Pump();
  PendingCountHolds holds;
  bed_->Env().fillMissingPageCounts = [&](AnalysePrn& session) {
    FillMissingPageCounts(session, bed_->DLocal(), &failed_, &holds);
  };
  // the dispatcher takes the registration and pairs nothing until the test says so
  bed_->Env().attachWatcher = [](const std::string&, const std::string&, int) { return 0; };
  bed_->Env().registerWithDispatcher = [](int, int, int, std::chrono::steady_clock::time_point) { return true; };
  AnalysePrn& session = Start("Pool");
  session.SessionIndex = 0;
  ASSERT_TRUE(session.StartLookup(true));
  ASSERT_TRUE(testing::WaitFor([&] { return session.Waiting.load(); }));
  SubmitJob("Pool", "pooled", "\f\f\f\f", "User=ann\nTotalPages=0\nDatatype=RAW\n");
  // it would print at once; held, it waits. The spooler's clock stands still
  // meanwhile, so a session slow to see the job cannot let it print first.
  ASSERT_TRUE(testing::WaitFor([&] {
    sim_->Pump();
    const auto job = session.LiveJob(1);
    return job && (job->Status & platform::kJobPaused) != 0;
  }));
  // Twenty 100 ms steps make 2 s on the spooler's clock, well under the 15 s
  // PendingCountHolds::kLimit, so nothing is recorded yet.
  for (int i = 0; i < 20; ++i) {
    clock_.Advance(100ms);
    sim_->Pump();
  }
  EXPECT_EQ(bed_->Recorder().Count(), 0u);
  const uint32_t jobId = session.LiveJobId(1);
  // Pairing the job with "FP00001.SPL" lets the count read that pooled file, whose four form feeds
  // give 4 pages; the hold then ends.
  session.SetDispatchMarker(AnalysePrn::DispatchKey(jobId), "FP00001.SPL");
  session.SpoolNameSettled();
  ASSERT_TRUE(PumpUntil([&] { return bed_->Recorder().Count() == 1; }));
  EXPECT_EQ(bed_->Recorder().Records()[0].TotalPages(), 4u);
  EXPECT_FALSE(holds.Since(&session, jobId).has_value());
}

// The spool directory points to a missing path, so the count fails. The job keeps 0 pages and
// accounting receives 1.
TEST_F(FillPageCountsTest, AnUnreadableSpoolFileIsReportedAndCountsOnePage) {
  AnalysePrn& session = Start();
  ASSERT_TRUE(session.StartLookup(true));
  session.SetSpoolDir(dir_ / "gone");
  Submit("lost", "\f\f", "User=ann\nTotalPages=0\nDatatype=TEXT\n");
  ASSERT_TRUE(PumpUntil([&] { return bed_->Recorder().Count() == 1; }));
  EXPECT_EQ(bed_->Recorder().Records()[0].TotalPages(), 1u);
  // reported once, however many rounds the job lived through
  EXPECT_EQ(bed_->Events(store::kEventSpoolFilesUnusable, session.PrinterID), 1);
}

// The job is submitted already held, and the count of its five form feeds must not release it.
TEST_F(FillPageCountsTest, AJobHeldBeforeTheCountStaysHeld) {
  AnalysePrn& session = Start();
  ASSERT_TRUE(session.StartLookup(true));
  Submit("held", "\f\f\f\f\f", "User=ann\nTotalPages=0\nDatatype=TEXT\nHold=1\n");
  ASSERT_TRUE(PumpUntil([&] {
    const auto job = session.LiveJob(1);
    return job && job->TotalPages == 5;
  }));
  // 6 s of spooler time is more than the 2 s delay plus 5 × 0.1 s, so the job would have printed
  // had the count released it.
  for (int i = 0; i < 60; ++i) {
    clock_.Advance(100ms);
    sim_->Pump();
  }
  EXPECT_EQ(bed_->Recorder().Count(), 0u);
  platform::JobInfo2 job;
  ASSERT_TRUE(session.WithPrinter([&](platform::PrinterHandle& printer) {
    ASSERT_TRUE(printer.GetJob(session.LiveJobId(1), job));
  }));
  EXPECT_NE(job.Status & platform::kJobPaused, 0u);
}

// A driver reports "unknown" as an unsigned page count with all bits set; the
// queue prints without page times, so such a job leaves after its start delay.
constexpr const char* kInstantQueue = "[Instant]\nPort=LPT1:\nStartDelay=2\nSecondsPerPage=0\n";
// The largest uint32_t value, which a driver uses as its "unknown" page count.
constexpr uint32_t kAllBits = 4294967295u;

// Matches on substrings, so the varying tail of each log line does not matter.
int LinesWith(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<int>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// Ends at "- ", so only the fixed start of the log line is compared.
std::string UnknownPagesLine(uint32_t jobId) {
  return "Instant - job " + std::to_string(jobId) + " reported 4294967295 pages, taken as an unknown page count - ";
}

// All bits set on a RAW PostScript job is logged and replaced by the spool file's count of 3. On
// EMF it is logged and gives 1. A count of 0 gives 1 without a log line, and 4294967294 stays as a
// real count.
TEST_F(FillPageCountsTest, AnUnknownPageCountIsTakenAsNoCountAndLoggedOncePerJob) {
  WriteIni(kInstantQueue);
  sim_->Pump();
  const struct {
    const char* name;
    const char* datatype;
    const char* data;
    const char* totalPages;
    uint32_t pages;  // what accounting receives
    bool logged;
  } cases[] = {
      {"unknown, counted from the spool file", "RAW", "%!PS\n%%Page: 1 1\n%%Page: 2 2\n%%Page: 3 3\n", "4294967295", 3,
       true},
      {"unknown, not countable: one page", "NT EMF 1.008", "EMF", "4294967295", 1, true},
      {"no count: one page", "NT EMF 1.008", "EMF", "0", 1, false},
      {"one short of unknown: a count", "NT EMF 1.008", "EMF", "4294967294", 4294967294u, false},
  };
  AnalysePrn& session = Start("Instant");
  ASSERT_TRUE(session.StartLookup(true));
  int submitted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = bed_->Recorder().Count();
    // Numbering the jobs "job1", "job2" and so on keeps each submission's name distinct.
    SubmitJob("Instant", "job" + std::to_string(++submitted), c.data,
              std::string("User=ann\nDatatype=") + c.datatype + "\nTotalPages=" + c.totalPages + "\n");
    ASSERT_TRUE(PumpUntil([&] { return bed_->Recorder().Count() == before + 1; }));
    const auto record = bed_->Recorder().Records().back();
    EXPECT_EQ(record.TotalPages(), c.pages);
    // Neither the total nor the printed count may pass the "unknown" value on to accounting.
    EXPECT_NE(record.PagesPrinted(), kAllBits);
    // seen in enumerations and notifications, as total and as printed: one line
    EXPECT_EQ(LinesWith(bed_->Seen().Logs(), UnknownPagesLine(record.JobId())), c.logged ? 1 : 0);
  }
}

TEST_F(FillPageCountsTest, AnUnknownPageCountFromTheHistoryCountsOnePage) {
  WriteIni(kInstantQueue);
  sim_->Pump();
  AnalysePrn& session = Start("Instant");
  std::atomic<int> handOvers{0};
  // while the first job is handed over, another comes and goes without the session looking
  bed_->Recorder().onRecord = [&](const testing::RecordingJobRecorder::Record&) {
    if (++handOvers != 1) return;
    SubmitJob("Instant", "unseen", "EMF", "User=eve\nDatatype=NT EMF 1.008\nTotalPages=4294967295\n");
    sim_->Pump();
    // 5 s passes the queue's 2 s start delay, and with no time per page the unseen job prints and
    // leaves before the session looks again.
    clock_.Advance(5s);
    sim_->Pump();
  };
  ASSERT_TRUE(session.StartLookup(true));
  SubmitJob("Instant", "seen", "EMF", "User=ann\nDatatype=NT EMF 1.008\nTotalPages=1\n");
  ASSERT_TRUE(PumpUntil([&] { return bed_->Recorder().Count() == 2; }));
  // The unseen job is known only from the history. Its all-bits count becomes one page, both in
  // total and as printed, and the log line appears once.
  const auto unseen = bed_->Recorder().Records()[1];
  ASSERT_TRUE(unseen.fromHistory);
  EXPECT_EQ(unseen.TotalPages(), 1u);
  EXPECT_EQ(unseen.PagesPrinted(), 1u);
  EXPECT_EQ(LinesWith(bed_->Seen().Logs(), UnknownPagesLine(unseen.JobId())), 1);
}

}  // namespace
}  // namespace vpas::monitor
