// The dataset providers on a seeded database: -1 filters against totals computed here, orderings, literal searches, readers that let go.
#include "server/store/datasets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "server/store/schema.h"
#include "tests/support/temp_dir.h"

namespace vpas::store {
namespace {

// One seeded job, as the test knows it independently of SQL.
struct SeedJob {
  int owner;
  int printer;
  int machine;
  int pages;
  double cost;
  double date;
  std::string document;
  bool color;
};

// These tables mirror the lookup rows that SetUp inserts. Each is indexed by row ID, so slot 0 is
// an unused placeholder and an ID reads its name directly. An owner's group is kOwnerGroup[owner],
// which makes alice and bob Staff and carol Guests. Change them together with the INSERTs, or the
// totals computed here will diverge from the database.
constexpr const char* kOwnerNames[] = {"", "alice", "bob", "carol"};
constexpr int kOwnerGroup[] = {0, 1, 1, 2};
constexpr const char* kGroupNames[] = {"", "Staff", "Guests"};
constexpr const char* kPrinterNames[] = {"", "P1", "P2", "P3"};
// These are the IDPrnGroup values of P1, P2 and P3. The filters use only these IDs, so the printer
// group names are not mirrored.
constexpr int kPrinterGroup[] = {0, 1, 1, 2};
constexpr const char* kMachineNames[] = {"", "PC1", "PC2"};
// The first seeded day. Every date in these tests is this value plus an offset in days, including
// Day(n) below.
constexpr double kFirstDay = 45000.0;
// Each owner gets 10 of the 30 seeded jobs, and so does each printer. The seeded pages sum to 465.
constexpr int kJobCount = 30;

// Everything in a job is derived from its index i. For example, i = 7 gives owner 2 (bob), printer
// 1 + (7/3)%3 = 3, machine 2, 8 pages, cost 2.0, date kFirstDay + 7.5, the title "aXb.txt" and no
// color. The printer changes only every three jobs, so owners and printers do not move in
// lockstep.
std::vector<SeedJob> SeedJobs() {
  // Each title recurs every sixth job, so five times. Read as LIKE patterns, "%100%%" would also
  // match the "1000" title and "a_b" would also match "aXb.txt". The search test therefore tells a
  // literal match from a wildcard one.
  const char* titles[] = {"report 100% final", "report 1000 copies", "a_b.txt", "aXb.txt", "Mixed CASE Title",
                          "back\\slash"};
  std::vector<SeedJob> jobs;
  for (int i = 0; i < kJobCount; ++i) {
    jobs.push_back({1 + i % 3, 1 + (i / 3) % 3, 1 + i % 2, i + 1, (i + 1) * 0.25, kFirstDay + i + 0.5,
                    titles[i % 6], i % 4 == 0});
  }
  return jobs;
}

// Keeps the header's field names and every row as text, so the cases can compare against totals
// they compute themselves.
class CollectingSink final : public DatasetSink {
 public:
  bool Header(std::span<const DatasetField> fields) override {
    for (const DatasetField& field : fields) names.emplace_back(field.name);
    return true;
  }
  bool Row(const Statement& row) override {
    std::vector<std::string> cells;
    // The cells are copied out during the call because the provider steps the same Statement again
    // for the next row.
    for (int i = 0; i < row.ColumnCount(); ++i) cells.push_back(row.ColumnText(i));
    rows.push_back(std::move(cells));
    // Without onRow every row is accepted. With it, returning false makes the provider stop, and
    // RunDataset then answers kStopped.
    return !onRow || onRow();
  }
  // Returns -1 when the provider has no such field. The grouped test relies on this to skip Cost
  // for providers that do not report it.
  int Column(std::string_view name) const {
    auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? -1 : static_cast<int>(it - names.begin());
  }

  std::vector<std::string> names;
  std::vector<std::vector<std::string>> rows;
  std::function<bool()> onRow;
};

// Every test gets a fresh temporary directory and database. The members are initialised in
// declaration order: path_ from dir_, then reader_ from path_. So reader_ must stay declared after
// path_.
class DatasetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // This connection seeds the data and, in some tests, writes while a reader is streaming.
    writer_ = OpenAccountingDatabase(path_, error);
    ASSERT_NE(writer_, nullptr) << error;
    // The IDs match the mirror tables above. PrnGroups 1 and 2 are the groups in kPrinterGroup.
    ASSERT_TRUE(writer_->Exec(
        "INSERT INTO PrnGroups VALUES (1, 'Office', 0), (2, 'Lab', 0);"
        "INSERT INTO Printers (ID_Printer, PrinterName, IDPrnGroup, Properties) VALUES "
        "(1, 'P1', 1, 1), (2, 'P2', 1, 1), (3, 'P3', 2, 1);"
        "INSERT INTO Groups (ID_Group, GroupName, Properties) VALUES (1, 'Staff', 0), (2, 'Guests', 0);"
        "INSERT INTO Owners (ID_Owner, OwnerName, ID_Group) VALUES (1, 'alice', 1), (2, 'bob', 1), (3, 'carol', 2);"
        "INSERT INTO Machines VALUES (1, 'PC1', 0), (2, 'PC2', 0);"))
        << writer_->error();
    // One prepared insert is reused for every job. Reset after each Step lets it be bound again.
    // Copies and PaperFormat are the same for all seeded jobs.
    Statement insert = writer_->Prepare(
        "INSERT INTO Jobs (Document, Owner, Machine, Printer, PrintPages, PrintDateTime, Cost, Copies, Color, "
        "PaperFormat) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, ?8, 9)");
    for (const SeedJob& job : jobs_) {
      insert.BindText(1, job.document);
      insert.BindInt(2, job.owner);
      insert.BindInt(3, job.machine);
      insert.BindInt(4, job.printer);
      insert.BindInt(5, job.pages);
      insert.BindDouble(6, job.date);
      insert.BindDouble(7, job.cost);
      insert.BindInt(8, job.color ? 1 : 0);
      ASSERT_EQ(insert.Step(), StepResult::kDone) << insert.error();
      insert.Reset();
    }
  }

