// The dataset providers: fixed statement pieces per provider, composed by the filters given, and the reader pool.
#include "server/store/datasets.h"

#include <array>
#include <cmath>
#include <utility>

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

struct Piece {
  std::string_view sql;
  Drop drop;
  int test;                  // 0-based parameter tested by drop
  std::array<int, 2> binds;  // 0-based parameters the text uses; -1 for none
};

// One allowed OrderParam value and the fixed ordering it stands for.
struct Order {
  std::string_view param;
  std::string_view sql;
};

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
};

// ---- lookups (a correlated sub-select returns one value or NULL) ----------

#define VPAS_OWNER_NAME "(SELECT o.\"OwnerName\" FROM \"Owners\" o WHERE o.\"ID_Owner\" = \"Jobs\".\"Owner\")"
#define VPAS_MACHINE_NAME \
  "(SELECT m.\"MachineName\" FROM \"Machines\" m WHERE m.\"ID_Machine\" = \"Jobs\".\"Machine\")"
#define VPAS_PRINTER_NAME \
  "(SELECT p.\"PrinterName\" FROM \"Printers\" p WHERE p.\"ID_Printer\" = \"Jobs\".\"Printer\")"
#define VPAS_PAPER_DESC                                                                           \
  "(SELECT f.\"PaperFormat\" FROM \"PaperFormats\" f WHERE f.\"PaperFormatID\" = \"Jobs\".\"PaperFormat\" " \
  "ORDER BY f.\"ID_Paper\" LIMIT 1)"
#define VPAS_COLOR "(CASE WHEN \"Jobs\".\"Color\" <> 0 THEN -1 ELSE 0 END)"
#define VPAS_SUM_PAGES "coalesce(sum(\"Jobs\".\"PrintPages\"), 0)"
#define VPAS_SUM_COST "coalesce(sum(\"Jobs\".\"Cost\"), 0)"
#define VPAS_JOBS_PRINTERS_GROUPS                                                    \
  " JOIN \"Printers\" ON \"Jobs\".\"Printer\" = \"Printers\".\"ID_Printer\""         \
  " JOIN \"PrnGroups\" ON \"Printers\".\"IDPrnGroup\" = \"PrnGroups\".\"ID_PrnGroup\""
#define VPAS_JOBS_OWNERS_GROUPS                                              \
  " JOIN \"Owners\" ON \"Jobs\".\"Owner\" = \"Owners\".\"ID_Owner\""          \
  " JOIN \"Groups\" ON \"Owners\".\"ID_Group\" = \"Groups\".\"ID_Group\""

constexpr std::string_view kDateRange23 = "\"Jobs\".\"PrintDateTime\" >= ?2 AND \"Jobs\".\"PrintDateTime\" <= ?3";
constexpr std::string_view kDateRange34 = "\"Jobs\".\"PrintDateTime\" >= ?3 AND \"Jobs\".\"PrintDateTime\" <= ?4";
constexpr std::string_view kDateRange12 = "\"Jobs\".\"PrintDateTime\" >= ?1 AND \"Jobs\".\"PrintDateTime\" <= ?2";
constexpr std::string_view kTitleLike = "\"Jobs\".\"Document\" LIKE ?3 ESCAPE '\\'";

// ---- searches --------------------------------------------------------------

constexpr DatasetField kSearchFields[] = {
    {"Document", kString, 64},       {"OwnerName", kString, 30}, {"MachineName", kString, 30},
    {"PrintPages", kInteger},        {"JobSize", kInteger},      {"PrintDateTime", kDateTime},
    {"Copies", kInteger},            {"Color", kBoolean},        {"PaperFormat", kInteger},
    {"PaperFormatDesc", kString, 50}, {"Printer", kInteger},     {"PrinterName", kString, 30},
};
constexpr std::string_view kSearchSelect =
    "SELECT \"Jobs\".\"Document\", \"Owners\".\"OwnerName\", \"Machines\".\"MachineName\", \"Jobs\".\"PrintPages\", "
    "\"Jobs\".\"JobSize\", \"Jobs\".\"PrintDateTime\", \"Jobs\".\"Copies\", " VPAS_COLOR ", \"Jobs\".\"PaperFormat\", "
    VPAS_PAPER_DESC ", \"Jobs\".\"Printer\", \"Printers\".\"PrinterName\" FROM \"Jobs\""
    " JOIN \"Owners\" ON \"Jobs\".\"Owner\" = \"Owners\".\"ID_Owner\""
    " JOIN \"Machines\" ON \"Jobs\".\"Machine\" = \"Machines\".\"ID_Machine\""
    " JOIN \"Printers\" ON \"Jobs\".\"Printer\" = \"Printers\".\"ID_Printer\"";
