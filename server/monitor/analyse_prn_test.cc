// Tests of one printer session: its texts, and its thread end to end against a scripted queue and the simulated spooler.
#include "server/monitor/analyse_prn.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/sim/fake_spooler.h"
#include "platform/sim/manual_clock.h"
#include "server/monitor/device_poller.h"
#include "server/monitor/fill_page_counts.h"
#include "server/monitor/session_test_support.h"
#include "server/store/event_codes.h"
#include "tests/support/temp_dir.h"

namespace vpas::monitor {
namespace {

using namespace std::chrono_literals;
using platform::JobInfo2;
using platform::SystemTime;
using testing::SessionBed;
using testing::WaitFor;

// ---- texts ------------------------------------------------------------------

TEST(SessionTexts, JobStatusText) {
  // Each case pairs a job status word with the text it must give. Set bits are named in ascending
  // bit order and joined by " - ". For example 0x800|0x80|0x2 names 0x2 (Error), then 0x80
  // (Printed), then 0x800 (Restarting). A word with no named bit gives the empty text, as both 0
  // and 0x100 show.
  const struct {
    uint32_t flags;
    const char* text;
  } cases[] = {
      {0, ""},
      {0x1, "Paused"},
      {0x10, "Printing"},
      {0x20, "Off line"},
      {0x40, "Out of Paper"},
      {0x11, "Paused - Printing"},
      {0x800 | 0x80 | 0x2, "Error - Printed - Restarting"},
      {0x100, ""},  // Deleted has no text
      {0x8 | 0x4, "Deleting - Spooling"},
  };
  // SCOPED_TRACE prints the flags of a failing case, so one failure points at its own row of the
  // table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(AnalysePrn::JobStatusText(c.flags), c.text);
  }
}

// Printer status texts are also joined by " - ", but their order is not by bit value: 0x88 puts
// 0x80 (Off Line) before 0x8 (Paper Jam), while 0x10000|0x2 puts 0x2 (Error) first. The table pins
// each order case by case. A word whose bits all lack a text falls back to "Ready", the same as 0.
TEST(SessionTexts, PrinterStatusText) {
  const struct {
    uint32_t flags;
    const char* text;
  } cases[] = {
      {0, "Ready"},
      {0x1, "Paused"},
      {0x80, "Off Line"},
      {0x88, "Off Line - Paper Jam"},
      {0x1 | 0x4, "Pending Deletion - Paused"},
      {0x400000 | 0x200, "Printer Busy - Door Open"},
      {0x10000 | 0x2, "Error - Warming Up"},
      {0x100000, "User Intervention required"},
      {0x40000000, "Ready"},  // a bit without a text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(AnalysePrn::PrinterStatusText(c.flags), c.text);
  }
}

// Zero has a wording of its own; any other count is printed as a bare number, with no limit, as
// 250 shows.
TEST(SessionTexts, QueueText) {
  EXPECT_EQ(AnalysePrn::QueueTextOf(0), "No document(s) in the queue");
  EXPECT_EQ(AnalysePrn::QueueTextOf(1), "1 document(s) in queue");
  EXPECT_EQ(AnalysePrn::QueueTextOf(250), "250 document(s) in queue");
}

// The local time is UTC minus the bias, and only whole hours of the bias count, with the part
// below an hour dropped. For -330 the session adds 5 hours: 23:30 on Sunday 31 March becomes 04:30
// on Monday 1 April, and the day of the week follows. For 210 it subtracts 3 hours, giving 20:30
// on the same day.
TEST(SessionTexts, SubmittedTakesOffTheStandardBiasInWholeHours) {
  // The fields follow the SYSTEMTIME order: year, month, day of week, day, hour, minute, second,
  // milliseconds.
  const SystemTime utc{2024, 3, 0, 31, 23, 30, 15, 250};
  const struct {
    int bias;  // minutes, UTC = local + bias
    SystemTime local;
  } cases[] = {
      {0, {2024, 3, 0, 31, 23, 30, 15, 250}},
      {-60, {2024, 4, 1, 1, 0, 30, 15, 250}},     // UTC+1 crosses into April, a Monday
      {300, {2024, 3, 0, 31, 18, 30, 15, 250}},   // UTC-5
      {-330, {2024, 4, 1, 1, 4, 30, 15, 250}},    // UTC+5:30 counts 5 hours
      {210, {2024, 3, 0, 31, 20, 30, 15, 250}},   // UTC-3:30 counts 3 hours
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bias);
    EXPECT_EQ(AnalysePrn::SubmittedToLocal(utc, c.bias), c.local);
  }
  // An all-zero time means "no time", so it comes back unchanged whatever the bias. It must not be
  // shifted by an hour into a false date.
  EXPECT_EQ(AnalysePrn::SubmittedToLocal(SystemTime{}, -60), SystemTime{});
}

// ---- a queue the test scripts ----------------------------------------------

// One queue whose jobs and status the test sets; every change signals the
// notifications open on it, unless made quietly.
class ScriptedSpooler final : public platform::Spooler {
 public:
  // Appends a job to the queue. With signal false the change stays invisible to notifications, and
  // only a later enumeration can find it.
  void Add(JobInfo2 job, bool signal = true) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (signal) SignalLocked();
  }
  // Applies fn to every job carrying the id. An unknown id changes nothing, yet it still signals
  // when signal is true.
  void Update(uint32_t jobId, const std::function<void(JobInfo2&)>& fn, bool signal = true) {
    std::lock_guard lock(mutex_);
    for (JobInfo2& job : jobs_) {
      if (job.JobId == jobId) fn(job);
    }
    if (signal) SignalLocked();
  }
  // Removes every job with the id. A quiet finish lets a test make a job vanish without any
  // notification round reporting it.
  void Finish(uint32_t jobId, bool signal = true) {
    std::lock_guard lock(mutex_);
    std::erase_if(jobs_, [&](const JobInfo2& job) { return job.JobId == jobId; });
    if (signal) SignalLocked();
  }
  // A status change always signals. This is the tests' way of forcing a visible round.
  void SetStatus(uint32_t status) {
    std::lock_guard lock(mutex_);
    status_ = status;
    SignalLocked();
  }
  // Gone: the queue cannot be opened, read or enumerated, but its open
  // notification neither fails nor signals.
  void SetGone(bool gone) {
    std::lock_guard lock(mutex_);
    gone_ = gone;
  }
  // Takes mutex_ itself, so it must not be called while mutex_ is already held.
  bool Gone() {
    std::lock_guard lock(mutex_);
    return gone_;
  }

  std::unique_ptr<platform::PrinterHandle> OpenPrinter(const std::string& name, Access, std::string& error) override;
  // Only "Laser" is ever listed. OpenPrinter refuses every other name.
  std::vector<std::string> EnumLocalPrinters() override { return {"Laser"}; }
  std::string PrintServerSpoolDir(const std::string&) override { return {}; }
  std::string TcpPortAddress(const std::string&, const std::string&) override { return {}; }

  // The state one open notification waits on. SignalLocked sets dirty and FindNext clears it. Wake
  // sets woken, and Wait clears it when it returns kWoken.
  struct Watch {
    bool dirty = false;
    bool woken = false;
  };

  // The members are public because ScriptedNotification, ScriptedHandle and the tests take mutex_
  // and read the vectors directly. Every vector below needs mutex_ held.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<JobInfo2> jobs_;  // guarded by mutex_
  uint32_t status_ = 0;         // guarded by mutex_
  bool gone_ = false;           // guarded by mutex_
  std::vector<platform::PrinterCommand> commands_;  // guarded by mutex_
  // Raw pointers into notifications that are still alive. Each notification adds its own watch in
  // its constructor and removes it in its destructor, so no dangling entry stays after it goes.
  std::vector<Watch*> watches_;  // guarded by mutex_

 private:
  // The caller must hold mutex_. Every watch is marked dirty before notify_all, so each waiter's
  // predicate sees the change when it wakes.
  void SignalLocked() {
    for (Watch* watch : watches_) watch->dirty = true;
    changed_.notify_all();
  }
};

// A change notification on the scripted queue. Wait blocks on the spooler's condition variable,
// and FindNext reports the queue's whole current state rather than the changes since the last
// call.
class ScriptedNotification final : public platform::ChangeNotification {
 public:
  // Holds a reference to the spooler and a pointer to its own watch in the spooler's list, so the
  // spooler must outlive every notification it hands out.
  explicit ScriptedNotification(ScriptedSpooler& spooler) : spooler_(spooler) {
    std::lock_guard lock(spooler_.mutex_);
    spooler_.watches_.push_back(&watch_);
  }
  ~ScriptedNotification() override {
    std::lock_guard lock(spooler_.mutex_);
    std::erase(spooler_.watches_, &watch_);
  }
  // Waits on a predicate, so spurious wake-ups are absorbed. A watch that is both woken and dirty
  // returns kWoken first and keeps dirty set, so the next Wait returns kSignalled at once.
  WaitResult Wait(std::optional<std::chrono::milliseconds> timeout) override {
    std::unique_lock lock(spooler_.mutex_);
    auto ready = [this] { return watch_.dirty || watch_.woken; };
    if (timeout) {
      // wait_for with a predicate returns false only if the predicate still fails when the
      // time-out ends.
      if (!spooler_.changed_.wait_for(lock, *timeout, ready)) return WaitResult::kTimedOut;
    } else {
      spooler_.changed_.wait(lock, ready);
    }
    if (watch_.woken) {
      watch_.woken = false;
      return WaitResult::kWoken;
    }
    return WaitResult::kSignalled;
  }
  void Wake() override {
    std::lock_guard lock(spooler_.mutex_);
    watch_.woken = true;
    spooler_.changed_.notify_all();
  }
  // Clears dirty before building the reply, so a change made after this call signals again. Each
  // call gives printer items with id 0, then four texts and four numbers per job, and it always
  // succeeds.
  bool FindNext(uint32_t& changeWord, bool, platform::NotifyInfo& info) override {
    std::lock_guard lock(spooler_.mutex_);
    watch_.dirty = false;
    changeWord = 0x400;
    info = platform::NotifyInfo{};
    // Builds a numeric item for a printer or a job field and appends it to the reply.
    auto number = [&](platform::NotifyType type, uint16_t field, uint32_t id, uint32_t value) {
      platform::NotifyItem item;
      item.type = type;
      item.field = field;
      item.id = id;
      item.number = value;
      info.items.push_back(item);
    };
    // Text items leave the type at its default and carry only the field, the job id and the
    // string.
    auto text = [&](uint16_t field, uint32_t id, const std::string& value) {
      platform::NotifyItem item;
      item.field = field;
      item.id = id;
      item.text = value;
      info.items.push_back(item);
    };
    number(platform::NotifyType::kPrinter, platform::kPrinterFieldStatus, 0, spooler_.status_);
    // The job count is reported in every round. A job added and finished between two rounds
    // therefore shows neither in the list nor as a change in this count.
    number(platform::NotifyType::kPrinter, platform::kPrinterFieldCJobs, 0,
           static_cast<uint32_t>(spooler_.jobs_.size()));
    for (const JobInfo2& job : spooler_.jobs_) {
      text(platform::kJobFieldMachineName, job.JobId, job.MachineName);
      text(platform::kJobFieldUserName, job.JobId, job.UserName);
      text(platform::kJobFieldDocument, job.JobId, job.Document);
      text(platform::kJobFieldDatatype, job.JobId, job.Datatype);
      number(platform::NotifyType::kJob, platform::kJobFieldStatus, job.JobId, job.Status);
      number(platform::NotifyType::kJob, platform::kJobFieldTotalPages, job.JobId, job.TotalPages);
      number(platform::NotifyType::kJob, platform::kJobFieldPagesPrinted, job.JobId, job.PagesPrinted);
      number(platform::NotifyType::kJob, platform::kJobFieldTotalBytes, job.JobId, job.Size);
    }
    return true;
  }

