// Tests of the simulated spooler, mostly driven by a manual clock: inbox jobs, printing progress, commands, raw documents, notifications, faults; then its pump thread on the machine's clock.
#include "platform/sim/sim_spooler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/linux/system_clock.h"
#include "platform/shd_file.h"
#include "platform/sim/manual_clock.h"
#include "tests/support/sim_inbox.h"
#include "tests/support/temp_dir.h"

namespace vpas::platform {
namespace {

using namespace std::chrono_literals;
using testing::ReadFileText;
using testing::WriteFileText;
using WaitResult = ChangeNotification::WaitResult;
namespace fs = std::filesystem;

constexpr const char* kTwoQueues =
    "[Laser]\nPort=IP_10.0.0.5\nDriver=HP Universal\nComment=second floor\nLocation=Room 201\n"
    "StartDelay=1\nSecondsPerPage=2\n"
    "[Plotter]\nPort=LPT1:\nDriver=Plot\nStartDelay=0\nSecondsPerPage=1\n";

// Spool-file checks use this after a job leaves, is cancelled or is purged, since those are the
// moments its .SPL and .SHD must be gone.
bool Exists(const std::string& path) { return fs::exists(path); }

// A queue opened with every right; null (and a failure) when it cannot be opened.
std::unique_ptr<PrinterHandle> OpenQueue(SimSpooler& spooler, const std::string& queue) {
  // The error text only matters when the open fails. It is attached to a non-fatal expectation, so
  // the test goes on and the caller decides what to do with a null handle.
  std::string error;
  auto handle = spooler.OpenPrinter(queue, Spooler::Access::kAll, error);
  EXPECT_NE(handle, nullptr) << error;
  return handle;
}

// 1024 is far more jobs than any test queues. A failed EnumJobs is recorded as a non-fatal
// failure, and the vector is returned as it stands.
std::vector<JobInfo2> JobsOf(PrinterHandle& handle) {
  std::vector<JobInfo2> jobs;
  EXPECT_TRUE(handle.EnumJobs(1024, jobs));
  return jobs;
}

// Time moves only when a test advances clock_, and the spooler changes state only in Pump, because
// no test here calls Start except the background one. Each step can therefore be traced exactly in
// milliseconds.
class SimSpoolerTest : public ::testing::Test {
 protected:
  // DATA/sim must exist and printers.ini be written before the constructor runs, because the
  // spooler reads printers.ini at once. Calling Make again after spooler_.reset() builds a new
  // spooler over the same directory, which is how the restart tests work. The log lambda takes
  // logMutex_ because log lines arrive from whichever thread pumps.
  void Make(const std::string& ini) {
    fs::create_directories(dir_ / "sim");
    WriteIni(ini);
    spooler_ = std::make_unique<SimSpooler>(dir_.path(), clock_, [this](const std::string& line) {
      std::lock_guard lock(logMutex_);
      logs_.push_back(line);
    });
  }

  // The new file is renamed over the old one, so a Pump sees either the old contents or the new
  // ones, never a half-written file.
  void WriteIni(const std::string& ini) {
    // written beside and renamed in, as an administrator's editor would
    WriteFileText(dir_ / "sim/printers.ini.new", ini);
    fs::rename(dir_ / "sim/printers.ini.new", dir_ / "sim/printers.ini");
  }

  // The job only lands in the inbox here. Nothing enters a queue until the next Pump picks it up.
  void Submit(const std::string& queue, const std::string& dataName, const std::string& data,
              const std::string& jobText) {
    testing::DropInboxJob(spooler_->InboxDir(queue), dir_.path(), dataName, data, jobText);
  }

  // The clock moves first and Pump second, so the whole span is credited in the state this Pump
  // finds. A command given before a Tick therefore governs all of that Tick's time. Tick(0ms)
  // makes a command take effect without crediting any time.
  void Tick(std::chrono::milliseconds by) {
    clock_.Advance(by);
    spooler_->Pump();
  }

  // Opens with kAll, so the pause, resume and purge calls in the tests are allowed on this handle.
  std::unique_ptr<PrinterHandle> Open(const std::string& queue) { return OpenQueue(*spooler_, queue); }

  static std::vector<JobInfo2> Jobs(PrinterHandle& handle) { return JobsOf(handle); }

  // Returns a copy taken under the lock, so assertions read a stable snapshot while further lines
  // may still arrive.
  std::vector<std::string> Logs() {
    std::lock_guard lock(logMutex_);
    return logs_;
  }

  // Only the file name varies. Unpooled queues use NNNNN.*, where 00001 is job id 1 padded to five
  // digits, and pooled queues use FPnnnnn.*.
  std::string Spool(const std::string& name) { return spooler_->SpoolDir() + "/" + name; }

  // A fresh directory for each test, so spool files, inboxes and histories never carry over
  // between tests.
  testing::TempDir dir_{"sim-spooler"};
  // 2023-11-14 22:13:20 UTC, a Tuesday
  ManualClock clock_{std::chrono::system_clock::from_time_t(1700000000) + 250ms};
  // Members are destroyed in reverse order, so spooler_ goes before clock_. That keeps the clock
  // alive for as long as the spooler lives, as the constructor requires.
  std::unique_ptr<SimSpooler> spooler_;
  // logMutex_ guards logs_, which the logging lambda fills and Logs() copies.
  std::mutex logMutex_;
  std::vector<std::string> logs_;
};

// One inbox job becomes job 1. Every field comes from its description, except DriverName, which
// comes from the queue, and Size, which comes from the data file.
TEST_F(SimSpoolerTest, InboxJobIsQueuedWithItsDescriptionAndFiles) {
  Make(kTwoQueues);
  Submit("Laser", "report.pdf", "%PDF-1.4 twelve", R"([Job]
User=anna
Machine=\\PC-07
Document=Quarterly report
Datatype=NT EMF 1.008
TotalPages=3
Copies=2
Color=2
PaperSize=8
Duplex=2
Priority=5
)");
  // A single Pump is enough to move the job from the inbox into the spool directory and the queue.
  spooler_->Pump();
  auto laser = Open("Laser");
  const auto jobs = Jobs(*laser);
  ASSERT_EQ(jobs.size(), 1u);
  const JobInfo2& job = jobs[0];
  EXPECT_EQ(job.JobId, 1u);
  EXPECT_EQ(job.PrinterName, "Laser");
  EXPECT_EQ(job.UserName, "anna");
  EXPECT_EQ(job.NotifyName, "anna");
  EXPECT_EQ(job.MachineName, "\\\\PC-07");
  EXPECT_EQ(job.Document, "Quarterly report");
  EXPECT_EQ(job.Datatype, "NT EMF 1.008");
  EXPECT_EQ(job.DriverName, "HP Universal");
  EXPECT_EQ(job.TotalPages, 3u);
  EXPECT_EQ(job.PagesPrinted, 0u);
  EXPECT_EQ(job.Priority, 5u);
  // Position counts from 1 in queue order.
  EXPECT_EQ(job.Position, 1u);
  // Status is 0 because no time has passed and Laser's start delay is 1 s, so the job is neither
  // printing nor paused.
  EXPECT_EQ(job.Status, 0u);
  // Size counts the bytes of the data file: "%PDF-1.4" is 8, one space, "twelve" is 6, which gives
  // 15.
  EXPECT_EQ(job.Size, 15u);
  // Submitted is the manual clock's reading split into calendar fields, day of week and
  // milliseconds included, so the 250 ms offset shows up as the last field.
  EXPECT_EQ(job.Submitted, (SystemTime{2023, 11, 2, 14, 22, 13, 20, 250}));
  ASSERT_TRUE(job.devMode.has_value());
  EXPECT_EQ(job.devMode->copies, 2);
  EXPECT_EQ(job.devMode->color, 2);
  EXPECT_EQ(job.devMode->paperSize, 8);
  EXPECT_EQ(job.devMode->duplex, 2);

  // The data file is copied unchanged into 00001.SPL, the name derived from job id 1 on an
  // unpooled queue.
  EXPECT_EQ(ReadFileText(Spool("00001.SPL")), "%PDF-1.4 twelve");
  const std::string shadowBytes = ReadFileText(Spool("00001.SHD"));
  // An empty ErrorText means the shadow bytes parsed, so the field checks that follow compare real
  // values.
  const auto shadow = TSHDFileDataProvider::FromBytes(shadowBytes);
  ASSERT_EQ(shadow.ErrorText, "");
  EXPECT_EQ(shadow.JobId, 1u);
  EXPECT_EQ(shadow.Owner, "anna");
  EXPECT_EQ(shadow.MachineName, "\\\\PC-07");
  EXPECT_EQ(shadow.Document, "Quarterly report");
  EXPECT_EQ(shadow.PrinterName, "Laser");
  EXPECT_EQ(shadow.Datatype, "NT EMF 1.008");
  EXPECT_EQ(shadow.Pages, 3u);
  // The DEVMODE fields written to the shadow file match the ones enumerated for the job.
  EXPECT_EQ(shadow.DevModeFields(), job.devMode);
  // The data file and its description are both gone from the inbox once the job is taken.
  EXPECT_TRUE(fs::is_empty(spooler_->InboxDir("Laser")));
}

// Laser waits 1 s and then prints one page every 2 s. Cumulative times for the steps: 500 ms
// queued, 1000 ms printing with 0 pages, 2999 ms still 0, 3000 ms one page, 5000 ms two pages,
// 6999 ms still two.
TEST_F(SimSpoolerTest, PagesGrowWithTheClockAndTheJobLeavesWithItsFiles) {
  Make(kTwoQueues);  // Laser: StartDelay 1 s, 2 s per page
  Submit("Laser", "a.ps", "data", "[Job]\nTotalPages=3\n");
  spooler_->Pump();
  auto laser = Open("Laser");
  struct Step {
    std::chrono::milliseconds advance;
    bool printing;
    uint32_t pages;
  };
  // Each step advances from the previous one, not from the start. The 1999 ms and 1 ms pair sits
  // exactly on the page boundary at 3000 ms.
  const Step steps[] = {{500ms, false, 0}, {500ms, true, 0}, {1999ms, true, 0}, {1ms, true, 1},
                        {2000ms, true, 2}, {1999ms, true, 2}};
  for (const Step& step : steps) {
    Tick(step.advance);
    // The steady clock reading in nanoseconds marks which step failed.
    SCOPED_TRACE(::testing::PrintToString(clock_.SteadyNow().time_since_epoch().count()));
    const auto jobs = Jobs(*laser);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ((jobs[0].Status & kJobPrinting) != 0, step.printing);
    EXPECT_EQ(jobs[0].PagesPrinted, step.pages);
    PrinterInfo2 printer;
    ASSERT_TRUE(laser->GetPrinter(printer));
    // cJobs stays 1 at every step: the job counts while it waits in its start delay and while it
    // prints.
    EXPECT_EQ(printer.cJobs, 1u);
    EXPECT_EQ((printer.Status & kPrinterPrinting) != 0, step.printing);
  }
  // The spool files stay on disk until the job leaves the queue.
  EXPECT_TRUE(Exists(Spool("00001.SPL")));
  EXPECT_TRUE(Exists(Spool("00001.SHD")));
  // At 7000 ms, that is 1 s of delay plus 3 pages of 2 s, the job leaves and its two files are
  // removed in the same Pump.
  Tick(1ms);
  EXPECT_TRUE(Jobs(*laser).empty());
  EXPECT_FALSE(Exists(Spool("00001.SPL")));
  EXPECT_FALSE(Exists(Spool("00001.SHD")));
  PrinterInfo2 printer;
  ASSERT_TRUE(laser->GetPrinter(printer));
  EXPECT_EQ(printer.cJobs, 0u);
  // Once the queue is empty, the printer Status returns to 0: no printing bit and no other bit.
  EXPECT_EQ(printer.Status, 0u);
}

// Plotter has no delay and 1 s per page, so job 1 ends at 2000 ms and job 2 starts at once. By
// 3000 ms job 2 has one page, and a single Tick gives the same result as many small ones.
TEST_F(SimSpoolerTest, JobsPrintOneAfterTheOtherWhateverThePumpRate) {
  Make(kTwoQueues);  // Plotter: no start delay, 1 s per page
  Submit("Plotter", "a.plt", "a", "[Job]\nTotalPages=2\n");
  Submit("Plotter", "b.plt", "b", "[Job]\nTotalPages=2\n");
  spooler_->Pump();
  auto plotter = Open("Plotter");
  // one big step covers the first job and a page of the second
  Tick(3000ms);
  const auto jobs = Jobs(*plotter);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].JobId, 2u);
  EXPECT_EQ(jobs[0].PagesPrinted, 1u);
  // Once job 1 is gone, job 2 moves up to position 1.
  EXPECT_EQ(jobs[0].Position, 1u);
}