constexpr Piece kSearchWhere[] = {
    {"\"Jobs\".\"Printer\" = ?1", Drop::kIfNoInteger, 0, {0, -1}},
    {"\"Printers\".\"IDPrnGroup\" = ?2", Drop::kIfNoInteger, 1, {1, -1}},
    {kTitleLike, Drop::kNever, 2, {2, -1}},
};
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
constexpr std::string_view kEventSelect =
    "SELECT e.\"ID_Event\", e.\"PrinterID\", e.\"MessageID\", e.\"DateAndTime\", e.\"Type\", "
    "(SELECT m.\"Message\" FROM \"Messages\" m WHERE m.\"ID_Message\" = e.\"MessageID\"), "
    "(SELECT p.\"PrinterName\" FROM \"Printers\" p WHERE p.\"ID_Printer\" = e.\"PrinterID\"), "
    "(SELECT m.\"MsgDesc\" FROM \"Messages\" m WHERE m.\"ID_Message\" = e.\"MessageID\") "
    "FROM \"PrintEvents\" e";
constexpr Piece kViewEventsWhere[] = {{"e.\"Type\" = ?1", Drop::kIfNoInteger, 0, {0, -1}}};
constexpr std::string_view kEventOrder = "e.\"DateAndTime\" DESC, e.\"ID_Event\" DESC";

constexpr DatasetField kUserFields[] = {
    {"ID_Owner", kInteger},     {"OwnerName", kString, 30}, {"ID_Group", kInteger},
    {"FullName", kString, 50},  {"Description", kString, 50}, {"Properties", kFloat},
    {"e-mail", kString, 50},    {"AdvProperties", kFloat},  {"ResetLimit", kDateTime},
};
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
constexpr Piece kStAllWhere[] = {
    {"\"Jobs\".\"PrintDateTime\" >= ?1", Drop::kNever, 0, {0, -1}},
    {"\"Jobs\".\"Printer\" = ?2", Drop::kIfNoInteger, 1, {1, -1}},
};
constexpr DatasetField kSumPagesField[] = {{"SumPages", kFloat}};
constexpr Piece kStByDayWhere[] = {{"\"Jobs\".\"PrintDateTime\" >= ?1", Drop::kNever, 0, {0, -1}}};

constexpr DatasetField kStByUserFields[] = {
    {"PrintPages", kInteger, 0, "Page(s)"}, {"Document", kString, 64, "Document Title"},
    {"PrintDateTime", kDateTime},           {"Owner", kInteger},
    {"Machine", kInteger},                  {"OwnerName", kString, 30},
    {"MachineName", kString, 30},           {"Printer", kInteger},
    {"PrinterName", kString, 60},           {"Cost", kFloat},
    {"Copies", kInteger},                   {"Color", kBoolean},
    {"PaperFormat", kInteger},              {"PaperFormatDesc", kString, 50},
};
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
};

constexpr DatasetField kStByUsersFields[] = {
    {"Documents", kFloat, 0, "Page(s)"}, {"OwnerName", kString, 30, "User Name"}, {"Cost", kFloat}};
constexpr Piece kStByUsersWhere[] = {
    {"\"Jobs\".\"Printer\" = ?1", Drop::kIfNoInteger, 0, {0, -1}},
    {"\"Groups\".\"ID_Group\" = ?2", Drop::kIfNoInteger, 1, {1, -1}},
    {kDateRange34, Drop::kIfNoDate, 2, {2, 3}},
    {"\"Printers\".\"IDPrnGroup\" = ?5", Drop::kIfNoInteger, 4, {4, -1}},
};
constexpr Order kStByUsersOrders[] = {
    {"Documents", "sum(\"Jobs\".\"PrintPages\")"}, {"Cost", "sum(\"Jobs\".\"Cost\")"},
    {"OwnerName", "\"Owners\".\"OwnerName\""}};

