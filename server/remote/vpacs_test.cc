// The remote object in process: the checks every call passes, logon and secrets, and the settings, rule, paper, event and maintenance methods.
#include "server/remote/vpacs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "server/remote/store_services_test_support.h"
#include "server/store/committed_rows.h"
#include "server/store/logon_secrets.h"
#include "shared/automation_date.h"
#include "shared/contract/value_codec.h"
#include "tests/support/temp_dir.h"

namespace vpas::remote {
namespace {

using nlohmann::json;

// The base fixture, named "vpacs", supplies Connect, settings_, server_, dLocal_, clock_ and dir_
// used by every test below.
class VpacsTest : public testing::StoreServicesTest {
 protected:
  VpacsTest() : StoreServicesTest("vpacs") {}

  CallResult Call(TVPACS& connection, const std::string& method, json params = json::array()) {
    // Every call shares noDataset_, so these tests never stream dataset rows.
    return connection.Call(method, params, noDataset_);
  }
  // The call's result object; a failed call fails the test and gives null.
  json Ok(TVPACS& connection, const std::string& method, json params = json::array()) {
    CallResult result = Call(connection, method, std::move(params));
    EXPECT_EQ(result.errorCode, 0) << method << ": " << result.errorMessage;
    // On failure the helper returns null, so later comparisons fail instead of reading an error's
    // result.
    return result.errorCode == 0 ? result.result : json();
  }
  json Return(TVPACS& connection, const std::string& method, json params = json::array()) {
    // Methods without a return value give null here.
    return Ok(connection, method, std::move(params)).value(contract::kReturnKey, json());
  }
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    // Reads the database file directly, so it sees only rows the server has committed.
    return store::CommittedRows(dir_ / "db.sqlite", sql);
  }