// With TotalPages 0, the job prints for one page time, 1 s on Plotter: at 999 ms it is printing
// with both counters at 0, and at 1000 ms it is gone.
TEST_F(SimSpoolerTest, AJobWithoutPageCountPrintsForOnePageTime) {
  Make(kTwoQueues);  // Plotter: 1 s per page
  Submit("Plotter", "x.bin", "x", "[Job]\nTotalPages=0\n");
  spooler_->Pump();
  auto plotter = Open("Plotter");
  Tick(999ms);
  auto jobs = Jobs(*plotter);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_NE(jobs[0].Status & kJobPrinting, 0u);
  EXPECT_EQ(jobs[0].TotalPages, 0u);
  EXPECT_EQ(jobs[0].PagesPrinted, 0u);
  Tick(1ms);
  EXPECT_TRUE(Jobs(*plotter).empty());
}

// Every queue has StartDelay 0, so the whole hour is printing time. 1000000 s is the cap on
// SecondsPerPage.
TEST_F(SimSpoolerTest, PrintingTimesTooLongToCountSaturateAndAbsurdPageTimesAreClamped) {
  struct Case {
    const char* secondsPerPage;
    uint32_t pages;
    bool queuedAfterAnHour;
    uint32_t pagesPrinted;
    bool clampLogged;
  };
  // The first two cases overflow: 1e6 s times 10000 pages is 1e19 ns, and times 4294967295 is
  // about 4.3e24 ns, both past the 64-bit limit near 9.2e18. The third, 2e6 s, fits. All three
  // show 0 pages after an hour, because one page needs 1e6 s.
  const Case cases[] = {
      // the page time times the pages overflows 64-bit nanoseconds
      {"1000000", 4294967295u, true, 0, false},
      {"1000000", 10000, true, 0, false},
      {"1000000", 2, true, 0, false},
      // long but countable: an hour prints 72,000 of them
      {"0.05", 4294967295u, true, 72000, false},
      // above the cap: clamped to it, not set back to the default
      {"1e9", 2, true, 0, true},
      {"1e400", 2, true, 0, true},
      {"0.5", 2, false, 0, false},
  };
  std::string ini;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Queues are named Q0, Q1 and so on, in the order of cases, so index i finds its own queue.
    ini += "[Q" + std::to_string(i) + "]\nPort=LPT1:\nStartDelay=0\nSecondsPerPage=" + cases[i].secondsPerPage + "\n";
  }
  Make(ini);
  for (size_t i = 0; i < std::size(cases); ++i) {
    Submit("Q" + std::to_string(i), "long.prn", "x", "[Job]\nTotalPages=" + std::to_string(cases[i].pages) + "\n");
  }
  // The jobs are picked up before the hour passes, so the single Tick credits them the full hour
  // of printing.
  spooler_->Pump();
  Tick(1h);
  const auto logs = Logs();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string queue = "Q" + std::to_string(i);
    SCOPED_TRACE(queue + ": " + c.secondsPerPage + " s x " + std::to_string(c.pages));
    auto handle = Open(queue);
    const auto jobs = Jobs(*handle);
    ASSERT_EQ(jobs.size(), c.queuedAfterAnHour ? 1u : 0u);
    if (c.queuedAfterAnHour) {
      EXPECT_NE(jobs[0].Status & kJobPrinting, 0u);
      EXPECT_EQ(jobs[0].PagesPrinted, c.pagesPrinted);
    }
    // The exact text checked here is what the spooler logs when it clamps. It must appear exactly
    // once per clamped queue, even though Pumps follow the read.
    const std::string clampLine = "sim spooler: printers.ini [" + queue + "]: SecondsPerPage '" + c.secondsPerPage +
                                  "' is more than 1000000 seconds, 1000000 used";
    EXPECT_EQ(std::count(logs.begin(), logs.end(), clampLine), c.clampLogged ? 1 : 0);
  }
}

// Plotter gets held job 1 and free job 2. After 1000 ms, job 2 has printed its one page and left,
// while job 1 is still waiting.
TEST_F(SimSpoolerTest, HeldJobWaitsAndLetsTheNextOneGoFirst) {
  Make(kTwoQueues);
  Submit("Plotter", "a-held.plt", "h", "[Job]\nTotalPages=1\nHold=1\n");
  Submit("Plotter", "b-free.plt", "f", "[Job]\nTotalPages=1\n");
  spooler_->Pump();
  auto plotter = Open("Plotter");
  auto jobs = Jobs(*plotter);
  ASSERT_EQ(jobs.size(), 2u);
  // The held job shows exactly kJobPaused and no other bit.
  EXPECT_EQ(jobs[0].Status, uint32_t{kJobPaused});
  Tick(1000ms);
  jobs = Jobs(*plotter);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].JobId, 1u);
  // A minute of waiting does not move a held job; only the resume below lets it start.
  Tick(60s);
  ASSERT_EQ(Jobs(*plotter).size(), 1u);
  ASSERT_TRUE(plotter->SetJobCommand(1, JobCommand::kResume));
  // Tick(0ms) lets the resume take effect without crediting time. Plotter has no start delay, so
  // the status is exactly kJobPrinting.
  Tick(0ms);
  EXPECT_EQ(Jobs(*plotter)[0].Status, uint32_t{kJobPrinting});
  // One page at 1 s per page, and the job leaves.
  Tick(1000ms);
  EXPECT_TRUE(Jobs(*plotter).empty());
}

// A session skips enumerating while the version stands, so every change an
// enumeration would show must move it, and nothing else may.
TEST_F(SimSpoolerTest, TheJobListVersionMovesWithEveryChangeAnEnumerationWouldShow) {
  // Job 1 is held with 3 pages, so the first checks measure a queue in which nothing moves.
  Make(kTwoQueues);
  Submit("Plotter", "a-held.plt", "h", "[Job]\nTotalPages=3\nHold=1\n");
  spooler_->Pump();
  auto plotter = Open("Plotter");
  std::optional<uint64_t> seen = plotter->JobsVersion();
  ASSERT_TRUE(seen.has_value());
  std::vector<JobInfo2> listed = Jobs(*plotter);
  // true when the version moved; the list must have changed exactly then
  const auto moved = [&] {
    const std::optional<uint64_t> now = plotter->JobsVersion();
    const std::vector<JobInfo2> jobs = Jobs(*plotter);
    // Only Status, Priority, PagesPrinted and Time are compared, along with the size of the list.
    const bool listChanged = jobs.size() != listed.size() || !std::equal(jobs.begin(), jobs.end(), listed.begin(),
                                                                         [](const JobInfo2& a, const JobInfo2& b) {
                                                                           return a.Status == b.Status &&
                                                                                  a.Priority == b.Priority &&
                                                                                  a.PagesPrinted == b.PagesPrinted &&
                                                                                  a.Time == b.Time;
                                                                         });
    const bool versionMoved = now != seen;
    EXPECT_TRUE(!listChanged || versionMoved) << "a changed list kept its version";
    // seen and listed are reset to the current values, so the next call judges only the change
    // since this one.
    seen = now;
    listed = jobs;
    return versionMoved;
  };
  Tick(60s);
  EXPECT_FALSE(moved()) << "a held job waiting";
  ASSERT_TRUE(plotter->SetJobPriority(1, 7));
  EXPECT_TRUE(moved()) << "priority";
  ASSERT_TRUE(plotter->SetJobCommand(1, JobCommand::kResume));
  Tick(0ms);
  EXPECT_TRUE(moved()) << "resumed";
  // One second of printing at 1 s per page takes PagesPrinted from 0 to 1.
  Tick(1000ms);
  EXPECT_TRUE(moved()) << "a second of printing";
  Submit("Plotter", "b.plt", "b", "[Job]\nTotalPages=1\n");
  spooler_->Pump();
  EXPECT_TRUE(moved()) << "a job added";
  // Job 1 needs its last 2 pages, 2 s, and job 2 needs 1 s, so 600 s empties the queue.
  Tick(600s);
  EXPECT_TRUE(moved()) << "jobs finished";
  Tick(60s);
  EXPECT_FALSE(moved()) << "an empty queue";
}

