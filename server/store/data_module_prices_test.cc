// Tests of the data module's paper price sets: start-up default set, look-up order, price changes and deletions.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/sim/empty_spooler.h"
#include "platform/sim/fake_directory.h"
#include "platform/sim/manual_clock.h"
#include "server/store/data_module.h"
#include "server/store/fake_session_directory.h"
#include "server/store/sqlite.h"
#include "tests/support/temp_dir.h"

namespace vpas::store {
namespace {

// Shorthand for Money::FromDouble, so expected prices go through the same conversion that
// ReadPriceSet applies to the stored doubles.
Money M(double value) { return Money::FromDouble(value); }

// Each test works on a database file of its own in a temporary directory. A TdLocal module is
// opened on that file, and a fake session directory records the price tables the module pushes on
// reload.
class DataModulePricesTest : public ::testing::Test {
 protected:
  // Every test starts from whatever Open leaves in a new file. Tests such as
  // AFormatIndexOutsideTheCatalogueChangesNothing expect that to be exactly one set of
  // kPaperFormatCount rows.
  void SetUp() override { Reopen(); }
  void TearDown() override { module_.reset(); }

  // A fresh module on the same file, as a server start sees it.
  void Reopen() {
    // The old module is destroyed before the new one is built, so only one module works on the
    // file at a time.
    module_.reset();
    module_ = std::make_unique<TdLocal>(clock_, directory_);
    // ReloadAllSessionPrices returns early while this pointer is null. Without this call, no test
    // would see reloaded prices.
    module_->SetSessionDirectory(&sessions_);
    std::string error;
    // ASSERT_TRUE in a void helper only leaves Reopen. The test is still marked failed, but its
    // body carries on.
    ASSERT_TRUE(module_->Open(path_, error)) << error;
  }

  // SQL run on a connection of its own, as another writer would.
  void Exec(const std::string& sql) {
    std::string error;
    // A separate connection for each call, so the write bypasses the module's cached statements.
    // The module only sees it on its next query.
    auto db = Connection::Open(path_, OpenMode::kReadWrite, error);
    ASSERT_NE(db, nullptr) << error;
    ASSERT_TRUE(db->Exec(sql)) << db->error() << " in " << sql;
  }
  // Returns -999, a value no count or identifier here takes, when the file cannot be opened or the
  // query gives no row. A failed read therefore shows up as a mismatch rather than as a plausible
  // number.
  long long Scalar(const std::string& sql) {
    std::string error;
    auto db = Connection::Open(path_, OpenMode::kReadWrite, error);
    if (!db) return -999;
    Statement query = db->Prepare(sql);
    return query.Step() == StepResult::kRow ? query.ColumnInt64(0) : -999;
  }

  // The set (Properties, ReferenceID) as stored: prices by format index, and
  // its row count.
  std::pair<PriceTable, int> StoredSet(int printerId, int groupId) {
    // Value-initialised, so a format with no stored row keeps that zero-like price in the returned
    // table.
    PriceTable table{};
    int rows = 0;
    std::string error;
    auto db = Connection::Open(path_, OpenMode::kReadWrite, error);
    if (!db) return {table, -1};
    // Matches both columns exactly, so a printer set (p, -1) and a group set (-1, g) are never
    // mixed up.
    Statement query =
        db->Prepare("select FormatID, Single, Color from CustomPaperCost where Properties = ? and ReferenceID = ?");
    query.BindInt(1, printerId);
    query.BindInt(2, groupId);
    while (query.Step() == StepResult::kRow) {
      ++rows;
      // A row is counted before its FormatID is range-checked, as in ReadPriceSet. An out-of-range
      // row adds to the count but prices nothing.
      const int index = query.ColumnInt(0);
      if (index >= 1 && index <= kPaperFormatCount) {
        table[index - 1] = {M(query.ColumnDouble(1)), M(query.ColumnDouble(2))};
      }
    }
    return {table, rows};
  }

  // A whole set of 41 rows with the same prices for every format.
  void InsertSet(int printerId, int groupId, double single, double colour) {
    for (int index = 1; index <= kPaperFormatCount; ++index) {
      // std::to_string prints six decimals, so 0.09 is stored from the text "0.090000". That is
      // exact for every price these tests use.
      Exec("insert into CustomPaperCost (Single, Duplex, Color, FormatID, Properties, ReferenceID) values (" +
           std::to_string(single) + ", 0, " + std::to_string(colour) + ", " + std::to_string(index) + ", " +
           std::to_string(printerId) + ", " + std::to_string(groupId) + ")");
    }
  }

