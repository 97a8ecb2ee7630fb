// IPP attribute values of a CUPS scheduler in the spooler's own terms: paper size codes, colour and duplex
// settings, priorities, and job and printer states as status bits.
//
// Design note. The CUPS spooler reads jobs and printers as IPP attributes and
// hands the sessions the same level-2 records the simulated spooler does;
// these functions are the whole translation, kept free of libcups so that
// every rule is tested without a scheduler. Keywords are compared exactly
// (IPP keywords are lower case), media names also in their legacy forms.
// A value outside the tables gives nothing (std::nullopt or no bits), and the
// caller keeps its default.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/spooler.h"

namespace vpas::platform {

// The paper size code (DEVMODE dmPaperSize) of a media name: a PWG
// self-describing name ("iso_a4_210x297mm", "na_letter_8.5x11in"), its
// class and size part alone ("iso_a4"), or a legacy CUPS name ("A4",
// "Letter", any case).
std::optional<int16_t> PaperSizeFromMedia(std::string_view media);

// The PWG name a paper size code prints on, for a job sent to a CUPS queue.
std::optional<std::string_view> MediaFromPaperSize(int16_t paperSize);

// print-color-mode: 2 for colour, 1 for monochrome.
std::optional<int16_t> ColorFromColorMode(std::string_view colorMode);

// sides: 1 one-sided, 2 two-sided-long-edge, 3 two-sided-short-edge.
std::optional<int16_t> DuplexFromSides(std::string_view sides);

// job-priority 1..100 to the spooler's 1..99 and back.
uint32_t PriorityFromIpp(int jobPriority);
int IppPriorityFrom(uint32_t priority);

// IPP job-state values.
enum class IppJobState {
  kPending = 3,
  kHeld = 4,
  kProcessing = 5,
  kStopped = 6,
  kCanceled = 7,
  kAborted = 8,
  kCompleted = 9,
};

// IPP printer-state values.
enum class IppPrinterState { kIdle = 3, kProcessing = 4, kStopped = 5 };

// JobStatus bits of a job-state with its job-state-reasons.
uint32_t JobStatusFromIpp(int jobState, std::span<const std::string> reasons);

// PrinterStatus bits of a printer-state with its printer-state-reasons
// ("media-empty-error", "toner-low-warning", "offline-report" ...).
uint32_t PrinterStatusFromIpp(int printerState, std::span<const std::string> reasons);

// The attributes of one CUPS job the spooler reads, as plain values; 0 or
// empty where the scheduler gave none.
struct IppJobAttributes {
  int id = 0;
  std::string printerName;
  std::string user;    // job-originating-user-name
  std::string host;    // job-originating-host-name
  std::string name;    // job-name
  std::string format;  // document-format-detected, else document-format
  int kOctets = 0;
  int impressions = 0;
  int impressionsCompleted = 0;
  int copies = 0;
  std::string media;
  std::string colorMode;
  std::string sides;
  int priority = 50;
  int64_t timeAtCreation = 0;  // the scheduler's clock, seconds since 1970
  int64_t timeAtProcessing = 0;
  int64_t timeAtCompleted = 0;
  int state = 0;
  std::vector<std::string> reasons;
  std::string stateMessage;  // job-printer-state-message
  int64_t schedulerNow = 0;  // job-printer-up-time: the scheduler's clock when it answered
};

// The level-2 record of a CUPS job: the originating host as "\\host", the
// document format as the data type, the job's media, colour mode, sides and
// copies as its DEVMODE (A4, monochrome, simplex, 1 copy where unset), the
// creation time as the UTC submission time, impressions as total and printed
// pages (printed ones only with a total: without it they are not pages), kilo-octets
// as bytes. Position is left 0.
JobInfo2 JobRecordFromIpp(const IppJobAttributes& job);

// The position of a finished job in its queue's history: ordered by the
// second it finished on the scheduler's clock, then by job id, so a reader
// that has taken every job of the seconds before the scheduler's current one
// resumes after them without missing one that finishes later.
uint64_t HistoryPositionOf(int64_t completedUnixSeconds, int jobId);

}  // namespace vpas::platform
