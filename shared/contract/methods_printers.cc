// Method rows of printers, device queries, printer groups and jobs.
#include "shared/contract/method_tables.h"

namespace vpas::contract::tables {
namespace {

using enum Kind;
// Short names for the areas, so each row of the table below can end with the area it is filed
// under; VPASPrnMonitor alone is filed under Area::kMonitors instead.
constexpr Area kPrn = Area::kPrinters;
constexpr Area kDev = Area::kDeviceQueries;
constexpr Area kGrp = Area::kPrinterGroups;
constexpr Area kJob = Area::kJobs;
// Positions carry no kind of their own in the interface; they are 32-bit integers.
constexpr Argument kPrnPosArg{"PrnPos", kI4, kIn};
// Both position arguments are declared once and reused in every list below, so each method checks
// them the same way: CheckArguments refuses any value outside the signed 32-bit range, or a
// fraction such as 1.0, before a handler runs.
constexpr Argument kJobPosArg{"JobPos", kI4, kIn};

// Lists reused by every method that takes only a printer position or only a printer name; the
// array length is the exact count CheckArguments demands, since none of their arguments is
// optional.
constexpr Argument kPrnPos[] = {kPrnPosArg};
constexpr Argument kPrnName[] = {{"PrnName", kBstr, kIn}};
// GetPrnStatus returns nothing, so its result object must hold exactly VStatus and VQueue as valid
// UTF-8 strings and no "return" member, or ResultMatches fails it.
constexpr Argument kGetPrnStatus[] = {kPrnPosArg, {"VStatus", kBstr, kInOut}, {"VQueue", kBstr, kInOut}};
constexpr Argument kAddPrnExt[] = {{"PrnName", kBstr, kIn}, {"GroupName", kBstr, kIn}};
// RefreshFlag must be a JSON boolean; 0 or 1 are refused for a kBool argument.
constexpr Argument kDelPrnEx[] = {kPrnPosArg, {"RefreshFlag", kBool, kIn}};
constexpr Argument kSetSpoolDir[] = {kPrnPosArg, {"NewSpoolDir", kBstr, kIn}};
// ParamProp is a 32-bit integer, while the user files carry their property sets as 64-bit kI8
// values.
constexpr Argument kSetPrnProp[] = {{"PrnName", kBstr, kIn}, {"ParamProp", kI4, kIn}};
// VPASPrnMonitor passes six counters that all come back by name in its result, each within 32
// bits; with no return value the result holds those six members and nothing else.
constexpr Argument kVPASPrnMonitor[] = {
    {"OffLine", kI4, kInOut}, {"Available", kI4, kInOut}, {"Sessions", kI4, kInOut},
    {"Watch", kI4, kInOut},   {"Used", kI4, kInOut},      {"TimeToReconnect", kI4, kInOut}};

// Command and Param choose the request by number; here they are checked only as 32-bit integers.
constexpr Argument kGetSNMPIntRequest[] = {kPrnPosArg, {"Command", kI4, kIn}};
constexpr Argument kGetSnmpStrRequest[] = {kPrnPosArg, {"Command", kI4, kIn}, {"Param", kI4, kIn}};
constexpr Argument kSetSNMPIntRequestEx[] = {kPrnPosArg, {"MIBParam", kI4, kIn}, {"MIBValue", kI4, kIn}};
// GetPJLRequest is the one device query that takes a port name together with a position.
constexpr Argument kGetPJLRequest[] = {kPrnPosArg, {"Command", kI4, kIn}, {"PrnPortName", kBstr, kIn}};
// The PJL environment methods name the printer and port as strings instead of taking a position.
constexpr Argument kGetPJLEnvEx[] = {{"PName", kBstr, kIn}, {"PrnPort", kBstr, kIn}};
constexpr Argument kSetPJLEnv[] = {{"PName", kBstr, kIn}, {"Command", kBstr, kIn}, {"PrnPort", kBstr, kIn}};

// These group lists repeat names also defined in methods_users.cc; each file keeps them in its own
// unnamed namespace, so they never clash at link time.
constexpr Argument kGrpPos[] = {{"GrpPos", kI4, kIn}};
constexpr Argument kGrpName[] = {{"GrpName", kBstr, kIn}};
constexpr Argument kGroupName[] = {{"GroupName", kBstr, kIn}};
// The old name comes first here, the opposite of RenameUsrGroup's list.
constexpr Argument kRenamePrnGroup[] = {{"OldName", kBstr, kIn}, {"NewName", kBstr, kIn}};
constexpr Argument kChangePrnGroup[] = {kPrnPosArg, {"NewGroup", kBstr, kIn}};
// Argument names appear as written in CheckArguments' error texts, for instance "argument 2
// (GropuProp): ...".
constexpr Argument kSetPrnGroupProp[] = {{"GroupName", kBstr, kIn}, {"GropuProp", kI4, kIn}};

// Printer position then job slot; GetJobID and GetJobPriority take these two and nothing else.
constexpr Argument kPrnJob[] = {kPrnPosArg, kJobPosArg};
// Slots move when jobs leave, so a method that acts on a job may be given the
// spooler job id the caller saw there (GetJobID's value); when the slot then
// holds another job the call does nothing and answers its failure value.
constexpr Argument kExpectedJobArg{"ExpectedJobID", kI4, kIn, true};
// The job methods that call it JobID still mean the 1-based slot.
constexpr Argument kPrnJobId[] = {kPrnPosArg, {"JobID", kI4, kIn}, kExpectedJobArg};
// ExpectedJobID is last and optional, so CheckArguments trims it from the required count:
// SetJobPriority accepts 3 or 4 params, while 2 or 5 are refused with the expected argument list
// in the error.
constexpr Argument kSetJobPriority[] = {kPrnPosArg, kJobPosArg, {"NewValue", kI4, kIn}, kExpectedJobArg};
// Texts as the console shows them; counts and sizes as numbers. Progress and
// PaperCost come back as passed.
constexpr Argument kGetJobFields[] = {
    kPrnPosArg,
    kJobPosArg,
    {"DocName", kBstr, kInOut},
    {"Owner", kBstr, kInOut},
    {"Computer", kBstr, kInOut},
    {"Status", kBstr, kInOut},
    {"Progress", kI4, kInOut},
    {"Submitted", kBstr, kInOut},
    {"Pages", kI4, kInOut},
    {"Size", kI4, kInOut},
    {"PaperSize", kBstr, kInOut},
    {"PaperCost", kCy, kInOut},
    {"PagesPrinted", kI4, kInOut},
    {"Color", kBstr, kInOut},
    {"Copies", kI4, kInOut},
};
// Six arguments with only the last optional, so 5 or 6 params pass; an optional argument anywhere
// but the tail would still be required, because the trimming stops at the first non-optional
// argument from the end.
constexpr Argument kSendJobToPrn[] = {kPrnPosArg,
                                      kJobPosArg,
                                      {"PrnName", kBstr, kIn},
                                      {"DeleteAfter", kBool, kIn},
                                      {"FromPrinterName", kBstr, kIn},
                                      kExpectedJobArg};
// SavePrnJob answers a 32-bit integer rather than a boolean, as its row below declares.
constexpr Argument kSavePrnJob[] = {
    kPrnPosArg, kJobPosArg, {"TargetPath", kBstr, kIn}, {"FromPrinterName", kBstr, kIn}, kExpectedJobArg};
// The file name comes before the positions here, so this list does not start with the kPrnJob
// order.
constexpr Argument kConvertSPL2JPG[] = {{"FName", kBstr, kIn}, kPrnPosArg, kJobPosArg, kExpectedJobArg};
constexpr Argument kIfJobIsPS[] = {kPrnPosArg, kJobPosArg, kExpectedJobArg};
// Shared by LoadSPLFileToPrinter and CheckJobOwner, which take the same two strings and differ
// only in what they return.
constexpr Argument kPrnNameFile[] = {{"PrnName", kBstr, kIn}, {"FileName", kBstr, kIn}};

// Reads of the device page are open to every console; what changes the
// device needs printer management.
constexpr Method kMethods[] = {
    {"GetPrnCount", 303, {}, kI4, kAnyConsole, kLoggedOn, kOwnThread, kPrn},
    {"GetPrnName", 307, kPrnPos, kBstr, kAnyConsole, kLoggedOn, kOwnThread, kPrn},
    {"GetPortName", 304, kPrnPos, kBstr, kAnyConsole, kLoggedOn, kOwnThread, kPrn},
    {"GetDriverName", 305, kPrnPos, kBstr, kAnyConsole, kLoggedOn, kOwnThread, kPrn},
    {"GetComment", 306, kPrnPos, kBstr, kAnyConsole, kLoggedOn, kOwnThread, kPrn},
    {"GetPrnLocation", 312, kPrnPos, kBstr, kAnyConsole, kLoggedOn, kOwnThread, kPrn},
    {"GetPrnServerName", 383, kPrnPos, kBstr, kPrintersBit, kLoggedOn, kOwnThread, kPrn},
    {"GetPrnGroup", 310, kPrnPos, kBstr, kAnyConsole, kLoggedOn, kOwnThread, kPrn},
    {"GetPrinterID", 311, kPrnPos, kI4, kAnyConsole, kLoggedOn, kOwnThread, kPrn},
    {"GetPrinterIDFromName", 366, kPrnName, kI4, kUsersBit | kStatisticsBit | kOptionsBit | kPaperCostsBit,
     kLoggedOn, kOwnThread, kPrn},
    {"GetStarted", 313, kPrnPos, kBool, kAnyConsole, kLoggedOn, kOwnThread, kPrn},
    {"GetPrinterHandle", 314, kPrnPos, kR8, kAnyConsole, kLoggedOn, kOwnThread, kPrn},
    {"GetPrnStatus", 309, kGetPrnStatus, kNoResult, kAnyConsole, kLoggedOn, kOwnThread, kPrn},
    {"GetDeviceStatus", 345, kPrnPos, kI4, kAnyConsole, kLoggedOn, kOwnThread, kPrn},
    {"GetPrinterDeviceStatus", 336, kPrnPos, kBstr, kAnyConsole, kLoggedOn, kOwnThread, kPrn},
    {"RefreshPrinterStatus", 337, kPrnPos, kNoResult, kAnyConsole, kLoggedOn, kOwnThread, kPrn},
    {"PausePrinter", 315, kPrnPos, kBool, kPrintersBit, kLoggedOn, kOwnThread, kPrn},
    {"ResumePrinter", 316, kPrnPos, kBool, kPrintersBit, kLoggedOn, kOwnThread, kPrn},
    {"PurgePrinter", 317, kPrnPos, kBool, kPrintersBit, kLoggedOn, kOwnThread, kPrn},
    {"StartPrnLookup", 333, kPrnPos, kBool, kPrintersBit, kLoggedOn, kHostLoop, kPrn},
    {"StopPrnLookup", 334, kPrnPos, kNoResult, kPrintersBit, kLoggedOn, kHostLoop, kPrn},
    {"AddPrnExt", 332, kAddPrnExt, kI4, kPrintersBit, kLoggedOn, kHostLoop, kPrn},
    {"DelPrnEx", 385, kDelPrnEx, kBool, kPrintersBit, kLoggedOn, kHostLoop, kPrn},
    {"ReInitializePrinters", 418, {}, kNoResult, kPrintersBit, kLoggedOn, kHostLoop, kPrn},
    {"GetSpoolDir", 377, kPrnPos, kBstr, kPrintersBit, kLoggedOn, kOwnThread, kPrn},
    // Restarts the session when it has no directory watcher.
    {"SetSpoolDir", 378, kSetSpoolDir, kBool, kPrintersBit, kLoggedOn, kHostLoop, kPrn},
    {"GetPrnProp", 412, kPrnName, kI4, kOptionsBit, kLoggedOn, kOwnThread, kPrn},
    {"SetPrnProp", 413, kSetPrnProp, kBool, kOptionsBit, kLoggedOn, kOwnThread, kPrn},
    {"GetSupplyDateEx", 372, kPrnName, kDate, kAnyConsole, kLoggedOn, kOwnThread, kPrn},
    {"SetSupplyDateEx", 373, kPrnName, kBool, kPrintersBit, kLoggedOn, kOwnThread, kPrn},
    {"GetSomethingChanged", 443, kPrnPos, kBool, kAnyConsole, kLoggedOn, kOwnThread, kPrn},
    {"ClearSomethingChanged", 444, kPrnPos, kNoResult, kAnyConsole, kLoggedOn, kOwnThread, kPrn},
    {"GetGlobalSomethingChanged", 445, {}, kBool, kAnyConsole, kLoggedOn, kOwnThread, kPrn},
    {"ClearGlobalSomethingChanged", 446, {}, kNoResult, kAnyConsole, kLoggedOn, kOwnThread, kPrn},
    {"VPASPrnMonitor", 419, kVPASPrnMonitor, kNoResult, kAnyConsole, kLoggedOn, kOwnThread, Area::kMonitors},

    {"GetSNMPIntRequest", 343, kGetSNMPIntRequest, kI4, kAnyConsole, kLoggedOn, kOwnThread, kDev},
    {"GetSnmpStrRequest", 342, kGetSnmpStrRequest, kBstr, kAnyConsole, kLoggedOn, kOwnThread, kDev},
    {"SetSNMPIntRequestEx", 389, kSetSNMPIntRequestEx, kBool, kPrintersBit, kLoggedOn, kOwnThread, kDev},
    // Any exchange of the PJL table by number; no console function uses it.
    {"GetPJLRequest", 344, kGetPJLRequest, kBstr, kPrintersBit, kLoggedOn, kOwnThread, kDev},
    {"GetPJLEnvEx", 374, kGetPJLEnvEx, kBstr, kAnyConsole, kLoggedOn, kOwnThread, kDev},
    {"SetPJLEnv", 375, kSetPJLEnv, kBool, kPrintersBit, kLoggedOn, kOwnThread, kDev},

    {"GetPrnGroupCount", 321, {}, kI4, kAnyConsole, kLoggedOn, kOwnThread, kGrp},
    {"GetPrnGroupName", 322, kGrpPos, kBstr, kAnyConsole, kLoggedOn, kOwnThread, kGrp},
    {"GetPrnGroupID", 365, kGrpName, kI4, kStatisticsBit | kOptionsBit | kPaperCostsBit, kLoggedOn, kOwnThread,
     kGrp},
    {"AddNewGroup", 318, kGroupName, kBool, kPrintersBit, kLoggedOn, kOwnThread, kGrp},
    {"DeleteGroup", 319, kGroupName, kBool, kPrintersBit, kLoggedOn, kOwnThread, kGrp},
    {"RenamePrnGroup", 323, kRenamePrnGroup, kBool, kPrintersBit, kLoggedOn, kOwnThread, kGrp},
    {"ChangePrnGroup", 320, kChangePrnGroup, kBool, kPrintersBit, kLoggedOn, kOwnThread, kGrp},
    {"GetPrnGroupProp", 410, kGroupName, kI4, kOptionsBit, kLoggedOn, kOwnThread, kGrp},
    {"SetPrnGroupProp", 411, kSetPrnGroupProp, kBool, kOptionsBit, kLoggedOn, kOwnThread, kGrp},

    {"GetJobsCount", 324, kPrnPos, kI4, kAnyConsole, kLoggedOn, kOwnThread, kJob},
    {"GetJobFields", 325, kGetJobFields, kBool, kAnyConsole, kLoggedOn, kOwnThread, kJob},
    {"GetJobID", 302, kPrnJob, kI4, kAnyConsole, kLoggedOn, kOwnThread, kJob},
    // Every console reads it to decide the priority commands' states.
    {"GetJobPriority", 436, kPrnJob, kI4, kAnyConsole, kLoggedOn, kOwnThread, kJob},
    {"SetJobPriority", 437, kSetJobPriority, kNoResult, kDocumentsBit, kLoggedOn, kOwnThread, kJob},
    {"PauseJob", 328, kPrnJobId, kBool, kDocumentsBit, kLoggedOn, kOwnThread, kJob},
    {"ResumeJob", 329, kPrnJobId, kBool, kDocumentsBit, kLoggedOn, kOwnThread, kJob},
    {"CancelJob", 330, kPrnJobId, kBool, kDocumentsBit, kLoggedOn, kOwnThread, kJob},
    {"RestartJob", 331, kPrnJobId, kBool, kDocumentsBit, kLoggedOn, kOwnThread, kJob},
    {"GetJobChanged", 326, kPrnPos, kBool, kAnyConsole, kLoggedOn, kOwnThread, kJob},
    {"SetJobChanged", 327, kPrnPos, kNoResult, kAnyConsole, kLoggedOn, kOwnThread, kJob},
    {"DownJobChangeFlag", 388, kPrnPos, kNoResult, kAnyConsole, kLoggedOn, kOwnThread, kJob},
    {"SendJobToPrn", 335, kSendJobToPrn, kBool, kDocumentsBit, kLoggedOn, kOwnThread, kJob},
    {"SavePrnJob", 392, kSavePrnJob, kI4, kDocumentsBit, kLoggedOn, kOwnThread, kJob},
    {"IfJobIsPS", 393, kIfJobIsPS, kBool, kDocumentsBit, kLoggedOn, kOwnThread, kJob},
    {"ConvertSPL2JPG", 421, kConvertSPL2JPG, kBool, kDocumentsBit, kLoggedOn, kOwnThread, kJob},
    {"LoadSPLFileToPrinter", 408, kPrnNameFile, kBool, kDocumentsBit, kLoggedOn, kOwnThread, kJob},
    {"CheckJobOwner", 409, kPrnNameFile, kBstr, kDocumentsBit, kLoggedOn, kOwnThread, kJob},
};

}  // namespace

// Hands out a view of the table; the array has static storage, so the span stays valid for the
// whole program. In the rows, GetJobFields' PaperCost is kCy and travels as a whole count of
// ten-thousandths, GetPrinterHandle's result is kR8 and so any finite number, and
// GetSupplyDateEx's kDate result is a day count within the automation date range.
std::span<const Method> PrinterMethods() { return kMethods; }

}  // namespace vpas::contract::tables
