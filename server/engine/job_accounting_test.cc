// Job accounting as the Jobs table shows it: prices by paper, pages, copies and colour; rows from live or snapshot.
#include "server/engine/job_accounting.h"

#include <gtest/gtest.h>

#include <functional>

#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/empty_spooler.h"
#include "platform/sim/fake_directory.h"
#include "platform/sim/manual_clock.h"
#include "server/store/schema.h"
#include "server/store/sqlite.h"
#include "shared/automation_date.h"
#include "tests/support/temp_dir.h"

namespace vpas::engine {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

Money M(double value) { return Money::FromDouble(value); }

// Distinct prices per format: Single = index cents, Color = index whole units,
// so the price a job pays names the format it was priced by.
store::PriceTable IndexedPrices() {
  // Value-initialised and then filled entry by entry, so every format index from 1 to
  // kPaperFormatCount gets both a monochrome and a colour price.
  store::PriceTable prices{};
  // Format indexes are 1-based and the table is 0-based, so index 3 lands in prices[2] as
  // {FromUnits(300), FromUnits(30000)}.
  for (int index = 1; index <= store::kPaperFormatCount; ++index) {
    prices[index - 1] = {Money::FromUnits(100 * index), Money::FromUnits(10000 * index)};
  }
  return prices;
}

// Must follow the formula in IndexedPrices, since expected costs are built from these helpers; for
// example, SinglePrice(3) is 300 units and ColorPrice(3) is 30000.
Money SinglePrice(int index) { return Money::FromUnits(100 * index); }
Money ColorPrice(int index) { return Money::FromUnits(10000 * index); }

// ---- JobPrice -------------------------------------------------------------

TEST(JobPriceTest, PagesTimesUnitTimesCopies) {
  // Each row gives a paper size code, a page count, copies, and the colour and duplex codes. The
  // expected amount is built from the helper prices, so a wrong format index shows up as a wrong
  // amount.
  struct Case {
    const char* what;
    int paper;
    std::int64_t pages;
    int copies;
    int colour;
    int duplex;
    Money expected;
  };
  // Worked case: paper 9 maps to format index 3, and colour code 2 selects the colour price, so 4
  // pages times 2 copies gives 8 times ColorPrice(3). Duplex never changes the amount. Colour
  // codes 0, 1 and 3 all price as monochrome. Codes outside the catalogue (0, negative, 42, 256)
  // are charged one flat unit of index 1, whatever the pages and copies, even with no pages. A
  // catalogue code with zero pages or zero copies costs nothing.
  const Case cases[] = {
      {"colour A4, 4 pages, 2 copies", 9, 4, 2, 2, 1, 8 * ColorPrice(3)},
      {"monochrome A4, 4 pages, 2 copies", 9, 4, 2, 1, 1, 8 * SinglePrice(3)},
      {"duplex code 2 costs as simplex", 9, 4, 2, 2, 2, 8 * ColorPrice(3)},
      {"duplex code 3 costs as simplex", 9, 4, 2, 1, 3, 8 * SinglePrice(3)},
      {"colour code 0 is not colour", 9, 1, 1, 0, 1, SinglePrice(3)},
      {"colour code 3 is not colour", 9, 1, 1, 3, 1, SinglePrice(3)},
      {"Letter, 10 pages", 1, 10, 1, 1, 1, 10 * SinglePrice(1)},
      {"A3 colour, 3 pages, 5 copies", 8, 3, 5, 2, 1, 15 * ColorPrice(12)},
      {"no pages cost nothing", 9, 0, 3, 2, 1, Money()},
      {"no copies cost nothing", 9, 7, 0, 2, 1, Money()},
      {"code 0 costs one unit of index 1", 0, 100, 3, 1, 1, SinglePrice(1)},
      {"code 0 in colour costs one colour unit of index 1", 0, 100, 3, 2, 1, ColorPrice(1)},
      {"code 0 without pages still costs one unit", 0, 0, 1, 1, 1, SinglePrice(1)},
      {"negative code costs one unit", -4, 9, 2, 1, 1, SinglePrice(1)},
      {"code 42 costs one unit", 42, 9, 2, 2, 1, ColorPrice(1)},
      {"a user-defined size (256) costs one unit", 256, 9, 2, 1, 2, SinglePrice(1)},
  };
  const store::PriceTable prices = IndexedPrices();
  for (const Case& c : cases) {
    // SCOPED_TRACE tags any failure with the case text, because every case runs through the same
    // EXPECT.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(JobAccounting::JobPrice(prices, c.paper, c.pages, c.copies, c.colour, c.duplex), c.expected);
  }
}

TEST(JobPriceTest, EveryCatalogueCodeIsPricedByItsFormat) {
  // (paper size code, format index) as the paper catalogue pairs them
  std::vector<std::pair<int, int>> pairs = {{1, 1}, {5, 2}, {9, 3},  {24, 4}, {25, 5},  {26, 6},
                                            {2, 7}, {3, 8}, {4, 9},  {6, 10}, {7, 11},  {8, 12}};
  // Codes 10 to 23 sit three indexes higher (10 goes to 13, 23 to 26). This fills the gap between
  // the twelve explicit pairs and the codes 27 to 41, which keep their own number. Together the
  // pairs name each index from 1 to 41 exactly once.
  for (int code = 10; code <= 23; ++code) pairs.emplace_back(code, code + 3);
  for (int code = 27; code <= 41; ++code) pairs.emplace_back(code, code);
  // 12 explicit pairs, plus 14 and 15 from the two loops, give 41.
  ASSERT_EQ(pairs.size(), 41u);

  const store::PriceTable prices = IndexedPrices();
  for (const auto& [code, index] : pairs) {
    SCOPED_TRACE("code " + std::to_string(code) + " -> index " + std::to_string(index));
    EXPECT_EQ(JobAccounting::FormatIndexOfPaperCode(code), index);
    // Both price columns are checked for every code: 3 pages of 1 copy in monochrome, and 1 page
    // of 2 copies in colour.
    EXPECT_EQ(JobAccounting::JobPrice(prices, code, 3, 1, 1, 1), 3 * SinglePrice(index));
    EXPECT_EQ(JobAccounting::JobPrice(prices, code, 1, 2, 2, 1), 2 * ColorPrice(index));
  }
  // Everything outside the catalogue, including both int extremes, yields format index 0. The
  // cases above show JobPrice charging that as the flat one-unit price.
  for (int code : {0, -1, 42, 43, 256, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}) {
    SCOPED_TRACE("code " + std::to_string(code));
    EXPECT_EQ(JobAccounting::FormatIndexOfPaperCode(code), 0);
  }
}

TEST(JobPriceTest, HugeCountsSaturateInsteadOfWrapping) {
  const store::PriceTable prices = IndexedPrices();
  const std::int64_t most = std::numeric_limits<std::int64_t>::max();
  // The largest page count times any price cannot be represented, so the result is clamped to
  // Money::Max rather than wrapping.
  EXPECT_EQ(JobAccounting::JobPrice(prices, 9, most, 1, 2, 1), Money::Max());
  // Half the maximum page count times 3 copies and 300 units overflows whichever factor is applied
  // first.
  EXPECT_EQ(JobAccounting::JobPrice(prices, 9, most / 2, 3, 1, 1), Money::Max());
  // a product that wraps a 64-bit count only at the copies step
  EXPECT_EQ(JobAccounting::JobPrice(prices, 41, std::int64_t{1} << 40, 32767, 2, 1), Money::Max());
  // Control case: 4294967295 pages times 32767 copies times 300 units is about 4.2e16, which still
  // fits in int64. The exact product is expected, so saturation only happens on a real overflow.
  EXPECT_EQ(JobAccounting::JobPrice(prices, 9, std::numeric_limits<std::uint32_t>::max(), 32767, 1, 1),
            SinglePrice(3) * std::int64_t{std::numeric_limits<std::uint32_t>::max()} * 32767);
}

// ---- RecordJob and RecordJobFromSnapshot ------------------------------------

// One Jobs row with its owner's and machine's names.
struct StoredJob {
  std::int64_t jobId = 0;
  std::string document;
  std::string owner;
  std::string machine;
  int ownerId = 0;
  int machineId = 0;
  int printer = 0;
  std::int64_t pages = 0;
  // The print moment as an automation-date double, compared with ToAutomationDate of a clock
  // value.
  double when = 0;
  std::int64_t size = 0;
  // Read back from a floating column through FromDouble, so equality checks rely on amounts
  // surviving that round trip.
  Money cost;
  int copies = 0;
  // True for any nonzero value in the Color column.
  bool color = false;
  int paper = 0;
};

// One database file in a temp dir, opened by module_ with the manual clock and the fake directory.
// Rows are read back over a separate reader connection. A fresh fixture is built for every test,
// so counters and askedFor_ start empty.
class JobAccountingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The domain is set before Open, and owners created later carry it as their GroupName.
    directory_.SetDomain("CORP");
    // Fixes the clock at moment_, so every recorded time is predictable until a test advances it.
    clock_.Set(moment_);
    std::string error;
    ASSERT_TRUE(module_.Open(path_, error)) << error;
  }
  void TearDown() override { module_.Close(); }

  std::vector<StoredJob> Jobs() {
    std::vector<StoredJob> jobs;
    std::string error;
    // A separate connection reads only what the module has committed, not its uncommitted work.
    auto reader = store::OpenReaderConnection(path_, error);
    if (!reader) {
      ADD_FAILURE() << error;
      return jobs;
    }
    // Left joins keep a job row even when its owner or machine id has no match. Ordering by ID_Job
    // lets tests take back() as the most recent write.
    store::Statement q = reader->Prepare(
        "select j.ID_PrnJob, j.Document, o.OwnerName, m.MachineName, j.Owner, j.Machine, j.Printer, j.PrintPages, "
        "j.PrintDateTime, j.JobSize, j.Cost, j.Copies, j.Color, j.PaperFormat from Jobs j "
        "left join Owners o on o.ID_Owner = j.Owner left join Machines m on m.ID_Machine = j.Machine "
        "order by j.ID_Job");
    while (q.Step() == store::StepResult::kRow) {
      StoredJob job;
      job.jobId = q.ColumnInt64(0);
      job.document = q.ColumnText(1);
      job.owner = q.ColumnText(2);
      job.machine = q.ColumnText(3);
      job.ownerId = q.ColumnInt(4);
      job.machineId = q.ColumnInt(5);
      job.printer = q.ColumnInt(6);
      job.pages = q.ColumnInt64(7);
      job.when = q.ColumnDouble(8);
      job.size = q.ColumnInt64(9);
      job.cost = Money::FromDouble(q.ColumnDouble(10));
      job.copies = q.ColumnInt(11);
      job.color = q.ColumnInt(12) != 0;
      job.paper = q.ColumnInt(13);
      jobs.push_back(job);
    }
    return jobs;
  }
  std::optional<StoredJob> OnlyJob() {
    std::vector<StoredJob> jobs = Jobs();
    // Any count other than one fails the test here. Callers ASSERT on the optional so they stop
    // instead of dereferencing.
    if (jobs.size() != 1) {
      ADD_FAILURE() << jobs.size() << " rows";
      return std::nullopt;
    }
    return jobs.front();
  }

  // A colour duplex A4 job, 2 copies, as the spooler lists it.
  // Each call is another submission of the job, so rows written in one test are distinct jobs.
  platform::JobInfo2 Live() {
    // JobId 31 and the live strings differ from the snapshot's (30, "snapshot title", "Bob"), so
    // each stored field shows which record supplied it.
    platform::JobInfo2 live;
    live.JobId = 31;
    // Stored as "PC-LIVE": the leading backslashes are dropped and the name is upper-cased, while
    // the user name is stored lower-case as "ann.lee".
    live.MachineName = "\\\\pc-live";
    live.UserName = "Ann.Lee";
    live.Document = "live title";
    live.TotalPages = 4;
    live.PagesPrinted = 0;
    live.Size = 9000;
    // The last field is bumped on every call. The exactly-once test shows that printer, job id and
    // Submitted together identify a job, so without the bump a second write in one test would be
    // refused as a repeat.
    live.Submitted = {2001, 2, 0, 3, 4, 5, 6, static_cast<uint16_t>(++submissions_)};
    platform::DevMode mode;
    // Paper 9 is format index 3 and colour 2 selects the colour price. Duplex 2 has no effect on
    // the cost.
    mode.paperSize = 9;
    mode.copies = 2;
    mode.color = 2;
    mode.duplex = 2;
    live.devMode = mode;
    return live;
  }
  // A monochrome Letter job of other names and numbers, as the session kept it.
  monitor::TDBJobInfo2 Snapshot() {
    monitor::TDBJobInfo2 snapshot;
    snapshot.JobId = 30;
    // Shares the submission counter with Live, so every snapshot-based row is also a new job.
    snapshot.Submitted = {2001, 2, 0, 3, 4, 5, 7, static_cast<uint16_t>(++submissions_)};
    snapshot.MachineName = "pc-snap";
    snapshot.UserName = "Bob";
    snapshot.Document = "snapshot title";
    // 6 pages times 3 copies makes 18, the multiplier in every snapshot-priced cost below.
    snapshot.TotalPages = 6;
    snapshot.PagesPrinted = 1;
    snapshot.Size = 7000;
    snapshot.PaperSize = 1;
    snapshot.Copies = 3;
    // The colour test shows that the snapshot path reads colour from this text: with Color set to
    // 2, only the exact text "Color" marks a colour job.
    snapshot.ColorText = "B&W";
    snapshot.Duplex = 1;
    snapshot.Color = 1;
    return snapshot;
  }

  // Counter behind the Submitted field of both Live and Snapshot.
  int submissions_ = 0;

  // The price lookup stands in for the session's table: only kSessionPrinter gets IndexedPrices.
  // Any other printer gets nullopt, and the no-session tests show the stored prices then apply.
  // Every printer id asked for is appended to askedFor_.
  JobAccounting Accounting() {
    return JobAccounting(module_, clock_, [this](int printerId) -> std::optional<store::PriceTable> {
      askedFor_.push_back(printerId);
      if (printerId == kSessionPrinter) return IndexedPrices();
      return std::nullopt;
    });
  }

  static constexpr int kSessionPrinter = 5;
  // The fixed instant the clock starts at. Recorded times are compared with it or with offsets
  // from it.
  const std::chrono::system_clock::time_point moment_ =
      std::chrono::system_clock::time_point{} + hours(24 * 19000) + minutes(615);
  // Members are initialised in declaration order: path_ is built from dir_, and module_ from
  // clock_ and directory_, so those must be declared first.
  vpas::testing::TempDir dir_{"accounting"};
  std::string path_ = dir_ / "db.sqlite";
  platform::ManualClock clock_;
  platform::FakeDirectory directory_;
  platform::EmptySpooler spooler_;
  store::TdLocal module_{clock_, directory_};
  std::vector<int> askedFor_;
};

