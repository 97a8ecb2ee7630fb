// Tests of the method and dataset tables: uniqueness, look-ups, sample signatures, logon and permission rules.
#include "shared/contract/contract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace vpas::contract {
namespace {

// "PrnPos:I4, inout VStatus:BSTR -> BOOL", the form the sample table below uses.
std::string Signature(const Method& method) {
  // Builds the text argument by argument. It puts ", " between arguments, "inout " before in/out
  // ones and "?" after optional ones, then adds " -> " and the result kind or "none". A method
  // with no arguments, such as GetPrnCount, gives " -> I4" with a leading space.
  std::string text;
  for (const Argument& argument : method.arguments) {
    if (!text.empty()) text += ", ";
    if (argument.inOut) text += "inout ";
    text += std::string(argument.name) + ":" + std::string(KindName(argument.kind));
    if (argument.optional) text += "?";
  }
  text += " -> ";
  text += method.result ? KindName(*method.result) : "none";
  return text;
}

// Collects the names into a sorted set, so tests compare against an expected set whatever the
// table order. It takes a plain function pointer, so only captureless lambdas can be passed.
std::set<std::string> NamesWhere(bool (*keep)(const Method&)) {
  std::set<std::string> names;
  for (const Method& method : Methods()) {
    if (keep(method)) names.emplace(method.name);
  }
  return names;
}

// Each name and id goes into a set, and insert returns false in .second on a repeat. A repeat
// would also leave FindMethod's maps holding only the first such row.
TEST(ContractTest, NamesAndDispatchIdsAreUnique) {
  std::set<std::string_view> names;
  std::set<int> ids;
  for (const Method& method : Methods()) {
    SCOPED_TRACE(std::string(method.name));
    EXPECT_TRUE(names.insert(method.name).second) << "name used twice";
    EXPECT_TRUE(ids.insert(method.dispId).second) << "dispatch id used twice: " << method.dispId;
  }
  // The 145 methods of the interface plus ChangePassword.
  EXPECT_EQ(names.size(), 146u);
}

TEST(ContractTest, DispatchIdsLieInTheInterfaceRange) {
  for (const Method& method : Methods()) {
    SCOPED_TRACE(std::string(method.name));
    if (method.name == "ChangePassword") {
      EXPECT_EQ(method.dispId, kChangePasswordDispId);
    } else {
      EXPECT_GE(method.dispId, 301);
      EXPECT_LE(method.dispId, 447);
    }
  }
}

// Compares addresses, not names, so both look-ups must return the very row that Methods() exposes.
TEST(ContractTest, LookUpFindsEachMethodBothWays) {
  for (const Method& method : Methods()) {
    SCOPED_TRACE(std::string(method.name));
    EXPECT_EQ(FindMethod(method.name), &method);
    EXPECT_EQ(FindMethod(method.dispId), &method);
  }
}

TEST(ContractTest, LookUpIsExact) {
  // Covers the empty name, wrong case, a trailing space, a prefix and an extension of GetPrnCount,
  // and the corrected spelling of GetDulexPrintPercent; none of them may match.
  const std::string_view unknownNames[] = {"", "getprncount", "GETPRNCOUNT", "GetPrnCount ", "GetDuplexPrintPercent",
                                           "GetPrnCoun", "GetPrnCountX"};
  for (std::string_view name : unknownNames) {
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(FindMethod(name), nullptr);
  }
  // 300 and 448 lie just outside the interface range, and 899 and 901 sit beside ChangePassword's
  // id. 394 and 395 lie inside the range yet have no row, so those look-ups must miss too.
  for (int id : {0, -1, 300, 394, 395, 448, 899, 901}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(FindMethod(id), nullptr);
  }
  // The interface's own spelling is the name, typo included.
  ASSERT_NE(FindMethod("GetDulexPrintPercent"), nullptr);
  // Checks the id as well, so the misspelt name must be bound to dispatch id 400, not merely
  // present.
  EXPECT_EQ(FindMethod("GetDulexPrintPercent")->dispId, 400);
}

TEST(ContractTest, SampleMethodsHaveTheirSignatures) {
  struct Case {
    std::string_view name;
    int dispId;
    std::string signature;
  };
  // Each expected text uses Signature's format. For PauseJob, three in arguments with the last one
  // optional give "PrnPos:I4, JobID:I4, ExpectedJobID:I4? -> BOOL". Argument names such as
  // GropuProp and Extentions are expected exactly as the rows spell them.
  const Case cases[] = {
      {"GetPrnCount", 303, " -> I4"},
      {"GetPrnStatus", 309, "PrnPos:I4, inout VStatus:BSTR, inout VQueue:BSTR -> none"},
      {"GetJobFields", 325,
       "PrnPos:I4, JobPos:I4, inout DocName:BSTR, inout Owner:BSTR, inout Computer:BSTR, inout Status:BSTR, "
       "inout Progress:I4, inout Submitted:BSTR, inout Pages:I4, inout Size:I4, inout PaperSize:BSTR, "
       "inout PaperCost:CY, inout PagesPrinted:I4, inout Color:BSTR, inout Copies:I4 -> BOOL"},
      {"PauseJob", 328, "PrnPos:I4, JobID:I4, ExpectedJobID:I4? -> BOOL"},
      {"ConvertSPL2JPG", 421, "FName:BSTR, PrnPos:I4, JobPos:I4, ExpectedJobID:I4? -> BOOL"},
      {"SetPrnGroupProp", 411, "GroupName:BSTR, GropuProp:I4 -> BOOL"},
      {"SetUsrProperties", 350, "UsrName:BSTR, UsrProp:I8 -> BOOL"},
      {"GetUserInfo", 349,
       "UsrName:BSTR, inout UsrFullName:BSTR, inout UsrDescr:BSTR, inout UsrProp:I8, inout mail:BSTR, "
       "inout UsrAdvProp:I8, inout UsrResetDate:DATE, inout UsrPrnListID:I4, inout UsrCredit:CY -> BOOL"},
      {"SetUserGroupInfo", 361,
       "GroupName:BSTR, GroupProperties:I8, mail:BSTR, GroupAdvProp:I8, GroupResetDate:DATE, PrnListID:I4, "
       "GrpCredit:CY -> BOOL"},
      {"RenameUsrGroup", 358, "NewName:BSTR, OldName:BSTR -> BOOL"},
      {"OverLoadLimit", 376, "UName:BSTR, inout OverCost:CY -> I4"},
      {"ScanDomainForPrinters", 396, "DomainName:BSTR, TrustedFlag:BOOL, SubGroups:BOOL, OnlyAvail:BOOL -> none"},
      {"GetStRequest", 362,
       "Prn:VARIANT, Usr:VARIANT, PrnGrp:VARIANT, UsrGrp:VARIANT, Cmp:VARIANT, Bdt:DATE, Edt:DATE, UsrChk:BOOL, "
       "PrnChk:BOOL, UsrGrpChk:BOOL, PrnGrpChk:BOOL, AllUsrGrpChk:BOOL, AllPrnGrpChk:BOOL, CmpChk:BOOL, "
       "DateChk:BOOL -> none"},
      {"GetMailSettings", 381,
       "inout Host:BSTR, inout UserID:BSTR, inout FromAddr:BSTR, inout FromName:BSTR, inout Subject:BSTR, "
       "inout Body:BSTR, inout Port:I4 -> BOOL"},
      {"SaveSrvIniFile", 435,
       "cbMessages:BOOL, cbReconnect:BOOL, cbShow:BOOL, cbBeep:BOOL, cbTempFiles:BOOL, cbPausePrn:BOOL, "
       "eComputers:BSTR, sReconnect:I4 -> none"},
      {"GetDulexPrintPercent", 400, " -> INT"},
      {"SaveRegKeyStrPW", 429, "RegKeyValue:BSTR, ParentRegKey:BSTR, RegKeyName:BSTR -> BOOL"},
      {"GetRuleDetails", 403,
       "RulePos:I4, inout RuleName:BSTR, inout RuleDesc:BSTR, inout Comment:BSTR, inout Keywords:BSTR, "
       "inout Extentions:BSTR, inout mail:BSTR, inout Printer:BSTR, inout Computer:BSTR, inout Properties:R8, "
       "inout SavePath:BSTR, inout RuleComment:BSTR -> BOOL"},
      {"GetPaperCost", 380, "PaperIndex:I4, inout Color:CY -> CY"},
      {"SetPaperCost", 384,
       "PrnGroupName:BSTR, PrnName:BSTR, PaperIndex:I4, Value:CY, Color:CY, ApplyForAll:BOOL -> none"},
      {"TransferFile", 416, "FileName:BSTR, inout RetFlag:BOOL -> VARIANT"},
      {"ChangePassword", 900, "CurrentAdminPassword:BSTR, Which:BSTR, NewPassword:BSTR, Permission:I4 -> I4"},
  };
  // The ASSERT ends this case when the row is missing, so the dereferences below never read
  // nullptr. SCOPED_TRACE names the method in any failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const Method* method = FindMethod(c.name);
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(method->dispId, c.dispId);
    EXPECT_EQ(Signature(*method), c.signature);
  }
}