  vpas::testing::TempDir dir_{"prices"};
  std::string path_ = dir_ / "db.sqlite";
  platform::ManualClock clock_;
  platform::FakeDirectory directory_;
  platform::EmptySpooler spooler_;
  // Receives the reload callback from ReloadAllSessionPrices. It answers it for the (printer,
  // group) pairs given to SetPricedSessions, keeping the resulting tables in call order.
  FakeSessionDirectory sessions_;
  std::unique_ptr<TdLocal> module_;
};

TEST_F(DataModulePricesTest, FortyOneRowsAtStartBecomeTheDefaultSet) {
  // The module is closed first, so the outside update is what the next Open finds when
  // LoadDefaultPrices counts the rows.
  module_.reset();
  // a set that belonged to a printer, with prices that tell the formats apart
  Exec("update CustomPaperCost set Properties = 7, ReferenceID = 3, Single = FormatID / 100.0, "
       "Color = FormatID / 10.0");
  // The table now holds exactly kPaperFormatCount rows, so LoadDefaultPrices rewrites them all to
  // Properties = -1 and ReferenceID = -1. Printer 7's set becomes the default set.
  Reopen();
  EXPECT_EQ(StoredSet(-1, -1).second, kPaperFormatCount);
  EXPECT_EQ(StoredSet(7, 3).second, 0);
  const PriceTable prices = module_->DefaultPrices();
  for (int index = 1; index <= kPaperFormatCount; ++index) {
    SCOPED_TRACE(index);
    // Format 3, for example, expects Single 0.03 and Color 0.3, which tells the rows apart after
    // the move.
    EXPECT_EQ(prices[index - 1].Single, M(index / 100.0));
    EXPECT_EQ(prices[index - 1].Color, M(index / 10.0));
  }
}

// The count check in LoadDefaultPrices is an exact match. Both 40 rows and 42 rows (a second
// format-1 row for printer 7) leave every row with printer 7.
TEST_F(DataModulePricesTest, AnyOtherRowCountAtStartLeavesTheTableAsItIs) {
  const struct {
    const char* label;
    const char* change;
    long long rows;
  } cases[] = {
      {"40 rows", "delete from CustomPaperCost where FormatID = 41", 40},
      {"42 rows",
       "insert into CustomPaperCost (Single, Duplex, Color, FormatID, Properties, ReferenceID) "
       "values (1, 0, 2, 1, 7, -1)",
       42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    module_.reset();
    // The table is emptied and refilled for each case, so the cases do not see each other's rows.
    Exec("delete from CustomPaperCost");
    InsertSet(7, -1, 0.5, 0.75);
    Exec(c.change);
    Reopen();
    EXPECT_EQ(Scalar("select count(*) from CustomPaperCost"), c.rows);
    EXPECT_EQ(Scalar("select count(*) from CustomPaperCost where Properties = 7 and ReferenceID = -1"), c.rows);
    // no default set, so no default prices
    EXPECT_EQ(module_->DefaultPrices()[0].Single, Money());
  }
}

// Compares the module's cached names and sizes with a direct read of PaperFormats, row by row.
TEST_F(DataModulePricesTest, FormatNamesAndSizesComeFromTheCatalogue) {
  std::string error;
  auto db = Connection::Open(path_, OpenMode::kReadWrite, error);
  ASSERT_NE(db, nullptr) << error;
  Statement query = db->Prepare("select ID_Paper, PaperFormat, PaperSize from PaperFormats");
  int rows = 0;
  while (query.Step() == StepResult::kRow) {
    ++rows;
    SCOPED_TRACE(query.ColumnInt(0));
    EXPECT_EQ(module_->PaperFormatName(query.ColumnInt(0)), query.ColumnText(1));
    EXPECT_EQ(module_->PaperSizeText(query.ColumnInt(0)), query.ColumnText(2));
  }
  EXPECT_EQ(rows, kPaperFormatCount);
  // 0, -1 and 42 fall outside 1..kPaperFormatCount, so both look-ups answer with an empty string
  // and never index the arrays.
  for (int outside : {0, -1, 42}) {
    EXPECT_EQ(module_->PaperFormatName(outside), "");
    EXPECT_EQ(module_->PaperSizeText(outside), "");
  }
}

// LoadSessionPrices tries the set (printer, -1), then (-1, group), then (-1, -1). Each try starts
// again from the default prices.
TEST_F(DataModulePricesTest, SessionPricesComeFromThePrinterThenTheGroupThenTheDefaultSet) {
  InsertSet(9, -1, 0.09, 0.90);  // printer 9's own set
  InsertSet(-1, 5, 0.05, 0.50);  // group 5's set
  const PriceTable defaults = module_->DefaultPrices();
  const struct {
    int printer;
    int group;
    Money single;
    Money colour;
  } cases[] = {
      {9, 5, M(0.09), M(0.90)},                      // its own set wins over its group's
      {9, 6, M(0.09), M(0.90)},                      // its own set, whatever its group
      {8, 5, M(0.05), M(0.50)},                      // no own set: its group's
      {8, 6, defaults[2].Single, defaults[2].Color},  // neither: the default set
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.printer) + "/" + std::to_string(c.group));
    // Only format index 3 (table slot 2) is checked. Printer 9 wins with group 6 because the
    // printer set's own group column is -1 and is never matched against the group.
    const PriceTable prices = module_->LoadSessionPrices(c.printer, c.group);
    EXPECT_EQ(prices[2].Single, c.single);
    EXPECT_EQ(prices[2].Color, c.colour);
  }
}

// One row is enough: ReadPriceSet returns 1, so the table is the default prices with only slot 2
// overwritten.
TEST_F(DataModulePricesTest, AFormatMissingFromASetKeepsItsDefaultPrice) {
  Exec("insert into CustomPaperCost (Single, Duplex, Color, FormatID, Properties, ReferenceID) "
       "values (0.33, 0, 0.66, 3, 9, -1)");
  const PriceTable defaults = module_->DefaultPrices();
  const PriceTable prices = module_->LoadSessionPrices(9, -1);
  EXPECT_EQ(prices[2].Single, M(0.33));
  EXPECT_EQ(prices[2].Color, M(0.66));
  EXPECT_EQ(prices[0].Single, defaults[0].Single);
  EXPECT_EQ(prices[40].Color, defaults[40].Color);
}

// Printer 9 exists with group 5 but has no set of its own. SetPrice finds existing == 0, reads
// IDPrnGroup 5, and takes LoadSessionPrices(9, 5) as the base. All 41 rows are then inserted, with
// format 3 changed.
TEST_F(DataModulePricesTest, OneFormatForAPrinterWithoutASetCopiesWhatItPaidSoFar) {
  Exec("insert into Printers (ID_Printer, PrinterName, IDPrnGroup, Properties, IDPrnSrv) "
       "values (9, 'laser', 5, 1, 1)");
  InsertSet(-1, 5, 0.05, 0.50);
  // One priced session, so the reload after the commit gives exactly one table.
  sessions_.SetPricedSessions({{9, 5}});

  module_->SetPrice(-1, 9, false, M(0.11), M(0.22), 3);

  const auto [stored, rows] = StoredSet(9, -1);
  EXPECT_EQ(rows, kPaperFormatCount);
  for (int index = 1; index <= kPaperFormatCount; ++index) {
    SCOPED_TRACE(index);
    const bool changed = index == 3;
    EXPECT_EQ(stored[index - 1].Single, changed ? M(0.11) : M(0.05));
    EXPECT_EQ(stored[index - 1].Color, changed ? M(0.22) : M(0.50));
  }
  // the group's set stays as it was, and the session pays the new price
  EXPECT_EQ(StoredSet(-1, 5).first[2].Single, M(0.05));
  const auto reloaded = sessions_.ReloadedPrices();
  ASSERT_EQ(reloaded.size(), 1u);
  EXPECT_EQ(reloaded[0][2].Single, M(0.11));
  EXPECT_EQ(reloaded[0][0].Single, M(0.05));
}

// Printer 12 has no row in Printers, so the group look-up stays at -1. LoadSessionPrices falls
// through to the default set, which becomes the base for the new set.
TEST_F(DataModulePricesTest, APrinterOutsideAnyPricedGroupCopiesTheDefaultPrices) {
  const PriceTable defaults = module_->DefaultPrices();
  module_->SetPrice(-1, 12, false, M(1.5), M(2.5), 41);
  const auto [stored, rows] = StoredSet(12, -1);
  EXPECT_EQ(rows, kPaperFormatCount);
  EXPECT_EQ(stored[40].Single, M(1.5));
  EXPECT_EQ(stored[0].Single, defaults[0].Single);
  EXPECT_EQ(stored[39].Color, defaults[39].Color);
}

TEST_F(DataModulePricesTest, AGroupSetIsCreatedFromTheDefaultPrices) {
  // a printer set elsewhere must not leak into the new group set
  InsertSet(9, -1, 0.09, 0.90);
  const PriceTable defaults = module_->DefaultPrices();
  module_->SetPrice(4, -1, false, M(0.12), M(0.34), 12);
  const auto [stored, rows] = StoredSet(-1, 4);
  EXPECT_EQ(rows, kPaperFormatCount);
  for (int index = 1; index <= kPaperFormatCount; ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(stored[index - 1].Single, index == 12 ? M(0.12) : defaults[index - 1].Single);
    EXPECT_EQ(stored[index - 1].Color, index == 12 ? M(0.34) : defaults[index - 1].Color);
  }
}

// With a group given, SetPrice uses setPrinter = -1. The "group wins over printer" case therefore
// writes the set (-1, 5) even though printer 9 is passed.
TEST_F(DataModulePricesTest, ChangesToAnExistingSetTouchOnlyTheChosenFormats) {
  const struct {
    const char* label;
    int group;
    int printer;
  } sets[] = {{"printer set", -1, 9}, {"group set", 5, -1}, {"group wins over printer", 5, 9}};
  for (const auto& set : sets) {
    SCOPED_TRACE(set.label);
    Exec("delete from CustomPaperCost where not (Properties = -1 and ReferenceID = -1)");
    // Mirrors SetPrice's choice of set, so StoredSet reads the set that was written.
    const int storedPrinter = set.group == -1 ? set.printer : -1;
    InsertSet(storedPrinter, set.group, 0.05, 0.50);

    module_->SetPrice(set.group, set.printer, false, M(0.07), M(0.70), 2);
    auto [one, oneRows] = StoredSet(storedPrinter, set.group);
    EXPECT_EQ(oneRows, kPaperFormatCount);
    EXPECT_EQ(one[1].Single, M(0.07));
    EXPECT_EQ(one[1].Color, M(0.70));
    EXPECT_EQ(one[2].Single, M(0.05));

    // allFormats is true, so the format index 0 is never checked and every one of the 41 existing
    // rows is updated.
    module_->SetPrice(set.group, set.printer, true, M(0.08), M(0.80), 0);
    auto [all, allRows] = StoredSet(storedPrinter, set.group);
    EXPECT_EQ(allRows, kPaperFormatCount);
    for (int index = 1; index <= kPaperFormatCount; ++index) {
      SCOPED_TRACE(index);
      EXPECT_EQ(all[index - 1].Single, M(0.08));
      EXPECT_EQ(all[index - 1].Color, M(0.80));
    }
  }
}

// The set exists (one row), so only format 5 is visited. Its update touches no row (Changes() is
// 0), so it gets an insert, giving 2 rows in all.
TEST_F(DataModulePricesTest, ASetLackingTheChangedFormatGetsItsRow) {
  Exec("insert into CustomPaperCost (Single, Duplex, Color, FormatID, Properties, ReferenceID) "
       "values (0.33, 0, 0.66, 3, 9, -1)");
  module_->SetPrice(-1, 9, false, M(0.44), M(0.88), 5);
  const auto [stored, rows] = StoredSet(9, -1);
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(stored[2].Single, M(0.33));
  EXPECT_EQ(stored[4].Single, M(0.44));
  EXPECT_EQ(stored[4].Color, M(0.88));
}

// For the default set, SetPrice also patches defaultPrices_ in memory after the commit. Reopen
// shows that the stored rows agree with it.
TEST_F(DataModulePricesTest, ADefaultSetChangeIsSeenAtOnceAndAfterARestart) {
  const PriceTable before = module_->DefaultPrices();
  module_->SetPrice(-1, -1, false, M(0.1234), M(0.5678), 3);
  const PriceTable after = module_->DefaultPrices();
  EXPECT_EQ(after[2].Single, M(0.1234));
  EXPECT_EQ(after[2].Color, M(0.5678));
  EXPECT_EQ(after[3].Single, before[3].Single);
  EXPECT_EQ(StoredSet(-1, -1).second, kPaperFormatCount);
  // a session without a set of its own pays the new default at once
  EXPECT_EQ(module_->LoadSessionPrices(3, 3)[2].Single, M(0.1234));
  Reopen();
  EXPECT_EQ(module_->DefaultPrices()[2].Single, M(0.1234));

  module_->SetPrice(-1, -1, true, M(0.02), M(0.04), 0);
  for (const PricePair& price : module_->DefaultPrices()) {
    EXPECT_EQ(price.Single, M(0.02));
    EXPECT_EQ(price.Color, M(0.04));
  }
}

// SetPrice returns before touching the database when allFormats is false and the index is outside
// 1..kPaperFormatCount. Neither call may add or change a row.
TEST_F(DataModulePricesTest, AFormatIndexOutsideTheCatalogueChangesNothing) {
  for (int index : {0, 42, -1}) {
    SCOPED_TRACE(index);
    module_->SetPrice(-1, 9, false, M(9), M(9), index);
    module_->SetPrice(-1, -1, false, M(9), M(9), index);
    EXPECT_EQ(Scalar("select count(*) from CustomPaperCost"), kPaperFormatCount);
    EXPECT_EQ(Scalar("select count(*) from CustomPaperCost where Single = 9"), 0);
  }
}

// DeletePrices chooses its branch in this order. Both -1 removes everything but (-1, -1).
// Otherwise any group id deletes by ReferenceID, ignoring the printer. Otherwise the delete is by
// Properties.
TEST_F(DataModulePricesTest, DeletePricesRemovesTheChosenKindOfSet) {
  const struct {
    const char* label;
    int group;
    int printer;
    int defaultRows, group5Rows, group6Rows, printer9Rows, printer10Rows;
  } cases[] = {
      // every set but the default one: without it no job could be priced
      {"every custom set", -1, -1, 41, 0, 0, 0, 0},
      {"group 5", 5, -1, 41, 0, 41, 41, 41},
      {"group wins over printer", 6, 9, 41, 41, 0, 41, 41},
      {"printer 9", -1, 9, 41, 41, 41, 0, 41},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Exec("delete from CustomPaperCost");
    InsertSet(-1, -1, 0.01, 0.10);
    InsertSet(-1, 5, 0.05, 0.50);
    InsertSet(-1, 6, 0.06, 0.60);
    InsertSet(9, -1, 0.09, 0.90);
    InsertSet(10, -1, 0.10, 1.00);
    module_->DeletePrices(c.group, c.printer);
    EXPECT_EQ(StoredSet(-1, -1).second, c.defaultRows);
    EXPECT_EQ(StoredSet(-1, 5).second, c.group5Rows);
    EXPECT_EQ(StoredSet(-1, 6).second, c.group6Rows);
    EXPECT_EQ(StoredSet(9, -1).second, c.printer9Rows);
    EXPECT_EQ(StoredSet(10, -1).second, c.printer10Rows);
  }
}

// After the delete, every priced session is reloaded. (9, 5) now falls to group 5's 0.05; (10, 6)
// finds no printer or group set here, so it gets the default price.
TEST_F(DataModulePricesTest, DeletingAPrinterSetGivesItsSessionTheGroupPrices) {
  InsertSet(9, -1, 0.09, 0.90);
  InsertSet(-1, 5, 0.05, 0.50);
  sessions_.SetPricedSessions({{9, 5}, {10, 6}});
  module_->DeletePrices(-1, 9);
  const auto reloaded = sessions_.ReloadedPrices();
  ASSERT_EQ(reloaded.size(), 2u);
  EXPECT_EQ(reloaded[0][2].Single, M(0.05));
  EXPECT_EQ(reloaded[1][2].Single, module_->DefaultPrices()[2].Single);
}

// FormatIndexOfPaperCode looks the code up in the PaperFormatID column and returns the lowest
// ID_Paper. A code with no catalogue row gives -1.
TEST_F(DataModulePricesTest, PaperCodesMapToTheirFormatIndex) {
  const struct {
    int code;
    int index;
  } cases[] = {
      {9, 3},   {1, 1},   {5, 2},   {24, 4},  {26, 6},  {2, 7},  {8, 12}, {10, 13},
      {23, 26}, {27, 27}, {41, 41}, {0, -1},  {42, -1}, {-1, -1}, {256, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(module_->FormatIndexOfPaperCode(c.code), c.index);
  }
}

// With the database closed, each call is expected to give the fallback it passes to WithDb. That
// is -1 for the code, the cached defaultPrices_ for the session, and no change to the defaults
// from SetPrice.
TEST_F(DataModulePricesTest, AClosedDatabaseGivesTheLoadedDefaultsAndUnknownCodes) {
  const PriceTable defaults = module_->DefaultPrices();
  module_->Close();
  EXPECT_EQ(module_->FormatIndexOfPaperCode(9), -1);
  EXPECT_EQ(module_->LoadSessionPrices(9, 5)[2].Single, defaults[2].Single);
  module_->SetPrice(-1, -1, false, M(3), M(3), 3);
  EXPECT_EQ(module_->DefaultPrices()[2].Single, defaults[2].Single);
}

}  // namespace
}  // namespace vpas::store