TEST_F(JobAccountingTest, TheLiveRecordMakesTheRow) {
  JobAccounting accounting = Accounting();
  // With a session price table, the live record supplies every field, priced as 4 pages times 2
  // copies at ColorPrice(3).
  ASSERT_TRUE(accounting.RecordJob(Live(), Snapshot(), kSessionPrinter));
  auto job = OnlyJob();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->jobId, 31);
  EXPECT_EQ(job->document, "live title");
  EXPECT_EQ(job->owner, "ann.lee");
  EXPECT_EQ(job->machine, "PC-LIVE");
  EXPECT_EQ(job->printer, kSessionPrinter);
  EXPECT_EQ(job->pages, 4);
  EXPECT_EQ(job->size, 9000);
  EXPECT_EQ(job->cost, 8 * ColorPrice(3));
  EXPECT_EQ(job->copies, 2);
  EXPECT_TRUE(job->color);
  EXPECT_EQ(job->paper, 9);
  // The time is the clock's reading, not the live record's Submitted stamp.
  EXPECT_DOUBLE_EQ(job->when, ToAutomationDate(moment_));
  // Exactly one price lookup is made, for the job's printer.
  EXPECT_EQ(askedFor_, std::vector<int>{kSessionPrinter});
}

TEST_F(JobAccountingTest, PagesAreTheLargerOfTotalAndPrinted) {
  struct Case {
    uint32_t total;
    uint32_t printed;
    std::int64_t pages;
  };
  // The last case carries the full 32-bit range into the 64-bit page count without wrapping.
  const Case cases[] = {{3, 5, 5}, {7, 2, 7}, {0, 0, 0}, {4, 4, 4}, {0, 4294967295u, 4294967295}};
  JobAccounting accounting = Accounting();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + " total, " + std::to_string(c.printed) + " printed");
    platform::JobInfo2 live = Live();
    live.TotalPages = c.total;
    live.PagesPrinted = c.printed;
    ASSERT_TRUE(accounting.RecordJob(live, Snapshot(), kSessionPrinter));
    // Each pass appends a row, so the latest one is back().
    StoredJob job = Jobs().back();
    EXPECT_EQ(job.pages, c.pages);
    // The cost follows the chosen page count; for example, 5 pages at 2 copies cost 10 times
    // ColorPrice(3).
    EXPECT_EQ(job.cost, ColorPrice(3) * c.pages * 2);
  }
}

