// The dataset providers: fixed statement pieces per provider, composed by the filters given, and the reader pool.
#include "server/store/datasets.h"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "server/store/job_summaries.h"

namespace vpas::store {
namespace {

using enum DatasetFieldKind;

// When a WHERE piece is left out. The piece's text names its values as ?N,
// N being the 1-based position of the parameter in the contract.
enum class Drop {
  kNever,
  kIfNoInteger,  // parameter `test` is -1 or not given
  kIfNoDate,     // parameter `test` has the integer part -1 or is not given
};

// One condition of a provider's WHERE clause. RunDataset joins the kept pieces with AND, each in
// parentheses, and binds each index in `binds` to ?N with N one more than the index, so a piece
// can be dropped without renumbering the others.
struct Piece {
  std::string_view sql;
  Drop drop;
  int test;                  // 0-based parameter tested by drop
  std::array<int, 2> binds;  // 0-based parameters the text uses; -1 for none
  bool dateRange = false;    // the range on PrintDateTime, which a summary source applies itself
};

// How an aggregate reads its jobs: from the summaries of one dimension
// where its grouping and filters allow it, else from the jobs themselves.
struct Totals {
  std::string_view joins;         // what follows the source in the FROM clause
  std::string_view summaryJoins;  // the same over a summary, which has only its dimension's column
  int dateParam;                  // 0-based first date of the range; the next one ends it
  bool openEnded = false;         // the range has a start only
  // kNone would mean the jobs are always read; every Totals below names a summary dimension, which
  // ChooseSource may still turn into kNone.
  JobDimension dimension = JobDimension::kNone;
  std::array<int, 2> printerFilters = {-1, -1};  // 0-based; when one is in force the jobs are read
  bool listedPrintersOnly = false;  // `joins` drop the jobs of printers missing from Printers or PrnGroups
};

// One allowed OrderParam value and the fixed ordering it stands for.
struct Order {
  std::string_view param;
  // Matched exactly against the OrderParam text; RunDataset appends DESC after it.
  std::string_view sql;
};

// A job list whose answer may be long: past `kSortLimit` expected rows it
// is read in its order from an index, so the first rows go out at once
// instead of after a sort of every row.
struct LongList {
  std::string_view estimate;  // one number, the expected rows; binds `binds`; empty: long unless
                              // one of `binds` filters
  std::array<int, 2> binds;   // 0-based parameters, -1 for none
  std::string_view select;    // the select of the provider, reading Jobs through the ordering index
  std::string_view orderBy;   // the ordering that index gives
};
// ExpectedRows returns this very value for a list without an estimate and without a filter, and
// RunDataset tests with >=, so such a list always counts as long.
constexpr std::int64_t kSortLimit = 20000;

// One entry per dataset name. A provider with `totals` gets its FROM clause at run time from the
// chosen source; every other provider's `select` is complete.
struct Provider {
  std::string_view name;
  std::span<const DatasetField> fields;  // the select list gives them in this order
  std::string_view select;               // SELECT ... FROM ... with its joins
  std::span<const Piece> where = {};
  std::string_view groupBy = {};
  std::string_view orderBy = {};  // the fixed ordering, when there is no OrderParam
  int orderParam = -1;            // 0-based; the first of `orders` when not given
  std::span<const Order> orders = {};
  int searchParam = -1;  // 0-based SearchText, turned into an escaped pattern
  const Totals* totals = nullptr;  // an aggregate over a chosen source; `select` is then the select list only
  const LongList* longList = nullptr;
};

// ---- lookups (a correlated sub-select returns one value or NULL) ----------

#define VPAS_OWNER_NAME "(SELECT o.\"OwnerName\" FROM \"Owners\" o WHERE o.\"ID_Owner\" = \"Jobs\".\"Owner\")"
// Like the owner lookup, this sub-select keeps a job whose computer row is missing, with NULL in
// this column.
#define VPAS_MACHINE_NAME \
  "(SELECT m.\"MachineName\" FROM \"Machines\" m WHERE m.\"ID_Machine\" = \"Jobs\".\"Machine\")"
#define VPAS_PRINTER_NAME \
  "(SELECT p.\"PrinterName\" FROM \"Printers\" p WHERE p.\"ID_Printer\" = \"Jobs\".\"Printer\")"
// Several PaperFormats rows may share one PaperFormatID; ordering by ID_Paper and taking one row
// picks the description with the lowest ID_Paper and keeps the sub-select to a single value.
#define VPAS_PAPER_DESC                                                                           \
  "(SELECT f.\"PaperFormat\" FROM \"PaperFormats\" f WHERE f.\"PaperFormatID\" = \"Jobs\".\"PaperFormat\" " \
  "ORDER BY f.\"ID_Paper\" LIMIT 1)"
// Any non-zero Color becomes -1 and zero stays 0.
#define VPAS_COLOR "(CASE WHEN \"Jobs\".\"Color\" <> 0 THEN -1 ELSE 0 END)"
// sum() over no rows is NULL; coalesce turns that into 0, so an empty range still yields a number.
#define VPAS_SUM_PAGES "coalesce(sum(\"Jobs\".\"PrintPages\"), 0)"
// total() gives 0.0 on no rows and is always a float; dividing by 10000.0 turns units into money,
// so 123456 units give 12.3456.
#define VPAS_SUM_COST "total(\"Jobs\".\"CostUnits\") / 10000.0"
// Inner joins: a job whose printer or printer group has no row is left out, which is what
// listedPrintersOnly records.
#define VPAS_JOBS_PRINTERS_GROUPS                                                    \
  " JOIN \"Printers\" ON \"Jobs\".\"Printer\" = \"Printers\".\"ID_Printer\""         \
  " JOIN \"PrnGroups\" ON \"Printers\".\"IDPrnGroup\" = \"PrnGroups\".\"ID_PrnGroup\""
// Likewise, a job whose owner or the owner's group has no row is left out.
#define VPAS_JOBS_OWNERS_GROUPS                                              \
  " JOIN \"Owners\" ON \"Jobs\".\"Owner\" = \"Owners\".\"ID_Owner\""          \
  " JOIN \"Groups\" ON \"Owners\".\"ID_Group\" = \"Groups\".\"ID_Group\""

// Both ends are inclusive; the suffix names the parameter numbers, so kDateRange34 reads ?3 and
// ?4.
constexpr std::string_view kDateRange23 = "\"Jobs\".\"PrintDateTime\" >= ?2 AND \"Jobs\".\"PrintDateTime\" <= ?3";
constexpr std::string_view kDateRange34 = "\"Jobs\".\"PrintDateTime\" >= ?3 AND \"Jobs\".\"PrintDateTime\" <= ?4";
constexpr std::string_view kDateRange12 = "\"Jobs\".\"PrintDateTime\" >= ?1 AND \"Jobs\".\"PrintDateTime\" <= ?2";
// The ESCAPE character is the backslash that TitlePattern puts before every literal %, _ and
// backslash.
constexpr std::string_view kTitleLike = "\"Jobs\".\"Document\" LIKE ?3 ESCAPE '\\'";

// ---- searches --------------------------------------------------------------

constexpr DatasetField kSearchFields[] = {
    {"Document", kString, 64},       {"OwnerName", kString, 30}, {"MachineName", kString, 30},
    {"PrintPages", kInteger},        {"JobSize", kInteger},      {"PrintDateTime", kDateTime},
    {"Copies", kInteger},            {"Color", kBoolean},        {"PaperFormat", kInteger},
    {"PaperFormatDesc", kString, 50}, {"Printer", kInteger},     {"PrinterName", kString, 30},
};
#define VPAS_SEARCH_COLUMNS                                                                                        \
  "SELECT \"Jobs\".\"Document\", \"Owners\".\"OwnerName\", \"Machines\".\"MachineName\", \"Jobs\".\"PrintPages\", "       \
  "\"Jobs\".\"JobSize\", \"Jobs\".\"PrintDateTime\", \"Jobs\".\"Copies\", " VPAS_COLOR ", \"Jobs\".\"PaperFormat\", "  \
  VPAS_PAPER_DESC ", \"Jobs\".\"Printer\", \"Printers\".\"PrinterName\""
#define VPAS_SEARCH_LOOKUPS                                                   \
  " JOIN \"Machines\" ON \"Jobs\".\"Machine\" = \"Machines\".\"ID_Machine\"" \
  " JOIN \"Printers\" ON \"Jobs\".\"Printer\" = \"Printers\".\"ID_Printer\""
// Inner joins throughout: a job without its owner, computer or printer row is not listed.
constexpr std::string_view kSearchSelect =
    VPAS_SEARCH_COLUMNS " FROM \"Jobs\" JOIN \"Owners\" ON \"Jobs\".\"Owner\" = \"Owners\".\"ID_Owner\"" VPAS_SEARCH_LOOKUPS;
// Users in name order, each with his jobs: the order of the answer without a sort.
constexpr std::string_view kSearchByOwnerSelect =
    VPAS_SEARCH_COLUMNS " FROM \"Owners\" CROSS JOIN \"Jobs\" ON \"Jobs\".\"Owner\" = \"Owners\".\"ID_Owner\""
    VPAS_SEARCH_LOOKUPS;
// A printer filter narrows the jobs more than the user order helps.
constexpr LongList kSearchLongList{{}, {0, 1}, kSearchByOwnerSelect, "\"Owners\".\"OwnerName\""};
// With no estimate and no binds, ExpectedRows always returns kSortLimit, so the per-user search
// always reads owners in name order. In SQLite a CROSS JOIN keeps its left table as the outer
// loop, and that is what yields the name order without a sort.
constexpr LongList kSearchUsrLongList{{}, {-1, -1}, kSearchByOwnerSelect, "\"Owners\".\"OwnerName\""};
#undef VPAS_SEARCH_COLUMNS
#undef VPAS_SEARCH_LOOKUPS
// The printer and printer-group pieces fall away at -1. The title piece always stays, and an empty
// or missing search text becomes "%%", which matches every non-NULL title.
constexpr Piece kSearchWhere[] = {
    {"\"Jobs\".\"Printer\" = ?1", Drop::kIfNoInteger, 0, {0, -1}},
    {"\"Printers\".\"IDPrnGroup\" = ?2", Drop::kIfNoInteger, 1, {1, -1}},
    {kTitleLike, Drop::kNever, 2, {2, -1}},
};
// The same shape, with the owner and the owner's group in place of the printer and the printer
// group.
constexpr Piece kSearchUsrWhere[] = {
    {"\"Jobs\".\"Owner\" = ?1", Drop::kIfNoInteger, 0, {0, -1}},
    {"\"Owners\".\"ID_Group\" = ?2", Drop::kIfNoInteger, 1, {1, -1}},
    {kTitleLike, Drop::kNever, 2, {2, -1}},
};

// ---- events, users, groups, computers -------------------------------------

constexpr DatasetField kEventFields[] = {
    {"ID_Event", kInteger},     {"PrinterID", kInteger},      {"MessageID", kInteger},
    {"DateAndTime", kDateTime}, {"Type", kInteger},           {"Message", kString, 30},
    {"PrinterName", kString, 50}, {"MsgDesc", kString, 150},
};
// Each looked-up column is a sub-select, so an event whose message or printer row is missing still
// appears, with NULLs; Messages is read once per column.
constexpr std::string_view kEventSelect =
    "SELECT e.\"ID_Event\", e.\"PrinterID\", e.\"MessageID\", e.\"DateAndTime\", e.\"Type\", "
    "(SELECT m.\"Message\" FROM \"Messages\" m WHERE m.\"ID_Message\" = e.\"MessageID\"), "
    "(SELECT p.\"PrinterName\" FROM \"Printers\" p WHERE p.\"ID_Printer\" = e.\"PrinterID\"), "
    "(SELECT m.\"MsgDesc\" FROM \"Messages\" m WHERE m.\"ID_Message\" = e.\"MessageID\") "
    "FROM \"PrintEvents\" e";
// ?1 is the event type; -1 or no value lists every type.
constexpr Piece kViewEventsWhere[] = {{"e.\"Type\" = ?1", Drop::kIfNoInteger, 0, {0, -1}}};
// Newest first; among events with the same time, the higher ID_Event comes first.
constexpr std::string_view kEventOrder = "e.\"DateAndTime\" DESC, e.\"ID_Event\" DESC";

constexpr DatasetField kUserFields[] = {
    {"ID_Owner", kInteger},     {"OwnerName", kString, 30}, {"ID_Group", kInteger},
    {"FullName", kString, 50},  {"Description", kString, 50}, {"Properties", kFloat},
    {"e-mail", kString, 50},    {"AdvProperties", kFloat},  {"ResetLimit", kDateTime},
};
// ?1 is a group id; -1 or no value lists every user.
constexpr Piece kUsersWhere[] = {{"\"Owners\".\"ID_Group\" = ?1", Drop::kIfNoInteger, 0, {0, -1}}};

constexpr DatasetField kAllUserFields[] = {
    {"ID_Owner", kInteger},    {"OwnerName", kString, 30},   {"ID_Group", kInteger},
    {"FullName", kString, 50}, {"Description", kString, 50}, {"GroupName", kString, 30},
    {"Properties", kFloat},    {"GroupProperties", kFloat},
};
constexpr DatasetField kGroupFields[] = {
    {"ID_Group", kInteger},  {"GroupName", kString, 30}, {"Properties", kFloat},
    {"e-mail", kString, 50}, {"AdvProperties", kFloat},  {"ResetLimit", kDateTime},
};
constexpr DatasetField kMachineFields[] = {
    {"ID_Machine", kInteger}, {"MachineName", kString, 30}, {"Properties", kInteger}};

// ---- statistics -------------------------------------------------------------

constexpr DatasetField kStAllFields[] = {
    {"Document", kString, 64},   {"PrintPages", kInteger},
    {"PrintDateTime", kDateTime}, {"Machine", kInteger},
    {"Owner", kInteger},         {"Printer", kInteger},
    {"OwnerName", kString, 30, "User Name"}, {"MachineName", kString, 30},
    {"PrinterName", kString, 60},
};
// ?1 is never dropped: with no date given it binds NULL, and no PrintDateTime is >= NULL, so the
// list is empty.
constexpr Piece kStAllWhere[] = {
    {"\"Jobs\".\"PrintDateTime\" >= ?1", Drop::kNever, 0, {0, -1}},
    {"\"Jobs\".\"Printer\" = ?2", Drop::kIfNoInteger, 1, {1, -1}},
};
// Shared by the plain select and the long-list select, so both give kStAllFields in order.
#define VPAS_ST_ALL_COLUMNS                                                                                 \
  "SELECT \"Jobs\".\"Document\", \"Jobs\".\"PrintPages\", \"Jobs\".\"PrintDateTime\", \"Jobs\".\"Machine\", "       \
  "\"Jobs\".\"Owner\", \"Jobs\".\"Printer\", " VPAS_OWNER_NAME ", " VPAS_MACHINE_NAME ", " VPAS_PRINTER_NAME
// The estimate counts the jobs in the per-day printer totals from two days before the start date's
// day, CAST turning the date into its day number. coalesce(?2, -1) = -1 counts every printer when
// none is given, just as kIfNoInteger drops the printer piece. The long select walks
// IX_Jobs_ByPages for its pages-descending order.
constexpr LongList kStAllLongList{
    "SELECT coalesce(sum(\"Jobs\"), 0) FROM \"JobDayPrinter\" WHERE \"Day\" >= CAST(?1 AS INTEGER) - 2"
    " AND (coalesce(?2, -1) = -1 OR \"Printer\" = ?2)",
    {0, 1},
    VPAS_ST_ALL_COLUMNS " FROM \"Jobs\" INDEXED BY \"IX_Jobs_ByPages\"",
    "\"Jobs\".\"PrintPages\" DESC"};
constexpr DatasetField kSumPagesField[] = {{"SumPages", kFloat}};
// The final true marks this as the range a summary source binds itself, so the text is left out
// whenever a summary is read.
constexpr Piece kStByDayWhere[] = {{"\"Jobs\".\"PrintDateTime\" >= ?1", Drop::kNever, 0, {0, -1}, true}};

constexpr DatasetField kStByUserFields[] = {
    {"PrintPages", kInteger, 0, "Page(s)"}, {"Document", kString, 64, "Document Title"},
    {"PrintDateTime", kDateTime},           {"Owner", kInteger},
    {"Machine", kInteger},                  {"OwnerName", kString, 30},
    {"MachineName", kString, 30},           {"Printer", kInteger},
    {"PrinterName", kString, 60},           {"Cost", kFloat},
    {"Copies", kInteger},                   {"Color", kBoolean},
    {"PaperFormat", kInteger},              {"PaperFormatDesc", kString, 50},
};
// The owner is required, since ?1 is never dropped. The date range goes when the integer part of
// ?3 is -1, and ?4 ends it.
constexpr Piece kStByUserWhere[] = {
    {"\"Jobs\".\"Owner\" = ?1", Drop::kNever, 0, {0, -1}},
    {"\"Jobs\".\"Printer\" = ?2", Drop::kIfNoInteger, 1, {1, -1}},
    {kDateRange34, Drop::kIfNoDate, 2, {2, 3}},
    {"\"Printers\".\"IDPrnGroup\" = ?5", Drop::kIfNoInteger, 4, {4, -1}},
};
// Every column a console sorts the list by; lookups sort by their key.
constexpr Order kStByUserOrders[] = {
    {"Documents", "\"Jobs\".\"PrintPages\""},  {"Document", "\"Jobs\".\"Document\""},
    {"PrintDateTime", "\"Jobs\".\"PrintDateTime\""}, {"OwnerName", "\"Jobs\".\"Owner\""},
    {"MachineName", "\"Jobs\".\"Machine\""},   {"PrinterName", "\"Jobs\".\"Printer\""},
    {"Cost", "\"Jobs\".\"Cost\""},             {"Color", "\"Jobs\".\"Color\""},
    {"PaperFormatDesc", "\"Jobs\".\"PaperFormat\""},
    // The console's own default and the field names of the columns its grid shows.
    {"Jobs.PrintPages", "\"Jobs\".\"PrintPages\""}, {"PrintPages", "\"Jobs\".\"PrintPages\""},
    {"Copies", "\"Jobs\".\"Copies\""},
};

constexpr DatasetField kStByUsersFields[] = {
    {"Documents", kFloat, 0, "Page(s)"}, {"OwnerName", kString, 30, "User Name"}, {"Cost", kFloat}};
// ?2 filters on the owner's group through the Groups join; the dates are ?3 and ?4, and ?5 is the
// printer group.
constexpr Piece kStByUsersWhere[] = {
    {"\"Jobs\".\"Printer\" = ?1", Drop::kIfNoInteger, 0, {0, -1}},
    {"\"Groups\".\"ID_Group\" = ?2", Drop::kIfNoInteger, 1, {1, -1}},
    {kDateRange34, Drop::kIfNoDate, 2, {2, 3}, true},
    {"\"Printers\".\"IDPrnGroup\" = ?5", Drop::kIfNoInteger, 4, {4, -1}},
};
// Orders by the same aggregates the select list shows; because RunDataset adds DESC, OwnerName
// runs from Z to A.
constexpr Order kStByUsersOrders[] = {
    {"Documents", "sum(\"Jobs\".\"PrintPages\")"}, {"Cost", "total(\"Jobs\".\"CostUnits\")"},
    {"OwnerName", "\"Owners\".\"OwnerName\""}};

constexpr DatasetField kStByGroupsFields[] = {
    {"Documents", kFloat, 0, "Page(s)"}, {"GroupName", kString, 30, "Group Name"}, {"Cost", kFloat}};
// Parameters: ?1 printer, ?2 and ?3 dates, ?4 printer group, ?5 owner group; the OrderParam is the
// sixth.
constexpr Piece kStByGroupsWhere[] = {
    {"\"Jobs\".\"Printer\" = ?1", Drop::kIfNoInteger, 0, {0, -1}},
    {kDateRange23, Drop::kIfNoDate, 1, {1, 2}, true},
    {"\"Printers\".\"IDPrnGroup\" = ?4", Drop::kIfNoInteger, 3, {3, -1}},
    {"\"Owners\".\"ID_Group\" = ?5", Drop::kIfNoInteger, 4, {4, -1}},
};
constexpr Order kStByGroupsOrders[] = {
    {"Documents", "sum(\"Jobs\".\"PrintPages\")"}, {"Cost", "total(\"Jobs\".\"CostUnits\")"},
    {"GroupName", "\"Groups\".\"GroupName\""}};

constexpr DatasetField kStByPrintersFields[] = {
    {"PrinterName", kString, 50, "Printer Name"}, {"Documents", kFloat}, {"Cost", kFloat}};
// Like the groups, without the owner-group filter; the OrderParam is the fifth parameter.
constexpr Piece kStByPrintersWhere[] = {
    {"\"Jobs\".\"Printer\" = ?1", Drop::kIfNoInteger, 0, {0, -1}},
    {kDateRange23, Drop::kIfNoDate, 1, {1, 2}, true},
    {"\"Printers\".\"IDPrnGroup\" = ?4", Drop::kIfNoInteger, 3, {3, -1}},
};
constexpr Order kStByPrintersOrders[] = {
    {"Documents", "sum(\"Jobs\".\"PrintPages\")"}, {"Cost", "total(\"Jobs\".\"CostUnits\")"},
    {"PrinterName", "\"Printers\".\"PrinterName\""}};

constexpr DatasetField kStByMachinesFields[] = {{"Documents", kFloat}, {"MachineName", kString, 30}};
// Only a printer and a date range; the provider's ordering is fixed, so no DESC is appended.
constexpr Piece kStByMachinesWhere[] = {
    {"\"Jobs\".\"Printer\" = ?1", Drop::kIfNoInteger, 0, {0, -1}},
    {kDateRange23, Drop::kIfNoDate, 1, {1, 2}, true},
};

constexpr DatasetField kActivityFields[] = {{"SumPages", kFloat}, {"Cost", kFloat}};
// The range ?1 to ?2 is never dropped by its value, but it is still left out of the text when a
// summary source binds it.
constexpr Piece kActivityWhere[] = {
    {kDateRange12, Drop::kNever, 0, {0, 1}, true},
    {"\"Jobs\".\"Printer\" = ?3", Drop::kIfNoInteger, 2, {2, -1}},
    {"\"Printers\".\"IDPrnGroup\" = ?4", Drop::kIfNoInteger, 3, {3, -1}},
};
// The same as the printer activity, filtered by owner and owner group instead.
constexpr Piece kActivityUsrWhere[] = {
    {kDateRange12, Drop::kNever, 0, {0, 1}, true},
    {"\"Jobs\".\"Owner\" = ?3", Drop::kIfNoInteger, 2, {2, -1}},
    {"\"Owners\".\"ID_Group\" = ?4", Drop::kIfNoInteger, 3, {3, -1}},
};

// Users and groups sum over printers only through the user summaries when
// no printer filter is in force; machines likewise.
constexpr Totals kStByDayTotals{"", "", 0, true, JobDimension::kPrinter};
// Over the jobs, both the owner and printer joins are needed, since the printer pieces name
// Printers; over a summary only the owner joins apply. The dates are ?3 and ?4, the printer
// filters ?1 and ?5, and listedPrintersOnly matches the inner printer joins of `joins`.
constexpr Totals kStByUsersTotals{VPAS_JOBS_OWNERS_GROUPS VPAS_JOBS_PRINTERS_GROUPS,
                                  VPAS_JOBS_OWNERS_GROUPS,
                                  2,
                                  false,
                                  JobDimension::kOwner,
                                  {0, 4},
                                  true};
// As for users, with the dates at ?2 and ?3 and the printer filters at ?1 and ?4.
constexpr Totals kStByGroupsTotals{VPAS_JOBS_OWNERS_GROUPS VPAS_JOBS_PRINTERS_GROUPS,
                                   VPAS_JOBS_OWNERS_GROUPS,
                                   1,
                                   false,
                                   JobDimension::kOwner,
                                   {0, 3},
                                   true};
// A printer summary carries the printer column, so no printer filter forces the jobs to be read.
constexpr Totals kStByPrintersTotals{VPAS_JOBS_PRINTERS_GROUPS, VPAS_JOBS_PRINTERS_GROUPS, 1, false,
                                     JobDimension::kPrinter};
#define VPAS_JOBS_MACHINES " JOIN \"Machines\" ON \"Jobs\".\"Machine\" = \"Machines\".\"ID_Machine\""
// Only ?1, the printer, forces the jobs, since a machine summary has no printer column.
constexpr Totals kStByMachinesTotals{VPAS_JOBS_MACHINES, VPAS_JOBS_MACHINES, 1, false, JobDimension::kMachine, {0, -1}};
#undef VPAS_JOBS_MACHINES
#define VPAS_JOBS_PRINTERS " JOIN \"Printers\" ON \"Jobs\".\"Printer\" = \"Printers\".\"ID_Printer\""
// dateParam 0: ?1 and ?2 bound the range.
constexpr Totals kActivityTotals{VPAS_JOBS_PRINTERS, VPAS_JOBS_PRINTERS, 0, false, JobDimension::kPrinter};
#undef VPAS_JOBS_PRINTERS
#define VPAS_JOBS_OWNERS " JOIN \"Owners\" ON \"Jobs\".\"Owner\" = \"Owners\".\"ID_Owner\""
constexpr Totals kActivityUsrTotals{VPAS_JOBS_OWNERS, VPAS_JOBS_OWNERS, 0, false, JobDimension::kOwner};
#undef VPAS_JOBS_OWNERS

// ---- paper costs and restriction lists -------------------------------------

#define VPAS_PAPER_OF(column)                                                                  \
  "(SELECT f.\"" column "\" FROM \"PaperFormats\" f WHERE f.\"ID_Paper\" = c.\"FormatID\")"

constexpr DatasetField kPaperFormatFields[] = {
    {"Single", kFloat},   {"Duplex", kFloat},          {"Color", kFloat},
    {"FormatID", kInteger}, {"PaperSize", kString, 50}, {"PaperFormat", kString, 50},
};
constexpr DatasetField kCustomCostFields[] = {
    {"ID_CustomCost", kInteger}, {"Single", kFloat},      {"Duplex", kFloat},
    {"Color", kFloat},           {"FormatID", kInteger},  {"Properties", kInteger},
    {"ReferenceID", kInteger},   {"PaperFormat", kString, 50}, {"PaperSize", kString, 50},
};
// Both filters always stay: a missing ReferenceID or Properties binds NULL, and an equality with
// NULL matches no row.
constexpr Piece kCustomCostWhere[] = {
    {"c.\"ReferenceID\" = ?1", Drop::kNever, 0, {0, -1}},
    {"c.\"Properties\" = ?2", Drop::kNever, 1, {1, -1}},
};
constexpr DatasetField kRejectFields[] = {
    {"ID_PrnList", kInteger},   {"PrnListIDUsr", kInteger}, {"PrnListIDGrp", kInteger},
    {"PrnListValue", kInteger}, {"PrnName", kString, 60},
};
// The printer name is a sub-select, so an entry for a printer without a row stays in the list with
// a NULL name.
constexpr std::string_view kRejectSelect =
    "SELECT r.\"ID_PrnList\", r.\"PrnListIDUsr\", r.\"PrnListIDGrp\", r.\"PrnListValue\", "
    "(SELECT p.\"PrinterName\" FROM \"Printers\" p WHERE p.\"ID_Printer\" = r.\"PrnListValue\") "
    "FROM \"PrnRejectList\" r";
// Never dropped: -1 is compared like any other id.
constexpr Piece kRejectUsrWhere[] = {{"r.\"PrnListIDUsr\" = ?1", Drop::kNever, 0, {0, -1}}};
constexpr Piece kRejectGrpWhere[] = {{"r.\"PrnListIDGrp\" = ?1", Drop::kNever, 0, {0, -1}}};

// Entries are positional: name, fields, select, where, groupBy, orderBy, orderParam, orders,
// searchParam, totals, longList. The searchParam 2 of the searches is the ?3 of kTitleLike, and a
// missing OrderParam falls back to the first entry of `orders`, such as "Documents".
constexpr Provider kProviders[] = {
    {"dqrySearch", kSearchFields, kSearchSelect, kSearchWhere, {}, "\"Owners\".\"OwnerName\"", -1, {}, 2, nullptr,
     &kSearchLongList},
    {"dqrySearchUsr", kSearchFields, kSearchSelect, kSearchUsrWhere, {}, "\"Owners\".\"OwnerName\"", -1, {}, 2,
     nullptr, &kSearchUsrLongList},
    {"dqryViewEvents", kEventFields, kEventSelect, kViewEventsWhere, {}, kEventOrder},
    {"dqryLastEvents", kEventFields, kEventSelect, {}, {}, kEventOrder},
    {"dqryUsers", kUserFields,
     "SELECT \"ID_Owner\", \"OwnerName\", \"ID_Group\", \"FullName\", \"Description\", \"Properties\", \"e-mail\", "
     "\"AdvProperties\", \"ResetLimit\" FROM \"Owners\"",
     kUsersWhere, {}, "\"Owners\".\"ID_Owner\""},
    {"dqryAllUsers", kAllUserFields,
     "SELECT \"Owners\".\"ID_Owner\", \"Owners\".\"OwnerName\", \"Owners\".\"ID_Group\", \"Owners\".\"FullName\", "
     "\"Owners\".\"Description\", \"Groups\".\"GroupName\", \"Owners\".\"Properties\", "
     "\"Groups\".\"Properties\" FROM \"Owners\" JOIN \"Groups\" ON \"Owners\".\"ID_Group\" = \"Groups\".\"ID_Group\"",
     {}, {}, "\"Owners\".\"OwnerName\""},
    {"dqryAllGroups", kGroupFields,
     "SELECT \"ID_Group\", \"GroupName\", \"Properties\", \"e-mail\", \"AdvProperties\", \"ResetLimit\" "
     "FROM \"Groups\"",
     {}, {}, "\"ID_Group\""},
    {"dqryNewMachine", kMachineFields, "SELECT \"ID_Machine\", \"MachineName\", \"Properties\" FROM \"Machines\"", {},
     {}, "\"MachineName\""},
    {"dqryStAll", kStAllFields, VPAS_ST_ALL_COLUMNS " FROM \"Jobs\"",
     kStAllWhere, {}, "+\"Jobs\".\"PrintPages\" DESC", -1, {}, -1, nullptr, &kStAllLongList},
    {"dqryStByDay", kSumPagesField, "SELECT " VPAS_SUM_PAGES, kStByDayWhere, {}, {}, -1, {}, -1, &kStByDayTotals},
    {"dqryStByUser", kStByUserFields,
     "SELECT \"Jobs\".\"PrintPages\", \"Jobs\".\"Document\", \"Jobs\".\"PrintDateTime\", \"Jobs\".\"Owner\", "
     "\"Jobs\".\"Machine\", " VPAS_OWNER_NAME ", " VPAS_MACHINE_NAME ", \"Jobs\".\"Printer\", " VPAS_PRINTER_NAME
     ", \"Jobs\".\"Cost\", \"Jobs\".\"Copies\", " VPAS_COLOR ", \"Jobs\".\"PaperFormat\", " VPAS_PAPER_DESC
     " FROM \"Jobs\"" VPAS_JOBS_PRINTERS_GROUPS,
     kStByUserWhere, {}, {}, 5, kStByUserOrders},
    {"dqryStByUsers", kStByUsersFields,
     "SELECT " VPAS_SUM_PAGES ", \"Owners\".\"OwnerName\", " VPAS_SUM_COST, kStByUsersWhere,
     "\"Owners\".\"OwnerName\"", {}, 5, kStByUsersOrders, -1, &kStByUsersTotals},
    {"dqryStByGroups", kStByGroupsFields,
     "SELECT " VPAS_SUM_PAGES ", \"Groups\".\"GroupName\", " VPAS_SUM_COST, kStByGroupsWhere,
     "\"Groups\".\"GroupName\"", {}, 5, kStByGroupsOrders, -1, &kStByGroupsTotals},
    {"dqryStByPrinters", kStByPrintersFields,
     "SELECT \"Printers\".\"PrinterName\", " VPAS_SUM_PAGES ", " VPAS_SUM_COST, kStByPrintersWhere,
     "\"Printers\".\"PrinterName\"", {}, 4, kStByPrintersOrders, -1, &kStByPrintersTotals},
    {"dqryStByMachines", kStByMachinesFields, "SELECT " VPAS_SUM_PAGES ", \"Machines\".\"MachineName\"",
     kStByMachinesWhere, "\"Machines\".\"MachineName\"", "sum(\"Jobs\".\"PrintPages\") DESC", -1, {}, -1,
     &kStByMachinesTotals},
    {"dqryStByActivity", kActivityFields, "SELECT " VPAS_SUM_PAGES ", " VPAS_SUM_COST, kActivityWhere, {}, {}, -1, {},
     -1, &kActivityTotals},
    {"dqryStByActivityUsr", kActivityFields, "SELECT " VPAS_SUM_PAGES ", " VPAS_SUM_COST, kActivityUsrWhere, {}, {},
     -1, {}, -1, &kActivityUsrTotals},
    // The default table whatever printer group the console names.
    {"dqryPaperFormats", kPaperFormatFields,
     "SELECT c.\"Single\", c.\"Duplex\", c.\"Color\", c.\"FormatID\", " VPAS_PAPER_OF("PaperSize") ", "
     VPAS_PAPER_OF("PaperFormat") " FROM \"CustomPaperCost\" c WHERE c.\"ReferenceID\" = -1",
     {}, {}, "c.\"ID_CustomCost\""},
    {"dqryCustomPaperCost", kCustomCostFields,
     "SELECT c.\"ID_CustomCost\", c.\"Single\", c.\"Duplex\", c.\"Color\", c.\"FormatID\", c.\"Properties\", "
     "c.\"ReferenceID\", " VPAS_PAPER_OF("PaperFormat") ", " VPAS_PAPER_OF("PaperSize") " FROM \"CustomPaperCost\" c",
     kCustomCostWhere, {}, "c.\"ID_CustomCost\""},
    {"dqryPrnRejectListUsr", kRejectFields, kRejectSelect, kRejectUsrWhere, {}, "r.\"ID_PrnList\""},
    {"dqryPrnRejectListGrp", kRejectFields, kRejectSelect, kRejectGrpWhere, {}, "r.\"ID_PrnList\""},
};

#undef VPAS_OWNER_NAME
#undef VPAS_ST_ALL_COLUMNS
#undef VPAS_MACHINE_NAME
#undef VPAS_PRINTER_NAME
#undef VPAS_PAPER_DESC
#undef VPAS_COLOR
#undef VPAS_SUM_PAGES
#undef VPAS_SUM_COST
#undef VPAS_JOBS_PRINTERS_GROUPS
#undef VPAS_JOBS_OWNERS_GROUPS
#undef VPAS_PAPER_OF

// A linear scan with an exact, case-sensitive comparison; the first match wins, and an unknown
// name gives nullptr.
const Provider* FindProvider(std::string_view name) {
  for (const Provider& provider : kProviders) {
    if (provider.name == name) return &provider;
  }
  return nullptr;
}

// A negative index, or one past the end, gives an empty value that reads as "not given", so a
// console that sends fewer parameters drops the trailing filters. The value is static, so the
// returned reference stays valid.
const DatasetValue& ParamAt(std::span<const DatasetValue> params, int index) {
  static const DatasetValue kNotGiven;
  return index >= 0 && static_cast<std::size_t>(index) < params.size() ? params[index] : kNotGiven;
}

// Only an integer -1 or no value counts as no filter; a double -1.0 or any string counts as a
// filter, so its piece stays.
bool NoIntegerFilter(const DatasetValue& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return *i == -1;
  return std::holds_alternative<std::monostate>(value);
}

// The integer part of an automation date; 29 December 1899 (with any time) is -1.
bool NoDateFilter(const DatasetValue& value) {
  // trunc rounds toward zero: -1.75 gives -1 and drops the range, while -0.5 gives 0 and keeps it.
  // Values that are not doubles follow the integer rule.
  if (const auto* d = std::get_if<double>(&value)) return std::trunc(*d) == -1.0;
  return NoIntegerFilter(value);
}

bool Dropped(const Piece& piece, std::span<const DatasetValue> params) {
  switch (piece.drop) {
    case Drop::kNever:
      return false;
    case Drop::kIfNoInteger:
      return NoIntegerFilter(ParamAt(params, piece.test));
    case Drop::kIfNoDate:
      return NoDateFilter(ParamAt(params, piece.test));
  }
  // A drop value outside the enum keeps the piece.
  return false;
}

// The source an aggregate reads this time.
struct SourceChoice {
  JobDimension dimension = JobDimension::kNone;
  bool dated = false;
  double from = 0;
  double to = std::numeric_limits<double>::infinity();
};

// 2^53 is 9007199254740992, and every integer within ±2^53 converts to a double exactly. NaN is
// refused, and a string or a missing value gives false, which sends the aggregate to the jobs.
bool AsNumber(const DatasetValue& value, double& number) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) {
    // Past 2^53 a double no longer holds the integer the plain statement compares.
    number = static_cast<double>(*i);
    return *i >= -(std::int64_t{1} << 53) && *i <= (std::int64_t{1} << 53);
  }
  if (const auto* d = std::get_if<double>(&value)) {
    number = *d;
    return !std::isnan(*d);
  }
  return false;
}

