// Users, user groups, computers and the quota printer lists of the accounting data module.
#include "server/store/data_module.h"

#include "server/store/schema.h"
#include "server/store/sqlite.h"
#include "shared/packed_values.h"
#include "shared/text.h"

namespace vpas::store {
namespace {

// Owner names are lower-cased before cutting, so "JSmith" and "jsmith" find the same row.
std::string StoredOwnerName(const std::string& name) { return CutToColumn(ToLowerAscii(name), kOwnerNameLength); }

// Group names keep their case and are only cut, so "Staff" and "staff" are different groups.
std::string StoredGroupName(const std::string& name) { return CutToColumn(name, kGroupNameLength); }

std::string StoredMachineName(const std::string& name) {
  // A leading pair of backslashes is dropped before upper-casing. For example, "\\ws1" is stored
  // as "WS1".
  std::string bare = name.rfind("\\\\", 0) == 0 ? name.substr(2) : name;
  return CutToColumn(ToUpperAscii(bare), kMachineNameLength);
}

// Runs a statement that gives no rows; true when it ran to its end.
bool Run(Statement& statement) {
  // A statement that returns a row counts as a failure here. The reset lets the statement be
  // reused either way.
  bool done = statement.Step() == StepResult::kDone;
  statement.Reset();
  return done;
}

// The one value of a count query; 0 on failure.
int CountOf(Statement& statement) {
  // The reset runs on every return. A failed query gives 0, the same as an empty table.
  ResetOnExit reset(statement);
  return statement.Step() == StepResult::kRow ? statement.ColumnInt(0) : 0;
}

}  // namespace

// ---- users ----------------------------------------------------------------

std::optional<int> TdLocal::OwnerRowOf(const std::string& storedName, int& groupId) {
  // There are three outcomes: std::nullopt when the query failed, -1 when no user has the name,
  // and the ID_Owner otherwise, with groupId set only then. Both hits and misses are remembered,
  // but failures are not.
  groupId = -1;
  if (auto known = ownerRows_.Find(storedName)) {
    groupId = known->groupId;
    return known->id;
  }
  return WithDb(std::optional<int>(), [&](Connection&) -> std::optional<int> {
    // rows written by older tools may repeat a name: the first one is the user
    Statement& query =
        Query("select ID_Owner, ID_Group from Owners where OwnerName = ? order by ID_Owner limit 1");
    ResetOnExit reset(query);
    query.BindText(1, storedName);
    switch (query.Step()) {
      case StepResult::kRow:
        groupId = query.ColumnInt(1);
        Remember(ownerRows_, storedName, OwnerRow{query.ColumnInt(0), groupId});
        return query.ColumnInt(0);
      case StepResult::kDone:
        Remember(ownerRows_, storedName, OwnerRow{});
        return -1;
      case StepResult::kError:
        break;
    }
    return std::nullopt;
  });
}

// A failure and a missing user both become -1 here. Callers must already hold OwnerLock or be
// inside a database call.
int TdLocal::FindOwnerUnlocked(const std::string& name, int& groupId) {
  auto id = OwnerRowOf(StoredOwnerName(name), groupId);
  if (id && *id != -1) return *id;
  groupId = -1;
  return -1;
}

int TdLocal::FindOwner(const std::string& name, int& groupId) {
  std::lock_guard lock(OwnerLock);
  return FindOwnerUnlocked(name, groupId);
}

// On a query failure it returns -1 without creating anything, and an existing user is returned as
// found.
int TdLocal::FindOrCreateOwner(const std::string& name, int& groupId) {
  std::lock_guard lock(OwnerLock);
  auto found = OwnerRowOf(StoredOwnerName(name), groupId);
  if (!found) return -1;
  if (*found != -1) return *found;
  // the directory may be a slow network look-up: it runs without the database
  // lock, and OwnerLock keeps a second finder from creating the same user
  std::string fullName;
  std::string description;
  // The directory's result is ignored. A user it does not know is created with an empty full name
  // and description.
  DirectoryUserInfo(name, fullName, description);
  return WithDb(-1, [&](Connection&) {
    // The new user's group is the account domain's group, and CreateOwnerRow creates that group if
    // it does not exist yet.
    int id = CreateOwnerRow(name, fullName, directory_.AccountDomain(), "", description, groupId);
    // CreateOwner may have been called directly for this name in the meantime
    if (id == -1) id = FindOwnerUnlocked(name, groupId);
    return id;
  });
}

// Refuses a name that already exists, and also refuses when the lookup fails. A new user starts
// with kNewUserQuotaSettings and a ResetLimit, Credit and PrnListID of 0. groupId stays -1 unless
// the insert succeeds.
int TdLocal::CreateOwnerRow(const std::string& name, const std::string& fullName, const std::string& groupName,
                            const std::string& email, const std::string& description, int& groupId) {
  groupId = -1;
  return WithDb(-1, [&](Connection& db) {
    const std::string stored = StoredOwnerName(name);
    int existingGroup = -1;
    auto existing = OwnerRowOf(stored, existingGroup);
    if (!existing || *existing != -1) return -1;
    auto group = EnsureGroup(groupName);
    if (!group) return -1;
    Statement& insert = Query(
        "insert into Owners (OwnerName, ID_Group, FullName, Description, Properties, \"e-mail\", ResetLimit, "
        "Credit, PrnListID) values (?, ?, ?, ?, ?, ?, 0, 0, 0)");
    insert.BindText(1, stored);
    insert.BindInt(2, *group);
    insert.BindText(3, CutToColumn(fullName, kFullNameLength));
    insert.BindText(4, CutToColumn(description, kDescriptionLength));
    insert.BindDouble(5, static_cast<double>(kNewUserQuotaSettings));
    insert.BindText(6, CutToColumn(email, kEMailLength));
    if (!Run(insert)) return -1;
    groupId = *group;
    // The value returned is the connection's last inserted rowid.
    return static_cast<int>(db.LastInsertRowId());
  });
}

// The group id from CreateOwnerRow is dropped; only the new id or -1 is returned.
int TdLocal::CreateOwner(const std::string& name, const std::string& fullName, const std::string& groupName,
                         const std::string& email, const std::string& description) {
  int groupId = -1;
  return CreateOwnerRow(name, fullName, groupName, email, description, groupId);
}

// Every row with the stored name changes. A missing user gives false because no row changed.
bool TdLocal::UpdateOwnerNames(const std::string& name, const std::string& fullName,
                               const std::string& description) {
  return WithDb(false, [&](Connection& db) {
    Statement& update = Query("update Owners set FullName = ?, Description = ? where OwnerName = ?");
    update.BindText(1, CutToColumn(fullName, kFullNameLength));
    update.BindText(2, CutToColumn(description, kDescriptionLength));
    update.BindText(3, StoredOwnerName(name));
    return Run(update) && db.Changes() > 0;
  });
}

bool TdLocal::SetOwnerGroup(const std::string& name, const std::string& groupName) {
  return WithDb(false, [&](Connection& db) {
    const std::string stored = StoredOwnerName(name);
    int currentGroup = -1;
    // a missing user must not leave an "Unknown" group behind
    auto owner = OwnerRowOf(stored, currentGroup);
    if (!owner || *owner == -1) return false;
    // A group name that is not found falls back to the group for an empty name, which is
    // kUnknownGroup. A failed lookup returns false.
    auto group = GroupRowOf(StoredGroupName(groupName));
    if (!group) return false;
    if (*group == -1) group = EnsureGroup("");
    if (!group) return false;
    Statement& update = Query("update Owners set ID_Group = ? where OwnerName = ?");
    update.BindInt(1, *group);
    update.BindText(2, stored);
    return Run(update) && db.Changes() > 0;
  });
}

// The left join and coalesce give an empty GroupName when the user's group row is missing, for
// example after DeleteGroup. A miss is remembered only when the query ran to its end.
bool TdLocal::ReadOwner(const std::string& name, OwnerRecord& out) {
  std::lock_guard lock(UserReadLock);
  const std::string stored = StoredOwnerName(name);
  if (auto known = owners_.Find(stored)) return FromMemo(*known, out);
  return WithDb(false, [&](Connection&) {
    Statement& query = Query(
        "select o.ID_Owner, o.ID_Group, coalesce(g.GroupName, ''), o.FullName, o.Description, o.Properties, "
        "o.\"e-mail\", o.AdvProperties, o.ResetLimit, o.PrnListID, o.Credit "
        "from Owners o left join Groups g on g.ID_Group = o.ID_Group "
        "where o.OwnerName = ? order by o.ID_Owner limit 1");
    ResetOnExit reset(query);
    query.BindText(1, stored);
    const StepResult step = query.Step();
    if (step == StepResult::kDone) Remember(owners_, stored, std::optional<OwnerRecord>());
    if (step != StepResult::kRow) return false;
    OwnerRecord record;
    record.ID_Owner = query.ColumnInt(0);
    record.ID_Group = query.ColumnInt(1);
    record.GroupName = query.ColumnText(2);
    record.FullName = query.ColumnText(3);
    record.Description = query.ColumnText(4);
    record.Properties = query.ColumnDouble(5);
    record.EMail = query.ColumnText(6);
    record.AdvProperties = query.ColumnDouble(7);
    record.ResetLimit = query.ColumnDouble(8);
    record.PrnListID = query.ColumnInt(9);
    record.Credit = Money::FromDouble(query.ColumnDouble(10));
    Remember(owners_, stored, std::optional<OwnerRecord>(record));
    out = std::move(record);
    return true;
  });
}

// UserWriteLock serialises these full updates. The quota recount runs after the database call
// returns, and only when a row changed.
bool TdLocal::UpdateOwner(const std::string& name, const std::string& fullName, const std::string& description,
                          double properties, const std::string& email, double advProperties, double resetLimit,
                          int prnListId, Money credit) {
  std::lock_guard lock(UserWriteLock);
  const bool ok = WithDb(false, [&](Connection& db) {
    Statement& update = Query(
        "update Owners set FullName = ?, Description = ?, Properties = ?, \"e-mail\" = ?, AdvProperties = ?, "
        "ResetLimit = ?, PrnListID = ?, Credit = ? where OwnerName = ?");
    update.BindText(1, CutToColumn(fullName, kFullNameLength));
    update.BindText(2, CutToColumn(description, kDescriptionLength));
    update.BindDouble(3, properties);
    update.BindText(4, CutToColumn(email, kEMailLength));
    update.BindDouble(5, advProperties);
    update.BindDouble(6, resetLimit);
    update.BindInt(7, prnListId);
    update.BindDouble(8, credit.ToDouble());
    update.BindText(9, StoredOwnerName(name));
    return Run(update) && db.Changes() > 0;
  });
  // quota counts follow every change of a user's or group's settings
  if (ok) RecountQuotas(false);
  return ok;
}

// Unlike UpdateOwner, this takes no UserWriteLock.
bool TdLocal::SetOwnerProperties(const std::string& name, double properties) {
  const bool ok = WithDb(false, [&](Connection& db) {
    Statement& update = Query("update Owners set Properties = ? where OwnerName = ?");
    update.BindDouble(1, properties);
    update.BindText(2, StoredOwnerName(name));
    return Run(update) && db.Changes() > 0;
  });
  // quota counts follow every change of a user's or group's settings
  if (ok) RecountQuotas(false);
  return ok;
}

int TdLocal::OwnerCount() {
  // A failed count reads as 0 users.
  return WithDb(0, [&](Connection&) { return CountOf(Query("select count(*) from Owners")); });
}

// Both outputs are cleared when the directory does not know the user, so callers never see stale
// text.
bool TdLocal::DirectoryUserInfo(const std::string& userName, std::string& fullName, std::string& description) {
  platform::DirectoryUser user;
  bool ok = directory_.UserInfo(userName, user);
  fullName = ok ? user.fullName : std::string();
  description = ok ? user.description : std::string();
  return ok;
}

std::string TdLocal::AccountDomain() { return directory_.AccountDomain(); }

// ---- groups ---------------------------------------------------------------

std::optional<int> TdLocal::GroupRowOf(const std::string& storedName) {
  return WithDb(std::optional<int>(), [&](Connection&) -> std::optional<int> {
    Statement& query = Query("select ID_Group from Groups where GroupName = ? order by ID_Group limit 1");
    ResetOnExit reset(query);
    query.BindText(1, storedName);
    switch (query.Step()) {
      case StepResult::kRow:
        return query.ColumnInt(0);
      case StepResult::kDone:
        return -1;
      case StepResult::kError:
        break;
    }
    return std::nullopt;
  });
}

// An empty name means kUnknownGroup. An existing id or a failure is returned as it is. Otherwise
// the group is created and then looked up again, so the id returned is the one actually stored.
std::optional<int> TdLocal::EnsureGroup(const std::string& name) {
  return WithDb(std::optional<int>(), [&](Connection&) -> std::optional<int> {
    const std::string stored = StoredGroupName(name.empty() ? std::string(kUnknownGroup) : name);
    auto id = GroupRowOf(stored);
    if (!id || *id != -1) return id;
    if (!CreateGroup(stored)) return std::nullopt;
    id = GroupRowOf(stored);
    if (!id || *id == -1) return std::nullopt;
    return id;
  });
}

// A failure and a missing group both give -1.
int TdLocal::GroupIdByName(const std::string& name) {
  auto id = GroupRowOf(StoredGroupName(name));
  return id ? *id : -1;
}

std::string TdLocal::GroupNameById(int id) {
  // An unknown id and a failed query both give an empty string.
  return WithDb(std::string(), [&](Connection&) {
    Statement& query = Query("select GroupName from Groups where ID_Group = ?");
    ResetOnExit reset(query);
    query.BindInt(1, id);
    return query.Step() == StepResult::kRow ? query.ColumnText(0) : std::string();
  });
}

// The id comes from NextId, where 0 means it failed. A new group starts with
// kNewGroupQuotaSettings and PrnListID -1.
bool TdLocal::CreateGroup(const std::string& name) {
  return WithDb(false, [&](Connection&) {
    const std::string stored = StoredGroupName(name);
    auto existing = GroupRowOf(stored);
    if (!existing || *existing != -1) return false;
    int id = NextId("Groups", "ID_Group");
    if (id == 0) return false;
    Statement& insert = Query(
        "insert into Groups (ID_Group, GroupName, Properties, \"e-mail\", AdvProperties, ResetLimit, Credit, "
        "PrnListID) values (?, ?, ?, '', 0, 0, 0, -1)");
    insert.BindInt(1, id);
    insert.BindText(2, stored);
    insert.BindDouble(3, static_cast<double>(kNewGroupQuotaSettings));
    return Run(insert);
  });
}

// Only the group row goes. Users keep their ID_Group, and ReadOwner then shows an empty group name
// for them.
bool TdLocal::DeleteGroup(const std::string& name) {
  return WithDb(false, [&](Connection& db) {
    Statement& remove = Query("delete from Groups where GroupName = ?");
    remove.BindText(1, StoredGroupName(name));
    return Run(remove) && db.Changes() > 0;
  });
}

// The new name comes first and must not be taken yet. If the lookup fails, nothing is renamed.
bool TdLocal::RenameGroup(const std::string& newName, const std::string& oldName) {
  return WithDb(false, [&](Connection& db) {
    const std::string storedNew = StoredGroupName(newName);
    auto taken = GroupRowOf(storedNew);
    if (!taken || *taken != -1) return false;
    Statement& update = Query("update Groups set GroupName = ? where GroupName = ?");
    update.BindText(1, storedNew);
    update.BindText(2, StoredGroupName(oldName));
    return Run(update) && db.Changes() > 0;
  });
}

// The caller's where clause is appended to a fixed select, so its placeholders must match what
// bind sets. kDone means no row, and kError means failure; out changes only on kRow.
StepResult TdLocal::ReadGroupWhere(const std::string& sql, const std::function<void(Statement&)>& bind,
                                   GroupRecord& out) {
  return WithDb(StepResult::kError, [&](Connection&) {
    Statement& query = Query(
        "select ID_Group, GroupName, Properties, \"e-mail\", AdvProperties, ResetLimit, PrnListID, Credit "
        "from Groups " +
        sql + " order by ID_Group limit 1");
    ResetOnExit reset(query);
    bind(query);
    const StepResult step = query.Step();
    if (step != StepResult::kRow) return step;
    GroupRecord record;
    record.ID_Group = query.ColumnInt(0);
    record.GroupName = query.ColumnText(1);
    record.Properties = query.ColumnDouble(2);
    record.EMail = query.ColumnText(3);
    record.AdvProperties = query.ColumnDouble(4);
    record.ResetLimit = query.ColumnDouble(5);
    // a NULL here is a row no tool of ours wrote; it reads as a new group's value
    record.PrnListID = query.ColumnIsNull(6) ? -1 : query.ColumnInt(6);
    record.Credit = Money::FromDouble(query.ColumnDouble(7));
    out = std::move(record);
    return StepResult::kRow;
  });
}

// Name lookups and id lookups keep separate memos. A failure is never remembered, so it is tried
// again on the next call.
bool TdLocal::ReadGroup(const std::string& name, GroupRecord& out) {
  std::lock_guard lock(GroupReadLock);
  const std::string stored = StoredGroupName(name);
  if (auto known = groupsByName_.Find(stored)) return FromMemo(*known, out);
  // dbMutex_ is taken directly here because ReadGroupWhere is called without the memo check that
  // the lock must follow.
  std::lock_guard db(dbMutex_);
  const StepResult step =
      ReadGroupWhere("where GroupName = ?", [&](Statement& query) { query.BindText(1, stored); }, out);
  if (step != StepResult::kError) Remember(groupsByName_, stored, AsMemoAnswer(step == StepResult::kRow, out));
  return step == StepResult::kRow;
}

bool TdLocal::ReadGroup(int id, GroupRecord& out) {
  std::lock_guard lock(GroupReadLock);
  if (auto known = groupsById_.Find(id)) return FromMemo(*known, out);
  std::lock_guard db(dbMutex_);
  const StepResult step = ReadGroupWhere("where ID_Group = ?", [&](Statement& query) { query.BindInt(1, id); }, out);
  if (step != StepResult::kError) Remember(groupsById_, id, AsMemoAnswer(step == StepResult::kRow, out));
  return step == StepResult::kRow;
}

// The group is chosen by its stored name. As with users, quotas are recounted only after a row
// actually changed.
bool TdLocal::UpdateGroup(const std::string& name, const std::string& email, double properties,
                          double advProperties, double resetLimit, int prnListId, Money credit) {
  std::lock_guard lock(GroupWriteLock);
  const bool ok = WithDb(false, [&](Connection& db) {
    Statement& update = Query(
        "update Groups set \"e-mail\" = ?, Properties = ?, AdvProperties = ?, ResetLimit = ?, PrnListID = ?, "
        "Credit = ? where GroupName = ?");
    update.BindText(1, CutToColumn(email, kEMailLength));
    update.BindDouble(2, properties);
    update.BindDouble(3, advProperties);
    update.BindDouble(4, resetLimit);
    update.BindInt(5, prnListId);
    update.BindDouble(6, credit.ToDouble());
    update.BindText(7, StoredGroupName(name));
    return Run(update) && db.Changes() > 0;
  });
  // quota counts follow every change of a user's or group's settings
  if (ok) RecountQuotas(false);
  return ok;
}

int TdLocal::GroupCount() {
  return WithDb(0, [&](Connection&) { return CountOf(Query("select count(*) from Groups")); });
}

// Positions are 1-based in ID_Group order, so position 3 reads with offset 2. Positions below 1
// and positions past the end give an empty string.
std::string TdLocal::GroupNameAt(int position) {
  if (position < 1) return {};
  return WithDb(std::string(), [&](Connection&) {
    Statement& query = Query("select GroupName from Groups order by ID_Group limit 1 offset ?");
    ResetOnExit reset(query);
    query.BindInt(1, position - 1);
    return query.Step() == StepResult::kRow ? query.ColumnText(0) : std::string();
  });
}

// ---- computers ------------------------------------------------------------

int TdLocal::FindOrCreateMachine(const std::string& name) {
  const std::string stored = StoredMachineName(name);
  if (auto known = machines_.Find(stored)) return *known;
  return WithDb(0, [&](Connection&) {
    {
      Statement& query =
          Query("select ID_Machine from Machines where MachineName = ? order by ID_Machine limit 1");
      ResetOnExit reset(query);
      query.BindText(1, stored);
      switch (query.Step()) {
        case StepResult::kRow:
          Remember(machines_, stored, query.ColumnInt(0));
          return query.ColumnInt(0);
        case StepResult::kError:
          return 0;
        case StepResult::kDone:
          break;
      }
    }
    int id = NextId("Machines", "ID_Machine");
    if (id == 0) return 0;
    Statement& insert = Query("insert into Machines (ID_Machine, MachineName, Properties) values (?, ?, 0)");
    insert.BindInt(1, id);
    insert.BindText(2, stored);
    return Run(insert) ? id : 0;
  });
}

std::string TdLocal::MachineNameById(int id) {
  return WithDb(std::string(), [&](Connection&) {
    Statement& query = Query("select MachineName from Machines where ID_Machine = ?");
    ResetOnExit reset(query);
    query.BindInt(1, id);
    return query.Step() == StepResult::kRow ? query.ColumnText(0) : std::string();
  });
}

// ---- quota printer lists --------------------------------------------------

int TdLocal::AddGroupPrinter(int printerId, const std::string& groupName) {
  // Returns 1 when added, -2 when already listed, and -1 for a missing group or a failed query.
  // Group rows carry -1 in PrnListIDUsr.
  return WithDb(-1, [&](Connection&) {
    auto group = GroupRowOf(StoredGroupName(groupName));
    if (!group || *group == -1) return -1;
    {
      Statement& query =
          Query("select 1 from PrnRejectList where PrnListIDGrp = ? and PrnListValue = ? limit 1");
      ResetOnExit reset(query);
      query.BindInt(1, *group);
      query.BindInt(2, printerId);
      StepResult listed = query.Step();
      if (listed == StepResult::kError) return -1;
      if (listed == StepResult::kRow) return -2;
    }
    Statement& insert =
        Query("insert into PrnRejectList (PrnListIDUsr, PrnListIDGrp, PrnListValue) values (-1, ?, ?)");
    insert.BindInt(1, *group);
    insert.BindInt(2, printerId);
    return Run(insert) ? 1 : -1;
  });
}

int TdLocal::AddOwnerPrinter(int printerId, const std::string& userName) {
  // This has the same results as AddGroupPrinter, keyed by the user's id; user rows carry -1 in
  // PrnListIDGrp.
  return WithDb(-1, [&](Connection&) {
    int groupId = -1;
    int owner = FindOwnerUnlocked(userName, groupId);
    if (owner == -1) return -1;
    {
      Statement& query =
          Query("select 1 from PrnRejectList where PrnListIDUsr = ? and PrnListValue = ? limit 1");
      ResetOnExit reset(query);
      query.BindInt(1, owner);
      query.BindInt(2, printerId);
      StepResult listed = query.Step();
      if (listed == StepResult::kError) return -1;
      if (listed == StepResult::kRow) return -2;
    }
    Statement& insert =
        Query("insert into PrnRejectList (PrnListIDUsr, PrnListIDGrp, PrnListValue) values (?, -1, ?)");
    insert.BindInt(1, owner);
    insert.BindInt(2, printerId);
    return Run(insert) ? 1 : -1;
  });
}

// Returns true even when no row matched, because the count of changed rows is not checked. Only a
// missing group or a failed delete gives false.
bool TdLocal::RemoveGroupPrinter(int printerId, const std::string& groupName) {
  return WithDb(false, [&](Connection&) {
    auto group = GroupRowOf(StoredGroupName(groupName));
    if (!group || *group == -1) return false;
    Statement& remove = Query("delete from PrnRejectList where PrnListIDGrp = ? and PrnListValue = ?");
    remove.BindInt(1, *group);
    remove.BindInt(2, printerId);
    return Run(remove);
  });
}

// As with groups, true does not mean a row was removed.
bool TdLocal::RemoveOwnerPrinter(int printerId, const std::string& userName) {
  return WithDb(false, [&](Connection&) {
    int groupId = -1;
    int owner = FindOwnerUnlocked(userName, groupId);
    if (owner == -1) return false;
    Statement& remove = Query("delete from PrnRejectList where PrnListIDUsr = ? and PrnListValue = ?");
    remove.BindInt(1, owner);
    remove.BindInt(2, printerId);
    return Run(remove);
  });
}

// ownSource chooses the user's list, keyed by ownerId, or the group's list, keyed by groupId. The
// other id is ignored.
bool TdLocal::PrinterListed(bool ownSource, int groupId, int printerId, int ownerId) {
  // -1 marks the other kind's rows, so it never names a list of its own
  if ((ownSource ? ownerId : groupId) < 0) return false;
  return WithDb(false, [&](Connection&) {
    Statement& query =
        Query(ownSource ? "select 1 from PrnRejectList where PrnListIDUsr = ? and PrnListValue = ? limit 1"
                        : "select 1 from PrnRejectList where PrnListIDGrp = ? and PrnListValue = ? limit 1");
    ResetOnExit reset(query);
    query.BindInt(1, ownSource ? ownerId : groupId);
    query.BindInt(2, printerId);
    return query.Step() == StepResult::kRow;
  });
}

}  // namespace vpas::store
