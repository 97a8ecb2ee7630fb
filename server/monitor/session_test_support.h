// What the session tests share: a recording job recorder, a data module on a test database, a recording environment, a task loop, bounded waits and a fixture over the simulated spooler.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/sim/fake_directory.h"
#include "platform/sim/manual_clock.h"
#include "platform/sim/sim_spooler.h"
#include "server/monitor/analyse_prn.h"
#include "server/monitor/job_recorder.h"
#include "server/monitor/session_environment.h"
#include "server/store/data_module.h"
#include "server/store/schema.h"
#include "server/store/sqlite.h"
#include "tests/support/sim_inbox.h"
#include "tests/support/temp_dir.h"

namespace vpas::monitor::testing {

using namespace std::chrono_literals;

// Polls pred every few milliseconds for at most `limit`; true as soon as it holds.
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// A task loop on a thread of its own with the host loop's synchronous hand-off
// and pumping wait, for tests of the deadlocks a blocking hand-off could cause.
class TestHostLoop {
 public:
  TestHostLoop() : thread_([this] { Run(); }) {}
  ~TestHostLoop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void Post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(fn));
    cv_.notify_all();
  }
  bool RunOnHostLoop(const std::function<void()>& fn) {
    if (std::this_thread::get_id() == thread_.get_id()) {
      fn();
      return true;
    }
    bool done = false;
    Post([&] {
      fn();
      std::lock_guard lock(mutex_);
      done = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done || stop_; });
    return done;
  }
  // On the loop thread, queued tasks run while waiting.
  bool WaitPumping(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::function<void()> task;
      if (std::this_thread::get_id() == thread_.get_id()) {
        std::lock_guard lock(mutex_);
        if (!tasks_.empty()) {
          task = std::move(tasks_.front());
          tasks_.erase(tasks_.begin());
        }
      }
      if (task) {
        task();
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    return true;
  }
  size_t Pending() {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
        if (stop_) return;
        task = std::move(tasks_.front());
        tasks_.erase(tasks_.begin());
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> tasks_;  // guarded by mutex_
  bool stop_ = false;                          // guarded by mutex_
  std::thread thread_;
};

// Keeps every job handed over; can be told to fail the next calls.
class RecordingJobRecorder final : public JobRecorder {
 public:
  struct Record {
    bool fromLive = true;
    platform::JobInfo2 live;
    TDBJobInfo2 snapshot;
    int printerId = -1;
    bool fromHistory = false;
    uint32_t JobId() const { return fromLive ? live.JobId : snapshot.JobId; }
    const platform::SystemTime& Submitted() const {
      return fromLive && live.Submitted.year != 0 ? live.Submitted : snapshot.Submitted;
    }
    uint32_t TotalPages() const { return fromLive ? live.TotalPages : snapshot.TotalPages; }
    uint32_t PagesPrinted() const { return fromLive ? live.PagesPrinted : snapshot.PagesPrinted; }
  };

  bool RecordJob(const platform::JobInfo2& live, const TDBJobInfo2& snapshot, int printerId) override {
    return Take(Record{true, live, snapshot, printerId});
  }
  bool RecordJobFromSnapshot(const platform::JobInfo2& live, const TDBJobInfo2& snapshot, int printerId) override {
    return Take(Record{false, live, snapshot, printerId});
  }
  bool RecordFinishedJob(const platform::JobInfo2& record, const TDBJobInfo2& snapshot, int printerId,
                         std::chrono::system_clock::time_point) override {
    return Take(Record{true, record, snapshot, printerId, true});
  }
  // Every record counts, so a job handed over twice shows as two records.
  std::optional<bool> IsAccounted(int printerId, uint32_t jobId, const platform::SystemTime& submitted) override {
    std::lock_guard lock(mutex_);
    for (const Record& record : records_) {
      if (record.printerId == printerId && record.JobId() == jobId &&
          PackedSubmitted(record.Submitted()) == PackedSubmitted(submitted)) {
        return true;
      }
    }
    return false;
  }

  void FailNext(int count) {
    std::lock_guard lock(mutex_);
    failures_ = count;
  }
  // Runs on every hand-over, before it is recorded, on the handing thread; set before sessions start.
  std::function<void(const Record&)> onRecord;
  std::vector<Record> Records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  size_t Count() const {
    std::lock_guard lock(mutex_);
    return records_.size();
  }
  int Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // How many records carry this job id.
  int CountOf(uint32_t jobId) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const Record& record : records_) n += record.JobId() == jobId ? 1 : 0;
    return n;
  }

 private:
  bool Take(Record record) {
    if (onRecord) onRecord(record);
    std::lock_guard lock(mutex_);
    ++calls_;
    if (failures_ > 0) {
      --failures_;
      return false;
    }
    records_.push_back(std::move(record));
    return true;
  }

  mutable std::mutex mutex_;
  std::vector<Record> records_;  // guarded by mutex_
  int failures_ = 0;             // guarded by mutex_
  int calls_ = 0;                // guarded by mutex_
};

