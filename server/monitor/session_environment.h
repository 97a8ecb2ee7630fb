// What a printer session needs from outside the monitor, passed in: platform, data module, host hand-off, notices and the seams of later parts.
//
// Design note. The monitor sits below the host and the engine, so everything a
// session reaches above it comes in through this struct: the synchronous
// hand-off to the host loop, the log, pop-ups, the beep, the host's
// re-initialising flag, and the seams of pieces built later (quota check, spool
// dispatcher and watchers, page counts, device polls). An empty seam means the
// part is absent and the session keeps the behaviour each comment names.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/spooler.h"
#include "server/store/data_module.h"

namespace vpas::monitor {

class AnalysePrn;
class DevicePoller;
class JobRecorder;

// The quota check's view of a job that arrived (CheckJobQuota's arguments).
struct QuotaCheckRequest {
  std::string owner;
  uint32_t totalPages = 0;
  int printerId = -1;
  int slot = 0;
  int sessionIndex = -1;
};

// A device poll's arguments; deviceState and statusText come back changed.
struct DevicePollRequest {
  std::string portAddress;
  int deviceState = 0;
  std::string printerName;
  std::string statusText;
  uint32_t printerJobCount = 0;
  int printerId = -1;
  bool running = false;
};

struct SessionEnvironment {
  // Every seam and callback starts empty, every timing at the value the server uses.
  SessionEnvironment(platform::Spooler& spoolerIn, platform::Clock& clockIn, store::TdLocal& dLocalIn)
      : spooler(spoolerIn), clock(clockIn), dLocal(dLocalIn) {}

  platform::Spooler& spooler;
  platform::Clock& clock;
  store::TdLocal& dLocal;
  // Job accounting; nullptr: no job is ever handed over (the hand-over counts as failed).
  JobRecorder* recorder = nullptr;

  // Runs fn on the host loop and returns once it ran (true) or the loop
  // stopped first (false). Empty: fn runs at once on the calling thread.
  std::function<bool(const std::function<void()>&)> runOnHostLoop;
  // Runs a job's accounting write on the host loop, in one transaction with
  // the writes of other sessions queued meanwhile, and returns once that
  // transaction committed (true) or failed or the loop stopped (false).
  // Empty: runOnHostLoop.
  std::function<bool(const std::function<void()>&)> runJobWrite;
  // Waits until done() or the time-out, keeping the host loop's queued tasks
  // running when called on it (StopLookup and the session's destruction use
  // it). Empty: a plain wait that polls done() every few milliseconds.
  std::function<bool(const std::function<bool()>& done, std::chrono::milliseconds timeout)> waitPumping;

  // The server log (AppendLog); any thread.
  std::function<void(const std::string&)> appendLog;
  // SendPopup(message, ";"-separated recipients); any thread.
  std::function<bool(const std::string& message, const std::string& recipients)> sendPopup;
  // The INI SendMsgTo list, read when an alert goes out.
  std::function<std::string()> alertComputers;
  // The INI option BeepChk and the accounting beep.
  std::function<bool()> beepChk;
  std::function<void()> beep;
  // The host's Reinitialising flag: no device polls meanwhile.
  std::function<bool()> reinitialising;
  // [PauseChk] MsgFlag, which a console's options change applies at once;
  // none: off.
  std::function<bool()> pauseChk;
  // AutoResPageEngine = 1, read once at start.
  bool autoPages = false;

  // ---- seams of later parts; empty = absent --------------------------------

  // The quota check of a job that arrived; runs on the session thread.
  // Absent: no check.
  std::function<void(AnalysePrn& session, const QuotaCheckRequest& request)> checkJobQuota;
  // RegisterJob of the spool dispatcher under the job's key (AnalysePrn::DispatchKey);
  // true when accepted. Absent: never accepted.
  std::function<bool(int sessionIndex, int watcherIndex, int jobKey, std::chrono::steady_clock::time_point now)>
      registerWithDispatcher;
  // Drops a matched spool file of a job being accounted: off the watcher's
  // unclaimed list, the registration withdrawn, the file released as consumed.
  // Absent: nothing.
  // fileName is empty when the job was registered but holds no file: only the registration goes.
  std::function<void(int sessionIndex, int watcherIndex, int jobKey, const std::string& fileName)> releaseSpoolFile;
  // The index of the active spool directory watcher for the print server,
  // started (or re-created in place of the stopped one at currentIndex) when
  // needed; -1 when none. Absent: -1.
  std::function<int(const std::string& serverName, const std::string& spoolDir, int currentIndex)> attachWatcher;
  // Stops the watcher at that index (no session uses it any more). Absent: nothing.
  std::function<void(int watcherIndex)> stopWatcher;
  // FillMissingPageCounts; runs on the host loop. Absent: nothing is filled and
  // a job whose spooler page count stays 0 is recorded with 1 page.
  std::function<void(AnalysePrn& session)> fillMissingPageCounts;
  // The device poll; gives the display text. Absent: no poll and
  // DeviceStatusText stays as it is.
  std::function<std::string(AnalysePrn& session, DevicePollRequest& request)> pollDevice;
  // The poller that runs device polls off the session threads. Set: a session
  // hands its poll to it and takes the result when it comes, and pollDevice
  // is not used. Absent: pollDevice runs on the session thread under DeviceLock.
  DevicePoller* devicePoller = nullptr;

  // ---- timings; tests shorten them ----------------------------------------

  // The wait between two attempts of the reconnect procedure (12 s).
  std::chrono::milliseconds reconnectInterval{12000};
  // The session thread's sleep after a failed job enumeration or notification open (2 s).
  std::chrono::milliseconds retryPause{2000};
  // StopLookup waits for the thread in stopWaitSteps steps of stopWaitStep (10 x 100 ms).
  std::chrono::milliseconds stopWaitStep{100};
  int stopWaitSteps = 10;
};

// The process-wide state the sessions share. Each lock is taken alone, except
// that StartLookup (holding StartLock) opens the queue under OpenLock.
struct SessionShared {
  std::mutex OpenLock;    // serialises opening queues
  std::mutex StartLock;   // serialises StartLookup
  std::mutex DeviceLock;  // serialises device polls (held around the poll seam; a busy lock puts a poll off)
  // The process-wide twin of the sessions' SomethingChanged (GetGlobalSomethingChanged).
  std::atomic<bool> GlobalSomethingChanged{false};
};

}  // namespace vpas::monitor