 private:
  ScriptedSpooler& spooler_;
  ScriptedSpooler::Watch watch_;  // guarded by spooler_.mutex_
};

// A handle on the scripted queue. Reads go to the spooler's shared state under its mutex. Printer
// commands are recorded, job commands and priorities are accepted and ignored, and printing calls
// all fail.
class ScriptedHandle final : public platform::PrinterHandle {
 public:
  explicit ScriptedHandle(ScriptedSpooler& spooler) : spooler_(spooler) {}
  bool GetPrinter(platform::PrinterInfo2& out) override {
    std::lock_guard lock(spooler_.mutex_);
    if (spooler_.gone_) return false;
    out.PrinterName = "Laser";
    // The "IP_" port form that the device poll test expects to be resolved to 10.1.2.3.
    out.PortName = "IP_10.1.2.3";
    out.Status = spooler_.status_;
    out.cJobs = static_cast<uint32_t>(spooler_.jobs_.size());
    return true;
  }
  // Copies at most maxJobs jobs from the front. For example, with 3 jobs queued and maxJobs 2,
  // only the first two are returned.
  bool EnumJobs(size_t maxJobs, std::vector<JobInfo2>& out) override {
    std::lock_guard lock(spooler_.mutex_);
    if (spooler_.gone_) return false;
    out.assign(spooler_.jobs_.begin(), spooler_.jobs_.begin() + std::min(maxJobs, spooler_.jobs_.size()));
    return true;
  }
  bool GetJob(uint32_t jobId, JobInfo2& out) override {
    std::lock_guard lock(spooler_.mutex_);
    for (const JobInfo2& job : spooler_.jobs_) {
      if (job.JobId == jobId) {
        out = job;
        return true;
      }
    }
    return false;
  }
  // Accepts any job command without changing the queue. The scripted tests move jobs only through
  // Add, Update and Finish.
  bool SetJobCommand(uint32_t, platform::JobCommand) override { return true; }
  bool SetJobPriority(uint32_t, uint32_t) override { return true; }
  // Keeps every printer command in order, so the PauseChk test can compare the exact sequence.
  bool SetPrinterCommand(platform::PrinterCommand command) override {
    std::lock_guard lock(spooler_.mutex_);
    spooler_.commands_.push_back(command);
    return true;
  }
  std::unique_ptr<platform::ChangeNotification> FindFirstPrinterChangeNotification() override {
    return std::make_unique<ScriptedNotification>(spooler_);
  }
  uint32_t StartDocPrinter(const std::string&, const std::string&) override { return 0; }
  bool StartPagePrinter() override { return false; }
  bool EndPagePrinter() override { return false; }
  bool WritePrinter(const void*, size_t) override { return false; }
  bool EndDocPrinter() override { return false; }

 private:
  ScriptedSpooler& spooler_;
};

// Fails with an error text for any name other than "Laser", or while the queue is gone. The Gone()
// call takes the mutex here, so it is not held on entry.
std::unique_ptr<platform::PrinterHandle> ScriptedSpooler::OpenPrinter(const std::string& name, Access,
                                                                      std::string& error) {
  if (name != "Laser" || Gone()) {
    error = "no queue " + name;
    return nullptr;
  }
  return std::make_unique<ScriptedHandle>(*this);
}

// A test job with a fixed machine, a name made from the id, and a size of 1000 bytes per id, so id
// 5 gives 5000 bytes. Status and pages printed stay at their defaults.
JobInfo2 Job(uint32_t id, const std::string& user, uint32_t totalPages) {
  JobInfo2 job;
  job.JobId = id;
  job.UserName = user;
  job.MachineName = "PC7";
  job.Document = "doc " + std::to_string(id);
  job.Datatype = "RAW";
  job.TotalPages = totalPages;
  job.Size = 1000 * id;
  return job;
}

// Runs one session on the scripted queue. dir_, clock_ and spooler_ are declared before bed_,
// which refers to them, and TearDown stops the session before any of them are destroyed.
class ScriptedSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { Begin(); }
  // Separate from SetUp so that ScriptedSeamTest can install its hooks on bed_.Env() first. A
  // session that fails to start stops the test through ASSERT.
  void Begin() {
    session_ = std::make_unique<AnalysePrn>(bed_.Env(), bed_.Shared(), "Laser");
    session_->PrinterID = bed_.DLocal().FindOrCreatePrinter("", "Laser");
    session_->SessionIndex = 0;
    ASSERT_GT(session_->PrinterID, 0);
    ASSERT_TRUE(session_->StartLookup(true));
  }
  // Two visible rounds, then the next enumeration: a job added now arrives in a round.
  void Idle() {
    // Two distinct status texts prove two rounds were handled. Waiting then shows the thread is
    // back in its wait.
    spooler_.SetStatus(platform::kPrinterOffline);
    ASSERT_TRUE(WaitFor([&] { return session_->GetStatusText() == "Off Line"; }));
    spooler_.SetStatus(0);
    ASSERT_TRUE(WaitFor([&] { return session_->GetStatusText() == "Ready"; }));
    ASSERT_TRUE(WaitFor([&] { return session_->Waiting.load(); }));
  }
  // True once the session's live table holds the job (it was enumerated or notified).
  bool Seen(uint32_t jobId) {
    return WaitFor([&] {
      for (int slot = 1; slot <= session_->GetLiveCount(); ++slot) {
        if (session_->LiveJobId(slot) == jobId) return true;
      }
      return false;
    });
  }

  vpas::testing::TempDir dir_{"scripted"};
  platform::ManualClock clock_{std::chrono::system_clock::now()};
  ScriptedSpooler spooler_;
  SessionBed bed_{spooler_, clock_, dir_ / "db.sqlite"};
  std::unique_ptr<AnalysePrn> session_;

  void TearDown() override { session_.reset(); }
};

// Printed pages rise to 5 on a job of 3 pages, and the total is later lowered to 1. The record
// must keep the highest values seen: 3 total, 5 printed.
TEST_F(ScriptedSessionTest, PagesNeverDecreaseAndTheFinishedJobIsHandedOverOnce) {
  spooler_.Add(Job(5, "ann", 3));
  ASSERT_TRUE(Seen(5));
  for (uint32_t printed = 1; printed <= 5; ++printed) {
    spooler_.Update(5, [&](JobInfo2& job) { job.PagesPrinted = printed; });
  }
  // a spooler that forgets its total must not lower it
  spooler_.Update(5, [](JobInfo2& job) { job.TotalPages = 1; });
  ASSERT_TRUE(WaitFor([&] {
    auto live = session_->LiveJob(1);
    return live && live->PagesPrinted == 5;
  }));
  spooler_.Finish(5);
  ASSERT_TRUE(WaitFor([&] { return bed_.Recorder().Count() == 1; }));
  const auto record = bed_.Recorder().Records()[0];
  EXPECT_EQ(record.JobId(), 5u);
  EXPECT_EQ(record.TotalPages(), 3u);
  EXPECT_EQ(record.PagesPrinted(), 5u);
  EXPECT_EQ(record.printerId, session_->PrinterID);
  // One beep for the one finished job.
  EXPECT_EQ(bed_.Seen().Beeps(), 1);

  // more rounds do not hand it over again
  spooler_.Add(Job(6, "bob", 1));
  // Job 6 leaves at once and may never be seen. Waiting on job 7 proves later rounds ran before
  // job 5's count is checked again.
  spooler_.Finish(6);
  spooler_.Add(Job(7, "bob", 1));
  ASSERT_TRUE(Seen(7));
  spooler_.Finish(7);
  ASSERT_TRUE(WaitFor([&] { return bed_.Recorder().CountOf(7) == 1; }));
  EXPECT_EQ(bed_.Recorder().CountOf(5), 1);
}

// The second job 7 follows the first only after the live table has emptied. It is not recorded, so
// job 7 stays at one record and that record is the first owner's.
TEST_F(ScriptedSessionTest, TheSameJobIdTwiceInARowIsRecordedOnce) {
  spooler_.Add(Job(7, "ann", 2));
  ASSERT_TRUE(Seen(7));
  spooler_.Finish(7);
  ASSERT_TRUE(WaitFor([&] { return bed_.Recorder().Count() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return session_->GetLiveCount() == 0; }));

  spooler_.Add(Job(7, "bob", 4));
  ASSERT_TRUE(Seen(7));
  spooler_.Finish(7);
  // Job 8 is a marker: once it is recorded, the rounds that could have recorded the second job 7
  // have passed.
  ASSERT_TRUE(WaitFor([&] { return session_->GetLiveCount() == 0; }));
  spooler_.Add(Job(8, "bob", 1));
  ASSERT_TRUE(Seen(8));
  spooler_.Finish(8);
  ASSERT_TRUE(WaitFor([&] { return bed_.Recorder().CountOf(8) == 1; }));
  EXPECT_EQ(bed_.Recorder().CountOf(7), 1);
  EXPECT_EQ(bed_.Recorder().Records()[0].live.UserName, "ann");
}