TEST_F(JobAccountingTest, EmptyLiveStringsAreTakenFromTheSnapshot) {
  struct Case {
    const char* what;
    bool document;
    bool user;
    bool machine;
  };
  const Case cases[] = {
      {"no title", true, false, false},
      {"no user", false, true, false},
      {"no computer", false, false, true},
      {"nothing", true, true, true},
  };
  JobAccounting accounting = Accounting();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::JobInfo2 live = Live();
    // Each flag empties one live string. The stored value must then be the snapshot's, normalised
    // the same way ("Bob" becomes "bob", "pc-snap" becomes "PC-SNAP").
    if (c.document) live.Document.clear();
    if (c.user) live.UserName.clear();
    if (c.machine) live.MachineName.clear();
    ASSERT_TRUE(accounting.RecordJob(live, Snapshot(), kSessionPrinter));
    StoredJob job = Jobs().back();
    EXPECT_EQ(job.document, c.document ? "snapshot title" : "live title");
    EXPECT_EQ(job.owner, c.user ? "bob" : "ann.lee");
    EXPECT_EQ(job.machine, c.machine ? "PC-SNAP" : "PC-LIVE");
    // only strings are filled in: the numbers stay the live record's
    EXPECT_EQ(job.jobId, 31);
    EXPECT_EQ(job.size, 9000);
  }
}