  NoDataset noDataset_;
};

// Every row of the contract is refused before logon unless marked for it, and
// for a level without its permission; what passes those checks is not refused
// for them (it may still fail on its empty arguments).
TEST_F(VpacsTest, EveryMethodIsGuardedByLogonAndPermission) {
  // The levels cover no logon, a logon with no bits, single bits, all bits and the administrative
  // level.
  const std::int32_t levels[] = {contract::kNoLevel, 0, contract::kPrintersBit, contract::kOptionsBit,
                                 contract::kAllPermissionBits, contract::kAdministrativeLevel};
  for (std::int32_t level : levels) {
    for (const contract::Method& method : contract::Methods()) {
      SCOPED_TRACE(std::string(method.name) + " at level " + std::to_string(level));
      // A fresh connection for each pair keeps one method's effects, such as a TranslatePW, from
      // changing the next check.
      auto connection = Connect(level);
      // arguments that never fit, so that no method with arguments runs
      const json params = method.arguments.empty() ? json::array() : json::array({json::object()});
      const int code = Call(*connection, std::string(method.name), params).errorCode;
      // Same order as TVPACS::Call: the logon check first, then the permission check.
      if (level < 0 && !method.beforeLogon) {
        EXPECT_EQ(code, wire::kLogonRequired);
      } else if (!method.beforeLogon && !contract::PermissionAllows(method.permission, level)) {
        EXPECT_EQ(code, wire::kPermissionDenied);
      } else {
        EXPECT_NE(code, wire::kLogonRequired);
        EXPECT_NE(code, wire::kPermissionDenied);
      }
    }
  }
}

// A refusal comes from the name lookup or the argument check, never from running the method.
TEST_F(VpacsTest, CallsThatDoNotFitTheirRowAreRefused) {
  auto connection = Connect();
  const struct {
    const char* method;
    json params;
    int code;
  } cases[] = {
      {"NoSuchMethod", json::array(), wire::kMethodNotFound},
      {"getprncount", json::array(), wire::kMethodNotFound},
      {"SetPJLPort", json::array(), wire::kInvalidParams},
      {"SetPJLPort", json::array({"9100"}), wire::kInvalidParams},
      {"SetPJLPort", json::array({9100, 1}), wire::kInvalidParams},
      {"SetPJLPort", json::array({4294967296LL}), wire::kInvalidParams},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
    CallResult result = Call(*connection, c.method, c.params);
    EXPECT_EQ(result.errorCode, c.code) << result.errorMessage;
    // Every refusal must also carry a message.
    EXPECT_FALSE(result.errorMessage.empty());
  }
}

TEST_F(VpacsTest, AMethodOfALaterAreaAnswersNotImplemented) {
  auto connection = Connect();
  for (const contract::Method& method : contract::Methods()) {
    if (FindHandler(method.name) != nullptr) continue;
    SCOPED_TRACE(std::string(method.name));
    json params = json::array();
    // Each argument gets a value of its kind, so the argument check passes and the call reaches
    // the handler lookup. Kinds not listed get 0.
    for (const contract::Argument& argument : method.arguments) {
      using contract::Kind;
      switch (argument.kind) {
        case Kind::kBool: params.push_back(false); break;
        case Kind::kBstr: params.push_back(""); break;
        case Kind::kR8:
        case Kind::kDate: params.push_back(0.0); break;
        case Kind::kVariant: params.push_back(nullptr); break;
        default: params.push_back(0); break;
      }
    }
    // This relies on Connect() with no level passing every row's permission, so the missing
    // handler is the only refusal left.
    EXPECT_EQ(Call(*connection, std::string(method.name), params).errorCode, wire::kNotImplemented);
  }
}

TEST_F(VpacsTest, TranslatePWGivesTheLevelAndKeepsItWithTheConnection) {
  ASSERT_TRUE(store::SetLogonSecret(settings_, "Admin", "boss"));
  ASSERT_TRUE(store::SetLogonSecret(settings_, "User", "clerk"));
  auto connection = Connect(contract::kNoLevel);
  EXPECT_EQ(Call(*connection, "GetPJLPort").errorCode, wire::kLogonRequired);

  // the restricted password needs a stored mask that is a number
  EXPECT_EQ(Return(*connection, "TranslatePW", {"clerk"}), -1);
  ASSERT_TRUE(settings_.WriteScrambledString("abc", store::kProductKey, "Perm"));
  // A stored mask that is not a number refuses the same way.
  EXPECT_EQ(Return(*connection, "TranslatePW", {"clerk"}), -1);
  ASSERT_TRUE(settings_.WriteScrambledString("64", store::kProductKey, "Perm"));
  // A numeric mask becomes both the reply and the connection's level.
  EXPECT_EQ(Return(*connection, "TranslatePW", {"clerk"}), 64);
  EXPECT_EQ(connection->Level(), 64);
  EXPECT_EQ(Return(*connection, "GetPJLPort"), 9100);
  // Level 64 passes GetPJLPort's permission but not LoadRegKeyStr's.
  EXPECT_EQ(Call(*connection, "LoadRegKeyStr", {"VexlorPrintAdmin4.0", "Perm"}).errorCode, wire::kPermissionDenied);

  // The administrative password gives 65535 whatever mask is stored.
  EXPECT_EQ(Return(*connection, "TranslatePW", {"boss"}), 65535);
  EXPECT_EQ(Return(*connection, "LoadRegKeyStr", {"VexlorPrintAdmin4.0", "Duplex"}), "");

  // a wrong password ends the logon, and is logged with its peer
  EXPECT_EQ(Return(*connection, "TranslatePW", {"guess"}), -1);
  EXPECT_EQ(Call(*connection, "GetPJLPort").errorCode, wire::kLogonRequired);
  ASSERT_FALSE(server_.log.empty());
  // The log line names the peer's address and counts its failures.
  EXPECT_EQ(server_.log.back(), "Wrong console password from 127.0.0.1 (1 time)");
}

TEST(LogonThrottleTest, EachWrongPasswordDoublesThePeersWait) {
  using namespace std::chrono_literals;
  // The base wait is 100ms and the limit 300ms. Waits are measured from the last failure at the
  // given time point, and each peer key is tracked on its own.
  LogonThrottle throttle(100ms, 300ms);
  const LogonThrottle::Clock::time_point t0{};
  EXPECT_EQ(throttle.WaitBefore("a", t0), 0ms);
  throttle.Failed("a", t0);
  EXPECT_EQ(throttle.WaitBefore("a", t0), 100ms);
  EXPECT_EQ(throttle.WaitBefore("b", t0), 0ms);  // other peers are not slowed
  throttle.Failed("a", t0);
  EXPECT_EQ(throttle.WaitBefore("a", t0), 200ms);
  throttle.Failed("a", t0);
  // A third doubling would give 400ms; the wait stops at the 300ms limit.
  EXPECT_EQ(throttle.WaitBefore("a", t0), 300ms);  // held at the limit
  // Once the whole wait has passed since the failure, no wait remains.
  EXPECT_EQ(throttle.WaitBefore("a", t0 + 300ms), 0ms);
  // A success clears the count, so the next failure starts again at the base wait.
  throttle.Succeeded("a");
  throttle.Failed("a", t0);
  EXPECT_EQ(throttle.WaitBefore("a", t0), 100ms);
}

TEST_F(VpacsTest, SecretsNeverCrossTheRegistryMethods) {
  ASSERT_TRUE(store::SetLogonSecret(settings_, "Admin", "boss"));
  auto admin = Connect();
  const struct {
    const char* method;
    json params;
    json expected;
  } cases[] = {
      {"LoadRegKeyStr", {"VexlorPrintAdmin4.0", "Admin"}, ""},
      {"LoadRegKeyStrPW", {"VexlorPrintAdmin4.0", "admin"}, ""},
      {"SaveRegKeyStrPW", {"x", "VexlorPrintAdmin4.0", "Admin"}, false},
      {"SaveRegKeyStr", {"x", "VexlorPrintAdmin4.0", "User"}, false},
      {"SaveRegKeyInt", {1, "VexlorPrintAdmin4.0", "User"}, false},
      {"SaveRegKeyStr", {"/bin/sh", "VexlorPrintAdmin4.0", "PopupCommand"}, false},
      // only the product key
      {"SaveRegKeyStr", {"x", "OtherProduct", "Duplex"}, false},
      {"LoadRegKeyInt", {"OtherProduct", "Duplex"}, -1},
      {"SaveRegKeyStr", {"x", "VexlorPrintAdmin4.0", "Sub\\Key"}, false},
      {"SaveRegIntKey", {"Perm", 255}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
    EXPECT_EQ(Return(*admin, c.method, c.params), c.expected);
  }
  // After all the refused writes, the administrative secret still verifies and the popup command
  // still has its default.
  EXPECT_TRUE(store::VerifyLogonSecret(settings_, "Admin", "boss"));
  EXPECT_EQ(settings_.PopupCommand(), std::string(store::kDefaultPopupCommand));

  // the scrambled form round-trips and reads scrambled through the plain method
  EXPECT_EQ(Return(*admin, "SaveRegKeyStrPW", {"42", "VexlorPrintAdmin4.0", "Perm"}), true);
  // The PW methods scramble on save and unscramble on load. The plain read returns the stored
  // scrambled form, which differs from "42".
  EXPECT_EQ(Return(*admin, "LoadRegKeyStrPW", {"VexlorPrintAdmin4.0", "Perm"}), "42");
  EXPECT_NE(Return(*admin, "LoadRegKeyStr", {"VexlorPrintAdmin4.0", "Perm"}), "42");
  // document settings through the options-level methods
  auto options = Connect(contract::kOptionsBit);
  EXPECT_EQ(Return(*options, "SaveRegIntKey", {"AskPurging", 1}), true);
  EXPECT_EQ(Return(*options, "LoadRegIntKey", {"AskPurging"}), 1);
  EXPECT_EQ(Return(*options, "LoadRegIntKey", {"Missing"}), -1);
}

TEST_F(VpacsTest, ChangePasswordVerifiesTheAdministrativePasswordOnTheServer) {
  ASSERT_TRUE(store::SetLogonSecret(settings_, "Admin", "boss"));
  auto admin = Connect();
  // A wrong administrative password answers -1 and stores nothing for the target account.
  EXPECT_EQ(Return(*admin, "ChangePassword", {"wrong", "User", "clerk", 12}), -1);
  EXPECT_FALSE(store::HasLogonSecret(settings_, "User"));
  EXPECT_EQ(Return(*admin, "ChangePassword", {"boss", "User", "clerk", 256}), 0);  // not a mask
  // "Perm" is not an account this method will set, so the answer is 0.
  EXPECT_EQ(Return(*admin, "ChangePassword", {"boss", "Perm", "x", 0}), 0);
  // -1 changes the password alone: without a stored mask the restricted logon stays refused
  EXPECT_EQ(Return(*admin, "ChangePassword", {"boss", "User", "clerk", -1}), 1);
  {
    // The inner scope ends this connection before the mask is stored below.
    auto early = Connect(contract::kNoLevel);
    EXPECT_EQ(Return(*early, "TranslatePW", {"clerk"}), -1);
  }
  EXPECT_EQ(Return(*admin, "ChangePassword", {"boss", "User", "clerk", 12}), 1);
  EXPECT_EQ(Return(*admin, "ChangePassword", {"boss", "Admin", "chief", 0}), 1);

  auto console = Connect(contract::kNoLevel);
  EXPECT_EQ(Return(*console, "TranslatePW", {"clerk"}), 12);
  EXPECT_EQ(Return(*console, "TranslatePW", {"chief"}), 65535);
  EXPECT_EQ(Return(*console, "TranslatePW", {"boss"}), -1);
}

TEST_F(VpacsTest, SettingsRoundTrip) {
  auto admin = Connect();
  EXPECT_EQ(Return(*admin, "GetPJLPort"), 9100);
  Ok(*admin, "SetPJLPort", {9101});
  EXPECT_EQ(Return(*admin, "GetPJLPort"), 9101);
  EXPECT_EQ(Return(*admin, "GetSNMPcomm"), "public");
  Ok(*admin, "SetSNMPcomm", {"campus"});
  EXPECT_EQ(Return(*admin, "GetSNMPcomm"), "campus");
  EXPECT_EQ(Return(*admin, "GetDulexPrintPercent"), 70);
  Ok(*admin, "SetDuplexPrintPercent", {55});
  EXPECT_EQ(Return(*admin, "GetDulexPrintPercent"), 55);
  Ok(*admin, "SetDefaultSaveRulePath", {"/srv/saved"});
  // The stored path comes back with a trailing slash appended.
  EXPECT_EQ(Return(*admin, "GetDefaultSaveRulePath"), "/srv/saved/");

  // mail settings: stored, applied to the running server, event 14 and the log line
  EXPECT_EQ(Return(*admin, "SetMailSettings", {"smtp.example", "ann", "a@example", "Ann", "Quota", "Dear %U", 587}),
            true);
  // The in/out arguments are passed as placeholders and return filled in under their names.
  json mail = Ok(*admin, "GetMailSettings", {"", "", "", "", "", "", 0});
  EXPECT_EQ(mail["Host"], "smtp.example");
  EXPECT_EQ(mail["Body"], "Dear %U");
  EXPECT_EQ(mail["Port"], 587);
  EXPECT_EQ(server_.mail.FromAddr, "a@example");
  // Saving the mail settings records event 14, updates the running server's mail settings and
  // writes a log line.
  EXPECT_EQ(server_.log.back(), "VPAServer options changed");
  EXPECT_EQ(Rows("select MessageID from PrintEvents"), (std::vector<std::vector<std::string>>{{"14"}}));
}

TEST_F(VpacsTest, ServerOptionsAreValidatedWrittenAndApplied) {
  auto admin = Connect();
  Ok(*admin, "SaveSrvIniFile", {true, true, false, true, false, true, "PC1;PC2", 30});
  // One successful save applies the options to the running server exactly once.
  EXPECT_EQ(server_.optionsApplied, 1);
  EXPECT_EQ(server_.options.PrinterCount, 3);
  json options = Ok(*admin, "LoadSrvIniFile", {false, false, false, false, false, false, "", 0});
  EXPECT_EQ(options, (json{{"cbMessages", true}, {"cbReconnect", true}, {"cbShow", false}, {"cbBeep", true},
                           {"cbTempFiles", false}, {"cbPausePrn", true}, {"eComputers", "PC1;PC2"},
                           {"sReconnect", 30}}));
  // The refused cases are: a computer list containing a line break, a zero reconnect time and a
  // negative one.
  const json refused[] = {
      {false, false, false, false, false, false, "PC1\n[SendMsgChk]", 20},
      {false, false, false, false, false, false, "", 0},
      {false, false, false, false, false, false, "", -5},
  };
  for (const json& params : refused) {
    SCOPED_TRACE(params.dump());
    CallResult result = Call(*admin, "SaveSrvIniFile", params);
    EXPECT_EQ(result.errorCode, wire::kInternalError);
  }
  // Refused saves are never applied; the count stays at the one successful save.
  EXPECT_EQ(server_.optionsApplied, 1);
}

TEST_F(VpacsTest, RulePositionsAfterCreateMoveAndDelete) {
  auto admin = Connect();
  auto create = [&](const std::string& name) {
    // Position -1 creates a new rule instead of editing an existing one.
    return Return(*admin, "SetRuleDetails", {-1, name, "d", "notice", "", ".doc", "", "", "", 1.0, "", "c"});
  };
  for (const char* name : {"one", "two", "three"}) ASSERT_EQ(create(name), true);
  EXPECT_EQ(Return(*admin, "GetRuleCount"), 3);
  ASSERT_EQ(create("four"), true);
  // Positions are 1-based, so 4 is the fourth rule created.
  json rule = Ok(*admin, "GetRuleDetails", {4, "", "", "", "", "", "", "", "", 0.0, "", ""});
  EXPECT_EQ(rule["return"], true);
  EXPECT_EQ(rule["RuleName"], "four");
  EXPECT_EQ(rule["Comment"], "notice");
  EXPECT_EQ(rule["Extentions"], ".doc");
  EXPECT_EQ(rule["RuleComment"], "c");

  EXPECT_EQ(Return(*admin, "MoveUpRule", {1, "one"}), false);  // no rule at position 0
  // Moving position 1 down swaps the first two rules, which puts "one" at position 2.
  EXPECT_EQ(Return(*admin, "MoveDownRule", {1, "one"}), true);
  EXPECT_EQ(Return(*admin, "DeleteRule", {"one"}), true);  // at position 2 now
  std::vector<std::string> order;
  for (int position = 1; position <= 3; ++position) {
    order.push_back(Ok(*admin, "GetRuleDetails", {position, "", "", "", "", "", "", "", "", 0.0, "", ""})["RuleName"]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"two", "three", "four"}));
  EXPECT_EQ(Return(*admin, "GetRuleCount"), 3);
  // Past the last rule, the in/out name keeps the value passed in.
  EXPECT_EQ(Ok(*admin, "GetRuleDetails", {4, "kept", "", "", "", "", "", "", "", 0.0, "", ""})["RuleName"], "kept");
  EXPECT_EQ(server_.log.front(), "Print rule: one was created");
  EXPECT_EQ(server_.log.back(), "Print rule: one has been deleted");
  // The four creations each record event 47 and the delete records 45; the move records no event.
  EXPECT_EQ(Rows("select MessageID from PrintEvents order by ID_Event"),
            (std::vector<std::vector<std::string>>{{"47"}, {"47"}, {"47"}, {"47"}, {"45"}}));
}

TEST_F(VpacsTest, PaperCostsChangeWithEvent44AndTheDefaultSetSurvives) {
  auto admin = Connect();
  const int printer = dLocal_.FindOrCreatePrinter("Office", "Laser");
  ASSERT_GT(printer, 0);
  // Prices are given in Money units. Format 9 is read back at index 8, the 0-based slot of the
  // session's price list.
  Ok(*admin, "SetPaperCost", {"", "Laser", 9, 1500, 3000, false});  // 0.15 and 0.30
  EXPECT_EQ(server_.log.back(), "Paper cost changed");
  EXPECT_EQ(Rows("select MessageID from PrintEvents"), (std::vector<std::vector<std::string>>{{"44"}}));
  EXPECT_EQ(dLocal_.LoadSessionPrices(printer, -1)[8].Single, Money::FromUnits(1500));

  // Deleting the (-1, -1) custom set falls back to the default prices, yet the set's rows, one per
  // paper format, remain in the table.
  Ok(*admin, "DeleteCustomPaperCostEx", {-1, -1});
  EXPECT_EQ(dLocal_.LoadSessionPrices(printer, -1)[8].Single, dLocal_.DefaultPrices()[8].Single);
  EXPECT_EQ(Rows("select count(*) from CustomPaperCost where ReferenceID = -1 and Properties = -1"),
            (std::vector<std::vector<std::string>>{{std::to_string(kPaperFormatCount)}}));
  EXPECT_EQ(Return(*admin, "GetPaperFormat", {9}), dLocal_.PaperFormatName(9));
  // A format number with no name answers an empty string.
  EXPECT_EQ(Return(*admin, "GetPaperFormat", {42}), "");
}

TEST_F(VpacsTest, EachConnectionReadsEveryEventFromWhenItConnected) {
  auto early = Connect();
  const json passed = {7, "a", "b", "c", "d"};
  // With no event waiting, the reply is false and every in/out argument comes back exactly as
  // passed.
  json none = Ok(*early, "GetNewEvent", passed);
  EXPECT_EQ(none["return"], false);
  EXPECT_EQ(none["MessageID"], 7);  // left as passed
  EXPECT_EQ(none["MsgDateTime"], "d");

  ASSERT_TRUE(dLocal_.WriteEvent(15, -1, 2));
  // The late connection starts its position after event 15, so it will see only event 12.
  auto late = Connect();
  ASSERT_TRUE(dLocal_.WriteEvent(12, -1, 2));

  std::vector<int> earlyCodes;
  // The loop drains the early connection's events until the reply turns false; it gets both
  // events, in the order they were written.
  for (json e; (e = Ok(*early, "GetNewEvent", passed))["return"] == true;) earlyCodes.push_back(e["MessageID"]);
  EXPECT_EQ(earlyCodes, (std::vector<int>{15, 12}));
  json e = Ok(*late, "GetNewEvent", passed);
  EXPECT_EQ(e["return"], true);
  EXPECT_EQ(e["MessageID"], 12);
  EXPECT_EQ(e["OwnerName"], "Vexlor Print Admin Server");
  // Each event is delivered once per connection; the second read finds nothing.
  EXPECT_EQ(Ok(*late, "GetNewEvent", passed)["return"], false);
}

TEST_F(VpacsTest, TransferFileServesOnlyTheServersOwnFiles) {
  namespace fs = std::filesystem;
  vpas::testing::WriteFileText(dir_ / "vpas.log", "line\n");
  vpas::testing::WriteFileText(dir_ / "MSGS.DAT", "Dear %U\n");
  vpas::testing::WriteFileText(dir_ / "vpas.key", "secret");
  auto console = Connect(0);
  const struct {
    std::string name;
    bool served;
  } cases[] = {
      {"VPAS.log", true},
      {"MSGS.DAT", true},
      {dir_ / "vpas.log", true},
      {"vpas.key", false},
      {"db.sqlite", false},
      {"settings.reg", false},
      {"../vpas.log", false},
      {"/etc/passwd", false},
      {"run/../vpas.key", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json result = Ok(*console, "TransferFile", {c.name, true});
    // RetFlag tells whether the file was served. With the flag true, a served file's return value
    // is an object.
    EXPECT_EQ(result["RetFlag"], c.served);
    EXPECT_EQ(result["return"].is_object(), c.served);
  }
  // With the flag false, the return value carries the file's bytes in the contract's byte
  // encoding.
  json log = Ok(*console, "TransferFile", {"vpas.log", false});
  auto bytes = contract::DecodeBytes(log["return"]);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "line\n");
}

TEST_F(VpacsTest, SaveMsgLineReplacesOneLineOfTheTemplate) {
  vpas::testing::WriteFileText(dir_ / "MSGS.DAT", "Dear %U,\r\nyou are over.\r\nBye\r\n");
  auto admin = Connect();
  // Line numbers are 0-based; the replaced line keeps the file's CRLF endings.
  Ok(*admin, "SaveMsgLine", {1, "you printed %O %T too many."});
  std::ifstream in(dir_ / "MSGS.DAT", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "Dear %U,\r\nyou printed %O %T too many.\r\nBye\r\n");
  // An index past the last line, a negative index, text containing a line break, or a negative age
  // for ClearOldJobs all fail as internal errors.
  EXPECT_EQ(Call(*admin, "SaveMsgLine", {3, "x"}).errorCode, wire::kInternalError);
  EXPECT_EQ(Call(*admin, "SaveMsgLine", {-1, "x"}).errorCode, wire::kInternalError);
  EXPECT_EQ(Call(*admin, "SaveMsgLine", {0, "a\nb"}).errorCode, wire::kInternalError);
  EXPECT_EQ(Call(*admin, "ClearOldJobs", {-1}).errorCode, wire::kInternalError);
}

TEST_F(VpacsTest, ClearOldJobsOn31MarchKeepsTheLastDayOfFebruary) {
  // The clock is set to the last day of a 31-day month. One month back therefore falls past the
  // end of the shorter month before.
  clock_.Set(FromAutomationDate(AutomationDateFromCivil(2023, 3, 31, 12)));
  for (int day : {27, 28}) {
    store::JobRow row;
    row.ID_PrnJob = day;
    row.Owner = 1;
    row.Printer = 1;
    row.PrintDateTime = AutomationDateFromCivil(2023, 2, day, 9);
    row.Submitted = day;
    ASSERT_EQ(dLocal_.InsertJob(row), store::InsertJobResult::kInserted);
  }
  auto admin = Connect();
  Ok(*admin, "ClearOldJobs", {1});
  // Only the job on the previous month's last day survives; the one a day earlier is cleared.
  EXPECT_EQ(Rows("select ID_PrnJob from Jobs"), (std::vector<std::vector<std::string>>{{"28"}}));
}

TEST_F(VpacsTest, FlagsAndConsoleCount) {
  auto console = Connect(contract::kNoLevel);
  server_.disconnect = true;
  server_.clientUpdate = true;
  // These flag and console-count calls succeed on a connection that never logged on.
  EXPECT_EQ(Return(*console, "GetDisconnectFlag"), true);
  EXPECT_EQ(Return(*console, "GetReconnectFlag"), false);
  Ok(*console, "UpdateClients", {1, "PC1"});
  EXPECT_EQ(server_.consoles, (std::vector<std::pair<int, std::string>>{{1, "PC1"}}));
  // The connection is given level 0 directly, without TranslatePW, before the last two calls.
  console->SetLevel(0);
  EXPECT_EQ(Return(*console, "GetUpdateClientFlag"), true);
  Ok(*console, "DownUpdateClientFlag");
  // DownUpdateClientFlag clears the server's update flag, not just the reply.
  EXPECT_FALSE(server_.clientUpdate);
}

}  // namespace
}  // namespace vpas::remote