constexpr DatasetField kStByGroupsFields[] = {
    {"Documents", kFloat, 0, "Page(s)"}, {"GroupName", kString, 30, "Group Name"}, {"Cost", kFloat}};
constexpr Piece kStByGroupsWhere[] = {
    {"\"Jobs\".\"Printer\" = ?1", Drop::kIfNoInteger, 0, {0, -1}},
    {kDateRange23, Drop::kIfNoDate, 1, {1, 2}},
    {"\"Printers\".\"IDPrnGroup\" = ?4", Drop::kIfNoInteger, 3, {3, -1}},
    {"\"Owners\".\"ID_Group\" = ?5", Drop::kIfNoInteger, 4, {4, -1}},
};
constexpr Order kStByGroupsOrders[] = {
    {"Documents", "sum(\"Jobs\".\"PrintPages\")"}, {"Cost", "sum(\"Jobs\".\"Cost\")"},
    {"GroupName", "\"Groups\".\"GroupName\""}};

constexpr DatasetField kStByPrintersFields[] = {
    {"PrinterName", kString, 50, "Printer Name"}, {"Documents", kFloat}, {"Cost", kFloat}};
constexpr Piece kStByPrintersWhere[] = {
    {"\"Jobs\".\"Printer\" = ?1", Drop::kIfNoInteger, 0, {0, -1}},
    {kDateRange23, Drop::kIfNoDate, 1, {1, 2}},
    {"\"Printers\".\"IDPrnGroup\" = ?4", Drop::kIfNoInteger, 3, {3, -1}},
};
constexpr Order kStByPrintersOrders[] = {
    {"Documents", "sum(\"Jobs\".\"PrintPages\")"}, {"Cost", "sum(\"Jobs\".\"Cost\")"},
    {"PrinterName", "\"Printers\".\"PrinterName\""}};

constexpr DatasetField kStByMachinesFields[] = {{"Documents", kFloat}, {"MachineName", kString, 30}};
constexpr Piece kStByMachinesWhere[] = {
    {"\"Jobs\".\"Printer\" = ?1", Drop::kIfNoInteger, 0, {0, -1}},
    {kDateRange23, Drop::kIfNoDate, 1, {1, 2}},
};

constexpr DatasetField kActivityFields[] = {{"SumPages", kFloat}, {"Cost", kFloat}};
constexpr Piece kActivityWhere[] = {
    {kDateRange12, Drop::kNever, 0, {0, 1}},
    {"\"Jobs\".\"Printer\" = ?3", Drop::kIfNoInteger, 2, {2, -1}},
    {"\"Printers\".\"IDPrnGroup\" = ?4", Drop::kIfNoInteger, 3, {3, -1}},
};
constexpr Piece kActivityUsrWhere[] = {
    {kDateRange12, Drop::kNever, 0, {0, 1}},
    {"\"Jobs\".\"Owner\" = ?3", Drop::kIfNoInteger, 2, {2, -1}},
    {"\"Owners\".\"ID_Group\" = ?4", Drop::kIfNoInteger, 3, {3, -1}},
};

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
constexpr Piece kCustomCostWhere[] = {
    {"c.\"ReferenceID\" = ?1", Drop::kNever, 0, {0, -1}},
    {"c.\"Properties\" = ?2", Drop::kNever, 1, {1, -1}},
};
constexpr DatasetField kRejectFields[] = {
    {"ID_PrnList", kInteger},   {"PrnListIDUsr", kInteger}, {"PrnListIDGrp", kInteger},
    {"PrnListValue", kInteger}, {"PrnName", kString, 60},
};
constexpr std::string_view kRejectSelect =
    "SELECT r.\"ID_PrnList\", r.\"PrnListIDUsr\", r.\"PrnListIDGrp\", r.\"PrnListValue\", "
    "(SELECT p.\"PrinterName\" FROM \"Printers\" p WHERE p.\"ID_Printer\" = r.\"PrnListValue\") "
    "FROM \"PrnRejectList\" r";
constexpr Piece kRejectUsrWhere[] = {{"r.\"PrnListIDUsr\" = ?1", Drop::kNever, 0, {0, -1}}};
constexpr Piece kRejectGrpWhere[] = {{"r.\"PrnListIDGrp\" = ?1", Drop::kNever, 0, {0, -1}}};