TEST_F(JobAccountingTest, WithoutDevModeTheSnapshotGivesPaperCopiesAndColour) {
  platform::JobInfo2 live = Live();
  // Without a devmode the live record has no paper, copies or colour, so those come from the
  // snapshot.
  live.devMode.reset();
  monitor::TDBJobInfo2 snapshot = Snapshot();
  snapshot.PaperSize = 8;  // A3, format index 12
  snapshot.Copies = 3;
  snapshot.Color = 2;
  snapshot.ColorText = "Color";
  snapshot.Duplex = 3;
  ASSERT_TRUE(Accounting().RecordJob(live, snapshot, kSessionPrinter));
  auto job = OnlyJob();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->paper, 8);
  EXPECT_EQ(job->copies, 3);
  EXPECT_TRUE(job->color);
  EXPECT_EQ(job->pages, 4);  // still the live record's
  // 4 live pages times 3 snapshot copies makes 12, at the colour price of format index 12.
  EXPECT_EQ(job->cost, 12 * ColorPrice(12));
  EXPECT_EQ(job->jobId, 31);
}

TEST_F(JobAccountingTest, OnlyTheExactTextColorMarksAColourJob) {
  struct Case {
    const char* text;
    bool color;
  };
  // The match is case-sensitive and untrimmed. Color is set to 2 in every case, so the numeric
  // code is shown not to decide.
  const Case cases[] = {{"Color", true}, {"color", false}, {"COLOR", false}, {"Color ", false},
                        {"B&W", false},  {"N/A", false},   {"", false}};
  JobAccounting accounting = Accounting();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    platform::JobInfo2 live = Live();
    live.devMode.reset();
    monitor::TDBJobInfo2 snapshot = Snapshot();
    snapshot.ColorText = c.text;
    snapshot.Color = 2;
    ASSERT_TRUE(accounting.RecordJob(live, snapshot, kSessionPrinter));
    EXPECT_EQ(Jobs().back().color, c.color);
    // The snapshot path must judge colour the same way.
    ASSERT_TRUE(accounting.RecordJobFromSnapshot(live, snapshot, kSessionPrinter));
    EXPECT_EQ(Jobs().back().color, c.color);
  }
}

