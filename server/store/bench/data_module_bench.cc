// Timing of FindOrCreateOwner and FindOrCreatePrinter for names that exist, on 100,000 users and 1,000 printers.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/sim/empty_spooler.h"
#include "platform/sim/fake_directory.h"
#include "platform/sim/manual_clock.h"
#include "server/store/data_module.h"
#include "server/store/schema.h"
#include "server/store/sqlite.h"
#include "shared/packed_values.h"

namespace vpas::store {
namespace {

// Both tables are filled with numbers 1..count. Shuffled draws from the same range, so every name
// a benchmark asks for has a row.
constexpr int kOwners = 100000;
constexpr int kPrinters = 1000;

// Fill and Shuffled both build names through these two functions, so the looked-up text matches
// the stored text exactly. For example, OwnerName(42) gives "user42" and PrinterName(7) gives
// "Printer 7".
std::string OwnerName(int n) { return "user" + std::to_string(n); }
std::string PrinterName(int n) { return "Printer " + std::to_string(n); }

// One database shared by every benchmark: filling it takes far longer than
// the measured calls, so it is built once and removed at exit.
class Bed {
 public:
  // mkdtemp replaces the XXXXXX in place, which is why the pattern is a writable array. Any
  // failure aborts, because no benchmark can run without the data. Fill commits before the module
  // opens the file, so the module sees every row.
  Bed() {
    char pattern[] = "/tmp/vpas-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    dir_ = pattern;
    const std::string path = dir_ + "/db.sqlite";
    std::string error;
    if (!Fill(path, error)) {
      std::fprintf(stderr, "filling the database failed: %s\n", error.c_str());
      std::abort();
    }
    // The module gets clock_ and directory_ by reference. Both are members of this object, so they
    // live as long as the module does.
    module_ = std::make_unique<TdLocal>(clock_, directory_);
    if (!module_->Open(path, error)) {
      std::fprintf(stderr, "opening the database failed: %s\n", error.c_str());
      std::abort();
    }
  }
  ~Bed() {
    // The module is closed first, so the connection is gone before its database files are removed.
    module_.reset();
    std::filesystem::remove_all(dir_);
  }

  TdLocal& module() { return *module_; }

 private:
  // Rows go in through one transaction on a plain connection: row by row
  // through the module would take minutes.
  static bool Fill(const std::string& path, std::string& error) {
    auto db = OpenAccountingDatabase(path, error);
    if (!db) return false;
    Transaction transaction(*db);
    // If the transaction did not begin, Fill stops before writing any row.
    if (!transaction.active()) return false;
    bool ok = db->Exec(
        "insert into Groups (ID_Group, GroupName, Properties, \"e-mail\", AdvProperties, ResetLimit, Credit, "
        "PrnListID) values (1, 'CORP', 100400000000, '', 0, 0, 0, -1);"
        "insert into PrnServers (ServerName, SpoolDir, Comment) values ('PRINTSRV', '', '');"
        "insert into PrnGroups (ID_PrnGroup, PrnGroupName, Properties) values (1, 'Unknown', 0);");
    Statement owner = db->Prepare(
        "insert into Owners (OwnerName, ID_Group, FullName, Description, Properties, \"e-mail\", ResetLimit, "
        "Credit, PrnListID) values (?, 1, ?, '', ?, '', 0, 0, 0)");
    // Because ok is part of the loop condition, the loop stops at the first insert that fails.
    // Reset comes before the binds so the prepared statement can run again.
    for (int n = 1; ok && n <= kOwners; ++n) {
      owner.Reset();
      owner.BindText(1, OwnerName(n));
      owner.BindText(2, "User Number " + std::to_string(n));
      owner.BindDouble(3, static_cast<double>(kNewUserQuotaSettings));
      ok = owner.Step() == StepResult::kDone;
    }
    Statement printer = db->Prepare(
        "insert into Printers (ID_Printer, PrinterName, IDPrnGroup, Properties, IDPrnSrv, SupplyDate) "
        "values (?, ?, 1, 1, 1, 0)");
    for (int n = 1; ok && n <= kPrinters; ++n) {
      printer.Reset();
      printer.BindInt(1, n);
      printer.BindText(2, PrinterName(n));
      ok = printer.Step() == StepResult::kDone;
    }
    // Any failed insert leaves Commit uncalled, and the connection's own error text is handed
    // back.
    if (!ok) {
      error = db->error();
      return false;
    }
    return transaction.Commit();
  }

  std::string dir_;
  platform::ManualClock clock_;
  platform::FakeDirectory directory_;
  platform::EmptySpooler spooler_;
  std::unique_ptr<TdLocal> module_;
};

// The function-local static is built on the first benchmark call, before its timed loop starts. It
// is destroyed at program exit, which removes the temporary directory.
Bed& TheBed() {
  static Bed bed;
  return bed;
}

// Names in a fixed random order, so every run measures the same accesses.
std::vector<std::string> Shuffled(int count, std::string (*name)(int)) {
  std::vector<std::string> names;
  names.reserve(count);
  // The seed is fixed. The 4096 draws are made with replacement from 1..count, so some names
  // repeat and some rows are never asked for.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> pick(1, count);
  for (int i = 0; i < 4096; ++i) names.push_back(name(pick(random)));
  return names;
}

void BM_FindOrCreateOwnerExisting(benchmark::State& state) {
  TdLocal& module = TheBed().module();
  // Static, so the names are built once per process, outside the timed loop.
  static const std::vector<std::string> names = Shuffled(kOwners, OwnerName);
  size_t i = 0;
  int groupId = -1;
  for (auto _ : state) {
    // i wraps modulo 4096, so longer runs cycle through the same sequence.
    int id = module.FindOrCreateOwner(names[i++ % names.size()], groupId);
    // An id of zero or less counts as not found and marks the whole run as failed.
    if (id <= 0) state.SkipWithError("a user was not found");
    // DoNotOptimize keeps the call's result in use, so the compiler cannot drop the lookup.
    benchmark::DoNotOptimize(id);
  }
}
// There are nine repetitions, and only their aggregates are reported, in microseconds.
BENCHMARK(BM_FindOrCreateOwnerExisting)->Repetitions(9)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

void BM_FindOrCreatePrinterExisting(benchmark::State& state) {
  TdLocal& module = TheBed().module();
  static const std::vector<std::string> names = Shuffled(kPrinters, PrinterName);
  size_t i = 0;
  for (auto _ : state) {
    int id = module.FindOrCreatePrinter("", names[i++ % names.size()]);
    if (id <= 0) state.SkipWithError("a printer was not found");
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_FindOrCreatePrinterExisting)->Repetitions(9)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vpas::store

// Supplies main, which runs every registered benchmark.
BENCHMARK_MAIN();