// A summary answers only ranges of numbers; anything else a console sends is
// compared by the jobs themselves, as the plain statement always did.
SourceChoice ChooseSource(const Provider& provider, std::span<const DatasetValue> params) {
  // Called only for providers with `totals`, which is dereferenced unchecked.
  const Totals& totals = *provider.totals;
  SourceChoice choice;
  for (const Piece& piece : provider.where) {
    // Each provider has at most one date-range piece, and `dated` follows whether it survives its
    // drop test.
    if (piece.dateRange) choice.dated = !Dropped(piece, params);
  }
  choice.dimension = totals.dimension;
  // For example, dqryStByUsers with ?1 = 12 falls back to kNone and reads the jobs, because the
  // summaries have no printer column.
  for (int filter : totals.printerFilters) {
    if (filter >= 0 && !NoIntegerFilter(ParamAt(params, filter))) choice.dimension = JobDimension::kNone;
  }
  // A date sent as text, or an end that is not a number, refuses the summary; the jobs are read,
  // and the range stays in the WHERE text to compare it.
  if (choice.dated && (!AsNumber(ParamAt(params, totals.dateParam), choice.from) ||
                       (!totals.openEnded && !AsNumber(ParamAt(params, totals.dateParam + 1), choice.to)))) {
    choice.dimension = JobDimension::kNone;
  }
  return choice;
}