TEST_F(JobAccountingTest, OwnersAndMachinesAreFoundOrCreatedInTheirNameForms) {
  JobAccounting accounting = Accounting();
  // The same user and machine are written in another case and with a UNC prefix. Both writes must
  // resolve to one stored owner and one machine.
  platform::JobInfo2 first = Live();
  first.UserName = "Ann.Lee";
  first.MachineName = "\\\\Pc-7";
  platform::JobInfo2 second = Live();
  second.UserName = "ANN.LEE";
  second.MachineName = "PC-7";
  ASSERT_TRUE(accounting.RecordJob(first, Snapshot(), kSessionPrinter));
  ASSERT_TRUE(accounting.RecordJob(second, Snapshot(), kSessionPrinter));
  std::vector<StoredJob> jobs = Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].owner, "ann.lee");
  EXPECT_EQ(jobs[0].machine, "PC-7");
  EXPECT_GT(jobs[0].ownerId, 0);
  EXPECT_GT(jobs[0].machineId, 0);
  EXPECT_EQ(jobs[1].ownerId, jobs[0].ownerId);
  EXPECT_EQ(jobs[1].machineId, jobs[0].machineId);
  EXPECT_EQ(module_.OwnerCount(), 1);
  store::OwnerRecord owner;
  ASSERT_TRUE(module_.ReadOwner("ann.lee", owner));
  // The group comes from the directory domain set in SetUp.
  EXPECT_EQ(owner.GroupName, "CORP");
}