// Pool gets StartDelay 100 so no job leaves while the names are checked. Job ids run 1 (Pool), 2
// (Laser), 3 (Pool) across queues.
TEST_F(SimSpoolerTest, PooledQueuesNameSpoolFilesFPAndJobIdsAreSpoolerWide) {
  Make(std::string(kTwoQueues) + "[Pool]\nPooled=1\nStartDelay=100\n");
  Submit("Pool", "a.txt", "a", "[Job]\n");
  spooler_->Pump();
  Submit("Laser", "b.txt", "b", "[Job]\n");
  spooler_->Pump();
  Submit("Pool", "c.txt", "c", "[Job]\n");
  spooler_->Pump();
  // Pooled names follow their own sequence: job 3 is stored as FP00002, not FP00003, while Laser's
  // job 2 is 00002.
  EXPECT_EQ(ReadFileText(Spool("FP00001.SPL")), "a");
  EXPECT_EQ(ReadFileText(Spool("00002.SPL")), "b");
  EXPECT_EQ(ReadFileText(Spool("FP00002.SPL")), "c");
  const auto shadow = TSHDFileDataProvider::FromBytes(ReadFileText(Spool("FP00002.SHD")));
  EXPECT_EQ(shadow.JobId, 3u);
  EXPECT_EQ(shadow.PrinterName, "Pool");
  auto pool = Open("Pool");
  const auto jobs = Jobs(*pool);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].JobId, 1u);
  EXPECT_EQ(jobs[1].JobId, 3u);
  // Cancelling removes the FP files straight away, without a Pump.
  ASSERT_TRUE(pool->SetJobCommand(3, JobCommand::kCancel));
  EXPECT_FALSE(Exists(Spool("FP00002.SPL")));
  EXPECT_FALSE(Exists(Spool("FP00002.SHD")));
}

// Plotter prints 1 s per page with no delay, so 1500 ms gives one page. Each round ends by
// cancelling, so the next round's job is alone in the queue.
TEST_F(SimSpoolerTest, PausedPrinterOrJobDoesNotProgress) {
  Make(kTwoQueues);  // Plotter: 1 s per page
  struct Case {
    const char* name;
    bool pausePrinter;
  };
  for (const Case c : {Case{"printer", true}, Case{"job", false}}) {
    SCOPED_TRACE(c.name);
    Submit("Plotter", "p.plt", "p", "[Job]\nTotalPages=5\n");
    spooler_->Pump();
    auto plotter = Open("Plotter");
    // The second round gets a new job id from the spooler-wide counter, so the id is read rather
    // than assumed.
    const uint32_t id = Jobs(*plotter).at(0).JobId;
    Tick(1500ms);
    ASSERT_EQ(Jobs(*plotter).at(0).PagesPrinted, 1u);
    ASSERT_TRUE(c.pausePrinter ? plotter->SetPrinterCommand(PrinterCommand::kPause)
                               : plotter->SetJobCommand(id, JobCommand::kPause));
    // Tick(0ms) applies the pause before the 30 s are credited, so none of that time counts as
    // printing.
    Tick(0ms);
    Tick(30s);
    auto job = Jobs(*plotter).at(0);
    EXPECT_EQ(job.PagesPrinted, 1u);
    // A stopped job keeps kJobPrinting. kJobPaused shows only when the job itself was paused, and
    // the printer loses kPrinterPrinting in both cases.
    EXPECT_NE(job.Status & kJobPrinting, 0u);
    EXPECT_EQ((job.Status & kJobPaused) != 0, !c.pausePrinter);
    PrinterInfo2 printer;
    ASSERT_TRUE(plotter->GetPrinter(printer));
    EXPECT_EQ((printer.Status & kPrinterPaused) != 0, c.pausePrinter);
    EXPECT_EQ(printer.Status & kPrinterPrinting, 0u);
    ASSERT_TRUE(c.pausePrinter ? plotter->SetPrinterCommand(PrinterCommand::kResume)
                               : plotter->SetJobCommand(id, JobCommand::kResume));
    // The resume takes effect without time. 1 s of printing then brings the total to two pages, so
    // the 30 s pause added nothing.
    Tick(0ms);
    Tick(1000ms);
    EXPECT_EQ(Jobs(*plotter).at(0).PagesPrinted, 2u);
    ASSERT_TRUE(plotter->SetJobCommand(id, JobCommand::kCancel));
    EXPECT_TRUE(Jobs(*plotter).empty());
  }
}

// Laser waits 1 s and prints 2 s per page, so 5000 ms gives 1 s of delay plus 2 pages.
TEST_F(SimSpoolerTest, CancelRemovesAtOnceAndRestartStartsOver) {
  Make(kTwoQueues);  // Laser: 1 s delay, 2 s per page
  Submit("Laser", "a.ps", "a", "[Job]\nTotalPages=4\n");
  Submit("Laser", "b.ps", "b", "[Job]\nTotalPages=4\n");
  spooler_->Pump();
  auto laser = Open("Laser");
  Tick(5000ms);
  ASSERT_EQ(Jobs(*laser).at(0).PagesPrinted, 2u);
  // Restart takes effect at once: the pages reset to 0 and the printing bit clears before any
  // Pump.
  ASSERT_TRUE(laser->SetJobCommand(1, JobCommand::kRestart));
  auto jobs = Jobs(*laser);
  EXPECT_EQ(jobs.at(0).PagesPrinted, 0u);
  EXPECT_EQ(jobs.at(0).Status & kJobPrinting, 0u);
  // Counting from the restart: 1 s of delay, then 2 s for one page.
  Tick(3000ms);  // the start delay again, then one page
  EXPECT_EQ(Jobs(*laser).at(0).PagesPrinted, 1u);

  ASSERT_TRUE(laser->SetJobCommand(1, JobCommand::kCancel));
  jobs = Jobs(*laser);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].JobId, 2u);
  EXPECT_FALSE(Exists(Spool("00001.SPL")));
  EXPECT_FALSE(Exists(Spool("00001.SHD")));
  // A command on a job id that has left the queue fails.
  EXPECT_FALSE(laser->SetJobCommand(1, JobCommand::kResume));
  // Purge empties the queue and removes the remaining job's spool files.
  ASSERT_TRUE(laser->SetPrinterCommand(PrinterCommand::kPurge));
  EXPECT_TRUE(Jobs(*laser).empty());
  EXPECT_FALSE(Exists(Spool("00002.SPL")));
}

// Both jobs have one page. At 500 ms, job 1 is halfway through its delay when job 2 is raised to
// 99.
TEST_F(SimSpoolerTest, HigherPriorityPrintsFirst) {
  Make(kTwoQueues);  // Laser: 1 s delay, 2 s per page
  Submit("Laser", "low.ps", "l", "[Job]\nTotalPages=1\n");
  Submit("Laser", "high.ps", "h", "[Job]\nTotalPages=1\n");
  spooler_->Pump();
  auto laser = Open("Laser");
  Tick(500ms);
  ASSERT_TRUE(laser->SetJobPriority(2, 99));
  // Priorities 0 and 100 are refused, and so is an unknown job id. None of these changes anything.
  EXPECT_FALSE(laser->SetJobPriority(1, 0));
  EXPECT_FALSE(laser->SetJobPriority(1, 100));
  EXPECT_FALSE(laser->SetJobPriority(77, 5));
  // At 1500 ms, job 2 has waited its own 1 s since the raise and is printing. Job 1 is not
  // printing, and enumeration keeps submission order, so job 2 is second.
  Tick(1000ms);
  auto jobs = Jobs(*laser);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[1].Priority, 99u);
  EXPECT_NE(jobs[1].Status & kJobPrinting, 0u);
  EXPECT_EQ(jobs[0].Status & kJobPrinting, 0u);
  // At 3500 ms, job 2 has printed its page and left, and job 1's delay has only just begun.
  Tick(2000ms);
  jobs = Jobs(*laser);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].JobId, 1u);
}

// A pass looks past the head of a queue only when a priority says so: raised,
// lowered again, brought in by a new job, and gone with the job that held it.
TEST_F(SimSpoolerTest, ThePickFollowsPrioritiesAsTheyRiseFallComeAndGo) {
  // Cumulative trace: c is raised at 500 and lowered at 1100, so a's delay starts over at 1100 and
  // it prints from 2100. a leaves at 4100, d waits until 5100 and is cancelled at 5300. b waits
  // until 6300 and leaves at 8300, and c waits until 9300.
  Make(kTwoQueues);  // Laser: 1 s delay, 2 s per page
  for (const char* name : {"a", "b", "c"}) Submit("Laser", std::string(name) + ".ps", name, "[Job]\nTotalPages=1\n");
  spooler_->Pump();
  auto laser = Open("Laser");
  // Collects the ids of jobs that currently carry kJobPrinting, in enumeration order.
  const auto printing = [&] {
    std::vector<uint32_t> ids;
    for (const JobInfo2& job : Jobs(*laser)) {
      if ((job.Status & kJobPrinting) != 0) ids.push_back(job.JobId);
    }
    return ids;
  };
  Tick(500ms);
  ASSERT_TRUE(laser->SetJobPriority(3, 50));
  Tick(600ms);  // c waits out its delay in a's place
  EXPECT_TRUE(printing().empty());
  ASSERT_TRUE(laser->SetJobPriority(3, 1));
  Tick(700ms);  // a starts over: its first 500 ms count for nothing
  EXPECT_TRUE(printing().empty());
  Tick(500ms);
  EXPECT_EQ(printing(), std::vector<uint32_t>{1});

  // Priority 9 outranks the default that b and c carry, so d is picked next when a leaves.
  Submit("Laser", "d.ps", "d", "[Job]\nTotalPages=1\nPriority=9\n");
  spooler_->Pump();
  Tick(2000ms);  // a leaves; d comes before b and c
  Tick(1000ms);
  EXPECT_EQ(printing(), std::vector<uint32_t>{4});
  ASSERT_TRUE(laser->SetJobCommand(4, JobCommand::kCancel));
  Tick(1500ms);
  EXPECT_EQ(printing(), std::vector<uint32_t>{2});
  // If c's 600 ms from earlier counted, c would print from 8700. At 8800 nothing is printing.
  Tick(2000ms);  // b leaves after 1.5 s; c's 600 ms of waiting long ago count for nothing either
  EXPECT_TRUE(printing().empty());
  Tick(600ms);
  EXPECT_EQ(printing(), std::vector<uint32_t>{3});
}