// The console wraps its keyword in one "%" each side; what is inside is
// matched literally, so the LIKE escape character goes before each of its
// own specials.
std::string TitlePattern(const DatasetValue& searchText) {
  std::string_view keyword;
  if (const auto* text = std::get_if<std::string>(&searchText)) keyword = *text;
  if (keyword.starts_with('%')) keyword.remove_prefix(1);
  if (keyword.ends_with('%')) keyword.remove_suffix(1);
  std::string pattern = "%";
  for (char c : keyword) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

// Turns the 0-based index into the 1-based position of ?N; an empty value, like any kind not
// listed, binds NULL.
bool Bind(Statement& statement, int index, const DatasetValue& value) {
  const int position = index + 1;
  if (const auto* i = std::get_if<std::int64_t>(&value)) return statement.BindInt64(position, *i);
  if (const auto* d = std::get_if<double>(&value)) return statement.BindDouble(position, *d);
  if (const auto* s = std::get_if<std::string>(&value)) return statement.BindText(position, *s);
  return statement.BindNull(position);
}

// The rows a long list expects, from the per-day totals; 0 when that
// cannot be told, which keeps the sorting statement.
std::int64_t ExpectedRows(Connection& reader, const LongList& list, std::span<const DatasetValue> params) {
  // Without an estimate, a list is long unless one of its bound filters is in force: 0 keeps the
  // sort, and kSortLimit passes the >= test.
  if (list.estimate.empty()) {
    for (int index : list.binds) {
      if (index >= 0 && !NoIntegerFilter(ParamAt(params, index))) return 0;
    }
    return kSortLimit;
  }
  // Any failure along the way, whether prepare, bind or no row, gives 0 and so keeps the sorting
  // statement.
  Statement estimate = reader.Prepare(list.estimate);
  if (!estimate.valid()) return 0;
  for (int index : list.binds) {
    if (index >= 0 && !Bind(estimate, index, ParamAt(params, index))) return 0;
  }
  return estimate.Step() == StepResult::kRow ? estimate.ColumnInt64(0) : 0;
}

}  // namespace