// The quiet add and the quiet finish leave the job for the snapshot to find missing. The record
// therefore carries snapshot data and fromLive is false.
TEST_F(ScriptedSessionTest, AJobAddedAndFinishedBetweenTwoRoundsIsHandedOverOnce) {
  // a round the test can see, so the session is back in its wait afterwards
  spooler_.SetStatus(platform::kPrinterPaused);
  ASSERT_TRUE(WaitFor([&] { return session_->GetStatusText() == "Paused"; }));
  // no notification for either change: only an enumeration sees the job, and the
  // next round neither lists it nor shows the job count drop
  spooler_.Add(Job(11, "carol", 2), false);
  // Waiting here makes sure the session took the job into its table before it vanishes. Otherwise
  // there would be nothing to hand over.
  ASSERT_TRUE(Seen(11));
  spooler_.Finish(11, false);
  // The status change forces the round that compares the queue against the snapshot.
  spooler_.SetStatus(0);
  ASSERT_TRUE(WaitFor([&] { return bed_.Recorder().CountOf(11) == 1; }));
  const auto record = bed_.Recorder().Records()[0];
  EXPECT_FALSE(record.fromLive);  // found missing from the queue by the snapshot
  EXPECT_EQ(record.snapshot.UserName, "carol");
  EXPECT_EQ(record.snapshot.TotalPages, 2u);

  spooler_.Add(Job(12, "carol", 1));
  ASSERT_TRUE(Seen(12));
  spooler_.Finish(12);
  ASSERT_TRUE(WaitFor([&] { return bed_.Recorder().CountOf(12) == 1; }));
  EXPECT_EQ(bed_.Recorder().CountOf(11), 1);
}

// The recorder refuses its next two calls, so the third call at the earliest takes the job. The
// count of calls shows the retries, and the count of job 21 shows that none was stored twice.
TEST_F(ScriptedSessionTest, AFailedHandOverIsRetriedAndNeverRecordedTwice) {
  bed_.Recorder().FailNext(2);
  spooler_.Add(Job(21, "dan", 2));
  ASSERT_TRUE(Seen(21));
  spooler_.Finish(21);
  ASSERT_TRUE(WaitFor([&] { return bed_.Recorder().CountOf(21) == 1; }));
  EXPECT_GE(bed_.Recorder().Calls(), 3);
  spooler_.Add(Job(22, "dan", 1));
  ASSERT_TRUE(Seen(22));
  spooler_.Finish(22);
  ASSERT_TRUE(WaitFor([&] { return bed_.Recorder().CountOf(22) == 1; }));
  EXPECT_EQ(bed_.Recorder().CountOf(21), 1);
  // Exactly two records in all: one for each job, and none left over from the refused attempts.
  EXPECT_EQ(bed_.Recorder().Count(), 2u);
}

// Every hand-over is refused while FailNext(1000) lasts. Job 41 must stay pending through rounds
// that bring and finish other jobs, and it must reach the recorder once writes succeed again.
TEST_F(ScriptedSessionTest, AJobWhoseHandOverFailsThroughLaterRoundsIsNotLost) {
  bed_.Recorder().FailNext(1000);
  spooler_.Add(Job(41, "fay", 2));
  ASSERT_TRUE(Seen(41));
  spooler_.Finish(41);
  ASSERT_TRUE(WaitFor([&] { return bed_.Recorder().Calls() >= 2; }));
  // rounds with other jobs refresh the snapshot meanwhile
  spooler_.Add(Job(42, "fay", 1));
  ASSERT_TRUE(Seen(42));
  spooler_.Add(Job(43, "fay", 1));
  ASSERT_TRUE(Seen(43));
  spooler_.Finish(42);
  const int calls = bed_.Recorder().Calls();
  // More than one further call shows that retries go on while other jobs move. No record exists
  // yet, because all are refused.
  ASSERT_TRUE(WaitFor([&] { return bed_.Recorder().Calls() > calls + 1; }));
  EXPECT_EQ(bed_.Recorder().Count(), 0u);

  // From here calls succeed. Finishing job 43 drives a round that hands over 41, 42 and 43
  // together.
  bed_.Recorder().FailNext(0);
  spooler_.Finish(43);
  ASSERT_TRUE(WaitFor([&] {
    return bed_.Recorder().CountOf(41) == 1 && bed_.Recorder().CountOf(42) == 1 && bed_.Recorder().CountOf(43) == 1;
  }));
  spooler_.Add(Job(44, "fay", 1));
  ASSERT_TRUE(Seen(44));
  spooler_.Finish(44);
  ASSERT_TRUE(WaitFor([&] { return bed_.Recorder().CountOf(44) == 1; }));
  // Four jobs, four records: the retried ones are not repeated.
  EXPECT_EQ(bed_.Recorder().Count(), 4u);
}

// Hand-overs through a job writer that notes how many records each of its calls took.
class GroupedHandOverTest : public ScriptedSessionTest {
 protected:
  // The hook wraps each job write and stores how many recorder calls it made. It returns true, so
  // the session treats every write as done, even one whose record was refused.
  void SetUp() override {
    bed_.Env().runJobWrite = [this](const std::function<void()>& fn) {
      const int before = bed_.Recorder().Calls();
      fn();
      std::lock_guard lock(mutex_);
      writes_.push_back(bed_.Recorder().Calls() - before);
      return true;
    };
    // Runs after the hook is installed, so the session copies the environment with the hook in
    // place.
    Begin();
  }
  // Returns a copy under the lock, since the session thread appends while the test reads.
  std::vector<int> Writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }

  std::mutex mutex_;
  std::vector<int> writes_;  // guarded by mutex_
};

// Jobs 61 to 65 have 1 to 5 pages, because totalPages is id - 60. The refused record is 61, the
// one with 1 page, and it must arrive last after being retried on its own.
TEST_F(GroupedHandOverTest, JobsThatLeaveTogetherGoInOneWriteAndAFailedOneComesBackAlone) {
  for (uint32_t id = 61; id <= 65; ++id) {
    spooler_.Add(Job(id, "gus", id - 60));
    ASSERT_TRUE(Seen(id));
  }
  // all five leave unseen; the round after the resume finds them gone together
  spooler_.SetStatus(platform::kPrinterPaused);
  ASSERT_TRUE(WaitFor([&] { return session_->GetStatusText() == "Paused"; }));
  bed_.Recorder().FailNext(1);
  // Quiet finishes: no round sees them leave one at a time, so the next round finds all five gone
  // together.
  for (uint32_t id = 61; id <= 65; ++id) spooler_.Finish(id, false);
  spooler_.SetStatus(0);
  ASSERT_TRUE(WaitFor([&] {
    for (uint32_t id = 61; id <= 65; ++id) {
      if (bed_.Recorder().CountOf(id) != 1) return false;
    }
    return true;
  }));
  const std::vector<int> writes = Writes();
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[0], 5);  // one write for the five, the first of them refused
  EXPECT_EQ(writes[1], 1);  // the refused one again, alone
  EXPECT_EQ(bed_.Recorder().Count(), 5u);
  const auto records = bed_.Recorder().Records();
  // The last record is the retried first job, not a second copy of a later one.
  EXPECT_EQ(records.back().JobId(), 61u);
  EXPECT_EQ(records.back().TotalPages(), 1u);

  // the next job is handed over once, and none of the five again
  spooler_.Add(Job(66, "gus", 1));
  ASSERT_TRUE(Seen(66));
  spooler_.Finish(66);
  ASSERT_TRUE(WaitFor([&] { return bed_.Recorder().CountOf(66) == 1; }));
  EXPECT_EQ(bed_.Recorder().Count(), 6u);
}

// Going gone sends no signal. The failure shows only when a later pass opens or reads the queue.
// Coming back must log the restore, start the session again and keep accounting.
TEST_F(ScriptedSessionTest, AQueueThatVanishesBetweenWaitsIsReconnected) {
  // the next pass's enumeration is the first to notice
  spooler_.SetGone(true);
  ASSERT_TRUE(WaitFor([&] { return bed_.Events(store::kEventDeviceConnectionFailed, session_->PrinterID) == 1; }));
  EXPECT_EQ(session_->GetStatusText(), "Off Line");
  spooler_.SetGone(false);
  ASSERT_TRUE(WaitFor([&] { return bed_.Events(store::kEventDeviceConnectionRestored) == 1; }));
  ASSERT_TRUE(WaitFor([&] { return session_->Running.load(); }));
  spooler_.Add(Job(51, "gil", 1));
  ASSERT_TRUE(Seen(51));
  spooler_.Finish(51);
  ASSERT_TRUE(WaitFor([&] { return bed_.Recorder().CountOf(51) == 1; }));
}

// Each case adds a job with the given status and expects one pop-up, one event and one log line.
// When several alert bits are set, Off Line wins over Error, and Error wins over Out of paper, as
// the 0x22 and 0x42 cases show.
TEST_F(ScriptedSessionTest, JobAlertsGoToTheAlertListAndTheEventLog) {
  const struct {
    uint32_t status;
    int event;
    const char* text;
  } cases[] = {
      {0x40, store::kEventOutOfPaper, " rise exception - Out of paper"},
      {0x20, store::kEventPrinterOffLine, " rise exception - Off Line"},
      {0x2, store::kEventPrinterError, " rise exception - Error"},
      {0x22, store::kEventPrinterOffLine, " rise exception - Off Line"},  // the first that applies
      {0x42, store::kEventPrinterError, " rise exception - Error"},
  };
  uint32_t id = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const int before = bed_.Events(c.event, session_->PrinterID);
    const size_t popups = bed_.Seen().Popups().size();
    // A fresh id for each case, starting at 31, so the count of records per id stays one in every
    // round.
    JobInfo2 job = Job(++id, "erin", 1);
    job.Status = c.status;
    spooler_.Add(job);
    ASSERT_TRUE(WaitFor([&] { return bed_.Seen().Popups().size() > popups; }));
    const auto popup = bed_.Seen().Popups().back();
    EXPECT_EQ(popup.first, std::string("Laser") + c.text);
    // The recipient list the bed is set up with.
    EXPECT_EQ(popup.second, "PC1;PC2");
    // the pop-up goes out before the event and its line are written on the host loop
    EXPECT_TRUE(WaitFor([&] { return bed_.Events(c.event, session_->PrinterID) > before; }));
    EXPECT_TRUE(WaitFor([&] { return bed_.Seen().Logged(std::string("Laser") + c.text + " "); }));
    // Alert events are written with Type 3 only: no row for this message may have any other type.
    EXPECT_EQ(bed_.Rows("select count(*) from PrintEvents where MessageID = " + std::to_string(c.event) +
                        " and Type <> 3"),
              0);
    // Each case's job is finished and accounted before the next one starts, so the pop-ups of
    // different cases never overlap.
    spooler_.Finish(id);
    ASSERT_TRUE(WaitFor([&] { return bed_.Recorder().CountOf(id) == 1; }));
  }
}

// The seams of later parts, set before the session starts.
class ScriptedSeamTest : public ScriptedSessionTest {
 protected:
  // Empty on purpose: each test sets its hooks on bed_.Env() and then calls Begin itself.
  void SetUp() override {}
};

