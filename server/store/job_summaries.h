// Running totals of the Jobs table that the statistics datasets read instead
// of the jobs themselves, and the Jobs indexes that serve the rest.
//
// Design note. Summary tables hold, per key, the number of jobs, their pages
// and their cost in ten-thousandths:
//   JobDayPrinter   (Day, Printer)     JobMonthPrinter (Month, Printer)
//   JobDayMachine   (Day, Machine)     JobMonthMachine (Month, Machine)
//   JobMonthOwner   (Month, Owner)
// Day is the integer part of PrintDateTime (days since 30 December 1899);
// Month is the day number of the first day of the job's calendar month. A
// range of dates is answered from whole months, whole days and the jobs at
// its ends; without a range the month tables hold all time. Users have no
// day table: a day holds nearly as many user keys as jobs.
// Triggers on Jobs keep the totals exact inside the transaction that writes
// the job, whoever writes it (accounting, the old-job clean-up, a repair); a
// key whose last job goes away loses its row, so a total never shows a
// printer or user without jobs. A missing key value (NULL, or a date outside
// the calendar) is kept under kNoKey, which no row of Owners, Printers or
// Machines has and no date range reaches. Jobs rows are therefore written
// with plain INSERT, UPDATE and DELETE: a REPLACE conflict resolution deletes
// without firing the delete trigger; AddJobSummaries recounts after any
// repair that bypasses them.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "server/store/sqlite.h"

namespace vpas::store {

inline constexpr std::int64_t kNoKey = std::numeric_limits<std::int64_t>::min();

// Creates the summary tables, their triggers and the Jobs indexes (replacing
// the narrower ones of earlier versions) and fills the totals from Jobs.
// Safe to run again: it recounts the totals and adds nothing twice.
bool AddJobSummaries(Connection& connection, std::string& error);

// What an aggregate sums its jobs by.
enum class JobDimension {
  kNone,     // the jobs themselves
  kPrinter,  // JobDayPrinter and JobMonthPrinter
  kMachine,  // JobDayMachine and JobMonthMachine
  kOwner,    // JobMonthOwner
};

// A FROM-clause source, aliased "Jobs", with the dimension's column (all of
// Printer, Owner and Machine for kNone), JobCount, PrintPages and CostUnits
// (the cost in ten-thousandths); kNone also has PrintDateTime. A row of a
// summary stands for several jobs and the rows of a source may take jobs
// away again (negative JobCount): sums are exact, and a group is one with
// jobs where sum(JobCount) > 0.
// `dated` reads the range that BindJobRange binds, otherwise all jobs (kNone
// leaves the range to the caller's WHERE clause). `listedPrintersOnly` takes
// away the jobs whose printer is not in Printers joined with PrnGroups, as a
// join with those tables would, for a dimension without a printer column.
std::string_view JobSource(JobDimension dimension, bool dated, bool listedPrintersOnly);

// Binds the range [from, to] of a dated JobSource: whole months and days
// from the summaries, the rest from the jobs. Its parameters are ?201..?216.
bool BindJobRange(Statement& statement, JobDimension dimension, double from, double to);

}  // namespace vpas::store
