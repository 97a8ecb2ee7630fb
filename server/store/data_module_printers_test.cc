// Tests of the data module's printers, printer groups and print servers.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/sim/fake_directory.h"
#include "platform/sim/fake_spooler.h"
#include "platform/sim/manual_clock.h"
#include "server/store/data_module.h"
#include "server/store/committed_rows.h"
#include "shared/date_time_text.h"
#include "tests/support/temp_dir.h"

namespace vpas::store {
namespace {

// Each test gets a fresh database file in its own temporary directory. The fake directory and the
// fake spooler are set up before the file is opened.
class PrintersTest : public ::testing::Test {
 protected:
  // The computer name, the spool directories and the spool directory lookup are all set before
  // Open. The module's lookups during Open and later therefore see the fakes, and the fake spooler
  // records each server it is asked about.
  void SetUp() override {
    directory_.SetComputerName("PRINTSRV");
    // The local print server is registered under the empty name.
    // LocalQueuesShareThisComputersPrintServer expects the PRINTSRV row to carry this directory.
    spooler_.SetSpoolDir("", "/var/spool/cups/Local");
    // In C++ source this literal is \\SRV. The UNC test expects the module to ask for exactly this
    // upper-case server prefix.
    spooler_.SetSpoolDir("\\\\SRV", "/srv/Spool/SRV");
    db_.SetLogSink([this](const std::string& line) { log_.push_back(line); });
    db_.SetSpoolDirLookup([this](const std::string& server) { return spooler_.PrintServerSpoolDir(server); });
    std::string error;
    // ASSERT here stops the test before its body runs and reports the module's error text.
    ASSERT_TRUE(db_.Open(path_, error)) << error;
  }
  void TearDown() override { db_.Close(); }

  // Reads the file by its path rather than through db_, so the assertions check what actually
  // reached the file.
  std::vector<std::vector<std::string>> Rows(const std::string& sql) { return CommittedRows(path_, sql); }

  // Resolves a printer's group name in two lookups, printer to group id and then id to name, so
  // every use also exercises both.
  std::string GroupOf(const std::string& printer) {
    return db_.PrinterGroupNameById(db_.PrinterGroupIdOfPrinter(printer));
  }

