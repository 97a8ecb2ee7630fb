// Print rules: the administrator's reactions to a new job by its pages, size, title extension or title keyword.
//
// Design note. ApplyPrintRules runs on the job's printer session thread inside
// the quota check, so QuotaLock already keeps two evaluations apart; the one
// piece of state shared by all sessions, LastRuleActivation, still has a mutex
// of its own (a leaf lock, held only to compare and store it) so that a reader
// on another thread never sees it half written. Every rule whose mask bit is
// set and whose condition matches fires, in position order. Saving and
// re-printing a job go through JobCopyActions: the host makes them from
// monitor::JobCopies with JobCopyActionsFrom, tests script them. The wait for
// the dispatcher to name a job's spool file pauses through an injected
// function, so tests need not sleep, and ends early when the session stops.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/spooler.h"
#include "server/engine/notifications.h"
#include "server/monitor/analyse_prn.h"
#include "server/monitor/job_copies.h"
#include "server/store/data_module.h"
#include "server/store/settings_store.h"
#include "shared/automation_date.h"
#include "shared/packed_values.h"

namespace vpas::engine {

// The last rule that fired anywhere on the server.
struct RuleActivation {
  int sessionIndex = -1;
  int condition = -1;  // 1..4
  std::string ruleName = "*";
  std::int64_t jobId = -1;

  friend bool operator==(const RuleActivation&, const RuleActivation&) = default;
};

// The two spool file operations the rules use; each runs on the session thread.
struct JobCopyActions {
  // SaveJobCopy of the job from the session's spool directory to targetPath:
  // 0 saved, 1 spool file not found, 2 failed. Empty: nothing is saved.
  std::function<int(monitor::PrinterSession& session, platform::JobInfo2& job, const std::string& spoolName,
                    const std::string& targetPath)>
      save;
  // SendJobCopy of the job to the queue targetPrinter; the original stays.
  // Empty: nothing is sent.
  std::function<bool(monitor::PrinterSession& session, platform::JobInfo2& job, const std::string& targetPrinter,
                     const std::string& spoolName)>
      send;
};

// The actions over the job copy operations. Each opens a handle of its own on
// the session's queue, so the session's handle lock is never held while a
// spool file is copied. copies and spooler must outlive the actions.
inline JobCopyActions JobCopyActionsFrom(monitor::JobCopies& copies, platform::Spooler& spooler) {
  JobCopyActions actions;
  actions.save = [&copies, &spooler](monitor::PrinterSession& session, platform::JobInfo2& job,
                                     const std::string& spoolName, const std::string& targetPath) {
    std::string error;
    auto source = spooler.OpenPrinter(session.GetPrinterName(), platform::Spooler::Access::kRead, error);
    return copies.SaveJobCopy(&session, session.GetSpoolDir(), job, spoolName, session.GetPrinterName(), targetPath,
                              source.get());
  };
  actions.send = [&copies, &spooler](monitor::PrinterSession& session, platform::JobInfo2& job,
                                     const std::string& targetPrinter, const std::string& spoolName) {
    std::string error;
    auto source = spooler.OpenPrinter(session.GetPrinterName(), platform::Spooler::Access::kAll, error);
    if (!source) return false;
    return copies.SendJobCopy(job, targetPrinter, false, spoolName, *source, session.GetPrinterID(),
                              session.GetSpoolDir());
  };
  return actions;
}

// Threads: ApplyPrintRules on session threads (under QuotaLock), the rest on any.
class PrintRules {
 public:
  using Pause = std::function<void(std::chrono::milliseconds)>;

  // How long a save or copy waits for the dispatcher to name the spool file.
  static constexpr int kSpoolNameReads = 41;
  static constexpr std::chrono::milliseconds kSpoolNamePause{100};

  // Built once by the host; every reference must outlive the engine. appendLog
  // is the server log (empty: no log lines); pause defaults to sleeping.
  PrintRules(store::TdLocal& dLocal, store::SettingsStore& settings, Notifications& notices, platform::Clock& clock,
             std::function<void(const std::string&)> appendLog, JobCopyActions copies, Pause pause = {});

  // Evaluates the rules that apply to the session's printer for the job in
  // live slot `slot`, and fires every one that matches. A failure ends the
  // evaluation; rules already fired keep their effects.
  void ApplyPrintRules(monitor::PrinterSession& session, int slot);

  RuleActivation LastRuleActivation() const;

  // ---- the rules' pieces, pure --------------------------------------------

  // Whether one item of the comma list occurs in the title, both upper-cased.
  // Blanks next to a comma are dropped first; empty items never match. With
  // dropFirstCharacter each item loses its first character (the "*" of
  // "*.pdf") before the search.
  static bool TitleMatches(const std::string& list, const std::string& document, bool dropFirstCharacter);
  // folder minus one trailing "/" or "\", then "/", the moment as
  // "ddmmyy_hhnnss" and ".spl".
  static std::string SaveFilePath(const std::string& folder, const CivilDateTime& moment);
  // The reason that ends a rule's notice, for the rule's condition.
  static std::string ReasonText(const RuleDefinition& definition, const store::RuleRecord& rule);

 private:
  // True when the rule at `position` fired; false when it did not apply.
  bool ApplyRule(monitor::PrinterSession& session, int slot, const platform::JobInfo2& live, int position);
  // Re-reads the slot marker until the dispatcher filled it, the session stops
  // or kSpoolNameReads reads have passed.
  void AwaitSpoolName(monitor::PrinterSession& session, int slot);
  // Stores the activation unless it equals the last one; false when it did.
  bool RecordActivation(const RuleActivation& activation);
  void RunAction(monitor::PrinterSession& session, int slot, const platform::JobInfo2& live, const RuleDefinition& definition,
                 const store::RuleRecord& rule);

  store::TdLocal& dLocal_;
  store::SettingsStore& settings_;
  Notifications& notices_;
  platform::Clock& clock_;
  std::function<void(const std::string&)> appendLog_;
  JobCopyActions copies_;
  Pause pause_;

  mutable std::mutex activationMutex_;
  RuleActivation lastActivation_;  // guarded by activationMutex_
};

}  // namespace vpas::engine