// With pauseChk returning true, a new job makes the session pause the printer and resume it
// afterwards. Exactly those two commands, in that order, must reach the queue.
TEST_F(ScriptedSeamTest, PauseChkHoldsThePrinterWhileANewJobIsChecked) {
  bed_.Env().pauseChk = [] { return true; };
  Begin();
  Idle();
  spooler_.Add(Job(71, "ian", 1));
  ASSERT_TRUE(Seen(71));
  ASSERT_TRUE(WaitFor([&] {
    // commands_ is written by the session thread through SetPrinterCommand, so the test reads it
    // under the spooler's mutex.
    std::lock_guard lock(spooler_.mutex_);
    return spooler_.commands_.size() >= 2;
  }));
  std::lock_guard lock(spooler_.mutex_);
  EXPECT_EQ(spooler_.commands_,
            (std::vector<platform::PrinterCommand>{platform::PrinterCommand::kPause, platform::PrinterCommand::kResume}));
}

// The fake dispatcher refuses a second registration of the same session, watcher and key. The new
// job must be checked once with its owner, pages, printer, slot and session index. Its spool file
// must be released after the hand-over.
TEST_F(ScriptedSeamTest, ANewJobIsRegisteredOnceAndItsQuotaChecked) {
  struct Registration {
    int session;
    int watcher;
    int slot;
  };
  std::mutex mutex;
  std::vector<Registration> registered;
  std::vector<QuotaCheckRequest> checks;
  std::vector<std::string> released;
  // The watcher index returned here is the one the session must keep, as the next check shows.
  bed_.Env().attachWatcher = [](const std::string&, const std::string&, int) { return 4; };
  // like the dispatcher: a second registration of the same slot is refused
  bed_.Env().registerWithDispatcher = [&](int session, int watcher, int slot, std::chrono::steady_clock::time_point) {
    std::lock_guard lock(mutex);
    for (const auto& r : registered) {
      if (r.session == session && r.watcher == watcher && r.slot == slot) return false;
    }
    registered.push_back({session, watcher, slot});
    return true;
  };
  // Called with the session and the request. The test only collects requests under its own mutex.
  bed_.Env().checkJobQuota = [&](AnalysePrn&, const QuotaCheckRequest& request) {
    std::lock_guard lock(mutex);
    checks.push_back(request);
  };
  bed_.Env().releaseSpoolFile = [&](int, int, int, const std::string& name) {
    std::lock_guard lock(mutex);
    released.push_back(name);
  };
  Begin();
  EXPECT_EQ(session_->WatcherIndex, 4);
  Idle();

  // Idle has left the session in its wait, so job 72 arrives through a notification round as a new
  // job.
  spooler_.Add(Job(72, "jan", 6));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mutex);
    return checks.size() == 1;
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(checks[0].owner, "jan");
    EXPECT_EQ(checks[0].totalPages, 6u);
    EXPECT_EQ(checks[0].printerId, session_->PrinterID);
    EXPECT_EQ(checks[0].slot, 1);
    EXPECT_EQ(checks[0].sessionIndex, 0);
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].slot, 72);  // registered under its job id, whatever slot it moves to
    EXPECT_EQ(registered[0].watcher, 4);
  }
  // the dispatcher paired the job with its spool file; accounting releases it
  session_->SetSpoolName(1, "FP00072.SPL");
  spooler_.Update(72, [](JobInfo2& job) { job.PagesPrinted = 1; });
  spooler_.Finish(72);
  ASSERT_TRUE(WaitFor([&] { return bed_.Recorder().CountOf(72) == 1; }));
  std::lock_guard lock(mutex);
  // Still one check: the rounds that printed and finished the job did not check it again.
  EXPECT_EQ(checks.size(), 1u);
  EXPECT_EQ(released, std::vector<std::string>{"FP00072.SPL"});
}

// A dispatcher that refuses every registration must not block or repeat the quota check. Each of
// the three jobs is checked once, and later rounds over the same jobs check nothing.
TEST_F(ScriptedSeamTest, EveryNewJobIsCheckedOnceWhateverTheDispatcherSays) {
  std::mutex mutex;
  std::vector<std::string> owners;
  bed_.Env().attachWatcher = [](const std::string&, const std::string&, int) { return 0; };
  // a full or stale dispatcher refuses every registration
  bed_.Env().registerWithDispatcher = [](int, int, int, std::chrono::steady_clock::time_point) { return false; };
  bed_.Env().checkJobQuota = [&](AnalysePrn&, const QuotaCheckRequest& request) {
    std::lock_guard lock(mutex);
    owners.push_back(request.owner);
  };
  Begin();
  Idle();
  // three jobs in one notification round
  spooler_.Add(Job(81, "kim", 1), false);
  spooler_.Add(Job(82, "lee", 2), false);
  spooler_.Add(Job(83, "max", 3));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mutex);
    return owners.size() == 3;
  }));
  // later rounds over the same jobs check nothing again
  spooler_.Update(82, [](JobInfo2& job) { job.PagesPrinted = 1; });
  spooler_.Update(83, [](JobInfo2& job) { job.PagesPrinted = 1; });
  for (uint32_t id : {81u, 82u, 83u}) spooler_.Finish(id);
  ASSERT_TRUE(WaitFor([&] { return bed_.Recorder().Count() == 3; }));
  std::lock_guard lock(mutex);
  // The session's check order is not fixed, so the owners are compared as a sorted set.
  std::sort(owners.begin(), owners.end());
  EXPECT_EQ(owners, (std::vector<std::string>{"kim", "lee", "max"}));
}

// With autoPages on, the hook fills in totals the spooler left at zero. The record must carry the
// filled value, 7.
TEST_F(ScriptedSeamTest, MissingPageCountsAreFilledOnTheHostLoopWithAutoPages) {
  bed_.Env().autoPages = true;
  std::atomic<int> calls{0};
  // Runs on the host loop with the session itself. UpdateLiveJob lets it edit each live slot in
  // place.
  bed_.Env().fillMissingPageCounts = [&](AnalysePrn& session) {
    ++calls;
    for (int slot = 1; slot <= session.GetLiveCount(); ++slot) {
      session.UpdateLiveJob(slot, [](JobInfo2& job) {
        if (job.TotalPages == 0) job.TotalPages = 7;
      });
    }
  };
  Begin();
  spooler_.Add(Job(73, "kim", 0));
  ASSERT_TRUE(WaitFor([&] { return calls.load() > 0; }));
  spooler_.Finish(73);
  ASSERT_TRUE(WaitFor([&] { return bed_.Recorder().CountOf(73) == 1; }));
  EXPECT_EQ(bed_.Recorder().Records()[0].TotalPages(), 7u);
}

// A job that reports 0 pages has its spooler file counted instead. The first write is refused, and
// the retry must keep the count of 3 found before the failure.
TEST_F(ScriptedSeamTest, APageCountFoundInTheKeptSpoolFileOutlivesAFailedWrite) {
  bed_.Env().autoPages = true;
  Begin();
  session_->SetSpoolDir(dir_.path());
  // the spooler kept the document of a job that reports no pages: three form feeds
  vpas::testing::WriteFileText(SpoolFilePathOf(dir_.path(), "", 81), "one\ftwo\fthree\f");
  spooler_.Add(Job(81, "lee", 0));
  ASSERT_TRUE(Seen(81));
  bed_.Recorder().FailNext(1);
  spooler_.Finish(81);
  ASSERT_TRUE(WaitFor([&] { return bed_.Recorder().CountOf(81) == 1; }));
  EXPECT_GE(bed_.Recorder().Calls(), 2);
  // the refused write counted the file; the write that took the job kept that count
  const auto records = bed_.Recorder().Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].TotalPages(), 3u);
  EXPECT_EQ(records[0].PagesPrinted(), 3u);
}

// After a time-out with the last poll fine, the wait climbs 1000 to 2000 to 10000 and then to 0,
// which means no time-out. A failed poll holds it at 10000. Values off that ladder, such as 500,
// stay as they are.
TEST(WaitBackOffTest, AFailingDeviceKeepsTheWaitAtTenSeconds) {
  struct Case {
    uint32_t timeout;
    bool lastPollFailed;
    uint32_t next;
  };
  const Case cases[] = {
      {1000, false, 2000}, {2000, false, 10000}, {10000, false, 0},
      {1000, true, 2000},  {2000, true, 10000},  {10000, true, 10000},
      // a wait without a time-out never times out; any other stays as it is
      {0, false, 0},       {500, true, 500},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NextWaitAfterTimeOut(c.timeout, c.lastPollFailed), c.next)
        << c.timeout << " ms, last poll failed " << c.lastPollFailed;
  }
}

// The poll hook blocks until the test lets it go. While it is blocked, time-outs must not queue
// new polls, and the wait must back off to 10000. The poll's result is applied only after its
// release.
TEST_F(ScriptedSeamTest, APollStillInTheLineOfItsDeviceIsNotAskedForAgainAtEveryWait) {
  // the device's line is long: the first poll is held until the test lets it go
  std::mutex mutex;
  std::condition_variable released;
  bool letGo = false;
  std::atomic<int> polls{0};
  // Counts each poll, then waits for the test's release. It reports device state 3 and an error
  // text.
  DevicePoller poller([&](DevicePollRequest& request) {
    ++polls;
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return letGo; });
    request.deviceState = 3;
    return std::string("SNMPError");
  });
  const auto letItGo = [&] {
    {
      std::lock_guard lock(mutex);
      letGo = true;
    }
    released.notify_all();
  };
  // on every way out the poll ends and the session stops before the poller goes
  struct Ending {
    std::function<void()> run;
    ~Ending() { run(); }
  } ending{[&] {
    letItGo();
    session_.reset();
  }};
  // The poller is set before Begin, so the session starts with it.
  bed_.Env().devicePoller = &poller;
  Begin();
  ASSERT_TRUE(WaitFor([&] { return polls.load() == 1; }));
  // the next time-out finds the poll still waiting: the session backs off to its longest wait
  ASSERT_TRUE(WaitFor([&] { return session_->WaitTimeout == 10000u; }));
  // Still one: the backing-off time-outs did not ask again while the first poll was waiting.
  EXPECT_EQ(polls.load(), 1);
  letItGo();
  ASSERT_TRUE(WaitFor([&] { return session_->GetDeviceStatusText() == "SNMPError"; }));
  EXPECT_EQ(session_->DeviceState, 3);
  EXPECT_EQ(session_->WaitTimeout, 10000u);
}