  vpas::testing::TempDir dir_{"printers"};
  // Depends on dir_ being declared above it, because members are initialised in declaration order.
  // db_ below relies on clock_ and directory_ in the same way.
  std::string path_ = dir_ / "db.sqlite";
  // Fixed start of 24 * 365 * 54 hours after the system clock's epoch, so no test depends on the
  // real time.
  platform::ManualClock clock_{std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 54)};
  platform::FakeDirectory directory_;
  platform::FakeSpooler spooler_;
  TdLocal db_{clock_, directory_};
  std::vector<std::string> log_;
};

// Names of the form "<name> on <UNC path>" become the UNC path. Names ending in " on <port>" lose
// that suffix. In a UNC name only the server part is upper-cased, and anything else is returned
// unchanged.
TEST(PrinterNameTest, Normalisation) {
  struct Case {
    std::string given;
    std::string expected;
  };
  // "Laser on" with nothing after it, a single leading backslash and the empty string all come
  // back as given. Non-ASCII bytes in a server name stay as they are while the ASCII letters
  // around them are upper-cased.
  const Case cases[] = {
      {"Laser on \\\\srv\\Laser", "\\\\SRV\\Laser"},
      // only the " on " that introduces the UNC name counts
      {"HP on floor 2 on \\\\prt01\\HP 4", "\\\\PRT01\\HP 4"},
      {"Laser on Ne01:", "Laser"},
      {"Laser on USB001 on port", "Laser"},
      {"\\\\srv\\laser", "\\\\SRV\\laser"},
      {"\\\\Srv.example\\Share\\Part", "\\\\SRV.EXAMPLE\\Share\\Part"},
      {"\\\\srv", "\\\\SRV"},
      {"\\\\s\xC3\xA9rv\\x", "\\\\S\xC3\xA9RV\\x"},
      {"Laser", "Laser"},
      {"Salon printer", "Salon printer"},
      {"Laser on", "Laser on"},
      {"\\single\\share", "\\single\\share"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // Labels any failure inside this iteration with the input name.
    SCOPED_TRACE(c.given);
    EXPECT_EQ(TdLocal::NormalisePrinterName(c.given), c.expected);
  }
}

TEST_F(PrintersTest, UncNameIsStoredWithUpperCaseServerOnItsPrintServer) {
  // An empty group name puts the printer in the "Unknown" group, as checked below.
  int id = db_.FindOrCreatePrinter("", "\\\\srv\\Laser");
  ASSERT_GT(id, 0);
  EXPECT_EQ(db_.PrinterNameById(id), "\\\\SRV\\Laser");
  // The " on " form normalises to the same UNC name, so the existing id comes back and no second
  // row is made.
  EXPECT_EQ(db_.FindOrCreatePrinter("", "Laser on \\\\srv\\Laser"), id);
  // Lookup by name normalises the server's case. The share name is compared case-sensitively, so
  // "laser" gives -1.
  EXPECT_EQ(db_.PrinterIdByName("\\\\Srv\\Laser"), id);
  EXPECT_EQ(db_.PrinterIdByName("\\\\SRV\\laser"), -1);
  // A newly created printer has flags 1, which is bit zero, the bit SetPrinterMonitoring changes.
  EXPECT_EQ(db_.PrinterFlagsOf("\\\\srv\\Laser"), 1);
  EXPECT_EQ(GroupOf("\\\\srv\\Laser"), "Unknown");

  PrinterSpoolInfo info = db_.PrinterSpoolInfoOf("\\\\srv\\Laser");
  EXPECT_EQ(info.ServerName, "SRV");
  EXPECT_EQ(info.SpoolDir, "/srv/Spool/SRV");
  EXPECT_EQ(spooler_.SpoolDirRequests(), std::vector<std::string>{"\\\\SRV"});
  EXPECT_EQ(Rows("select PrinterName, Properties, SupplyDate from Printers"),
            (std::vector<std::vector<std::string>>{{"\\\\SRV\\Laser", "1", "0.0"}}));
}

TEST_F(PrintersTest, LocalQueuesShareThisComputersPrintServer) {
  int first = db_.FindOrCreatePrinter("Office", "Laser");
  int second = db_.FindOrCreatePrinter("Office", "Colour on USB001");
  // Ids in a fresh file start at 1 and follow creation order.
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  // The " on USB001" port suffix is dropped before storing.
  EXPECT_EQ(db_.PrinterNameById(second), "Colour");
  EXPECT_EQ(db_.PrintServerIdOf("Laser"), db_.PrintServerIdOf("Colour"));
  EXPECT_EQ(db_.PrintServerIdOf("\\\\OTHER\\Laser"), -1);
  // Both local queues share one server row, named after the computer and holding the directory
  // registered under the empty name.
  EXPECT_EQ(Rows("select ServerName, SpoolDir from PrnServers"),
            (std::vector<std::vector<std::string>>{{"PRINTSRV", "/var/spool/cups/Local"}}));

  // The spool directory belongs to the server, so setting it through "Colour" also changes what
  // "Laser" reports.
  db_.SetPrinterSpoolDir("Colour", "/var/spool/Other");
  EXPECT_EQ(db_.PrinterSpoolInfoOf("Laser").SpoolDir, "/var/spool/Other");
  EXPECT_EQ(db_.PrinterSpoolInfoOf("Missing").ServerName, "");
}

TEST_F(PrintersTest, AwkwardNamesRoundTripAndLongNamesAreCut) {
  // Quotes, percent signs, a backslash and non-ASCII bytes must all come back unchanged, in both
  // the printer name and the group name.
  const std::string names[] = {"O'Brien's 100% \"Laser\"", "Drucker B\xC3\xBCro \xE2\x82\xAC", "Back\\slash"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    int id = db_.FindOrCreatePrinter("Gruppe 'A' 50%", name);
    ASSERT_GT(id, 0);
    EXPECT_EQ(db_.PrinterNameById(id), name);
    EXPECT_EQ(db_.PrinterIdByName(name), id);
    EXPECT_EQ(GroupOf(name), "Gruppe 'A' 50%");
  }
  // Printer and group names are cut to 50 characters: 60 x's are stored as 50 and 55 g's as 50.
  const std::string longName(60, 'x');
  int id = db_.FindOrCreatePrinter(std::string(55, 'g'), longName);
  EXPECT_EQ(db_.PrinterNameById(id), std::string(50, 'x'));
  // Lookups cut the given name the same way, so the full 60-character name still finds the row.
  EXPECT_EQ(db_.PrinterIdByName(longName), id);
  EXPECT_EQ(GroupOf(longName), std::string(50, 'g'));
  EXPECT_EQ(db_.PrinterGroupIdByName(std::string(55, 'g'), false), db_.PrinterGroupIdOfPrinter(longName));
}

TEST_F(PrintersTest, ReAddingARemovedPrinterManagesItAgainInTheGivenGroup) {
  int id = db_.FindOrCreatePrinter("Lasers", "Laser");
  ASSERT_TRUE(db_.SetPrinterFlags("Laser", 12));
  // A removed printer reports flags -1.
  ASSERT_TRUE(db_.MarkPrinterRemoved("Laser"));
  EXPECT_EQ(db_.PrinterFlagsOf("Laser"), -1);

  // Re-adding a removed printer reuses its id, resets its flags to 1 and moves it to the group
  // given now.
  EXPECT_EQ(db_.FindOrCreatePrinter("Colour group", "Laser"), id);
  EXPECT_EQ(db_.PrinterFlagsOf("Laser"), 1);
  EXPECT_EQ(GroupOf("Laser"), "Colour group");

  // a managed printer keeps its group and flags
  ASSERT_TRUE(db_.SetPrinterFlags("Laser", 5));
  // A printer that is still managed (flags 5, not -1) ignores the group given here.
  EXPECT_EQ(db_.FindOrCreatePrinter("Lasers", "Laser"), id);
  EXPECT_EQ(db_.PrinterFlagsOf("Laser"), 5);
  EXPECT_EQ(GroupOf("Laser"), "Colour group");

  ASSERT_TRUE(db_.MarkPrinterRemoved("Laser"));
  EXPECT_EQ(db_.FindOrCreatePrinter("", "Laser"), id);
  EXPECT_EQ(GroupOf("Laser"), "Unknown");
  // Every re-add reused the one row.
  EXPECT_EQ(Rows("select count(*) from Printers"), (std::vector<std::vector<std::string>>{{"1"}}));
}

TEST_F(PrintersTest, MonitoringChangesBitZeroOnly) {
  struct Case {
    int before;
    bool on;
    int after;
  };
  // Bit zero is set or cleared and the other bits are kept: 13 off gives 12, 12 on gives 13. A
  // removed printer (-1) becomes 1 or 0 rather than the bitwise -1 or -2.
  const Case cases[] = {{13, false, 12}, {13, true, 13}, {12, true, 13}, {-1, true, 1},
                        {-1, false, 0},  {0, true, 1},   {1, false, 0}};
  db_.FindOrCreatePrinter("", "Laser");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.before) + (c.on ? " on" : " off"));
    ASSERT_TRUE(db_.SetPrinterFlags("Laser", c.before));
    db_.SetPrinterMonitoring("Laser", c.on);
    EXPECT_EQ(db_.PrinterFlagsOf("Laser"), c.after);
  }
  // For a missing printer, monitoring changes nothing and every setter reports false.
  db_.SetPrinterMonitoring("Missing", true);
  EXPECT_EQ(db_.PrinterFlagsOf("Missing"), -1);
  EXPECT_FALSE(db_.SetPrinterFlags("Missing", 3));
  EXPECT_FALSE(db_.MarkPrinterRemoved("Missing"));
}