  // Each call takes its own lease, which returns the connection to the pool only when Run returns.
  // By then every statement of RunDataset is destroyed, as a Lease requires.
  DatasetOutcome Run(std::string_view name, std::vector<DatasetValue> params, CollectingSink& sink) {
    std::string error;
    DatasetReader::Lease lease = reader_.Acquire(error);
    EXPECT_TRUE(lease) << error;
    // Answers kFailed instead of dereferencing an empty lease, so the caller's comparison with
    // kDone fails visibly.
    if (!lease) return DatasetOutcome::kFailed;
    // The provider's error goes into error_ so that failing assertions can print it.
    const DatasetOutcome outcome = RunDataset(*lease.get(), name, params, sink, error_);
    return outcome;
  }

  int JobsRows() {
    Statement count = writer_->Prepare("SELECT count(*) FROM Jobs");
    // Counts through the writer, so rows committed during a stream are seen. Answers -1 if no row
    // comes back.
    return count.Step() == StepResult::kRow ? count.ColumnInt(0) : -1;
  }

  vpas::testing::TempDir dir_{"datasets"};
  std::string path_ = dir_ / "db.sqlite";
  std::unique_ptr<Connection> writer_;
  DatasetReader reader_{path_};
  std::vector<SeedJob> jobs_ = SeedJobs();
  std::string error_;
};

using Params = std::vector<DatasetValue>;
// An integer -1 drops that filter's condition.
const DatasetValue kAll = std::int64_t{-1};
// A date of -1.0 has integer part -1, so it drops its date condition.
const DatasetValue kNoDate = -1.0;

// Wraps the value as int64 so the variant holds the integer alternative. Day gives the double that
// a date filter expects.
DatasetValue Id(int id) { return std::int64_t{id}; }
DatasetValue Day(int offset) { return kFirstDay + offset; }

