// Method rows of the connection, registry, settings, rules, paper costs, events and maintenance.
#include "shared/contract/method_tables.h"

namespace vpas::contract::tables {
namespace {

using enum Kind;
// Area aliases for the rows below, one per block of related methods.
constexpr Area kCon = Area::kConnection;
constexpr Area kReg = Area::kRegistry;
constexpr Area kSet = Area::kSettings;
constexpr Area kRul = Area::kRules;
constexpr Area kPap = Area::kPaper;
constexpr Area kEvt = Area::kEvents;
constexpr Area kMnt = Area::kMaintenance;
// The registry lists address a value by parent key then key name; declared once so the loads and
// saves keep that order.
constexpr Argument kParentArg{"ParentRegKey", kBstr, kIn};
constexpr Argument kNameArg{"RegKeyName", kBstr, kIn};

constexpr Argument kUpdateClients[] = {{"Counter", kI4, kIn}, {"OwnerName", kBstr, kIn}};
// TranslatePW's only argument is a string; its row returns a 32-bit integer.
constexpr Argument kTranslatePW[] = {{"ParamPW", kBstr, kIn}};
// ChangePassword's four arguments are all inputs, so its result holds only the integer return; its
// row uses kChangePasswordDispId instead of a literal number.
constexpr Argument kChangePassword[] = {{"CurrentAdminPassword", kBstr, kIn},
                                        {"Which", kBstr, kIn},
                                        {"NewPassword", kBstr, kIn},
                                        {"Permission", kI4, kIn}};

constexpr Argument kRegKey[] = {kParentArg, kNameArg};
// Saves put the value first and the key path after it, so a save's params are not a load's params
// with a value appended. SaveRegKeyStrPW uses this list too.
constexpr Argument kSaveRegStr[] = {{"RegKeyValue", kBstr, kIn}, kParentArg, kNameArg};
// An integer registry value must fit in 32 bits; a larger number fails the call before the handler
// runs.
constexpr Argument kSaveRegInt[] = {{"RegKeyValue", kI4, kIn}, kParentArg, kNameArg};
// LoadRegIntKey and SaveRegIntKey name a value by a single key name, with no parent key.
constexpr Argument kLoadRegIntKey[] = {{"KeyName", kBstr, kIn}};
constexpr Argument kSaveRegIntKey[] = {{"KeyName", kBstr, kIn}, {"KeyValue", kI4, kIn}};

// The PJL port number travels as a 32-bit integer.
constexpr Argument kSetPJLPort[] = {{"ParamPort", kI4, kIn}};
constexpr Argument kSetSNMPcomm[] = {{"ParamComm", kBstr, kIn}};
constexpr Argument kSetSNMPWriteComm[] = {{"NewName", kBstr, kIn}};
constexpr Argument kSetDuplexPrintPercent[] = {{"DuplexPercent", kI4, kIn}};
// GetMailSettings passes seven members that all come back by name, Port as a 32-bit integer and
// the rest as strings; ResultMatches also demands its boolean return.
constexpr Argument kGetMailSettings[] = {
    {"Host", kBstr, kInOut},     {"UserID", kBstr, kInOut},  {"FromAddr", kBstr, kInOut}, {"FromName", kBstr, kInOut},
    {"Subject", kBstr, kInOut},  {"Body", kBstr, kInOut},    {"Port", kI4, kInOut},
};
// The setter takes the same seven values in the same order, all as inputs, so only the return
// comes back.
constexpr Argument kSetMailSettings[] = {
    {"Host", kBstr, kIn},     {"UserID", kBstr, kIn},  {"FromAddr", kBstr, kIn}, {"FromName", kBstr, kIn},
    {"Subject", kBstr, kIn},  {"Body", kBstr, kIn},    {"Port", kI4, kIn},
};
constexpr Argument kSetDefaultSaveRulePath[] = {{"NewPath", kBstr, kIn}};
// Six flags, one string and one integer, all in/out; LoadSrvIniFile returns nothing, so its result
// is exactly these eight members.
constexpr Argument kLoadSrvIniFile[] = {
    {"cbMessages", kBool, kInOut},  {"cbReconnect", kBool, kInOut}, {"cbShow", kBool, kInOut},
    {"cbBeep", kBool, kInOut},      {"cbTempFiles", kBool, kInOut}, {"cbPausePrn", kBool, kInOut},
    {"eComputers", kBstr, kInOut},  {"sReconnect", kI4, kInOut},
};
// Same names and order as the load list, so a client can send back what it loaded.
constexpr Argument kSaveSrvIniFile[] = {
    {"cbMessages", kBool, kIn},  {"cbReconnect", kBool, kIn}, {"cbShow", kBool, kIn},
    {"cbBeep", kBool, kIn},      {"cbTempFiles", kBool, kIn}, {"cbPausePrn", kBool, kIn},
    {"eComputers", kBstr, kIn},  {"sReconnect", kI4, kIn},
};

// Only RulePos is a pure input; the other eleven members come back under the names written here,
// Properties as a finite number rather than an integer.
constexpr Argument kGetRuleDetails[] = {
    {"RulePos", kI4, kIn},        {"RuleName", kBstr, kInOut}, {"RuleDesc", kBstr, kInOut},
    {"Comment", kBstr, kInOut},   {"Keywords", kBstr, kInOut}, {"Extentions", kBstr, kInOut},
    {"mail", kBstr, kInOut},      {"Printer", kBstr, kInOut},  {"Computer", kBstr, kInOut},
    {"Properties", kR8, kInOut},  {"SavePath", kBstr, kInOut}, {"RuleComment", kBstr, kInOut},
};
// SetRuleDetails takes the same twelve values in the same order, all as inputs.
constexpr Argument kSetRuleDetails[] = {
    {"RulePos", kI4, kIn},        {"RuleName", kBstr, kIn}, {"RuleDesc", kBstr, kIn},
    {"Comment", kBstr, kIn},      {"Keywords", kBstr, kIn}, {"Extentions", kBstr, kIn},
    {"mail", kBstr, kIn},         {"Printer", kBstr, kIn},  {"Computer", kBstr, kIn},
    {"Properties", kR8, kIn},     {"SavePath", kBstr, kIn}, {"RuleComment", kBstr, kIn},
};
// Shared by MoveUpRule and MoveDownRule.
constexpr Argument kMoveRule[] = {{"RulePos", kI4, kIn}, {"RuleName", kBstr, kIn}};
constexpr Argument kDeleteRule[] = {{"RuleName", kBstr, kIn}};

constexpr Argument kGetPaperFormat[] = {{"PaperIndex", kI4, kIn}};
// Color goes in and comes back as a money value, a whole count of ten-thousandths, and the
// method's return is kCy as well.
constexpr Argument kGetPaperCost[] = {{"PaperIndex", kI4, kIn}, {"Color", kCy, kInOut}};
// Value and Color are money counts; ApplyForAll must be a JSON boolean.
constexpr Argument kSetPaperCost[] = {{"PrnGroupName", kBstr, kIn}, {"PrnName", kBstr, kIn},
                                      {"PaperIndex", kI4, kIn},     {"Value", kCy, kIn},
                                      {"Color", kCy, kIn},          {"ApplyForAll", kBool, kIn}};
// Custom costs are removed by numeric group and printer ids rather than by name.
constexpr Argument kDeleteCustomPaperCostEx[] = {{"GrpID", kI4, kIn}, {"PrnID", kI4, kIn}};

// All five event fields come back by name; MsgDateTime is a string, not a kDate day count.
constexpr Argument kGetNewEvent[] = {{"MessageID", kI4, kInOut},
                                     {"MessageText", kBstr, kInOut},
                                     {"OwnerName", kBstr, kInOut},
                                     {"MessageTextDesc", kBstr, kInOut},
                                     {"MsgDateTime", kBstr, kInOut}};
// The line is named by a 32-bit id and the new text must be valid UTF-8.
constexpr Argument kSaveMsgLine[] = {{"LineID", kI4, kIn}, {"NewStr", kBstr, kIn}};

// Older is checked only as a 32-bit integer.
constexpr Argument kClearOldJobs[] = {{"Older", kI4, kIn}};
// TransferFile's return is kVariant, so it may be null, a boolean, a finite number, a valid UTF-8
// string or the {"base64":...} object EncodeBytes builds for byte arrays; RetFlag comes back
// beside it as a boolean.
constexpr Argument kTransferFile[] = {{"FileName", kBstr, kIn}, {"RetFlag", kBool, kInOut}};

// The raw registry methods reach every value under the product key, the
// secrets and the permission mask among them, so only the administrative
// level may use them. Every console fetches its message template file through
// TransferFile when its main window opens, so TransferFile stays open to all.
constexpr Method kMethods[] = {
    {"GetDisconnectFlag", 301, {}, kBool, kAnyConsole, kBeforeLogon, kOwnThread, kCon},
    {"GetReconnectFlag", 338, {}, kBool, kAnyConsole, kBeforeLogon, kOwnThread, kCon},
    {"GetUpdateClientFlag", 346, {}, kBool, kAnyConsole, kLoggedOn, kOwnThread, kCon},
    {"DownUpdateClientFlag", 347, {}, kNoResult, kAnyConsole, kLoggedOn, kOwnThread, kCon},
    {"UpdateClients", 308, kUpdateClients, kNoResult, kAnyConsole, kBeforeLogon, kHostLoop, kCon},
    {"TranslatePW", 371, kTranslatePW, kI4, kAnyConsole, kBeforeLogon, kOwnThread, kCon},
    {"ReCreateRespondSock", 447, {}, kNoResult, kOptionsBit, kLoggedOn, kHostLoop, kCon},
    // Password hashing takes long enough that it must stay off the host loop.
    {"ChangePassword", kChangePasswordDispId, kChangePassword, kI4, kAdministrative, kLoggedOn, kOwnThread, kCon},

    {"LoadRegKeyStr", 430, kRegKey, kBstr, kAdministrative, kLoggedOn, kOwnThread, kReg},
    {"SaveRegKeyStr", 431, kSaveRegStr, kBool, kAdministrative, kLoggedOn, kOwnThread, kReg},
    {"LoadRegKeyInt", 432, kRegKey, kI4, kAdministrative, kLoggedOn, kOwnThread, kReg},
    {"SaveRegKeyInt", 433, kSaveRegInt, kBool, kAdministrative, kLoggedOn, kOwnThread, kReg},
    {"LoadRegKeyStrPW", 428, kRegKey, kBstr, kAdministrative, kLoggedOn, kOwnThread, kReg},
    {"SaveRegKeyStrPW", 429, kSaveRegStr, kBool, kAdministrative, kLoggedOn, kOwnThread, kReg},
    // Document, purge and options settings read by the functions they steer.
    {"LoadRegIntKey", 387, kLoadRegIntKey, kI4, kPrintersBit | kDocumentsBit | kOptionsBit, kLoggedOn, kOwnThread,
     kReg},
    {"SaveRegIntKey", 386, kSaveRegIntKey, kBool, kOptionsBit, kLoggedOn, kOwnThread, kReg},

    {"GetPJLPort", 367, {}, kI4, kOptionsBit, kLoggedOn, kOwnThread, kSet},
    {"SetPJLPort", 368, kSetPJLPort, kNoResult, kOptionsBit, kLoggedOn, kOwnThread, kSet},
    // The device page's MIB scan reads the community and the mail settings too.
    {"GetSNMPcomm", 369, {}, kBstr, kPrintersBit | kOptionsBit, kLoggedOn, kOwnThread, kSet},
    {"SetSNMPcomm", 370, kSetSNMPcomm, kNoResult, kOptionsBit, kLoggedOn, kOwnThread, kSet},
    {"GetSNMPWriteComm", 391, {}, kBstr, kOptionsBit, kLoggedOn, kOwnThread, kSet},
    {"SetSNMPWriteComm", 390, kSetSNMPWriteComm, kNoResult, kOptionsBit, kLoggedOn, kOwnThread, kSet},
    {"GetDulexPrintPercent", 400, {}, kInt, kAnyConsole, kLoggedOn, kOwnThread, kSet},
    {"SetDuplexPrintPercent", 401, kSetDuplexPrintPercent, kNoResult, kPaperCostsBit, kLoggedOn, kOwnThread, kSet},
    {"GetMailSettings", 381, kGetMailSettings, kBool, kPrintersBit | kOptionsBit, kLoggedOn, kOwnThread, kSet},
    // Copies the values into the running server's mail settings.
    {"SetMailSettings", 382, kSetMailSettings, kBool, kOptionsBit, kLoggedOn, kHostLoop, kSet},
    {"GetDefaultSaveRulePath", 414, {}, kBstr, kDocumentsBit | kOptionsBit, kLoggedOn, kOwnThread, kSet},
    {"SetDefaultSaveRulePath", 415, kSetDefaultSaveRulePath, kNoResult, kOptionsBit, kLoggedOn, kOwnThread, kSet},
    {"LoadSrvIniFile", 434, kLoadSrvIniFile, kNoResult, kOptionsBit, kLoggedOn, kOwnThread, kSet},
    {"SaveSrvIniFile", 435, kSaveSrvIniFile, kNoResult, kOptionsBit, kLoggedOn, kHostLoop, kSet},

    // Every console lists the rules when its main window opens.
    {"GetRuleCount", 402, {}, kInt, kAnyConsole, kLoggedOn, kOwnThread, kRul},
    {"GetRuleDetails", 403, kGetRuleDetails, kBool, kAnyConsole, kLoggedOn, kOwnThread, kRul},
    {"SetRuleDetails", 404, kSetRuleDetails, kBool, kOptionsBit, kLoggedOn, kOwnThread, kRul},
    {"MoveUpRule", 405, kMoveRule, kBool, kOptionsBit, kLoggedOn, kOwnThread, kRul},
    {"MoveDownRule", 406, kMoveRule, kBool, kOptionsBit, kLoggedOn, kOwnThread, kRul},
    {"DeleteRule", 407, kDeleteRule, kBool, kOptionsBit, kLoggedOn, kOwnThread, kRul},

    {"GetPaperFormat", 379, kGetPaperFormat, kBstr, kAnyConsole, kLoggedOn, kOwnThread, kPap},
    {"GetPaperCost", 380, kGetPaperCost, kCy, kAnyConsole, kLoggedOn, kOwnThread, kPap},
    {"SetPaperCost", 384, kSetPaperCost, kNoResult, kPaperCostsBit, kLoggedOn, kOwnThread, kPap},
    {"DeleteCustomPaperCostEx", 438, kDeleteCustomPaperCostEx, kNoResult, kPaperCostsBit, kLoggedOn, kOwnThread,
     kPap},

    {"GetNewEvent", 422, kGetNewEvent, kBool, kAnyConsole, kLoggedOn, kOwnThread, kEvt},
    {"ClearAllEvents", 354, {}, kNoResult, kEventsBit, kLoggedOn, kOwnThread, kEvt},
    {"SaveLogFile", 440, {}, kNoResult, kAnyConsole, kLoggedOn, kHostLoop, kEvt},
    {"SaveMsgLine", 441, kSaveMsgLine, kNoResult, kUsersBit, kLoggedOn, kOwnThread, kEvt},

    {"ClearOldJobs", 417, kClearOldJobs, kNoResult, kDocumentsBit, kLoggedOn, kOwnThread, kMnt},
    // Must not run inside an open transaction, which only the host loop can rule out.
    {"CompactAndRepair", 423, {}, kBool, kOptionsBit, kLoggedOn, kHostLoop, kMnt},
    {"TransferFile", 416, kTransferFile, kVariant, kAnyConsole, kLoggedOn, kOwnThread, kMnt},
};

}  // namespace

// A view over this file's table; the array has static storage, so the span never dangles. Rows
// with no arguments use {}, an empty list, and accept only an empty params array.
std::span<const Method> ServerMethods() { return kMethods; }

}  // namespace vpas::contract::tables