// Slow has a start delay of 100 s, so the finished document is still queued when it is examined.
// The rounds write 3 pages and then 0 pages, and each round cancels its job, so the next round's
// StartDocPrinter succeeds on a fresh handle.
TEST_F(SimSpoolerTest, RawDocumentLandsInItsQueueWithItsPageCount) {
  Make(std::string(kTwoQueues) + "[Slow]\nStartDelay=100\n");
  for (int pages : {3, 0}) {
    SCOPED_TRACE(pages);
    auto slow = Open("Slow");
    const uint32_t id = slow->StartDocPrinter("Memo", "RAW");
    ASSERT_NE(id, 0u);
    // While a document is open on this handle, a second StartDocPrinter returns 0 instead of a job
    // id.
    EXPECT_EQ(slow->StartDocPrinter("Second", "RAW"), 0u);
    auto jobs = Jobs(*slow);
    ASSERT_EQ(jobs.size(), 1u);
    // During writing, the job shows exactly kJobSpooling.
    EXPECT_EQ(jobs[0].Status, uint32_t{kJobSpooling});
    std::string written;
    for (int page = 0; page < pages; ++page) {
      ASSERT_TRUE(slow->StartPagePrinter());
      // Pages cannot nest: a second StartPagePrinter inside an open page fails.
      EXPECT_FALSE(slow->StartPagePrinter());
      const std::string data = "page " + std::to_string(page) + "\f";
      ASSERT_TRUE(slow->WritePrinter(data.data(), data.size()));
      written += data;
      ASSERT_TRUE(slow->EndPagePrinter());
    }
    // With no page open, EndPagePrinter fails. This is also true straight after StartDocPrinter
    // when 0 pages are written.
    EXPECT_FALSE(slow->EndPagePrinter());
    // Data may be written outside a page. With 3 pages, "page N\f" is 7 bytes each, so the total
    // is 21 plus 4 for "tail", 25 bytes.
    ASSERT_TRUE(slow->WritePrinter("tail", 4));
    written += "tail";
    ASSERT_TRUE(slow->EndDocPrinter());
    EXPECT_FALSE(slow->EndDocPrinter());
    jobs = Jobs(*slow);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].JobId, id);
    EXPECT_EQ(jobs[0].Document, "Memo");
    EXPECT_EQ(jobs[0].Datatype, "RAW");
    // TotalPages counts the page pairs actually completed, so it is 3 or 0.
    EXPECT_EQ(jobs[0].TotalPages, static_cast<uint32_t>(pages));
    EXPECT_EQ(jobs[0].Size, written.size());
    // After EndDocPrinter, the job is an ordinary queued job with no status bits, waiting out
    // Slow's delay.
    EXPECT_EQ(jobs[0].Status, 0u);
    EXPECT_EQ(ReadFileText(Spool(SpoolFileName(id))), written);
    const auto shadow = TSHDFileDataProvider::FromBytes(ReadFileText(Spool(ShadowFileName(id))));
    EXPECT_EQ(shadow.Pages, static_cast<uint32_t>(pages));
    EXPECT_EQ(shadow.Document, "Memo");
    // The document goes only to the queue of its handle; Laser stays empty.
    EXPECT_TRUE(Jobs(*Open("Laser")).empty());
    ASSERT_TRUE(slow->SetJobCommand(id, JobCommand::kCancel));
  }
}

// Time that passed before a job entered the queue is not its printing time:
// after a long idle spell a fresh job is still there for the next look.
TEST_F(SimSpoolerTest, AJobNeverPrintsTimeFromBeforeItArrived) {
  // Fast prints a page in 1 ms with no delay. The queue is known before any Pump because
  // printers.ini is read in the constructor.
  Make("[Fast]\nStartDelay=0\nSecondsPerPage=0.001\n");
  auto fast = Open("Fast");
  spooler_->Pump();
  // The clock advances 10 s with no Pump. The next Pump credits those 10 s in the state it finds,
  // and the raw job must get none of them.
  clock_.Advance(10s);
  const uint32_t id = fast->StartDocPrinter("Quick", "RAW");
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(fast->StartPagePrinter());
  ASSERT_TRUE(fast->EndPagePrinter());
  ASSERT_TRUE(fast->EndDocPrinter());
  spooler_->Pump();
  auto jobs = Jobs(*fast);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].JobId, id);
  // 10 ms is ten times the job's one page of 1 ms, so the job is gone.
  Tick(10ms);
  EXPECT_TRUE(Jobs(*fast).empty());
}

// Before StartDocPrinter, writing, page calls and EndDocPrinter all fail.
TEST_F(SimSpoolerTest, RawDocumentCallsOutOfOrderFailAndAnAbandonedDocumentGoes) {
  Make(kTwoQueues);
  auto laser = Open("Laser");
  EXPECT_FALSE(laser->WritePrinter("x", 1));
  EXPECT_FALSE(laser->StartPagePrinter());
  EXPECT_FALSE(laser->EndPagePrinter());
  EXPECT_FALSE(laser->EndDocPrinter());
  // An empty datatype is listed as "RAW", as the enumeration through the second handle shows.
  const uint32_t id = laser->StartDocPrinter("Left open", "");
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(laser->WritePrinter("x", 1));
  auto other = Open("Laser");
  ASSERT_EQ(Jobs(*other).size(), 1u);
  EXPECT_EQ(Jobs(*other)[0].Datatype, "RAW");
  // a cancelled document refuses further data
  ASSERT_TRUE(other->SetJobCommand(id, JobCommand::kCancel));
  EXPECT_FALSE(laser->WritePrinter("y", 1));
  EXPECT_FALSE(laser->EndDocPrinter());

  // After the cancel, the handle has no open document, so StartDocPrinter works again.
  ASSERT_NE(laser->StartDocPrinter("Abandoned", "RAW"), 0u);
  ASSERT_EQ(Jobs(*other).size(), 1u);
  // Closing a handle with a document still open removes that job, as the second handle's empty
  // list shows.
  laser.reset();
  EXPECT_TRUE(Jobs(*other).empty());
}

// Returns the first item that matches type, field and id, or nullptr. The id defaults to 0 for the
// printer items these tests look up.
const NotifyItem* FindItem(const NotifyInfo& info, NotifyType type, uint16_t field, uint32_t id = 0) {
  for (const NotifyItem& item : info.items) {
    if (item.type == type && item.field == field && item.id == id) return &item;
  }
  return nullptr;
}

// Laser waits 1 s and prints 2 s per page. A job of 2 pages therefore starts at 1000 ms and leaves
// at 5000 ms.
TEST_F(SimSpoolerTest, NotificationSignalsChangesAndRefreshDescribesTheWholeQueue) {
  Make(kTwoQueues);  // Laser: 1 s delay, 2 s per page
  auto laser = Open("Laser");
  auto notification = laser->FindFirstPrinterChangeNotification();
  ASSERT_NE(notification, nullptr);
  // A fresh notification has nothing pending, so a zero wait times out.
  EXPECT_EQ(notification->Wait(0ms), WaitResult::kTimedOut);

  Submit("Laser", "doc.txt", "hello", "[Job]\nUser=bob\nTotalPages=2\n");
  spooler_->Pump();
  EXPECT_EQ(notification->Wait(0ms), WaitResult::kSignalled);
  EXPECT_EQ(notification->Wait(std::nullopt), WaitResult::kSignalled);  // stays signalled until FindNext
  uint32_t changeWord = 0;
  NotifyInfo info;
  // With refresh true, the block describes the whole queue: printer items plus one item per job
  // field.
  ASSERT_TRUE(notification->FindNext(changeWord, true, info));
  EXPECT_NE(changeWord & SimSpooler::kChangeAddJob, 0u);
  EXPECT_EQ(info.flags, 0u);
  ASSERT_NE(FindItem(info, NotifyType::kPrinter, kPrinterFieldCJobs), nullptr);
  EXPECT_EQ(FindItem(info, NotifyType::kPrinter, kPrinterFieldCJobs)->number, 1u);
  ASSERT_NE(FindItem(info, NotifyType::kPrinter, kPrinterFieldStatus), nullptr);
  std::vector<uint16_t> fields;
  for (const NotifyItem& item : info.items) {
    if (item.type == NotifyType::kJob && item.id == 1) fields.push_back(item.field);
  }
  // The job's items come in ascending field order, and field 12 is not among them.
  const std::vector<uint16_t> expected = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                          13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23};
  EXPECT_EQ(fields, expected);
  ASSERT_TRUE(FindItem(info, NotifyType::kJob, kJobFieldDevMode, 1)->devMode.has_value());
  EXPECT_EQ(FindItem(info, NotifyType::kJob, kJobFieldUserName, 1)->text, "bob");
  EXPECT_EQ(FindItem(info, NotifyType::kJob, kJobFieldPortName, 1)->text, "IP_10.0.0.5");
  // The description has no Document key, so the data file name is used.
  EXPECT_EQ(FindItem(info, NotifyType::kJob, kJobFieldDocument, 1)->text, "doc.txt");
  EXPECT_EQ(FindItem(info, NotifyType::kJob, kJobFieldTotalPages, 1)->number, 2u);
  // TotalBytes is 5, the length of "hello".
  EXPECT_EQ(FindItem(info, NotifyType::kJob, kJobFieldTotalBytes, 1)->number, 5u);
  EXPECT_EQ(FindItem(info, NotifyType::kJob, kJobFieldPosition, 1)->number, 1u);
  EXPECT_EQ(FindItem(info, NotifyType::kJob, kJobFieldSubmitted, 1)->time.year, 2023);
  // FindNext clears the signal, so a zero wait times out again.
  EXPECT_EQ(notification->Wait(0ms), WaitResult::kTimedOut);

  // nothing moves during the start delay; then the job starts printing
  Tick(500ms);
  EXPECT_EQ(notification->Wait(0ms), WaitResult::kTimedOut);
  Tick(500ms);
  EXPECT_EQ(notification->Wait(0ms), WaitResult::kSignalled);
  ASSERT_TRUE(notification->FindNext(changeWord, true, info));
  EXPECT_NE(FindItem(info, NotifyType::kJob, kJobFieldStatus, 1)->number & kJobPrinting, 0u);
  // When printing starts, BytesPrinted already shows all 5 bytes.
  EXPECT_EQ(FindItem(info, NotifyType::kJob, kJobFieldBytesPrinted, 1)->number, 5u);

  // At 3000 ms, 2 s into printing, the first page is done.
  Tick(2000ms);
  ASSERT_EQ(notification->Wait(0ms), WaitResult::kSignalled);
  ASSERT_TRUE(notification->FindNext(changeWord, true, info));
  EXPECT_EQ(FindItem(info, NotifyType::kJob, kJobFieldPagesPrinted, 1)->number, 1u);

  // At 5000 ms, both pages are done. The job leaves, cJobs drops to 0 and the refresh carries no
  // items for it.
  Tick(2000ms);
  ASSERT_EQ(notification->Wait(0ms), WaitResult::kSignalled);
  ASSERT_TRUE(notification->FindNext(changeWord, true, info));
  EXPECT_NE(changeWord & SimSpooler::kChangeDeleteJob, 0u);
  EXPECT_EQ(FindItem(info, NotifyType::kPrinter, kPrinterFieldCJobs)->number, 0u);
  EXPECT_EQ(FindItem(info, NotifyType::kJob, kJobFieldStatus, 1), nullptr);

  // Wake makes exactly one wait return kWoken. The next zero wait times out.
  notification->Wake();
  EXPECT_EQ(notification->Wait(std::nullopt), WaitResult::kWoken);
  EXPECT_EQ(notification->Wait(0ms), WaitResult::kTimedOut);
}