TEST_F(PrintersTest, SupplyDateAndGroupOfAPrinter) {
  db_.FindOrCreatePrinter("", "Laser");
  // An unset supply date reads 0.0, the same value a missing printer gives.
  EXPECT_EQ(db_.PrinterSupplyDate("Laser"), 0.0);
  EXPECT_TRUE(db_.SetPrinterSupplyDate("Laser", 45123.25));
  EXPECT_EQ(db_.PrinterSupplyDate("Laser"), 45123.25);
  EXPECT_EQ(db_.PrinterSupplyDate("Missing"), 0.0);
  EXPECT_FALSE(db_.SetPrinterSupplyDate("Missing", 1.0));

  int id = db_.PrinterIdByName("Laser");
  ASSERT_TRUE(db_.CreatePrinterGroup("Floor 2"));
  EXPECT_TRUE(db_.SetPrinterGroup(id, "Floor 2"));
  EXPECT_EQ(GroupOf("Laser"), "Floor 2");
  // a group that does not exist sends the printer to "Unknown"
  EXPECT_TRUE(db_.SetPrinterGroup(id, "No such group"));
  EXPECT_EQ(GroupOf("Laser"), "Unknown");
  EXPECT_EQ(db_.PrinterGroupIdByName("No such group", false), -1);
  EXPECT_FALSE(db_.SetPrinterGroup(id + 100, "Floor 2"));
  EXPECT_EQ(db_.PrinterGroupIdOfPrinter("Missing"), -1);
  EXPECT_EQ(db_.PrinterIdByName("Missing"), -1);
  EXPECT_EQ(db_.PrinterNameById(id + 100), "");
}