// Rejects an empty name, the name "return", and any name used twice in one method. In/out values
// come back under their argument names, so two arguments with one name would collide in the
// result.
TEST(ContractTest, ArgumentNamesAreUniqueWithinAMethod) {
  for (const Method& method : Methods()) {
    SCOPED_TRACE(std::string(method.name));
    std::set<std::string_view> names;
    for (const Argument& argument : method.arguments) {
      EXPECT_FALSE(argument.name.empty());
      EXPECT_NE(argument.name, "return");
      EXPECT_TRUE(names.insert(argument.name).second) << argument.name;
    }
  }
}

// The packed quota values need 64 bits; everything else that is I8 would be a slip.
TEST(ContractTest, ExactlyThePackedQuotaValuesAreI8) {
  // The match is by argument name across all methods. Any argument with one of these names must be
  // I8, and no argument with another name may be.
  const std::set<std::string_view> packed = {"UsrProp", "UsrAdvProp", "GroupProperties", "GroupAdvProp"};
  int count = 0;
  for (const Method& method : Methods()) {
    for (const Argument& argument : method.arguments) {
      SCOPED_TRACE(std::string(method.name) + " " + std::string(argument.name));
      // Fails both ways: an I8 argument whose name is not in packed, or a packed name declared
      // with another kind.
      EXPECT_EQ(argument.kind == Kind::kI8, packed.count(argument.name) == 1);
      if (argument.kind == Kind::kI8) ++count;
    }
    // Compares an optional with a Kind. A method with no result holds nullopt, which never equals
    // kI8, so it passes this check.
    EXPECT_NE(method.result, Kind::kI8) << method.name;
  }
  // SetUsrProperties 1, Get/SetUserInfo 2 each, Get/SetUserGroupInfo 2 each.
  EXPECT_EQ(count, 9);
}