// Log lines, pop-ups and beeps an environment produced.
class Recorded {
 public:
  void Log(const std::string& line) {
    std::lock_guard lock(mutex_);
    logs_.push_back(line);
  }
  void Popup(const std::string& message, const std::string& recipients) {
    std::lock_guard lock(mutex_);
    popups_.push_back({message, recipients});
  }
  void Beep() { ++beeps_; }
  std::vector<std::string> Logs() const {
    std::lock_guard lock(mutex_);
    return logs_;
  }
  std::vector<std::pair<std::string, std::string>> Popups() const {
    std::lock_guard lock(mutex_);
    return popups_;
  }
  // True when some log line starts with the text.
  bool Logged(const std::string& start) const {
    std::lock_guard lock(mutex_);
    for (const std::string& line : logs_) {
      if (line.rfind(start, 0) == 0) return true;
    }
    return false;
  }
  int Beeps() const { return beeps_.load(); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> logs_;                               // guarded by mutex_
  std::vector<std::pair<std::string, std::string>> popups_;     // guarded by mutex_
  std::atomic<int> beeps_{0};
};

// A data module on a fresh database file, and an environment that records
// what the sessions log, pop up and account. Spooler and clock are the test's.
class SessionBed {
 public:
  SessionBed(platform::Spooler& spooler, platform::Clock& clock, std::string dbPath)
      : dbPath_(std::move(dbPath)), dLocal_(clock, directory_) {
    dLocal_.SetSpoolDirLookup([&spooler](const std::string& server) { return spooler.PrintServerSpoolDir(server); });
    std::string error;
    if (!dLocal_.Open(dbPath_, error)) ADD_FAILURE() << error;
    env_ = std::make_unique<SessionEnvironment>(spooler, clock, dLocal_);
    env_->recorder = &recorder_;
    env_->appendLog = [this](const std::string& line) { recorded_.Log(line); };
    env_->sendPopup = [this](const std::string& message, const std::string& recipients) {
      recorded_.Popup(message, recipients);
      return true;
    };
    env_->alertComputers = [] { return std::string("PC1;PC2"); };
    env_->beepChk = [] { return true; };
    env_->beep = [this] { recorded_.Beep(); };
    env_->reinitialising = [] { return false; };
    env_->reconnectInterval = 100ms;
    env_->retryPause = 50ms;
  }

  // Rows of a count(*) query, read through a connection of its own.
  int Rows(const std::string& sql) {
    std::string error;
    auto reader = store::OpenReaderConnection(dbPath_, error);
    if (!reader) return -1;
    store::Statement query = reader->Prepare(sql);
    return query.Step() == store::StepResult::kRow ? query.ColumnInt(0) : -1;
  }
  int Events(int code, int printerId) {
    return Rows("select count(*) from PrintEvents where MessageID = " + std::to_string(code) +
                " and PrinterID = " + std::to_string(printerId));
  }
  int Events(int code) { return Rows("select count(*) from PrintEvents where MessageID = " + std::to_string(code)); }

