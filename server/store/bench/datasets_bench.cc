// Timing of the 21 dataset providers on a Jobs table of realistic size, each beside a full count of Jobs.
//
// Usage: datasets_bench [jobs=10000000] [dir] [name part]
// Without a directory the database goes to a temporary one that is removed at
// exit. With one, the file dir/datasets_bench.sqlite is kept and reused when
// it already holds exactly `jobs` rows, so repeated runs skip the fill. A
// name part runs only the datasets whose name contains it.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "server/store/datasets.h"
#include "server/store/schema.h"
#include "server/store/sqlite.h"
#include "shared/packed_values.h"

namespace vpas::store {
namespace {

using Clock = std::chrono::steady_clock;

// These are the lookup table sizes. Printers split evenly over their groups, 200 / 20 = 10 per
// group, and users go round-robin over the 50 user groups.
constexpr int kUserGroups = 50;
constexpr int kOwners = 5000;
constexpr int kPrinterGroups = 20;
constexpr int kPrinters = 200;
constexpr int kMachines = 500;
constexpr int kEvents = 50000;
constexpr int kRejectLists = 100;
// Jobs are committed in batches of a million, so the default of 10,000,000 jobs takes ten
// transactions.
constexpr std::int64_t kRowsPerTransaction = 1000000;

// Automation dates count days from 30 December 1899.
double AutomationDate(int year, unsigned month, unsigned day) {
  using namespace std::chrono;
  // The difference of two sys_days values is a day count. For example, AutomationDate(1900, 1, 1)
  // gives 2, and 30 December 1899 itself gives 0.
  const sys_days date{std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day)};
  return static_cast<double>((date - sys_days(1899y / December / 30)).count());
}

// Three years of jobs up to the end of November 2026; the typical filters
// look at June 2026 and at everything since the start of November 2026.
const double kFirstDay = AutomationDate(2023, 12, 1);
// 1 Dec 2023 to 1 Dec 2026 is 366 + 365 + 365 = 1096 days, counting the leap day of 2024.
constexpr int kDays = 1096;
const double kMonthBegin = AutomationDate(2026, 6, 1);
// 30 days less one second (1/86400 of a day), which is the last second of 30 June.
const double kMonthEnd = kMonthBegin + 30.0 - 1.0 / 86400.0;
const double kLastMonth = AutomationDate(2026, 11, 1);
// A date pair no job lies outside of, for the providers whose range is never dropped.
constexpr double kAllBegin = 0.0;
// The upper bound lies far past kFirstDay + kDays, so no generated job falls outside the pair.
constexpr double kAllEnd = 2958465.0;

// The filters of the typical request: one user, his user group, one printer group.
constexpr std::int64_t kOneUser = 137;
// kOnePrinter 35 lies in printer group (35 - 1) / 10 + 1 = 4, which equals kOnePrinterGroup.
// kOneRejectList 7 is among the 100 lists FillLookups creates.
constexpr std::int64_t kOneUserGroup = 7;
constexpr std::int64_t kOnePrinterGroup = 4;
constexpr std::int64_t kOnePrinter = 35;
constexpr std::int64_t kOneRejectList = 7;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Always returns false, so callers can write return Fail(...).
bool Fail(Connection& db, const char* what) {
  std::fprintf(stderr, "%s failed: %s\n", what, db.error().c_str());
  return false;
}

// Reset runs only after a completed step, which lets the next loop pass rebind the same statement.
// Each loop rebinds every parameter it uses.
bool Run(Statement& statement) { return statement.Step() == StepResult::kDone && statement.Reset(); }

// SQLite counts through the smallest index; NOT INDEXED makes it read the table itself.
std::int64_t CountJobs(Connection& db, bool table = false) {
  // Returns -1 when the statement cannot be prepared or gives no row. Prepare compares the result
  // with the wanted job count.
  Statement count = db.Prepare(table ? "select count(*) from Jobs not indexed" : "select count(*) from Jobs");
  if (!count.valid() || count.Step() != StepResult::kRow) return -1;
  return count.ColumnInt64(0);
}

// The lookup tables the jobs point to: users spread over their groups,
// printers over theirs, machines, events and restriction lists.
bool FillLookups(Connection& db, std::mt19937_64& random) {
  Statement group = db.Prepare(
      "insert into Groups (ID_Group, GroupName, Properties, \"e-mail\", AdvProperties, ResetLimit, Credit, "
      "PrnListID) values (?, ?, 100400000000, '', 0, 0, 0, -1)");
  for (int g = 1; g <= kUserGroups; ++g) {
    group.BindInt(1, g);
    group.BindText(2, "Department " + std::to_string(g));
    if (!Run(group)) return Fail(db, "inserting groups");
  }
  Statement owner = db.Prepare(
      "insert into Owners (ID_Owner, OwnerName, ID_Group, FullName, Description, Properties, \"e-mail\", "
      "ResetLimit, Credit, PrnListID) values (?, ?, ?, ?, '', ?, '', 0, 0, ?)");
  for (int o = 1; o <= kOwners; ++o) {
    owner.BindInt(1, o);
    owner.BindText(2, "user" + std::to_string(o));
    // Round-robin: users 1 and 51 both land in group 1.
    owner.BindInt(3, (o - 1) % kUserGroups + 1);
    owner.BindText(4, "User Number " + std::to_string(o));
    owner.BindDouble(5, static_cast<double>(kNewUserQuotaSettings));
    // Only users 1..100 get a list id equal to their own number. The rest get -1.
    owner.BindInt(6, o <= kRejectLists ? o : -1);
    if (!Run(owner)) return Fail(db, "inserting users");
  }
  if (!db.Exec("insert into PrnServers (ServerName, SpoolDir, Comment) values ('PRINTSRV', '', '')")) {
    return Fail(db, "inserting the print server");
  }
  Statement printerGroup = db.Prepare("insert into PrnGroups (ID_PrnGroup, PrnGroupName, Properties) values (?, ?, 0)");
  for (int g = 1; g <= kPrinterGroups; ++g) {
    printerGroup.BindInt(1, g);
    printerGroup.BindText(2, "Floor " + std::to_string(g));
    if (!Run(printerGroup)) return Fail(db, "inserting printer groups");
  }
  Statement printer = db.Prepare(
      "insert into Printers (ID_Printer, PrinterName, IDPrnGroup, Properties, IDPrnSrv, SupplyDate) "
      "values (?, ?, ?, 1, 1, 0)");
  for (int p = 1; p <= kPrinters; ++p) {
    printer.BindInt(1, p);
    printer.BindText(2, "Printer " + std::to_string(p));
    // Printers 1–10 go to group 1, and so on, up to printers 191–200 in group 20.
    printer.BindInt(3, (p - 1) / (kPrinters / kPrinterGroups) + 1);
    if (!Run(printer)) return Fail(db, "inserting printers");
  }
  Statement machine = db.Prepare("insert into Machines (ID_Machine, MachineName, Properties) values (?, ?, 0)");
  for (int m = 1; m <= kMachines; ++m) {
    machine.BindInt(1, m);
    // Machine names run from WS10001 to WS10500.
    machine.BindText(2, "WS" + std::to_string(10000 + m));
    if (!Run(machine)) return Fail(db, "inserting machines");
  }
  // Events point at whatever message ids the Messages table already holds after the schema code
  // ran. Id 1 is used only when it holds none.
  std::vector<int> messages;
  Statement ids = db.Prepare("select ID_Message from Messages");
  while (ids.Step() == StepResult::kRow) messages.push_back(ids.ColumnInt(0));
  if (messages.empty()) messages.push_back(1);
  Statement event =
      db.Prepare("insert into PrintEvents (PrinterID, MessageID, DateAndTime, Type) values (?, ?, ?, ?)");
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int e = 0; e < kEvents; ++e) {
    const double u = unit(random);
    event.BindInt(1, static_cast<int>(random() % kPrinters) + 1);
    event.BindInt(2, messages[random() % messages.size()]);
    // Event e lands in slice e of the three years, at a random point inside it. The events are
    // therefore spread evenly and inserted in time order.
    event.BindDouble(3, kFirstDay + kDays * (e + unit(random)) / kEvents);
    // u is drawn once per event: type 2 for 80% of events, type 3 for 15%, type 4 for 5%.
    event.BindInt(4, u < 0.8 ? 2 : u < 0.95 ? 3 : 4);
    if (!Run(event)) return Fail(db, "inserting events");
  }
  Statement reject =
      db.Prepare("insert into PrnRejectList (PrnListIDUsr, PrnListIDGrp, PrnListValue) values (?, ?, ?)");
  for (int list = 1; list <= kRejectLists; ++list) {
    // Each list gets three random printers. Each printer is written twice: once as a user list
    // (PrnListIDGrp -1) and once as a group list, reusing the printer already bound for the user
    // row.
    for (int k = 0; k < 3; ++k) {
      reject.BindInt(1, list);
      reject.BindInt(2, -1);
      reject.BindInt(3, static_cast<int>(random() % kPrinters) + 1);
      if (!Run(reject)) return Fail(db, "inserting restriction lists");
      reject.BindInt(1, -1);
      reject.BindInt(2, list);
      if (!Run(reject)) return Fail(db, "inserting restriction lists");
    }
  }
  return true;
}