// The Plotter job, with no page count and no delay, is added, prints for 1 s and leaves within the
// 5 s. None of this signals a notification on Laser.
TEST_F(SimSpoolerTest, OtherQueuesChangesDoNotSignal) {
  Make(kTwoQueues);
  auto laser = Open("Laser");
  auto notification = laser->FindFirstPrinterChangeNotification();
  Submit("Plotter", "p.plt", "p", "[Job]\n");
  spooler_->Pump();
  Tick(5s);
  EXPECT_EQ(notification->Wait(0ms), WaitResult::kTimedOut);
}

// Each Tick moves the manual clock 1 s and pumps an empty queue, so nothing signals and only the
// timeout can end the first wait.
TEST_F(SimSpoolerTest, WaitTimesOutOnTheInjectedClockAndWakesOnAChange) {
  Make(kTwoQueues);
  auto laser = Open("Laser");
  auto notification = laser->FindFirstPrinterChangeNotification();
  WaitResult timed = WaitResult::kSignalled;
  std::atomic<bool> finished{false};
  std::thread waiter([&] {
    timed = notification->Wait(1000ms);
    finished = true;
  });
  // the waiter may start its wait late: keep moving the clock until it returns
  for (int i = 0; i < 5000 && !finished; ++i) {
    Tick(1000ms);
    std::this_thread::sleep_for(2ms);
  }
  waiter.join();
  EXPECT_EQ(timed, WaitResult::kTimedOut);

  WaitResult signalled = WaitResult::kTimedOut;
  std::thread second([&] { signalled = notification->Wait(std::nullopt); });
  // give the waiter time to block, so that the change has to wake it (a late waiter finds it signalled)
  std::this_thread::sleep_for(50ms);
  Submit("Laser", "w.txt", "w", "[Job]\n");
  // The pickup signals the notification and releases the waiter blocked without a timeout.
  spooler_->Pump();
  second.join();
  EXPECT_EQ(signalled, WaitResult::kSignalled);
}

// DiscardNext(1) affects only the next FindNext. That call reports the discard flag and no items,
// and leaves the change pending.
TEST_F(SimSpoolerTest, DiscardedBlockKeepsTheChangesForTheNextCall) {
  Make(kTwoQueues);
  auto laser = Open("Laser");
  auto notification = laser->FindFirstPrinterChangeNotification();
  Submit("Laser", "d.txt", "d", "[Job]\n");
  spooler_->Pump();
  spooler_->DiscardNext(1);
  uint32_t changeWord = 0;
  NotifyInfo info;
  ASSERT_TRUE(notification->FindNext(changeWord, false, info));
  EXPECT_EQ(info.flags, kNotifyInfoDiscarded);
  EXPECT_TRUE(info.items.empty());
  // The following refresh delivers normally and includes job 1's Document item.
  ASSERT_TRUE(notification->FindNext(changeWord, true, info));
  EXPECT_EQ(info.flags, 0u);
  EXPECT_NE(FindItem(info, NotifyType::kJob, kJobFieldDocument, 1), nullptr);
}

// The job has 2 pages on Laser. If the queue kept running, the 60 s below would finish it.
TEST_F(SimSpoolerTest, RemovedSectionBreaksTheQueueAndPuttingItBackMakesItReachable) {
  Make(kTwoQueues);
  Submit("Laser", "kept.ps", "k", "[Job]\nTotalPages=2\n");
  spooler_->Pump();
  auto laser = Open("Laser");
  auto notification = laser->FindFirstPrinterChangeNotification();
  ASSERT_NE(notification, nullptr);

  // Only Plotter remains. The Pump notices the changed file and makes Laser unreachable.
  WriteIni("[Plotter]\nPort=LPT1:\n");
  spooler_->Pump();
  EXPECT_EQ(spooler_->EnumLocalPrinters(), std::vector<std::string>{"Plotter"});
  PrinterInfo2 printer;
  std::vector<JobInfo2> jobs;
  EXPECT_FALSE(laser->GetPrinter(printer));
  EXPECT_FALSE(laser->EnumJobs(1024, jobs));
  EXPECT_FALSE(laser->SetPrinterCommand(PrinterCommand::kPause));
  EXPECT_EQ(laser->FindFirstPrinterChangeNotification(), nullptr);
  EXPECT_EQ(notification->Wait(std::nullopt), WaitResult::kFailed);
  uint32_t changeWord = 0;
  NotifyInfo info;
  EXPECT_FALSE(notification->FindNext(changeWord, true, info));
  EXPECT_EQ(changeWord, kChangeFailedConnection);
  std::string error;
  EXPECT_EQ(spooler_->OpenPrinter("Laser", Spooler::Access::kAll, error), nullptr);
  EXPECT_NE(error, "");
  // The 60 s pass while Laser is unreachable and are not credited to it later.
  Tick(60s);  // an unreachable queue stands still

  WriteIni(kTwoQueues);
  spooler_->Pump();
  // Handles and notifications from before the removal stay failed. Only a new OpenPrinter reaches
  // the returned queue.
  EXPECT_FALSE(laser->GetPrinter(printer));  // the old handle stays broken
  EXPECT_EQ(notification->Wait(0ms), WaitResult::kFailed);
  auto again = Open("Laser");
  ASSERT_NE(again, nullptr);
  jobs = Jobs(*again);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Document, "kept.ps");
  // PagesPrinted is still 0, so the 60 s while Laser was gone did not count.
  EXPECT_EQ(jobs[0].PagesPrinted, 0u);
  EXPECT_NE(again->FindFirstPrinterChangeNotification(), nullptr);
  // EnumLocalPrinters follows file order, so Laser lists before Plotter again.
  EXPECT_EQ(spooler_->EnumLocalPrinters(), (std::vector<std::string>{"Laser", "Plotter"}));
}

// Plotter prints 3 pages at 1 s each. After 1500 ms, one page is done.
TEST_F(SimSpoolerTest, PrinterStatusFollowsTheIniAndBlocksTheJob) {
  Make(kTwoQueues);  // Plotter: 1 s per page
  Submit("Plotter", "s.plt", "s", "[Job]\nTotalPages=3\n");
  spooler_->Pump();
  auto plotter = Open("Plotter");
  Tick(1500ms);
  // The Status line is appended after Plotter's keys, so it belongs to Plotter, the last section.
  // The first step expects it to set the offline bits.
  const std::string offline = std::string(kTwoQueues) + "Status=0x80\n";
  struct Step {
    const char* ini;
    uint32_t jobBit;
    uint32_t pagesAfter;
  };
  // Step one adds the Status key and the page count holds at 1. Step two removes the key, the
  // offline bits clear, and one more second gives 2 pages.
  const Step steps[] = {{offline.c_str(), kJobOffline, 1}, {kTwoQueues, 0, 2}};
  for (const Step& step : steps) {
    WriteIni(step.ini);
    // This Pump reads the new file before any time passes, so the following second is spent
    // entirely in the new state.
    spooler_->Pump();
    Tick(1000ms);
    const JobInfo2 job = Jobs(*plotter).at(0);
    EXPECT_EQ(job.Status & kJobOffline, step.jobBit);
    EXPECT_EQ(job.PagesPrinted, step.pagesAfter);
    PrinterInfo2 printer;
    ASSERT_TRUE(plotter->GetPrinter(printer));
    EXPECT_EQ(printer.Status & kPrinterOffline, step.jobBit == 0 ? 0u : uint32_t{kPrinterOffline});
  }
}