TEST_F(JobAccountingTest, TheMomentIsTheClocksNotTheSubmission) {
  JobAccounting accounting = Accounting();
  ASSERT_TRUE(accounting.RecordJob(Live(), Snapshot(), kSessionPrinter));
  // Advancing the clock between writes shows that each row takes the clock's reading at the moment
  // it is written.
  clock_.Advance(minutes(90));
  ASSERT_TRUE(accounting.RecordJobFromSnapshot(Live(), Snapshot(), kSessionPrinter));
  std::vector<StoredJob> jobs = Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_DOUBLE_EQ(jobs[0].when, ToAutomationDate(moment_));
  EXPECT_DOUBLE_EQ(jobs[1].when, ToAutomationDate(moment_ + minutes(90)));
}

TEST_F(JobAccountingTest, WithoutASessionTheSnapshotIsRecordedAtTheStoredPrices) {
  // Accounting() gives printer 9 no session table, so the stored prices apply.
  constexpr int kNoSession = 9;
  // the printer's own price for Letter, which the snapshot's job used
  module_.SetPrice(-1, kNoSession, false, M(0.5), M(2), 1);
  // Without a session, RecordJob stores the snapshot rather than the live record: id 30, the
  // snapshot's strings and the snapshot's counts.
  ASSERT_TRUE(Accounting().RecordJob(Live(), Snapshot(), kNoSession));
  auto job = OnlyJob();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->jobId, 30);
  EXPECT_EQ(job->document, "snapshot title");
  EXPECT_EQ(job->owner, "bob");
  EXPECT_EQ(job->machine, "PC-SNAP");
  EXPECT_EQ(job->printer, kNoSession);
  EXPECT_EQ(job->pages, 6);
  EXPECT_EQ(job->size, 7000);
  EXPECT_EQ(job->copies, 3);
  EXPECT_EQ(job->paper, 1);
  EXPECT_FALSE(job->color);
  // 6 pages times 3 copies makes 18, each at 0.5.
  EXPECT_EQ(job->cost, 18 * M(0.5));
}

TEST_F(JobAccountingTest, WithoutASessionAGroupsPricesApply) {
  // Creates a printer in the group "Laser", so a price can be set on the group alone.
  const int printer = module_.FindOrCreatePrinter("Colour floor", "Laser");
  ASSERT_GT(printer, 0);
  const int group = module_.PrinterGroupIdOfPrinter("Laser");
  ASSERT_GT(group, 0);
  // A group-level price (printer -1). The snapshot job is charged 18 times 0.25.
  module_.SetPrice(group, -1, false, M(0.25), M(1), 1);
  ASSERT_TRUE(Accounting().RecordJobFromSnapshot(Live(), Snapshot(), printer));
  auto job = OnlyJob();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->cost, 18 * M(0.25));
}