TEST_F(PrintersTest, PrinterGroups) {
  EXPECT_EQ(db_.PrinterGroupCount(), 0);
  EXPECT_TRUE(db_.CreatePrinterGroup("Lasers"));
  EXPECT_FALSE(db_.CreatePrinterGroup("Lasers"));
  EXPECT_EQ(db_.PrinterGroupMaskOf("Lasers"), 0);

  // FindOrCreatePrinterGroup assigns max+1 itself
  ASSERT_TRUE(db_.CreatePrinterGroup("Inkjets"));
  ASSERT_TRUE(db_.DeletePrinterGroup("Inkjets"));
  int colour = db_.FindOrCreatePrinterGroup("Colour");
  EXPECT_EQ(colour, db_.PrinterGroupIdByName("Lasers", false) + 1);
  EXPECT_EQ(db_.FindOrCreatePrinterGroup("Colour"), colour);
  EXPECT_EQ(db_.PrinterGroupMaskOf("Colour"), 0);

  // Renaming onto an existing name fails, and so does renaming a missing group.
  EXPECT_FALSE(db_.RenamePrinterGroup("Colour", "Lasers"));
  EXPECT_FALSE(db_.RenamePrinterGroup("Missing", "Other"));
  EXPECT_TRUE(db_.RenamePrinterGroup("Colour", "Colour lasers"));
  EXPECT_EQ(db_.PrinterGroupIdByName("Colour lasers", false), colour);
  EXPECT_EQ(db_.PrinterGroupIdByName("Colour", false), -1);

  EXPECT_TRUE(db_.SetPrinterGroupMask("Colour lasers", 6));
  EXPECT_EQ(db_.PrinterGroupMaskOf("Colour lasers"), 6);
  EXPECT_TRUE(db_.SetPrinterGroupMask("Colour lasers", -1));
  EXPECT_EQ(db_.PrinterGroupMaskOf("Colour lasers"), -1);
  EXPECT_EQ(db_.PrinterGroupMaskOf("Missing"), -1);
  EXPECT_FALSE(db_.SetPrinterGroupMask("Missing", 3));

  EXPECT_EQ(db_.PrinterGroupCount(), 2);
  // Positions are 1-based in id order. Position 0 and positions past the end give "".
  EXPECT_EQ(db_.PrinterGroupNameAt(1), "Lasers");
  EXPECT_EQ(db_.PrinterGroupNameAt(2), "Colour lasers");
  EXPECT_EQ(db_.PrinterGroupNameAt(3), "");
  EXPECT_EQ(db_.PrinterGroupNameAt(0), "");
  EXPECT_EQ(db_.PrinterGroupNameById(colour), "Colour lasers");
  EXPECT_EQ(db_.PrinterGroupNameById(colour + 10), "");

  // With the second argument true, a missing name yields the "Unknown" group, creating it once.
  // Later calls reuse it, so the count rises from 2 to 3 only.
  int unknown = db_.PrinterGroupIdByName("Missing", true);
  EXPECT_GT(unknown, 0);
  EXPECT_EQ(db_.PrinterGroupNameById(unknown), "Unknown");
  EXPECT_EQ(db_.PrinterGroupIdByName("Missing 2", true), unknown);
  EXPECT_EQ(db_.PrinterGroupCount(), 3);

  EXPECT_TRUE(db_.DeletePrinterGroup("Lasers"));
  EXPECT_FALSE(db_.DeletePrinterGroup("Lasers"));
  // Deleting a group shifts the later positions down by one.
  EXPECT_EQ(db_.PrinterGroupNameAt(1), "Colour lasers");
}

