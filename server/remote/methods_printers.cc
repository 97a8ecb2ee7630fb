// The printer, printer group and queue methods that read and flag sessions, and the jobs' reads.
#include <memory>

#include "server/remote/method_handlers.h"
#include "server/remote/session_guards.h"
#include "server/store/event_codes.h"
#include "shared/automation_date.h"
#include "shared/contract/value_codec.h"

namespace vpas::remote::handlers {
namespace {

using nlohmann::json;
using Result = std::optional<json>;

// A text of the session at PrnPos (argument 0) through `read`; empty when the guard fails.
template <typename Read>
Result TextAt(CallContext& call, Read read) {
  // The position guard decides: read runs only when AtPosition returned a session, so each lambda
  // may use its session without a null check, and a position outside the list gives an empty text.
  SessionPtr session = AtPosition(call, call.Int(0));
  return contract::BstrToJson(session ? read(*session) : std::string());
}

// Counts every session in the list, started or not, so a stopped session still adds one; with no
// session list at all the answer is 0.
Result GetPrnCount(CallContext& call) {
  return json(call.services.sessions ? call.services.sessions->Count() : 0);
}

Result GetPrnName(CallContext& call) {
  return TextAt(call, [](monitor::PrinterSession& s) { return s.GetPrinterName(); });
}
Result GetPortName(CallContext& call) {
  return TextAt(call, [](monitor::PrinterSession& s) {
    std::string port = s.GetPortName();
    return port.rfind("IP_", 0) == 0 ? port.substr(3) : port;
  });
}
Result GetDriverName(CallContext& call) {
  return TextAt(call, [](monitor::PrinterSession& s) { return s.GetDriverName(); });
}
Result GetComment(CallContext& call) {
  return TextAt(call, [](monitor::PrinterSession& s) { return s.GetComment(); });
}
Result GetPrnLocation(CallContext& call) {
  return TextAt(call, [](monitor::PrinterSession& s) { return s.GetLocation(); });
}
Result GetPrnGroup(CallContext& call) {
  return TextAt(call, [](monitor::PrinterSession& s) { return s.GetPrinterGroupName(); });
}
Result GetPrinterDeviceStatus(CallContext& call) {
  return TextAt(call, [](monitor::PrinterSession& s) { return s.GetDeviceStatusText(); });
}

// A text only a started session that is not stopping gives.
Result GetPrnServerName(CallContext& call) {
  // Started is stricter than AtPosition, so a stopped session at a valid position answers an empty
  // text here, where the plain reads would still answer.
  SessionPtr session = Started(call, call.Int(0));
  return contract::BstrToJson(session ? session->GetServerName() : std::string());
}
Result GetSpoolDir(CallContext& call) {
  SessionPtr session = Started(call, call.Int(0));
  return contract::BstrToJson(session ? session->GetSpoolDir() : std::string());
}

Result GetPrinterID(CallContext& call) {
  SessionPtr session = AtPosition(call, call.Int(0));
  // -1 stands for a position outside the list.
  return json(session ? session->GetPrinterID() : -1);
}

Result GetPrinterIDFromName(CallContext& call) {
  // Any id of 0 or below from the store becomes -1, so an unknown name always answers -1.
  const int id = call.services.dLocal.PrinterIdByName(call.Text(0));
  return json(id > 0 ? id : -1);
}

// True only when the Started guard gives a session for the position.
Result GetStarted(CallContext& call) { return json(Started(call, call.Int(0)) != nullptr); }

Result GetPrnStatus(CallContext& call) {
  if (SessionPtr session = AtPosition(call, call.Int(0))) {
    // Positions 1 and 2 are in/out values; when the guard fails neither is set, so the caller gets
    // back exactly what it passed in.
    call.Set(1, contract::BstrToJson(session->GetStatusText()));
    call.Set(2, contract::BstrToJson(session->GetQueueText()));
  }
  return std::nullopt;
}

Result GetDeviceStatus(CallContext& call) {
  SessionPtr session = AtPosition(call, call.Int(0));
  // -1 stands for a position outside the list; otherwise the session's device state is passed
  // through as is.
  return json(session ? session->GetDeviceState() : -1);
}

Result GetPrnProp(CallContext& call) { return json(call.services.dLocal.PrinterFlagsOf(call.Text(0))); }
Result SetPrnProp(CallContext& call) {
  return json(call.services.dLocal.SetPrinterFlags(call.Text(0), call.Int(1)));
}

Result GetSupplyDateEx(CallContext& call) {
  return contract::DateToJson(call.services.dLocal.PrinterSupplyDate(call.Text(0)));
}

Result SetSupplyDateEx(CallContext& call) {
  // The clock's time goes to an automation date and then to civil fields, and only year, month and
  // day are rebuilt, which drops the time of day; the stored date is therefore a whole number,
  // midnight of today.
  const CivilDateTime now = CivilFromAutomationDate(ToAutomationDate(call.services.clock.Now()));
  const double today = AutomationDateFromCivil(now.year, now.month, now.day);
  return json(call.services.dLocal.SetPrinterSupplyDate(call.Text(0), today));
}

Result GetSomethingChanged(CallContext& call) {
  SessionPtr session = Started(call, call.Int(0));
  // False both when the session is missing or stopped and when its flag is clear; the caller
  // cannot tell these apart.
  return json(session && session->GetSomethingChanged());
}

Result ClearSomethingChanged(CallContext& call) {
  if (SessionPtr session = Started(call, call.Int(0))) session->SetSomethingChanged(false);
  return std::nullopt;
}

Result GetGlobalSomethingChanged(CallContext& call) {
  // The global flag is atomic and shared across sessions; load() reads it once, and false is the
  // answer when there is no session list.
  return json(call.services.sessions && call.services.sessions->Shared().GlobalSomethingChanged.load());
}

Result ClearGlobalSomethingChanged(CallContext& call) {
  if (call.services.sessions) call.services.sessions->Shared().GlobalSomethingChanged = false;
  return std::nullopt;
}

Result VPASPrnMonitor(CallContext& call) {
  // One snapshot of the counters fills out positions 0 to 4, so the five values are taken
  // together; position 5 comes from the server, not from the status.
  const StatusCounters counters = call.services.dLocal.Status().Counters();
  call.Set(0, counters.OffLine);
  call.Set(1, counters.Available);
  call.Set(2, counters.ConsoleCount);
  call.Set(3, counters.SessionCount);
  call.Set(4, counters.Used);
  call.Set(5, call.services.server.ReconnectSecondsLeft());
  return std::nullopt;
}

// ---- printer groups ----------------------------------------------------------

Result GetPrnGroupCount(CallContext& call) { return json(call.services.dLocal.PrinterGroupCount()); }

Result GetPrnGroupName(CallContext& call) {
  return contract::BstrToJson(call.services.dLocal.PrinterGroupNameAt(call.Int(0)));
}

Result GetPrnGroupID(CallContext& call) {
  // Ids of 0 or below become -1.
  const int id = call.services.dLocal.PrinterGroupIdByName(call.Text(0), true);
  return json(id > 0 ? id : -1);
}

// A printer group made or removed: consoles reload their trees, and a change that happened is recorded.
Result ChangeGroups(CallContext& call, bool (store::TdLocal::*change)(const std::string&), int event,
                    const char* what) {
  const std::string name = call.Text(0);
  // The client update flag is raised before the change is tried, so consoles are told to reload
  // even when the change fails, for example on a duplicate name.
  call.services.server.SetClientUpdateFlag(true);
  // Calls the TdLocal member that was passed in; on false nothing is recorded and nothing is
  // logged.
  if (!(call.services.dLocal.*change)(name)) return json(false);
  // The event is recorded against the server's own printer id with information severity, not
  // against any printer.
  call.services.dLocal.WriteEvent(event, store::kServerPrinterId, store::kSeverityInformation);
  // The log line is the name followed by the suffix, for example "Floor 3" with " - printer group
  // append".
  call.services.server.LogStamped(name + what);
  return json(true);
}

Result AddNewGroup(CallContext& call) {
  return ChangeGroups(call, &store::TdLocal::CreatePrinterGroup, store::kEventPrinterGroupAdded,
                      " - printer group append");
}

Result DeleteGroup(CallContext& call) {
  return ChangeGroups(call, &store::TdLocal::DeletePrinterGroup, store::kEventPrinterGroupDeleted,
                      " - printer group deleted");
}

Result GetPrnGroupProp(CallContext& call) { return json(call.services.dLocal.PrinterGroupMaskOf(call.Text(0))); }
Result SetPrnGroupProp(CallContext& call) {
  return json(call.services.dLocal.SetPrinterGroupMask(call.Text(0), call.Int(1)));
}

// ---- the jobs' reads and change flags ------------------------------------------

Result GetJobsCount(CallContext& call) {
  // 0 both for a stopped or missing session and for an empty queue.
  SessionPtr session = Started(call, call.Int(0));
  return json(session ? session->GetLiveCount() : 0);
}

Result GetJobID(CallContext& call) {
  SessionPtr session = Started(call, call.Int(0));
  const std::int32_t slot = call.Int(1);
  // Slots are 1-based: with two live jobs only 1 and 2 are valid, so slot 0 or slot 3 answers 0,
  // as does a missing or stopped session.
  if (!session || slot < 1 || slot > session->GetLiveCount()) return json(0);
  // the spooler's id is unsigned 32 bits; it crosses as the same bits in an I4
  return json(static_cast<std::int32_t>(session->LiveJobId(slot)));
}

Result GetJobChanged(CallContext& call) {
  // Uses AtPosition rather than Started, so a stopped session still reports its flag.
  SessionPtr session = AtPosition(call, call.Int(0));
  return json(session && session->GetJobsChanged());
}

Result SetJobChanged(CallContext& call) {
  // While the server reconnects the request is dropped, and the flag keeps whatever value it had.
  if (call.services.server.ReconnectFlag()) return std::nullopt;
  if (SessionPtr session = AtPosition(call, call.Int(0))) session->SetJobsChanged(true);
  return std::nullopt;
}

Result DownJobChangeFlag(CallContext& call) {
  if (SessionPtr session = AtPosition(call, call.Int(0))) session->SetJobsChanged(false);
  return std::nullopt;
}

// Shared by the four job actions: the member pointer picks the action, and false covers a stopped
// session, an empty slot and a failed action alike.
Result JobControl(CallContext& call, bool (monitor::PrinterSession::*control)(std::uint32_t)) {
  SessionPtr session = Started(call, call.Int(0));
  if (!session) return json(false);
  // The slot is argument 1 and the id the caller saw is argument 2; as the tests exercise, 0 comes
  // back when the slot is empty or argument 2 names another job, and the slot's current job when
  // argument 2 is left out.
  const std::uint32_t id = JobInSlot(call, *session, call.Int(1), 2);
  // The && short-circuits, so the spooler action is never called for id 0.
  return json(id != 0 && ((*session).*control)(id));
}

Result PauseJob(CallContext& call) { return JobControl(call, &monitor::PrinterSession::PauseJob); }
Result ResumeJob(CallContext& call) { return JobControl(call, &monitor::PrinterSession::ResumeJob); }
Result CancelJob(CallContext& call) { return JobControl(call, &monitor::PrinterSession::CancelJob); }
Result RestartJob(CallContext& call) { return JobControl(call, &monitor::PrinterSession::RestartJob); }

// The priority methods check no position: a bad one is the caller's failure.
SessionPtr SessionOrFailure(CallContext& call) {
  SessionPtr session = AtPosition(call, call.Int(0));
  // A MethodFailure reaches the caller as a failure status rather than as a return value; the
  // message names the rejected position.
  if (!session) throw MethodFailure("PrnPos " + std::to_string(call.Int(0)) + " is outside the printer list");
  return session;
}

Result GetJobPriority(CallContext& call) {
  SessionPtr session = SessionOrFailure(call);
  // The slot is argument 1; an empty optional means no live job there, which is reported as a
  // failure as well.
  const std::optional<platform::JobInfo2> job = session->LiveJob(call.Int(1));
  if (!job) throw MethodFailure("JobPos " + std::to_string(call.Int(1)) + " is outside the job table");
  // The spooler's unsigned priority crosses as a signed 32-bit value.
  return json(static_cast<std::int32_t>(job->Priority));
}

Result SetJobPriority(CallContext& call) {
  SessionPtr session = SessionOrFailure(call);
  const std::int32_t slot = call.Int(1);
  // Argument 3 is the job id the caller expects in the slot; when it no longer matches, the call
  // returns with no result, so the caller cannot tell a skipped change from a made one.
  if (!ExpectedJobStillThere(call, *session, slot, 3)) return std::nullopt;
  // Argument 2 is the new priority, cast to the spooler's unsigned type.
  session->SetJobPriority(slot, static_cast<std::uint32_t>(call.Int(2)));
  return std::nullopt;
}

Result PausePrinter(CallContext& call) {
  SessionPtr session = Started(call, call.Int(0));
  // False both for a stopped or missing session and for a failed spooler call.
  return json(session && session->PausePrinter());
}
Result ResumePrinter(CallContext& call) {
  SessionPtr session = Started(call, call.Int(0));
  return json(session && session->ResumePrinter());
}
Result PurgePrinter(CallContext& call) {
  SessionPtr session = Started(call, call.Int(0));
  return json(session && session->PurgePrinter());
}

// The in/out positions of GetJobFields after PrnPos and JobPos.
enum JobField : std::size_t {
  // Values count up from 2, one per field: kDocName 2 through kCopies 14; kProgress (6) and
  // kPaperCost (11) are never set below, so those positions come back as passed.
  kDocName = 2, kOwner, kComputer, kStatus, kProgress, kSubmitted, kPages, kSize, kPaperSize, kPaperCost,
  kPagesPrinted, kColor, kCopies,
};

Result GetJobFields(CallContext& call) {
  SessionPtr session = AtPosition(call, call.Int(0));
  // Only a position outside the list answers false at this point.
  if (!session) return json(false);
  // a session without its printer's identity, or one stopping, answers true and leaves every field
  if (session->GetPrinterID() == -1 || session->IsStopRequested()) return json(true);
  // The identity and stopping check comes first, so a session with id -1 answers true even when it
  // is not running; only a session that has its id, is not stopping and is not running answers
  // false.
  if (!session->IsRunning()) return json(false);
  // The job slot is argument 1; no job there answers true with every field left as passed.
  const std::optional<JobFieldsView> fields = session->JobFields(call.Int(1));
  if (!fields) return json(true);
  call.Set(kDocName, contract::BstrToJson(fields->Document));
  call.Set(kOwner, contract::BstrToJson(fields->Owner));
  call.Set(kComputer, contract::BstrToJson(fields->Computer));
  call.Set(kStatus, contract::BstrToJson(fields->Status));
  call.Set(kSubmitted, contract::BstrToJson(fields->Submitted));
  call.Set(kPages, static_cast<std::int32_t>(fields->Pages));
  call.Set(kSize, static_cast<std::int32_t>(fields->Size));
  call.Set(kPaperSize, contract::BstrToJson(fields->PaperSize));
  call.Set(kPagesPrinted, static_cast<std::int32_t>(fields->PagesPrinted));
  call.Set(kColor, contract::BstrToJson(fields->Color));
  // Copies is set directly without the int32 cast used for the other counts.
  call.Set(kCopies, fields->Copies);
  return json(true);
}

// Pairs each wire method name with its handler; a name not in this table is not served by this
// group.
constexpr MethodEntry kMethods[] = {
    {"GetPrnCount", GetPrnCount},
    {"GetPrnName", GetPrnName},
    {"GetPortName", GetPortName},
    {"GetDriverName", GetDriverName},
    {"GetComment", GetComment},
    {"GetPrnLocation", GetPrnLocation},
    {"GetPrnServerName", GetPrnServerName},
    {"GetPrnGroup", GetPrnGroup},
    {"GetPrinterID", GetPrinterID},
    {"GetPrinterIDFromName", GetPrinterIDFromName},
    {"GetStarted", GetStarted},
    {"GetPrnStatus", GetPrnStatus},
    {"GetDeviceStatus", GetDeviceStatus},
    {"GetPrinterDeviceStatus", GetPrinterDeviceStatus},
    {"GetSpoolDir", GetSpoolDir},
    {"GetPrnProp", GetPrnProp},
    {"SetPrnProp", SetPrnProp},
    {"GetSupplyDateEx", GetSupplyDateEx},
    {"SetSupplyDateEx", SetSupplyDateEx},
    {"GetSomethingChanged", GetSomethingChanged},
    {"ClearSomethingChanged", ClearSomethingChanged},
    {"GetGlobalSomethingChanged", GetGlobalSomethingChanged},
    {"ClearGlobalSomethingChanged", ClearGlobalSomethingChanged},
    {"VPASPrnMonitor", VPASPrnMonitor},
    {"GetPrnGroupCount", GetPrnGroupCount},
    {"GetPrnGroupName", GetPrnGroupName},
    {"GetPrnGroupID", GetPrnGroupID},
    {"AddNewGroup", AddNewGroup},
    {"DeleteGroup", DeleteGroup},
    {"GetPrnGroupProp", GetPrnGroupProp},
    {"SetPrnGroupProp", SetPrnGroupProp},
    {"GetJobsCount", GetJobsCount},
    {"GetJobID", GetJobID},
    {"GetJobChanged", GetJobChanged},
    {"SetJobChanged", SetJobChanged},
    {"DownJobChangeFlag", DownJobChangeFlag},
    {"GetJobFields", GetJobFields},
    {"PauseJob", PauseJob},
    {"ResumeJob", ResumeJob},
    {"CancelJob", CancelJob},
    {"RestartJob", RestartJob},
    {"GetJobPriority", GetJobPriority},
    {"SetJobPriority", SetJobPriority},
    {"PausePrinter", PausePrinter},
    {"ResumePrinter", ResumePrinter},
    {"PurgePrinter", PurgePrinter},
};

}  // namespace

// The span views a static constexpr table, so it stays valid for the whole life of the program.
std::span<const MethodEntry> PrinterMethods() { return kMethods; }

}  // namespace vpas::remote::handlers