// Each grouped statistic with -1 filters in every combination the table
// names: its rows must be exactly the sums over the seeded jobs that pass
// the same filters, grouped by the same name.
TEST_F(DatasetsTest, GroupedStatisticsMatchTotalsComputedFromTheSeed) {
  using Key = std::function<std::string(const SeedJob&)>;
  const Key byOwner = [](const SeedJob& j) { return kOwnerNames[j.owner]; };
  const Key byGroup = [](const SeedJob& j) { return kGroupNames[kOwnerGroup[j.owner]]; };
  const Key byPrinter = [](const SeedJob& j) { return kPrinterNames[j.printer]; };
  const Key byMachine = [](const SeedJob& j) { return kMachineNames[j.machine]; };
  // Inclusive at both ends. Jobs sit at midday, so inDays(j, 3, 20) keeps i = 3..19: the job at
  // kFirstDay + 20.5 is past the end.
  const auto inDays = [](const SeedJob& j, int from, int to) {
    return j.date >= kFirstDay + from && j.date <= kFirstDay + to;
  };
  // The params follow each provider's contract order. For dqryStByUsers that is printer, owner
  // group, from, to, printer group. In the first case the begin date is -1 and the expectation
  // keeps every job, so the end Day(5) alone narrows nothing. The empty list counts as all values
  // not given.
  const struct {
    const char* dataset;
    Params params;
    Key key;
    const char* keyField;
    std::function<bool(const SeedJob&)> passes;
  } cases[] = {
      {"dqryStByUsers", {kAll, kAll, kNoDate, Day(5), kAll}, byOwner, "OwnerName", [](const SeedJob&) { return true; }},
      {"dqryStByUsers",
       {kAll, Id(1), kNoDate, kNoDate, kAll},
       byOwner,
       "OwnerName",
       [](const SeedJob& j) { return kOwnerGroup[j.owner] == 1; }},
      {"dqryStByUsers",
       {Id(2), kAll, Day(3), Day(20), kAll},
       byOwner,
       "OwnerName",
       [&](const SeedJob& j) { return j.printer == 2 && inDays(j, 3, 20); }},
      {"dqryStByUsers",
       {kAll, Id(2), kNoDate, kNoDate, Id(1)},
       byOwner,
       "OwnerName",
       [](const SeedJob& j) { return kOwnerGroup[j.owner] == 2 && kPrinterGroup[j.printer] == 1; }},
      {"dqryStByUsers", {}, byOwner, "OwnerName", [](const SeedJob&) { return true; }},
      {"dqryStByGroups",
       {kAll, kNoDate, kNoDate, kAll, kAll},
       byGroup,
       "GroupName",
       [](const SeedJob&) { return true; }},
      {"dqryStByGroups",
       {kAll, Day(0), Day(9), kAll, Id(1)},
       byGroup,
       "GroupName",
       [&](const SeedJob& j) { return kOwnerGroup[j.owner] == 1 && inDays(j, 0, 9); }},
      {"dqryStByGroups",
       {Id(3), kNoDate, kNoDate, Id(2), kAll},
       byGroup,
       "GroupName",
       [](const SeedJob& j) { return j.printer == 3; }},
      {"dqryStByPrinters",
       {kAll, kNoDate, kNoDate, kAll},
       byPrinter,
       "PrinterName",
       [](const SeedJob&) { return true; }},
      {"dqryStByPrinters",
       {kAll, Day(10), Day(29), Id(1)},
       byPrinter,
       "PrinterName",
       [&](const SeedJob& j) { return kPrinterGroup[j.printer] == 1 && inDays(j, 10, 29); }},
      {"dqryStByMachines", {kAll, kNoDate, kNoDate}, byMachine, "MachineName", [](const SeedJob&) { return true; }},
      {"dqryStByMachines",
       {Id(1), Day(0), Day(14)},
       byMachine,
       "MachineName",
       [&](const SeedJob& j) { return j.printer == 1 && inDays(j, 0, 14); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dataset) + " case with " + std::to_string(c.params.size()) + " values");
    // Maps a group name to its page sum and cost sum, over the jobs that pass the same filters as
    // the provider.
    std::map<std::string, std::pair<double, double>> expected;
    for (const SeedJob& job : jobs_) {
      if (!c.passes(job)) continue;
      expected[c.key(job)].first += job.pages;
      expected[c.key(job)].second += job.cost;
    }
    CollectingSink sink;
    ASSERT_EQ(Run(c.dataset, c.params, sink), DatasetOutcome::kDone) << error_;
    const int key = sink.Column(c.keyField);
    const int pages = sink.Column("Documents");
    const int cost = sink.Column("Cost");
    std::map<std::string, std::pair<double, double>> actual;
    for (const auto& row : sink.rows) {
      // Rows are keyed by name, so their order does not matter. When the provider has no Cost
      // field the actual cost reads 0, and the next step zeroes the expected one to match.
      actual[row[key]] = {std::stod(row[pages]), cost < 0 ? 0.0 : std::stod(row[cost])};
    }
    if (cost < 0) {
      for (auto& [name, sums] : expected) sums.second = 0.0;
    }
    // Equal sizes also mean the provider lists no group whose filtered jobs are none.
    EXPECT_EQ(actual.size(), expected.size());
    for (const auto& [name, sums] : expected) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(actual.contains(name));
      // Page sums are whole numbers and must match exactly. Costs are compared with a tolerance.
      EXPECT_DOUBLE_EQ(actual[name].first, sums.first);
      EXPECT_NEAR(actual[name].second, sums.second, 1e-9);
    }
  }
}