// Every bad description still produces a queued job. Values that fail are logged and replaced by
// defaults: TotalPages 0, Datatype RAW, priority 1, one copy, paper size 9, color 1.
TEST_F(SimSpoolerTest, MalformedDescriptionsAreLoggedAndTheJobStillQueued) {
  Make(kTwoQueues);
  struct Case {
    const char* name;
    std::string text;
    uint32_t totalPages;
    int16_t color;
    const char* logged;
  };
  const Case cases[] = {
      {"binary junk", std::string("\x01\x02\xFF\0garbage", 11), 0, 1, "not a key=value line"},
      {"bad number", "[Job]\nTotalPages=many\nColor=2\n", 0, 2, "TotalPages"},
      {"colour out of range", "[Job]\nTotalPages=4\nColor=7\n", 4, 1, "Color"},
      {"no section", "TotalPages=4\n", 0, 1, "no [Job] section"},
      {"unknown key", "[Job]\nPages=4\n", 0, 1, "unknown key Pages"},
      {"empty", "", 0, 1, "no [Job] section"},
  };
  // The same handle serves every case, and each case cancels its job, so every case starts with an
  // empty queue.
  auto laser = Open("Laser");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(logMutex_);
      // Logs are cleared under the lock so that each case checks only its own lines.
      logs_.clear();
    }
    Submit("Laser", "m.txt", "m", c.text);
    spooler_->Pump();
    const auto jobs = Jobs(*laser);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].TotalPages, c.totalPages);
    EXPECT_EQ(jobs[0].Document, "m.txt");
    EXPECT_EQ(jobs[0].Datatype, "RAW");
    EXPECT_EQ(jobs[0].Priority, 1u);
    ASSERT_TRUE(jobs[0].devMode.has_value());
    EXPECT_EQ(jobs[0].devMode->color, c.color);
    EXPECT_EQ(jobs[0].devMode->copies, 1);
    EXPECT_EQ(jobs[0].devMode->paperSize, 9);
    const auto lines = Logs();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      // The log line names the description as queue/file, here Laser/m.job, together with the
      // problem.
      return line.find("Laser/m.job") != std::string::npos && line.find(c.logged) != std::string::npos;
    })) << ::testing::PrintToString(lines);
    ASSERT_TRUE(laser->SetJobCommand(jobs[0].JobId, JobCommand::kCancel));
  }
}

TEST_F(SimSpoolerTest, NoDevModeAndDefaults) {
  Make(kTwoQueues);
  // NoDevMode=1 drops the DEVMODE from both the job and its shadow file. An empty Document= falls
  // back to the data file name.
  Submit("Laser", "n.txt", "n", "[Job]\nNoDevMode=1\nDocument=\n");
  spooler_->Pump();
  auto laser = Open("Laser");
  const JobInfo2 job = Jobs(*laser).at(0);
  EXPECT_FALSE(job.devMode.has_value());
  EXPECT_EQ(job.Document, "n.txt");
  EXPECT_FALSE(job.UserName.empty());  // the account running the spooler
  // The machine name defaults to a form with a leading double backslash.
  EXPECT_EQ(job.MachineName.substr(0, 2), "\\\\");
  const auto shadow = TSHDFileDataProvider::FromBytes(ReadFileText(Spool("00001.SHD")));
  EXPECT_FALSE(shadow.DevModeFields().has_value());
}

// late.job waits 5 s and is taken when its data arrives. lost.job has no data and is removed
// within the next 5 s, with a log line. A data file without a description is left alone.
TEST_F(SimSpoolerTest, DescriptionWithoutDataWaitsAWhileThenIsDropped) {
  Make(kTwoQueues);
  const std::string inbox = spooler_->InboxDir("Laser");
  WriteFileText(inbox + "/late.job", "[Job]\nTotalPages=1\n");
  WriteFileText(inbox + "/lost.job", "[Job]\n");
  WriteFileText(inbox + "/data-only.pdf", "d");
  spooler_->Pump();
  auto laser = Open("Laser");
  EXPECT_TRUE(Jobs(*laser).empty());
  Tick(5s);
  WriteFileText(inbox + "/late.ps", "late data");
  spooler_->Pump();
  auto jobs = Jobs(*laser);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Document, "late.ps");
  Tick(5s);
  EXPECT_FALSE(Exists(inbox + "/lost.job"));
  EXPECT_TRUE(Exists(inbox + "/data-only.pdf"));  // data waits for its description
  const auto lines = Logs();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find("lost.job") != std::string::npos; }));
}

// A job name may contain dots and a data file may carry a multi-part extension. Where r.pdf and
// r.pdf.part both exist, r.pdf becomes the job and r.pdf.part stays in the inbox.
TEST_F(SimSpoolerTest, DottedNamesFindTheirDataFiles) {
  Make(std::string(kTwoQueues) + "[Slow]\nStartDelay=100\n");
  const std::string inbox = spooler_->InboxDir("Slow");
  const std::pair<const char*, const char*> files[] = {
      {"v1.2.pdf", "pdf"}, {"arch.tar.gz", "tarball"}, {"r.pdf", "whole"}, {"r.pdf.part", "partial"}};
  for (auto [name, data] : files) WriteFileText(inbox + "/" + name, data);
  for (const char* job : {"v1.2.job", "arch.job", "r.job"}) WriteFileText(inbox + "/" + job, "[Job]\n");
  spooler_->Pump();
  auto slow = Open("Slow");
  std::map<std::string, std::string> documents;
  // Jobs are keyed by document name, and their data is read from each job's spool file, so a
  // mix-up between jobs would show as wrong contents.
  for (const JobInfo2& job : Jobs(*slow)) documents[job.Document] = ReadFileText(Spool(SpoolFileName(job.JobId)));
  const std::map<std::string, std::string> expected = {
      {"arch.tar.gz", "tarball"}, {"r.pdf", "whole"}, {"v1.2.pdf", "pdf"}};
  EXPECT_EQ(documents, expected);
  EXPECT_TRUE(Exists(inbox + "/r.pdf.part"));
}

// Each case first succeeds, then fails exactly twice after FailNext(op, 2), then succeeds again.
// The count is used up one call at a time.
TEST_F(SimSpoolerTest, FailNextFailsThatManyCalls) {
  Make(kTwoQueues);
  Submit("Laser", "f.txt", "f", "[Job]\n");
  spooler_->Pump();
  auto laser = Open("Laser");
  auto notification = laser->FindFirstPrinterChangeNotification();
  struct Case {
    SimSpooler::Operation op;
    std::function<bool()> call;
  };
  const Case cases[] = {
      {SimSpooler::Operation::kOpenPrinter,
       [&] {
         std::string error;
         // The extra handle opened here is dropped straight away. Only whether the open succeeded
         // is returned.
         return spooler_->OpenPrinter("Laser", Spooler::Access::kAll, error) != nullptr;
       }},
      {SimSpooler::Operation::kGetPrinter,
       [&] {
         PrinterInfo2 printer;
         return laser->GetPrinter(printer);
       }},
      {SimSpooler::Operation::kEnumJobs,
       [&] {
         std::vector<JobInfo2> jobs;
         return laser->EnumJobs(10, jobs) && jobs.size() == 1;
       }},
      {SimSpooler::Operation::kFindFirst, [&] { return laser->FindFirstPrinterChangeNotification() != nullptr; }},
      {SimSpooler::Operation::kFindNext,
       [&] {
         uint32_t changeWord = 0;
         NotifyInfo info;
         const bool ok = notification->FindNext(changeWord, true, info);
         // An injected FindNext failure reports kChangeFailedConnection in the change word. A
         // success reports something else.
         EXPECT_EQ(changeWord == kChangeFailedConnection, !ok);
         return ok;
       }},
      {SimSpooler::Operation::kSetJob, [&] { return laser->SetJobCommand(1, JobCommand::kPause); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    ASSERT_TRUE(c.call());
    spooler_->FailNext(c.op, 2);
    EXPECT_FALSE(c.call());
    EXPECT_FALSE(c.call());
    EXPECT_TRUE(c.call());
  }
  // kSetJob also covers SetJobPriority, and one injected failure fails just one call.
  spooler_->FailNext(SimSpooler::Operation::kSetJob, 1);
  EXPECT_FALSE(laser->SetJobPriority(1, 50));
  EXPECT_TRUE(laser->SetJobPriority(1, 50));
}

TEST_F(SimSpoolerTest, LookUpsAndPrinterRecord) {
  Make(kTwoQueues);
  EXPECT_EQ(spooler_->EnumLocalPrinters(), (std::vector<std::string>{"Laser", "Plotter"}));
  // Every server name, empty or not, maps to the same DATA/sim/spool.
  EXPECT_EQ(spooler_->PrintServerSpoolDir(""), dir_ / "sim/spool");
  EXPECT_EQ(spooler_->PrintServerSpoolDir("\\\\PRINTSRV"), dir_ / "sim/spool");
  const std::pair<const char*, const char*> ports[] = {
      {"IP_127.0.0.1", "127.0.0.1"}, {"IP_10.0.0.5_1", "10.0.0.5"}, {"LPT1:", ""}, {"IP_", ""}};
  for (auto [port, address] : ports) {
    SCOPED_TRACE(port);
    EXPECT_EQ(spooler_->TcpPortAddress("", port), address);
  }
  std::string error;
  // The server prefix is dropped and the name is matched without regard to case. The record gives
  // the queue's own spelling, "Laser".
  auto byUnc = spooler_->OpenPrinter("\\\\PRINTSRV\\laser", Spooler::Access::kRead, error);
  ASSERT_NE(byUnc, nullptr);
  PrinterInfo2 printer;
  ASSERT_TRUE(byUnc->GetPrinter(printer));
  EXPECT_EQ(printer.PrinterName, "Laser");
  EXPECT_EQ(printer.PortName, "IP_10.0.0.5");
  EXPECT_EQ(printer.DriverName, "HP Universal");
  EXPECT_EQ(printer.Comment, "second floor");
  EXPECT_EQ(printer.Location, "Room 201");
  EXPECT_EQ(printer.Status, 0u);
  // A kRead handle may read the printer record but cannot pause it.
  EXPECT_FALSE(byUnc->SetPrinterCommand(PrinterCommand::kPause));  // a read handle
  EXPECT_EQ(spooler_->OpenPrinter("Nowhere", Spooler::Access::kAll, error), nullptr);
  EXPECT_EQ(error, "The printer name is invalid.");
}

TEST_F(SimSpoolerTest, MalformedPrintersIniIsLoggedAndDefaultsApply) {
  // A bad value or line in a section is logged and skipped; both sections are still kept in file
  // order.
  Make("[Odd]\nStartDelay=soon\nPooled=yes\nnonsense\n[Good]\n");
  EXPECT_EQ(spooler_->EnumLocalPrinters(), (std::vector<std::string>{"Odd", "Good"}));
  const auto lines = Logs();
  for (const char* expected : {"StartDelay", "Pooled", "not a key=value line"}) {
    SCOPED_TRACE(expected);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.find(expected) != std::string::npos; }));
  }
  // the default start delay of half a second holds
  Submit("Odd", "o.txt", "o", "[Job]\n");
  spooler_->Pump();
  auto odd = Open("Odd");
  // The default start delay of 0.5 s means the job is not printing at 499 ms and is printing at
  // 500 ms.
  Tick(499ms);
  EXPECT_EQ(Jobs(*odd).at(0).Status & kJobPrinting, 0u);
  Tick(1ms);
  EXPECT_NE(Jobs(*odd).at(0).Status & kJobPrinting, 0u);
}

