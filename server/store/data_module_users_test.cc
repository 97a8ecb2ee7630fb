// Tests of the data module's users, groups, computers and quota printer lists.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/empty_spooler.h"
#include "platform/sim/fake_directory.h"
#include "platform/sim/manual_clock.h"
#include "server/store/data_module.h"
#include "server/store/schema.h"
#include "server/store/sqlite.h"
#include "shared/packed_values.h"
#include "tests/support/temp_dir.h"

namespace vpas::store {
namespace {

// Each test gets its own database file in a fresh temporary directory, a manual clock and a fake
// directory service, so no row carries over from one test to the next.
class DataModuleUsersTest : public ::testing::Test {
 protected:
  // The domain is set before Open, so every user created without a group in a test lands in the
  // group named after "CORP"; a failed open stops the test before its body runs.
  void SetUp() override {
    directory_.SetDomain("CORP");
    std::string error;
    ASSERT_TRUE(module_.Open(path_, error)) << error;
  }
  // Closing here ends the module's use of the file before the fixture's members are destroyed.
  void TearDown() override { module_.Close(); }

  // One value read on a connection of its own, as reports see the file.
  std::string ReadOne(const std::string& sql) {
    std::string error;
    // A failed open or an empty answer comes back as text rather than as an assertion, so it shows
    // up as a mismatch in the caller's EXPECT_EQ with the reason in the message.
    auto reader = OpenReaderConnection(path_, error);
    if (!reader) return "open failed: " + error;
    Statement query = reader->Prepare(sql);
    // Only the first column of the first row is read; the statement and its connection go out of
    // scope on return.
    return query.Step() == StepResult::kRow ? query.ColumnText(0) : "no row";
  }