// While the host re-initialises, time-outs skip the poll but still climb the wait. Once that ends,
// the poll is sent with the port, name, id and status of the queue, and its failure keeps the wait
// at 10000.
TEST_F(ScriptedSeamTest, AnIdleQueueIsPolledOnTimeOutsAndBacksOff) {
  std::atomic<bool> reinitialising{true};
  std::mutex mutex;
  std::vector<DevicePollRequest> polls;
  bed_.Env().reinitialising = [&] { return reinitialising.load(); };
  // Called with the session and a request it may fill. Here it reports device state 3 and an error
  // text.
  bed_.Env().pollDevice = [&](AnalysePrn&, DevicePollRequest& request) {
    std::lock_guard lock(mutex);
    polls.push_back(request);
    request.deviceState = 3;
    return std::string("SNMPError");
  };
  Begin();
  // no poll while the host re-initialises; the wait still backs off
  ASSERT_TRUE(WaitFor([&] { return session_->WaitTimeout == 2000u; }));
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(polls.empty());
  }
  EXPECT_TRUE(session_->SomethingChanged);
  reinitialising = false;
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mutex);
    return !polls.empty();
  }));
  ASSERT_TRUE(WaitFor([&] { return session_->GetDeviceStatusText() == "SNMPError"; }));
  EXPECT_EQ(session_->DeviceState, 3);
  EXPECT_EQ(session_->WaitTimeout, 10000u);  // a failing device keeps the wait short
  std::lock_guard lock(mutex);
  EXPECT_EQ(polls[0].portAddress, "10.1.2.3");
  EXPECT_EQ(polls[0].printerName, "Laser");
  EXPECT_EQ(polls[0].printerId, session_->PrinterID);
  EXPECT_EQ(polls[0].statusText, "Ready");
  EXPECT_TRUE(polls[0].running);
}

// The host loop is blocked while the session thread hands a job over and waits for that loop. The
// loop's task then calls StopLookup and frees the session. That must finish, account the job once
// and write one stop event.
TEST(SessionHostLoop, StoppingFromTheHostLoopWhileAJobIsHandedOverDoesNotDeadlock) {
  vpas::testing::TempDir dir("hostloop");
  platform::ManualClock clock(std::chrono::system_clock::now());
  ScriptedSpooler spooler;
  SessionBed bed(spooler, clock, dir / "db.sqlite");
  testing::TestHostLoop loop;
  // Every piece of work the session sends to the host loop goes through this test loop, and
  // nothing runs until the loop is free.
  bed.Env().runOnHostLoop = [&](const std::function<void()>& fn) { return loop.RunOnHostLoop(fn); };
  bed.Env().waitPumping = [&](const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return loop.WaitPumping(done, timeout);
  };
  auto session = std::make_unique<AnalysePrn>(bed.Env(), bed.Shared(), "Laser");
  session->PrinterID = bed.DLocal().FindOrCreatePrinter("", "Laser");
  ASSERT_TRUE(session->StartLookup(true));

  // the loop is busy while the session thread hands a job over, then stops and frees the session
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> stopped{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> freed{false};
  // The posted task holds the loop until the test releases it, then stops and frees the session
  // from the loop thread itself.
  loop.Post([&] {
    {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return release; });
    }
    stopped = session->StopLookup(true);
    finished = session->Finished.load();
    session.reset();
    freed = true;
  });
  spooler.Add(Job(61, "hal", 1));
  // The job is in slot 1 before it leaves, so there is a job to hand over.
  ASSERT_TRUE(WaitFor([&] { return session->LiveJobId(1) == 61; }));
  spooler.Finish(61);
  // A pending item shows the hand-over is queued behind the blocked task, the state in which a
  // stop could deadlock.
  ASSERT_TRUE(WaitFor([&] { return loop.Pending() > 0; }));  // the hand-over waits for the loop
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitFor([&] { return freed.load(); }));
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(finished);
  EXPECT_EQ(bed.Recorder().CountOf(61), 1);
  EXPECT_EQ(bed.Events(store::kEventSessionStopped), 1);
}

// ---- the simulated spooler ---------------------------------------------------

constexpr const char* kLaserIni = "[Laser]\nPort=IP_127.0.0.1\nStartDelay=0.2\nSecondsPerPage=0.1\n";

class SimSessionTest : public testing::SimSpoolerSessionTest {
 protected:
  // Each test gets its own directory and the one-queue ini.
  SimSessionTest() : SimSpoolerSessionTest("simsession", kLaserIni) {}

  // A job of 2000 bytes.
  void Submit(const std::string& name, const std::string& jobText, const std::string& queue = "Laser") {
    // The job's data is 2000 bytes of filler. jobText carries the job's settings for the sim, one
    // per line.
    SubmitJob(queue, name, std::string(2000, 'x'), jobText);
  }
};

// A queue the sim lacks: the start fails, notifications report false, one open-failure event and
// log line are written, and the printer id is reset to -1.
TEST_F(SimSessionTest, StartingOnAMissingQueueFails) {
  AnalysePrn& session = Start("Nowhere");
  const int printerId = session.PrinterID;
  bool notifications = true;
  EXPECT_FALSE(session.StartLookup(true, notifications));
  EXPECT_FALSE(notifications);
  EXPECT_FALSE(session.Running);
  EXPECT_EQ(bed_->Events(store::kEventQueueOpenFailed, printerId), 1);
  EXPECT_TRUE(bed_->Seen().Logged("Nowhere unable to connect - "));
  EXPECT_EQ(session.PrinterID, -1);
}

// Starting writes one event and one log line. Stopping ends the thread, marks the session Finished
// and resets its index and status text. A second start and a second stop are refused, and the
// second stop writes no event.
TEST_F(SimSessionTest, StartAndStopWriteTheirEventsAndStopWithinASecond) {
  AnalysePrn& session = Start();
  bool notifications = false;
  ASSERT_TRUE(session.StartLookup(true, notifications));
  EXPECT_TRUE(notifications);
  EXPECT_TRUE(session.Running);
  EXPECT_EQ(session.GetStatusText(), "Ready");
  EXPECT_EQ(session.GetPortAddress(), "127.0.0.1");
  EXPECT_EQ(bed_->Events(store::kEventSessionStarted, session.PrinterID), 1);
  EXPECT_TRUE(bed_->Seen().Logged("Laser - look up started - "));
  // the sim's spool directory exists and can be listed
  EXPECT_EQ(bed_->Events(store::kEventSpoolFilesUnusable), 0);
  // The thread already runs, so a second start is refused.
  EXPECT_FALSE(session.StartLookup(true));  // a session thread runs once

  ASSERT_TRUE(session.StopLookup(true));
  EXPECT_TRUE(session.Finished);
  EXPECT_FALSE(session.Running);
  EXPECT_EQ(session.SessionIndex, -1);
  EXPECT_EQ(session.GetStatusText(), "Stopped");
  EXPECT_EQ(bed_->Events(store::kEventSessionStopped, session.PrinterID), 1);
  EXPECT_TRUE(bed_->Seen().Logged("Laser - look up stoped - "));
  EXPECT_FALSE(session.StopLookup(true));
  EXPECT_EQ(bed_->Events(store::kEventSessionStopped), 1);
}

// A spool directory that does not exist still lets the session start, but the start writes the
// unusable-files event and its log line.
TEST_F(SimSessionTest, AnUnreadableSpoolDirectoryIsReportedAtStart) {
  AnalysePrn& session = Start();
  session.SetSpoolDir(dir_ / "no-such-dir");
  ASSERT_TRUE(session.StartLookup(true));
  EXPECT_EQ(bed_->Events(store::kEventSpoolFilesUnusable, session.PrinterID), 1);
  EXPECT_TRUE(bed_->Seen().Logged("Laser - unable to access spool files - "));
}

// The first job must be recorded once with its own total. The printed count may be lower, because
// it is the last value the session saw. A second job gives a second record with a different id.
TEST_F(SimSessionTest, APrintedJobIsHandedOverOnceWithItsPages) {
  AnalysePrn& session = Start();
  ASSERT_TRUE(session.StartLookup(true));
  Submit("report", "User=ann\nMachine=PC1\nDocument=Report\nTotalPages=3\nCopies=2\nColor=2\nPaperSize=9\n");
  ASSERT_TRUE(PumpUntil([&] { return bed_->Recorder().Count() == 1; }));
  // later rounds change nothing
  Submit("memo", "User=bob\nTotalPages=1\n");
  ASSERT_TRUE(PumpUntil([&] { return bed_->Recorder().Count() == 2; }));
  const auto records = bed_->Recorder().Records();
  const auto& report = records[0];
  // pages printed are what the session saw last; the total is the job's
  EXPECT_EQ(report.TotalPages(), 3u);
  EXPECT_LE(report.PagesPrinted(), 3u);
  // The owner sits in the live copy or the snapshot copy, depending on which of them the record
  // came from.
  const std::string user = report.fromLive ? report.live.UserName : report.snapshot.UserName;
  EXPECT_EQ(user, "ann");
  EXPECT_EQ(report.printerId, session.PrinterID);
  EXPECT_NE(records[1].JobId(), report.JobId());
  EXPECT_EQ(bed_->Recorder().CountOf(report.JobId()), 1);
}

// Runs on a printer with no start delay. The first hand-over releases the held jobs and lets them
// print, so the session meets them only in its snapshot. Later hand-overs set every marker on
// slots 1 to 8. No accounted job may come back: each of the four is recorded once, and at least
// one from the snapshot.
TEST_F(SimSessionTest, AMarkerSettledDuringTheHandOversNeverBringsAnAccountedJobBack) {
  WriteIni("[Fast]\nPort=LPT1:\nStartDelay=0\nSecondsPerPage=0.1\n");
  sim_->Pump();
  AnalysePrn& session = Start("Fast");
  std::string error;
  // A second handle on the same sim queue, which the hook uses to resume the held jobs.
  auto queue = sim_->OpenPrinter("Fast", platform::Spooler::Access::kAll, error);
  ASSERT_NE(queue, nullptr) << error;
  // While the first job is handed over the held ones print and leave, so the
  // session meets them in its snapshot only; while those are handed over one
  // after the other, the dispatcher settles markers by slot number, as its
  // time-out does, over slots that hold records already accounted.
  std::atomic<int> handOvers{0};
  bed_->Recorder().onRecord = [&](const testing::RecordingJobRecorder::Record&) {
    // Runs on the session thread inside its first hand-over. The resumed jobs print and leave
    // during the 5 s advance and the pump.
    if (++handOvers == 1) {
      std::vector<platform::JobInfo2> jobs;
      queue->EnumJobs(16, jobs);
      for (const platform::JobInfo2& job : jobs) queue->SetJobCommand(job.JobId, platform::JobCommand::kResume);
      clock_.Advance(5s);
      sim_->Pump();
      return;
    }
    for (int slot = 1; slot <= 8; ++slot) session.SetSpoolName(slot, kSpoolByJobNumber);
  };
  ASSERT_TRUE(session.StartLookup(true));
  Submit("a", "User=ann\nTotalPages=1\n", "Fast");
  for (const char* held : {"b", "c", "d"}) Submit(held, "User=bob\nTotalPages=1\nHold=1\n", "Fast");
  sim_->Pump();
  // All four jobs are in the session's snapshot before the first one prints.
  ASSERT_TRUE(WaitFor([&] { return session.GetOldCount() == 4; }));
  ASSERT_TRUE(PumpUntil([&] { return bed_->Recorder().Count() >= 4; }));
  // Extra pumps give a late duplicate the chance to show.
  for (int i = 0; i < 20; ++i) PumpUntil([] { return true; });
  const auto records = bed_->Recorder().Records();
  EXPECT_EQ(records.size(), 4u);
  for (const auto& record : records) {
    SCOPED_TRACE(record.JobId());
    EXPECT_EQ(bed_->Recorder().CountOf(record.JobId()), 1);
  }
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) { return !r.fromLive; }))
      << "no job was handed over from the snapshot: the fixture does not reach the window";
}

