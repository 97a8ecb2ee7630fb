// The remote interface's contract: every method and dataset that server, console and vpactl share.
//
// Design note. One table holds every method of IVPACS with its dispatch id, its
// arguments in call order, its result kind, the permission that guards it and
// where the server runs it; a second table holds the dataset providers and
// their parameters. The server's dispatcher checks argument count, kinds and
// permission once from these rows, and clients build calls from the same rows,
// so neither side repeats a signature anywhere else. The tables are constant
// data with static storage: every span, pointer and string_view handed out
// stays valid for the life of the process and may be read from any thread.
//
// Permission. A connection holds the level TranslatePW gave it: -1 (not logged
// on), kAdministrativeLevel, or a console permission mask of the k...Bit
// values. A method's `permission` is 0 when any logged-on console may call it,
// kAdministrative when only the administrative level may, and otherwise a set
// of permission bits of which any one suffices (most rows name one bit; a read
// that serves console functions under different bits names each of them).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vpas::contract {

// Automation kinds of the method tables, plus kI8 for the packed quota values
// (QuotaSettings, QuotaOptions), which need more than 32 bits and must stay
// exact: they cross the wire as 64-bit integers.
enum class Kind { kI4, kInt, kI8, kBool, kBstr, kR8, kCy, kDate, kVariant };

// "I4", "INT", "I8", "BOOL", "BSTR", "R8", "CY", "DATE", "VARIANT".
std::string_view KindName(Kind kind);

// One argument of a method. An in/out argument is passed by the caller like any
// other and comes back, possibly changed, under its name in the result.
// An optional argument may be left out by the caller; only trailing
// arguments are optional.
struct Argument {
  std::string_view name;
  Kind kind;
  bool inOut;
  bool optional = false;
};

// Which part of the server a method belongs to, so that work can be tracked and
// switched on area by area.
enum class Area {
  kConnection,     // logon, console count, connection and update flags
  kPrinters,       // printer sessions and their change flags
  kDeviceQueries,  // SNMP and PJL through a printer's device
  kPrinterGroups,
  kJobs,           // queued jobs and saved spool files
  kUsers,
  kUserGroups,
  kQuotaLists,     // printers a quota is restricted to
  kScans,          // domain scans for users and printers
  kMonitors,       // counters of the console's status monitor
  kDatasetFilters, // methods acting on the connection's own datasets
  kSettings,       // PJL, SNMP, duplex, mail, save path, server INI options
  kRegistry,       // raw settings values under the product key
  kRules,
  kPaper,
  kEvents,         // event queue, event table, server log, message templates
  kMaintenance,    // old jobs, compaction, file transfer
};

// "Connection", "Printers", ... as the enumerator reads without its k.
std::string_view AreaName(Area area);

// Console permission bits (the mask kept in the "Perm" setting).
inline constexpr std::uint16_t kAnyConsole = 0;
inline constexpr std::uint16_t kPrintersBit = 1;
inline constexpr std::uint16_t kDocumentsBit = 2;
inline constexpr std::uint16_t kUsersBit = 4;
inline constexpr std::uint16_t kStatisticsBit = 8;
inline constexpr std::uint16_t kSearchBit = 16;
inline constexpr std::uint16_t kEventsBit = 32;
inline constexpr std::uint16_t kOptionsBit = 64;
inline constexpr std::uint16_t kPaperCostsBit = 128;
inline constexpr std::uint16_t kAllPermissionBits = 255;
// Guards what reads or writes logon secrets or the permission mask.
inline constexpr std::uint16_t kAdministrative = 0xFFFF;
// The level TranslatePW gives for the administrative password; it passes every check.
inline constexpr std::int32_t kAdministrativeLevel = 65535;
// The level TranslatePW gives for a wrong password, and that of a connection
// that has not logged on.
inline constexpr std::int32_t kNoLevel = -1;

// Whether a connection holding `level` may use something guarded by
// `permission`: kAdministrativeLevel passes everything; a negative level
// passes nothing; any other level passes 0 and every permission sharing a bit
// with it, never kAdministrative. Rows that may be called before logon are
// decided by Method::beforeLogon, not here.
constexpr bool PermissionAllows(std::uint16_t permission, std::int32_t level) {
  if (level == kAdministrativeLevel) return true;
  if (level < 0 || permission == kAdministrative) return false;
  return permission == kAnyConsole || (level & permission) != 0;
}

struct Method {
  std::string_view name;  // exact spelling, case-sensitive, typos of the interface kept
  int dispId;
  std::span<const Argument> arguments;  // in call order, in and in/out alike
  std::optional<Kind> result;           // nullopt: the method returns nothing
  std::uint16_t permission;             // see the design note
  bool beforeLogon;  // callable before TranslatePW has succeeded
  bool onHostLoop;   // changes what the host loop owns, so runs there; else on the connection's thread
  Area area;
};

// Every method, in table order. Never empty.
std::span<const Method> Methods();
// The method of that exact name or dispatch id; nullptr when there is none.
const Method* FindMethod(std::string_view name);
const Method* FindMethod(int dispId);

// ChangePassword replaces writing the logon secrets through the registry
// methods: it verifies CurrentAdminPassword on the server, then stores
// NewPassword as the "Admin" or "User" secret (Which), with Permission as the
// mask of a User password (-1: the stored mask stays as it is). It returns 1 when the secret was stored, 0 when it
// could not be, and -1 when CurrentAdminPassword is wrong (nothing stored), so
// a console tells a wrong password from a failed write.
inline constexpr int kChangePasswordDispId = 900;

struct DatasetParam {
  std::string_view name;
  Kind kind;
};

// A dataset provider a console opens by name with parameter values.
struct Dataset {
  std::string_view name;
  std::span<const DatasetParam> params;  // in the order consoles send them
  std::uint16_t permission;              // as Method::permission
};

// The 21 dataset providers, in table order.
std::span<const Dataset> Datasets();
// The provider of that exact name; nullptr when there is none.
const Dataset* FindDataset(std::string_view name);

}  // namespace vpas::contract
