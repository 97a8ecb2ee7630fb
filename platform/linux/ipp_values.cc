// IPP attribute values of a CUPS scheduler as paper size codes, settings, priorities and status bits.
#include "platform/linux/ipp_values.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>

#include "platform/spooler.h"
#include "platform/spooler_records.h"

namespace vpas::platform {
namespace {

// One row links a PWG name, a legacy name and a paper code.
struct Media {
  std::string_view pwg;     // the PWG self-describing name
  std::string_view legacy;  // the older CUPS name; empty without one
  int16_t paperSize;
};

// The sizes both sides name: the Windows paper codes of the price table and
// the PWG 5101.1 names CUPS queues advertise.
constexpr Media kMedia[] = {
    {"na_letter_8.5x11in", "Letter", 1},
    {"na_ledger_11x17in", "Tabloid", 3},
    {"na_legal_8.5x14in", "Legal", 5},
    {"na_invoice_5.5x8.5in", "Statement", 6},
    {"na_executive_7.25x10.5in", "Executive", 7},
    {"iso_a3_297x420mm", "A3", 8},
    {"iso_a4_210x297mm", "A4", 9},
    {"iso_a5_148x210mm", "A5", 11},
    {"jis_b4_257x364mm", "B4", 12},
    {"jis_b5_182x257mm", "B5", 13},
    {"na_foolscap_8.5x13in", "Folio", 14},
    {"na_10x14_10x14in", "10x14", 16},
    {"na_number-10_4.125x9.5in", "Env10", 20},
    {"na_c_17x22in", "", 24},
    {"na_d_22x34in", "", 25},
    {"na_e_34x44in", "", 26},
    {"iso_dl_110x220mm", "EnvDL", 27},
    {"iso_c5_162x229mm", "EnvC5", 28},
    {"iso_c3_324x458mm", "EnvC3", 29},
    {"iso_c4_229x324mm", "EnvC4", 30},
    {"iso_c6_114x162mm", "EnvC6", 31},
    {"iso_b4_250x353mm", "ISOB4", 33},
    {"iso_b5_176x250mm", "ISOB5", 34},
    {"na_monarch_3.875x7.5in", "EnvMonarch", 37},
};

// "class_name" of a PWG name: everything before its second underscore.
std::string_view PwgClassAndName(std::string_view name) {
  // "iso_a4_210x297mm" gives "iso_a4"; a name with one underscore or none comes back whole.
  const auto first = name.find('_');
  if (first == std::string_view::npos) return name;
  const auto second = name.find('_', first + 1);
  return second == std::string_view::npos ? name : name.substr(0, second);
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes are compared first, so std::equal never reads past the end of `b`.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A reason keyword without the "-report", "-warning" or "-error" a printer
// adds to say how grave it is.
std::string_view ReasonKeyword(std::string_view reason) {
  for (std::string_view suffix : {"-report", "-warning", "-error"}) {
    // The strict ">" keeps a reason that is nothing but the suffix whole; "toner-low-warning"
    // becomes "toner-low".
    if (reason.size() > suffix.size() && reason.ends_with(suffix)) return reason.substr(0, reason.size() - suffix.size());
  }
  return reason;
}

struct Reason {
  std::string_view keyword;
  uint32_t bits;
};

// Several keywords share a bit, e.g. "media-empty" and "media-needed" both set kPrinterPaperOut.
constexpr Reason kPrinterReasons[] = {
    {"paused", kPrinterPaused},
    {"offline", kPrinterOffline},
    {"media-empty", kPrinterPaperOut},
    {"media-needed", kPrinterPaperOut},
    {"media-jam", kPrinterPaperJam},
    {"input-tray-missing", kPrinterPaperProblem},
    {"toner-low", kPrinterTonerLow},
    {"marker-supply-low", kPrinterTonerLow},
    {"toner-empty", kPrinterNoToner},
    {"marker-supply-empty", kPrinterNoToner},
    {"door-open", kPrinterDoorOpen},
    {"cover-open", kPrinterDoorOpen},
    {"interlock-open", kPrinterDoorOpen},
    {"output-area-full", kPrinterOutputBinFull},
    {"shutdown", kPrinterNotAvailable},
    {"connecting-to-device", kPrinterOffline},
    {"timed-out", kPrinterOffline},
};

// These are compared with the whole reason, as no suffix is stripped for jobs.
constexpr Reason kJobReasons[] = {
    {"job-incoming", kJobSpooling},
    {"job-hold-until-specified", kJobPaused},
    {"processing-to-stop-point", kJobDeleting},
    {"job-canceled-by-user", kJobDeleted},
    {"job-canceled-by-operator", kJobDeleted},
    {"job-canceled-at-device", kJobDeleted},
    {"aborted-by-system", kJobError},
    {"job-completed-with-errors", kJobError},
    {"document-format-error", kJobError},
};

// The bits `table` gives `keyword`; 0 for a keyword it does not hold.
uint32_t ReasonBits(std::span<const Reason> table, std::string_view keyword) {
  for (const Reason& known : table) {
    // The match is exact and case-sensitive, and the first matching row wins.
    if (keyword == known.keyword) return known.bits;
  }
  return 0;
}

}  // namespace

std::optional<int16_t> PaperSizeFromMedia(std::string_view media) {
  if (media.find('_') != std::string_view::npos) {
    // Only the class and name are compared, so "na_letter_8.5x11in" gives 1 whatever its dimension
    // part says.
    const std::string_view wanted = PwgClassAndName(media);
    for (const Media& entry : kMedia) {
      if (PwgClassAndName(entry.pwg) == wanted) return entry.paperSize;
    }
    return std::nullopt;
  }
  // "A4.Borderless" and the like name a variant of the size.
  const std::string_view size = media.substr(0, media.find('.'));
  for (const Media& entry : kMedia) {
    if (!entry.legacy.empty() && EqualIgnoringCase(entry.legacy, size)) return entry.paperSize;
  }
  return std::nullopt;
}

std::optional<std::string_view> MediaFromPaperSize(int16_t paperSize) {
  for (const Media& entry : kMedia) {
    // The first row with the code wins, and each code appears once in kMedia.
    if (entry.paperSize == paperSize) return entry.pwg;
  }
  return std::nullopt;
}

std::optional<int16_t> ColorFromColorMode(std::string_view colorMode) {
  // The color modes map to 2, the monochrome ones to 1, and anything else gives no value.
  if (colorMode == "color" || colorMode == "process-color" || colorMode == "highlight") return int16_t{2};
  if (colorMode == "monochrome" || colorMode == "process-monochrome" || colorMode == "bi-level" ||
      colorMode == "process-bi-level") {
    return int16_t{1};
  }
  return std::nullopt;
}

std::optional<int16_t> DuplexFromSides(std::string_view sides) {
  if (sides == "one-sided") return int16_t{1};
  if (sides == "two-sided-long-edge") return int16_t{2};
  if (sides == "two-sided-short-edge") return int16_t{3};
  return std::nullopt;
}

// Out-of-range values clamp: 0 becomes 1, 150 becomes 99.
uint32_t PriorityFromIpp(int jobPriority) { return static_cast<uint32_t>(std::clamp(jobPriority, 1, 99)); }

int IppPriorityFrom(uint32_t priority) { return static_cast<int>(std::clamp<uint32_t>(priority, 1, 99)); }

uint32_t JobStatusFromIpp(int jobState, std::span<const std::string> reasons) {
  uint32_t status = 0;
  // An int matching no enumerator hits no case, leaving only the reason bits.
  switch (static_cast<IppJobState>(jobState)) {
    case IppJobState::kHeld:
      status |= kJobPaused;
      break;
    case IppJobState::kProcessing:
      status |= kJobPrinting;
      break;
    case IppJobState::kStopped:
    case IppJobState::kAborted:
      status |= kJobError;
      break;
    case IppJobState::kCanceled:
      status |= kJobDeleted;
      break;
    case IppJobState::kCompleted:
      status |= kJobPrinted;
      break;
    case IppJobState::kPending:
      break;
  }
  for (const std::string& reason : reasons) status |= ReasonBits(kJobReasons, reason);
  return status;
}

uint32_t PrinterStatusFromIpp(int printerState, std::span<const std::string> reasons) {
  uint32_t status = 0;
  // A stopped CUPS queue takes no jobs to its device: the spooler's pause.
  if (printerState == static_cast<int>(IppPrinterState::kStopped)) status |= kPrinterPaused;
  if (printerState == static_cast<int>(IppPrinterState::kProcessing)) status |= kPrinterPrinting;
  for (const std::string& reason : reasons) {
    const std::string_view keyword = ReasonKeyword(reason);
    status |= ReasonBits(kPrinterReasons, keyword);
    // A stripped suffix that was "-error" adds kPrinterError: "media-jam-error" gives
    // kPrinterPaperJam | kPrinterError, while "media-jam-warning" gives kPrinterPaperJam alone.
    if (keyword.size() < reason.size() && reason.ends_with("-error")) status |= kPrinterError;
  }
  return status;
}

JobInfo2 JobRecordFromIpp(const IppJobAttributes& job) {
  JobInfo2 record;
  // A non-positive id becomes 0.
  record.JobId = job.id > 0 ? static_cast<uint32_t>(job.id) : 0;
  record.PrinterName = job.printerName;
  // A host such as "pc1" becomes "\\pc1"; an empty host stays empty.
  record.MachineName = job.host.empty() ? std::string() : "\\\\" + job.host;
  record.UserName = job.user;
  record.NotifyName = job.user;
  record.Document = job.name;
  record.Datatype = job.format;
  record.StatusText = job.stateMessage;
  record.Status = JobStatusFromIpp(job.state, job.reasons);
  record.Priority = PriorityFromIpp(job.priority);
  record.TotalPages = static_cast<uint32_t>(std::max(job.impressions, 0));
  // Without a page total the scheduler's progress is no page count: a raw queue reports
  // one impression per copy whatever the document holds, and the spool file counts better.
  record.PagesPrinted = job.impressions > 0 ? static_cast<uint32_t>(std::max(job.impressionsCompleted, 0)) : 0;
  // The product is taken in int64_t and then capped: 5000000 k-octets gives 5120000000 bytes,
  // stored as 4294967295.
  const int64_t bytes = int64_t{std::max(job.kOctets, 0)} * 1024;
  record.Size = static_cast<uint32_t>(std::min<int64_t>(bytes, std::numeric_limits<uint32_t>::max()));
  // A negative creation time is clamped to 0, the Unix epoch.
  record.Submitted = SystemTimeFromUtc(std::chrono::system_clock::from_time_t(static_cast<std::time_t>(
      std::max<int64_t>(job.timeAtCreation, 0))));
  if (job.timeAtProcessing > 0) {
    // A job still running is measured up to the scheduler's current time; a negative difference
    // gives 0, and Time is left untouched when processing never started.
    const int64_t end = job.timeAtCompleted > 0 ? job.timeAtCompleted : job.schedulerNow;
    record.Time = static_cast<uint32_t>(std::clamp<int64_t>(end - job.timeAtProcessing, 0, 
                                                            std::numeric_limits<uint32_t>::max()));
  }
  DevMode devMode;
  devMode.deviceName = job.printerName;
  // The copy count is capped at 32767 to fit int16_t; 0 or less leaves the DevMode default.
  if (job.copies > 0) devMode.copies = static_cast<int16_t>(std::min(job.copies, 32767));
  if (const auto paper = PaperSizeFromMedia(job.media)) devMode.paperSize = *paper;
  if (const auto color = ColorFromColorMode(job.colorMode)) devMode.color = *color;
  if (const auto duplex = DuplexFromSides(job.sides)) devMode.duplex = *duplex;
  record.devMode = devMode;
  return record;
}

uint64_t HistoryPositionOf(int64_t completedUnixSeconds, int jobId) {
  // seconds since 2000 in the high bits keep every position below 2^63 until 2136
  constexpr int64_t kEpoch2000 = 946684800;
  const uint64_t seconds = static_cast<uint64_t>(std::clamp<int64_t>(completedUnixSeconds - kEpoch2000, 0, 0xFFFFFFFF));
  const uint64_t id = static_cast<uint64_t>(std::max(jobId, 0)) & 0x7FFFFFFF;
  // Positions order first by completion second, then by id, and the id is masked to 31 bits so it
  // cannot reach the seconds. Example: 10 s past kEpoch2000 with id 5 gives (10 << 31) | 5 =
  // 21474836485; a time before 2000 clamps its seconds to 0.
  return (seconds << 31) | id;
}

}  // namespace vpas::platform
