// Timing of the quota check against a large accounting database, beside one full scan of Jobs.
//
// Usage: quota_bench [jobs owners checks]   (defaults 1000000 10000 10000)
// Builds a database in a temporary directory: `owners` users with a monthly
// page quota of their own that their jobs stay under, and `jobs` Jobs rows
// spread evenly over them and over the last 90 days. Then it runs
// CheckJobQuota with dontAct false and no session (so nothing is done to a
// job and no rule runs) for random owners, and reports the median and 99th
// percentile per check next to one "select sum(PrintPages) from Jobs".
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/mail_sender.h"
#include "platform/sim/empty_spooler.h"
#include "platform/sim/fake_directory.h"
#include "platform/sim/manual_clock.h"
#include "platform/sim/memory_settings_tree.h"
#include "platform/sim/recording_launcher.h"
#include "server/engine/notifications.h"
#include "server/engine/quota.h"
#include "server/store/data_module.h"
#include "server/store/schema.h"
#include "server/store/settings_store.h"
#include "server/store/sqlite.h"
#include "shared/automation_date.h"
#include "shared/packed_values.h"

namespace {

using namespace vpas;
using Clock = std::chrono::steady_clock;

// Every send fails with an error text, so a notice that tries to mail only records a failure.
class NoMail final : public platform::MailSender {
 public:
  bool Send(const platform::MailMessage&, std::string& error) override {
    error = "no mail in the benchmark";
    return false;
  }
};

// Fractional microseconds, so checks under one microsecond still show.
double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Fills Groups, Owners and Jobs in one transaction and returns false at the first failing step,
// without reaching Commit.
bool BuildDatabase(const std::string& path, long jobs, long owners, double now) {
  std::string error;
  auto db = store::OpenAccountingDatabase(path, error);
  if (!db) {
    std::fprintf(stderr, "quota_bench: %s\n", error.c_str());
    return false;
  }
  // Each owner gets a monthly limit of 999 pages. With the defaults, 100 jobs of 1 to 3 pages over
  // 90 days give an owner about 67 pages a month, well under the limit.
  QuotaSettings settings;
  settings.SetQuotaFlags(QuotaSettings::kLetPrintFlag);
  settings.SetPeriod(QuotaPeriod::kMonthly);
  settings.SetPageLimit(999);
  // a large page cache keeps the index inserts of random owners and dates in memory
  if (!db->Exec("PRAGMA cache_size=-262144")) return false;
  store::Transaction transaction(*db);
  if (!db->Exec("insert into Groups (ID_Group, GroupName, Properties, AdvProperties, Credit, PrnListID) "
                "values (1, 'Staff', 100400000000, 0, 0, -1)")) {
    return false;
  }
  store::Statement owner = db->Prepare(
      "insert into Owners (OwnerName, ID_Group, Properties, AdvProperties, ResetLimit, Credit) "
      "values (?, 1, ?, 0, 0, 0)");
  // The jobs below refer to owners as i % owners + 1, which takes the owners as numbered 1..owners
  // in this insert order.
  for (long i = 0; i < owners; ++i) {
    owner.BindText(1, "user" + std::to_string(i));
    owner.BindDouble(2, settings.ToDouble());
    if (owner.Step() != store::StepResult::kDone) return false;
    owner.Reset();
  }
  store::Statement job = db->Prepare(
      "insert into Jobs (ID_PrnJob, Document, Owner, Machine, Printer, PrintPages, PrintDateTime, JobSize, Cost, "
      "Copies, Color, PaperFormat) values (?, 'Report', ?, 1, 1, ?, ?, 20000, ?, 1, 0, 9)");
  // The fixed seed means the same arguments build the same database.
  std::mt19937_64 random(42);
  std::uniform_int_distribution<int> pages(1, 3);
  std::uniform_real_distribution<double> age(0.0, 90.0);
  for (long i = 0; i < jobs; ++i) {
    const int p = pages(random);
    job.BindInt64(1, i + 1);
    // For example, with 10000 owners, job i = 10000 goes to owner 1 again.
    job.BindInt(2, static_cast<int>(i % owners) + 1);
    job.BindInt(3, p);
    // PrintDateTime is an automation date counted in days, so this falls 0 to 90 days before now.
    job.BindDouble(4, now - age(random));
    // Each page costs 0.05.
    job.BindDouble(5, 0.05 * p);
    if (job.Step() != store::StepResult::kDone) return false;
    job.Reset();
  }
  return transaction.Commit();
}

}  // namespace

