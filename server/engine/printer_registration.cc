// Registration of the local queues at start and on a console's request.
#include "server/engine/printer_registration.h"

#include <set>
#include <utility>
#include <vector>

#include "server/store/event_codes.h"
#include "server/store/schema.h"
#include "shared/date_time_text.h"

namespace vpas::engine {

using store::kLocalPrinterGroup;

namespace {

// The name as the Printers table stores it.
std::string PrinterKey(const std::string& queue) {
  // Normalised and cut to the column width, so it compares equal to the PrinterName of managed
  // rows; the test's queue "New on USB001" is keyed as "New".
  return store::CutToColumn(store::TdLocal::NormalisePrinterName(queue), store::kPrinterNameLength);
}

}  // namespace

PrinterRegistration::PrinterRegistration(store::TdLocal& dLocal, platform::Spooler& spooler,
                                         monitor::SessionRegistry* sessions, platform::Clock& clock,
                                         std::function<void(const std::string&)> appendLog)
    : dLocal_(dLocal), spooler_(spooler), sessions_(sessions), clock_(clock), appendLog_(std::move(appendLog)) {}

bool PrinterRegistration::RegisterPrinters(std::string& error) {
  if (!dLocal_.IsOpen()) {
    error = "The accounting database is not open.";
    return false;
  }
  const std::vector<std::string> queues = spooler_.EnumLocalPrinters();
  // 0 is a read failure; -1, the group not existing yet, is allowed and handled in the loop.
  const int localGroup = dLocal_.PrinterGroupIdByName(kLocalPrinterGroup, false);
  if (localGroup == 0) {
    error = "The printer group \"" + std::string(kLocalPrinterGroup) + "\" could not be read.";
    return false;
  }
  std::set<std::string> listed;
  for (const std::string& queue : queues) {
    // Every queue, connections to other servers included, goes into listed, so its managed row is
    // not marked removed below.
    listed.insert(PrinterKey(queue));
    // connections to other print servers are registered by the consoles, not here
    if (!queue.empty() && queue[0] == '\\') continue;
    // The group is looked up again for each local queue, so it is created the first time one needs
    // it and found afterwards.
    if (dLocal_.PrinterGroupIdByName(kLocalPrinterGroup, false) == -1 &&
        !dLocal_.CreatePrinterGroup(kLocalPrinterGroup)) {
      error = "The printer group \"" + std::string(kLocalPrinterGroup) + "\" could not be created.";
      return false;
    }
    int id = dLocal_.FindOrCreatePrinter(kLocalPrinterGroup, queue);
    if (id == 0) {
      error = "The printer \"" + queue + "\" could not be registered.";
      return false;
    }
    // An id of -1 skips the group move.
    if (id != -1 && !dLocal_.SetPrinterGroup(id, kLocalPrinterGroup)) {
      error = "The printer \"" + queue + "\" could not be moved into \"" + kLocalPrinterGroup + "\".";
      return false;
    }
  }

  auto managed = dLocal_.ManagedPrinters(error);
  if (!managed) return false;
  // Both counters start at the number of managed rows, including any the loop below marks removed.
  dLocal_.Status().SetSessionCount(static_cast<int>(managed->size()));
  dLocal_.Status().SetOffLine(static_cast<int>(managed->size()));
  for (const store::ManagedPrinter& printer : *managed) {
    // A row is marked removed only when no queue lists it and it is in the local group; when that
    // group was absent at the start (-1), no row matches.
    if (listed.count(printer.PrinterName) == 0 && localGroup != -1 && printer.IDPrnGroup == localGroup) {
      if (!dLocal_.SetPrinterFlagsOfKey(printer.PrinterName, -1)) {
        error = "The printer \"" + printer.PrinterName + "\" could not be marked as removed.";
        return false;
      }
    } else if (printer.Properties >= 0 && sessions_ != nullptr) {
      sessions_->AddPrinterSession(printer.PrinterName, (printer.Properties & 1) != 0);
    }
  }
  return true;
}

bool PrinterRegistration::RegisterNewLocalPrinters(bool& clientUpdate, std::string& error) {
  if (!dLocal_.IsOpen()) {
    error = "The accounting database is not open.";
    return false;
  }
  for (const std::string& queue : spooler_.EnumLocalPrinters()) {
    const std::string name = PrinterKey(queue);
    // A watched queue is skipped before clientUpdate is set, so the flag stays unchanged when
    // every queue is watched.
    if (sessions_ != nullptr && sessions_->IsWatched(name)) continue;
    clientUpdate = true;
    int id = dLocal_.FindOrCreatePrinter(kLocalPrinterGroup, queue);
    if (id == 0) {
      error = "The printer \"" + name + "\" could not be registered.";
      return false;
    }
    // With no session list, or when the list refuses the session, the printer stays registered but
    // is not counted, logged or recorded as added.
    if (sessions_ == nullptr || !sessions_->AddPrinterSession(name, true)) continue;
    dLocal_.Status().ChangeSessionCount(1, 0);
    if (appendLog_) appendLog_(name + " - append succesfully - " + DateTimeText(clock_.Now()));
    dLocal_.SetPrinterMonitoringOfKey(name, true);
    dLocal_.WriteEvent(store::kEventPrinterAdded, id, store::kSeverityInformation);
  }
  return true;
}

}  // namespace vpas::engine
