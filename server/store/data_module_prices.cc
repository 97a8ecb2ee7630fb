// Paper price sets: the default set, per-group and per-printer sets, and price changes.
#include <array>
#include <string>
#include <utility>

#include "server/store/data_module.h"
#include "server/store/sqlite.h"

namespace vpas::store {

namespace {

bool ValidFormatIndex(int formatIndex) { return formatIndex >= 1 && formatIndex <= kPaperFormatCount; }

// The table with the new prices put in for every format or for the one index.
PriceTable WithNewPrices(PriceTable table, bool allFormats, Money single, Money colour, int formatIndex) {
  for (int index = 1; index <= kPaperFormatCount; ++index) {
    if (allFormats || index == formatIndex) table[index - 1] = PricePair{single, colour};
  }
  return table;
}

}  // namespace

int TdLocal::ReadPriceSet(int printerId, int groupId, PriceTable& table) {
  return WithDb(-1, [&](Connection&) {
    Statement& query = Query(
        "select FormatID, Single, Color from CustomPaperCost where (ReferenceID = :ReferenceIDParam) and "
        "(Properties = :PrinterIDParam) order by ID_CustomCost");
    query.BindInt(":ReferenceIDParam", groupId);
    query.BindInt(":PrinterIDParam", printerId);
    int rows = 0;
    StepResult step;
    while ((step = query.Step()) == StepResult::kRow) {
      ++rows;
      const int formatIndex = query.ColumnInt(0);
      // a row for a format outside the catalogue prices nothing
      if (!ValidFormatIndex(formatIndex)) continue;
      table[formatIndex - 1] = {Money::FromDouble(query.ColumnDouble(1)), Money::FromDouble(query.ColumnDouble(2))};
    }
    query.Reset();
    return step == StepResult::kDone ? rows : -1;
  });
}

void TdLocal::LoadDefaultPrices() {
  WithDb(false, [&](Connection& db) {
    {
      Transaction transaction(db);
      Statement& count = Query("select count(*) from CustomPaperCost");
      const int rows = transaction.active() && count.Step() == StepResult::kRow ? count.ColumnInt(0) : -1;
      count.Reset();
      // a database whose price table holds exactly one set makes it the default set
      if (rows == kPaperFormatCount &&
          Query("update CustomPaperCost set ReferenceID = -1, Properties = -1").Step() == StepResult::kDone) {
        transaction.Commit();
      }
    }

    PriceTable prices{};
    if (ReadPriceSet(-1, -1, prices) < 0) return false;
    // names and sizes come from the catalogue itself, so a format the default
    // set lacks still has its name
    std::array<std::string, kPaperFormatCount> names;
    std::array<std::string, kPaperFormatCount> sizes;
    Statement& formats = Query("select ID_Paper, PaperFormat, PaperSize from PaperFormats order by ID_Paper");
    StepResult step;
    while ((step = formats.Step()) == StepResult::kRow) {
      const int formatIndex = formats.ColumnInt(0);
      if (!ValidFormatIndex(formatIndex)) continue;
      names[formatIndex - 1] = formats.ColumnText(1);
      sizes[formatIndex - 1] = formats.ColumnText(2);
    }
    formats.Reset();
    if (step != StepResult::kDone) return false;
    defaultPrices_ = prices;
    formatNames_ = std::move(names);
    paperSizes_ = std::move(sizes);
    return true;
  });
}

PriceTable TdLocal::LoadSessionPrices(int printerId, int printerGroupId) {
  std::lock_guard lock(dbMutex_);
  return WithDb(defaultPrices_, [&](Connection&) {
    // The result starts from the default prices, so that a set lacking a
    // format (its row deleted by hand) still prices that format, at the
    // default price.
    PriceTable table = defaultPrices_;
    if (ReadPriceSet(printerId, -1, table) > 0) return table;
    table = defaultPrices_;
    if (ReadPriceSet(-1, printerGroupId, table) > 0) return table;
    table = defaultPrices_;
    ReadPriceSet(-1, -1, table);
    return table;
  });
}

PriceTable TdLocal::DefaultPrices() {
  std::lock_guard lock(dbMutex_);
  return defaultPrices_;
}

std::string TdLocal::PaperFormatName(int formatIndex) {
  std::lock_guard lock(dbMutex_);
  return ValidFormatIndex(formatIndex) ? formatNames_[formatIndex - 1] : std::string();
}

std::string TdLocal::PaperSizeText(int formatIndex) {
  std::lock_guard lock(dbMutex_);
  return ValidFormatIndex(formatIndex) ? paperSizes_[formatIndex - 1] : std::string();
}

int TdLocal::FormatIndexOfPaperCode(int paperCode) {
  return WithDb(-1, [&](Connection&) {
    Statement& query =
        Query("select ID_Paper from PaperFormats where PaperFormatID = :PaperCode order by ID_Paper limit 1");
    query.BindInt(":PaperCode", paperCode);
    const int index = query.Step() == StepResult::kRow ? query.ColumnInt(0) : -1;
    query.Reset();
    return index;
  });
}

void TdLocal::ReloadAllSessionPrices() {
  if (sessions_ == nullptr) return;
  sessions_->ReloadSessionPrices(
      [this](int printerId, int printerGroupId) { return LoadSessionPrices(printerId, printerGroupId); });
}

void TdLocal::DeletePrices(int groupId, int printerId) {
  WithDb(false, [&](Connection&) {
    bool deleted = false;
    if (groupId == -1 && printerId == -1) {
      deleted = Query("delete from CustomPaperCost where not (ReferenceID = -1 and Properties = -1)").Step() ==
                StepResult::kDone;
    } else if (groupId != -1) {
      Statement& query = Query("delete from CustomPaperCost where ReferenceID = :ReferenceIDParam");
      query.BindInt(":ReferenceIDParam", groupId);
      deleted = query.Step() == StepResult::kDone;
    } else {
      Statement& query = Query("delete from CustomPaperCost where Properties = :PrinterIDParam");
      query.BindInt(":PrinterIDParam", printerId);
      deleted = query.Step() == StepResult::kDone;
    }
    ReloadAllSessionPrices();
    return deleted;
  });
}

void TdLocal::SetPrice(int groupId, int printerId, bool allFormats, Money single, Money colour, int formatIndex) {
  if (!allFormats && !ValidFormatIndex(formatIndex)) return;
  WithDb(false, [&](Connection& db) {
    // the set to change: the default set, a printer's own set, or a group's set
    const bool defaultSet = groupId == -1 && printerId == -1;
    const int setPrinter = groupId == -1 ? printerId : -1;
    const int setGroup = groupId;

    Transaction transaction(db);
    if (!transaction.active()) return false;
    PriceTable current = defaultPrices_;
    const int existing = ReadPriceSet(setPrinter, setGroup, current);
    if (existing < 0) return false;

    // A missing set is made whole: a printer keeps paying what it paid so far
    // for the other formats, a group (or a default set deleted earlier) starts
    // from the default prices.
    PriceTable base = defaultPrices_;
    if (existing == 0 && !defaultSet && groupId == -1) {
      int printerGroupId = -1;
      Statement& group = Query("select IDPrnGroup from Printers where ID_Printer = :PrinterID");
      group.BindInt(":PrinterID", printerId);
      if (group.Step() == StepResult::kRow) printerGroupId = group.ColumnInt(0);
      group.Reset();
      base = LoadSessionPrices(printerId, printerGroupId);
    }
    const PriceTable updated = WithNewPrices(existing > 0 ? current : base, allFormats, single, colour, formatIndex);

    Statement& update = Query(
        "update CustomPaperCost set Single = :Single, Color = :Color where FormatID = :FormatID and "
        "ReferenceID = :ReferenceIDParam and Properties = :PrinterIDParam");
    Statement& insert = Query(
        "insert into CustomPaperCost (Single, Duplex, Color, FormatID, Properties, ReferenceID) "
        "values (:Single, 0, :Color, :FormatID, :PrinterIDParam, :ReferenceIDParam)");
    for (int index = 1; index <= kPaperFormatCount; ++index) {
      const bool changed = allFormats || index == formatIndex;
      // an existing set keeps its other rows as they are
      if (existing > 0 && !changed) continue;
      const PricePair& price = updated[index - 1];
      bool updatedRow = false;
      if (existing > 0) {
        update.Reset();
        update.ClearBindings();
        update.BindDouble(":Single", price.Single.ToDouble());
        update.BindDouble(":Color", price.Color.ToDouble());
        update.BindInt(":FormatID", index);
        update.BindInt(":ReferenceIDParam", setGroup);
        update.BindInt(":PrinterIDParam", setPrinter);
        if (update.Step() != StepResult::kDone) return false;
        updatedRow = db.Changes() > 0;
      }
      // a set that lacks this format's row gets one
      if (!updatedRow) {
        insert.Reset();
        insert.ClearBindings();
        insert.BindDouble(":Single", price.Single.ToDouble());
        insert.BindDouble(":Color", price.Color.ToDouble());
        insert.BindInt(":FormatID", index);
        insert.BindInt(":PrinterIDParam", setPrinter);
        insert.BindInt(":ReferenceIDParam", setGroup);
        if (insert.Step() != StepResult::kDone) return false;
      }
    }
    update.Reset();
    insert.Reset();
    if (!transaction.Commit()) return false;

    if (defaultSet) defaultPrices_ = WithNewPrices(defaultPrices_, allFormats, single, colour, formatIndex);
    ReloadAllSessionPrices();
    return true;
  });
}

}  // namespace vpas::store