// A value outside the enum is named "string".
std::string_view DatasetFieldKindName(DatasetFieldKind kind) {
  switch (kind) {
    case kInteger:
      return "integer";
    case kFloat:
      return "float";
    case kString:
      return "string";
    case kDateTime:
      return "datetime";
    case kBoolean:
      return "boolean";
  }
  return "string";
}

bool HasDatasetProvider(std::string_view name) { return FindProvider(name) != nullptr; }

// The work runs in order: find the provider, settle the ordering, decide on a long list, choose
// the source of an aggregate, add the kept pieces, then GROUP BY, HAVING and ORDER BY, and finally
// prepare, bind, send the header and stream the rows.
DatasetOutcome RunDataset(Connection& reader, std::string_view name, std::span<const DatasetValue> params,
                          DatasetSink& sink, std::string& error) {
  const Provider* provider = FindProvider(name);
  if (provider == nullptr) {
    error = "no dataset provider \"" + std::string(name) + "\"";
    return DatasetOutcome::kBadRequest;
  }

  std::string_view ordering = provider->orderBy;
  // Only a string is matched; with no text the first order is taken, and any text not in `orders`,
  // compared exactly, is refused.
  if (provider->orderParam >= 0) {
    const DatasetValue& asked = ParamAt(params, provider->orderParam);
    const auto* text = std::get_if<std::string>(&asked);
    ordering = {};
    for (const Order& order : provider->orders) {
      if (text == nullptr ? &order == &provider->orders.front() : order.param == *text) ordering = order.sql;
    }
    // Example: OrderParam "Pages" to dqryStByUsers is refused with "OrderParam must be one of
    // Documents, Cost, OwnerName".
    if (ordering.empty()) {
      std::string allowed;
      for (const Order& order : provider->orders) allowed += (allowed.empty() ? "" : ", ") + std::string(order.param);
      error = "OrderParam must be one of " + allowed;
      return DatasetOutcome::kBadRequest;
    }
  }

  // Only the providers with a long list run ExpectedRows, on the same reader, before the main
  // statement is prepared. None of them has an orderParam, so the index ordering gets no DESC.
  const bool longList = provider->longList != nullptr && ExpectedRows(reader, *provider->longList, params) >= kSortLimit;
  if (longList) ordering = provider->longList->orderBy;
  std::string sql(longList ? provider->longList->select : provider->select);
  SourceChoice source;
  if (provider->totals != nullptr) {
    source = ChooseSource(*provider, params);
    const bool summary = source.dimension != JobDimension::kNone;
    sql += " FROM ";
    // A summary is read with dates only when the range survived; when the jobs are read, the range
    // stays in the WHERE text instead.
    sql += JobSource(source.dimension, source.dated && summary, summary && provider->totals->listedPrintersOnly);
    sql += summary ? provider->totals->summaryJoins : provider->totals->joins;
  }
  std::vector<int> bound;
  bool first = true;
  for (const Piece& piece : provider->where) {
    // With a summary the range is left out here and bound by BindJobRange below, so its parameters
    // never enter `bound`.
    if (Dropped(piece, params) || (piece.dateRange && source.dimension != JobDimension::kNone)) continue;
    sql += first ? " WHERE (" : " AND (";
    sql += piece.sql;
    sql += ")";
    first = false;
    for (int index : piece.binds) {
      if (index >= 0) bound.push_back(index);
    }
  }
  if (!provider->groupBy.empty()) sql += " GROUP BY " + std::string(provider->groupBy);
  // Grouped aggregates leave out groups whose summed JobCount is not positive; the ungrouped ones,
  // by day and activity, give one row, 0 when empty.
  if (!provider->groupBy.empty() && provider->totals != nullptr) sql += " HAVING sum(\"Jobs\".\"JobCount\") > 0";
  if (!ordering.empty()) {
    sql += " ORDER BY " + std::string(ordering);
    // Every OrderParam ordering is descending.
    if (provider->orderParam >= 0) sql += " DESC";
  }

  Statement statement = reader.Prepare(sql);
  if (!statement.valid()) {
    error = reader.error();
    return DatasetOutcome::kFailed;
  }
  for (int index : bound) {
    // The search parameter binds the escaped pattern, not the raw text.
    const bool ok = index == provider->searchParam
                        ? statement.BindText(index + 1, TitlePattern(ParamAt(params, index)))
                        : Bind(statement, index, ParamAt(params, index));
    if (!ok) {
      error = statement.error();
      return DatasetOutcome::kFailed;
    }
  }
  if (source.dimension != JobDimension::kNone && source.dated &&
      !BindJobRange(statement, source.dimension, source.from, source.to)) {
    error = statement.error();
    return DatasetOutcome::kFailed;
  }
  // The header goes first; a sink that refuses it stops the run before any step.
  if (!sink.Header(provider->fields)) return DatasetOutcome::kStopped;
  for (;;) {
    switch (statement.Step()) {
      case StepResult::kRow:
        // returning destroys the statement, which ends its read transaction
        if (!sink.Row(statement)) return DatasetOutcome::kStopped;
        break;
      case StepResult::kDone:
        return DatasetOutcome::kDone;
      case StepResult::kError:
        error = statement.error();
        return DatasetOutcome::kFailed;
    }
  }
}

