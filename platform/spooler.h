// The print spooler as the server sees it: queues, jobs, change notifications, raw documents and server look-ups.
//
// Design note. The shapes follow the Windows spooler the server was first
// written against (level-2 job records, status bit words, DEVMODE fields,
// change notifications that deliver refresh rounds of printer and job items),
// because the printer sessions are built on those semantics. An implementation
// over IPP answers the same calls: Get-Printer-Attributes for PrinterInfo,
// Get-Jobs for EnumJobs, Hold/Release/Cancel/Restart-Job for job commands,
// Pause/Resume-Printer and Purge-Jobs for printer commands, a subscription for
// the change notification, Create-Job/Send-Document for raw documents.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vpas::platform {

// Job status bits (JOB_STATUS_*).
enum JobStatus : uint32_t {
  kJobPaused = 0x1,
  kJobError = 0x2,
  kJobDeleting = 0x4,
  kJobSpooling = 0x8,
  kJobPrinting = 0x10,
  kJobOffline = 0x20,
  kJobPaperOut = 0x40,
  kJobPrinted = 0x80,
  kJobDeleted = 0x100,
  kJobRestart = 0x800,
};

// Printer status bits (PRINTER_STATUS_*), the ones the server names or a
// spooler reports.
enum PrinterStatus : uint32_t {
  kPrinterPaused = 0x1,
  kPrinterError = 0x2,
  kPrinterPendingDeletion = 0x4,
  kPrinterPaperJam = 0x8,
  kPrinterPaperOut = 0x10,
  kPrinterPaperProblem = 0x40,
  kPrinterOffline = 0x80,
  kPrinterPrinting = 0x400,
  kPrinterOutputBinFull = 0x800,
  kPrinterNotAvailable = 0x1000,
  kPrinterTonerLow = 0x20000,
  kPrinterNoToner = 0x40000,
  kPrinterUserIntervention = 0x100000,
  kPrinterDoorOpen = 0x400000,
};

// Change word bit of a lost connection (PRINTER_CHANGE_FAILED_CONNECTION_PRINTER).
inline constexpr uint32_t kChangeFailedConnection = 0x8;
// Notification block flag: the spooler discarded data; ask for a refresh.
inline constexpr uint32_t kNotifyInfoDiscarded = 0x1;

// A calendar moment as the spooler gives it (SYSTEMTIME); Submitted is in UTC.
struct SystemTime {
  uint16_t year = 0;
  uint16_t month = 0;
  uint16_t dayOfWeek = 0;
  uint16_t day = 0;
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t second = 0;
  uint16_t milliseconds = 0;
  bool operator==(const SystemTime&) const = default;
};

// The DEVMODE fields the server reads.
struct DevMode {
  std::string deviceName;
  int16_t orientation = 1;
  int16_t paperSize = 9;  // Windows paper size code; 9 = A4
  int16_t copies = 1;
  int16_t color = 1;      // 1 monochrome, 2 colour
  int16_t duplex = 1;     // 1 simplex, 2 and 3 duplex
  int16_t printQuality = 0;
  bool operator==(const DevMode&) const = default;
};

// A level-2 job record (JOB_INFO_2).
struct JobInfo2 {
  uint32_t JobId = 0;
  std::string PrinterName;
  std::string MachineName;
  std::string UserName;
  std::string Document;
  std::string NotifyName;
  std::string Datatype;
  std::string PrintProcessor;
  std::string Parameters;
  std::string DriverName;
  std::optional<DevMode> devMode;  // absent: the job has no DEVMODE
  std::string StatusText;
  uint32_t Status = 0;     // JobStatus bits
  uint32_t Priority = 1;
  uint32_t Position = 0;
  uint32_t StartTime = 0;  // minutes after midnight UTC
  uint32_t UntilTime = 0;
  uint32_t TotalPages = 0;
  uint32_t Size = 0;  // bytes
  SystemTime Submitted;  // UTC
  uint32_t Time = 0;     // seconds printing
  uint32_t PagesPrinted = 0;
};

