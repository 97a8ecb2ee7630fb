// Loading the mirror lists and deciding printer states.
#include "console/main/server_mirror.h"

namespace vpas::console {

using nlohmann::json;

// Two lookups: the position picks an entry of PrinterGroupIndex, which in turn picks a name in
// GroupIndexNames; either one out of range gives an empty string.
QString ServerMirror::GroupOfPrinter(int prnPos) const {
  if (prnPos < 0 || prnPos >= static_cast<int>(PrinterGroupIndex.size())) return {};
  const int index = PrinterGroupIndex[static_cast<std::size_t>(prnPos)];
  return index >= 0 && index < GroupIndexNames.size() ? GroupIndexNames[index] : QString();
}

namespace {

// A name column of a dataset row; a NULL (or anything not text) reads as empty.
QString TextOf(const json& row, const char* column) {
  auto found = row.find(column);
  return found != row.end() && found->is_string() ? QString::fromStdString(found->get<std::string>()) : QString();
}

}  // namespace

// Everything is built in a local ServerMirror and moved into mirror only at the end, so a call
// that throws leaves mirror as it was. GroupIndexNames is carried over so that an index keeps
// naming the same group across reloads, and unseen group names are appended: with old names {A}
// and printers in groups B then A, the indices are 1 and 0, and the names become {A, B}.
void ReloadMirror(ServerCalls& server, ServerMirror& mirror) {
  ServerMirror next;
  next.GroupIndexNames = mirror.GroupIndexNames;
  const int groups = server.Int("GetPrnGroupCount");
  // Group positions run from 1 to the count, while printer positions run from 0.
  for (int position = 1; position <= groups; ++position)
    next.PrinterGroupNames << QString::fromStdString(server.Text("GetPrnGroupName", json::array({position})));
  const int printers = server.Int("GetPrnCount");
  for (int prnPos = 0; prnPos < printers; ++prnPos) {
    next.PrinterNames << QString::fromStdString(server.Text("GetPrnName", json::array({prnPos})));
    const QString group = QString::fromStdString(server.Text("GetPrnGroup", json::array({prnPos})));
    qsizetype index = next.GroupIndexNames.indexOf(group);
    if (index < 0) {
      next.GroupIndexNames << group;
      index = next.GroupIndexNames.size() - 1;
    }
    next.PrinterGroupIndex.push_back(static_cast<int>(index));
  }
  for (const json& row : server.Rows("dqryAllGroups", json::array()))
    next.UserGroupNames << TextOf(row, "GroupName");
  for (const json& row : server.Rows("dqryAllUsers", json::array())) {
    next.UserNames << TextOf(row, "OwnerName");
    next.UserGroupOfUser << TextOf(row, "GroupName");
  }
  mirror = std::move(next);
}

// Checked in priority order: unwatched, device status 5, paused, then idle or busy, each split by
// attention (status 3 or 4). A started printer with status 4 and "Paused" in its text is kPaused,
// since pause is tested before attention. An empty queue text is idle on the first build but busy
// on later ones.
PrinterState StateOf(const PrinterFacts& facts, bool initialBuild) {
  if (!facts.started) return PrinterState::kNotWatched;
  if (facts.deviceStatus == 5) return PrinterState::kDeviceDown;
  const bool paused = initialBuild ? facts.statusText != QLatin1String("Ready") && facts.statusText.contains(QLatin1String("Paused"))
                                   : facts.statusText.contains(QLatin1String("Paused"));
  if (paused) return PrinterState::kPaused;
  const bool attention = facts.deviceStatus == 3 || facts.deviceStatus == 4;
  const bool idle = facts.queueText == kNoDocuments || (initialBuild && facts.queueText.isEmpty());
  if (idle) return attention ? PrinterState::kIdleAttention : PrinterState::kIdle;
  return attention ? PrinterState::kBusyAttention : PrinterState::kBusy;
}

PrinterFacts QueryPrinterFacts(ServerCalls& server, int prnPos) {
  PrinterFacts facts;
  facts.started = server.Bool("GetStarted", json::array({prnPos}));
  facts.deviceStatus = server.Int("GetDeviceStatus", json::array({prnPos}));
  const json status = server.Call("GetPrnStatus", json::array({prnPos, "", ""}));
  // value() gives an empty string when the field is absent.
  facts.statusText = QString::fromStdString(status.value("VStatus", ""));
  facts.queueText = QString::fromStdString(status.value("VQueue", ""));
  return facts;
}

}  // namespace vpas::console
