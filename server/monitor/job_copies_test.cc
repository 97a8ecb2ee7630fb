// Tests of job copies over the simulated spooler: pictures, copies to another queue, saved pairs, their printer and re-printing.
#include "server/monitor/job_copies.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <tuple>

#include "platform/shd_file.h"
#include "platform/sim/manual_clock.h"
#include "platform/sim/sim_spooler.h"
#include "server/monitor/analyse_prn.h"
#include "server/monitor/job_records.h"
#include "server/monitor/job_render_test_support.h"
#include "server/monitor/session_test_support.h"
#include "server/store/event_codes.h"
#include "tests/support/sim_inbox.h"
#include "tests/support/temp_dir.h"

namespace vpas::monitor {
namespace {

using namespace std::chrono_literals;
using platform::JobInfo2;
using platform::PrinterHandle;
using testing::EmfSpool;
using testing::JpegSize;
using testing::MakeEmf;
using testing::SessionBed;
using testing::WaitFor;
using vpas::testing::ReadFileText;
using vpas::testing::WriteFileText;
namespace fs = std::filesystem;

// Queues hold their jobs: the clock never moves past the start delay.
constexpr const char* kQueues =
    "[Laser]\nPort=IP_127.0.0.1\nStartDelay=1000\n"
    "[Copier]\nPort=IP_127.0.0.2\nStartDelay=1000\n"
    "[Pool]\nPort=LPT1:\nPooled=1\nStartDelay=1000\n";

// Bytes that differ from position to position, so a lost or doubled piece shows.
std::string Pattern(size_t size) {
  // Each byte is (i * 131 + i / 7919) & 0xFF: i = 0, 1, 2 gives 0, 131, 6. The i / 7919 term
  // shifts the pattern every 7919 bytes, so a piece that is moved by a multiple of 256 bytes still
  // differs from the original.
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 7919) & 0xFF);
  return data;
}