// A level-2 printer record (PRINTER_INFO_2), the fields the server reads.
struct PrinterInfo2 {
  std::string ServerName;
  std::string PrinterName;
  std::string ShareName;
  std::string PortName;
  std::string DriverName;
  std::string Comment;
  std::string Location;
  uint32_t Status = 0;  // PrinterStatus bits
  uint32_t cJobs = 0;
};

// One job that left a queue (printed, cancelled or deleted alike), as the
// spooler's history of finished jobs keeps it.
struct FinishedJob {
  uint64_t Position = 0;  // 1, 2, 3 ... per queue, in the order jobs left it
  JobInfo2 Record;        // the job's last record; Submitted in UTC
  std::chrono::system_clock::time_point Finished;  // when it left the queue
};

// A piece of one queue's history.
struct JobHistoryPage {
  std::vector<FinishedJob> Jobs;  // in position order, without gaps
  uint64_t First = 1;  // the oldest position still kept; older ones were trimmed
  uint64_t Next = 1;   // the position the next finished job will get
};

// Notification fields (PRINTER_NOTIFY_FIELD_* and JOB_NOTIFY_FIELD_*).
enum class NotifyType : uint16_t { kPrinter = 0, kJob = 1 };
enum PrinterNotifyField : uint16_t { kPrinterFieldDevMode = 7, kPrinterFieldStatus = 18, kPrinterFieldCJobs = 20 };
enum JobNotifyField : uint16_t {
  kJobFieldPrinterName = 0,
  kJobFieldMachineName = 1,
  kJobFieldPortName = 2,
  kJobFieldUserName = 3,
  kJobFieldNotifyName = 4,
  kJobFieldDatatype = 5,
  kJobFieldPrintProcessor = 6,
  kJobFieldParameters = 7,
  kJobFieldDriverName = 8,
  kJobFieldDevMode = 9,
  kJobFieldStatus = 10,
  kJobFieldStatusString = 11,
  kJobFieldDocument = 13,
  kJobFieldPriority = 14,
  kJobFieldPosition = 15,
  kJobFieldSubmitted = 16,
  kJobFieldStartTime = 17,
  kJobFieldUntilTime = 18,
  kJobFieldTime = 19,
  kJobFieldTotalPages = 20,
  kJobFieldPagesPrinted = 21,
  kJobFieldTotalBytes = 22,
  kJobFieldBytesPrinted = 23,
};

// One notification item: a field of the printer or of one job, with its value.
struct NotifyItem {
  NotifyType type = NotifyType::kJob;
  uint16_t field = 0;
  uint32_t id = 0;  // job id for job items
  uint32_t number = 0;  // numeric fields
  std::string text;     // text fields
  SystemTime time;      // kJobFieldSubmitted
  std::optional<DevMode> devMode;  // DEVMODE fields
};

// One notification block (PRINTER_NOTIFY_INFO).
struct NotifyInfo {
  uint32_t flags = 0;  // kNotifyInfoDiscarded
  std::vector<NotifyItem> items;
};

// The change notification of one queue: a waitable signal plus the rounds of
// items. Each round with refresh describes every job still in the queue.
class ChangeNotification {
 public:
  virtual ~ChangeNotification() = default;
  enum class WaitResult { kSignalled, kTimedOut, kWoken, kFailed };
  // Waits until the queue changed (kSignalled), the time-out passed (nullopt:
  // no time-out), Wake() was called (kWoken) or the handle broke (kFailed).
  virtual WaitResult Wait(std::optional<std::chrono::milliseconds> timeout) = 0;
  // Makes a running or the next Wait return kWoken. Any thread.
  virtual void Wake() = 0;
  // The change word and the items since the last call (FindNextPrinterChangeNotification);
  // refresh asks for the full state. False when the handle broke; the change
  // word then holds kChangeFailedConnection.
  virtual bool FindNext(uint32_t& changeWord, bool refresh, NotifyInfo& info) = 0;
};