// The set of before-logon rows must match these four exactly, and each of them must also carry
// kAnyConsole.
TEST(ContractTest, OnlyTheFourConnectionMethodsComeBeforeLogon) {
  const std::set<std::string> expected = {"TranslatePW", "GetReconnectFlag", "GetDisconnectFlag", "UpdateClients"};
  EXPECT_EQ(NamesWhere([](const Method& m) { return m.beforeLogon; }), expected);
  for (const std::string& name : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(FindMethod(name)->permission, kAnyConsole);
  }
}

// A permission passes when it is kAdministrative or uses only bits inside kAllPermissionBits. For
// example, 256 fails because its bit lies outside 255.
TEST(ContractTest, PermissionsAreBitsOfTheMaskOrAdministrative) {
  for (const Method& method : Methods()) {
    SCOPED_TRACE(std::string(method.name));
    EXPECT_TRUE(method.permission == kAdministrative || (method.permission & ~kAllPermissionBits) == 0)
        << method.permission;
  }
  for (const Dataset& dataset : Datasets()) {
    SCOPED_TRACE(std::string(dataset.name));
    EXPECT_TRUE(dataset.permission == kAdministrative || (dataset.permission & ~kAllPermissionBits) == 0)
        << dataset.permission;
  }
}

// Open methods are a deliberate list: a new row left at 0 by mistake fails here.
TEST(ContractTest, MethodsOpenToEveryConsoleAreDeliberate) {
  // Compared as whole sets: a method left at 0 but missing from this list fails, and so does a
  // listed method that carries a permission.
  const std::set<std::string> open = {
      // what a console polls and needs for its trees, lists and status monitor
      "GetPrnCount", "GetPrnName", "GetPortName", "GetDriverName", "GetComment", "GetPrnLocation", "GetPrnGroup",
      "GetPrinterID", "GetStarted", "GetPrinterHandle", "GetPrnStatus", "GetDeviceStatus", "GetPrinterDeviceStatus",
      "RefreshPrinterStatus", "GetSomethingChanged", "ClearSomethingChanged", "GetGlobalSomethingChanged",
      "ClearGlobalSomethingChanged", "VPASPrnMonitor", "VPASUsrMonitor", "VPASSrvMonitor", "GetPrnGroupCount",
      "GetPrnGroupName", "GetJobsCount", "GetJobFields", "GetJobID", "GetJobPriority", "GetJobChanged",
      "SetJobChanged", "DownJobChangeFlag", "GetUsrCount", "GetUsrGroupsCount", "GetUsrGroupName", "OverLoadLimit",
      "GetUpdateClientFlag", "DownUpdateClientFlag", "GetDulexPrintPercent", "GetRuleCount", "GetRuleDetails",
      "GetPaperFormat", "GetPaperCost", "GetNewEvent", "SaveLogFile", "TransferFile",
      // reads of the print device page
      "GetSNMPIntRequest", "GetSnmpStrRequest", "GetSupplyDateEx", "GetPJLEnvEx",
      // the connection itself
      "TranslatePW", "GetReconnectFlag", "GetDisconnectFlag", "UpdateClients"};
  EXPECT_EQ(NamesWhere([](const Method& m) { return m.permission == kAnyConsole; }), open);
}