  // A stopped session on `queue` with its printer row (under `server`) and the
  // spool information the data module gives for it.
  std::unique_ptr<AnalysePrn> NewSession(const std::string& queue, const std::string& server = "") {
    auto session = std::make_unique<AnalysePrn>(*env_, shared_, queue);
    session->PrinterID = dLocal_.FindOrCreatePrinter(server, queue);
    const store::PrinterSpoolInfo spool = dLocal_.PrinterSpoolInfoOf(queue);
    session->SetSpoolInfo(spool.ServerName, spool.SpoolDir);
    return session;
  }

  store::TdLocal& DLocal() { return dLocal_; }
  SessionEnvironment& Env() { return *env_; }
  SessionShared& Shared() { return shared_; }
  RecordingJobRecorder& Recorder() { return recorder_; }
  Recorded& Seen() { return recorded_; }

 private:
  std::string dbPath_;
  platform::FakeDirectory directory_;
  store::TdLocal dLocal_;
  RecordingJobRecorder recorder_;
  Recorded recorded_;
  std::unique_ptr<SessionEnvironment> env_;
  SessionShared shared_;
};

// A fresh data directory whose sim/printers.ini holds `queuesIni`, the
// simulated spooler on a manual clock over it, and a session bed on both.
// Tests move time with PumpUntil; session_ goes before the bed at the end.
class SimSpoolerSessionTest : public ::testing::Test {
 protected:
  SimSpoolerSessionTest(std::string_view dirPrefix, std::string queuesIni,
                        std::chrono::system_clock::time_point start = std::chrono::system_clock::now())
      : dir_(dirPrefix), clock_(start), queuesIni_(std::move(queuesIni)) {}

  void SetUp() override {
    std::filesystem::create_directories(dir_ / "sim");
    WriteIni(queuesIni_);
    sim_ = std::make_unique<platform::SimSpooler>(dir_.path(), clock_);
    bed_ = std::make_unique<SessionBed>(*sim_, clock_, dir_ / "db.sqlite");
  }
  void TearDown() override { session_.reset(); }

  // Written beside and renamed in, as an administrator's editor would, so the spooler never reads half of it.
  void WriteIni(const std::string& ini) {
    vpas::testing::WriteFileText(dir_ / "sim/printers.ini.new", ini);
    std::filesystem::rename(dir_ / "sim/printers.ini.new", dir_ / "sim/printers.ini");
  }

  // A job of `data` described by the [Job] lines `jobText`, through the queue's inbox.
  void SubmitJob(const std::string& queue, const std::string& name, const std::string& data,
                 const std::string& jobText) {
    vpas::testing::DropInboxJob(sim_->InboxDir(queue), dir_.path(), name + ".prn", data, "[Job]\n" + jobText);
  }

  AnalysePrn& Start(const std::string& queue = "Laser") {
    session_ = bed_->NewSession(queue);
    return *session_;
  }

  // Moves the simulated time on in small steps until pred holds (at most ten real seconds).
  bool PumpUntil(const std::function<bool()>& pred) {
    return WaitFor([&] {
      clock_.Advance(50ms);
      sim_->Pump();
      return pred();
    });
  }

  // The spooler's own record of the job.
  std::optional<platform::JobInfo2> SpoolerJob(uint32_t jobId, const std::string& queue = "Laser") {
    std::string error;
    auto handle = sim_->OpenPrinter(queue, platform::Spooler::Access::kRead, error);
    platform::JobInfo2 job;
    if (!handle || !handle->GetJob(jobId, job)) return std::nullopt;
    return job;
  }

  vpas::testing::TempDir dir_;
  platform::ManualClock clock_;
  std::unique_ptr<platform::SimSpooler> sim_;
  std::unique_ptr<SessionBed> bed_;
  std::unique_ptr<AnalysePrn> session_;

 private:
  std::string queuesIni_;
};

}  // namespace vpas::monitor::testing
