// The job summary tables: their definitions, the triggers that keep them, and the recount.
#include "server/store/job_summaries.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>

namespace vpas::store {
namespace {

enum class KeyKind { kDay, kMonth, kId };

struct Key {
  std::string_view column;  // in the summary table; for kId also the Jobs column
  KeyKind kind;
};

struct Summary {
  std::string_view table;
  std::span<const Key> keys;
};

constexpr Key kDayPrinterKeys[] = {{"Day", KeyKind::kDay}, {"Printer", KeyKind::kId}};
constexpr Key kMonthPrinterKeys[] = {{"Month", KeyKind::kMonth}, {"Printer", KeyKind::kId}};
constexpr Key kDayMachineKeys[] = {{"Day", KeyKind::kDay}, {"Machine", KeyKind::kId}};
constexpr Key kMonthMachineKeys[] = {{"Month", KeyKind::kMonth}, {"Machine", KeyKind::kId}};
constexpr Key kMonthOwnerKeys[] = {{"Month", KeyKind::kMonth}, {"Owner", KeyKind::kId}};

constexpr Summary kSummaries[] = {
    {"JobDayPrinter", kDayPrinterKeys},   {"JobMonthPrinter", kMonthPrinterKeys},
    {"JobDayMachine", kDayMachineKeys},   {"JobMonthMachine", kMonthMachineKeys},
    {"JobMonthOwner", kMonthOwnerKeys},
};

// SQLite reads the literal -9223372036854775808 as a real number.
constexpr std::string_view kNoKeySql = "(-9223372036854775807 - 1)";

// The day of the job row `row` ("NEW", "OLD" or a table alias): the integer
// part of its date rounded down, also for a date before 1899; NULL without one.
std::string DayOf(std::string_view row) {
  const std::string date = std::string(row) + ".\"PrintDateTime\"";
  return "(CAST(" + date + " AS INTEGER) - (" + date + " < CAST(" + date + " AS INTEGER)))";
}

// The key value of the job row `row`. A month is the day number of its first
// day, taken from the job's day at noon so that no rounding moves the job
// into another month than its day.
std::string KeyValue(const Key& key, std::string_view row) {
  switch (key.kind) {
    case KeyKind::kDay:
      return "coalesce(" + DayOf(row) + ", " + std::string(kNoKeySql) + ")";
    case KeyKind::kMonth:
      return "coalesce(CAST(julianday(date(" + DayOf(row) + " + 2415019.0, 'start of month')) - 2415018.5 AS INTEGER), " +
             std::string(kNoKeySql) + ")";
    case KeyKind::kId:
      break;
  }
  return "coalesce(" + std::string(row) + ".\"" + std::string(key.column) + "\", " + std::string(kNoKeySql) + ")";
}

std::string Pages(std::string_view row) { return "coalesce(" + std::string(row) + ".\"PrintPages\", 0)"; }

// Costs are summed in ten-thousandths, the currency's precision, so adding
// and taking away a job leaves exactly the total it found. A cost beyond a
// million million counts as that much, so no sum of such units overflows.
std::string CostUnits(std::string_view row) {
  return "CAST(round(min(max(coalesce(" + std::string(row) + ".\"Cost\", 0), -1e12), 1e12) * 10000) AS INTEGER)";
}

std::string KeyList(const Summary& summary) {
  std::string list;
  for (const Key& key : summary.keys) list += (list.empty() ? "\"" : ", \"") + std::string(key.column) + "\"";
  return list;
}

std::string KeyMatch(const Summary& summary, std::string_view row) {
  std::string match;
  for (const Key& key : summary.keys) {
    match += (match.empty() ? "\"" : " AND \"") + std::string(key.column) + "\" = " + KeyValue(key, row);
  }
  return match;
}

std::string AddJob(const Summary& summary, std::string_view row) {
  std::string values;
  for (const Key& key : summary.keys) values += KeyValue(key, row) + ", ";
  return "INSERT INTO \"" + std::string(summary.table) + "\" (" + KeyList(summary) +
         ", \"Jobs\", \"Pages\", \"CostUnits\") VALUES (" + values + "1, " + Pages(row) + ", " + CostUnits(row) +
         ") ON CONFLICT (" + KeyList(summary) +
         ") DO UPDATE SET \"Jobs\" = \"Jobs\" + 1, \"Pages\" = \"Pages\" + excluded.\"Pages\", "
         "\"CostUnits\" = \"CostUnits\" + excluded.\"CostUnits\";";
}

std::string RemoveJob(const Summary& summary, std::string_view row) {
  const std::string table = "\"" + std::string(summary.table) + "\"";
  const std::string match = KeyMatch(summary, row);
  return "UPDATE " + table + " SET \"Jobs\" = \"Jobs\" - 1, \"Pages\" = \"Pages\" - " + Pages(row) +
         ", \"CostUnits\" = \"CostUnits\" - " + CostUnits(row) + " WHERE " + match + "; DELETE FROM " + table +
         " WHERE " + match + " AND \"Jobs\" <= 0;";
}

std::string SummarySql(const Summary& summary) {
  const std::string table(summary.table);
  std::string columns;
  for (const Key& key : summary.keys) columns += "\"" + std::string(key.column) + "\" INTEGER NOT NULL, ";
  std::string sql = "CREATE TABLE IF NOT EXISTS \"" + table + "\" (" + columns +
                    "\"Jobs\" INTEGER NOT NULL, \"Pages\" INTEGER NOT NULL, \"CostUnits\" INTEGER NOT NULL, "
                    "PRIMARY KEY (" + KeyList(summary) + ")) WITHOUT ROWID;\n";
  sql += "CREATE TRIGGER IF NOT EXISTS \"TR_" + table + "_Insert\" AFTER INSERT ON \"Jobs\" BEGIN " +
         AddJob(summary, "NEW") + " END;\n";
  sql += "CREATE TRIGGER IF NOT EXISTS \"TR_" + table + "_Delete\" AFTER DELETE ON \"Jobs\" BEGIN " +
         RemoveJob(summary, "OLD") + " END;\n";
  sql += "CREATE TRIGGER IF NOT EXISTS \"TR_" + table +
         "_Update\" AFTER UPDATE OF \"PrintDateTime\", \"Printer\", \"Owner\", \"Machine\", \"PrintPages\", "
         "\"Cost\" ON \"Jobs\" BEGIN " + RemoveJob(summary, "OLD") + " " + AddJob(summary, "NEW") + " END;\n";
  // The recount: whatever the table held is replaced by the totals of Jobs now.
  std::string keys;
  for (const Key& key : summary.keys) keys += KeyValue(key, "j") + ", ";
  std::string groups;
  for (std::size_t i = 1; i <= summary.keys.size(); ++i) groups += (i == 1 ? "" : ", ") + std::to_string(i);
  sql += "DELETE FROM \"" + table + "\";\nINSERT INTO \"" + table + "\" (" + KeyList(summary) +
         ", \"Jobs\", \"Pages\", \"CostUnits\") SELECT " + keys + "count(*), sum(" + Pages("j") + "), sum(" +
         CostUnits("j") + ") FROM \"Jobs\" j GROUP BY " + groups + ";\n";
  return sql;
}

// The Jobs indexes carry the columns the statistics sum and filter by, so a
// date, printer or user range is read from the index alone, and the title
// that a search of one user's or one printer's jobs looks into; the pages
// index hands out the largest jobs first without sorting the table.
constexpr std::string_view kJobIndexes = R"sql(
DROP INDEX IF EXISTS "IX_Jobs_Owner_PrintDateTime";
DROP INDEX IF EXISTS "IX_Jobs_PrintDateTime";
DROP INDEX IF EXISTS "IX_Jobs_Printer_PrintDateTime";
CREATE INDEX IF NOT EXISTS "IX_Jobs_ByOwner"
  ON "Jobs" ("Owner", "PrintDateTime", "Printer", "Machine", "PrintPages", "Cost", "Document");
CREATE INDEX IF NOT EXISTS "IX_Jobs_ByPrinter"
  ON "Jobs" ("Printer", "PrintDateTime", "Owner", "Machine", "PrintPages", "Cost", "Document");
CREATE INDEX IF NOT EXISTS "IX_Jobs_ByDate"
  ON "Jobs" ("PrintDateTime", "Printer", "Owner", "Machine", "PrintPages", "Cost");
CREATE INDEX IF NOT EXISTS "IX_Jobs_ByPages" ON "Jobs" ("PrintPages", "PrintDateTime", "Printer");
)sql";

// ---- reading the totals -----------------------------------------------------

struct DimensionTables {
  std::string_view column;
  std::string_view dayTable;  // empty: whole days come from the jobs
  std::string_view monthTable;
};

DimensionTables TablesOf(JobDimension dimension) {
  switch (dimension) {
    case JobDimension::kPrinter:
      return {"Printer", "JobDayPrinter", "JobMonthPrinter"};
    case JobDimension::kMachine:
      return {"Machine", "JobDayMachine", "JobMonthMachine"};
    case JobDimension::kOwner:
      return {"Owner", "", "JobMonthOwner"};
    case JobDimension::kNone:
      break;
  }
  return {};
}

// Summary rows whose `key` lies in [?first, ?first + 1).
std::string SummaryArm(const DimensionTables& tables, std::string_view table, std::string_view key, int first) {
  return "SELECT \"" + std::string(tables.column) + "\", \"Jobs\" AS \"JobCount\", \"Pages\" AS \"PrintPages\", "
         "\"CostUnits\" FROM \"" + std::string(table) + "\" WHERE \"" + std::string(key) + "\" >= ?" +
         std::to_string(first) + " AND \"" + std::string(key) + "\" < ?" + std::to_string(first + 1);
}

// Jobs that `condition` picks, counted with `sign`.
std::string JobsArm(const DimensionTables& tables, int sign, const std::string& condition) {
  const std::string s = sign < 0 ? "-" : "";
  return "SELECT \"" + std::string(tables.column) + "\", " + s + "1 AS \"JobCount\", " + s +
         "coalesce(\"PrintPages\", 0) AS \"PrintPages\", " + s + CostUnits("\"Jobs\"") +
         " AS \"CostUnits\" FROM \"Jobs\" WHERE " + condition;
}

std::string DateRange(std::string_view low, int from, std::string_view high, int to) {
  return "\"PrintDateTime\" " + std::string(low) + " ?" + std::to_string(from) + " AND \"PrintDateTime\" " +
         std::string(high) + " ?" + std::to_string(to);
}

// The parameters of a dated source, in the order BindJobRange fills them.
enum RangeParam {
  kDaysBeforeMonths = 201,  // ?201, ?202: whole days before the whole months
  kMonths = 203,            // ?203, ?204
  kDaysAfterMonths = 205,   // ?205, ?206
  kJobsBefore = 207,        // ?207 <= t < ?208: jobs before the first whole day
  kJobsAfter = 209,         // ?209 <= t <= ?210: jobs from the end of the whole days on
  kTakenBefore = 211,       // ?211 <= t < ?212: jobs of a whole day taken in before the range begins
  kTakenAfter = 213,        // ?213 < t < ?214: jobs of a whole day taken in after the range ends
  kRange = 215,             // ?215 <= t <= ?216: the range itself
};

std::string BuildSource(JobDimension dimension, bool dated, bool listedPrintersOnly) {
  if (dimension == JobDimension::kNone) {
    return "(SELECT \"Printer\", \"Owner\", \"Machine\", \"PrintPages\", \"PrintDateTime\", 1 AS \"JobCount\", " +
           CostUnits("\"Jobs\"") + " AS \"CostUnits\" FROM \"Jobs\") AS \"Jobs\"";
  }
  const DimensionTables tables = TablesOf(dimension);
  std::string arms;
  const auto add = [&arms](const std::string& arm) { arms += (arms.empty() ? "" : " UNION ALL ") + arm; };
  if (!dated) {
    // All time: one row per key before any join sees it.
    const std::string column = "\"" + std::string(tables.column) + "\"";
    add("SELECT " + column + ", sum(\"Jobs\") AS \"JobCount\", sum(\"Pages\") AS \"PrintPages\", sum(\"CostUnits\") AS "
        "\"CostUnits\" FROM \"" + std::string(tables.monthTable) + "\" GROUP BY " + column);
  } else {
    for (int first : {kDaysBeforeMonths, kDaysAfterMonths}) {
      add(tables.dayTable.empty() ? JobsArm(tables, 1, DateRange(">=", first, "<", first + 1))
                                  : SummaryArm(tables, tables.dayTable, "Day", first));
    }
    add(SummaryArm(tables, tables.monthTable, "Month", kMonths));
    add(JobsArm(tables, 1, DateRange(">=", kJobsBefore, "<", kJobsBefore + 1)));
    add(JobsArm(tables, 1, DateRange(">=", kJobsAfter, "<=", kJobsAfter + 1)));
    if (!tables.dayTable.empty()) {
      add(JobsArm(tables, -1, DateRange(">=", kTakenBefore, "<", kTakenBefore + 1)));
      add(JobsArm(tables, -1, DateRange(">", kTakenAfter, "<", kTakenAfter + 1)));
    }
  }
  if (listedPrintersOnly) {
    // The printers with jobs that a join with Printers and PrnGroups drops:
    // usually none, so these arms read nothing.
    const std::string range = dated ? " AND " + DateRange(">=", kRange, "<=", kRange + 1) : "";
    add(JobsArm(tables, -1,
                "\"Printer\" IN (SELECT DISTINCT m.\"Printer\" FROM \"JobMonthPrinter\" m WHERE m.\"Printer\" NOT IN "
                "(SELECT p.\"ID_Printer\" FROM \"Printers\" p JOIN \"PrnGroups\" g ON p.\"IDPrnGroup\" = "
                "g.\"ID_PrnGroup\"))" + range));
    add(JobsArm(tables, -1, "\"Printer\" IS NULL" + range));
  }
  return "(" + arms + ") AS \"Jobs\"";
}

// Automation dates count days from 30 December 1899; the calendar of the
// month keys runs from 1 January 1 to 31 December 9999.
constexpr double kCalendarFirstDay = -693593;
constexpr double kCalendarEndDay = 2958466;
// Day numbers stay well inside the summaries' range, clear of kNoKey.
constexpr double kDayLimit = 1e15;

std::chrono::sys_days CivilDay(double day) {
  using namespace std::chrono;
  return sys_days(1899y / December / 30) + days(static_cast<std::int64_t>(day));
}

double DayNumber(std::chrono::sys_days day) {
  using namespace std::chrono;
  return static_cast<double>((day - sys_days(1899y / December / 30)).count());
}

// The first day of the month that holds `day`.
double MonthStart(double day) {
  const std::chrono::year_month_day date(CivilDay(day));
  return DayNumber(std::chrono::sys_days(date.year() / date.month() / 1));
}

}  // namespace