TEST_F(SimSpoolerTest, RestartPutsQueuedJobsBackAndDropsFilesThatMakeNoJob) {
  Make(kTwoQueues);
  // Job 1 on Laser. The next Pump brings held job 2 on Laser and job 3 on Plotter, so three jobs
  // are in the spool directory before the restart.
  Submit("Laser", "a.txt", "aaaa", "[Job]\nUser=anna\nDocument=first\nTotalPages=3\nCopies=2\nColor=2\n");
  spooler_->Pump();
  Submit("Laser", "b.txt", "bb", "[Job]\nUser=bob\nDocument=second\nHold=1\n");
  Submit("Plotter", "c.txt", "c", "[Job]\nUser=carl\nDocument=third\n");
  spooler_->Pump();
  const std::vector<JobInfo2> before = Jobs(*Open("Laser"));
  ASSERT_EQ(before.size(), 2u);
  // Destroying the spooler leaves the spool files for the next spooler to find.
  spooler_.reset();
  // what a crash can leave besides: a spool file without its shadow, a shadow of a removed queue, garbage
  WriteFileText(dir_ / "sim/spool/00099.SPL", "stale");
  // A copy of a real record is used, so the shadow file is well formed and only its queue name is
  // unknown.
  JobInfo2 gone = before[0];
  gone.JobId = 120;
  gone.PrinterName = "Removed";
  WriteFileText(dir_ / "sim/spool/00120.SPL", "x");
  TSHDFileDataStore(dir_ / "sim/spool/00120.SHD", "", gone);
  WriteFileText(dir_ / "sim/spool/00130.SPL", "x");
  WriteFileText(dir_ / "sim/spool/00130.SHD", "not a shadow file");

  // The new spooler over the same directory restores the jobs during construction.
  Make(kTwoQueues);
  const std::vector<JobInfo2> after = Jobs(*Open("Laser"));
  ASSERT_EQ(after.size(), 2u);
  for (size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(after[i].JobId, before[i].JobId);
    EXPECT_EQ(after[i].UserName, before[i].UserName);
    EXPECT_EQ(after[i].Document, before[i].Document);
    EXPECT_EQ(after[i].Submitted, before[i].Submitted);
    EXPECT_EQ(after[i].TotalPages, before[i].TotalPages);
    EXPECT_EQ(after[i].Size, before[i].Size);
    EXPECT_EQ(after[i].devMode, before[i].devMode);
    // A hold survives the restart through the paused bit.
    EXPECT_EQ(after[i].Status & kJobPaused, before[i].Status & kJobPaused);
  }
  EXPECT_EQ(Jobs(*Open("Plotter")).size(), 1u);
  for (const char* name : {"00099.SPL", "00120.SPL", "00120.SHD", "00130.SPL", "00130.SHD"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Exists(Spool(name)));
  }
  const std::vector<std::string> logs = Logs();
  const auto logged = [&](const std::string& part) {
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& line) { return line.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(logged("00099.SPL has no shadow file"));
  EXPECT_TRUE(logged("unknown queue Removed"));
  EXPECT_TRUE(logged("00130.SHD has an unreadable shadow file"));
  EXPECT_TRUE(logged("queue Laser: 2 job(s)"));
  // numbering goes on after the highest job kept anywhere, the dropped ones included
  Submit("Laser", "d.txt", "d", "[Job]\n");
  spooler_->Pump();
  // Restored ids are 1, 2 and 3, and the next id given out is 4.
  EXPECT_EQ(Jobs(*Open("Laser")).back().JobId, 4u);
  // the restored jobs print as any other
  Tick(1500ms);
  Tick(6000ms);
  EXPECT_EQ(Jobs(*Open("Laser")).front().JobId, before[1].JobId);
}

// All five jobs are held, so they are still queued both before and after the restart.
TEST_F(SimSpoolerTest, JobsThatShareTheirQueuesTextsStillEachReportTheirOwnAcrossARestart) {
  Make(kTwoQueues);
  // settings that change from job to job and back: no job may report its neighbour's
  const struct {
    const char* user;
    const char* description;
    const char* datatype;
    // A color of 0 marks the job that carries NoDevMode=1.
    int color;  // 0: no DEVMODE
  } kJobs[] = {
      {"anna", "Datatype=RAW\nColor=2\n", "RAW", 2},
      {"bob", "Datatype=NT EMF 1.008\nColor=2\n", "NT EMF 1.008", 2},
      {"carl", "Datatype=RAW\nColor=2\n", "RAW", 2},
      {"dora", "Datatype=RAW\nNoDevMode=1\n", "RAW", 0},
      {"emil", "Datatype=RAW\nColor=1\n", "RAW", 1},
  };
  for (const auto& job : kJobs) {
    Submit("Laser", std::string(job.user) + ".txt", "x",
           std::string("[Job]\nUser=") + job.user + "\nDocument=doc of " + job.user + "\nHold=1\n" + job.description);
    spooler_->Pump();
  }
  // Position must be i + 1 and fields must match job by job, so a job showing a neighbour's
  // datatype, user or DEVMODE fails here.
  const auto check = [&](const std::vector<JobInfo2>& jobs) {
    ASSERT_EQ(jobs.size(), std::size(kJobs));
    for (size_t i = 0; i < jobs.size(); ++i) {
      SCOPED_TRACE(kJobs[i].user);
      EXPECT_EQ(jobs[i].UserName, kJobs[i].user);
      EXPECT_EQ(jobs[i].NotifyName, kJobs[i].user);
      EXPECT_EQ(jobs[i].Document, std::string("doc of ") + kJobs[i].user);
      EXPECT_EQ(jobs[i].Datatype, kJobs[i].datatype);
      EXPECT_EQ(jobs[i].PrinterName, "Laser");
      EXPECT_EQ(jobs[i].DriverName, "HP Universal");
      EXPECT_EQ(jobs[i].Position, i + 1);
      ASSERT_EQ(jobs[i].devMode.has_value(), kJobs[i].color != 0);
      if (jobs[i].devMode) {
        EXPECT_EQ(jobs[i].devMode->color, kJobs[i].color);
      }
    }
  };
  check(Jobs(*Open("Laser")));
  // The restart rebuilds the same queue from the spool files, and the same check must hold.
  spooler_.reset();
  Make(kTwoQueues);
  check(Jobs(*Open("Laser")));
}

// On Plotter, job 1 prints 2 pages in 2 s and job 2 is held and then cancelled. Each job that
// leaves gets the next history position, starting at 1.
TEST_F(SimSpoolerTest, EveryJobThatLeavesIsKeptInTheHistoryAcrossARestart) {
  Make(kTwoQueues);
  Submit("Plotter", "a.txt", "a", "[Job]\nUser=anna\nTotalPages=2\nDocument=printed\n");
  Submit("Plotter", "b.txt", "b", "[Job]\nUser=bob\nHold=1\nDocument=cancelled\n");
  spooler_->Pump();
  auto plotter = Open("Plotter");
  JobHistoryPage page;
  // An empty history gives no entries and Next 1, the position the first entry will take.
  ASSERT_TRUE(plotter->ReadJobHistory(0, 10, page));
  EXPECT_TRUE(page.Jobs.empty());
  EXPECT_EQ(page.Next, 1u);
  const auto queued = Jobs(*plotter);
  ASSERT_EQ(queued.size(), 2u);
  // The cancel happens before the Tick, so the cancelled job takes position 1 and the printed job
  // position 2.
  ASSERT_TRUE(plotter->SetJobCommand(queued[1].JobId, JobCommand::kCancel));
  Tick(3s);
  ASSERT_TRUE(Jobs(*plotter).empty());

  ASSERT_TRUE(plotter->ReadJobHistory(1, 10, page));
  ASSERT_EQ(page.Jobs.size(), 2u);
  EXPECT_EQ(page.Jobs[0].Position, 1u);
  EXPECT_EQ(page.Jobs[0].Record.Document, "cancelled");
  EXPECT_NE(page.Jobs[0].Record.Status & kJobDeleted, 0u);
  EXPECT_EQ(page.Jobs[1].Record.Document, "printed");
  EXPECT_EQ(page.Jobs[1].Record.PagesPrinted, 2u);
  EXPECT_NE(page.Jobs[1].Record.Status & kJobPrinted, 0u);
  EXPECT_EQ(page.Jobs[1].Record.Submitted, queued[0].Submitted);
  EXPECT_EQ(page.Jobs[1].Finished, clock_.Now());

  plotter.reset();
  spooler_.reset();
  Make(kTwoQueues);
  plotter = Open("Plotter");
  // a reader resumes from the position after the last entry it took
  ASSERT_TRUE(plotter->ReadJobHistory(2, 10, page));
  ASSERT_EQ(page.Jobs.size(), 1u);
  EXPECT_EQ(page.Jobs[0].Record.Document, "printed");
  EXPECT_EQ(page.First, 1u);
  EXPECT_EQ(page.Next, 3u);
  // Job 3, with no page count, prints for 1 s and enters the history at position 3.
  Submit("Plotter", "c.txt", "c", "[Job]\n");
  spooler_->Pump();
  Tick(3s);
  ASSERT_TRUE(plotter->ReadJobHistory(3, 10, page));
  ASSERT_EQ(page.Jobs.size(), 1u);
  EXPECT_EQ(page.Jobs[0].Position, 3u);
  EXPECT_EQ(page.Jobs[0].Record.JobId, 3u);
}

// One description lacks its [Job] section. The other is over 64 KiB because of 70 KiB of ';'
// filler. Both jobs belong to "unknown", whatever User they name.
TEST_F(SimSpoolerTest, AJobNobodyDescribedBelongsToNobodyKnown) {
  Make(kTwoQueues);
  Submit("Laser", "plain.txt", "x", "User=mallory\n");
  Submit("Laser", "large.txt", "x", "[Job]\nUser=mallory\n" + std::string(70 * 1024, ';') + "\n");
  spooler_->Pump();
  const auto jobs = Jobs(*Open("Laser"));
  ASSERT_EQ(jobs.size(), 2u);
  for (const JobInfo2& job : jobs) {
    SCOPED_TRACE(job.Document);
    EXPECT_EQ(job.UserName, "unknown");
  }
  const std::vector<std::string> logs = Logs();
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& l) { return l.find("larger than 64 KiB") != std::string::npos; }));
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& l) { return l.find("no [Job] section") != std::string::npos; }));
}