// Builds a local wall-clock time the way SaveStamp reads it back, so the expected stamps do not
// depend on the machine's time zone.
std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour, int minute) {
  std::tm local{};
  // std::tm counts years from 1900 and months from 0: 5 March 2007 becomes tm_year 107, tm_mon 2.
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  // -1 lets mktime decide whether daylight saving applies on that date, instead of forcing
  // standard time.
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

struct Event {
  int code, printerId, severity;
  // The defaulted comparison lets EXPECT_EQ compare a whole recorded event against an expected
  // code, printer id and severity.
  bool operator==(const Event&) const = default;
};

class JobCopiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "sim");
    fs::create_directories(work_);
    // The queue list is written under dir_/sim before the simulated spooler is built over dir_.
    WriteFileText(dir_ / "sim/printers.ini", kQueues);
    sim_ = std::make_unique<platform::SimSpooler>(dir_.path(), clock_);
  }
  void TearDown() override {
    // The session goes before the bed that made it, and both go while the spooler and clock they
    // use are still alive.
    session_.reset();
    bed_.reset();
  }

  // Each call builds a fresh JobCopies over the same spooler, clock and work directory, so no test
  // depends on state kept between operations.
  JobCopies Copies() {
    return JobCopies(JobCopyContext{
        *sim_, clock_,
        [this](int code, int printerId, int severity) {
          // The mutex guards events_, so Events() always returns a consistent copy.
          std::lock_guard lock(eventsMutex_);
          events_.push_back({code, printerId, severity});
        },
        [this] { return shuttingDown_ ? shuttingDown_() : false; }, work_});
  }
  std::vector<Event> Events() {
    std::lock_guard lock(eventsMutex_);
    return events_;
  }

  std::unique_ptr<PrinterHandle> Open(const std::string& queue) {
    std::string error;
    auto handle = sim_->OpenPrinter(queue, platform::Spooler::Access::kAll, error);
    EXPECT_TRUE(handle) << error;
    return handle;
  }
  std::vector<JobInfo2> Jobs(const std::string& queue) {
    std::vector<JobInfo2> jobs;
    Open(queue)->EnumJobs(100, jobs);
    return jobs;
  }

  // Puts a job into a queue through its inbox and returns its record.
  JobInfo2 Queue(const std::string& queue, const std::string& data, const std::string& jobText) {
    // The job count is taken before the drop, so the wait ends exactly when the new job is
    // enumerated.
    const size_t before = Jobs(queue).size();
    // The counter gives each dropped file its own name, so a second job never overwrites the first
    // one in the inbox.
    const std::string name = "job" + std::to_string(++submitted_);
    vpas::testing::DropInboxJob(sim_->InboxDir(queue), dir_.path(), name + ".prn", data, "[Job]\n" + jobText);
    EXPECT_TRUE(WaitFor([&] {
      sim_->Pump();
      return Jobs(queue).size() > before;
    }));
    const std::vector<JobInfo2> jobs = Jobs(queue);
    // The new job is taken to be the last one enumerated; an empty record comes back when none
    // appeared in time.
    return jobs.empty() ? JobInfo2{} : jobs.back();
  }
  // The spool file of a job of a queue without pooled names.
  std::string SpoolPathOf(uint32_t jobId) { return sim_->SpoolDir() + "/" + platform::SpoolFileName(jobId); }

  // A running session on Laser.
  AnalysePrn& StartSession() {
    bed_ = std::make_unique<SessionBed>(*sim_, clock_, dir_ / "db.sqlite");
    session_ = bed_->NewSession("Laser");
    // The lookup must be running before the tests wait for the session's live count and status
    // text.
    EXPECT_TRUE(session_->StartLookup(false));
    return *session_;
  }
  bool LaserPaused() {
    platform::PrinterInfo2 info;
    // Reads the queue's status bit directly from the spooler, independent of the session's own
    // status text.
    return Open("Laser")->GetPrinter(info) && (info.Status & platform::kPrinterPaused) != 0;
  }

  vpas::testing::TempDir dir_{"jobcopies"};
  const std::string work_ = dir_ / "work";
  // The clock starts on 5 March 2007 at 14:07, which is why saved copies without a target end in
  // "_532007_147".
  platform::ManualClock clock_{LocalTime(2007, 3, 5, 14, 7)};
  std::unique_ptr<platform::SimSpooler> sim_;
  std::unique_ptr<SessionBed> bed_;
  std::unique_ptr<AnalysePrn> session_;
  std::function<bool()> shuttingDown_;
  std::mutex eventsMutex_;
  std::vector<Event> events_;  // guarded by eventsMutex_
  int submitted_ = 0;
};

// ---- pictures -----------------------------------------------------------------

