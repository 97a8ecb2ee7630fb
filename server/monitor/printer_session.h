// What the engine and the remote methods see of one printer session: its facts, its jobs and the controls they use.
//
// Design note. A session (AnalysePrn) is the monitor's own machine with its
// thread, tables and locks; the layers above it work through this interface
// only, so they cannot reach its thread state. Every call is safe from any
// thread; what each returns for a slot or handle it does not have is stated
// where it is declared.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/spooler.h"
#include "server/monitor/job_records.h"
#include "shared/records.h"

namespace vpas::monitor {

class PrinterSession {
 public:
  virtual ~PrinterSession() = default;

  // ---- facts --------------------------------------------------------------
  virtual const std::string& GetPrinterName() const = 0;  // the queue name as opened
  virtual int GetPrinterID() const = 0;                   // -1 while unknown
  virtual int GetPrinterGroupID() const = 0;
  virtual std::string GetPrinterGroupName() const = 0;
  virtual int GetSessionIndex() const = 0;  // its position in the session list
  virtual int GetWatcherIndex() const = 0;  // -1 without a spool directory watcher
  // Its thread runs and the queue is reachable / it is being stopped.
  virtual bool IsRunning() const = 0;
  virtual bool IsStopRequested() const = 0;
  virtual std::string GetStatusText() const = 0;
  virtual std::string GetQueueText() const = 0;
  virtual std::string GetDeviceStatusText() const = 0;
  // The device's status code (Host Resources MIB: 2 running, 5 down, ...).
  virtual int GetDeviceState() const = 0;
  virtual std::string GetSpoolDir() const = 0;
  virtual std::string GetServerName() const = 0;
  virtual std::string GetLocation() const = 0;
  virtual std::string GetComment() const = 0;
  virtual std::string GetDriverName() const = 0;
  // The port as the spooler names it ("IP_10.0.0.7", "usb://..."); empty until the queue was read.
  virtual std::string GetPortName() const = 0;
  virtual PriceTable GetPaperCosts() const = 0;
  // The device's address for SNMP and PJL (the port address without "IP_").
  virtual std::string PortAddressForDevice() const = 0;
  // Set by the session whenever its queue or its jobs changed; consoles clear them.
  virtual bool GetSomethingChanged() const = 0;
  virtual void SetSomethingChanged(bool value) = 0;
  virtual bool GetJobsChanged() const = 0;
  virtual void SetJobsChanged(bool value) = 0;
  // When the session waits for a change of its queue, wakes it so that it
  // reads queue and status at once; false when it was busy (it reads them
  // when it next waits anyway).
  virtual bool RefreshIfIdle() = 0;

  // ---- printer controls: false without an open queue ----------------------
  virtual bool PausePrinter() = 0;
  virtual bool ResumePrinter() = 0;
  virtual bool PurgePrinter() = 0;
  // Runs fn with the open queue handle under the handle lock; false without
  // one. fn must not call back into the session.
  virtual bool WithPrinter(const std::function<void(platform::PrinterHandle&)>& fn) = 0;

  // ---- jobs: slots are 1-based positions in the live table ------------------
  virtual int GetLiveCount() const = 0;
  // Live job id of the slot; 0 outside 1..LiveCount.
  virtual uint32_t LiveJobId(int slot) const = 0;
  // Copies of a slot's records; nullopt outside 1..1024.
  virtual std::optional<platform::JobInfo2> LiveJob(int slot) const = 0;
  virtual std::optional<TDBJobInfo2> OldJob(int slot) const = 0;
  // The console's view of a slot; nullopt outside 1..1024.
  virtual std::optional<JobFieldsView> JobFields(int slot) = 0;
  // Runs fn on the live record of a slot 1..1024 under the table lock; false
  // outside. fn must not call back into the session.
  virtual bool UpdateLiveJob(int slot, const std::function<void(platform::JobInfo2&)>& fn) = 0;
  // Job commands by spooler job id on the session's queue; false without one.
  virtual bool PauseJob(uint32_t jobId) = 0;
  virtual bool ResumeJob(uint32_t jobId) = 0;
  virtual bool CancelJob(uint32_t jobId) = 0;
  virtual bool RestartJob(uint32_t jobId) = 0;
  // False for a slot outside 1..LiveCount or on failure.
  virtual bool SetJobPriority(int slot, uint32_t value) = 0;
  // Priority := level x 10 + 10 (the quota check's form).
  virtual bool SetJobPriorityForQuota(int slot, int level) = 0;
  // The slot marker (SpoolName of the snapshot slot); empty outside 1..1024.
  virtual std::string SpoolName(int slot) const = 0;
  // The spool file paired with the job in the live slot, else the slot's marker.
  virtual std::string SpoolNameOfJob(int slot) const = 0;
  // The spool dispatcher's marker of a job, by its key (DispatchKey of its id).
  virtual void SetDispatchMarker(int key, const std::string& marker) = 0;
};

}  // namespace vpas::monitor