  // Members are built in declaration order: path_ needs dir_, and module_ is constructed from
  // clock_ and directory_, so those are declared above it to exist first and to be destroyed after
  // it.
  vpas::testing::TempDir dir_{"users"};
  std::string path_ = dir_ / "db.sqlite";
  platform::ManualClock clock_;
  platform::FakeDirectory directory_;
  platform::EmptySpooler spooler_;
  TdLocal module_{clock_, directory_};
};

// Names match regardless of ASCII case: every spelling of "Ann.Lee" reaches the one row, the
// second FindOrCreateOwner creates nothing, and CreateOwner refuses a case variant of an existing
// name with -1.
TEST_F(DataModuleUsersTest, AUserIsFoundWhateverTheCaseOfItsName) {
  int createdGroup = -1;
  int created = module_.FindOrCreateOwner("Ann.Lee", createdGroup);
  ASSERT_GT(created, 0);
  int group = -1;
  EXPECT_EQ(module_.FindOwner("ann.lee", group), created);
  EXPECT_EQ(group, createdGroup);
  EXPECT_EQ(module_.FindOrCreateOwner("ANN.LEE", group), created);
  EXPECT_EQ(module_.OwnerCount(), 1);
  EXPECT_EQ(module_.CreateOwner("aNN.lEE", "", "", "", ""), -1);
}

// On a miss FindOwner overwrites the group out-parameter with -1, so the 7 put in beforehand must
// not survive; every other call on the missing name reports failure.
TEST_F(DataModuleUsersTest, AMissingUserGivesMinusOneForBoth) {
  int group = 7;
  EXPECT_EQ(module_.FindOwner("nobody", group), -1);
  EXPECT_EQ(group, -1);
  OwnerRecord record;
  EXPECT_FALSE(module_.ReadOwner("nobody", record));
  EXPECT_FALSE(module_.UpdateOwnerNames("nobody", "x", "y"));
  EXPECT_FALSE(module_.SetOwnerProperties("nobody", 1));
  EXPECT_FALSE(module_.UpdateOwner("nobody", "", "", 0, "", 0, 0, 0, Money()));
}

// Each name holds a quote, a LIKE wildcard, a backslash, non-ASCII letters or text shaped like
// SQL; each must be stored and found exactly as given, along with its full name and group.
TEST_F(DataModuleUsersTest, NamesWithAwkwardCharactersRoundTrip) {
  const struct {
    std::string name;
    std::string fullName;
  } cases[] = {
      {"o'brien", "Patrick O'Brien"},
      {"100%", "Percent 100%"},
      {"corp\\jane", "Back\\slash"},
      {"jürgen", "Jürgen Müller"},
      {"\"quoted\"", "Say \"hi\"; drop table Owners; --"},
      {"under_score", "_%_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int id = module_.CreateOwner(c.name, c.fullName, "Staff", "", "");
    ASSERT_GT(id, 0);
    int group = -1;
    EXPECT_EQ(module_.FindOwner(c.name, group), id);
    OwnerRecord record;
    ASSERT_TRUE(module_.ReadOwner(c.name, record));
    EXPECT_EQ(record.FullName, c.fullName);
    EXPECT_EQ(record.GroupName, "Staff");
  }
  int group = -1;
  // wildcards in a name are plain characters
  EXPECT_EQ(module_.FindOwner("1000", group), -1);
  EXPECT_EQ(module_.FindOwner("underXscore", group), -1);
  // only ASCII letters change case
  EXPECT_EQ(module_.FindOwner("JüRGEN", group), module_.FindOwner("jürgen", group));
  // The upper-case "Ü" is not folded to "ü", so "jÜrgen" is a different name with no row, while
  // "JüRGEN" differs from "jürgen" only in ASCII letters.
  EXPECT_EQ(module_.FindOwner("jÜrgen", group), -1);
  // In the C++ literal "\\" is one backslash, and an SQL string literal gives it no special
  // meaning, so the query looks for the name with a single backslash, exactly as it was created.
  EXPECT_EQ(ReadOne("select count(*) from Owners where OwnerName = 'corp\\jane'"), "1");
}

// Texts are cut by characters, not bytes: owner names to 30, full names and descriptions to 50,
// group names to 30; a lookup with the uncut name still finds the cut row.
TEST_F(DataModuleUsersTest, OverLongTextsAreCutAndTheLongNameStillFindsItsRow) {
  // 25 plus 15 letters make 40 characters, 10 more than the 30 kept.
  const std::string longName = std::string(25, 'a') + "bcdefghijklmnop";  // 40 characters
  std::string umlauts;
  // Each "ü" is two bytes in UTF-8, so the byte offsets in the expected values are twice the
  // character counts.
  for (int i = 0; i < 35; ++i) umlauts += "ü";
  // "X" plus 35 umlauts is 36 characters; 30 are kept, the "X" is stored as "x", and 29 umlauts
  // remain, which is 58 bytes.
  const struct {
    std::string name;
    std::string stored;
  } cases[] = {
      {longName, longName.substr(0, 30)},
      {"X" + umlauts, "x" + umlauts.substr(0, 29 * 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    int group = -1;
    int id = module_.FindOrCreateOwner(c.name, group);
    ASSERT_GT(id, 0);
    EXPECT_EQ(module_.FindOwner(c.name, group), id);
    EXPECT_EQ(module_.FindOwner(c.stored, group), id);
    EXPECT_EQ(ReadOne("select OwnerName from Owners where ID_Owner = " + std::to_string(id)), c.stored);
  }
  // The 60 'f' become 50, and the 70 umlauts of the description become 50, which is 100 bytes.
  ASSERT_TRUE(module_.UpdateOwnerNames(longName, std::string(60, 'f'), umlauts + umlauts));
  OwnerRecord record;
  ASSERT_TRUE(module_.ReadOwner(longName, record));
  EXPECT_EQ(record.FullName, std::string(50, 'f'));
  EXPECT_EQ(record.Description, (umlauts + umlauts).substr(0, 50 * 2));

  const std::string longGroup = std::string(45, 'g');
  ASSERT_TRUE(module_.CreateGroup(longGroup));
  EXPECT_EQ(module_.GroupNameById(module_.GroupIdByName(longGroup)), std::string(30, 'g'));
  // Once cut, this name equals the 30 'g' already stored, so CreateGroup sees a duplicate and
  // fails.
  EXPECT_FALSE(module_.CreateGroup(std::string(30, 'g') + "other"));
}

// A user created on first sight takes its full name and description from the directory and its
// group from the domain.
TEST_F(DataModuleUsersTest, NewRowsCarryTheirDefaults) {
  directory_.AddUser("Bob", {"Bob Builder", "Site manager"});
  int group = -1;
  int id = module_.FindOrCreateOwner("Bob", group);
  ASSERT_GT(id, 0);
  OwnerRecord owner;
  ASSERT_TRUE(module_.ReadOwner("bob", owner));
  EXPECT_EQ(owner.ID_Owner, id);
  EXPECT_EQ(owner.ID_Group, group);
  EXPECT_EQ(owner.GroupName, "CORP");
  EXPECT_EQ(owner.FullName, "Bob Builder");
  EXPECT_EQ(owner.Description, "Site manager");
  EXPECT_EQ(owner.Properties, static_cast<double>(kNewUserQuotaSettings));
  // AdvProperties is left NULL in the row, as checked below, and reads back as 0.
  EXPECT_EQ(owner.AdvProperties, 0);
  EXPECT_EQ(owner.EMail, "");
  EXPECT_EQ(owner.ResetLimit, 0);
  // A new user's printer list id is 0, while a new group's is -1.
  EXPECT_EQ(owner.PrnListID, 0);
  EXPECT_EQ(owner.Credit, Money());
  EXPECT_EQ(ReadOne("select AdvProperties is null from Owners"), "1");

  GroupRecord corp;
  ASSERT_TRUE(module_.ReadGroup("CORP", corp));
  EXPECT_EQ(corp.ID_Group, group);
  EXPECT_EQ(corp.Properties, static_cast<double>(kNewGroupQuotaSettings));
  EXPECT_EQ(corp.AdvProperties, 0);
  EXPECT_EQ(corp.ResetLimit, 0);
  EXPECT_EQ(corp.PrnListID, -1);
  EXPECT_EQ(corp.Credit, Money());
  GroupRecord byId;
  ASSERT_TRUE(module_.ReadGroup(group, byId));
  EXPECT_EQ(byId.GroupName, "CORP");
}

// An empty domain puts the user into kUnknownGroup; a domain containing quotes becomes the group
// name unchanged.
TEST_F(DataModuleUsersTest, GroupsAreCreatedWhenFirstNeeded) {
  const struct {
    std::string domain;
    std::string group;
  } cases[] = {{"", kUnknownGroup}, {"CORP", "CORP"}, {"Lab's \"West\"", "Lab's \"West\""}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    directory_.SetDomain(c.domain);
    int group = -1;
    // Each round uses a new name, so every FindOrCreateOwner creates a user and, with it, the
    // group of the current domain.
    const std::string name = "user" + std::to_string(++n);
    ASSERT_GT(module_.FindOrCreateOwner(name, group), 0);
    EXPECT_EQ(module_.GroupNameById(group), c.group);
    EXPECT_EQ(module_.GroupIdByName(c.group), group);
  }
  EXPECT_EQ(module_.GroupCount(), 3);
  // a second user of a known domain joins the existing group
  int group = -1;
  // The domain is still the last one the loop set, so user9 joins that group.
  ASSERT_GT(module_.FindOrCreateOwner("user9", group), 0);
  EXPECT_EQ(module_.GroupCount(), 3);

  // carol names no group, and the count rises from 3 to 4 only through dave's "Sales", so a user
  // created without a group adds none.
  ASSERT_GT(module_.CreateOwner("carol", "", "", "", ""), 0);
  ASSERT_GT(module_.CreateOwner("dave", "", "Sales", "dave@example.org", ""), 0);
  OwnerRecord dave;
  ASSERT_TRUE(module_.ReadOwner("dave", dave));
  EXPECT_EQ(dave.GroupName, "Sales");
  EXPECT_EQ(dave.EMail, "dave@example.org");
  EXPECT_EQ(module_.GroupCount(), 4);
}

// With the directory failing, DirectoryUserInfo returns false and empties both out-parameters, so
// stale text cannot reach a new row; the user is still created, with an empty full name and the
// domain's group.
TEST_F(DataModuleUsersTest, AFailedDirectoryLookUpStillCreatesTheUser) {
  directory_.AddUser("eve", {"Eve", "Ops"});
  directory_.SetFailing(true);
  std::string fullName = "stale";
  std::string description = "stale";
  EXPECT_FALSE(module_.DirectoryUserInfo("eve", fullName, description));
  EXPECT_EQ(fullName, "");
  EXPECT_EQ(description, "");
  int group = -1;
  ASSERT_GT(module_.FindOrCreateOwner("eve", group), 0);
  OwnerRecord eve;
  ASSERT_TRUE(module_.ReadOwner("eve", eve));
  EXPECT_EQ(eve.FullName, "");
  EXPECT_EQ(eve.GroupName, "CORP");
}

// RenameGroup takes the new name first and the old one second. It refuses a new name that is
// already taken, a rename to the same name and an old name that does not exist; the one good case
// runs last, so the earlier cases still see "Sales".
TEST_F(DataModuleUsersTest, RenamingAGroupNeedsTheOldNameAndAFreeNewOne) {
  ASSERT_TRUE(module_.CreateGroup("Sales"));
  ASSERT_TRUE(module_.CreateGroup("Support"));
  EXPECT_FALSE(module_.CreateGroup("Sales"));
  const struct {
    std::string newName;
    std::string oldName;
    bool ok;
  } cases[] = {
      {"Support", "Sales", false},
      {"Sales", "Sales", false},
      {"Field", "Nowhere", false},
      {"Field Sales", "Sales", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.newName + " <- " + c.oldName);
    EXPECT_EQ(module_.RenameGroup(c.newName, c.oldName), c.ok);
  }
  EXPECT_EQ(module_.GroupIdByName("Sales"), -1);
  EXPECT_GT(module_.GroupIdByName("Field Sales"), 0);
  EXPECT_GT(module_.GroupIdByName("Support"), 0);
}

// DeleteGroup removes only the group row: the user keeps its old ID_Group, which now resolves to
// an empty group name, and deleting the same name a second time fails.
TEST_F(DataModuleUsersTest, DeletingAGroupLeavesItsUsersGroupIdentifier) {
  ASSERT_GT(module_.CreateOwner("frank", "", "Temp", "", ""), 0);
  int group = -1;
  module_.FindOwner("frank", group);
  ASSERT_TRUE(module_.DeleteGroup("Temp"));
  EXPECT_FALSE(module_.DeleteGroup("Temp"));
  OwnerRecord frank;
  ASSERT_TRUE(module_.ReadOwner("frank", frank));
  EXPECT_EQ(frank.ID_Group, group);
  EXPECT_EQ(frank.GroupName, "");
  GroupRecord gone;
  EXPECT_FALSE(module_.ReadGroup(group, gone));
  EXPECT_EQ(module_.GroupNameById(group), "");
}

// A new group takes the identifier after the highest one, not a freed one: deleting B leaves its
// number unused, and D gets C's number plus one.
TEST_F(DataModuleUsersTest, GroupIdentifiersFollowTheLastOne) {
  ASSERT_TRUE(module_.CreateGroup("A"));
  ASSERT_TRUE(module_.CreateGroup("B"));
  ASSERT_TRUE(module_.CreateGroup("C"));
  const int b = module_.GroupIdByName("B");
  const int c = module_.GroupIdByName("C");
  EXPECT_EQ(c, b + 1);
  ASSERT_TRUE(module_.DeleteGroup("B"));
  ASSERT_TRUE(module_.CreateGroup("D"));
  EXPECT_EQ(module_.GroupIdByName("D"), c + 1);
  const struct {
    int position;
    std::string name;
  } cases[] = {{0, ""}, {1, "A"}, {2, "C"}, {3, "D"}, {4, ""}, {-3, ""}};
  // GroupNameAt counts from 1 over the remaining groups A, C and D in identifier order; position
  // 0, a position past the end and a negative one each give an empty name.
  for (const auto& p : cases) {
    SCOPED_TRACE(p.position);
    EXPECT_EQ(module_.GroupNameAt(p.position), p.name);
  }
}

// SetOwnerGroup finds the user regardless of ASCII case. Naming a missing group moves the user
// into kUnknownGroup, creating that group when needed, and never creates the named group.
TEST_F(DataModuleUsersTest, MovingAUserToAMissingGroupPutsItInUnknown) {
  ASSERT_GT(module_.CreateOwner("gina", "", "Sales", "", ""), 0);
  ASSERT_TRUE(module_.CreateGroup("Support"));
  ASSERT_TRUE(module_.SetOwnerGroup("GINA", "Support"));
  OwnerRecord gina;
  ASSERT_TRUE(module_.ReadOwner("gina", gina));
  EXPECT_EQ(gina.GroupName, "Support");
  EXPECT_EQ(module_.GroupIdByName(kUnknownGroup), -1);
  ASSERT_TRUE(module_.SetOwnerGroup("gina", "No such group"));
  ASSERT_TRUE(module_.ReadOwner("gina", gina));
  EXPECT_EQ(gina.GroupName, kUnknownGroup);
  EXPECT_EQ(module_.GroupIdByName("No such group"), -1);

  // With kUnknownGroup deleted, a call for a missing user fails without creating any group, so
  // kUnknownGroup stays absent.
  ASSERT_TRUE(module_.DeleteGroup(kUnknownGroup));
  EXPECT_FALSE(module_.SetOwnerGroup("nobody", "No such group"));
  EXPECT_EQ(module_.GroupIdByName(kUnknownGroup), -1);
}

// UpdateOwner finds the user through a case variant of its name and writes every field; each one
// reads back unchanged, including a fractional ResetLimit.
TEST_F(DataModuleUsersTest, UpdatedFieldsReadBack) {
  ASSERT_GT(module_.CreateOwner("hank", "Hank", "Sales", "", ""), 0);
  const Money credit = Money::FromUnits(123456);  // 12.3456
  ASSERT_TRUE(module_.UpdateOwner("Hank", "Hank Hill", "Propane", 1020304050, "hank@example.org", 1100021, 45000.25,
                                  7, credit));
  OwnerRecord hank;
  ASSERT_TRUE(module_.ReadOwner("hank", hank));
  EXPECT_EQ(hank.FullName, "Hank Hill");
  EXPECT_EQ(hank.Description, "Propane");
  EXPECT_EQ(hank.Properties, 1020304050);
  EXPECT_EQ(hank.EMail, "hank@example.org");
  EXPECT_EQ(hank.AdvProperties, 1100021);
  EXPECT_EQ(hank.ResetLimit, 45000.25);
  EXPECT_EQ(hank.PrnListID, 7);
  EXPECT_EQ(hank.Credit, credit);
  ASSERT_TRUE(module_.SetOwnerProperties("hank", 42));
  ASSERT_TRUE(module_.ReadOwner("hank", hank));
  EXPECT_EQ(hank.Properties, 42);

  // A group's credit may be negative; UpdateGroup on a missing group fails.
  ASSERT_TRUE(module_.UpdateGroup("Sales", "sales@example.org", 3, 4, 5.5, 6, Money::FromUnits(-5)));
  GroupRecord sales;
  ASSERT_TRUE(module_.ReadGroup("Sales", sales));
  EXPECT_EQ(sales.EMail, "sales@example.org");
  EXPECT_EQ(sales.Properties, 3);
  EXPECT_EQ(sales.AdvProperties, 4);
  EXPECT_EQ(sales.ResetLimit, 5.5);
  EXPECT_EQ(sales.PrnListID, 6);
  EXPECT_EQ(sales.Credit, Money::FromUnits(-5));
  EXPECT_FALSE(module_.UpdateGroup("Nobody", "", 0, 0, 0, 0, Money()));
}

// A computer name is matched regardless of ASCII case once a leading double backslash is removed;
// a single backslash or a trailing space makes a different name. Names are stored in upper case.
TEST_F(DataModuleUsersTest, AComputerIsOneRowWhateverItsSpelling) {
  // The literal is two backslashes followed by "pc1".
  const int id = module_.FindOrCreateMachine("\\\\pc1");
  ASSERT_GT(id, 0);
  // new rows are visible to the report connections at once
  EXPECT_EQ(ReadOne("select count(*) from Machines"), "1");
  const struct {
    std::string name;
    bool same;
  } cases[] = {{"PC1", true}, {"pc1", true}, {"\\\\Pc1", true}, {"\\pc1", false}, {"pc1 ", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(module_.FindOrCreateMachine(c.name) == id, c.same);
  }
  EXPECT_EQ(module_.MachineNameById(id), "PC1");
  // "\\pc1" in C++ is a single backslash, which is kept, so the name is stored as "\PC1".
  EXPECT_EQ(module_.MachineNameById(module_.FindOrCreateMachine("\\pc1")), "\\PC1");
  EXPECT_EQ(module_.MachineNameById(999), "");
  EXPECT_EQ(ReadOne("select Properties from Machines where ID_Machine = " + std::to_string(id)), "0");
  // the identifier follows the last one
  EXPECT_EQ(module_.FindOrCreateMachine("pc9"), id + 3);
  // Forty 'w' are cut to 30 and stored in upper case.
  EXPECT_EQ(module_.MachineNameById(module_.FindOrCreateMachine(std::string(40, 'w'))), std::string(30, 'W'));
}

// The user and the group both have id 1, so only lists kept apart by kind can give the different
// answers checked below.
TEST_F(DataModuleUsersTest, PrinterListsKeepUsersAndGroupsApart) {
  ASSERT_TRUE(module_.CreateGroup("Sales"));
  ASSERT_GT(module_.CreateOwner("ivy", "", "Sales", "", ""), 0);
  int group = -1;
  const int owner = module_.FindOwner("ivy", group);
  // the first user and the first group share identifier 1 in this database
  ASSERT_EQ(owner, group);

  // The calls run while the array is initialised, in the listed order, because a braced list
  // evaluates its elements left to right. The results are 1 for an added printer, -2 for a printer
  // already listed and -1 for an unknown user or group.
  const struct {
    const char* what;
    int result;
    int expected;
  } adds[] = {
      {"group adds", module_.AddGroupPrinter(5, "Sales"), 1},
      {"group repeats", module_.AddGroupPrinter(5, "Sales"), -2},
      {"unknown group", module_.AddGroupPrinter(5, "Nobody"), -1},
      {"user adds", module_.AddOwnerPrinter(6, "IVY"), 1},
      {"user repeats", module_.AddOwnerPrinter(6, "ivy"), -2},
      {"unknown user", module_.AddOwnerPrinter(6, "nobody"), -1},
      {"user adds the group's printer", module_.AddOwnerPrinter(5, "ivy"), 1},
  };
  for (const auto& a : adds) {
    SCOPED_TRACE(a.what);
    EXPECT_EQ(a.result, a.expected);
  }

  const struct {
    bool ownSource;
    int printer;
    bool listed;
  } lookups[] = {{false, 5, true}, {false, 6, false}, {true, 5, true}, {true, 6, true}, {true, 7, false}};
  // PrinterListed(ownSource, group, printer, owner): false reads the group's list, which holds
  // only 5; true reads the user's list, which holds 5 and 6.
  for (const auto& l : lookups) {
    SCOPED_TRACE(std::to_string(l.ownSource) + "/" + std::to_string(l.printer));
    EXPECT_EQ(module_.PrinterListed(l.ownSource, group, l.printer, owner), l.listed);
  }
  // -1 stands in the other kind's column, so it never names a list
  EXPECT_FALSE(module_.PrinterListed(true, group, 5, -1));
  EXPECT_FALSE(module_.PrinterListed(false, -1, 6, owner));

  // Removing printer 5 from the user leaves the group's entry; removing it from the group leaves
  // the user's 6 in place.
  EXPECT_TRUE(module_.RemoveOwnerPrinter(5, "ivy"));
  EXPECT_FALSE(module_.PrinterListed(true, group, 5, owner));
  EXPECT_TRUE(module_.PrinterListed(false, group, 5, owner));
  EXPECT_TRUE(module_.RemoveGroupPrinter(5, "Sales"));
  EXPECT_FALSE(module_.PrinterListed(false, group, 5, owner));
  EXPECT_TRUE(module_.PrinterListed(true, group, 6, owner));
  EXPECT_FALSE(module_.RemoveGroupPrinter(5, "Nobody"));
  EXPECT_FALSE(module_.RemoveOwnerPrinter(6, "nobody"));
  // A removed printer can be added again as a new entry.
  EXPECT_EQ(module_.AddGroupPrinter(5, "Sales"), 1);
}

// After Close every call gives its failure value: -1, false, empty text, or 0 for the counts.
// FindOrCreateMachine gives 0 here rather than -1, and FindOwner still resets the group
// out-parameter.
TEST_F(DataModuleUsersTest, AClosedDatabaseGivesTheFailureResults) {
  ASSERT_GT(module_.CreateOwner("jack", "", "Sales", "", ""), 0);
  module_.Close();
  int group = 3;
  EXPECT_EQ(module_.FindOwner("jack", group), -1);
  EXPECT_EQ(group, -1);
  EXPECT_EQ(module_.FindOrCreateOwner("jack", group), -1);
  EXPECT_EQ(module_.CreateOwner("kate", "", "", "", ""), -1);
  EXPECT_FALSE(module_.UpdateOwnerNames("jack", "", ""));
  EXPECT_FALSE(module_.SetOwnerGroup("jack", "Sales"));
  OwnerRecord owner;
  EXPECT_FALSE(module_.ReadOwner("jack", owner));
  EXPECT_FALSE(module_.UpdateOwner("jack", "", "", 0, "", 0, 0, 0, Money()));
  EXPECT_FALSE(module_.SetOwnerProperties("jack", 0));
  EXPECT_EQ(module_.OwnerCount(), 0);
  EXPECT_EQ(module_.GroupIdByName("Sales"), -1);
  EXPECT_EQ(module_.GroupNameById(1), "");
  EXPECT_FALSE(module_.CreateGroup("New"));
  EXPECT_FALSE(module_.DeleteGroup("Sales"));
  EXPECT_FALSE(module_.RenameGroup("Old", "Sales"));
  GroupRecord groupRecord;
  EXPECT_FALSE(module_.ReadGroup("Sales", groupRecord));
  EXPECT_FALSE(module_.ReadGroup(1, groupRecord));
  EXPECT_FALSE(module_.UpdateGroup("Sales", "", 0, 0, 0, 0, Money()));
  EXPECT_EQ(module_.GroupCount(), 0);
  EXPECT_EQ(module_.GroupNameAt(1), "");
  EXPECT_EQ(module_.FindOrCreateMachine("pc1"), 0);
  EXPECT_EQ(module_.MachineNameById(1), "");
  EXPECT_EQ(module_.AddGroupPrinter(1, "Sales"), -1);
  EXPECT_EQ(module_.AddOwnerPrinter(1, "jack"), -1);
  EXPECT_FALSE(module_.RemoveGroupPrinter(1, "Sales"));
  EXPECT_FALSE(module_.RemoveOwnerPrinter(1, "jack"));
  EXPECT_FALSE(module_.PrinterListed(true, 1, 1, 1));
}

// Eight threads each run three rounds over fifty names, so every name is looked up 24 times, often
// at the same moment; there must still be one row per user and per computer, one group, and the
// same identifiers in every thread.
TEST_F(DataModuleUsersTest, ConcurrentFindersMakeOneRowPerName) {
  constexpr int kThreads = 8;
  constexpr int kNames = 50;
  // Each thread writes only its own map, so the maps need no lock; they are compared only after
  // every thread has joined.
  std::vector<std::map<int, std::pair<int, int>>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (int k = 0; k < kNames; ++k) {
          // each thread walks the names from a different place and in mixed case
          const int n = (k + t * 7) % kNames;
          // Odd threads use upper-case user names and a double-backslash prefix on computers, even
          // threads the other spellings, so both spellings of each name race to create it.
          const std::string user = (t % 2 ? "USER" : "user") + std::to_string(n);
          const std::string machine = (t % 2 ? "\\\\ws" : "WS") + std::to_string(n);
          int group = -1;
          seen[t][n] = {module_.FindOrCreateOwner(user, group), module_.FindOrCreateMachine(machine)};
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(module_.OwnerCount(), kNames);
  EXPECT_EQ(ReadOne("select count(distinct OwnerName) from Owners"), std::to_string(kNames));
  EXPECT_EQ(ReadOne("select count(*) from Machines"), std::to_string(kNames));
  EXPECT_EQ(ReadOne("select count(distinct MachineName) from Machines"), std::to_string(kNames));
  // Every user comes from the one domain "CORP", hence a single group.
  EXPECT_EQ(module_.GroupCount(), 1);
  for (int t = 1; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(seen[t], seen[0]);
  }
  for (const auto& [n, ids] : seen[0]) {
    EXPECT_GT(ids.first, 0);
    EXPECT_GT(ids.second, 0);
  }
}

}  // namespace
}  // namespace vpas::store