TEST_F(PrintersTest, GroupsAreCreatedOnDemand) {
  db_.FindOrCreatePrinter("Floor 3", "Laser");
  db_.FindOrCreatePrinter("", "Colour");
  EXPECT_EQ(GroupOf("Laser"), "Floor 3");
  EXPECT_EQ(GroupOf("Colour"), "Unknown");
  EXPECT_EQ(db_.PrinterGroupCount(), 2);
  // Groups are created in the order they are first needed, each with Properties 0.
  EXPECT_EQ(Rows("select PrnGroupName, Properties from PrnGroups order by ID_PrnGroup"),
            (std::vector<std::vector<std::string>>{{"Floor 3", "0"}, {"Unknown", "0"}}));
}

// After Close, lookups give 0 rather than the -1 used for missing rows, text results are empty and
// setters return false.
TEST_F(PrintersTest, ClosedDatabaseGivesFailureResults) {
  db_.FindOrCreatePrinter("Office", "Laser");
  db_.Close();

  EXPECT_EQ(db_.FindOrCreatePrinter("Office", "New"), 0);
  EXPECT_EQ(db_.PrinterIdByName("Laser"), 0);
  EXPECT_EQ(db_.PrinterNameById(1), "");
  EXPECT_EQ(db_.PrinterGroupIdOfPrinter("Laser"), 0);
  EXPECT_FALSE(db_.SetPrinterGroup(1, "Office"));
  EXPECT_FALSE(db_.MarkPrinterRemoved("Laser"));
  EXPECT_EQ(db_.PrinterFlagsOf("Laser"), 0);
  EXPECT_FALSE(db_.SetPrinterFlags("Laser", 3));
  EXPECT_EQ(db_.PrinterSupplyDate("Laser"), 0.0);
  EXPECT_FALSE(db_.SetPrinterSupplyDate("Laser", 1.0));
  EXPECT_EQ(db_.PrinterSpoolInfoOf("Laser").ServerName, "");
  EXPECT_EQ(db_.PrintServerIdOf("Laser"), 0);
  EXPECT_FALSE(db_.CreatePrintServer("Laser"));
  EXPECT_EQ(db_.PrinterGroupIdByName("Office", true), 0);
  EXPECT_FALSE(db_.CreatePrinterGroup("Other"));
  EXPECT_EQ(db_.FindOrCreatePrinterGroup("Other"), 0);
  EXPECT_FALSE(db_.RenamePrinterGroup("Office", "Other"));
  EXPECT_FALSE(db_.DeletePrinterGroup("Office"));
  EXPECT_EQ(db_.PrinterGroupNameById(1), "");
  EXPECT_EQ(db_.PrinterGroupNameAt(1), "");
  EXPECT_EQ(db_.PrinterGroupCount(), 0);
  EXPECT_EQ(db_.PrinterGroupMaskOf("Office"), 0);
  EXPECT_FALSE(db_.SetPrinterGroupMask("Office", 1));

  std::string error;
  // ManagedPrinters reports the failure both as nullopt and as error text.
  EXPECT_EQ(db_.ManagedPrinters(error), std::nullopt);
  EXPECT_FALSE(error.empty());

  // the file itself was left as it was
  std::string reopenError;
  // Reopening shows the calls made while closed wrote nothing, and the data from before Close is
  // intact.
  ASSERT_TRUE(db_.Open(path_, reopenError)) << reopenError;
  EXPECT_EQ(db_.PrinterIdByName("New"), -1);
  EXPECT_EQ(GroupOf("Laser"), "Office");
}

}  // namespace
}  // namespace vpas::store
