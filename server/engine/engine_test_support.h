// What the quota and rule tests share: notices over recording doubles, on a bare data module or beside a session over the simulated spooler.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/empty_spooler.h"
#include "platform/sim/fake_directory.h"
#include "platform/sim/manual_clock.h"
#include "platform/sim/memory_settings_tree.h"
#include "platform/sim/recording_launcher.h"
#include "platform/sim/recording_mail_sender.h"
#include "server/engine/notifications.h"
#include "server/monitor/session_test_support.h"
#include "server/store/data_module.h"
#include "server/store/settings_store.h"
#include "tests/support/temp_dir.h"

namespace vpas::engine::testing {

// A data module over an empty spooler (the test opens its database), settings
// in memory, and notices whose pop-ups, mails and log lines are kept.
class NoticesTest : public ::testing::Test {
 protected:
  explicit NoticesTest(std::string_view dirPrefix,
                       std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{})
      : dir_(dirPrefix), clock_(start) {}

  std::vector<std::string> Logs() {
    std::lock_guard lock(logMutex_);
    return logs_;
  }

  vpas::testing::TempDir dir_;
  platform::ManualClock clock_;
  platform::FakeDirectory directory_;
  platform::EmptySpooler spooler_;
  store::TdLocal dLocal_{clock_, directory_};
  platform::MemorySettingsTree tree_;
  store::SettingsStore settings_{tree_, dir_.path()};
  platform::RecordingLauncher launcher_;
  platform::RecordingMailSender mail_;
  std::mutex logMutex_;
  std::vector<std::string> logs_;  // guarded by logMutex_
  std::function<void(const std::string&)> log_ = [this](const std::string& line) {
    std::lock_guard lock(logMutex_);
    logs_.push_back(line);
  };
  Notifications notices_{settings_, dLocal_, launcher_, mail_, clock_, log_};
};

// A session bed over the simulated spooler with one queue, Laser, whose jobs
// wait five simulated seconds before they print, and notices that log into the
// bed. Watchers and the dispatcher are stood in for (see OnQuotaCheck).
class NoticesSessionTest : public monitor::testing::SimSpoolerSessionTest {
 protected:
  explicit NoticesSessionTest(std::string_view dirPrefix,
                              std::chrono::system_clock::time_point start = std::chrono::system_clock::now())
      : SimSpoolerSessionTest(dirPrefix, "[Laser]\nPort=IP_127.0.0.1\nStartDelay=5\nSecondsPerPage=0.1\n", start) {}

  void SetUp() override {
    SimSpoolerSessionTest::SetUp();
    settings_ = std::make_unique<store::SettingsStore>(tree_, dir_.path());
    notices_ = std::make_unique<Notifications>(*settings_, bed_->DLocal(), launcher_, mail_, clock_,
                                               [this](const std::string& line) { bed_->Seen().Log(line); });
    bed_->Env().attachWatcher = [](const std::string&, const std::string&, int) { return 0; };
    bed_->Env().registerWithDispatcher = [](int, int, int, std::chrono::steady_clock::time_point) { return true; };
  }

  // The quota check runs `check` after pairing the job with a spool file name,
  // like the dispatcher, which so takes no second registration of it.
  void OnQuotaCheck(std::function<void(monitor::AnalysePrn&, const monitor::QuotaCheckRequest&)> check) {
    bed_->Env().checkJobQuota = [check = std::move(check)](monitor::AnalysePrn& session,
                                                           const monitor::QuotaCheckRequest& request) {
      const uint32_t jobId = session.LiveJobId(request.slot);
      session.SetDispatchMarker(monitor::AnalysePrn::DispatchKey(jobId), "FP0000" + std::to_string(jobId) + ".SPL");
      check(session, request);
    };
  }

  // A job of 2000 bytes on Laser. The session must be in its wait, so that the
  // job arrives in a notification round (a job that an enumeration finds first
  // is never checked).
  void Submit(const std::string& name, const std::string& jobText) {
    ASSERT_TRUE(monitor::testing::WaitFor([&] { return session_->Waiting.load(); }));
    SubmitJob("Laser", name, std::string(2000, 'x'), jobText);
  }

  platform::MemorySettingsTree tree_;
  std::unique_ptr<store::SettingsStore> settings_;
  platform::RecordingLauncher launcher_;
  platform::RecordingMailSender mail_;
  std::unique_ptr<Notifications> notices_;
};

}  // namespace vpas::engine::testing