TEST_F(JobCopiesTest, RenderJobToJpegDrawsTheFirstPageAndDeletesTheInputOnSuccess) {
  const std::string postScript = ReadFileText(VPAS_TESTDATA_DIR "/ps/render-3pages.ps");
  ASSERT_FALSE(postScript.empty());
  const std::string emf = EmfSpool({MakeEmf(200, 100), MakeEmf(40, 40)});
  const struct {
    const char* name;
    std::string data;
    bool isNotEmf;
    bool ok;
    // 200 x 100 points at 96 dpi is 200 * 96 / 72 = 266.7 and 100 * 96 / 72 = 133.3, giving 267 x
    // 133 pixels.
    std::pair<int, int> size;  // page 1 of the PostScript is 200 x 100 points, at 96 dpi
  } cases[] = {
      {"PostScript through Ghostscript", postScript, true, true, {267, 133}},
      {"EMF page 1 drawn at the metafile's size", emf, false, true, {200, 100}},
      {"no EMF page in PostScript: Ghostscript", postScript, false, true, {267, 133}},
      {"EMF page beyond the end: Ghostscript, which fails", emf.substr(0, 100), false, false, {}},
      {"EMF data through Ghostscript only", emf, true, false, {}},
      {"garbage", std::string(3000, '\x9C'), true, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the same input name, so the .emf twin and the .jpg picture have fixed names
    // to check and remove.
    const std::string input = work_ + "/00042.SPL";
    WriteFileText(input, c.data);
    EXPECT_EQ(Copies().RenderJobToJpeg(input, c.isNotEmf), c.ok);
    // The EMF twin is deleted whether the conversion succeeds or fails.
    EXPECT_FALSE(fs::exists(work_ + "/00042.emf"));
    if (c.ok) {
      const std::string jpeg = ReadFileText(work_ + "/00042.jpg");
      ASSERT_GT(jpeg.size(), 3u);
      // A JPEG file starts with the bytes FF D8 FF.
      EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
      EXPECT_EQ(JpegSize(jpeg), c.size);
      EXPECT_FALSE(fs::exists(input));
    } else {
      // A failed conversion leaves the input byte for byte as it was, for the caller to deal with.
      EXPECT_EQ(ReadFileText(input), c.data);  // the input stays for the caller
    }
    // Cleaning up after each case keeps a leftover picture from passing the next case.
    fs::remove(input);
    fs::remove(work_ + "/00042.jpg");
  }
  // In both names nothing comes before the four-character extension of the file name, so no
  // picture path can be formed and the call returns false.
  EXPECT_FALSE(Copies().RenderJobToJpeg(".SPL", true));
  EXPECT_FALSE(Copies().RenderJobToJpeg(work_ + "/.SPL", true));
}

// ---- copies to another queue ------------------------------------------------------

TEST_F(JobCopiesTest, SendJobCopyArrivesWithTheOriginalsPagesNameTypeAndData) {
  const struct {
    const char* name;
    const char* queue;
    size_t bytes;
    const char* jobText;
    bool markChecked;
    bool deleteAfter;
    uint32_t pages;
  } cases[] = {
      {"3 pages, several write pieces", "Laser", (3 << 20) + 17, "Document=Report\nTotalPages=3\n", false, false, 3},
      {"checked record read back, original cancelled", "Laser", 5000,
       "Document=Memo\nDatatype=TEXT\nTotalPages=2\n", true, true, 2},
      {"no page count: one data page", "Laser", 100, "Document=Note\nTotalPages=0\n", false, false, 1},
      {"pooled spool name", "Pool", 700, "Document=Pooled\nTotalPages=4\n", false, false, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = Pattern(c.bytes);
    JobInfo2 job = Queue(c.queue, data, std::string("User=ann\n") + c.jobText);
    const JobInfo2 original = job;
    // The checked mark in Datatype forces SendJobCopy to read the real record back from the source
    // queue.
    if (c.markChecked) job.Datatype = kCheckedMark;
    std::string marker = "*";
    // The pooled case runs last, so the earlier cases find no FP file and pass "*", which names
    // the file by job number.
    for (const auto& entry : fs::directory_iterator(sim_->SpoolDir())) {
      if (entry.path().filename().string().rfind("FP", 0) == 0 && entry.path().extension() == ".SPL") {
        marker = entry.path().filename().string();
      }
    }
    auto source = Open(c.queue);
    const size_t copiesBefore = Jobs("Copier").size();

    ASSERT_TRUE(Copies().SendJobCopy(job, "Copier", c.deleteAfter, marker, *source, 7, sim_->SpoolDir()));

    const std::vector<JobInfo2> copies = Jobs("Copier");
    ASSERT_EQ(copies.size(), copiesBefore + 1);
    const JobInfo2& copy = copies.back();
    EXPECT_EQ(copy.TotalPages, c.pages);
    EXPECT_EQ(copy.Document, original.Document);
    EXPECT_EQ(copy.Datatype, original.Datatype);
    // The copy must have finished spooling, which shows its document was closed and not left open
    // or cancelled.
    EXPECT_EQ(copy.Status & platform::kJobSpooling, 0u);
    EXPECT_TRUE(ReadFileText(SpoolPathOf(copy.JobId)) == data);
    // The caller's record ends with the mark it came in with, not the record that was read back.
    EXPECT_EQ(job.Datatype, c.markChecked ? kCheckedMark : original.Datatype);
    bool originalQueued = false;
    for (const JobInfo2& queued : Jobs(c.queue)) originalQueued |= queued.JobId == original.JobId;
    // The original stays queued unless deleteAfter asked for it to be cancelled.
    EXPECT_EQ(originalQueued, !c.deleteAfter);
  }
  EXPECT_TRUE(Events().empty());
}

TEST_F(JobCopiesTest, SendJobCopyFailuresWriteEvent19AndLeaveNoCopy) {
  JobInfo2 queued = Queue("Laser", "data", "User=ann\nTotalPages=2\n");
  JobInfo2 emptied = Queue("Laser", "more data", "User=ann\nTotalPages=1\n");
  // Truncating the spool file keeps the job queued while its data is gone.
  WriteFileText(SpoolPathOf(emptied.JobId), "");
  const std::string looseDir = dir_ / "loose";
  fs::create_directories(looseDir);
  WriteFileText(looseDir + "/handed-in.SPL", "loose data");
  JobInfo2 loose;  // a file handed in by name: job id 0
  loose.Document = "Loose";
  // With job id 0 and the checked mark, the read-back looks for a job that the Laser queue does
  // not have.
  loose.Datatype = kCheckedMark;

  const struct {
    const char* name;
    JobInfo2 job;
    std::string target;
    std::string fileName;
    std::string spoolDir;
  } cases[] = {
      {"spool file missing", queued, "Copier", "*", dir_ / "nowhere"},
      {"spool file empty", emptied, "Copier", "*", sim_->SpoolDir()},
      {"target queue unknown", queued, "Nowhere", "*", sim_->SpoolDir()},
      {"checked record of a job the queue does not have", loose, "Copier", "handed-in.SPL", looseDir},
  };
  auto source = Open("Laser");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t eventsBefore = Events().size();
    JobInfo2 job = c.job;
    // deleteAfter is true in every failure case, so the job count at the end also shows that a
    // failed copy cancels no original.
    EXPECT_FALSE(Copies().SendJobCopy(job, c.target, true, c.fileName, *source, 7, c.spoolDir));
    ASSERT_EQ(Events().size(), eventsBefore + 1);
    EXPECT_EQ(Events().back(), (Event{store::kEventSpoolFilesUnusable, 7, store::kSeverityWarning}));
    // The mark is restored on failure too.
    EXPECT_EQ(job.Datatype, c.job.Datatype);
  }
  EXPECT_TRUE(Jobs("Copier").empty());
  EXPECT_EQ(Jobs("Laser").size(), 2u);  // nothing was cancelled

  // the same file with a known data type is sent by its name
  loose.Datatype = "RAW";
  // With a known data type nothing needs to be read back, so a file handed in by name is copied
  // even though its job id is 0.
  ASSERT_TRUE(Copies().SendJobCopy(loose, "Copier", false, "handed-in.SPL", *source, 7, looseDir));
  ASSERT_EQ(Jobs("Copier").size(), 1u);
  EXPECT_EQ(ReadFileText(SpoolPathOf(Jobs("Copier")[0].JobId)), "loose data");
}

// ---- saved pairs ----------------------------------------------------------------

TEST_F(JobCopiesTest, PrintSavedSpoolFileUsesTheShadowFilesNameTypeAndPages) {
  // Three %%Page comments, so counting the data gives 3 pages.
  const std::string postScript = "%!PS\n%%Page: 1 1\nshowpage\n%%Page: 2 2\nshowpage\n%%Page: 3 3\nshowpage\n";
  const struct {
    const char* name;
    const char* file;
    const char* shadowFile;  // nullptr: the name this system gives it
    std::string data;
    const char* datatype;
    uint32_t shadowPages;
    uint32_t pages;
  } cases[] = {
      {"pages from the shadow file", "saved.SPL", nullptr, Pattern(70000), "RAW", 4, 4},
      {"pages 0: counted in the data", "counted.SPL", nullptr, postScript, "RAW", 0, 3},
      {"pages 0 and no count: one page", "emf.SPL", nullptr, "EMF data", "NT EMF 1.008", 0, 1},
      {"all bits set is unknown: counted in the data", "unknown.SPL", nullptr, postScript, "RAW", 0xFFFFFFFFu, 3},
      {"pair made elsewhere, extensions in other cases", "mixed.spl", "mixed.SHD", "abc", "TEXT", 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = work_ + "/" + c.file;
    WriteFileText(path, c.data);
    JobInfo2 record;
    record.Document = std::string("Document ") + c.name;
    record.Datatype = c.datatype;
    record.PrinterName = "Laser";
    record.TotalPages = c.shadowPages;
    const std::string shadowPath = c.shadowFile ? work_ + "/" + c.shadowFile : platform::ShadowPathOf(path);
    ASSERT_TRUE(platform::TSHDFileDataStore(shadowPath, "127.0.0.1", record).Ok());

    ASSERT_TRUE(Copies().PrintSavedSpoolFile("Copier", path));
    const JobInfo2 copy = Jobs("Copier").back();
    EXPECT_EQ(copy.TotalPages, c.pages);
    EXPECT_EQ(copy.Document, record.Document);
    EXPECT_EQ(copy.Datatype, c.datatype);
    EXPECT_TRUE(ReadFileText(SpoolPathOf(copy.JobId)) == c.data);
  }

  const size_t jobs = Jobs("Copier").size();
  WriteFileText(work_ + "/alone.SPL", "no shadow file");
  WriteFileText(work_ + "/garbage.SPL", "data");
  WriteFileText(work_ + "/garbage.SHD", "not a shadow file at all");
  const struct {
    const char* name;
    std::string printer;
    std::string path;
  } failures[] = {
      {"no shadow file", "Copier", work_ + "/alone.SPL"},
      {"unreadable shadow file", "Copier", work_ + "/garbage.SPL"},
      {"no spool file", "Copier", work_ + "/gone.SPL"},
      {"unknown printer", "Nowhere", work_ + "/saved.SPL"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Copies().PrintSavedSpoolFile(c.printer, c.path));
  }
  // None of the failures leaves a job in Copier.
  EXPECT_EQ(Jobs("Copier").size(), jobs);
}

TEST_F(JobCopiesTest, SavedFilePrinterReadsTheShadowFile) {
  JobInfo2 record;
  record.PrinterName = "Laser";
  WriteFileText(work_ + "/a.SPL", "x");
  ASSERT_TRUE(platform::TSHDFileDataStore(work_ + "/a.SHD", "", record).Ok());
  WriteFileText(work_ + "/b.SPL", "x");
  // 200 bytes that do not form a shadow file: the printer question answers empty rather than
  // failing.
  WriteFileText(work_ + "/b.SHD", std::string(200, '\x01'));
  WriteFileText(work_ + "/c.SPL", "x");
  EXPECT_EQ(JobCopies::SavedFilePrinter(work_ + "/a.SPL"), "Laser");
  EXPECT_EQ(JobCopies::SavedFilePrinter(work_ + "/b.SPL"), "");
  EXPECT_EQ(JobCopies::SavedFilePrinter(work_ + "/c.SPL"), "");
  EXPECT_EQ(JobCopies::SavedFilePrinter(work_ + "/missing.SPL"), "");
}

// ---- saving a queued job -----------------------------------------------------------

TEST(SaveStamp, DayMonthYearHourMinuteWithoutLeadingZeros) {
  const struct {
    std::tuple<int, int, int, int, int> when;  // year, month, day, hour, minute
    const char* stamp;
  } cases[] = {
      {{2007, 3, 5, 14, 7}, "532007_147"},
      {{2024, 12, 31, 23, 59}, "31122024_2359"},
      {{2000, 1, 1, 0, 0}, "112000_00"},
      {{2019, 10, 9, 9, 30}, "9102019_930"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamp);
    const auto [year, month, day, hour, minute] = c.when;
    EXPECT_EQ(SaveStamp(LocalTime(year, month, day, hour, minute)), c.stamp);
  }
}

TEST_F(JobCopiesTest, SaveJobCopyWithATargetHoldsThePrinterAndWritesThePair) {
  // Two full 1 MiB pieces plus 5 bytes, so the saved copy is read in more than one piece.
  const std::string data = Pattern((2 << 20) + 5);
  JobInfo2 job = Queue("Laser", data, "User=ann\nMachine=PC1\nDocument=Report\nDatatype=TEXT\nTotalPages=5\n");
  AnalysePrn& session = StartSession();
  ASSERT_TRUE(WaitFor([&] {
    sim_->Pump();
    // The session must list the job and show "Ready", so the printer counts as not paused when the
    // save begins.
    return session.GetLiveCount() == 1 && session.GetStatusText() == "Ready";
  }));
  job.Datatype = kCheckedMark;
  // the read attempts ask whether the server stops: that is when the printer must be held
  std::atomic<int> heldReads{0};
  shuttingDown_ = [&] {
    // shuttingDown is asked during the read attempts, so a call made while Laser is paused shows
    // that the read happened while the printer was held.
    heldReads += LaserPaused() ? 1 : 0;
    return false;
  };

  const std::string target = work_ + "/kept.spl";
  EXPECT_EQ(Copies().SaveJobCopy(&session, sim_->SpoolDir(), job, "*", "Laser", target, nullptr), 0);
  EXPECT_GT(heldReads, 0);
  // The printer is resumed after the read, because it was not paused before.
  EXPECT_FALSE(LaserPaused());
  EXPECT_TRUE(ReadFileText(target) == data);
  EXPECT_EQ(job.Datatype, kCheckedMark);

  // ShadowPathOf keeps the case of the extension: kept.spl gives kept.shd, and again.SPL gives
  // again.SHD below.
  const std::string shadowPath = work_ + "/kept.shd";
  ASSERT_TRUE(fs::exists(shadowPath));
  const platform::TSHDFileDataProvider shadow(shadowPath, fs::file_size(shadowPath));
  ASSERT_EQ(shadow.ErrorText, "");
  EXPECT_EQ(shadow.OutputFile, "127.0.0.1");
  EXPECT_EQ(shadow.PrinterName, "Laser");
  EXPECT_EQ(shadow.Owner, "ann");
  EXPECT_EQ(shadow.Document, "Report");
  EXPECT_EQ(shadow.Datatype, "TEXT");
  EXPECT_EQ(shadow.Pages, 5u);
  EXPECT_EQ(shadow.JobId, job.JobId);
  // the saved pair is what re-printing and the printer question read
  EXPECT_EQ(JobCopies::SavedFilePrinter(target), "Laser");

  // a printer paused already stays paused
  ASSERT_TRUE(session.PausePrinter());
  ASSERT_TRUE(WaitFor([&] {
    sim_->Pump();
    return session.GetStatusText() == "Paused";
  }));
  EXPECT_EQ(Copies().SaveJobCopy(&session, sim_->SpoolDir(), job, "*", "Laser", work_ + "/again.SPL", nullptr), 0);
  // The status text already said "Paused", so SaveJobCopy neither pauses the printer nor resumes
  // it.
  EXPECT_TRUE(LaserPaused());
  EXPECT_TRUE(fs::exists(work_ + "/again.SHD"));
}

TEST_F(JobCopiesTest, SaveJobCopyWithoutATargetNamesTheCopyAfterTheUserAndKeepsItInTheWorkDirectory) {
  const struct {
    const char* user;
    const char* prefix;
  } cases[] = {
      {"ann", "ann"},
      {"../../etc/passwd", "_.._etc_passwd"},
      {".hidden", "hidden"},
      {"...", ""},
      {"", ""},
      {"DOMAIN\\bob", "DOMAIN_bob"},
      {"line\nbreak", "line_break"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    // The directory is emptied for each case: "..." and "" give the same name and would otherwise
    // find each other's copy.
    fs::remove_all(work_);
    fs::create_directories(work_);
    JobInfo2 job = Queue("Laser", "saved data", "User=x\nDocument=Doc\n");
    job.UserName = c.user;
    ASSERT_EQ(Copies().SaveJobCopy(nullptr, sim_->SpoolDir(), job, "*", "Laser", "", nullptr), 0);
    const std::string base = work_ + "/" + c.prefix + "_532007_147";
    EXPECT_EQ(ReadFileText(base + ".SPL"), "saved data");
    ASSERT_TRUE(fs::exists(base + ".SHD"));
    const platform::TSHDFileDataProvider shadow(base + ".SHD", fs::file_size(base + ".SHD"));
    // Only the file name is cleaned; the shadow file keeps the user name as given.
    EXPECT_EQ(shadow.Owner, c.user);
    EXPECT_EQ(shadow.OutputFile, "");  // no session, no device address
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(work_)) names.insert(entry.path().filename().string());
    // Exactly the copy and its shadow file: no temporary file and no second copy are left.
    EXPECT_EQ(names.size(), 2u);
  }
  // No copy escaped the work directory through "..".
  EXPECT_FALSE(fs::exists(dir_ / "etc"));
}

TEST_F(JobCopiesTest, SaveJobCopyResults) {
  JobInfo2 job = Queue("Laser", "data", "User=ann\nDatatype=TEXT\n");
  JobInfo2 checked = job;
  checked.Datatype = kCheckedMark;
  const struct {
    const char* name;
    JobInfo2 job;
    std::string spoolDir;
    std::string printer;
    std::string target;
    bool stopping;
    int result;
    const char* datatype;  // the saved shadow file's, when saved
  } cases[] = {
      {"saved", job, sim_->SpoolDir(), "Laser", work_ + "/one.SPL", false, 0, "TEXT"},
      {"checked record read back through the printer name", checked, sim_->SpoolDir(), "Laser",
       work_ + "/two.SPL", false, 0, "TEXT"},
      {"spool file not found", job, dir_ / "nowhere", "Laser", work_ + "/three.SPL", false, 1, nullptr},
      {"target directory missing", job, sim_->SpoolDir(), "Laser", work_ + "/no/four.SPL", false, 2, nullptr},
      {"server stopping: no read", job, sim_->SpoolDir(), "Laser", work_ + "/five.SPL", true, 2, nullptr},
      {"checked record, printer unknown", checked, sim_->SpoolDir(), "Nowhere", work_ + "/six.SPL", false, 2,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shuttingDown_ = [&] { return c.stopping; };
    JobInfo2 record = c.job;
    EXPECT_EQ(Copies().SaveJobCopy(nullptr, c.spoolDir, record, "*", c.printer, c.target, nullptr), c.result);
    // In every case, including each failure, the record ends with the mark it came in with.
    EXPECT_EQ(record.Datatype, c.job.Datatype);
    if (c.result == 0) {
      const std::string shadowPath = platform::ShadowPathOf(c.target);
      const platform::TSHDFileDataProvider shadow(shadowPath, fs::file_size(shadowPath));
      EXPECT_EQ(shadow.Datatype, c.datatype);
    } else {
      // A failed save leaves nothing under the target name.
      EXPECT_FALSE(fs::exists(c.target));
    }
  }
  // nothing half-written stays behind
  for (const auto& entry : fs::directory_iterator(work_)) {
    // The temporary files that saves write beside their targets begin with ".vpas-save", and none
    // may remain after the saves.
    EXPECT_EQ(entry.path().filename().string().rfind(".vpas-save", 0), std::string::npos) << entry.path();
  }
}

// ---- PostScript question ---------------------------------------------------------

TEST_F(JobCopiesTest, JobIsPostScriptReadsTheJobNumberFileOfAStarMarker) {
  Queue("Laser", "%!PS-Adobe-3.0\n%%BeginProlog\n%%EndProlog\nshowpage\n", "User=ann\n");
  Queue("Laser", "\x1b%-12345X@PJL\nplain PCL", "User=bob\n");
  AnalysePrn& session = StartSession();
  ASSERT_TRUE(WaitFor([&] {
    sim_->Pump();
    return session.GetLiveCount() == 2;
  }));
  // "*" names each slot's file by its job number.
  session.SetSpoolName(1, "*");
  session.SetSpoolName(2, "*");
  EXPECT_TRUE(JobCopies::JobIsPostScript(session, 1));
  EXPECT_FALSE(JobCopies::JobIsPostScript(session, 2));
  // Slot 3 holds no job, and an empty slot counts as not PostScript.
  EXPECT_FALSE(JobCopies::JobIsPostScript(session, 3));
  // a pooled marker names the file whatever the job number
  fs::copy_file(SpoolPathOf(session.LiveJobId(1)), sim_->SpoolDir() + "/FP00077.SPL");
  session.SetSpoolName(2, "FP00077.SPL");
  EXPECT_TRUE(JobCopies::JobIsPostScript(session, 2));
}

}  // namespace
}  // namespace vpas::monitor