// keep is the largest number of idle connections the pool holds.
DatasetReader::DatasetReader(std::string path, std::size_t keep) : path_(std::move(path)), keep_(keep) {}

DatasetReader::~DatasetReader() = default;

// owner_ is cleared in the source, so the moved-from lease's destructor returns nothing.
DatasetReader::Lease::Lease(Lease&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), connection_(std::move(other.connection_)) {}

// A default Lease, from a failed open, has no owner and returns nothing. owner_ is a plain
// pointer, so the reader must outlive every lease.
DatasetReader::Lease::~Lease() {
  if (owner_ != nullptr && connection_ != nullptr) owner_->Return(std::move(connection_));
}

// The most recently returned connection is reused. The lock is released before a new read-only
// connection is opened, so a slow open does not hold up other callers.
DatasetReader::Lease DatasetReader::Acquire(std::string& error) {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(connection));
    }
  }
  std::unique_ptr<Connection> connection = Connection::Open(path_, OpenMode::kReadOnly, error);
  // On failure Open has filled `error`, and the caller gets an empty lease.
  if (connection == nullptr) return Lease();
  return Lease(this, std::move(connection));
}

void DatasetReader::Return(std::unique_ptr<Connection> connection) {
  std::lock_guard lock(mutex_);
  // Past keep_ the returned connection is not kept; the unique_ptr destroys it when Return ends.
  if (idle_.size() < keep_) idle_.push_back(std::move(connection));
}

}  // namespace vpas::store