// ---- the net under the vanish detection: the spooler's history ---------------

int FromHistory(const std::vector<testing::RecordingJobRecorder::Record>& records) {
  return static_cast<int>(std::count_if(records.begin(), records.end(), [](const auto& r) { return r.fromHistory; }));
}

// During the first hand-over a second job is submitted, printed and removed without the session
// looking. Only the spooler's history can show it, with its document, owner and pages, all pages
// printed, and one log line for it.
TEST_F(SimSessionTest, AJobThatCameAndWentWhileTheSessionWasBusyIsAccountedFromTheHistory) {
  AnalysePrn& session = Start();
  std::atomic<int> handOvers{0};
  // while the first job is handed over, another comes and goes without the session looking
  bed_->Recorder().onRecord = [&](const testing::RecordingJobRecorder::Record&) {
    // Only the first hand-over does this. Later records return at once.
    if (++handOvers != 1) return;
    Submit("unseen", "User=eve\nDocument=Unseen\nTotalPages=2\n");
    sim_->Pump();
    clock_.Advance(5s);
    sim_->Pump();
  };
  ASSERT_TRUE(session.StartLookup(true));
  Submit("seen", "User=ann\nDocument=Seen\nTotalPages=1\n");
  ASSERT_TRUE(PumpUntil([&] { return bed_->Recorder().Count() == 2; }));
  for (int i = 0; i < 10; ++i) PumpUntil([] { return true; });
  const auto records = bed_->Recorder().Records();
  ASSERT_EQ(records.size(), 2u);
  const auto& unseen = records[1];
  EXPECT_TRUE(unseen.fromHistory);
  EXPECT_EQ(unseen.live.Document, "Unseen");
  EXPECT_EQ(unseen.live.UserName, "eve");
  EXPECT_EQ(unseen.live.TotalPages, 2u);
  EXPECT_EQ(unseen.live.PagesPrinted, 2u);
  EXPECT_TRUE(bed_->Seen().Logged("Laser - 1 finished job(s) found in the spooler's history and accounted - "));
}

// Job 1 prints before any session watches, so it is not accounted. Job 2 is accounted live, and
// the stored position becomes 3. Jobs 3 and 4 print while nothing watches. The second session
// accounts exactly those two from the history and then stores 5.
TEST_F(SimSessionTest, ANewSessionAccountsWhatFinishedSinceTheStoredPositionAndNothingBefore) {
  // jobs that finished before the printer was first watched are not its to account
  Submit("before", "User=ann\nTotalPages=1\n");
  for (int i = 0; i < 20; ++i) {
    clock_.Advance(100ms);
    sim_->Pump();
  }
  // Job 1 has left the queue before the first session starts.
  ASSERT_FALSE(SpoolerJob(1).has_value());
  AnalysePrn& first = Start();
  const int printerId = first.PrinterID;
  ASSERT_TRUE(first.StartLookup(true));
  Submit("watched", "User=ann\nTotalPages=1\n");
  ASSERT_TRUE(PumpUntil([&] { return bed_->Recorder().Count() == 1; }));
  // The position is written after job 2's record.
  ASSERT_TRUE(WaitFor([&] { return bed_->DLocal().HistoryPosition(printerId) == std::optional<uint64_t>(3); }));
  ASSERT_TRUE(first.StopLookup(true));
  // Frees the stopped session: nothing watches while jobs 3 and 4 print.
  session_.reset();

  // while nobody watches, as after a crash, two jobs print
  Submit("gone1", "User=bob\nTotalPages=1\n");
  Submit("gone2", "User=bob\nTotalPages=1\n");
  for (int i = 0; i < 40; ++i) {
    clock_.Advance(100ms);
    sim_->Pump();
  }
  AnalysePrn& second = Start();
  ASSERT_EQ(second.PrinterID, printerId);
  ASSERT_TRUE(second.StartLookup(true));
  ASSERT_TRUE(PumpUntil([&] { return bed_->Recorder().Count() == 3; }));
  for (int i = 0; i < 10; ++i) PumpUntil([] { return true; });
  const auto records = bed_->Recorder().Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(FromHistory(records), 2);
  EXPECT_EQ(records[1].JobId(), 3u);
  EXPECT_EQ(records[2].JobId(), 4u);
  // the position is stored after the records it covers
  EXPECT_TRUE(WaitFor([&] { return bed_->DLocal().HistoryPosition(printerId) == std::optional<uint64_t>(5); }));
}

// The sim is rebuilt with a history that keeps at most 4 entries. With the position at 1 and ten
// jobs printed unseen, the second session accounts the six the history still holds. It logs that
// jobs 1 to 4 are no longer there.
TEST_F(SimSessionTest, AHistoryTrimmedPastThePositionIsLoggedAndWhatItKeepsIsAccounted) {
  // The session and the bed refer to the old sim, so both go before the sim is replaced.
  session_.reset();
  bed_.reset();
  sim_ = std::make_unique<platform::SimSpooler>(dir_.path(), clock_, platform::SimSpooler::LogFunction{}, 4);
  bed_ = std::make_unique<testing::SessionBed>(*sim_, clock_, dir_ / "db.sqlite");
  AnalysePrn& first = Start();
  const int printerId = first.PrinterID;
  ASSERT_TRUE(first.StartLookup(true));
  ASSERT_TRUE(WaitFor([&] { return bed_->DLocal().HistoryPosition(printerId) == std::optional<uint64_t>(1); }));
  ASSERT_TRUE(first.StopLookup(true));
  session_.reset();
  for (int job = 0; job < 10; ++job) Submit("j" + std::to_string(job), "User=bob\nTotalPages=1\n");
  for (int i = 0; i < 80; ++i) {
    clock_.Advance(100ms);
    sim_->Pump();
  }
  AnalysePrn& second = Start();
  ASSERT_TRUE(second.StartLookup(true));
  // the file was cut back to four entries at eight, then two more came: 5..10 are kept
  ASSERT_TRUE(PumpUntil([&] { return bed_->Recorder().Count() == 6; }));
  EXPECT_EQ(FromHistory(bed_->Recorder().Records()), 6);
  EXPECT_TRUE(bed_->Seen().Logged("Laser - the spooler's history no longer holds finished jobs 1 to 4; "));
}

// The first "device connection failed" log line throws, outside any pass that catches it, after
// the queue's FindFirst fails twice. The session loop must report the failure, write its restart
// log lines and the restored event, and go on accounting.
TEST_F(SimSessionTest, ASessionLoopEndedByAFailureIsReportedAndStartsAgain) {
  std::atomic<bool> thrown{false};
  testing::Recorded& seen = bed_->Seen();
  // the reconnect procedure's first log line fails once, outside any pass that catches
  bed_->Env().appendLog = [&](const std::string& line) {
    if (line.find("device connection failed") != std::string::npos && !thrown.exchange(true)) {
      throw std::runtime_error("log full");
    }
    seen.Log(line);
  };
  sim_->FailNext(platform::SimSpooler::Operation::kFindFirst, 2);
  AnalysePrn& session = Start();
  ASSERT_TRUE(session.StartLookup(true));
  ASSERT_TRUE(WaitFor([&] { return seen.Logged("Laser - look up restarted - "); }));
  EXPECT_TRUE(seen.Logged("Laser - look up failed (log full), restarting - "));
  // The row of this message and type that the restart must write, exactly once.
  EXPECT_EQ(bed_->Rows("select count(*) from PrintEvents where MessageID = 6 and Type = 4"), 1);
  EXPECT_EQ(bed_->Events(store::kEventSessionRestored, session.PrinterID), 1);
  // the watch goes on
  Submit("after", "User=ann\nTotalPages=1\n");
  ASSERT_TRUE(PumpUntil([&] { return bed_->Recorder().Count() == 1; }));
  EXPECT_FALSE(session.Finished);
}

// More jobs than the live table has slots are held, then released together. The overflow is logged
// once, and every job is recorded exactly once, those beyond the table through the history.
TEST_F(SimSessionTest, JobsBeyondTheTablesAreLoggedOnceAndAccountedFromTheHistory) {
  WriteIni("[Fast]\nPort=LPT1:\nStartDelay=0\nSecondsPerPage=0.001\n");
  sim_->Pump();
  AnalysePrn& session = Start("Fast");
  ASSERT_TRUE(session.StartLookup(true));
  constexpr int kJobs = kMaxJobSlots + 6;
  for (int job = 0; job < kJobs; ++job) SubmitJob("Fast", "j" + std::to_string(job), "x", "[Job]\nUser=u\nHold=1\n");
  sim_->Pump();
  ASSERT_TRUE(WaitFor([&] { return bed_->Seen().Logged("Fast - more than 1024 jobs in the queue: "); }));
  std::string error;
  auto queue = sim_->OpenPrinter("Fast", platform::Spooler::Access::kAll, error);
  ASSERT_NE(queue, nullptr) << error;
  std::vector<platform::JobInfo2> jobs;
  // Twice the slot count, so the enumeration is not cut at the table's size.
  ASSERT_TRUE(queue->EnumJobs(2 * kMaxJobSlots, jobs));
  ASSERT_EQ(jobs.size(), static_cast<size_t>(kJobs));
  for (const platform::JobInfo2& job : jobs) queue->SetJobCommand(job.JobId, platform::JobCommand::kResume);
  // The printing speed in this ini is 0.001 s per page, so the whole queue prints within a few
  // pumps.
  ASSERT_TRUE(PumpUntil([&] { return bed_->Recorder().Count() >= static_cast<size_t>(kJobs); }));
  for (int i = 0; i < 10; ++i) PumpUntil([] { return true; });
  EXPECT_EQ(bed_->Recorder().Count(), static_cast<size_t>(kJobs));
  for (const platform::JobInfo2& job : jobs) {
    if (bed_->Recorder().CountOf(job.JobId) != 1) ADD_FAILURE() << "job " << job.JobId << " recorded " << bed_->Recorder().CountOf(job.JobId) << " times";
  }
  const auto logs = bed_->Seen().Logs();
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](const std::string& l) { return l.find("more than 1024 jobs") != std::string::npos; }),
            1);
}

