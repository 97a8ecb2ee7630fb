// Copies of queued jobs to queues and files, saved jobs printed again, first-page pictures and the PostScript test.
#include <filesystem>
#include <memory>

#include "platform/spooler.h"
#include "server/monitor/job_records.h"
#include "server/remote/method_handlers.h"
#include "server/remote/session_guards.h"
#include "shared/contract/value_codec.h"

namespace vpas::remote::handlers {
namespace {

using nlohmann::json;
using Result = std::optional<json>;
namespace fs = std::filesystem;

// The save codes of SavePrnJob.
constexpr std::int32_t kSaved = 0;
constexpr std::int32_t kSaveFailed = 2;

// False when a console's path leads into one of the server's own files.
bool PathAllowed(CallContext& call, const std::string& path) {
  return call.services.ownFiles == nullptr || !call.services.ownFiles->Covers(path);
}

// The resolved form of path when it lies in a folder the server writes
// consoles' files to (the data directory or the default save folder); empty
// otherwise.
std::string InServerFolder(CallContext& call, const std::string& path) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return {};
  for (const std::string& folder : {call.services.server.DataDir(), call.services.settings.SaveRulePath()}) {
    const fs::path dir = fs::weakly_canonical(folder, ec);
    if (!ec && !dir.empty() && resolved.parent_path() == dir) return resolved.string();
  }
  return {};
}

// A queue handle of the session's printer, opened for this call alone.
std::unique_ptr<platform::PrinterHandle> OpenQueue(CallContext& call, monitor::PrinterSession& session,
                                                   platform::Spooler::Access access) {
  if (call.services.spooler == nullptr) return nullptr;
  std::string error;
  return call.services.spooler->OpenPrinter(session.GetPrinterName(), access, error);
}

Result SendJobToPrn(CallContext& call) {
  SessionPtr session = AtPosition(call, call.Int(0));
  if (!session || !session->IsRunning() || session->IsStopRequested()) return json(false);
  const std::int32_t slot = call.Int(1);
  if (call.services.jobCopies == nullptr || !ExpectedJobStillThere(call, *session, slot, 5)) return json(false);
  std::optional<platform::JobInfo2> job = session->LiveJob(slot);
  if (!job) return json(false);
  auto source = OpenQueue(call, *session, platform::Spooler::Access::kAll);
  if (!source) return json(false);
  return json(call.services.jobCopies->SendJobCopy(*job, call.Text(2), call.Bool(3), session->SpoolName(slot),
                                                   *source, session->GetPrinterID(), session->GetSpoolDir()));
}

Result SavePrnJob(CallContext& call) {
  SessionPtr session = Started(call, call.Int(0));
  const std::int32_t slot = call.Int(1);
  const std::string target = call.Text(2);
  if (!session || slot > session->GetLiveCount() || call.services.jobCopies == nullptr) return json(kSaveFailed);
  if (!ExpectedJobStillThere(call, *session, slot, 4) || !PathAllowed(call, target)) return json(kSaveFailed);
  std::optional<platform::JobInfo2> job = session->LiveJob(slot);
  if (!job) return json(kSaveFailed);
  auto source = OpenQueue(call, *session, platform::Spooler::Access::kRead);
  const std::int32_t code = call.services.jobCopies->SaveJobCopy(
      session.get(), session->GetSpoolDir(), *job, session->SpoolName(slot), call.Text(3), target, source.get());
  // a copy in the server's own folders is one a console may fetch (Open, Preview)
  if (code == kSaved && call.services.produced != nullptr) {
    const std::string produced = InServerFolder(call, target);
    if (!produced.empty()) call.services.produced->Add(produced);
  }
  return json(code);
}

Result IfJobIsPS(CallContext& call) {
  SessionPtr session = Started(call, call.Int(0));
  if (!session || !ExpectedJobStillThere(call, *session, call.Int(1), 2)) return json(false);
  return json(monitor::JobCopies::JobIsPostScript(*session, call.Int(1)));
}

// The data type of a job as the spooler holds it now, for a record the
// session marked as seen; empty when it cannot be read.
std::string CurrentDatatype(CallContext& call, monitor::PrinterSession& session, std::uint32_t jobId) {
  auto queue = OpenQueue(call, session, platform::Spooler::Access::kRead);
  platform::JobInfo2 current;
  if (!queue || jobId == 0 || !queue->GetJob(jobId, current)) return {};
  return current.Datatype == monitor::kCheckedMark ? std::string() : current.Datatype;
}

// Whether the job in the slot is in an EMF data type: from the live record,
// else the snapshot, read again from the spooler where the session's seen
// mark stands in its place. A job whose type cannot be told takes the EMF
// path, which falls back to Ghostscript. The live record keeps its mark: the
// session relies on it.
bool JobIsNotEmf(CallContext& call, std::int32_t position, std::int32_t slot) {
  SessionPtr session = AtPosition(call, position);
  if (!session) return false;
  std::string datatype;
  if (std::optional<platform::JobInfo2> live = session->LiveJob(slot); live && !live->Datatype.empty()) {
    datatype = live->Datatype == monitor::kCheckedMark ? CurrentDatatype(call, *session, live->JobId) : live->Datatype;
  } else if (std::optional<monitor::TDBJobInfo2> old = session->OldJob(slot); old && !old->Datatype.empty()) {
    datatype = old->Datatype == monitor::kCheckedMark ? CurrentDatatype(call, *session, old->JobId) : old->Datatype;
  }
  return !datatype.empty() && datatype.find("EMF") == std::string::npos;
}

Result ConvertSPL2JPG(CallContext& call) {
  const std::int32_t position = call.Int(1);
  const std::int32_t slot = call.Int(2);
  if (!call.services.renderPicture) return json(false);
  if (SessionPtr session = AtPosition(call, position); session && !ExpectedJobStillThere(call, *session, slot, 3)) {
    return json(false);
  }
  // only a copy the server saved into its own folders is drawn, and its picture lands beside it
  const std::string copy = InServerFolder(call, call.Text(0));
  if (copy.empty() || copy.size() <= 4 || !PathAllowed(call, copy)) return json(false);
  const std::string picture = copy.substr(0, copy.size() - 4) + ".jpg";
  if (!PathAllowed(call, picture)) return json(false);
  if (!call.services.renderPicture(copy, JobIsNotEmf(call, position, slot))) return json(false);
  if (call.services.produced != nullptr) call.services.produced->Add(picture);
  return json(true);
}

Result LoadSPLFileToPrinter(CallContext& call) {
  const std::string file = call.Text(1);
  if (call.services.jobCopies == nullptr || !PathAllowed(call, file)) return json(false);
  return json(call.services.jobCopies->PrintSavedSpoolFile(call.Text(0), file));
}

Result CheckJobOwner(CallContext& call) {
  const std::string file = call.Text(1);
  if (!PathAllowed(call, file)) return contract::BstrToJson(std::string());
  return contract::BstrToJson(monitor::JobCopies::SavedFilePrinter(file));
}

constexpr MethodEntry kMethods[] = {
    {"SendJobToPrn", SendJobToPrn},
    {"SavePrnJob", SavePrnJob},
    {"IfJobIsPS", IfJobIsPS},
    {"ConvertSPL2JPG", ConvertSPL2JPG},
    {"LoadSPLFileToPrinter", LoadSPLFileToPrinter},
    {"CheckJobOwner", CheckJobOwner},
};

}  // namespace

std::span<const MethodEntry> JobFileMethods() { return kMethods; }

}  // namespace vpas::remote::handlers