enum class JobCommand { kPause = 1, kResume = 2, kCancel = 3, kRestart = 4 };
enum class PrinterCommand { kPause = 1, kResume = 2, kPurge = 3 };

// An open queue (a printer handle). Calls on one handle may come from several
// threads (the session and console requests); implementations are thread-safe.
// Every call answers false / empty when the queue is gone.
class PrinterHandle {
 public:
  virtual ~PrinterHandle() = default;
  virtual bool GetPrinter(PrinterInfo2& out) = 0;
  // Up to `maxJobs` jobs in queue order.
  virtual bool EnumJobs(size_t maxJobs, std::vector<JobInfo2>& out) = 0;
  // A number that changes whenever a job comes, goes or changes in any field,
  // so that an enumeration can be skipped while it stands; nullopt when the
  // spooler cannot tell (every enumeration is then made).
  virtual std::optional<uint64_t> JobsVersion() { return std::nullopt; }
  virtual bool GetJob(uint32_t jobId, JobInfo2& out) = 0;
  virtual bool SetJobCommand(uint32_t jobId, JobCommand command) = 0;
  virtual bool SetJobPriority(uint32_t jobId, uint32_t priority) = 0;
  virtual bool SetPrinterCommand(PrinterCommand command) = 0;
  // The queue's change notification; nullptr when it cannot be opened.
  virtual std::unique_ptr<ChangeNotification> FindFirstPrinterChangeNotification() = 0;

  // The queue's history of finished jobs: up to maxJobs entries from position
  // `from` on (from the oldest kept when `from` lies before it), with the
  // bounds of what is kept. A reader resumes from the position after the
  // last entry it took. False when the spooler keeps no history or it cannot
  // be read; the page is then empty.
  virtual bool ReadJobHistory(uint64_t /*from*/, size_t /*maxJobs*/, JobHistoryPage& out) {
    out = JobHistoryPage{};
    return false;
  }
  // True when the spooler keeps a history, so that a failed read is one to try
  // again rather than the sign that there is none.
  virtual bool KeepsJobHistory() const { return false; }
  // True when a job must be held while its spool file is read, so that the
  // spooler does not print and delete it under the reader; false where a
  // document can be read while its job prints.
  virtual bool HoldJobWhileCounting() const { return true; }

  // Raw documents: a job whose data the caller writes. StartDocPrinter gives the
  // new job's id (0 on failure); pages are counted by Start/EndPagePrinter.
  virtual uint32_t StartDocPrinter(const std::string& documentName, const std::string& datatype) = 0;
  virtual bool StartPagePrinter() = 0;
  virtual bool EndPagePrinter() = 0;
  virtual bool WritePrinter(const void* data, size_t size) = 0;
  virtual bool EndDocPrinter() = 0;
};

// Thread-safe. Failures give the empty results named below, never an exception.
class Spooler {
 public:
  virtual ~Spooler() = default;
  enum class Access { kAll, kRead };
  // nullptr with `error` set when the queue cannot be opened.
  virtual std::unique_ptr<PrinterHandle> OpenPrinter(const std::string& name, Access access, std::string& error) = 0;
  // Names of the queues this machine's spooler holds, in its order; empty when
  // it cannot be asked.
  virtual std::vector<std::string> EnumLocalPrinters() = 0;
  // Spool directory of a print server ("\\NAME", or empty for this machine) as a
  // path this server can open; empty when the spooler cannot tell.
  virtual std::string PrintServerSpoolDir(const std::string& serverName) = 0;
  // Network address behind a queue's port on a print server; empty when unknown.
  virtual std::string TcpPortAddress(const std::string& serverName, const std::string& portName) = 0;
};

}  // namespace vpas::platform
