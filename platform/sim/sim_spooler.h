// The simulated Windows-style spooler: queues from DATA/sim/printers.ini, jobs fed through hot folders, a manual or real clock.
//
// Design note. External form (black-box checks rely on it):
//   DATA/sim/printers.ini  one section per queue, in file order; keys Port,
//                          Driver, Comment, Location, Pooled (1 = pooled spool
//                          names), StartDelay (s, default 0.5), SecondsPerPage
//                          (s, default 0.05), Status (printer status bits when
//                          the queue appears, and whenever the key's value changes)
//   DATA/sim/inbox/<queue>/ a job is NAME.<ext> (its data), then NAME.job (an
//                          INI file, [Job] with User, Machine, Document,
//                          Datatype, TotalPages, Copies, Color, PaperSize,
//                          Duplex, Priority, Hold, NoDevMode) renamed in
//   DATA/sim/spool/        NNNNN.SPL + NNNNN.SHD (or FPnnnnn.*) while queued
//
// Time. Everything moves in Pump(): it re-reads printers.ini when it changed,
// credits the time since the previous Pump (on the injected clock) to each
// queue, and picks up new inbox jobs. A queue prints one job at a time: the
// first job of the highest priority that is neither paused nor spooling. It
// stays queued for StartDelay, then it is Printing and PagesPrinted grows by
// one per SecondsPerPage up to TotalPages (TotalPages 0: both stay 0 and it
// prints for the time of one page); then it leaves the queue and its files are
// removed. Progress halts while the printer is paused, off line, out of paper,
// jammed or in error (the printing job then shows the matching job bit), and
// while the printing job itself is paused; a paused job that has not started
// printing lets the next one go first. Results depend on the clock, not on how
// often Pump runs; the time between two Pumps is credited in the state the
// second Pump finds. Start() runs a thread of its own that sleeps until a
// queue's printing is due to change (the start delay over, a page or a second
// printed, the job done; at most one pass per 50 ms), printers.ini or an inbox
// changes (inotify), or a handle changes a queue; while it runs, such a change
// first credits the time so far in the state before it. Without inotify the
// thread pumps every 50 ms.
//
// Queues. A section that disappears from printers.ini makes the queue
// unreachable: its handles and notifications fail for good (GetPrinter and
// EnumJobs false, Wait kFailed, FindNext false with kChangeFailedConnection),
// OpenPrinter fails, and the queue stands still (no progress, no inbox pick-up)
// with its jobs kept. When the section comes back, a new OpenPrinter works and
// the queue carries on where it stood.
//
// Job ids come from one counter for the whole spooler. A new SimSpooler puts
// the jobs whose .SPL/.SHD files an earlier run left in its spool directory
// back into their queues (in job id order, as a restarted spooler does), and
// removes the files that cannot make a job; job ids go on after the highest
// one found there or in the histories. Nothing prints while no SimSpooler
// runs: it lives in the process.
//
// History. Every job that leaves a queue (printed, cancelled or deleted) is
// kept with its last record in the queue's history, DATA/sim/history/<queue>.hist
// (the last 10,000 jobs; see SimJobHistory), which ReadJobHistory serves.
//
// A job description that cannot be read or has no [Job] section gives a job
// of the owner "unknown".
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/spooler.h"

namespace vpas::platform {

class SimSpooler final : public Spooler {
 public:
  using LogFunction = std::function<void(const std::string&)>;
  // The calls FailNext can make fail. kSetJob covers SetJobCommand and SetJobPriority.
  enum class Operation { kOpenPrinter, kGetPrinter, kEnumJobs, kFindFirst, kFindNext, kSetJob };

  // Change word bits FindNext reports besides kChangeFailedConnection (PRINTER_CHANGE_*).
  static constexpr uint32_t kChangeSetPrinter = 0x2;
  static constexpr uint32_t kChangeAddJob = 0x100;
  static constexpr uint32_t kChangeSetJob = 0x200;
  static constexpr uint32_t kChangeDeleteJob = 0x400;
  static constexpr uint32_t kChangeWriteJob = 0x800;

  // dataDir is DATA; the sim's folders are created under DATA/sim. printers.ini
  // is read at once so the queues are known before the first Pump. `clock`
  // must outlive the spooler and every handle it gave out; `log` receives one
  // line per problem (malformed files, jobs dropped) from the pumping thread.
  // historyKept: the finished jobs each queue's history keeps at least.
  static constexpr size_t kDefaultHistoryKept = 10000;
  SimSpooler(std::string dataDir, Clock& clock, LogFunction log = {}, size_t historyKept = kDefaultHistoryKept);
  ~SimSpooler() override;  // Stop()s first
  SimSpooler(const SimSpooler&) = delete;
  SimSpooler& operator=(const SimSpooler&) = delete;

  // One step of the simulation (see the design note). Any thread; Pumps run one at a time.
  void Pump();
  // Pump on a background thread until Stop(), whenever something is due (see
  // the design note). Idempotent.
  void Start();
  void Stop();

  // The next `count` calls of `op`, on any handle, fail as the real call would:
  // OpenPrinter gives nullptr with an error text, FindFirst nullptr, FindNext
  // false with kChangeFailedConnection, the others false.
  void FailNext(Operation op, int count);
  // The next `count` FindNext calls deliver a block flagged kNotifyInfoDiscarded
  // without items; the changes stay pending for the following call.
  void DiscardNext(int count);

  std::string SimDir() const;         // DATA/sim
  std::string PrintersIniPath() const;  // DATA/sim/printers.ini
  std::string SpoolDir() const;       // DATA/sim/spool
  std::string InboxDir(const std::string& queue) const;  // DATA/sim/inbox/<queue>

  // Spooler. OpenPrinter finds a queue without regard to case, also under a
  // "\\SERVER\" prefix. A kRead handle cannot pause, resume or purge the printer.
  std::unique_ptr<PrinterHandle> OpenPrinter(const std::string& name, Access access, std::string& error) override;
  std::vector<std::string> EnumLocalPrinters() override;
  // SpoolDir() for every server name.
  std::string PrintServerSpoolDir(const std::string& serverName) override;
  // "IP_10.0.0.5" and "IP_10.0.0.5_1" give "10.0.0.5"; other port names give empty.
  std::string TcpPortAddress(const std::string& serverName, const std::string& portName) override;

  // The state shared with handles and notifications; defined in the .cc.
  struct Core;

 private:
  void Run();  // the background thread's loop
  bool StopRequested();

  std::shared_ptr<Core> core_;  // shared with the handles and notifications, which may outlive the spooler
  std::mutex threadMutex_;
  std::condition_variable threadWake_;
  bool stopThread_ = false;  // guarded by threadMutex_
  std::thread thread_;       // guarded by threadMutex_
};

}  // namespace vpas::platform