TEST_F(JobAccountingTest, TheSnapshotMakesTheRowWithLiveStringsFillingIn) {
  JobAccounting accounting = Accounting();
  ASSERT_TRUE(accounting.RecordJobFromSnapshot(Live(), Snapshot(), kSessionPrinter));
  monitor::TDBJobInfo2 blank = Snapshot();
  blank.Document.clear();
  blank.UserName.clear();
  blank.MachineName.clear();
  // Paper code 0 is outside the catalogue, so the flat one-unit price applies.
  blank.PaperSize = 0;  // an unknown paper: one unit of index 1
  ASSERT_TRUE(accounting.RecordJobFromSnapshot(Live(), blank, kSessionPrinter));

  std::vector<StoredJob> jobs = Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].jobId, 30);
  EXPECT_EQ(jobs[0].document, "snapshot title");
  EXPECT_EQ(jobs[0].owner, "bob");
  EXPECT_EQ(jobs[0].machine, "PC-SNAP");
  EXPECT_EQ(jobs[0].pages, 6);
  EXPECT_EQ(jobs[0].size, 7000);
  // The snapshot path also uses the session's table when there is one: paper 1 is format index 1,
  // charged 18 times SinglePrice(1).
  EXPECT_EQ(jobs[0].cost, 18 * SinglePrice(1));  // the session's table
  EXPECT_EQ(jobs[0].copies, 3);
  EXPECT_EQ(jobs[0].paper, 1);
  EXPECT_FALSE(jobs[0].color);

  EXPECT_EQ(jobs[1].document, "live title");
  EXPECT_EQ(jobs[1].owner, "ann.lee");
  EXPECT_EQ(jobs[1].machine, "PC-LIVE");
  // Paper code 0 is stored as given, and the cost is one flat unit despite 6 pages and 3 copies.
  EXPECT_EQ(jobs[1].paper, 0);
  EXPECT_EQ(jobs[1].cost, SinglePrice(1));
}

TEST_F(JobAccountingTest, AClosedDatabaseRecordsNothing) {
  JobAccounting accounting = Accounting();
  // Closing after construction means every write below must fail and leave nothing behind.
  module_.Close();
  EXPECT_FALSE(accounting.RecordJob(Live(), Snapshot(), kSessionPrinter));
  // Printer 77 has no session table, so this covers the stored-price path too.
  EXPECT_FALSE(accounting.RecordJob(Live(), Snapshot(), 77));
  EXPECT_FALSE(accounting.RecordJobFromSnapshot(Live(), Snapshot(), kSessionPrinter));
  std::string error;
  ASSERT_TRUE(module_.Open(path_, error)) << error;
  EXPECT_TRUE(Jobs().empty());
  EXPECT_EQ(module_.OwnerCount(), 0);
  // the lock was given back each time
  EXPECT_TRUE(module_.JobsLock.try_lock());
  module_.JobsLock.unlock();
}

// A clock that, when read, asks another thread whether JobsLock is free.
class LockProbingClock final : public platform::Clock {
 public:
  // Holds a reference, so the probed mutex must outlive the clock.
  explicit LockProbingClock(std::mutex& probed) : probed_(probed) {}
  std::chrono::system_clock::time_point Now() override {
    // The probe runs on a new thread because calling try_lock on a std::mutex the calling thread
    // already owns is undefined. join() waits, so the counters are updated before Now returns.
    std::thread([this] {
      if (probed_.try_lock()) {
        probed_.unlock();
      } else {
        heldReadings_ += 1;
      }
    }).join();
    readings_ += 1;
    // Returns the epoch time point; the times written here are not checked.
    return {};
  }
  std::chrono::steady_clock::time_point SteadyNow() override { return {}; }
  // Counts every reading; heldReadings_ counts those taken while some thread held the mutex.
  int readings_ = 0;
  int heldReadings_ = 0;

 private:
  std::mutex& probed_;
};

TEST_F(JobAccountingTest, RowsAreWrittenUnderJobsLock) {
  LockProbingClock probe(module_.JobsLock);
  // This lookup returns a table for every printer, so both writes are priced from it.
  JobAccounting accounting(module_, probe, [](int) { return std::optional<store::PriceTable>(IndexedPrices()); });
  ASSERT_TRUE(accounting.RecordJob(Live(), Snapshot(), kSessionPrinter));
  ASSERT_TRUE(accounting.RecordJobFromSnapshot(Live(), Snapshot(), kSessionPrinter));
  // One clock reading per row written.
  EXPECT_EQ(probe.readings_, 2);
  // Every reading found JobsLock held, so the moment is taken inside the locked section.
  EXPECT_EQ(probe.heldReadings_, probe.readings_);
  EXPECT_EQ(Jobs().size(), 2u);
}

// ---- exactly once ------------------------------------------------------------