// The one-row sums: the activity charts and the day total, and a range
// without jobs that still answers one row of zeros.
TEST_F(DatasetsTest, ActivityAndDayTotalsAreOneRowAndZeroWhenEmpty) {
  // For dqryStByActivity the params are from, to, printer, printer group. For dqryStByActivityUsr
  // they are from, to, owner, owner group. dqryStByDay takes only a begin: Day(20) keeps i =
  // 20..29, which is 21 + ... + 30 = 255 pages.
  const struct {
    const char* dataset;
    Params params;
    std::function<bool(const SeedJob&)> passes;
  } cases[] = {
      {"dqryStByActivity", {Day(0), Day(30), kAll, kAll}, [](const SeedJob&) { return true; }},
      {"dqryStByActivity",
       {Day(0), Day(30), kAll, Id(2)},
       [](const SeedJob& j) { return kPrinterGroup[j.printer] == 2; }},
      {"dqryStByActivity",
       {Day(5), Day(7), Id(2), kAll},
       [](const SeedJob& j) { return j.printer == 2 && j.date >= kFirstDay + 5 && j.date <= kFirstDay + 7; }},
      {"dqryStByActivityUsr", {Day(0), Day(30), Id(3), kAll}, [](const SeedJob& j) { return j.owner == 3; }},
      {"dqryStByActivityUsr",
       {Day(0), Day(30), kAll, Id(1)},
       [](const SeedJob& j) { return kOwnerGroup[j.owner] == 1; }},
      {"dqryStByActivity", {Day(100), Day(200), kAll, kAll}, [](const SeedJob&) { return false; }},
      {"dqryStByDay", {Day(20)}, [](const SeedJob& j) { return j.date >= kFirstDay + 20; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dataset);
    double pages = 0, cost = 0;
    for (const SeedJob& job : jobs_) {
      if (c.passes(job)) {
        pages += job.pages;
        cost += job.cost;
      }
    }
    CollectingSink sink;
    ASSERT_EQ(Run(c.dataset, c.params, sink), DatasetOutcome::kDone) << error_;
    // Exactly one row is expected even for the range Day(100)..Day(200), which holds no jobs; its
    // sums must read 0.
    ASSERT_EQ(sink.rows.size(), 1u);
    EXPECT_DOUBLE_EQ(std::stod(sink.rows[0][0]), pages);
    // Cost is checked only when the provider gives a second column.
    if (sink.rows[0].size() > 1) {
      EXPECT_NEAR(std::stod(sink.rows[0][1]), cost, 1e-9);
    }
  }
}

// A range is summed from whole months, whole days and the jobs at its ends,
// and the user totals leave out the jobs of printers that their joins drop.
// For ends anywhere in a day, on its first instant, inside one day, across
// months or open, every sum must be that of the jobs themselves.
TEST_F(DatasetsTest, RangeTotalsAreExactWhereverTheRangeBeginsAndEnds) {
  // Printer 4 points at PrnGroups row 9, which does not exist. The expectations below treat its
  // jobs as dropped by the joins through printer groups but kept by the activity sum.
  ASSERT_TRUE(writer_->Exec("INSERT INTO Printers (ID_Printer, PrinterName, IDPrnGroup, Properties) "
                            "VALUES (4, 'P4', 9, 1)"));  // its group is gone
  // Expectations are computed over this copy, which holds the seed plus every job added below.
  std::vector<SeedJob> jobs = jobs_;
  Statement insert = writer_->Prepare(
      "INSERT INTO Jobs (Owner, Machine, Printer, PrintPages, PrintDateTime, Cost) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  const auto add = [&](const SeedJob& job) {
    insert.BindInt(1, job.owner);
    insert.BindInt(2, job.machine);
    // A printer of 0 is stored as NULL, so the job has no printer at all.
    if (job.printer == 0) {
      insert.BindNull(3);
    } else {
      insert.BindInt(3, job.printer);
    }
    insert.BindInt(4, job.pages);
    insert.BindDouble(5, job.date);
    insert.BindDouble(6, job.cost);
    ASSERT_EQ(insert.Step(), StepResult::kDone) << insert.error();
    insert.Reset();
    jobs.push_back(job);
  };
  int n = 0;
  // Days 40..45 each get three jobs: at the first instant, inside the day, and just before
  // midnight. That is 18 jobs, n = 1..18.
  for (int day = 40; day <= 45; ++day) {
    for (double time : {0.0, 0.3, 0.999999}) {
      ++n;
      add({1 + n % 3, 1 + n % 3, 1 + n % 2, n, n * 0.1, kFirstDay + day + time, "", false});
    }
  }
  // Every fifth day over some months, on listed printers and on three the joins drop.
  constexpr int kPrinterOf[] = {1, 2, 3, 4, 99, 0};
  for (int day = 50; day <= 200; day += 5) {
    ++n;
    add({1 + n % 3, kPrinterOf[n % 6], 1 + n % 2, n, n * 0.05, kFirstDay + day + 0.4, "", false});
  }

  // The printers that the grouped statistics keep, going by their expectations.
  const auto listed = [](const SeedJob& j) { return j.printer >= 1 && j.printer <= 3; };
  // The printers that dqryStByActivity keeps, which includes ungrouped printer 4.
  const auto inPrinters = [](const SeedJob& j) { return j.printer >= 1 && j.printer <= 4; };
  // And two before 1899.
  add({2, 1, 1, 7, 0.3, -10.25, "", false});
  add({3, 2, 2, 8, 0.4, -0.5, "", false});

  std::vector<std::pair<double, double>> ranges;
  // Offsets from kFirstDay. The ranges include ends that land exactly on job instants (such as
  // 41.0 or 45.0), a reversed range (45.5 to 44.5) that must match nothing, and spans of several
  // months.
  for (const auto& [from, to] : std::initializer_list<std::pair<double, double>>{
           {40.0, 45.0}, {40.3, 44.999999}, {40.5, 40.6}, {41.0, 41.0}, {39.9, 46.2}, {42.3, 42.3},
           {-5.0, 300.0}, {45.5, 44.5}, {38.2, 150.7}, {45.0, 200.0}, {66.0, 126.0}, {75.9, 160.1}}) {
    ranges.emplace_back(kFirstDay + from, kFirstDay + to);
  }
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  // These ranges use infinities, ±1e20 and negative bounds. All are bound as ordinary double
  // parameters.
  ranges.insert(ranges.end(), {{-kInfinity, kInfinity}, {-1e20, 1e20}, {-20.6, -0.1}, {-10.25, kFirstDay + 42.7},
                               {-0.5, -0.5}, {-kInfinity, -1.0}});
  for (const auto& [from, to] : ranges) {
    SCOPED_TRACE(std::to_string(from) + " .. " + std::to_string(to));
    const DatasetValue b = from, e = to;
    std::map<std::string, double> printerPages, machinePages, ownerPages, groupPages;
    // printerSide and printerCost are for dqryStByActivity, ownerSide is for dqryStByActivityUsr,
    // and pagesSince is for dqryStByDay.
    double printerSide = 0, printerCost = 0, ownerSide = 0, pagesSince = 0;
    for (const SeedJob& job : jobs) {
      // dqryStByDay has only a begin, so this is counted before the end of the range is checked.
      if (job.date >= from) pagesSince += job.pages;
      if (job.date < from || job.date > to) continue;
      if (listed(job)) {
        printerPages[kPrinterNames[job.printer]] += job.pages;
        ownerPages[kOwnerNames[job.owner]] += job.pages;
        groupPages[kGroupNames[kOwnerGroup[job.owner]]] += job.pages;
      }
      // Machines are counted for every job, whatever its printer.
      machinePages[kMachineNames[job.machine]] += job.pages;
      if (inPrinters(job)) {
        printerSide += job.pages;
        printerCost += job.cost;
      }
      // The activity-by-user sum is expected to include every job in range, even those on printers
      // 99 and 0.
      ownerSide += job.pages;
    }
    // Returns name → pages. A name that appears twice in the answer would overwrite itself, so the
    // map comparison also needs the group names to be unique.
    const auto grouped = [&](const char* dataset, Params params, const char* keyField) {
      CollectingSink sink;
      EXPECT_EQ(Run(dataset, std::move(params), sink), DatasetOutcome::kDone) << error_;
      std::map<std::string, double> got;
      for (const auto& row : sink.rows) got[row[sink.Column(keyField)]] = std::stod(row[sink.Column("Documents")]);
      return got;
    };
    EXPECT_EQ(grouped("dqryStByPrinters", {kAll, b, e, kAll}, "PrinterName"), printerPages);
    EXPECT_EQ(grouped("dqryStByMachines", {kAll, b, e}, "MachineName"), machinePages);
    EXPECT_EQ(grouped("dqryStByUsers", {kAll, kAll, b, e, kAll}, "OwnerName"), ownerPages);
    EXPECT_EQ(grouped("dqryStByGroups", {kAll, b, e, kAll, kAll}, "GroupName"), groupPages);
    const auto one = [&](const char* dataset, Params params, int column) {
      CollectingSink sink;
      EXPECT_EQ(Run(dataset, std::move(params), sink), DatasetOutcome::kDone) << error_;
      // Answers -1.0 unless there is exactly one row, so a missing or extra row shows up as a
      // wrong sum.
      return sink.rows.size() == 1 ? std::stod(sink.rows[0].at(column)) : -1.0;
    };
    EXPECT_DOUBLE_EQ(one("dqryStByActivity", {b, e, kAll, kAll}, 0), printerSide);
    EXPECT_NEAR(one("dqryStByActivity", {b, e, kAll, kAll}, 1), printerCost, 1e-9);
    EXPECT_DOUBLE_EQ(one("dqryStByActivityUsr", {b, e, kAll, kAll}, 0), ownerSide);
    EXPECT_DOUBLE_EQ(one("dqryStByDay", {b}, 0), pagesSince);
  }
  // Without a date filter a job without a date counts too, and the user
  // totals still leave out the printers the joins drop.
  ASSERT_TRUE(writer_->Exec("INSERT INTO Jobs (Owner, Machine, Printer, PrintPages, Cost) VALUES (1, 1, 1, 1000, 9),"
                            "(1, 1, 4, 500, 1)"));
  // These two jobs have no PrintDateTime. Alice's 1000 pages on printer 1 count. The 500 pages on
  // printer 4 do not, because that printer's group is gone.
  std::map<std::string, double> ownerPages{{"alice", 1000}};
  // Adds 0 for jobs that the joins drop, so each owner still gets a key.
  for (const SeedJob& job : jobs) ownerPages[kOwnerNames[job.owner]] += listed(job) ? job.pages : 0;
  CollectingSink all;
  ASSERT_EQ(Run("dqryStByUsers", {kAll, kAll, kNoDate, kNoDate, kAll}, all), DatasetOutcome::kDone) << error_;
  std::map<std::string, double> got;
  for (const auto& row : all.rows) got[row[all.Column("OwnerName")]] = std::stod(row[all.Column("Documents")]);
  EXPECT_EQ(got, ownerPages);
}

TEST_F(DatasetsTest, EveryAllowedOrderingSortsDescendingAndAnythingElseIsRefused) {
  // These are the names accepted as OrderParam. The qualified "Jobs.PrintPages" is among them.
  for (const char* order : {"Documents", "Document", "PrintDateTime", "OwnerName", "MachineName", "PrinterName", "Cost",
                            "Color", "PaperFormatDesc", "Jobs.PrintPages", "PrintPages", "Copies"}) {
    SCOPED_TRACE(order);
    CollectingSink sink;
    // dqryStByUser takes the owner first and OrderParam sixth. Alice owns the jobs with i % 3 ==
    // 0, which is 10 rows.
    EXPECT_EQ(Run("dqryStByUser", {Id(1), kAll, kNoDate, kNoDate, kAll, std::string(order)}, sink),
              DatasetOutcome::kDone)
        << error_;
    EXPECT_EQ(sink.rows.size(), 10u);
  }
  CollectingSink byPages;
  ASSERT_EQ(Run("dqryStByUser", {Id(2), kAll, kNoDate, kNoDate, kAll, std::string("Documents")}, byPages),
            DatasetOutcome::kDone);
  for (std::size_t i = 1; i < byPages.rows.size(); ++i) {
    // Column 0 holds the pages, and they must not increase from row to row.
    EXPECT_GE(std::stoi(byPages.rows[i - 1][0]), std::stoi(byPages.rows[i][0]));
  }
  CollectingSink byCost;
  ASSERT_EQ(Run("dqryStByUsers", {kAll, kAll, kNoDate, kNoDate, kAll, std::string("Cost")}, byCost),
            DatasetOutcome::kDone);
  // Column 1 is the owner name. Carol's costs are (3 + 6 + ... + 30) × 0.25 = 41.25, ahead of
  // bob's 38.75 and alice's 36.25, so a descending order puts her first.
  ASSERT_EQ(byCost.rows.size(), 3u);
  EXPECT_EQ(byCost.rows[0][1], "carol");  // the last jobs, the dearest, are hers

  // These cases should be refused: statement text, a lowercase variant of an allowed name, the
  // empty string, and a name allowed elsewhere but not for dqryStByPrinters.
  const struct {
    const char* dataset;
    Params params;
  } hostile[] = {
      {"dqryStByUser", {Id(1), kAll, kNoDate, kNoDate, kAll, std::string("Jobs.Cost; DROP TABLE Jobs")}},
      {"dqryStByUsers", {kAll, kAll, kNoDate, kNoDate, kAll, std::string("1) DESC; DELETE FROM Jobs --")}},
      {"dqryStByGroups", {kAll, kNoDate, kNoDate, kAll, kAll, std::string("documents")}},
      {"dqryStByPrinters", {kAll, kNoDate, kNoDate, kAll, std::string("")}},
      {"dqryStByPrinters", {kAll, kNoDate, kNoDate, kAll, std::string("OwnerName")}},
  };
  for (const auto& c : hostile) {
    SCOPED_TRACE(c.dataset);
    CollectingSink sink;
    EXPECT_EQ(Run(c.dataset, c.params, sink), DatasetOutcome::kBadRequest);
    EXPECT_NE(error_.find("OrderParam"), std::string::npos) << error_;
    // A refusal comes before any header, so the sink never sees field names.
    EXPECT_TRUE(sink.names.empty());
  }
  // The seeded row count is unchanged, so none of the text was executed.
  EXPECT_EQ(JobsRows(), kJobCount);
}

// Past some tens of thousands of expected rows the job lists are read in
// their order from an index instead of sorted: the same rows, in order.
TEST_F(DatasetsTest, LongJobListsKeepTheirRowsAndOrder) {
  // 24000 bulk jobs push the job lists past the size at which they are read in index order.
  constexpr int kMore = 24000;
  {
    // Doing all the inserts in one transaction keeps seeding fast. Commit must succeed, or none of
    // the rows exist.
    Transaction transaction(*writer_);
    Statement insert = writer_->Prepare(
        "INSERT INTO Jobs (Document, Owner, Machine, Printer, PrintPages, PrintDateTime, Cost) "
        "VALUES ('bulk', ?1, 1, ?2, ?3, ?4, 0.05)");
    for (int i = 0; i < kMore; ++i) {
      insert.BindInt(1, 1 + i % 3);
      insert.BindInt(2, 1 + i % 3);
      // Scatters PrintPages over 0..60 so that insertion order is not page order. The owner and
      // printer are both 1 + i % 3.
      insert.BindInt(3, (i * 7919) % 61);
      // Dates run from day 50 in steps of a thousandth of a day, so day 70 is reached at i =
      // 20000. All seeded jobs come before day 50.
      insert.BindDouble(4, kFirstDay + 50 + i / 1000.0);
      ASSERT_EQ(insert.Step(), StepResult::kDone) << insert.error();
      insert.Reset();
    }
    ASSERT_TRUE(transaction.Commit());
  }
  // For dqryStAll the params are from and printer. From Day(70) leaves 4000 bulk rows, and printer
  // 2 leaves 8000. The search providers take the keyword third. dqrySearchUsr's Id(1) is owner
  // group Staff, which covers two owners, so 16000 rows.
  const struct {
    const char* dataset;
    Params params;
    const char* orderField;
    bool descending;
    int rows;
  } cases[] = {
      {"dqryStAll", {kNoDate, kAll}, "PrintPages", true, kJobCount + kMore},
      {"dqryStAll", {Day(50), Id(2)}, "PrintPages", true, kMore / 3},
      {"dqryStAll", {Day(70), kAll}, "PrintPages", true, kMore - 20000},
      {"dqrySearch", {kAll, kAll, std::string("%%")}, "OwnerName", false, kJobCount + kMore},
      {"dqrySearchUsr", {kAll, Id(1), std::string("%bulk%")}, "OwnerName", false, kMore / 3 * 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dataset);
    CollectingSink sink;
    ASSERT_EQ(Run(c.dataset, c.params, sink), DatasetOutcome::kDone) << error_;
    EXPECT_EQ(static_cast<int>(sink.rows.size()), c.rows);
    const int column = sink.Column(c.orderField);
    for (std::size_t i = 1; i < sink.rows.size(); ++i) {
      const std::string& before = sink.rows[i - 1][column];
      const std::string& after = sink.rows[i][column];
      if (c.descending) {
        ASSERT_GE(std::stoi(before), std::stoi(after)) << "row " << i;
      } else {
        // The search lists are checked ascending, using plain byte-wise string comparison.
        ASSERT_LE(before, after) << "row " << i;
      }
    }
  }
}

// The console sends "%keyword%"; inside it "%", "_" and "\" are plain
// characters, and ASCII case does not matter.
TEST_F(DatasetsTest, SearchMatchesTheKeywordLiterallyIgnoringCase) {
  // Each title occurs five times in the seed, so each case expects five rows, and all of them must
  // carry that title.
  const struct {
    const char* searchText;
    std::string title;  // every row found has it; all jobs with it are found
  } cases[] = {
      {"%100%%", "report 100% final"},
      {"%a_b%", "a_b.txt"},
      {"%mixed case%", "Mixed CASE Title"},
      {"%MIXED CASE TITLE%", "Mixed CASE Title"},
      {"%k\\s%", "back\\slash"},
      {"%1000%", "report 1000 copies"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.searchText);
    CollectingSink sink;
    // After the outer "%" pair is removed, "%100%%" looks for "100%" and "%k\\s%" looks for the
    // text k\s. So neither may reach the other "100" title or anything beyond the backslash title.
    ASSERT_EQ(Run("dqrySearch", {kAll, kAll, std::string(c.searchText)}, sink), DatasetOutcome::kDone) << error_;
    const auto expected =
        std::count_if(jobs_.begin(), jobs_.end(), [&](const SeedJob& j) { return j.document == c.title; });
    ASSERT_EQ(static_cast<long>(sink.rows.size()), expected);
    for (const auto& row : sink.rows) EXPECT_EQ(row[sink.Column("Document")], c.title);
  }
  CollectingSink everything;
  // "%%" leaves an empty keyword, which matches every title.
  ASSERT_EQ(Run("dqrySearch", {kAll, kAll, std::string("%%")}, everything), DatasetOutcome::kDone);
  EXPECT_EQ(everything.rows.size(), static_cast<std::size_t>(kJobCount));
  const int color = everything.Column("Color");
  // Color is a boolean field, so it must read -1 for true and 0 for false, not the stored 1.
  for (const auto& row : everything.rows) EXPECT_TRUE(row[color] == "-1" || row[color] == "0") << row[color];

  CollectingSink byGroup;
  // The second value is an owner group: group 2 holds only carol.
  ASSERT_EQ(Run("dqrySearchUsr", {kAll, Id(2), std::string("%report%")}, byGroup), DatasetOutcome::kDone);
  const auto carolsReports = std::count_if(jobs_.begin(), jobs_.end(), [](const SeedJob& j) {
    return j.owner == 3 && j.document.find("report") != std::string::npos;
  });
  EXPECT_EQ(static_cast<long>(byGroup.rows.size()), carolsReports);
  for (const auto& row : byGroup.rows) EXPECT_EQ(row[byGroup.Column("OwnerName")], "carol");
}

// A peer that stops reading ends the stream; the reader's statement is gone
// with it, so the writer commits meanwhile and checkpoints the whole log after.
TEST_F(DatasetsTest, AnAbandonedStreamHoldsNoReadTransaction) {
  // Empties the write-ahead log first, so the check after the stream measures only what happened
  // during it.
  ASSERT_TRUE(writer_->Exec("PRAGMA wal_checkpoint(TRUNCATE)")) << writer_->error();
  std::string error;
  CollectingSink sink;
  int seen = 0;
  sink.onRow = [&] {
    // On the second row the writer commits while the reader's statement is still open. Returning
    // false then makes the provider stop early.
    if (++seen == 2) {
      EXPECT_TRUE(
          writer_->Exec("INSERT INTO Jobs (Document, PrintPages, PrintDateTime) VALUES ('while streaming', 1, 45100)"))
          << writer_->error();
      return false;
    }
    return true;
  };
  DatasetReader::Lease lease = reader_.Acquire(error);
  ASSERT_TRUE(lease) << error;
  const Params stAll = {Day(0), kAll};
  // The call is made directly on a lease held by the test, so the connection stays the same one
  // afterwards.
  EXPECT_EQ(RunDataset(*lease.get(), "dqryStAll", stAll, sink, error), DatasetOutcome::kStopped);
  EXPECT_EQ(seen, 2);

  Statement checkpoint = writer_->Prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_EQ(checkpoint.Step(), StepResult::kRow) << checkpoint.error();
  // The checkpoint's first column is nonzero when it was blocked. Zero means no reader snapshot
  // remained once the stream stopped.
  EXPECT_EQ(checkpoint.ColumnInt(0), 0) << "a reader still holds its snapshot";
  EXPECT_EQ(JobsRows(), kJobCount + 1);

  // the same pooled connection answers the next call and sees the new row
  Connection* first = lease.get();
  { DatasetReader::Lease gone = std::move(lease); }
  DatasetReader::Lease again = reader_.Acquire(error);
  EXPECT_EQ(again.get(), first);
  CollectingSink all;
  // The integer part is -1000, not -1, so the begin applies and every job counts: 465 seeded pages
  // plus the 1 inserted while streaming gives 466.
  const Params fromTheStart = {-1000.0};
  ASSERT_EQ(RunDataset(*again.get(), "dqryStByDay", fromTheStart, all, error), DatasetOutcome::kDone);
  EXPECT_DOUBLE_EQ(std::stod(all.rows.at(0).at(0)), kJobCount * (kJobCount + 1) / 2 + 1);
}

TEST_F(DatasetsTest, ListsFilterByTheirGroupOrListAndLookUpNames) {
  // User 7 rejects printers 3 and 1, and group 4 rejects printer 2. Printer 3's event, at 45001,
  // is later than printer 1's. The event list filters by Type, and its expected first row, with no
  // filter, is P3.
  ASSERT_TRUE(writer_->Exec(
      "INSERT INTO PrnRejectList (PrnListIDUsr, PrnListIDGrp, PrnListValue) VALUES (7, -1, 3), (7, -1, 1), (-1, 4, 2);"
      "INSERT INTO PrintEvents (PrinterID, MessageID, DateAndTime, Type) VALUES (1, 1, 45000, 2), (3, 1, 45001, 4);"));
  const struct {
    const char* dataset;
    Params params;
    std::size_t rows;
    const char* field;
    const char* firstValue;
  } cases[] = {
      {"dqryUsers", {kAll}, 3, "OwnerName", "alice"},
      {"dqryUsers", {Id(2)}, 1, "OwnerName", "carol"},
      {"dqryAllUsers", {}, 3, "GroupName", "Staff"},
      {"dqryAllGroups", {}, 2, "GroupName", "Staff"},
      {"dqryNewMachine", {}, 2, "MachineName", "PC1"},
      {"dqryPrnRejectListUsr", {Id(7)}, 2, "PrnName", "P3"},
      {"dqryPrnRejectListGrp", {Id(4)}, 1, "PrnName", "P2"},
      {"dqryViewEvents", {kAll}, 2, "PrinterName", "P3"},
      {"dqryViewEvents", {Id(2)}, 1, "PrinterName", "P1"},
      {"dqryLastEvents", {}, 2, "Type", "4"},
      {"dqryPaperFormats", {Id(5)}, 3, "PaperFormat", "Letter"},
      {"dqryCustomPaperCost", {kAll, kAll}, 3, "PaperSize", "8.5 x 11 in"},
      {"dqryCustomPaperCost", {Id(1), kAll}, 0, "PaperSize", ""},
      {"dqryStAll", {Day(24), Id(3)}, 3, "OwnerName", "carol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dataset);
    CollectingSink sink;
    ASSERT_EQ(Run(c.dataset, c.params, sink), DatasetOutcome::kDone) << error_;
    const int field = sink.Column(c.field);
    ASSERT_GE(field, 0);
    // The paper providers read rows that exist once the database is opened, with none inserted
    // here. So only a minimum count is checked.
    if (std::string_view(c.dataset) == "dqryPaperFormats" || std::string_view(c.dataset) == "dqryCustomPaperCost") {
      EXPECT_GE(sink.rows.size(), c.rows);
    } else {
      EXPECT_EQ(sink.rows.size(), c.rows);
    }
    // The second dqryCustomPaperCost case expects no rows, so there is no first value to check.
    if (!sink.rows.empty()) {
      EXPECT_EQ(sink.rows[0][field], c.firstValue);
    }
  }
}

// A database of the version before the dataset indexes gains them on open,
// keeps its rows, and the event list by severity reads through its index.
TEST_F(DatasetsTest, APreviousVersionDatabaseGainsTheDatasetIndexes) {
  // These are the indexes this test drops so that the database looks like schema version 2.
  const char* indexes[] = {
      "IX_PrintEvents_DateAndTime",   "IX_PrintEvents_Type_DateAndTime", "IX_Owners_ID_Group",
      "IX_Printers_IDPrnGroup",       "IX_CustomPaperCost_ReferenceID",  "IX_PrnRejectList_PrnListIDUsr",
      "IX_PrnRejectList_PrnListIDGrp"};
  std::string drop;
  for (const char* index : indexes) drop += std::string("DROP INDEX \"") + index + "\";";
  // Lowering user_version makes the next open treat the file as the older version.
  ASSERT_TRUE(writer_->Exec(drop + "PRAGMA user_version=2;")) << writer_->error();
  // The writer is closed so that reopening runs the open path again on the changed file.
  writer_.reset();

  std::string error;
  writer_ = OpenAccountingDatabase(path_, error);
  ASSERT_NE(writer_, nullptr) << error;
  Statement version = writer_->Prepare("PRAGMA user_version");
  ASSERT_EQ(version.Step(), StepResult::kRow);
  // Opening brings the version back to kSchemaVersion, and the check below expects each dropped
  // index to exist once more.
  EXPECT_EQ(version.ColumnInt(0), kSchemaVersion);
  for (const char* index : indexes) {
    SCOPED_TRACE(index);
    Statement found = writer_->Prepare("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = ?1");
    found.BindText(1, index);
    ASSERT_EQ(found.Step(), StepResult::kRow);
    EXPECT_EQ(found.ColumnInt(0), 1);
  }
  // The seeded jobs survive the upgrade.
  EXPECT_EQ(JobsRows(), kJobCount);
  Statement plan =
      writer_->Prepare("EXPLAIN QUERY PLAN SELECT * FROM PrintEvents e WHERE (e.Type = 2) ORDER BY e.DateAndTime DESC");
  std::string details;
  while (plan.Step() == StepResult::kRow) details += plan.ColumnText(3) + "\n";
  // Column 3 of EXPLAIN QUERY PLAN is the detail text. The severity filter and date order must use
  // the composite index.
  EXPECT_NE(details.find("IX_PrintEvents_Type_DateAndTime"), std::string::npos) << details;
  // No temporary B-tree means the rows come out already sorted by the index, with no separate sort
  // step.
  EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << details;
}

}  // namespace
}  // namespace vpas::store
