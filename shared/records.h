// Value types that server, console and tools share: users, groups, rules, price tables, events and the status counters.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "shared/money.h"

namespace vpas {

// Paper formats known to the price tables (FormatID 1..41).
inline constexpr int kPaperFormatCount = 41;

// Status counters of the server. All are kept at 0 or above.
struct StatusCounters {
  int SessionCount = 0;      // printer sessions created at start
  int OffLine = 0;           // sessions whose queue or device is not reachable
  int Used = 0;              // sessions whose device is printing
  int Available = 0;         // SessionCount - OffLine - Used, never below 0
  int ConsoleCount = 0;      // connected consoles
  int ReconnectCounter = 1;  // seconds elapsed in the current reconnection period
  int RuleCount = 0;         // rows of Rules
  int UserCount = 0;         // quota statistics (set by the quota engine)
  int LimitedUserCount = 0;
  int OverQuotaCount = 0;
};

// A user row as ReadOwner gives it.
struct OwnerRecord {
  int ID_Owner = -1;
  int ID_Group = -1;
  std::string GroupName;  // empty when the group row is missing
  std::string FullName;
  std::string Description;
  double Properties = 0;  // QuotaSettings
  std::string EMail;      // column "e-mail"
  double AdvProperties = 0;  // QuotaOptions
  double ResetLimit = 0;     // automation date
  int PrnListID = 0;
  Money Credit;
};

// A user group row as ReadGroup gives it.
struct GroupRecord {
  int ID_Group = -1;
  std::string GroupName;
  double Properties = 0;  // QuotaSettings
  std::string EMail;
  double AdvProperties = 0;  // QuotaOptions
  double ResetLimit = 0;
  int PrnListID = -1;
  Money Credit;
};

// A Rules row; Properties is the packed RuleDefinition.
struct RuleRecord {
  std::string RuleName;
  std::string RuleDescr;
  std::string Comment;
  std::string NotifyMsg;
  std::string Keywords;
  std::string Extentions;
  std::string Mail;
  std::string Printer;
  std::string Computer;
  double Properties = 0;
  std::string SavePath;
};

// One price set: {Single, Color} per format index 1..41 (array slot index - 1).
struct PricePair {
  Money Single;
  Money Color;
};
using PriceTable = std::array<PricePair, kPaperFormatCount>;

// One entry of the console event feed.
struct FeedEvent {
  std::string PrinterText;
  std::string Code;  // decimal text
  std::string Message;
  std::string Description;
  std::string DateTime;
};

// The console's view of one job slot (GetJobFields).
struct JobFieldsView {
  std::string Document;
  std::string Owner;
  std::string Computer;
  uint32_t Pages = 0;
  uint32_t Size = 0;
  std::string Submitted;  // date-time text
  uint32_t PagesPrinted = 0;
  std::string PaperSize;  // paper format name or "N/A"
  std::string Color;      // "B&W", "Color" or "N/A"
  int Copies = 1;
  std::string Status;     // JobStatusText
};

}  // namespace vpas