// Start and Stop are each called twice, showing that repeated calls are accepted.
TEST_F(SimSpoolerTest, BackgroundPumpPicksJobsUp) {
  Make(kTwoQueues);
  spooler_->Start();
  spooler_->Start();
  Submit("Laser", "bg.txt", "bg", "[Job]\n");
  auto laser = Open("Laser");
  bool seen = false;
  // The test polls up to 1000 times, 10 ms apart, because the background thread picks the job up
  // at its own pace.
  for (int i = 0; i < 1000 && !seen; ++i) {
    std::vector<JobInfo2> jobs;
    seen = laser->EnumJobs(10, jobs) && jobs.size() == 1;
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(seen);
  spooler_->Stop();
  spooler_->Stop();
}

// The pump thread on the machine's clock: it sleeps until something is due, so
// whatever it must see (an inbox job, printers.ini, a handle's command) has to wake it.
class SimSpoolerThreadTest : public ::testing::Test {
 protected:
  // printers.ini is written before the spooler exists, so the constructor finds both queues.
  void SetUp() override {
    fs::create_directories(dir_ / "sim");
    WriteIniRenamed(kQueues);
  }

  // No log function is passed, and the spooler runs on the machine's clock.
  void StartSpooler() {
    spooler_ = std::make_unique<SimSpooler>(dir_.path(), clock_);
    spooler_->Start();
  }

  void WriteIniRenamed(const std::string& ini) {
    WriteFileText(dir_ / "sim/printers.ini.new", ini);
    fs::rename(dir_ / "sim/printers.ini.new", dir_ / "sim/printers.ini");
  }

  // This overwrites the existing file in place instead of renaming a new one in, so the thread
  // must also notice a file whose contents change.
  void WriteIniInPlace(const std::string& ini) { WriteFileText(dir_ / "sim/printers.ini", ini); }

  void Submit(const std::string& queue, const std::string& name, const std::string& jobText) {
    // The data is NAME.prn with the text NAME, and the description always starts with [Job].
    testing::DropInboxJob(spooler_->InboxDir(queue), dir_.path(), name + ".prn", name, "[Job]\n" + jobText);
  }

  std::unique_ptr<PrinterHandle> Open(const std::string& queue) { return OpenQueue(*spooler_, queue); }

  static std::vector<JobInfo2> Jobs(PrinterHandle& handle) { return JobsOf(handle); }

  // Polls until pred holds; the limit only ends a test that would otherwise hang.
  static bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
    // The check runs every 5 ms until pred holds or the limit passes.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Nothing prints by itself: only the pickup is looked at.
  static constexpr const char* kQueues =
      "[Laser]\nPort=LPT1:\nStartDelay=1000\n"
      "[Plotter]\nPort=LPT2:\nStartDelay=1000\n";

  // The directory is separate from the one SimSpoolerTest uses.
  testing::TempDir dir_{"sim-thread"};
  SystemClock clock_;
  std::unique_ptr<SimSpooler> spooler_;
};

TEST_F(SimSpoolerThreadTest, InboxJobsAreTakenInAsTheyArrive) {
  // The inbox is made by hand because the job must be waiting before any spooler exists.
  fs::create_directories(dir_ / "sim/inbox/Laser");
  testing::DropInboxJob(dir_ / "sim/inbox/Laser", dir_.path(), "early.prn", "early", "[Job]\n");
  StartSpooler();
  auto laser = Open("Laser");
  auto plotter = Open("Plotter");
  EXPECT_TRUE(Eventually([&] { return Jobs(*laser).size() == 1; })) << "a job waiting before the start";
  // one after the other, each once the previous one is in: every pickup must wake the sleeping thread again
  const struct {
    const char* queue;
    PrinterHandle* handle;
    size_t after;
  } drops[] = {{"Laser", laser.get(), 2}, {"Plotter", plotter.get(), 1}, {"Laser", laser.get(), 3},
               {"Plotter", plotter.get(), 2}};
  int number = 0;
  for (const auto& drop : drops) {
    const std::string name = "job" + std::to_string(++number);
    SCOPED_TRACE(name);
    // Each drop waits so that the thread is asleep again and only the new file can wake it.
    std::this_thread::sleep_for(100ms);  // lets the thread go back to sleep first
    Submit(drop.queue, name, "TotalPages=1\n");
    EXPECT_TRUE(Eventually([&] { return Jobs(*drop.handle).size() == drop.after; }));
    // The description leaving the inbox shows the pickup finished, not just that the job appeared.
    EXPECT_TRUE(Eventually([&] { return !fs::exists(spooler_->InboxDir(drop.queue) + "/" + name + ".job"); }));
  }
}

TEST_F(SimSpoolerThreadTest, PrintersIniChangesAreFollowedAndNewInboxesWatched) {
  StartSpooler();
  // The lambda opens a fresh handle each time. It gives "(none)" when the queue cannot be opened
  // or read.
  const auto comment = [&](const std::string& queue) {
    PrinterInfo2 info;
    auto handle = Open(queue);
    return handle && handle->GetPrinter(info) ? info.Comment : std::string("(none)");
  };
  // an editor renames its copy in; a script may well write the file where it is
  const struct {
    const char* how;
    bool inPlace;
    std::string ini;
    std::vector<std::string> queues;
  } changes[] = {
      {"renamed in", false, "[Laser]\nComment=first\nStartDelay=1000\n[Added]\nStartDelay=1000\n", {"Laser", "Added"}},
      {"written in place", true, "[Laser]\nComment=second\nStartDelay=1000\n[Added]\nStartDelay=1000\n[Later]\n"
                                 "StartDelay=1000\n", {"Laser", "Added", "Later"}},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.how);
    std::this_thread::sleep_for(100ms);
    change.inPlace ? WriteIniInPlace(change.ini) : WriteIniRenamed(change.ini);
    EXPECT_TRUE(Eventually([&] { return spooler_->EnumLocalPrinters() == change.queues; }));
    // The Laser comment changes with each rewrite, showing the contents were read again and not
    // only the section list.
    EXPECT_TRUE(Eventually([&] { return comment("Laser") == (change.inPlace ? "second" : "first"); }));
    // each queue that came with the change has its inbox watched
    const std::string queue = change.queues.back();
    std::this_thread::sleep_for(100ms);
    // The last queue named in each change is the new one, and a job dropped into its inbox must be
    // picked up.
    Submit(queue, "new" + queue, "");
    auto handle = Open(queue);
    EXPECT_TRUE(Eventually([&] { return Jobs(*handle).size() == 1; })) << queue;
  }
  // an inbox folder removed is made again and watched anew
  fs::remove_all(spooler_->InboxDir("Added"));
  EXPECT_TRUE(Eventually([&] { return fs::exists(spooler_->InboxDir("Added")); }));
  std::this_thread::sleep_for(100ms);
  Submit("Added", "again", "");
  auto added = Open("Added");
  EXPECT_TRUE(Eventually([&] { return Jobs(*added).size() == 2; }));
}

// Each job needs 0.1 s plus 3 times 0.3 s, about 1 s in total, so the 1200 ms stop is longer than
// the whole job.
TEST_F(SimSpoolerThreadTest, AStoppedQueueResumedThroughAHandlePrintsFromWhereItStood) {
  // 0.1 s delay and 3 pages of 0.3 s: a pause longer than the whole job would end it
  // at once if the paused time were credited on resume
  WriteIniRenamed("[Laser]\nStartDelay=0.1\nSecondsPerPage=0.3\n");
  StartSpooler();
  auto laser = Open("Laser");
  const struct {
    const char* name;
    bool pausePrinter;
  } cases[] = {{"paused printer", true}, {"held job", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The printer case pauses before the job arrives. The held case relies on the printer being
    // resumed at the end of the first case.
    if (c.pausePrinter) {
      ASSERT_TRUE(laser->SetPrinterCommand(PrinterCommand::kPause));
    }
    Submit("Laser", std::string(c.pausePrinter ? "p" : "h"), c.pausePrinter ? "TotalPages=3\n" : "TotalPages=3\nHold=1\n");
    ASSERT_TRUE(Eventually([&] { return Jobs(*laser).size() == 1; }));
    const uint32_t id = Jobs(*laser).at(0).JobId;
    std::this_thread::sleep_for(1200ms);
    std::vector<JobInfo2> jobs = Jobs(*laser);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].PagesPrinted, 0u);
    EXPECT_EQ(jobs[0].Status & kJobPrinting, 0u);
    ASSERT_TRUE(c.pausePrinter ? laser->SetPrinterCommand(PrinterCommand::kResume)
                               : laser->SetJobCommand(id, JobCommand::kResume));
    bool printedAPage = false;
    EXPECT_TRUE(Eventually([&] {
      jobs = Jobs(*laser);
      // A page count of 1 or 2 seen in any poll proves the job printed across time after the
      // resume. A job that finished the moment it resumed would show neither.
      if (!jobs.empty() && jobs[0].PagesPrinted >= 1 && jobs[0].PagesPrinted < 3) printedAPage = true;
      return jobs.empty();
    }));
    EXPECT_TRUE(printedAPage) << "the job left without being seen printing its pages";
  }
}

}  // namespace
}  // namespace vpas::platform