// Exactly these seven rows may carry kAdministrative: the six registry reads and writes plus
// ChangePassword.
TEST(ContractTest, SecretsNeedTheAdministrativeLevel) {
  const std::set<std::string> administrative = {"LoadRegKeyStr",   "SaveRegKeyStr",   "LoadRegKeyInt",
                                                "SaveRegKeyInt",   "LoadRegKeyStrPW", "SaveRegKeyStrPW",
                                                "ChangePassword"};
  EXPECT_EQ(NamesWhere([](const Method& m) { return m.permission == kAdministrative; }), administrative);
}

// Checks a sample, not every row: ten methods expected on the host loop and nine on the
// connection's thread.
TEST(ContractTest, SampleMethodsRunWhereTheirStateLives) {
  struct Case {
    std::string_view name;
    bool onHostLoop;
  };
  const Case cases[] = {
      {"StartPrnLookup", true},  {"StopPrnLookup", true},     {"AddPrnExt", true},     {"DelPrnEx", true},
      {"ReInitializePrinters", true}, {"SaveSrvIniFile", true}, {"ReCreateRespondSock", true},
      {"UpdateClients", true},   {"SaveLogFile", true},       {"CompactAndRepair", true},
      {"GetPrnCount", false},    {"GetJobFields", false},     {"GetSNMPIntRequest", false},
      {"GetPJLEnvEx", false},    {"SetUserInfo", false},      {"GetUserInfo", false},
      {"ChangePassword", false}, {"TranslatePW", false},      {"TransferFile", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    ASSERT_NE(FindMethod(c.name), nullptr);
    EXPECT_EQ(FindMethod(c.name)->onHostLoop, c.onHostLoop);
  }
}

// Covers each branch of PermissionAllows in order. kAdministrativeLevel returns true first; a
// negative level or kAdministrative then returns false; last, 0 or a shared bit decides.
TEST(ContractTest, PermissionAllowsByLevel) {
  struct Case {
    std::uint16_t permission;
    std::int32_t level;
    bool allowed;
  };
  // Worked rows: permission 136 (8|128) at level 128 shares bit 128, so it is allowed, but at
  // level 4 it shares none, so it is refused. kPrintersBit at level 0 gives 1 & 0 == 0, so it is
  // refused. kAdministrative at 65534, 255 or 256 is refused, because only 65535 short-circuits.
  const Case cases[] = {
      {kAnyConsole, 0, true},
      {kAnyConsole, kNoLevel, false},
      {kAnyConsole, kAdministrativeLevel, true},
      {kPrintersBit, kPrintersBit, true},
      {kPrintersBit, kDocumentsBit, false},
      {kPrintersBit, 0, false},
      {kPaperCostsBit, kAllPermissionBits, true},
      {kStatisticsBit | kPaperCostsBit, kPaperCostsBit, true},
      {kStatisticsBit | kPaperCostsBit, kUsersBit, false},
      {kUsersBit, kAdministrativeLevel, true},
      {kUsersBit, kNoLevel, false},
      {kUsersBit, -5, false},
      {kAdministrative, kAdministrativeLevel, true},
      {kAdministrative, kAllPermissionBits, false},
      {kAdministrative, 65534, false},
      {kAdministrative, 256, false},
      {kAdministrative, kNoLevel, false},
  };
  // The trace prints the permission and the level, so a failing row is named by its numbers.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "permission " << c.permission << " level " << c.level);
    EXPECT_EQ(PermissionAllows(c.permission, c.level), c.allowed);
  }
}