// A pooled queue whose files do not carry job numbers. A job registered in slot 2 that moves to
// slot 1 keeps its one registration, keyed by its job, and takes the file paired under that key. A
// pairing for a job that has left is dropped.
TEST_F(SimSessionTest, AJobKeepsItsOneRegistrationAndItsPairingWhenItMovesToAnotherSlot) {
  std::mutex mutex;
  std::vector<int> keys;
  bed_->Env().attachWatcher = [](const std::string&, const std::string&, int) { return 0; };
  // Keeps the key of every registration in order, so the test can check that each job registered
  // once.
  bed_->Env().registerWithDispatcher = [&](int, int, int key, std::chrono::steady_clock::time_point) {
    std::lock_guard lock(mutex);
    keys.push_back(key);
    return true;
  };
  // a pooled queue: its jobs' files do not bear their numbers, so they are paired
  WriteIni("[Laser]\nPort=LPT3:\nPooled=1\nStartDelay=0.2\nSecondsPerPage=0.1\n");
  sim_->Pump();
  AnalysePrn& session = Start();
  session.SessionIndex = 0;
  ASSERT_TRUE(session.StartLookup(true));
  // jobs there at the start are found by job number; these come later
  ASSERT_TRUE(WaitFor([&] { return session.Waiting.load(); }));
  Submit("first", "User=ann\nTotalPages=1\n");
  Submit("second", "User=bob\nTotalPages=1\nHold=1\n");
  sim_->Pump();
  ASSERT_TRUE(WaitFor([&] { return session.GetOldCount() == 2; }));
  const uint32_t first = session.LiveJobId(1);
  const uint32_t second = session.LiveJobId(2);
  // the first job prints and leaves: the second moves to slot 1 before the dispatcher pairs it
  ASSERT_TRUE(PumpUntil([&] { return session.GetLiveCount() == 1 && session.LiveJobId(1) == second; }));
  ASSERT_TRUE(PumpUntil([&] { return bed_->Recorder().Count() == 1; }));
  session.SetDispatchMarker(AnalysePrn::DispatchKey(second), "FP00002.SPL");
  // a pairing for the job that left belongs to nobody
  session.SetDispatchMarker(AnalysePrn::DispatchKey(first), "FP00009.SPL");
  for (int i = 0; i < 5; ++i) PumpUntil([] { return true; });
  EXPECT_EQ(session.SpoolNameOfJob(1), "FP00002.SPL");
  EXPECT_EQ(session.DispatchMarker(AnalysePrn::DispatchKey(second)), "FP00002.SPL");
  // The marker under the departed job's key is cleared rather than kept.
  EXPECT_EQ(session.DispatchMarker(AnalysePrn::DispatchKey(first)), "");
  std::lock_guard lock(mutex);
  EXPECT_EQ(keys, (std::vector<int>{AnalysePrn::DispatchKey(first), AnalysePrn::DispatchKey(second)}));
}

// On a non-pooled queue the job's file is known by its number. The slot holds the by-number
// marker, and no registration is made.
TEST_F(SimSessionTest, AJobWhoseSpoolFileBearsItsNumberIsNotPaired) {
  std::atomic<int> registrations{0};
  bed_->Env().attachWatcher = [](const std::string&, const std::string&, int) { return 0; };
  bed_->Env().registerWithDispatcher = [&](int, int, int, std::chrono::steady_clock::time_point) {
    ++registrations;
    return true;
  };
  AnalysePrn& session = Start();
  session.SessionIndex = 0;
  ASSERT_TRUE(session.StartLookup(true));
  ASSERT_TRUE(WaitFor([&] { return session.Waiting.load(); }));
  Submit("own", "User=ann\nTotalPages=1\nHold=1\n");
  sim_->Pump();
  ASSERT_TRUE(WaitFor([&] { return session.GetOldCount() == 1; }));
  // its file is known by its number: no pooled file can be taken for it
  EXPECT_EQ(session.SpoolNameOfJob(1), kSpoolByJobNumber);
  EXPECT_EQ(registrations.load(), 0);
}

// A job reporting zero pages is recorded as one page total and one page printed.
TEST_F(SimSessionTest, AJobWithoutPageCountsIsRecordedWithOnePage) {
  AnalysePrn& session = Start();
  ASSERT_TRUE(session.StartLookup(true));
  Submit("nopages", "User=ann\nTotalPages=0\n");
  ASSERT_TRUE(PumpUntil([&] { return bed_->Recorder().Count() == 1; }));
  const auto record = bed_->Recorder().Records()[0];
  EXPECT_EQ(record.TotalPages(), 1u);
  EXPECT_EQ(record.PagesPrinted(), 1u);
}

// Pausing and resuming through the session each write one event and one log line, and the previous
// status text records the pause. Going off line and back by a status change writes neither event.
TEST_F(SimSessionTest, PauseAndResumeWriteTheirEventsOtherTransitionsNothing) {
  AnalysePrn& session = Start();
  ASSERT_TRUE(session.StartLookup(true));
  const int id = session.PrinterID;
  ASSERT_TRUE(session.PausePrinter());
  ASSERT_TRUE(PumpUntil([&] { return session.GetStatusText() == "Paused"; }));
  ASSERT_TRUE(PumpUntil([&] { return bed_->Events(store::kEventPrinterPaused, id) == 1; }));
  EXPECT_TRUE(bed_->Seen().Logged("Laser - pause printer "));
  ASSERT_TRUE(session.ResumePrinter());
  ASSERT_TRUE(PumpUntil([&] { return bed_->Events(store::kEventPrinterResumed, id) == 1; }));
  EXPECT_TRUE(bed_->Seen().Logged("Laser - resume printer "));
  EXPECT_EQ(session.GetStatusText(), "Ready");
  EXPECT_EQ(session.GetPrevStatusText(), "Paused");

  // off line and back: no pause or resume event
  WriteIni("[Laser]\nPort=IP_127.0.0.1\nStatus=128\n");
  ASSERT_TRUE(PumpUntil([&] { return session.GetStatusText() == "Off Line"; }));
  WriteIni("[Laser]\nPort=IP_127.0.0.1\nStatus=0\n");
  ASSERT_TRUE(PumpUntil([&] { return session.GetStatusText() == "Ready"; }));
  EXPECT_EQ(bed_->Events(store::kEventPrinterPaused), 1);
  EXPECT_EQ(bed_->Events(store::kEventPrinterResumed), 1);
}

// Once the job is printing, the ini's status makes the printer report out of paper. That must give
// one alert event, a pop-up to the configured recipients and a log line.
TEST_F(SimSessionTest, APrinterOutOfPaperRaisesAJobAlert) {
  AnalysePrn& session = Start();
  ASSERT_TRUE(session.StartLookup(true));
  Submit("long", "User=ann\nTotalPages=50\n");
  ASSERT_TRUE(PumpUntil([&] {
    auto live = session.LiveJob(1);
    return session.GetLiveCount() == 1 && live && (live->Status & platform::kJobPrinting) != 0;
  }));
  WriteIni(std::string(kLaserIni) + "Status=16\n");
  ASSERT_TRUE(PumpUntil([&] { return bed_->Events(store::kEventOutOfPaper, session.PrinterID) >= 1; }));
  ASSERT_FALSE(bed_->Seen().Popups().empty());
  EXPECT_EQ(bed_->Seen().Popups().back().first, "Laser rise exception - Out of paper");
  EXPECT_EQ(bed_->Seen().Popups().back().second, "PC1;PC2");
  EXPECT_TRUE(bed_->Seen().Logged("Laser rise exception - Out of paper "));
}

// Removing the queue from the ini makes the session fail its connection: one event, "Off Line",
// the device down and the session not running. Putting the queue back restores it with the same
// printer id, and accounting resumes.
TEST_F(SimSessionTest, ALostQueueReconnectsWhenItComesBack) {
  AnalysePrn& session = Start();
  ASSERT_TRUE(session.StartLookup(true));
  const int id = session.PrinterID;
  WriteIni("[Other]\nPort=LPT1:\n");
  ASSERT_TRUE(PumpUntil([&] { return bed_->Events(store::kEventDeviceConnectionFailed, id) == 1; }));
  EXPECT_EQ(session.GetStatusText(), "Off Line");
  EXPECT_EQ(session.DeviceState, kDeviceDown);
  EXPECT_TRUE(bed_->Seen().Logged("Laser - device connection failed "));
  EXPECT_FALSE(session.Running);

  WriteIni(kLaserIni);
  ASSERT_TRUE(PumpUntil([&] { return bed_->Events(store::kEventDeviceConnectionRestored, id) == 1; }));
  ASSERT_TRUE(WaitFor([&] { return session.Running.load(); }));
  EXPECT_EQ(session.GetStatusText(), "Ready");
  EXPECT_EQ(session.DeviceState, kDeviceRunning);
  EXPECT_EQ(session.PrinterID, id);
  EXPECT_TRUE(bed_->Seen().Logged("Laser - device connection restored "));

  // and it accounts again
  Submit("after", "User=ann\nTotalPages=1\n");
  ASSERT_TRUE(PumpUntil([&] { return bed_->Recorder().Count() == 1; }));
}

// A long reconnect interval keeps the thread in its reconnect wait. StopLookup then returns false,
// since the session is not running, yet the thread still ends, and no stop event is written.
TEST_F(SimSessionTest, StoppingWhileReconnectingEndsTheThread) {
  AnalysePrn& session = Start();
  ASSERT_TRUE(session.StartLookup(true));
  bed_->Env().reconnectInterval = 60s;
  WriteIni("[Other]\nPort=LPT1:\n");
  ASSERT_TRUE(PumpUntil([&] { return session.Reconnecting.load(); }));
  EXPECT_FALSE(session.StopLookup(true));  // not running: nothing but the stop request
  ASSERT_TRUE(WaitFor([&] { return session.Finished.load(); }));
  EXPECT_EQ(bed_->Events(store::kEventSessionStopped), 0);
}

// The counters start at one session off line. Starting clears off line, a printing job marks the
// printer used and not available, its hand-over frees it, and StopLookup(false) counts it off line
// again.
TEST_F(SimSessionTest, CountersFollowTheQueue) {
  bed_->DLocal().Status().SetSessionCount(1);
  bed_->DLocal().Status().SetOffLine(1);
  AnalysePrn& session = Start();
  ASSERT_TRUE(session.StartLookup(true));
  ASSERT_TRUE(WaitFor([&] { return bed_->DLocal().Status().Counters().OffLine == 0; }));
  Submit("long", "User=ann\nTotalPages=40\n");
  ASSERT_TRUE(PumpUntil([&] { return bed_->DLocal().Status().Counters().Used == 1; }));
  EXPECT_EQ(bed_->DLocal().Status().Counters().Available, 0);
  ASSERT_TRUE(PumpUntil([&] { return bed_->Recorder().Count() == 1; }));
  ASSERT_TRUE(PumpUntil([&] { return bed_->DLocal().Status().Counters().Used == 0; }));
  ASSERT_TRUE(session.StopLookup(false));
  EXPECT_EQ(bed_->DLocal().Status().Counters().OffLine, 1);
}