// Jobs in time order, a day's share of them at office hours. Users print
// unevenly (a few print much), mostly from their own computer and on the
// printers of their floor; most documents are short, black and white, A4.
bool FillJobs(Connection& db, std::int64_t jobs, std::mt19937_64& random) {
  static constexpr std::string_view kWords[] = {
      "Invoice", "Report",  "Minutes",  "Contract", "Budget",   "Slides",   "Letter",    "Memo",
      "Offer",   "Summary", "Schedule", "Manual",   "Timesheet", "Order",   "Statement", "Proposal",
      "Agenda",  "Draft",   "Notes",    "Checklist", "Plan",     "Forecast", "Review",    "Brochure"};
  static constexpr std::string_view kExtensions[] = {".docx", ".pdf", ".xlsx", ".pptx", ".txt", ".msg"};
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Statement insert = db.Prepare(
      "insert into Jobs (ID_PrnJob, Document, Owner, Machine, Printer, PrintPages, PrintDateTime, JobSize, "
      "Cost, Copies, Color, PaperFormat) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!insert.valid()) return Fail(db, "preparing the job insert");
  std::string document;
  for (std::int64_t done = 0; done < jobs;) {
    Transaction transaction(db);
    if (!transaction.active()) return Fail(db, "beginning a transaction");
    const std::int64_t end = std::min(jobs, done + kRowsPerTransaction);
    for (; done < end; ++done) {
      const double skew = unit(random);
      // Squaring a uniform value skews the choice toward low ids. P(owner ≤ 500) = P(s² < 0.1) =
      // √0.1 ≈ 0.32, so the first tenth of users prints about a third of the jobs. min keeps s
      // near 1 from exceeding 5000.
      const int owner = std::min(kOwners, 1 + static_cast<int>(kOwners * skew * skew));
      const int userGroup = (owner - 1) % kUserGroups;
      // 90% of jobs come from the owner's own machine, owner % 500 + 1; user 137 uses machine 138.
      const int machine = unit(random) < 0.9 ? owner % kMachines + 1 : static_cast<int>(random() % kMachines) + 1;
      const int perGroup = kPrinters / kPrinterGroups;
      // 85% of jobs go to the ten printers of group userGroup % 20. User 137 has userGroup 36,
      // which maps to group index 16, so printers 161–170.
      const int printer = unit(random) < 0.85
                              ? (userGroup % kPrinterGroups) * perGroup + static_cast<int>(random() % perGroup) + 1
                              : static_cast<int>(random() % kPrinters) + 1;
      // This is an exponential draw with mean 3.5 by inverse transform. 1 - unit lies in (0, 1],
      // so the log never sees zero. Pages stay within 1..50.
      const int pages = std::min(50, 1 + static_cast<int>(-std::log(1.0 - unit(random)) * 3.5));
      // One copy 90% of the time, otherwise 2..5.
      const int copies = unit(random) < 0.9 ? 1 : 2 + static_cast<int>(random() % 4);
      const bool color = unit(random) < 0.25;
      const double paper = unit(random);
      // Formats split 70/15/10/5% over codes 9, 1, 8 and 11.
      const int format = paper < 0.7 ? 9 : paper < 0.85 ? 1 : paper < 0.95 ? 8 : 11;
      // Per-page price: 0.05 black, 0.25 colour, doubled for format 8. Five colour pages of format
      // 8 in two copies cost 5 × 2 × 0.5 = 5.0.
      const double pagePrice = (color ? 0.25 : 0.05) * (format == 8 ? 2.0 : 1.0);
      // Integer division turns the job index into a day that never falls as done rises. With
      // 10,000,000 jobs each day gets about 9,124, and done * kDays fits easily in int64.
      const double day = kFirstDay + static_cast<double>(done * kDays / jobs);
      // A Box–Muller normal (6.283… is 2π) with mean 12.5 h and spread 2.5 h, clamped to
      // 6:00–21:00.
      const double hours = std::clamp(12.5 + 2.5 * std::sqrt(-2.0 * std::log(1.0 - unit(random))) *
                                                 std::cos(6.283185307179586 * unit(random)),
                                      6.0, 21.0);
      // The result reads like "Invoice Memo 4821.pdf".
      document.assign(kWords[random() % std::size(kWords)]);
      document += ' ';
      document += kWords[random() % std::size(kWords)];
      document += ' ';
      document += std::to_string(random() % 10000);
      document += kExtensions[random() % std::size(kExtensions)];
      // The && chain stops at the first failed bind and skips the rest.
      const bool bound =
          insert.BindInt64(1, done % 65536 + 1) && insert.BindText(2, document) && insert.BindInt(3, owner) &&
          insert.BindInt(4, machine) && insert.BindInt(5, printer) && insert.BindInt(6, pages) &&
          insert.BindDouble(7, day + hours / 24.0) &&
          insert.BindInt64(8, static_cast<std::int64_t>(pages) * (20000 + static_cast<int>(random() % 280000))) &&
          insert.BindDouble(9, std::round(pages * copies * pagePrice * 10000.0) / 10000.0) &&
          insert.BindInt(10, copies) && insert.BindInt(11, color ? 1 : 0) && insert.BindInt(12, format);
      if (!bound || !Run(insert)) return Fail(db, "inserting jobs");
    }
    if (!transaction.Commit()) return Fail(db, "committing jobs");
  }
  return true;
}

// A fresh database through the schema code. The Jobs indexes are taken off
// for the fill and built again from their own stored definitions, which is
// several times faster than keeping them up to date row by row.
bool Fill(const std::string& path, std::int64_t jobs) {
  std::string error;
  auto db = OpenAccountingDatabase(path, error);
  if (!db) {
    std::fprintf(stderr, "creating %s failed: %s\n", path.c_str(), error.c_str());
    return false;
  }
  // With synchronous off the fill does not wait for the disk. The negative cache size is in KiB,
  // so about 1 GiB of page cache.
  if (!db->Exec("pragma synchronous = off; pragma cache_size = -1048576")) return Fail(*db, "setting up the fill");
  // A fixed seed makes every fill produce the same database.
  std::mt19937_64 random(20261213);
  {
    Transaction transaction(*db);
    // All lookup rows go in through one transaction. Indexes are dropped only afterwards, so the
    // lookup tables keep theirs.
    if (!transaction.active() || !FillLookups(*db, random) || !transaction.Commit()) return false;
  }
  std::vector<std::string> indexes;
  {
    // Indexes SQLite creates itself have a null sql and cannot be dropped, so only declared ones
    // are listed.
    Statement list = db->Prepare("select sql from sqlite_master where type = 'index' and tbl_name = 'Jobs' "
                                 "and sql is not null");
    while (list.Step() == StepResult::kRow) indexes.push_back(list.ColumnText(0));
  }
  for (const std::string& sql : indexes) {
    // This takes the first double-quoted token, quotes included, as the index name. For example,
    // create index "IX_A" on Jobs(...) gives "IX_A".
    const auto name = sql.find('"');
    if (!db->Exec("drop index " + sql.substr(name, sql.find('"', name + 1) - name + 1))) {
      return Fail(*db, "dropping a Jobs index");
    }
  }
  // start is taken before the job fill, so the total below also includes rebuilding the indexes.
  const auto start = Clock::now();
  if (!FillJobs(*db, jobs, random)) return false;
  const double insertSeconds = Seconds(Clock::now() - start);
  std::printf("filled %lld jobs in %.1f s: %.0f rows/s\n", static_cast<long long>(jobs), insertSeconds,
              jobs / insertSeconds);
  const auto indexing = Clock::now();
  for (const std::string& sql : indexes) {
    if (!db->Exec(sql)) return Fail(*db, "building a Jobs index");
  }
  // Truncate folds the write-ahead log back into the main file and empties the log, so runs start
  // from one file.
  if (!db->Exec("pragma wal_checkpoint(truncate)")) return Fail(*db, "checkpointing");
  const double total = Seconds(Clock::now() - start);
  std::printf("built %zu Jobs indexes in %.1f s; fill total %.1f s: %.0f rows/s\n", indexes.size(),
              Seconds(Clock::now() - indexing), total, jobs / total);
  std::fflush(stdout);
  return true;
}

// Opens the kept database when it holds exactly `jobs` rows; otherwise
// starts it again.
bool Prepare(const std::string& path, std::int64_t jobs) {
  // The open time includes any migrations OpenAccountingDatabase applies.
  if (std::filesystem::exists(path)) {
    std::string error;
    const auto opening = Clock::now();
    auto db = OpenAccountingDatabase(path, error);
    const double opened = Seconds(Clock::now() - opening);
    if (db && CountJobs(*db) == jobs) {
      std::printf("reusing %s with %lld jobs (opened in %.1f s, migrations included)\n", path.c_str(),
                  static_cast<long long>(jobs), opened);
      return true;
    }
    // The connection is closed before the database file and its -wal and -shm files are deleted.
    db.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  }
  return Fill(path, jobs);
}

// Counts rows and always returns true, so the whole result is read.
class CountingSink : public DatasetSink {
 public:
  bool Header(std::span<const DatasetField>) override { return true; }
  bool Row(const Statement&) override {
    ++rows;
    return true;
  }
  std::int64_t rows = 0;
};

// Stops at the first row, so the time is what a console waits before its list starts filling.
class FirstRowSink : public DatasetSink {
 public:
  bool Header(std::span<const DatasetField>) override { return true; }
  bool Row(const Statement&) override {
    ++rows;
    // Returning false asks RunDataset to stop. Time treats a stop after at least one row as
    // success.
    return false;
  }
  std::int64_t rows = 0;
};

// The shape sets the goals: lists have none, and per-job and aggregate sets have 0.1 × scan
// filtered. Only aggregates have 1.5 × scan unfiltered, and only per-job sets get the first-row
// timing.
enum class Shape { kList, kAggregate, kPerJob };

struct Case {
  std::string_view name;
  Shape shape;
  std::string_view filtered;  // what the typical request narrows to
  // typical and all are positional parameter lists for RunDataset. In all, -1 or -1.0 drops a
  // filter.
  std::vector<DatasetValue> typical;
  std::vector<DatasetValue> all;
  std::string_view allNote = {};  // why the unfiltered request is not all -1
};

std::vector<Case> Cases() {
  // The integer -1 and the real -1.0 are kept apart because id filters and date filters take
  // different types.
  const DatasetValue none = std::int64_t{-1};
  const DatasetValue noDate = -1.0;
  const DatasetValue month[] = {kMonthBegin, kMonthEnd};
  const DatasetValue always[] = {kAllBegin, kAllEnd};
  const DatasetValue user = kOneUser, userGroup = kOneUserGroup, printerGroup = kOnePrinterGroup;
  // "%%" takes the place of a dropped keyword in the unfiltered searches.
  const DatasetValue keyword = std::string("%invoice%"), anything = std::string("%%");
  return {
      {"dqrySearch", Shape::kPerJob, "printer group, keyword", {none, printerGroup, keyword}, {none, none, anything},
       "keyword %%"},
      {"dqrySearchUsr", Shape::kPerJob, "user, keyword", {user, none, keyword}, {none, none, anything}, "keyword %%"},
      {"dqryViewEvents", Shape::kList, "severity 3", {std::int64_t{3}}, {none}},
      {"dqryLastEvents", Shape::kList, "(no parameters)", {}, {}},
      {"dqryUsers", Shape::kList, "user group", {userGroup}, {none}},
      {"dqryAllUsers", Shape::kList, "(no parameters)", {}, {}},
      {"dqryAllGroups", Shape::kList, "(no parameters)", {}, {}},
      {"dqryNewMachine", Shape::kList, "(no parameters)", {}, {}},
      {"dqryStAll", Shape::kPerJob, "since 1 Nov 2026, printer", {kLastMonth, kOnePrinter}, {noDate, none}},
      {"dqryStByDay", Shape::kAggregate, "since 1 Nov 2026", {kLastMonth}, {noDate}},
      {"dqryStByUser", Shape::kPerJob, "user, month", {user, none, month[0], month[1], none},
       {user, none, noDate, noDate, none}, "user required"},
      {"dqryStByUsers", Shape::kAggregate, "month, printer group", {none, none, month[0], month[1], printerGroup},
       {none, none, noDate, noDate, none}},
      {"dqryStByGroups", Shape::kAggregate, "month, printer group", {none, month[0], month[1], printerGroup, none},
       {none, noDate, noDate, none, none}},
      {"dqryStByPrinters", Shape::kAggregate, "month, printer group", {none, month[0], month[1], printerGroup},
       {none, noDate, noDate, none}},
      {"dqryStByMachines", Shape::kAggregate, "month", {none, month[0], month[1]}, {none, noDate, noDate}},
      {"dqryStByActivity", Shape::kAggregate, "month, printer group", {month[0], month[1], none, printerGroup},
       {always[0], always[1], none, none}, "dates 0..9999"},
      {"dqryStByActivityUsr", Shape::kAggregate, "month, user", {month[0], month[1], user, none},
       {always[0], always[1], none, none}, "dates 0..9999"},
      {"dqryPaperFormats", Shape::kList, "(ignored)", {none}, {none}},
      {"dqryCustomPaperCost", Shape::kList, "default table", {none, none}, {none, none}},
      {"dqryPrnRejectListUsr", Shape::kList, "one list", {kOneRejectList}, {none}},
      {"dqryPrnRejectListGrp", Shape::kList, "one list", {kOneRejectList}, {none}},
  };
}

struct Timed {
  double seconds = 0;
  std::int64_t rows = 0;
  bool ok = false;
};

template <typename Sink>
Timed Time(Connection& reader, std::string_view name, const std::vector<DatasetValue>& params) {
  Sink sink;
  std::string error;
  const auto start = Clock::now();
  const DatasetOutcome outcome = RunDataset(reader, name, params, sink, error);
  // Only RunDataset lies inside the timed span; building the sink does not.
  Timed timed{Seconds(Clock::now() - start), sink.rows, false};
  // A stop counts as success only when at least one row arrived, as with FirstRowSink.
  timed.ok = outcome == DatasetOutcome::kDone || (outcome == DatasetOutcome::kStopped && sink.rows > 0);
  if (!timed.ok) std::fprintf(stderr, "%.*s failed: %s\n", static_cast<int>(name.size()), name.data(), error.c_str());
  return timed;
}

// Like the reference, a request is timed with its pages cached: the better
// of two runs, unless the first took seconds.
Timed BestOfTwo(Connection& reader, std::string_view name, const std::vector<DatasetValue>& params) {
  const Timed first = Time<CountingSink>(reader, name, params);
  // A failed run, or one over a second, is not repeated. That run's result stands.
  if (!first.ok || first.seconds > 1.0) return first;
  const Timed second = Time<CountingSink>(reader, name, params);
  // The second run replaces the first only when it succeeded and was faster.
  return second.ok && second.seconds < first.seconds ? second : first;
}

// The reference: the best of three full counts, the pages already cached.
double ScanSeconds(Connection& reader, bool table = false) {
  // Best of three; 1e9 seconds is the starting value that any real count beats.
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    if (CountJobs(reader, table) < 0) std::fprintf(stderr, "the count failed: %s\n", reader.error().c_str());
    best = std::min(best, Seconds(Clock::now() - start));
  }
  return best;
}

