// The event codes the server writes to PrintEvents, and their severities.
#pragma once

namespace vpas::store {

// The severities an event can carry. The values start at 2, so 0 and 1 are not severities in this
// enum.
enum EventSeverity : int {
  kSeverityInformation = 2,
  kSeverityWarning = 3,
  kSeverityCritical = 4,
};

// PrinterID of events about the server itself.
inline constexpr int kServerPrinterId = -1;

// Each code has an explicit value because the codes are written to PrintEvents and must keep their
// meaning. The gaps (2, 4, 7–9, 17, 26, 36–38) are values that no enumerator here uses, so a new
// code must not take a number that stored rows may already hold.
enum EventCode : int {
  kEventQueueOpenFailed = 1,
  kEventOutOfPaper = 3,
  kEventSessionStarted = 5,
  kEventSessionStopped = 6,
  kEventPrinterOffLine = 10,
  kEventPrinterError = 11,
  kEventConsoleConnected = 12,
  kEventConsoleDisconnected = 13,
  kEventMailOptionsChanged = 14,
  kEventServerStarted = 15,
  kEventServerStopped = 16,
  kEventDatabaseFailed = 18,
  kEventSpoolFilesUnusable = 19,
  kEventSessionRestored = 20,
  kEventDeviceConnectionFailed = 21,
  kEventDeviceConnectionRestored = 22,
  kEventPrinterPaused = 23,
  kEventPrinterResumed = 24,
  kEventPrinterPurged = 25,
  kEventPrinterAdded = 27,
  kEventPrinterRemoved = 28,
  kEventPrinterGroupAdded = 29,
  kEventPrinterGroupDeleted = 30,
  kEventPrinterGroupRenamed = 31,
  kEventPrinterMoved = 32,
  kEventUserGroupAdded = 33,
  kEventUserGroupRemoved = 34,
  kEventMailFailed = 35,
  kEventRuleFired = 39,
  kEventUserGroupRenamed = 40,
  kEventUserMoved = 41,
  kEventUserChanged = 42,
  kEventGroupChanged = 43,
  kEventPaperCostsChanged = 44,
  kEventRuleDeleted = 45,
  kEventRuleChanged = 46,
  kEventRuleCreated = 47,
  kEventQuotaExceeded = 48,
};

}  // namespace vpas::store