// A held job's fields must show through JobFields with texts for colour, paper and status. Slots 0
// and 1025 and an empty slot give nothing. A priority set through the session must reach the
// spooler, and setting it on an empty slot fails.
TEST_F(SimSessionTest, JobFieldsShowAQueuedJob) {
  AnalysePrn& session = Start();
  ASSERT_TRUE(session.StartLookup(true));
  Submit("held", "User=ann\nMachine=PC9\nDocument=Budget\nTotalPages=4\nCopies=3\nColor=2\nPaperSize=9\nHold=1\n");
  ASSERT_TRUE(PumpUntil([&] { return session.GetLiveCount() == 1 && session.GetQueueText() == "1 document(s) in queue"; }));
  // a job that arrived in a round gets its DEVMODE from the next enumeration
  ASSERT_TRUE(PumpUntil([&] {
    auto live = session.LiveJob(1);
    return live && live->devMode.has_value();
  }));
  // the texts a live record shares with its queue's other jobs are the spooler's
  {
    std::string error;
    auto queue = sim_->OpenPrinter("Laser", platform::Spooler::Access::kRead, error);
    ASSERT_NE(queue, nullptr) << error;
    std::vector<platform::JobInfo2> jobs;
    ASSERT_TRUE(queue->EnumJobs(10, jobs));
    ASSERT_EQ(jobs.size(), 1u);
    const auto live = session.LiveJob(1);
    EXPECT_EQ(live->PrinterName, jobs[0].PrinterName);
    EXPECT_EQ(live->DriverName, jobs[0].DriverName);
    EXPECT_EQ(live->PrintProcessor, jobs[0].PrintProcessor);
    EXPECT_EQ(live->devMode, jobs[0].devMode);
    EXPECT_EQ(live->PrinterName, "Laser");
  }
  const auto view = session.JobFields(1);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->Document, "Budget");
  EXPECT_EQ(view->Owner, "ann");
  EXPECT_EQ(view->Computer, "PC9");
  EXPECT_EQ(view->Pages, 4u);
  EXPECT_EQ(view->Copies, 3);
  EXPECT_EQ(view->Color, "Color");
  EXPECT_EQ(view->PaperSize, session.PaperFormatName(9));
  EXPECT_EQ(view->Status, "Paused");
  EXPECT_FALSE(view->Submitted.empty());
  EXPECT_FALSE(session.JobFields(0));
  EXPECT_FALSE(session.JobFields(1025));
  EXPECT_EQ(session.LiveJobId(2), 0u);

  // the priority reaches the spooler
  ASSERT_TRUE(session.SetJobPriority(1, 77));
  platform::JobInfo2 job;
  // Reads the job through the session's own handle, so the check sees the spooler's value and not
  // the live copy.
  ASSERT_TRUE(session.WithPrinter([&](platform::PrinterHandle& printer) { printer.GetJob(session.LiveJobId(1), job); }));
  EXPECT_EQ(job.Priority, 77u);
  EXPECT_FALSE(session.SetJobPriority(2, 5));
}

// Purging writes one event and one log line. The purged jobs leave the queue and are accounted
// like printed ones.
TEST_F(SimSessionTest, PurgeEmptiesTheQueueAndIsLogged) {
  AnalysePrn& session = Start();
  ASSERT_TRUE(session.StartLookup(true));
  Submit("a", "User=ann\nHold=1\n");
  Submit("b", "User=ann\nHold=1\n");
  ASSERT_TRUE(PumpUntil([&] { return session.GetLiveCount() == 2; }));
  ASSERT_TRUE(session.PurgePrinter());
  EXPECT_EQ(bed_->Events(store::kEventPrinterPurged, session.PrinterID), 1);
  EXPECT_TRUE(bed_->Seen().Logged("Laser - purge all jobs "));
  // purged jobs left the queue: accounted like any other
  ASSERT_TRUE(PumpUntil([&] { return bed_->Recorder().Count() == 2; }));
}

// The sim discards one notification's data. The session must refresh at once, or the submitted job
// would go unaccounted.
TEST_F(SimSessionTest, DiscardedNotificationDataIsRefreshedAtOnce) {
  AnalysePrn& session = Start();
  ASSERT_TRUE(session.StartLookup(true));
  sim_->DiscardNext(1);
  Submit("x", "User=ann\nTotalPages=2\n");
  ASSERT_TRUE(PumpUntil([&] { return bed_->Recorder().Count() == 1; }));
}

// A burst: the whole queue prints and leaves in one step, and while the
// session hands those jobs over (one by one, on the host loop) new jobs
// arrive and print, each staying queued for some pump intervals. Every job
// must reach accounting exactly once.
TEST_F(SimSessionTest, JobsArrivingAndLeavingDuringALongHandOverAreEachAccountedOnce) {
  // 60 jobs of one page each at 0.001 s per page print in 60 ms, the advance made below.
  constexpr int kFirst = 60;   // queued, then all printed in one step
  constexpr int kBurst = 100;  // arriving during their hand-over, 50 printed per pump
  WriteIni("[Laser]\nPort=IP_127.0.0.1\nStartDelay=0\nSecondsPerPage=0.001\n");
  sim_->Pump();
  AnalysePrn& session = Start();
  ASSERT_TRUE(session.StartLookup(true));
  for (int n = 0; n < kFirst; ++n) Submit("first" + std::to_string(n), "User=ann\nTotalPages=1\n");
  sim_->Pump();  // picked up; no time has passed, so none printed yet
  // All 60 are live and the session is waiting before any of them prints.
  ASSERT_TRUE(WaitFor([&] { return session.Waiting && session.GetLiveCount() == kFirst; }));

  // Each job handed over takes 10 ms of the session's time, also inside one
  // write of many; the spooler pumps every 50 ms of it. The hook runs on the
  // session thread, so the interleaving is fixed. The count is shared, not on
  // this frame: the session may still hand over after the test body returned.
  auto handOvers = std::make_shared<int>(0);
  // The hook captures the shared count and this fixture, and runs on the session thread. It adds
  // 10 ms for each hand-over, submits the burst on the first one and pumps on hand-overs 1, 6, 11
  // and so on, once every 50 ms of session time.
  bed_->Recorder().onRecord = [this, handOvers](const vpas::monitor::testing::RecordingJobRecorder::Record&) {
    ++*handOvers;
    clock_.Advance(10ms);
    if (*handOvers == 1) {
      for (int n = 0; n < kBurst; ++n) Submit("burst" + std::to_string(n), "User=bob\nTotalPages=1\n");
    }
    if (*handOvers % 5 == 1) sim_->Pump();
  };
  clock_.Advance(std::chrono::milliseconds(kFirst));  // exactly the first jobs' printing time
  sim_->Pump();
  // the burst has left the queue long before the first jobs are all handed
  // over; a lost job is reported by its id below
  WaitFor([&] { return bed_->Recorder().Count() >= static_cast<size_t>(kFirst + kBurst); }, 5s);
  EXPECT_TRUE(WaitFor([&] { return session.Waiting && session.GetLiveCount() == 0; }));
  // job ids come from the spooler's counter, from 1 on
  for (uint32_t id = 1; id <= static_cast<uint32_t>(kFirst + kBurst); ++id) {
    EXPECT_EQ(bed_->Recorder().CountOf(id), 1) << "job " << id;
  }
  EXPECT_EQ(bed_->Recorder().Count(), static_cast<size_t>(kFirst + kBurst));
}

// ---- port address and spool directory ----------------------------------------

TEST(SessionPorts, ResolvePortAddress) {
  vpas::testing::TempDir dir("ports");
  platform::FakeSpooler spooler;
  spooler.SetTcpPortAddress("\\\\SRV", "MyPort", "192.168.1.4");
  // A port whose configured address equals its own name.
  spooler.SetTcpPortAddress("\\\\SRV", "Same", "Same");
  platform::ManualClock clock;
  SessionBed bed(spooler, clock, dir / "db.sqlite");
  AnalysePrn session(bed.Env(), bed.Shared(), "\\\\SRV\\Laser");
  // Sets the server that ResolvePortAddress looks ports up on.
  session.SetSpoolInfo("\\\\SRV", "");
  const struct {
    const char* port;
    const char* address;
  } cases[] = {
      {"IP_10.0.0.5", "10.0.0.5"},   {"IP_10.0.0.5_1", "10.0.0.5"}, {"MyPort", "192.168.1.4"},
      {"Same", "Same"},              {"LPT1:", "LPT1:"},            {"printer_1", "printer_1"},
      {"IP_host.example_2", "host.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    session.ResolvePortAddress(c.port);
    EXPECT_EQ(session.GetPortAddress(), c.address);
    // The address used for device polls equals the shown address in every case.
    EXPECT_EQ(session.PortAddressForDevice(), c.address);
  }
}

// A new session has no spool directory set and reports it as inaccessible. A directory that can be
// listed, even an empty one, is accessible, and a missing one is not.
TEST(SessionPorts, SpoolDirAccessibleAndPaperNames) {
  vpas::testing::TempDir dir("spooldir");
  platform::FakeSpooler spooler;
  platform::ManualClock clock;
  SessionBed bed(spooler, clock, dir / "db.sqlite");
  AnalysePrn session(bed.Env(), bed.Shared(), "Laser");
  EXPECT_FALSE(session.SpoolDirAccessible());
  session.SetSpoolDir(dir.path());
  EXPECT_TRUE(session.SpoolDirAccessible());  // an empty directory that can be listed
  session.SetSpoolDir(dir / "missing");
  EXPECT_FALSE(session.SpoolDirAccessible());

  // Indexes 0, 42 and -3 give "N/A". Valid indexes such as 1, 9 and 41 give the store's name for
  // that index.
  EXPECT_EQ(session.PaperFormatName(0), "N/A");
  EXPECT_EQ(session.PaperFormatName(42), "N/A");
  EXPECT_EQ(session.PaperFormatName(-3), "N/A");
  for (int index : {1, 9, 41}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(session.PaperFormatName(index), bed.DLocal().PaperFormatName(index));
    EXPECT_NE(session.PaperFormatName(index), "N/A");
  }
}

}  // namespace
}  // namespace vpas::monitor
