// Method rows of users, user groups, quota printer lists, scans, monitors and dataset filters.
#include "shared/contract/method_tables.h"

namespace vpas::contract::tables {
namespace {

using enum Kind;
// Area aliases for the rows below.
constexpr Area kUsr = Area::kUsers;
constexpr Area kUgr = Area::kUserGroups;
constexpr Area kLst = Area::kQuotaLists;
constexpr Area kScn = Area::kScans;
constexpr Area kMon = Area::kMonitors;
constexpr Area kFlt = Area::kDatasetFilters;
// The user pages, statistics, search and print activity all turn names into ids.
constexpr std::uint16_t kIdLookups = kUsersBit | kStatisticsBit | kSearchBit | kOptionsBit;

// Same names as in methods_printers.cc, kept apart by each file's unnamed namespace; here they
// serve the user-group rows.
constexpr Argument kGrpPos[] = {{"GrpPos", kI4, kIn}};
constexpr Argument kGrpName[] = {{"GrpName", kBstr, kIn}};
constexpr Argument kGroupName[] = {{"GroupName", kBstr, kIn}};
// GroupID is in/out, so GetUserID's result carries GroupID beside its integer return.
constexpr Argument kGetUserID[] = {{"UsrName", kBstr, kIn}, {"GroupID", kI4, kInOut}};
// QuotaSettings (UsrProp) and QuotaOptions (UsrAdvProp) travel as 64-bit integers.
constexpr Argument kUserInfo[] = {
    {"UsrName", kBstr, kIn},          {"UsrFullName", kBstr, kInOut},  {"UsrDescr", kBstr, kInOut},
    {"UsrProp", kI8, kInOut},         {"mail", kBstr, kInOut},         {"UsrAdvProp", kI8, kInOut},
    {"UsrResetDate", kDate, kInOut},  {"UsrPrnListID", kI4, kInOut},   {"UsrCredit", kCy, kInOut},
};
// UsrProp is a 64-bit integer; any JSON integer that fits int64 passes, fractions do not.
constexpr Argument kSetUsrProperties[] = {{"UsrName", kBstr, kIn}, {"UsrProp", kI8, kIn}};
// GroupResetDate must fall in the automation day range and GrpCredit is a money count of
// ten-thousandths; every member but the name comes back.
constexpr Argument kGetUserGroupInfo[] = {
    {"GroupName", kBstr, kIn},          {"GroupProperties", kI8, kInOut}, {"mail", kBstr, kInOut},
    {"GroupAdvProp", kI8, kInOut},      {"GroupResetDate", kDate, kInOut}, {"PrnListID", kI4, kInOut},
    {"GrpCredit", kCy, kInOut},
};
// GetUserInfo and SetUserInfo share one all-in/out list, so SetUserInfo's result must echo its
// eight in/out members; the group setter has its own list of inputs, so its result holds only the
// boolean return.
constexpr Argument kSetUserGroupInfo[] = {
    {"GroupName", kBstr, kIn},     {"GroupProperties", kI8, kIn}, {"mail", kBstr, kIn},
    {"GroupAdvProp", kI8, kIn},    {"GroupResetDate", kDate, kIn}, {"PrnListID", kI4, kIn},
    {"GrpCredit", kCy, kIn},
};
// The new name comes first.
constexpr Argument kRenameUsrGroup[] = {{"NewName", kBstr, kIn}, {"OldName", kBstr, kIn}};
// User name first, then the group to move it to.
constexpr Argument kChangeUsrGroup[] = {{"UserName", kBstr, kIn}, {"NewGroupName", kBstr, kIn}};
// OverCost comes back as a money count next to the integer return.
constexpr Argument kOverLoadLimit[] = {{"UName", kBstr, kIn}, {"OverCost", kCy, kInOut}};

// Rejection lists take a numeric printer id, not a position; the Add methods return an integer and
// the Del methods a boolean.
constexpr Argument kPrnIdUser[] = {{"PrnID", kI4, kIn}, {"UsrName", kBstr, kIn}};
constexpr Argument kPrnIdGroup[] = {{"PrnID", kI4, kIn}, {"GrpName", kBstr, kIn}};

// The domain name is in/out, so RescanDomainUsers' result echoes it beside the boolean return.
constexpr Argument kRescanDomainUsers[] = {{"DomainName", kBstr, kInOut}};
// Four progress members come back by name and there is no return.
constexpr Argument kRescanDomainProgress[] = {{"MaxValue", kI4, kInOut},
                                              {"CurrentName", kBstr, kInOut},
                                              {"CurrentValue", kI4, kInOut},
                                              {"ResultStatus", kBstr, kInOut}};
// DomainName is passed by reference but only read, so it does not come back.
constexpr Argument kScanDomainForPrinters[] = {{"DomainName", kBstr, kIn},
                                               {"TrustedFlag", kBool, kIn},
                                               {"SubGroups", kBool, kIn},
                                               {"OnlyAvail", kBool, kIn}};
// CurrentValue comes before CurrentName here, unlike RescanDomainProgress; result members are
// matched by name, but the params array is matched by position.
constexpr Argument kScanPrintersProgress[] = {{"MaxValue", kI4, kInOut},
                                              {"CurrentValue", kI4, kInOut},
                                              {"CurrentName", kBstr, kInOut},
                                              {"PrnCount", kI4, kInOut},
                                              {"ResultStatus", kBstr, kInOut}};
// Three 32-bit counts, all echoed, with no return; VPASSrvMonitor below has the same shape.
constexpr Argument kVPASUsrMonitor[] = {
    {"AllUsers", kI4, kInOut}, {"OverLimitUsers", kI4, kInOut}, {"WithLimitUsers", kI4, kInOut}};
constexpr Argument kVPASSrvMonitor[] = {
    {"AllServs", kI4, kInOut}, {"AccessServs", kI4, kInOut}, {"UnAccessServs", kI4, kInOut}};

constexpr Argument kFilterViewEvents[] = {{"ParamValue", kI4, kIn}};
// ObjName and BuffKeyword must be valid UTF-8; Command is checked only as a 32-bit integer.
constexpr Argument kFilterSearchKeyword[] = {
    {"Command", kI4, kIn}, {"ObjName", kBstr, kIn}, {"BuffKeyword", kBstr, kIn}};
// Prn, Usr, PrnGrp, UsrGrp and Cmp are variants, each null, a boolean, a finite number, a UTF-8
// string or a base64 object; Bdt and Edt are day counts. All fifteen are inputs and GetStRequest
// returns nothing, so its result must be an empty object.
constexpr Argument kGetStRequest[] = {
    {"Prn", kVariant, kIn},     {"Usr", kVariant, kIn},          {"PrnGrp", kVariant, kIn},
    {"UsrGrp", kVariant, kIn},  {"Cmp", kVariant, kIn},          {"Bdt", kDate, kIn},
    {"Edt", kDate, kIn},        {"UsrChk", kBool, kIn},          {"PrnChk", kBool, kIn},
    {"UsrGrpChk", kBool, kIn},  {"PrnGrpChk", kBool, kIn},       {"AllUsrGrpChk", kBool, kIn},
    {"AllPrnGrpChk", kBool, kIn}, {"CmpChk", kBool, kIn},        {"DateChk", kBool, kIn},
};

// OverLoadLimit is open to all: every console marks over-quota users while it
// builds its user trees. The scans belong to the configuration wizard.
constexpr Method kMethods[] = {
    {"GetUsrCount", 340, {}, kI4, kAnyConsole, kLoggedOn, kOwnThread, kUsr},
    {"GetUsrGroupsCount", 339, {}, kI4, kAnyConsole, kLoggedOn, kOwnThread, kUgr},
    {"GetUsrGroupName", 341, kGrpPos, kBstr, kAnyConsole, kLoggedOn, kOwnThread, kUgr},
    {"GetUserID", 363, kGetUserID, kI4, kIdLookups, kLoggedOn, kOwnThread, kUsr},
    {"GetUserGroupID", 364, kGrpName, kI4, kIdLookups, kLoggedOn, kOwnThread, kUgr},
    {"GetUserInfo", 349, kUserInfo, kBool, kUsersBit, kLoggedOn, kOwnThread, kUsr},
    {"SetUserInfo", 359, kUserInfo, kBool, kUsersBit, kLoggedOn, kOwnThread, kUsr},
    {"SetUsrProperties", 350, kSetUsrProperties, kBool, kUsersBit, kLoggedOn, kOwnThread, kUsr},
    {"GetUserGroupInfo", 360, kGetUserGroupInfo, kBool, kUsersBit, kLoggedOn, kOwnThread, kUgr},
    {"SetUserGroupInfo", 361, kSetUserGroupInfo, kBool, kUsersBit, kLoggedOn, kOwnThread, kUgr},
    {"AddUsrGroup", 356, kGroupName, kBool, kUsersBit, kLoggedOn, kOwnThread, kUgr},
    {"DelUsrGroup", 357, kGroupName, kBool, kUsersBit, kLoggedOn, kOwnThread, kUgr},
    {"RenameUsrGroup", 358, kRenameUsrGroup, kBool, kUsersBit, kLoggedOn, kOwnThread, kUgr},
    {"ChangeUsrGroup", 355, kChangeUsrGroup, kBool, kUsersBit, kLoggedOn, kOwnThread, kUsr},
    {"OverLoadLimit", 376, kOverLoadLimit, kI4, kAnyConsole, kLoggedOn, kOwnThread, kUsr},

    {"AddPrnRejListUsr", 424, kPrnIdUser, kI4, kUsersBit, kLoggedOn, kOwnThread, kLst},
    {"AddPrnRejListGrp", 425, kPrnIdGroup, kI4, kUsersBit, kLoggedOn, kOwnThread, kLst},
    {"DelPrnRejListUsr", 426, kPrnIdUser, kBool, kUsersBit, kLoggedOn, kOwnThread, kLst},
    {"DelPrnRejListGrp", 427, kPrnIdGroup, kBool, kUsersBit, kLoggedOn, kOwnThread, kLst},

    {"RescanDomainUsers", 351, kRescanDomainUsers, kBool, kOptionsBit, kLoggedOn, kOwnThread, kScn},
    {"RescanDomainProgress", 352, kRescanDomainProgress, kNoResult, kOptionsBit, kLoggedOn, kOwnThread, kScn},
    {"CancelScanUsers", 399, {}, kNoResult, kOptionsBit, kLoggedOn, kOwnThread, kScn},
    {"ScanDomainForPrinters", 396, kScanDomainForPrinters, kNoResult, kOptionsBit, kLoggedOn, kOwnThread, kScn},
    {"ScanPrintersProgress", 397, kScanPrintersProgress, kNoResult, kOptionsBit, kLoggedOn, kOwnThread, kScn},
    {"CancelScanPrinters", 398, {}, kNoResult, kOptionsBit, kLoggedOn, kOwnThread, kScn},
    {"GetDomainName", 442, {}, kBstr, kOptionsBit, kLoggedOn, kOwnThread, kScn},
    {"VPASUsrMonitor", 420, kVPASUsrMonitor, kNoResult, kAnyConsole, kLoggedOn, kOwnThread, kMon},
    {"VPASSrvMonitor", 439, kVPASSrvMonitor, kNoResult, kAnyConsole, kLoggedOn, kOwnThread, kMon},

    {"FilterViewEvents", 348, kFilterViewEvents, kNoResult, kEventsBit, kLoggedOn, kOwnThread, kFlt},
    {"FilterSearchKeyword", 353, kFilterSearchKeyword, kNoResult, kSearchBit, kLoggedOn, kOwnThread, kFlt},
    {"GetStRequest", 362, kGetStRequest, kNoResult, kStatisticsBit, kLoggedOn, kOwnThread, kFlt},
};

}  // namespace

// A view over this file's table, valid for the whole program because the array has static storage.
std::span<const Method> UserMethods() { return kMethods; }

}  // namespace vpas::contract::tables