constexpr Provider kProviders[] = {
    {"dqrySearch", kSearchFields, kSearchSelect, kSearchWhere, {}, "\"Owners\".\"OwnerName\"", -1, {}, 2},
    {"dqrySearchUsr", kSearchFields, kSearchSelect, kSearchUsrWhere, {}, "\"Owners\".\"OwnerName\"", -1, {}, 2},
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
    {"dqryStAll", kStAllFields,
     "SELECT \"Jobs\".\"Document\", \"Jobs\".\"PrintPages\", \"Jobs\".\"PrintDateTime\", \"Jobs\".\"Machine\", "
     "\"Jobs\".\"Owner\", \"Jobs\".\"Printer\", " VPAS_OWNER_NAME ", " VPAS_MACHINE_NAME ", " VPAS_PRINTER_NAME
     " FROM \"Jobs\"",
     kStAllWhere, {}, "\"Jobs\".\"PrintPages\" DESC"},
    {"dqryStByDay", kSumPagesField, "SELECT " VPAS_SUM_PAGES " FROM \"Jobs\"", kStByDayWhere},
    {"dqryStByUser", kStByUserFields,
     "SELECT \"Jobs\".\"PrintPages\", \"Jobs\".\"Document\", \"Jobs\".\"PrintDateTime\", \"Jobs\".\"Owner\", "
     "\"Jobs\".\"Machine\", " VPAS_OWNER_NAME ", " VPAS_MACHINE_NAME ", \"Jobs\".\"Printer\", " VPAS_PRINTER_NAME
     ", \"Jobs\".\"Cost\", \"Jobs\".\"Copies\", " VPAS_COLOR ", \"Jobs\".\"PaperFormat\", " VPAS_PAPER_DESC
     " FROM \"Jobs\"" VPAS_JOBS_PRINTERS_GROUPS,
     kStByUserWhere, {}, {}, 5, kStByUserOrders},
    {"dqryStByUsers", kStByUsersFields,
     "SELECT " VPAS_SUM_PAGES ", \"Owners\".\"OwnerName\", " VPAS_SUM_COST
     " FROM \"Jobs\"" VPAS_JOBS_OWNERS_GROUPS VPAS_JOBS_PRINTERS_GROUPS,
     kStByUsersWhere, "\"Owners\".\"OwnerName\"", {}, 5, kStByUsersOrders},
    {"dqryStByGroups", kStByGroupsFields,
     "SELECT " VPAS_SUM_PAGES ", \"Groups\".\"GroupName\", " VPAS_SUM_COST
     " FROM \"Jobs\"" VPAS_JOBS_OWNERS_GROUPS VPAS_JOBS_PRINTERS_GROUPS,
     kStByGroupsWhere, "\"Groups\".\"GroupName\"", {}, 5, kStByGroupsOrders},
    {"dqryStByPrinters", kStByPrintersFields,
     "SELECT \"Printers\".\"PrinterName\", " VPAS_SUM_PAGES ", " VPAS_SUM_COST
     " FROM \"Jobs\"" VPAS_JOBS_PRINTERS_GROUPS,
     kStByPrintersWhere, "\"Printers\".\"PrinterName\"", {}, 4, kStByPrintersOrders},
    {"dqryStByMachines", kStByMachinesFields,
     "SELECT " VPAS_SUM_PAGES ", \"Machines\".\"MachineName\" FROM \"Jobs\""
     " JOIN \"Machines\" ON \"Jobs\".\"Machine\" = \"Machines\".\"ID_Machine\"",
     kStByMachinesWhere, "\"Machines\".\"MachineName\"", "sum(\"Jobs\".\"PrintPages\") DESC"},
    {"dqryStByActivity", kActivityFields,
     "SELECT " VPAS_SUM_PAGES ", " VPAS_SUM_COST
     " FROM \"Jobs\" JOIN \"Printers\" ON \"Jobs\".\"Printer\" = \"Printers\".\"ID_Printer\"",
     kActivityWhere},
    {"dqryStByActivityUsr", kActivityFields,
     "SELECT " VPAS_SUM_PAGES ", " VPAS_SUM_COST
     " FROM \"Jobs\" JOIN \"Owners\" ON \"Jobs\".\"Owner\" = \"Owners\".\"ID_Owner\"",
     kActivityUsrWhere},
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
#undef VPAS_MACHINE_NAME
#undef VPAS_PRINTER_NAME
#undef VPAS_PAPER_DESC
#undef VPAS_COLOR
#undef VPAS_SUM_PAGES
#undef VPAS_SUM_COST
#undef VPAS_JOBS_PRINTERS_GROUPS
#undef VPAS_JOBS_OWNERS_GROUPS
#undef VPAS_PAPER_OF

const Provider* FindProvider(std::string_view name) {
  for (const Provider& provider : kProviders) {
    if (provider.name == name) return &provider;
  }
  return nullptr;
}

const DatasetValue& ParamAt(std::span<const DatasetValue> params, int index) {
  static const DatasetValue kNotGiven;
  return index >= 0 && static_cast<std::size_t>(index) < params.size() ? params[index] : kNotGiven;
}

bool NoIntegerFilter(const DatasetValue& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return *i == -1;
  return std::holds_alternative<std::monostate>(value);
}

// The integer part of an automation date; 29 December 1899 (with any time) is -1.
bool NoDateFilter(const DatasetValue& value) {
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
  return false;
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

bool Bind(Statement& statement, int index, const DatasetValue& value) {
  const int position = index + 1;
  if (const auto* i = std::get_if<std::int64_t>(&value)) return statement.BindInt64(position, *i);
  if (const auto* d = std::get_if<double>(&value)) return statement.BindDouble(position, *d);
  if (const auto* s = std::get_if<std::string>(&value)) return statement.BindText(position, *s);
  return statement.BindNull(position);
}

}  // namespace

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

DatasetOutcome RunDataset(Connection& reader, std::string_view name, std::span<const DatasetValue> params,
                          DatasetSink& sink, std::string& error) {
  const Provider* provider = FindProvider(name);
  if (provider == nullptr) {
    error = "no dataset provider \"" + std::string(name) + "\"";
    return DatasetOutcome::kBadRequest;
  }

  std::string_view ordering = provider->orderBy;
  if (provider->orderParam >= 0) {
    const DatasetValue& asked = ParamAt(params, provider->orderParam);
    const auto* text = std::get_if<std::string>(&asked);
    ordering = {};
    for (const Order& order : provider->orders) {
      if (text == nullptr ? &order == &provider->orders.front() : order.param == *text) ordering = order.sql;
    }
    if (ordering.empty()) {
      std::string allowed;
      for (const Order& order : provider->orders) allowed += (allowed.empty() ? "" : ", ") + std::string(order.param);
      error = "OrderParam must be one of " + allowed;
      return DatasetOutcome::kBadRequest;
    }
  }

  std::string sql(provider->select);
  std::vector<int> bound;
  bool first = true;
  for (const Piece& piece : provider->where) {
    if (Dropped(piece, params)) continue;
    sql += first ? " WHERE (" : " AND (";
    sql += piece.sql;
    sql += ")";
    first = false;
    for (int index : piece.binds) {
      if (index >= 0) bound.push_back(index);
    }
  }
  if (!provider->groupBy.empty()) sql += " GROUP BY " + std::string(provider->groupBy);
  if (!ordering.empty()) {
    sql += " ORDER BY " + std::string(ordering);
    if (provider->orderParam >= 0) sql += " DESC";
  }

  Statement statement = reader.Prepare(sql);
  if (!statement.valid()) {
    error = reader.error();
    return DatasetOutcome::kFailed;
  }
  for (int index : bound) {
    const bool ok = index == provider->searchParam
                        ? statement.BindText(index + 1, TitlePattern(ParamAt(params, index)))
                        : Bind(statement, index, ParamAt(params, index));
    if (!ok) {
      error = statement.error();
      return DatasetOutcome::kFailed;
    }
  }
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

DatasetReader::DatasetReader(std::string path, std::size_t keep) : path_(std::move(path)), keep_(keep) {}

DatasetReader::~DatasetReader() = default;

DatasetReader::Lease::Lease(Lease&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), connection_(std::move(other.connection_)) {}

DatasetReader::Lease::~Lease() {
  if (owner_ != nullptr && connection_ != nullptr) owner_->Return(std::move(connection_));
}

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
  if (connection == nullptr) return Lease();
  return Lease(this, std::move(connection));
}

void DatasetReader::Return(std::unique_ptr<Connection> connection) {
  std::lock_guard lock(mutex_);
  if (idle_.size() < keep_) idle_.push_back(std::move(connection));
}

}  // namespace vpas::store