// Counts only the areas found among the rows, so an area that no method uses makes the count fall
// short.
TEST(ContractTest, EveryAreaHasMethods) {
  std::set<Area> areas;
  for (const Method& method : Methods()) areas.insert(method.area);
  // kMaintenance + 1 equals 17 only because the enumerators run from 0 without gaps and
  // kMaintenance comes last.
  EXPECT_EQ(areas.size(), static_cast<size_t>(Area::kMaintenance) + 1);
  std::set<std::string_view> names;
  for (Area area : areas) {
    // Each name must come from a case of AreaName rather than its "?" fallback, and no two areas
    // may share a name.
    EXPECT_NE(AreaName(area), "?");
    EXPECT_TRUE(names.insert(AreaName(area)).second);
  }
}

// A new enumerator without a case in KindName would return "?", and this test catches that only
// once the enumerator is added to the list below.
TEST(ContractTest, KindNamesAreTheAutomationNames) {
  const std::pair<Kind, std::string_view> names[] = {
      {Kind::kI4, "I4"},     {Kind::kInt, "INT"}, {Kind::kI8, "I8"},     {Kind::kBool, "BOOL"},
      {Kind::kBstr, "BSTR"}, {Kind::kR8, "R8"},   {Kind::kCy, "CY"},     {Kind::kDate, "DATE"},
      {Kind::kVariant, "VARIANT"}};
  for (const auto& [kind, name] : names) EXPECT_EQ(KindName(kind), name);
}

// Besides the count and the prefix, each name must be unique and FindDataset must return the same
// row's address. Parameter names must also be unique within each provider.
TEST(ContractTest, DatasetsAreTheTwentyOneProviders) {
  ASSERT_EQ(Datasets().size(), 21u);
  std::set<std::string_view> names;
  for (const Dataset& dataset : Datasets()) {
    SCOPED_TRACE(std::string(dataset.name));
    EXPECT_TRUE(dataset.name.starts_with("dqry"));
    EXPECT_TRUE(names.insert(dataset.name).second);
    EXPECT_EQ(FindDataset(dataset.name), &dataset);
    std::set<std::string_view> params;
    for (const DatasetParam& param : dataset.params) EXPECT_TRUE(params.insert(param.name).second);
  }
  // These two misses show that FindDataset needs the full name, with its prefix and exact case.
  EXPECT_EQ(FindDataset("qryStByUser"), nullptr);
  EXPECT_EQ(FindDataset("dqrystbyuser"), nullptr);
}

// Parameters are joined by single spaces as name:KIND, and the permission must match exactly. A
// provider with no parameters, such as dqryLastEvents, gives the empty string.
TEST(ContractTest, SampleDatasetsHaveTheirParameters) {
  struct Case {
    std::string_view name;
    std::string params;
    std::uint16_t permission;
  };
  const Case cases[] = {
      {"dqryStByUser", "IDOwner:I4 IDPrinter:I4 bDate:DATE eDate:DATE PrnGroupID:I4 OrderParam:BSTR", kStatisticsBit},
      {"dqrySearchUsr", "OwnerID:I4 OwnerGroupID:I4 SearchText:BSTR", kSearchBit},
      {"dqryStByActivity", "DateFrom:DATE DateTo:DATE IDPrinter:I4 PrnGroupID:I4", kOptionsBit},
      {"dqryCustomPaperCost", "ReferenceIDParam:I4 PrinterIDParam:I4", kPaperCostsBit},
      {"dqryLastEvents", "", kAnyConsole},
      {"dqryStByDay", "CurrentDate:DATE", kAnyConsole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const Dataset* dataset = FindDataset(c.name);
    ASSERT_NE(dataset, nullptr);
    std::string params;
    for (const DatasetParam& param : dataset->params) {
      if (!params.empty()) params += " ";
      params += std::string(param.name) + ":" + std::string(KindName(param.kind));
    }
    EXPECT_EQ(params, c.params);
    EXPECT_EQ(dataset->permission, c.permission);
  }
}

}  // namespace
}  // namespace vpas::contract
