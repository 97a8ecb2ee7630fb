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

}  // namespace vpas::platform
