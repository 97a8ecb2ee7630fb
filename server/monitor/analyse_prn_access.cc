// The printer session's texts, printer and job controls, console reads and set-up.
#include "server/monitor/analyse_prn.h"

#include <sys/stat.h>

#include <dirent.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "platform/shd_file.h"
#include "server/store/event_codes.h"
#include "shared/date_time_text.h"

namespace vpas::monitor {

namespace {

using platform::JobInfo2;

// Detail text of the printer-purged event, which PurgePrinter records only after the purge command
// has succeeded.
constexpr const char* kPurgeAllJobs = " - purge all jobs ";

// Pairs a status flag bit with the text appended when that bit is set. Each text begins with " -
// ", and the status functions strip that from the joined result.
struct BitText {
  uint32_t bit;
  const char* text;
};

// Texts are appended in table order, not bit order. For example, flags 0x11 give " - Paused -
// Printing", which is returned as "Paused - Printing".
constexpr BitText kJobStatusTexts[] = {
    {0x1, " - Paused"},   {0x2, " - Error"},          {0x4, " - Deleting"},
    {0x8, " - Spooling"}, {0x10, " - Printing"},      {0x20, " - Off line"},
    {0x40, " - Out of Paper"}, {0x80, " - Printed"}, {0x800, " - Restarting"},
};

// The listing order decides the output order. For example, flags 0x6 give "Pending Deletion -
// Error", because 0x4 comes before 0x2 here.
constexpr BitText kPrinterStatusTexts[] = {
    {0x4, " - Pending Deletion"},
    {0x200, " - Printer Busy"},
    {0x400000, " - Door Open"},
    {0x2, " - Error"},
    {0x8000, " - Initializing"},
    {0x100, " - IO Active"},
    {0x20, " - Manual Feed"},
    {0x40000, " - No Toner"},
    {0x1000, " - Not Available"},
    {0x80, " - Off Line"},
    {0x200000, " - Out of Memory"},
    {0x800, " - Output Bin Full"},
    {0x80000, " - Page Punt"},
    {0x8, " - Paper Jam"},
    {0x10, " - Out of Paper"},
    {0x40, " - Paper Problem"},
    {0x1, " - Paused"},
    {0x400, " - Printing"},
    {0x4000, " - Processing"},
    {0x20000, " - Toner Low"},
    {0x100000, " - User Intervention required"},
    {0x2000, " - Waiting"},
    {0x10000, " - Warming Up"},
};

// The SYSTEMTIME as date-time text, taken as it is (no zone conversion).
std::string SystemTimeText(const platform::SystemTime& time) {
  // The fields are taken as they stand, with no normalisation. If the text does not fit in 128
  // bytes, strftime returns 0 and the result is an empty string.
  std::tm fields{};
  fields.tm_year = time.year - 1900;
  fields.tm_mon = time.month - 1;
  fields.tm_mday = time.day;
  fields.tm_hour = time.hour;
  fields.tm_min = time.minute;
  fields.tm_sec = time.second;
  fields.tm_wday = time.dayOfWeek;
  char text[128];
  size_t n = std::strftime(text, sizeof text, "%x %X", &fields);
  return std::string(text, n);
}

}  // namespace

// ---- texts ------------------------------------------------------------------

std::string AnalysePrn::JobStatusText(uint32_t flags) {
  std::string text;
  for (const BitText& entry : kJobStatusTexts) {
    if ((flags & entry.bit) != 0) text += entry.text;
  }
  // Every matched entry adds at least three characters, so substr(3) removes exactly the leading "
  // - ". Flags with no listed bit, for example 0x100, give an empty string.
  return text.size() >= 3 ? text.substr(3) : text;
}

std::string AnalysePrn::PrinterStatusText(uint32_t flags) {
  std::string text;
  for (const BitText& entry : kPrinterStatusTexts) {
    if ((flags & entry.bit) != 0) text += entry.text;
  }
  // Unlike job flags, no matching bit means the printer is reported as ready rather than as an
  // empty text.
  return text.empty() ? std::string(kStatusReady) : text.substr(3);
}

std::string AnalysePrn::QueueTextOf(uint32_t count) {
  // For example, a count of 3 gives "3 document(s) in queue".
  return count == 0 ? std::string(kNoDocuments) : std::to_string(count) + " document(s) in queue";
}

// The text is built before the lock is taken. It is cached in queueText_, which GetQueueText later
// returns.
std::string AnalysePrn::QueueText(uint32_t count) {
  std::string text = QueueTextOf(count);
  std::lock_guard lock(mutex_);
  queueText_ = text;
  return text;
}

std::string AnalysePrn::PaperFormatName(int index) const {
  // Index is 1-based and is checked before locking. Out of range or an empty stored name both give
  // kNotAvailable.
  if (index < 1 || index > store::kPaperFormatCount) return kNotAvailable;
  std::lock_guard lock(mutex_);
  const std::string& name = formatNames_[static_cast<size_t>(index - 1)];
  return name.empty() ? std::string(kNotAvailable) : name;
}

// Returns minutes to add to local time to reach UTC, which is the negated tm_gmtoff. For example,
// a standard offset of UTC+1 gives -60.
int AnalysePrn::StandardBiasMinutes() {
  std::time_t now = std::time(nullptr);
  std::tm today{};
  localtime_r(&now, &today);
  // one of mid-January and mid-July is in standard time wherever DST exists
  for (int month : {0, 6}) {
    std::tm probe{};
    probe.tm_year = today.tm_year;
    probe.tm_mon = month;
    probe.tm_mday = 15;
    probe.tm_hour = 12;
    // -1 lets mktime decide whether daylight time applies on the probed date.
    probe.tm_isdst = -1;
    std::time_t moment = std::mktime(&probe);
    std::tm local{};
    if (moment != static_cast<std::time_t>(-1) && localtime_r(&moment, &local) != nullptr && local.tm_isdst == 0) {
      return static_cast<int>(-local.tm_gmtoff / 60);
    }
  }
  // Falls back to today's offset when both probes fail or both are in daylight time.
  return static_cast<int>(-today.tm_gmtoff / 60);
}

platform::SystemTime AnalysePrn::SubmittedToLocal(const platform::SystemTime& utc, int biasMinutes) {
  // A zero year marks an unset time, which is returned unchanged.
  if (utc.year == 0) return utc;
  std::tm fields{};
  fields.tm_year = utc.year - 1900;
  fields.tm_mon = utc.month - 1;
  fields.tm_mday = utc.day;
  fields.tm_hour = utc.hour;
  fields.tm_min = utc.minute;
  fields.tm_sec = utc.second;
  // timegm reads the fields as UTC.
  std::time_t seconds = timegm(&fields);
  // whole hours only: the minutes of a half-hour zone are dropped, toward zero on either side of UTC
  seconds -= static_cast<std::time_t>(biasMinutes / 60) * 3600;
  std::tm out{};
  gmtime_r(&seconds, &out);
  platform::SystemTime local;
  local.year = static_cast<uint16_t>(out.tm_year + 1900);
  local.month = static_cast<uint16_t>(out.tm_mon + 1);
  // The weekday is recomputed by gmtime_r rather than copied, so it matches a date that may have
  // rolled over.
  local.dayOfWeek = static_cast<uint16_t>(out.tm_wday);
  local.day = static_cast<uint16_t>(out.tm_mday);
  local.hour = static_cast<uint16_t>(out.tm_hour);
  local.minute = static_cast<uint16_t>(out.tm_min);
  local.second = static_cast<uint16_t>(out.tm_sec);
  // Milliseconds are carried over because the shift is in whole seconds.
  local.milliseconds = utc.milliseconds;
  return local;
}

void AnalysePrn::ResolvePortAddress(const std::string& portName) {
  std::string address = portName;
  const std::string tcpAddress = env_.spooler.TcpPortAddress(GetServerName(), portName);
  if (!tcpAddress.empty() && tcpAddress != portName) address = tcpAddress;
  if (address.rfind("IP_", 0) == 0) address.erase(0, 3);
  if (address.find('.') != std::string::npos) {
    size_t underscore = address.find('_');
    if (underscore != std::string::npos) address.erase(underscore);
  }
  std::lock_guard lock(mutex_);
  PortAddress = std::move(address);
}

std::string AnalysePrn::PortAddressForDevice() const {
  std::string address = GetPortAddress();
  // The "IP_" prefix is stripped again because PortAddress can also be set by RestoreCarryOver
  // from a saved value.
  if (address.rfind("IP_", 0) == 0) address.erase(0, 3);
  return address;
}

bool AnalysePrn::SpoolDirAccessible() const {
  const std::string dir = GetSpoolDir();
  // An empty directory name gives false without touching the disk.
  if (dir.empty()) return false;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return false;
  // The result needs the directory to open and at least one entry to be read.
  bool any = ::readdir(listing) != nullptr;
  ::closedir(listing);
  return any;
}

// ---- printer and job controls -----------------------------------------------

bool AnalysePrn::PrinterCommand(platform::PrinterCommand command) {
  // The handle is guarded by handleMutex_, which is separate from mutex_. A missing handle gives
  // false.
  std::lock_guard lock(handleMutex_);
  return hPrinter && hPrinter->SetPrinterCommand(command);
}

bool AnalysePrn::PausePrinter() { return PrinterCommand(platform::PrinterCommand::kPause); }

bool AnalysePrn::ResumePrinter() { return PrinterCommand(platform::PrinterCommand::kResume); }

bool AnalysePrn::PurgePrinter() {
  if (!PrinterCommand(platform::PrinterCommand::kPurge)) return false;
  // The event is logged only when the purge command succeeded.
  SessionEvent(store::kEventPrinterPurged, store::kSeverityInformation, false, kPurgeAllJobs);
  return true;
}

// These overloads act on a handle the caller passes and take neither lock. The job-id overloads
// below go through hPrinter under handleMutex_ instead.
bool AnalysePrn::PauseJob(platform::PrinterHandle& printer, uint32_t jobId) {
  return printer.SetJobCommand(jobId, platform::JobCommand::kPause);
}
bool AnalysePrn::ResumeJob(platform::PrinterHandle& printer, uint32_t jobId) {
  return printer.SetJobCommand(jobId, platform::JobCommand::kResume);
}
bool AnalysePrn::CancelJob(platform::PrinterHandle& printer, uint32_t jobId) {
  return printer.SetJobCommand(jobId, platform::JobCommand::kCancel);
}
bool AnalysePrn::RestartJob(platform::PrinterHandle& printer, uint32_t jobId) {
  return printer.SetJobCommand(jobId, platform::JobCommand::kRestart);
}

bool AnalysePrn::JobCommand(uint32_t jobId, platform::JobCommand command) {
  std::lock_guard lock(handleMutex_);
  return hPrinter && hPrinter->SetJobCommand(jobId, command);
}

bool AnalysePrn::PauseJob(uint32_t jobId) { return JobCommand(jobId, platform::JobCommand::kPause); }
bool AnalysePrn::ResumeJob(uint32_t jobId) { return JobCommand(jobId, platform::JobCommand::kResume); }
bool AnalysePrn::CancelJob(uint32_t jobId) { return JobCommand(jobId, platform::JobCommand::kCancel); }
bool AnalysePrn::RestartJob(uint32_t jobId) { return JobCommand(jobId, platform::JobCommand::kRestart); }

// mutex_ is released before handleMutex_ is taken, so the two locks are never held together here.
// The table already holds the new priority whether or not the spooler call succeeds.
bool AnalysePrn::SetJobPriority(int slot, uint32_t value) {
  JobInfo2 job;
  {
    std::lock_guard lock(mutex_);
    // Only occupied live slots 1..LiveCount are accepted.
    if (slot < 1 || slot > LiveCount) return false;
    (*LiveJobs)[slot].Priority = value;
    job = (*LiveJobs)[slot].Full();
  }
  std::lock_guard lock(handleMutex_);
  if (!hPrinter) return false;
  // a record whose data type is the round's mark is read again first; the table keeps its mark
  if (job.Datatype == kCheckedMark) {
    JobInfo2 current;
    if (!hPrinter->GetJob(job.JobId, current)) return false;
  }
  return hPrinter->SetJobPriority(job.JobId, value);
}

bool AnalysePrn::SetJobPriorityForQuota(JobInfo2& job, platform::PrinterHandle& printer, int level) {
  // Priority is level*10+10, floored at 0. For example, level 2 gives 30, and level -3 gives -20,
  // which becomes 0.
  const uint32_t priority = static_cast<uint32_t>(std::max(level * 10 + 10, 0));
  job.Priority = priority;
  if (job.Datatype == kCheckedMark) {
    JobInfo2 current;
    if (!printer.GetJob(job.JobId, current)) return false;
  }
  return printer.SetJobPriority(job.JobId, priority);
}

bool AnalysePrn::SetJobPriorityForQuota(int slot, int level) {
  // Same formula as above, applied through the locked slot path.
  return SetJobPriority(slot, static_cast<uint32_t>(std::max(level * 10 + 10, 0)));
}

// ---- console reads ----------------------------------------------------------

std::optional<JobFieldsView> AnalysePrn::JobFields(int slot) {
  // The slot is checked against the table's bounds before locking. The clock text is computed
  // outside mutex_.
  if (!TLiveJobs::Valid(slot)) return std::nullopt;
  const std::string now = DateTimeText(env_.clock.Now());
  std::lock_guard lock(mutex_);
  // a reader makes no slots
  const platform::CompactJob& live = std::as_const(*LiveJobs)[slot];
  const SnapshotRecord& old = std::as_const(*OldJobs)[slot];
  JobFieldsView view;
  // Each field prefers the live record and falls back to the snapshot record of the same slot
  // number when the live one is empty or zero.
  view.Document = !live.Document().empty() ? live.Document() : old.Document();
  view.Owner = !live.UserName().empty() ? live.UserName() : old.UserName();
  view.Computer = !live.MachineName().empty() ? live.MachineName() : old.MachineName();
  // The larger of total and printed pages is used. For example, total 0 and printed 4 give 4.
  const uint32_t pages = std::max(live.TotalPages, live.PagesPrinted);
  view.Pages = pages != 0 ? pages : old.TotalPages;
  view.Size = live.Size != 0 ? live.Size : old.Size;
  if (live.Submitted.year != 0) {
    view.Submitted = SystemTimeText(live.Submitted);
  } else if (old.Submitted.year != 0) {
    view.Submitted = SystemTimeText(old.Submitted);
  } else {
    // With no submit time in either record, the current time stands in.
    view.Submitted = now;
  }
  view.PagesPrinted = std::max(live.PagesPrinted, old.PagesPrinted);
  if (const std::optional<platform::DevMode>& devMode = live.Texts().devMode) {
    // The device mode is copied into the member DevModeBuffer while mutex_ is held.
    DevModeBuffer = *devMode;
    const int index = DevModeBuffer.paperSize;
    const std::string name =
        index >= 1 && index <= store::kPaperFormatCount ? formatNames_[static_cast<size_t>(index - 1)] : std::string();
    view.PaperSize = name.empty() ? std::string(kNotAvailable) : name;
    // Color 1 is "B&W", 2 is "Color", and any other value is not available.
    view.Color = DevModeBuffer.color == 1 ? "B&W" : DevModeBuffer.color == 2 ? "Color" : kNotAvailable;
    view.Copies = DevModeBuffer.copies;
  } else {
    view.PaperSize = kNotAvailable;
    view.Color = kNotAvailable;
    view.Copies = 1;
  }
  view.Status = JobStatusText(live.Status);
  return view;
}

uint32_t AnalysePrn::LiveJobId(int slot) const {
  std::lock_guard lock(mutex_);
  // A slot outside 1..LiveCount gives job id 0.
  return slot >= 1 && slot <= LiveCount ? (*LiveJobs)[slot].JobId : 0;
}

// Each getter from here copies its field under mutex_, so the returned value stays valid after the
// lock is released.
int AnalysePrn::GetLiveCount() const {
  std::lock_guard lock(mutex_);
  return LiveCount;
}

int AnalysePrn::GetOldCount() const {
  std::lock_guard lock(mutex_);
  return OldCount;
}

std::string AnalysePrn::GetStatusText() const {
  std::lock_guard lock(mutex_);
  return StatusText;
}

std::string AnalysePrn::GetPrevStatusText() const {
  std::lock_guard lock(mutex_);
  return PrevStatusText;
}

std::string AnalysePrn::GetQueueText() const {
  std::lock_guard lock(mutex_);
  return queueText_;
}

std::string AnalysePrn::GetDeviceStatusText() const {
  std::lock_guard lock(mutex_);
  return DeviceStatusText;
}

std::string AnalysePrn::GetPortAddress() const {
  std::lock_guard lock(mutex_);
  return PortAddress;
}

std::string AnalysePrn::GetSpoolDir() const {
  std::lock_guard lock(mutex_);
  return SpoolDir;
}

std::string AnalysePrn::GetServerName() const {
  std::lock_guard lock(mutex_);
  return ServerName;
}

std::string AnalysePrn::GetPrinterGroupName() const {
  std::lock_guard lock(mutex_);
  return PrinterGroupName;
}

std::string AnalysePrn::GetLocation() const {
  std::lock_guard lock(mutex_);
  return Location;
}

std::string AnalysePrn::GetComment() const {
  std::lock_guard lock(mutex_);
  return Comment;
}

std::string AnalysePrn::GetDriverName() const {
  std::lock_guard lock(mutex_);
  return DriverName;
}

store::PriceTable AnalysePrn::GetPaperCosts() const {
  std::lock_guard lock(mutex_);
  return PaperCosts;
}

std::optional<JobInfo2> AnalysePrn::LiveJob(int slot) const {
  // The bound is the table's capacity, not LiveCount, so a slot past LiveCount returns whatever
  // that slot currently holds.
  if (!TLiveJobs::Valid(slot)) return std::nullopt;
  std::lock_guard lock(mutex_);
  return std::as_const(*LiveJobs)[slot].Full();
}

std::optional<TDBJobInfo2> AnalysePrn::OldJob(int slot) const {
  if (!TOldJobs::Valid(slot)) return std::nullopt;
  std::lock_guard lock(mutex_);
  return (*OldJobs)[slot].Expand();
}

std::string AnalysePrn::SpoolName(int slot) const {
  if (!TOldJobs::Valid(slot)) return {};
  std::lock_guard lock(mutex_);
  return std::string((*OldJobs)[slot].SpoolName());
}

void AnalysePrn::SetSpoolName(int slot, const std::string& marker) {
  if (!TOldJobs::Valid(slot)) return;
  std::lock_guard lock(mutex_);
  // An accounted record keeps its mark until the compaction removes it: the
  // dispatcher settles markers by slot number from its own thread, and a
  // time-out marker written over "#" between a hand-over and the compaction
  // would bring the accounted job back to be handed over a second time.
  if ((*OldJobs)[slot].SpoolName() == kSpoolAccounted) return;
  (*OldJobs)[slot].SetSpoolName(marker);
}

// The top bit is masked so the key fits a non-negative int. For example, 0x80000005 gives 5, and
// 0x80000000 gives 0.
int AnalysePrn::DispatchKey(uint32_t jobId) { return static_cast<int>(jobId & 0x7FFFFFFFu); }

void AnalysePrn::RegisterWithDispatcher(int slot) {
  // Indexes are read before mutex_ is taken. -1 in either, or no registration callback, ends the
  // call.
  const int watcher = WatcherIndex;
  const int session = SessionIndex;
  if (watcher == -1 || session == -1 || !env_.registerWithDispatcher) return;
  uint32_t id = 0;
  std::string spoolDir;
  {
    std::lock_guard lock(mutex_);
    if (slot < 1 || slot > LiveCount) return;
    id = (*LiveJobs)[slot].JobId;
    // a job whose file is known (its own or one the dispatcher paired) is settled without a look at the disk
    if (pairedFiles_.contains(id)) return;
    spoolDir = SpoolDir;
  }
  // A job whose spool file bears its own number needs no pairing: its file is
  // known, and a registration would only let it take a pooled queue's file
  // that arrived at the same moment.
  struct stat info {};
  // A "/" is inserted only when the directory is non-empty and lacks a trailing one.
  const std::string own = spoolDir + (spoolDir.empty() || spoolDir.back() == '/' ? "" : "/") + platform::JobSpoolFileName(id);
  // The stat runs without mutex_ held. An existing regular file records the job as paired by job
  // number.
  if (!spoolDir.empty() && ::stat(own.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    std::lock_guard lock(mutex_);
    pairedFiles_.insert(id, kSpoolByJobNumber);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // a job is registered once in its life: moved to another slot it is still the same job
    if (DispatchKey(id) == 0 || pairedFiles_.contains(id) || registeredJobs_.contains(id)) return;
    // Past the bound the whole set is emptied, not just its oldest entries.
    if (registeredJobs_.size() >= 4 * static_cast<size_t>(kMaxJobSlots)) registeredJobs_.clear();
    registeredJobs_.insert(id);
  }
  // The dispatcher is called outside mutex_. On refusal, the id leaves registeredJobs_ so a later
  // call can register it again.
  if (!env_.registerWithDispatcher(session, watcher, DispatchKey(id), ArrivalTime())) {
    // a full list refused it: a later round tries again
    std::lock_guard lock(mutex_);
    registeredJobs_.erase(id);
  }
}

std::string AnalysePrn::DispatchMarker(int key) const {
  std::lock_guard lock(mutex_);
  // The key is cast back to the job id. An unpaired job gives an empty string.
  const std::string* paired = pairedFiles_.find(static_cast<uint32_t>(key));
  return paired == nullptr ? std::string() : *paired;
}

void AnalysePrn::SetDispatchMarker(int key, const std::string& marker) {
  const uint32_t id = static_cast<uint32_t>(key);
  std::lock_guard lock(mutex_);
  // only a job still queued takes a marker: a pairing after it left belongs to nobody
  const int* known = slotOfJob_.find(id);
  // slotOfJob_ must map the id to an occupied live slot that still holds that id.
  if (known == nullptr || *known > LiveCount || (*LiveJobs)[*known].JobId != id) return;
  if (marker.empty()) {
    // An empty marker removes the pairing and then still clears the slot's snapshot marker below.
    pairedFiles_.erase(id);
  } else {
    // jobs accounted long ago are forgotten with everything else past this bound
    if (pairedFiles_.size() >= 4 * static_cast<size_t>(kMaxJobSlots)) {
      pairedFiles_.clear();
      // The full clear is noted once, and LogTableFull reports it.
      NoteTableFull(kPairedFilesCleared);
    }
    pairedFiles_.assign(id, marker);
  }
  // the slot's marker follows for the readers that go by slot, when the snapshot slot holds this job
  SnapshotRecord& old = (*OldJobs)[*known];
  // The snapshot slot takes the marker only if it holds this job or lies past OldCount, and never
  // over "#".
  if (old.SpoolName() != kSpoolAccounted && (old.JobId == id || *known > OldCount)) old.SetSpoolName(marker);
}

std::string AnalysePrn::SpoolNameOfJob(int slot) const {
  if (!TLiveJobs::Valid(slot)) return {};
  std::lock_guard lock(mutex_);
  // A pairing by job id takes precedence over the slot's own snapshot marker. Slots past LiveCount
  // use the snapshot marker only.
  if (slot <= LiveCount) {
    if (const std::string* paired = pairedFiles_.find((*LiveJobs)[slot].JobId)) return *paired;
  }
  return std::string((*OldJobs)[slot].SpoolName());
}

bool AnalysePrn::UpdateLiveJob(int slot, const std::function<void(JobInfo2&)>& fn) {
  if (!TLiveJobs::Valid(slot)) return false;
  std::lock_guard lock(mutex_);
  // The record is expanded, changed by fn, and compacted again with liveTexts_. fn runs while
  // mutex_ is held, so calling this class's locking getters from fn takes mutex_ again.
  JobInfo2 job = (*LiveJobs)[slot].Full();
  fn(job);
  (*LiveJobs)[slot] = platform::CompactJobOf(std::move(job), liveTexts_);
  return true;
}

// ---- set-up -----------------------------------------------------------------

void AnalysePrn::SetPrinterGroup(int groupId, const std::string& groupName) {
  // PrinterGroupID is written outside mutex_, while PrinterGroupName is written under it.
  PrinterGroupID = groupId;
  std::lock_guard lock(mutex_);
  PrinterGroupName = groupName;
}

void AnalysePrn::SetSpoolInfo(const std::string& serverName, const std::string& spoolDir) {
  std::lock_guard lock(mutex_);
  ServerName = serverName;
  SpoolDir = spoolDir;
}

void AnalysePrn::SetSpoolDir(const std::string& spoolDir) {
  std::lock_guard lock(mutex_);
  SpoolDir = spoolDir;
}

void AnalysePrn::SetPaperCosts(const store::PriceTable& costs) {
  std::lock_guard lock(mutex_);
  PaperCosts = costs;
}

void AnalysePrn::SetDescriptions(const std::string& location, const std::string& comment,
                                 const std::string& driverName) {
  std::lock_guard lock(mutex_);
  Location = location;
  Comment = comment;
  DriverName = driverName;
}

void AnalysePrn::SetPortName(const std::string& portName) {
  std::lock_guard lock(mutex_);
  PortName = portName;
}

std::string AnalysePrn::GetPortName() const {
  std::lock_guard lock(mutex_);
  return PortName;
}

void AnalysePrn::SetStatusText(const std::string& text) {
  std::lock_guard lock(mutex_);
  StatusText = text;
}

void AnalysePrn::SetDeviceStatusText(const std::string& text) {
  std::lock_guard lock(mutex_);
  DeviceStatusText = text;
}

void AnalysePrn::SetWatcherReleased(std::function<void(int)> released) {
  std::lock_guard lock(mutex_);
  watcherReleased_ = std::move(released);
}

SessionCarryOver AnalysePrn::SaveCarryOver() const {
  SessionCarryOver saved;
  // DeviceState and MonitoringEnabled are read before the lock. The rest is read under mutex_.
  saved.DeviceState = DeviceState;
  saved.MonitoringEnabled = MonitoringEnabled;
  std::lock_guard lock(mutex_);
  saved.PortAddress = PortAddress;
  saved.StatusText = StatusText;
  // The snapshot table is copied into a shared const table, so later edits to the session's table
  // do not reach the saved state.
  saved.OldJobs = std::make_shared<const TOldJobs>(*OldJobs);
  saved.OldCount = OldCount;
  return saved;
}

void AnalysePrn::RestoreCarryOver(const SessionCarryOver& saved) {
  DeviceState = saved.DeviceState;
  MonitoringEnabled = saved.MonitoringEnabled;
  std::lock_guard lock(mutex_);
  PortAddress = saved.PortAddress;
  StatusText = saved.StatusText;
  // The snapshot table and OldCount are restored only when a table was saved. Otherwise the
  // session's current table stays as it is.
  if (saved.OldJobs) {
    *OldJobs = *saved.OldJobs;
    OldCount = saved.OldCount;
  }
}

}  // namespace vpas::monitor
