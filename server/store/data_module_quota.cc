// Quota reads of the accounting data module: usage sums of a period, quota printer lists, the user list and the recount hook.
#include "server/store/data_module.h"

#include "server/store/sqlite.h"

namespace vpas::store {
namespace {

// The usage statements keep the console's long-standing text; Owner first and a range on
// PrintDateTime is what IX_Jobs_ByOwner serves.
constexpr const char* kCountResSql =
    "Select Sum(PrintPages) as SumPages From Jobs "
    "Where (PrintDateTime>=:BDate) and (PrintDateTime<=:EDate) and (Owner=:OwnerParam);";
constexpr const char* kCountResCurrSql =
    "Select Sum(Cost) as SumCost From Jobs "
    "Where (PrintDateTime>=:BDate) and (PrintDateTime<=:EDate) and (Owner=:OwnerParam);";

void BindWindow(Statement& query, int ownerId, double bDate, double eDate) {
  query.BindDouble(":BDate", bDate);
  query.BindDouble(":EDate", eDate);
  query.BindInt(":OwnerParam", ownerId);
}

}  // namespace

std::optional<std::int64_t> TdLocal::CountRes(int ownerId, double bDate, double eDate) {
  return WithDb(std::optional<std::int64_t>(), [&](Connection&) -> std::optional<std::int64_t> {
    Statement& query = Query(kCountResSql);
    ResetOnExit reset(query);
    BindWindow(query, ownerId, bDate, eDate);
    if (query.Step() != StepResult::kRow) return std::nullopt;
    // no jobs in the window give NULL, which reads as 0
    return query.ColumnInt64(0);
  });
}

std::optional<Money> TdLocal::CountResCurr(int ownerId, double bDate, double eDate) {
  return WithDb(std::optional<Money>(), [&](Connection&) -> std::optional<Money> {
    Statement& query = Query(kCountResCurrSql);
    ResetOnExit reset(query);
    BindWindow(query, ownerId, bDate, eDate);
    if (query.Step() != StepResult::kRow) return std::nullopt;
    return Money::FromDouble(query.ColumnDouble(0));
  });
}

namespace {

std::optional<std::vector<int>> PrinterValues(Statement& query, int id) {
  ResetOnExit reset(query);
  query.BindInt(1, id);
  std::vector<int> printers;
  for (;;) {
    switch (query.Step()) {
      case StepResult::kRow:
        printers.push_back(query.ColumnInt(0));
        continue;
      case StepResult::kDone:
        return printers;
      case StepResult::kError:
        return std::nullopt;
    }
  }
}

}  // namespace

std::optional<std::vector<int>> TdLocal::OwnerPrinterList(int ownerId) {
  // -1 marks the other kind's rows, so it never names a list of its own
  if (ownerId < 0) return std::vector<int>();
  return WithDb(std::optional<std::vector<int>>(), [&](Connection&) {
    return PrinterValues(
        Query("select PrnListValue from PrnRejectList where PrnListIDUsr = ? order by ID_PrnList"), ownerId);
  });
}

std::optional<std::vector<int>> TdLocal::GroupPrinterList(int groupId) {
  if (groupId < 0) return std::vector<int>();
  return WithDb(std::optional<std::vector<int>>(), [&](Connection&) {
    return PrinterValues(
        Query("select PrnListValue from PrnRejectList where PrnListIDGrp = ? order by ID_PrnList"), groupId);
  });
}

std::optional<std::vector<std::string>> TdLocal::OwnerNames() {
  return WithDb(std::optional<std::vector<std::string>>(), [&](Connection&) -> std::optional<std::vector<std::string>> {
    Statement& query = Query("select OwnerName from Owners order by ID_Owner");
    ResetOnExit reset(query);
    std::vector<std::string> names;
    for (;;) {
      switch (query.Step()) {
        case StepResult::kRow:
          names.push_back(query.ColumnText(0));
          continue;
        case StepResult::kDone:
          return names;
        case StepResult::kError:
          return std::nullopt;
      }
    }
  });
}

void TdLocal::SetQuotaRecount(std::function<void(bool usersOnly)> recount) {
  std::lock_guard lock(quotaRecountMutex_);
  quotaRecount_ = std::move(recount);
}

void TdLocal::RecountQuotas(bool usersOnly) {
  std::function<void(bool)> recount;
  {
    std::lock_guard lock(quotaRecountMutex_);
    recount = quotaRecount_;
  }
  // run outside the hook's lock: the recount calls back into the module
  if (recount) recount(usersOnly);
}

}  // namespace vpas::store