void PrintRow(std::string_view name, const char* which, std::string_view what, const Timed& timed, double scan,
              double tableScan, double goal) {
  // For example, 12 ms against a 200 ms scan is 0.06, which is "ok" under a 0.1 goal.
  const double ratio = timed.seconds / scan;
  // A goal of 0 means none, which prints a blank verdict and "-" in the goal column.
  const char* verdict = !timed.ok ? "FAILED" : goal <= 0 ? "" : ratio <= goal ? "ok" : "SLOW";
  char goalText[16] = "-";
  if (goal > 0) std::snprintf(goalText, sizeof goalText, "<=%.1f", goal);
  std::printf("%-21.*s %-3s %-28.*s %10lld %10.1f %9.3f %6s %-4s %9.3f\n", static_cast<int>(name.size()), name.data(),
              which, static_cast<int>(what.size()), what.data(), static_cast<long long>(timed.rows),
              timed.seconds * 1000.0, ratio, goalText, verdict, timed.seconds / tableScan);
  std::fflush(stdout);
}

int Main(int argc, char** argv) {
  // strtoll gives 0 for text that is not a number, which leads to the usage message.
  const std::int64_t jobs = argc > 1 ? std::strtoll(argv[1], nullptr, 10) : 10000000;
  if (jobs <= 0) {
    std::fprintf(stderr, "usage: %s [jobs=10000000] [dir] [name part]\n", argv[0]);
    return 2;
  }
  std::string dir;
  // A given directory is kept after the run; a temporary one is removed.
  const bool keep = argc > 2;
  if (keep) {
    dir = argv[2];
    std::filesystem::create_directories(dir);
  } else {
    char pattern[] = "/tmp/vpas-datasets-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    dir = pattern;
  }
  const std::string path = dir + "/datasets_bench.sqlite";
  // The status stays 1 unless a reader was leased, and any failed request sets it back to 1.
  int status = 1;
  if (Prepare(path, jobs)) {
    DatasetReader pool(path);
    std::string error;
    DatasetReader::Lease lease = pool.Acquire(error);
    if (!lease) {
      std::fprintf(stderr, "opening a reader failed: %s\n", error.c_str());
    } else {
      Connection& reader = *lease.get();
      // Both references are measured before the cases, on the same leased connection.
      const double scan = ScanSeconds(reader);
      const double tableScan = ScanSeconds(reader, true);
      std::printf("\nreference: select count(*) from Jobs = %.1f ms (best of 3)\n", scan * 1000.0);
      std::printf("also: select count(*) from Jobs not indexed = %.1f ms (best of 3), last column\n",
                  tableScan * 1000.0);
      std::printf("goals on the Jobs datasets: filtered <= 0.1 x scan, unfiltered aggregates <= 1.5 x scan; "
                  "f = typical filters, all = unfiltered (-1)\n\n");
      std::printf("%-21s %-3s %-28s %10s %10s %9s %6s %-4s %9s\n", "dataset", "", "request", "rows", "ms", "x scan",
                  "goal", "", "x table");
      status = 0;
      // An empty part matches every name, since find("") returns 0.
      const std::string_view only = argc > 3 ? argv[3] : "";
      for (const Case& c : Cases()) {
        if (c.name.find(only) == std::string_view::npos) continue;
        const Timed typical = BestOfTwo(reader, c.name, c.typical);
        // Typical requests: no goal for lists, 0.1 × scan otherwise.
        PrintRow(c.name, "f", c.filtered, typical, scan, tableScan, c.shape == Shape::kList ? 0 : 0.1);
        const Timed all = BestOfTwo(reader, c.name, c.all);
        // Unfiltered requests are judged (1.5 × scan) only for aggregates, and allNote replaces
        // "-1" in the request column.
        PrintRow(c.name, "all", c.allNote.empty() ? "-1" : c.allNote, all, scan, tableScan,
                 c.shape == Shape::kAggregate ? 1.5 : 0);
        if (!typical.ok || !all.ok) status = 1;
      }
      std::printf("\ntime to first row, unfiltered (goal < 100 ms):\n");
      for (const Case& c : Cases()) {
        if (c.shape != Shape::kPerJob || c.name.find(only) == std::string_view::npos) continue;
        // Only per-job datasets are timed to their first row, with the unfiltered parameters and
        // no second run.
        const Timed first = Time<FirstRowSink>(reader, c.name, c.all);
        std::printf("%-21.*s %-28.*s %10.1f ms  %s\n", static_cast<int>(c.name.size()), c.name.data(),
                    static_cast<int>(c.allNote.empty() ? 2 : c.allNote.size()),
                    c.allNote.empty() ? "-1" : c.allNote.data(), first.seconds * 1000.0,
                    !first.ok ? "FAILED" : first.seconds < 0.1 ? "ok" : "SLOW");
        if (!first.ok) status = 1;
      }
      // Measuring the references again shows whether the cache or the machine drifted during the
      // run.
      std::printf("\nreferences again at the end: count %.1f ms, not indexed %.1f ms\n", ScanSeconds(reader) * 1000.0,
                  ScanSeconds(reader, true) * 1000.0);
    }
  }
  // The kept directory is left in place.
  if (!keep) std::filesystem::remove_all(dir);
  return status;
}

}  // namespace
}  // namespace vpas::store

int main(int argc, char** argv) { return vpas::store::Main(argc, argv); }