std::string_view JobSource(JobDimension dimension, bool dated, bool listedPrintersOnly) {
  static const auto kSources = [] {
    std::array<std::string, 16> sources;
    for (int d = 0; d < 4; ++d) {
      for (int variant = 0; variant < 4; ++variant) {
        sources[d * 4 + variant] = BuildSource(static_cast<JobDimension>(d), (variant & 1) != 0, (variant & 2) != 0);
      }
    }
    return sources;
  }();
  return kSources[static_cast<int>(dimension) * 4 + (dated ? 1 : 0) + (listedPrintersOnly ? 2 : 0)];
}

// Whole days come from a day table, or from the jobs for a dimension without
// one. A range that starts in the first half of a day, or ends in the second
// half, takes that whole day in and the jobs before the start (after the end)
// away again, which reads fewer jobs than the rest of the day would. Whole
// months inside the whole days come from the month table.
bool BindJobRange(Statement& statement, JobDimension dimension, double from, double to) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  const bool dayTable = !TablesOf(dimension).dayTable.empty();
  // Every part empty but "the jobs after the whole days", which is the range.
  std::array<double, 16> v = {0, 0, 0, 0, 0, 0, 0, 0, from, to, 0, 0, to, to, from, to};
  const double first = std::max(std::ceil(from), -kDayLimit);
  const double end = std::min(std::floor(to), kDayLimit);
  if (first <= end) {
    double firstWhole = first;
    double endWhole = end;
    if (dayTable && first - from > 0.5 && first > -kDayLimit) {
      firstWhole = first - 1;
      v[kTakenBefore - 201] = firstWhole;
      v[kTakenBefore - 201 + 1] = from;
    } else {
      v[kJobsBefore - 201] = from;
      v[kJobsBefore - 201 + 1] = first;
    }
    if (dayTable && to - end > 0.5 && end < kDayLimit) {
      endWhole = end + 1;
      v[kJobsAfter - 201] = kInfinity;
      v[kTakenAfter - 201 + 1] = endWhole;
    } else {
      v[kJobsAfter - 201] = end;
    }
    v[kDaysBeforeMonths - 201] = firstWhole;
    v[kDaysBeforeMonths - 201 + 1] = endWhole;
    const double calendarFirst = std::max(firstWhole, kCalendarFirstDay);
    const double calendarEnd = std::min(endWhole, kCalendarEndDay);
    if (calendarFirst < calendarEnd) {
      const double start = MonthStart(calendarFirst);
      const double firstMonth = start == calendarFirst ? start : MonthStart(start + 31);
      const double endMonth = MonthStart(calendarEnd);
      if (firstMonth < endMonth) {
        v[kDaysBeforeMonths - 201 + 1] = firstMonth;
        v[kMonths - 201] = firstMonth;
        v[kMonths - 201 + 1] = endMonth;
        v[kDaysAfterMonths - 201] = endMonth;
        v[kDaysAfterMonths - 201 + 1] = endWhole;
      }
    }
  }
  // A source without a day table or without printer arms uses fewer of them.
  for (int i = 0; i < 16 && 201 + i <= statement.ParameterCount(); ++i) {
    if (!statement.BindDouble(201 + i, v[i])) return false;
  }
  return true;
}

bool AddJobSummaries(Connection& connection, std::string& error) {
  std::string sql(kJobIndexes);
  for (const Summary& summary : kSummaries) sql += SummarySql(summary);
  if (connection.Exec(sql)) return true;
  error = connection.error();
  return false;
}

}  // namespace vpas::store
