// The event, log and maintenance methods: the event feed, message templates, old jobs, compaction and file transfer.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/atomic_file.h"
#include "server/remote/method_handlers.h"
#include "shared/text.h"
#include "server/store/message_template.h"
#include "shared/contract/value_codec.h"

namespace vpas::remote::handlers {
namespace {

using nlohmann::json;
using Result = std::optional<json>;
namespace fs = std::filesystem;

// The largest file TransferFile hands out.
constexpr std::uintmax_t kMaxTransferBytes = std::uintmax_t{32} << 20;

Result GetNewEvent(CallContext& call) {
  FeedEvent event;
  if (!call.services.dLocal.Feed().NextEventAt(call.connection.EventPosition(), event)) return json(false);
  std::int32_t code = -1;
  try {
    code = std::stoi(event.Code);
  } catch (const std::exception&) {
  }
  call.Set(0, code);
  call.Set(1, contract::BstrToJson(event.Message));
  call.Set(2, contract::BstrToJson(event.PrinterText));
  call.Set(3, contract::BstrToJson(event.Description));
  call.Set(4, contract::BstrToJson(event.DateTime));
  return json(true);
}

Result ClearAllEvents(CallContext& call) {
  if (!call.services.dLocal.ClearEvents()) throw MethodFailure("the events could not be deleted");
  return std::nullopt;
}

Result SaveLogFile(CallContext& call) {
  std::string error;
  if (!call.services.server.SaveLogFile(error)) throw MethodFailure(error);
  return std::nullopt;
}

Result SaveMsgLine(CallContext& call) {
  const std::string path = call.services.server.DataDir() + "/" + std::string(store::kMessageTemplateFileName);
  const std::int32_t line = call.Int(0);
  const std::string text = call.Text(1);
  // a line break would shift every later line of the template
  if (text.find_first_of("\r\n") != std::string::npos) throw MethodFailure("NewStr may not hold a line break");
  auto lines = store::LoadMessageTemplate(path);
  if (!lines) return std::nullopt;
  if (line < 0 || static_cast<std::size_t>(line) >= lines->size())
    throw MethodFailure("line " + std::to_string(line) + " is outside " + std::string(store::kMessageTemplateFileName));
  (*lines)[line] = text;
  std::string content;
  for (const std::string& each : *lines) content += each + "\r\n";
  std::string error;
  if (!platform::WriteFileAtomically(path, content, 0644, error)) throw MethodFailure(error);
  return std::nullopt;
}

Result ClearOldJobs(CallContext& call) {
  // a negative age would reach into the future and take every job with it
  if (call.Int(0) < 0) throw MethodFailure("Older must be 0 or more months");
  if (!call.services.dLocal.DeleteJobsBefore(call.Int(0))) throw MethodFailure("the old jobs could not be deleted");
  return std::nullopt;
}

Result CompactAndRepair(CallContext& call) {
  return json(call.services.dLocal.CompactDatabase(call.services.dLocal.DatabasePath()));
}

// The file the server produced that `name` asks for: the server log or the
// message template in the data directory, named plainly or by a path into
// it; empty for anything else (the database, the settings, the TLS key and
// every file outside the data directory stay out of reach).
std::string TransferablePath(const std::string& dataDir, const std::string& name) {
  std::error_code ec;
  const fs::path dir = fs::weakly_canonical(dataDir, ec);
  if (ec) return {};
  fs::path requested(name);
  if (requested.is_relative()) requested = dir / requested;
  const fs::path resolved = fs::weakly_canonical(requested, ec);
  if (ec || resolved.parent_path() != dir) return {};
  const std::string file = resolved.filename().string();
  if (EqualsIgnoreCase(file, "vpas.log")) return (dir / "vpas.log").string();
  if (EqualsIgnoreCase(file, store::kMessageTemplateFileName))
    return (dir / std::string(store::kMessageTemplateFileName)).string();
  return {};
}

// A job copy or picture a method produced for consoles (SavePrnJob,
// ConvertSPL2JPG) that is still there; empty otherwise.
std::string ProducedPath(CallContext& call, const std::string& name) {
  if (call.services.produced == nullptr) return {};
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(fs::absolute(name, ec), ec);
  if (ec || !call.services.produced->Contains(resolved.string())) return {};
  return resolved.string();
}

Result TransferFile(CallContext& call) {
  call.Set(1, false);
  std::string path = TransferablePath(call.services.server.DataDir(), call.Text(0));
  if (path.empty()) path = ProducedPath(call, call.Text(0));
  std::error_code ec;
  if (path.empty() || !fs::is_regular_file(path, ec)) return json(nullptr);
  if (fs::file_size(path, ec) > kMaxTransferBytes || ec) return json(nullptr);
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return json(nullptr);
  call.Set(1, true);
  return contract::EncodeBytes(bytes);
}

Result ReCreateRespondSock(CallContext& call) {
  call.services.server.ReCreateRespondSock();
  return std::nullopt;
}

constexpr MethodEntry kMethods[] = {
    {"GetNewEvent", GetNewEvent},
    {"ClearAllEvents", ClearAllEvents},
    {"SaveLogFile", SaveLogFile},
    {"SaveMsgLine", SaveMsgLine},
    {"ClearOldJobs", ClearOldJobs},
    {"CompactAndRepair", CompactAndRepair},
    {"TransferFile", TransferFile},
    {"ReCreateRespondSock", ReCreateRespondSock},
};

}  // namespace

std::span<const MethodEntry> EventAndMaintenanceMethods() { return kMethods; }

}  // namespace vpas::remote::handlers