TEST_F(JobAccountingTest, AJobHandedOverAgainByAnyPathKeepsItsOneRowAndIsLoggedOnce) {
  std::vector<std::string> logs;
  // Captures module log lines so the refusal message can be checked.
  module_.SetLogSink([&](const std::string& line) { logs.push_back(line); });
  JobAccounting accounting = Accounting();
  const platform::JobInfo2 live = Live();
  monitor::TDBJobInfo2 snapshot = Snapshot();
  // the snapshot of the same job carries the same id and moment
  snapshot.JobId = live.JobId;
  snapshot.Submitted = live.Submitted;
  // IsAccounted gives false before the first write and true after it.
  EXPECT_EQ(accounting.IsAccounted(kSessionPrinter, live.JobId, live.Submitted), std::optional<bool>(false));
  ASSERT_TRUE(accounting.RecordJob(live, snapshot, kSessionPrinter));
  EXPECT_EQ(accounting.IsAccounted(kSessionPrinter, live.JobId, live.Submitted), std::optional<bool>(true));

  struct Case {
    const char* path;
    std::function<bool()> write;
  };
  // Each path that could write the same job again.
  const Case cases[] = {
      {"live again", [&] { return accounting.RecordJob(live, snapshot, kSessionPrinter); }},
      {"snapshot", [&] { return accounting.RecordJobFromSnapshot(live, snapshot, kSessionPrinter); }},
      {"history", [&] { return accounting.RecordFinishedJob(live, snapshot, kSessionPrinter, moment_ + hours(1)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Cleared so that each path's single log line is counted on its own.
    logs.clear();
    // the job has its row: the caller is done with it
    EXPECT_TRUE(c.write());
    EXPECT_EQ(Jobs().size(), 1u);
    ASSERT_EQ(logs.size(), 1u);
    // rfind at position 0 is a prefix test; the line goes on after the dash.
    EXPECT_EQ(logs[0].rfind("Job 31 of printer 5 was accounted already; the second write was refused - ", 0), 0u)
        << logs[0];
  }
  // the same id submitted at another moment, or on another printer, is another job
  platform::JobInfo2 later = live;
  // Changing only the seconds of Submitted gives a new identity, and so does the next printer id.
  later.Submitted.second += 1;
  EXPECT_TRUE(accounting.RecordJob(later, snapshot, kSessionPrinter));
  EXPECT_TRUE(accounting.RecordJob(live, snapshot, kSessionPrinter + 1));
  EXPECT_EQ(Jobs().size(), 3u);
}

TEST_F(JobAccountingTest, AJobKnownFromTheHistoryIsPrintedWhenItLeftTheQueue) {
  JobAccounting accounting = Accounting();
  const auto finished = moment_ - minutes(90);
  // The row's time is the given finish moment, 90 minutes before the clock. The live record and
  // the session prices decide the rest.
  ASSERT_TRUE(accounting.RecordFinishedJob(Live(), Snapshot(), kSessionPrinter, finished));
  auto job = OnlyJob();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->document, "live title");
  EXPECT_EQ(job->cost, 8 * ColorPrice(3));
  EXPECT_DOUBLE_EQ(job->when, ToAutomationDate(finished));
}

TEST_F(JobAccountingTest, AWriteThatFailsHalfwayLeavesNoMarkAndSucceedsWhenTriedAgain) {
  std::string error;
  // A second writable connection to the same file installs and drops the trigger outside the
  // module.
  auto other = store::Connection::Open(path_, store::OpenMode::kReadWrite, error);
  ASSERT_TRUE(other) << error;
  // the Jobs row fails after the job's exactly-once record was written in the same transaction
  ASSERT_TRUE(other->Exec("CREATE TRIGGER full BEFORE INSERT ON Jobs BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  JobAccounting accounting = Accounting();
  const platform::JobInfo2 live = Live();
  // The trigger aborts the Jobs insert, so the write reports failure.
  EXPECT_FALSE(accounting.RecordJob(live, Snapshot(), kSessionPrinter));
  EXPECT_TRUE(Jobs().empty());
  // The exactly-once mark written earlier in the same transaction was rolled back with it, so the
  // job does not count as accounted.
  EXPECT_EQ(accounting.IsAccounted(kSessionPrinter, live.JobId, live.Submitted), std::optional<bool>(false));
  ASSERT_TRUE(other->Exec("DROP TRIGGER full"));
  // Once the trigger is gone, the same job is written and marked.
  EXPECT_TRUE(accounting.RecordJob(live, Snapshot(), kSessionPrinter));
  EXPECT_EQ(Jobs().size(), 1u);
  EXPECT_EQ(accounting.IsAccounted(kSessionPrinter, live.JobId, live.Submitted), std::optional<bool>(true));
}

}  // namespace
}  // namespace vpas::engine