int main(int argc, char** argv) {
  // atol gives 0 for a non-number, and the check below rejects that.
  const long jobs = argc > 1 ? std::atol(argv[1]) : 1000000;
  const long owners = argc > 2 ? std::atol(argv[2]) : 10000;
  const long checks = argc > 3 ? std::atol(argv[3]) : 10000;
  if (jobs < 1 || owners < 1 || checks < 1) {
    std::fprintf(stderr, "usage: quota_bench [jobs owners checks]\n");
    return 2;
  }

  // mkdtemp rewrites the XXXXXX in place, so the buffer must be writable.
  char pattern[] = "/tmp/vpas-quota-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  const std::string path = dir + "/db.sqlite";
  // The clock is held at the build moment, so the checks see the same "now" as the dates of the
  // rows.
  platform::ManualClock clock(std::chrono::system_clock::now());
  const double now = ToAutomationDate(clock.Now());

  const auto buildStart = Clock::now();
  if (!BuildDatabase(path, jobs, owners, now)) {
    std::fprintf(stderr, "quota_bench: the database could not be built\n");
    std::filesystem::remove_all(dir);
    return 1;
  }
  std::printf("database: %ld jobs over %ld owners built in %.1f s\n", jobs, owners,
              std::chrono::duration<double>(Clock::now() - buildStart).count());

  // The exit code is 0, or 3 when the median misses the target. Setup failures return 1 and bad
  // usage returns 2.
  int result = 0;
  {
    platform::FakeDirectory directory;
    platform::EmptySpooler spooler;
    store::TdLocal dLocal(clock, directory);
    std::string error;
    if (!dLocal.Open(path, error)) {
      std::fprintf(stderr, "quota_bench: %s\n", error.c_str());
      // This early return still removes the temporary directory first.
      std::filesystem::remove_all(dir);
      return 1;
    }
    platform::MemorySettingsTree tree;
    store::SettingsStore settings(tree, dir);
    platform::RecordingLauncher launcher;
    NoMail mail;
    engine::Notifications notices(settings, dLocal, launcher, mail, clock, {});
    engine::QuotaEngine quota(dLocal, settings, notices, clock, {}, {}, {});

    std::mt19937 random(7);
    std::uniform_int_distribution<long> pick(0, owners - 1);
    std::vector<double> times;
    times.reserve(static_cast<size_t>(checks));
    long over = 0;
    for (long i = 0; i < checks; ++i) {
      const std::string name = "user" + std::to_string(pick(random));
      Money overdraft;
      // Only the check itself is inside the timed span, not picking the name.
      const auto start = Clock::now();
      const int pagesOver = quota.CheckJobQuota(nullptr, name, false, 1, overdraft, 2, 1);
      times.push_back(Micros(Clock::now() - start));
      if (pagesOver != 0) ++over;
    }
    std::sort(times.begin(), times.end());
    // checks is at least 1, so times is never empty. With 10000 checks, the median is the sorted
    // entry at index 5000.
    const double median = times[times.size() / 2];
    // Index 9900 of 10000. The min keeps the index in range for tiny counts, for example index 0
    // when there is one check.
    const double p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];

    // A separate reader connection. scan stays -1, and prints so, when it cannot open.
    auto reader = store::OpenReaderConnection(path, error);
    double scan = -1;
    long long total = 0;
    if (reader) {
      store::Statement sum = reader->Prepare("select sum(PrintPages) from Jobs");
      const auto start = Clock::now();
      // total stays 0 when the sum yields no row.
      if (sum.Step() == store::StepResult::kRow) total = sum.ColumnInt64(0);
      // Microseconds divided by 1000, so the scan is reported in milliseconds.
      scan = Micros(Clock::now() - start) / 1000.0;
    }
    std::printf("CheckJobQuota, %ld checks: median %.1f us, 99th percentile %.1f us (%ld over quota)\n", checks,
                median, p99, over);
    std::printf("full scan (select sum(PrintPages) from Jobs = %lld): %.1f ms\n", total, scan);
    if (median >= 1000.0) {
      std::printf("median above the 1 ms target\n");
      result = 3;
    }
    // The database is closed before its directory is deleted.
    dLocal.Close();
  }
  std::filesystem::remove_all(dir);
  return result;
}
