// Print rules: reading, writing, deleting and reordering the Rules rows, whose positions stay 1..n.
#include <functional>

#include "server/store/data_module.h"
#include "server/store/schema.h"
#include "server/store/sqlite.h"

namespace vpas::store {

namespace {

// Binds every named parameter of the Rules insert and update except :RulePos, which each caller
// binds itself, so both SQL texts must use these eleven names. Each text is cut to its column
// length, and Properties is bound as a double.
void BindRuleFields(Statement& statement, const RuleRecord& rule) {
  statement.BindText(":RuleName", CutToColumn(rule.RuleName, kRuleNameLength));
  statement.BindText(":RuleDescr", CutToColumn(rule.RuleDescr, kRuleDescrLength));
  statement.BindDouble(":Properties", rule.Properties);
  statement.BindText(":Keywords", CutToColumn(rule.Keywords, kKeywordsLength));
  statement.BindText(":Extentions", CutToColumn(rule.Extentions, kExtentionsLength));
  statement.BindText(":Comment", CutToColumn(rule.Comment, kCommentLength));
  statement.BindText(":Mail", CutToColumn(rule.Mail, kMailLength));
  statement.BindText(":Computer", CutToColumn(rule.Computer, kComputerLength));
  statement.BindText(":Printer", CutToColumn(rule.Printer, kPrinterLength));
  statement.BindText(":SavePath", CutToColumn(rule.SavePath, kSavePathLength));
  statement.BindText(":NotifyMsg", CutToColumn(rule.NotifyMsg, kNotifyMsgLength));
}

// ID_Rule of the first row matching the bound query, -1 when none.
int FirstRuleId(Statement& query) {
  // A failed step also gives -1, so callers cannot tell an error from a missing row. The reset
  // lets the statement be reused on the next call.
  const int id = query.Step() == StepResult::kRow ? query.ColumnInt(0) : -1;
  query.Reset();
  return id;
}

// The two moves are one swap: the rule named `name` at `position` trades
// places with its neighbour at `position + step`. Both must be where the
// caller says, or positions would end up doubled.
bool SwapRules(Connection& db, const std::function<Statement&(const std::string&)>& query, int position,
               const std::string& name, int step) {
  // The target is where the named rule should land. For example, moving up from 3 uses step -1, so
  // the target is 2. Moving the top rule up gives a target of 0 and stops here, before any
  // transaction opens.
  const int target = position + step;
  if (position < 1 || target < 1) return false;
  // Both updates are committed only by the Commit at the end. Every early return below skips it.
  Transaction transaction(db);
  if (!transaction.active()) return false;
  // The name is cut the same way as it was stored, so an over-long name still finds its row. The
  // position check keeps a stale caller from moving a rule that has since shifted.
  Statement& named =
      query("select ID_Rule from Rules where RuleName = :RuleName and RulePos = :RulePos order by ID_Rule limit 1");
  named.BindText(":RuleName", CutToColumn(name, kRuleNameLength));
  named.BindInt(":RulePos", position);
  const int namedId = FirstRuleId(named);
  // The neighbour is found by position alone. Moving the bottom rule down finds no row at n + 1
  // and gives -1.
  Statement& neighbour = query("select ID_Rule from Rules where RulePos = :RulePos order by ID_Rule limit 1");
  neighbour.BindInt(":RulePos", target);
  const int neighbourId = FirstRuleId(neighbour);
  if (namedId == -1 || neighbourId == -1 || namedId == neighbourId) return false;

  // The neighbour takes the named rule's old place first, then the named rule takes the target.
  // For example, moving C up from 3 in A B C D sets B to 3, then C to 2, which gives A C B D.
  Statement& move = query("update Rules set RulePos = :RulePos where ID_Rule = :ID_Rule");
  move.BindInt(":RulePos", position);
  move.BindInt(":ID_Rule", neighbourId);
  if (move.Step() != StepResult::kDone) return false;
  move.Reset();
  // Clearing the bindings makes sure nothing from the first update carries into the second.
  move.ClearBindings();
  move.BindInt(":RulePos", target);
  move.BindInt(":ID_Rule", namedId);
  if (move.Step() != StepResult::kDone) return false;
  move.Reset();
  return transaction.Commit();
}

}  // namespace

// Only the in-memory counter changes; the table is not touched.
void TdLocal::StoreRuleCount(int count) { counters_.SetRuleCount(count); }

// Returns -1 when the database cannot be reached or the count gives no row. In that case the
// stored counter is left as it was.
int TdLocal::CountRules() {
  return WithDb(-1, [&](Connection&) {
    Statement& query = Query("select count(*) from Rules");
    const int count = query.Step() == StepResult::kRow ? query.ColumnInt(0) : -1;
    query.Reset();
    if (count >= 0) StoreRuleCount(count);
    return count;
  });
}

// If counting fails, for example after Close as the tests show, the counter is set to 0 instead of
// keeping its old value.
void TdLocal::LoadRuleCount() {
  std::lock_guard lock(dbMutex_);
  if (CountRules() < 0) StoreRuleCount(0);
}

// The memo answers first, and it can hold a remembered miss as well as a row. A miss is remembered
// only when the query ran to its end, so a failed query is tried again on the next call.
bool TdLocal::ReadRule(int position, RuleRecord& out) {
  if (auto known = rules_.Find(position)) return FromMemo(*known, out);
  return WithDb(false, [&](Connection&) {
    // If a position is doubled, the row with the lowest ID_Rule wins. The select list order
    // differs from the insert order, so the column indexes below must follow this list.
    Statement& query = Query(
        "select RuleName, RuleDescr, Comment, NotifyMsg, Keywords, Extentions, Mail, Printer, Computer, "
        "Properties, SavePath from Rules where RulePos = :RulePos order by ID_Rule limit 1");
    query.BindInt(":RulePos", position);
    const StepResult step = query.Step();
    if (step != StepResult::kRow) {
      query.Reset();
      if (step == StepResult::kDone) Remember(rules_, position, std::optional<RuleRecord>());
      return false;
    }
    out.RuleName = query.ColumnText(0);
    out.RuleDescr = query.ColumnText(1);
    out.Comment = query.ColumnText(2);
    out.NotifyMsg = query.ColumnText(3);
    out.Keywords = query.ColumnText(4);
    out.Extentions = query.ColumnText(5);
    out.Mail = query.ColumnText(6);
    out.Printer = query.ColumnText(7);
    out.Computer = query.ColumnText(8);
    out.Properties = query.ColumnDouble(9);
    out.SavePath = query.ColumnText(10);
    query.Reset();
    Remember(rules_, position, std::optional<RuleRecord>(out));
    return true;
  });
}

// -1 means append. Every other position below 1, such as 0 or -2, is refused before the database
// is touched.
bool TdLocal::WriteRule(int position, const RuleRecord& rule) {
  if (position != -1 && position < 1) return false;
  return WithDb(false, [&](Connection& db) {
    Transaction transaction(db);
    if (!transaction.active()) return false;
    if (position == -1) {
      // Counting inside the transaction makes the new rule take position rows + 1. For example,
      // three rows give RulePos 4. This relies on positions already being 1..n.
      Statement& count = Query("select count(*) from Rules");
      if (count.Step() != StepResult::kRow) return false;
      const int rows = count.ColumnInt(0);
      count.Reset();
      Statement& insert = Query(
          "insert into Rules (RuleName, RuleDescr, Properties, RulePos, Keywords, Extentions, Comment, Mail, "
          "Computer, Printer, SavePath, NotifyMsg) values (:RuleName, :RuleDescr, :Properties, :RulePos, "
          ":Keywords, :Extentions, :Comment, :Mail, :Computer, :Printer, :SavePath, :NotifyMsg)");
      BindRuleFields(insert, rule);
      insert.BindInt(":RulePos", rows + 1);
      if (insert.Step() != StepResult::kDone || !transaction.Commit()) return false;
      // the count of rows, rather than RuleCount + 1, also mends a stale count
      StoreRuleCount(rows + 1);
      return true;
    }
    // RulePos is not in the set list, so the rule keeps its place. The subquery limits the change
    // to one row even if the position is doubled.
    Statement& update = Query(
        "update Rules set RuleName = :RuleName, RuleDescr = :RuleDescr, Properties = :Properties, "
        "Keywords = :Keywords, Extentions = :Extentions, Comment = :Comment, Mail = :Mail, Computer = :Computer, "
        "Printer = :Printer, SavePath = :SavePath, NotifyMsg = :NotifyMsg where ID_Rule = "
        "(select ID_Rule from Rules where RulePos = :RulePos order by ID_Rule limit 1)");
    BindRuleFields(update, rule);
    update.BindInt(":RulePos", position);
    // No changed row means no rule sits at that position. For example, writing at 2 when there is
    // one rule returns false and commits nothing.
    if (update.Step() != StepResult::kDone || db.Changes() == 0) return false;
    return transaction.Commit();
  });
}

// When names repeat, the copy with the lowest position goes first, then the lowest ID_Rule. The
// delete and the closing of the gap commit together.
bool TdLocal::DeleteRule(const std::string& name) {
  return WithDb(false, [&](Connection& db) {
    Transaction transaction(db);
    if (!transaction.active()) return false;
    Statement& find =
        Query("select ID_Rule, RulePos from Rules where RuleName = :RuleName order by RulePos, ID_Rule limit 1");
    find.BindText(":RuleName", CutToColumn(name, kRuleNameLength));
    if (find.Step() != StepResult::kRow) {
      find.Reset();
      return false;
    }
    const int id = find.ColumnInt(0);
    const int position = find.ColumnInt(1);
    find.Reset();

    Statement& remove = Query("delete from Rules where ID_Rule = :ID_Rule");
    remove.BindInt(":ID_Rule", id);
    if (remove.Step() != StepResult::kDone) return false;
    // the rules behind it move up one place, so positions stay 1..n
    Statement& close = Query("update Rules set RulePos = RulePos - 1 where RulePos > :RulePos");
    close.BindInt(":RulePos", position);
    if (close.Step() != StepResult::kDone) return false;
    if (!transaction.Commit()) return false;
    // Recounting after the commit refreshes the counter. Its result is ignored, so a failed count
    // still returns true and keeps the old counter.
    CountRules();
    return true;
  });
}

// The lambda routes SwapRules's statements through this module's Query. Step -1 trades places with
// the rule one position higher.
bool TdLocal::MoveRuleUp(int position, const std::string& name) {
  return WithDb(false, [&](Connection& db) {
    return SwapRules(db, [this](const std::string& sql) -> Statement& { return Query(sql); }, position, name, -1);
  });
}

// Step +1 trades places with the rule one position lower.
bool TdLocal::MoveRuleDown(int position, const std::string& name) {
  return WithDb(false, [&](Connection& db) {
    return SwapRules(db, [this](const std::string& sql) -> Statement& { return Query(sql); }, position, name, +1);
  });
}

}  // namespace vpas::store
