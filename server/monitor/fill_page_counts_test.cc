// Tests of page counts filled in from spool files while a session watches the simulated spooler.
#include "server/monitor/fill_page_counts.h"

#include <gtest/gtest.h>

#include "server/monitor/session_test_support.h"
#include "server/store/event_codes.h"

namespace vpas::monitor {
namespace {

using namespace std::chrono_literals;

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

class FillPageCountsTest : public testing::SimSpoolerSessionTest {
 protected:
  FillPageCountsTest()
      : SimSpoolerSessionTest("fillpages", "[Laser]\nPort=LPT1:\nStartDelay=2\nSecondsPerPage=0.1\n") {}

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

  FailedPageCounts failed_;
};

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
    const size_t before = bed_->Recorder().Count();
    Submit(c.name, c.data, std::string("User=ann\nTotalPages=0\nDatatype=") + c.datatype + "\n");
    ASSERT_TRUE(PumpUntil([&] { return bed_->Recorder().Count() == before + 1; }));
    EXPECT_EQ(bed_->Recorder().Records().back().TotalPages(), c.pages);
  }
  EXPECT_EQ(bed_->Events(store::kEventSpoolFilesUnusable), 0);
}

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

TEST_F(FillPageCountsTest, AJobHeldBeforeTheCountStaysHeld) {
  AnalysePrn& session = Start();
  ASSERT_TRUE(session.StartLookup(true));
  Submit("held", "\f\f\f\f\f", "User=ann\nTotalPages=0\nDatatype=TEXT\nHold=1\n");
  ASSERT_TRUE(PumpUntil([&] {
    const auto job = session.LiveJob(1);
    return job && job->TotalPages == 5;
  }));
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

}  // namespace
}  // namespace vpas::monitor
