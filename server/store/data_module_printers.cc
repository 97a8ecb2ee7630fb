// Printers, printer groups and print servers of the accounting database, and the registration of local queues.
#include <string>
#include <vector>

#include "server/store/data_module.h"
#include "server/store/event_codes.h"
#include "server/store/schema.h"
#include "server/store/sqlite.h"
#include "shared/text.h"

namespace vpas::store {
namespace {

// The stored form of a printer name: normalised, then cut as the column keeps it.
std::string PrinterKey(const std::string& name) {
  // Every printer look-up and write in this file goes through this key. Two spellings of one queue
  // that normalise alike therefore reach the same row.
  return CutToColumn(TdLocal::NormalisePrinterName(name), kPrinterNameLength);
}

// Group names are only cut, not normalised, so they match the stored name exactly as given.
std::string GroupKey(const std::string& name) { return CutToColumn(name, kPrnGroupNameLength); }

// First column of the first row as an identifier: -1 when there is no row, nullopt on failure.
std::optional<int> ReadIdOrFailure(Statement& query) {
  // Resets the cached statement on every return path, so the next caller can bind and step it
  // again.
  ResetOnExit reset(query);
  switch (query.Step()) {
    case StepResult::kRow:
      return query.ColumnInt(0);
    case StepResult::kDone:
      return -1;
    case StepResult::kError:
      break;
  }
  // Only kError reaches here. A missing row is -1, so callers can tell "not there" from "could not
  // read".
  return std::nullopt;
}

// ReadIdOrFailure with 0 for a failure.
int ReadId(Statement& query) { return ReadIdOrFailure(query).value_or(0); }

// True when an UPDATE or DELETE ran and touched a row (false for a missing row).
bool ChangedRow(Connection& db, Statement& query) {
  // An UPDATE or DELETE that matches nothing still ends in kDone. Changes() > 0 is what turns a
  // missing row into false.
  ResetOnExit reset(query);
  return query.Step() == StepResult::kDone && db.Changes() > 0;
}

// An INSERT that ran.
bool Inserted(Statement& query) {
  ResetOnExit reset(query);
  return query.Step() == StepResult::kDone;
}

// A name starting with two backslashes, such as \\SRV\queue, is treated as a UNC queue.
bool IsUnc(const std::string& name) { return name.size() >= 2 && name[0] == '\\' && name[1] == '\\'; }

// The print server holding a normalised queue name: the UNC server part, or this machine.
std::string ServerNameOf(const std::string& printerName, platform::Directory& directory) {
  std::string server;
  if (IsUnc(printerName)) {
    // For \\SRV\queue the second backslash search starts at index 2 and finds index 5. The
    // substring (2, 3) is SRV. With no further backslash, the rest of the name is the server.
    size_t end = printerName.find('\\', 2);
    server = printerName.substr(2, end == std::string::npos ? std::string::npos : end - 2);
  } else {
    // A local queue name belongs to this machine's print server.
    server = directory.ComputerName();
  }
  // Upper-cased and cut like the ServerName column, so PrintServerIdOf and CreatePrintServer
  // produce the same key.
  return CutToColumn(ToUpperAscii(server), kServerNameLength);
}

}  // namespace

// Example: "laser on \\srv\laser" becomes "\\SRV\laser". A plain " on " suffix is dropped instead:
// "HP on Ne01:" becomes "HP".
std::string TdLocal::NormalisePrinterName(const std::string& name) {
  std::string result = name;
  // a connection shown as "<share> on \\SERVER\share" names its queue after " on "
  if (size_t at = result.find(" on \\\\"); at != std::string::npos) {
    // at + 4 skips " on " and keeps both backslashes of the UNC part.
    result = result.substr(at + 4);
  } else if (size_t on = result.find(" on "); on != std::string::npos) {
    result = result.substr(0, on);
  }
  if (IsUnc(result)) {
    size_t end = result.find('\\', 2);
    if (end == std::string::npos) end = result.size();
    // Only the server part between the leading backslashes and the next backslash is upper-cased.
    // The share name keeps its case.
    for (size_t i = 2; i < end; ++i) result[i] = UpperAscii(result[i]);
  }
  return result;
}

// Returns the printer's id, or 0 on any failure. An empty group name means kUnknownGroup.
int TdLocal::FindOrCreatePrinter(const std::string& groupName, const std::string& printerName) {
  const std::string name = PrinterKey(printerName);
  const std::string group = groupName.empty() ? std::string(kUnknownGroup) : groupName;
  return WithDb(0, [&](Connection&) {
    int id = 0;
    int properties = 0;
    {
      Statement& find = Query("select ID_Printer, Properties from Printers where PrinterName = ?");
      ResetOnExit reset(find);
      find.BindText(1, name);
      switch (find.Step()) {
        case StepResult::kRow:
          id = find.ColumnInt(0);
          properties = find.ColumnInt(1);
          break;
        case StepResult::kDone:
          // -1 marks "no such printer", which leads to the create path below.
          id = -1;
          break;
        case StepResult::kError:
          return 0;
      }
    }
    // An existing printer is only touched when it was marked removed (Properties -1). It is then
    // monitored again and put into the requested group; otherwise its group is left alone.
    if (id != -1) {
      if (properties == -1) {
        // SetPrinterMonitoringOfKey turns the -1 into 0 before setting bit 0, so Properties
        // becomes 1.
        SetPrinterMonitoringOfKey(name, true);
        // the group must exist, or SetPrinterGroup would put the printer into "Unknown"
        if (PrinterGroupIdByName(group, false) == -1) CreatePrinterGroup(group);
        if (!SetPrinterGroup(id, group)) return 0;
      }
      return id;
    }

    // The print server is keyed by the server part of the name. It is created when missing and
    // then read back for its id.
    int server = PrintServerIdOf(name);
    if (server == -1 && CreatePrintServer(name)) server = PrintServerIdOf(name);
    // 0 is a read failure, and -1 means the server is still missing after the create attempt.
    if (server == 0 || server == -1) return 0;
    int groupId = PrinterGroupIdByName(group, false);
    if (groupId == -1 && CreatePrinterGroup(group)) groupId = PrinterGroupIdByName(group, false);
    if (groupId == 0 || groupId == -1) return 0;
    // The new row gets an explicit id from NextId, which is returned on success. 0 means no id
    // could be taken.
    int newId = NextId("Printers", "ID_Printer");
    if (newId == 0) return 0;

    // Properties 1 means bit 0 (monitoring) is on, and SupplyDate starts at 0.
    Statement& insert = Query(
        "insert into Printers (ID_Printer, PrinterName, IDPrnGroup, Properties, IDPrnSrv, SupplyDate) "
        "values (?, ?, ?, 1, ?, 0)");
    insert.BindInt(1, newId);
    insert.BindText(2, name);
    insert.BindInt(3, groupId);
    insert.BindInt(4, server);
    return Inserted(insert) ? newId : 0;
  });
}

int TdLocal::PrinterIdByName(const std::string& name) {
  return WithDb(0, [&](Connection&) {
    Statement& query = Query("select ID_Printer from Printers where PrinterName = ?");
    query.BindText(1, PrinterKey(name));
    // -1 when no printer has that key, 0 when the read fails.
    return ReadId(query);
  });
}

std::string TdLocal::PrinterNameById(int id) {
  return WithDb(std::string(), [&](Connection&) {
    Statement& query = Query("select PrinterName from Printers where ID_Printer = ?");
    ResetOnExit reset(query);
    query.BindInt(1, id);
    return query.Step() == StepResult::kRow ? query.ColumnText(0) : std::string();
  });
}

int TdLocal::PrinterGroupIdOfPrinter(const std::string& name) {
  return WithDb(0, [&](Connection&) {
    Statement& query = Query("select IDPrnGroup from Printers where PrinterName = ?");
    query.BindText(1, PrinterKey(name));
    return ReadId(query);
  });
}

bool TdLocal::SetPrinterGroup(int printerId, const std::string& groupName) {
  return WithDb(false, [&](Connection& db) {
    // createUnknown is true, so an unknown group name moves the printer into the kUnknownGroup
    // group rather than failing.
    int groupId = PrinterGroupIdByName(groupName, true);
    if (groupId == 0 || groupId == -1) return false;
    Statement& update = Query("update Printers set IDPrnGroup = ? where ID_Printer = ?");
    update.BindInt(1, groupId);
    update.BindInt(2, printerId);
    return ChangedRow(db, update);
  });
}

// Properties -1 marks a printer removed. ManagedPrinters skips it, and FindOrCreatePrinter revives
// it.
bool TdLocal::MarkPrinterRemoved(const std::string& name) { return SetPrinterFlagsOfKey(PrinterKey(name), -1); }

void TdLocal::SetPrinterMonitoring(const std::string& name, bool on) { SetPrinterMonitoringOfKey(PrinterKey(name), on); }

// Bit 0 of Properties is the monitoring flag. Examples: 6 with on gives 7; 7 with off gives 6; -1
// with on gives 1.
void TdLocal::SetPrinterMonitoringOfKey(const std::string& key, bool on) {
  WithDb(false, [&](Connection&) {
    int flags = 0;
    {
      Statement& query = Query("select Properties from Printers where PrinterName = ?");
      ResetOnExit reset(query);
      query.BindText(1, key);
      if (query.Step() != StepResult::kRow) return false;
      flags = query.ColumnInt(0);
    }
    // Without this, -1 | 1 would stay -1 and the printer would stay marked removed.
    if (flags == -1) flags = 0;
    return SetPrinterFlagsOfKey(key, on ? (flags | 1) : (flags & ~1));
  });
}

int TdLocal::PrinterFlagsOf(const std::string& name) {
  const std::string key = PrinterKey(name);
  // A remembered value is returned without a query.
  if (auto known = printerFlags_.Find(key)) return *known;
  return WithDb(0, [&](Connection&) {
    Statement& query = Query("select Properties from Printers where PrinterName = ?");
    query.BindText(1, key);
    const std::optional<int> flags = ReadIdOrFailure(query);
    // Only successful reads are remembered. A missing printer is remembered as -1, and a failure
    // is not remembered at all.
    if (flags) Remember(printerFlags_, key, *flags);
    return flags.value_or(0);
  });
}

bool TdLocal::SetPrinterFlags(const std::string& name, int value) { return SetPrinterFlagsOfKey(PrinterKey(name), value); }

bool TdLocal::SetPrinterFlagsOfKey(const std::string& key, int value) {
  return WithDb(false, [&](Connection& db) {
    // The value is written as given, replacing every flag bit at once.
    Statement& update = Query("update Printers set Properties = ? where PrinterName = ?");
    update.BindInt(1, value);
    update.BindText(2, key);
    return ChangedRow(db, update);
  });
}

double TdLocal::PrinterSupplyDate(const std::string& name) {
  return WithDb(0.0, [&](Connection&) {
    Statement& query = Query("select SupplyDate from Printers where PrinterName = ?");
    ResetOnExit reset(query);
    query.BindText(1, PrinterKey(name));
    // 0.0 both for a missing printer and for a failed read.
    return query.Step() == StepResult::kRow ? query.ColumnDouble(0) : 0.0;
  });
}

bool TdLocal::SetPrinterSupplyDate(const std::string& name, double value) {
  return WithDb(false, [&](Connection& db) {
    Statement& update = Query("update Printers set SupplyDate = ? where PrinterName = ?");
    update.BindDouble(1, value);
    update.BindText(2, PrinterKey(name));
    return ChangedRow(db, update);
  });
}

PrinterSpoolInfo TdLocal::PrinterSpoolInfoOf(const std::string& name) {
  return WithDb(PrinterSpoolInfo{}, [&](Connection&) {
    // Empty fields when the printer or its server row is missing.
    Statement& query = Query(
        "select s.ServerName, s.SpoolDir from Printers p join PrnServers s on s.ID_PrnServer = p.IDPrnSrv "
        "where p.PrinterName = ?");
    ResetOnExit reset(query);
    query.BindText(1, PrinterKey(name));
    PrinterSpoolInfo info;
    if (query.Step() == StepResult::kRow) {
      info.ServerName = query.ColumnText(0);
      info.SpoolDir = query.ColumnText(1);
    }
    return info;
  });
}

void TdLocal::SetPrinterSpoolDir(const std::string& name, const std::string& dir) {
  WithDb(false, [&](Connection& db) {
    // The spool directory belongs to the printer's server row, so it changes for every printer on
    // that server.
    Statement& update = Query(
        "update PrnServers set SpoolDir = ? "
        "where ID_PrnServer = (select IDPrnSrv from Printers where PrinterName = ?)");
    update.BindText(1, CutToColumn(dir, kSpoolDirLength));
    update.BindText(2, PrinterKey(name));
    return ChangedRow(db, update);
  });
}

int TdLocal::PrintServerIdOf(const std::string& printerName) {
  return WithDb(0, [&](Connection&) {
    Statement& query = Query("select ID_PrnServer from PrnServers where ServerName = ? order by ID_PrnServer");
    // Ordered by id, so when several servers share a name the lowest id is used.
    query.BindText(1, ServerNameOf(PrinterKey(printerName), directory_));
    return ReadId(query);
  });
}

bool TdLocal::CreatePrintServer(const std::string& printerName) {
  return WithDb(false, [&](Connection&) {
    const std::string name = PrinterKey(printerName);
    const std::string server = ServerNameOf(name, directory_);
    // kept in the spooler's case: Linux paths are case-sensitive
    const std::string spoolDir = spoolDirOf_ ? spoolDirOf_(IsUnc(name) ? "\\\\" + server : std::string()) : std::string();
    Statement& insert = Query("insert into PrnServers (ServerName, SpoolDir) values (?, ?)");
    insert.BindText(1, server);
    insert.BindText(2, CutToColumn(spoolDir, kSpoolDirLength));
    return Inserted(insert);
  });
}

// Returns the group id, -1 when missing (without createUnknown), and 0 on failure. With
// createUnknown, a missing name falls back to kUnknownGroup, creating that group when needed.
int TdLocal::PrinterGroupIdByName(const std::string& name, bool createUnknown) {
  return WithDb(0, [&](Connection&) {
    Statement& query = Query("select ID_PrnGroup from PrnGroups where PrnGroupName = ? order by ID_PrnGroup");
    query.BindText(1, GroupKey(name));
    int id = ReadId(query);
    if (id != -1 || !createUnknown) return id;
    // Rebinding is possible because ReadId reset the statement on its way out.
    query.BindText(1, kUnknownGroup);
    id = ReadId(query);
    if (id != -1) return id;
    if (!CreatePrinterGroup(kUnknownGroup)) return 0;
    Statement& again = Query("select ID_PrnGroup from PrnGroups where PrnGroupName = ? order by ID_PrnGroup");
    again.BindText(1, kUnknownGroup);
    id = ReadId(again);
    return id == -1 ? 0 : id;
  });
}

bool TdLocal::CreatePrinterGroup(const std::string& name) {
  return WithDb(false, [&](Connection&) {
    // Refuses a name that already exists, so this never adds a duplicate group. It lets the
    // database pick the id.
    if (PrinterGroupIdByName(name, false) != -1) return false;
    Statement& insert = Query("insert into PrnGroups (PrnGroupName, Properties) values (?, 0)");
    insert.BindText(1, GroupKey(name));
    return Inserted(insert);
  });
}

int TdLocal::FindOrCreatePrinterGroup(const std::string& name) {
  return WithDb(0, [&](Connection&) {
    int id = PrinterGroupIdByName(name, false);
    if (id != -1) return id;
    // Unlike CreatePrinterGroup, the id is taken from NextId and returned directly, with no
    // read-back.
    int newId = NextId("PrnGroups", "ID_PrnGroup");
    if (newId == 0) return 0;
    Statement& insert = Query("insert into PrnGroups (ID_PrnGroup, PrnGroupName, Properties) values (?, ?, 0)");
    insert.BindInt(1, newId);
    insert.BindText(2, GroupKey(name));
    return Inserted(insert) ? newId : 0;
  });
}

bool TdLocal::RenamePrinterGroup(const std::string& oldName, const std::string& newName) {
  return WithDb(false, [&](Connection& db) {
    // Refuses a new name that is already taken. Returns false when no group had the old name.
    if (PrinterGroupIdByName(newName, false) != -1) return false;
    Statement& update = Query("update PrnGroups set PrnGroupName = ? where PrnGroupName = ?");
    update.BindText(1, GroupKey(newName));
    update.BindText(2, GroupKey(oldName));
    return ChangedRow(db, update);
  });
}

bool TdLocal::DeletePrinterGroup(const std::string& name) {
  return WithDb(false, [&](Connection& db) {
    Statement& remove = Query("delete from PrnGroups where PrnGroupName = ?");
    remove.BindText(1, GroupKey(name));
    // False when no group of that name existed.
    return ChangedRow(db, remove);
  });
}

std::string TdLocal::PrinterGroupNameById(int id) {
  return WithDb(std::string(), [&](Connection&) {
    Statement& query = Query("select PrnGroupName from PrnGroups where ID_PrnGroup = ?");
    ResetOnExit reset(query);
    query.BindInt(1, id);
    return query.Step() == StepResult::kRow ? query.ColumnText(0) : std::string();
  });
}

std::string TdLocal::PrinterGroupNameAt(int position) {
  // Positions are 1-based over groups ordered by id: position 1 reads offset 0. Anything below 1
  // returns empty without a query.
  if (position < 1) return {};
  return WithDb(std::string(), [&](Connection&) {
    Statement& query = Query("select PrnGroupName from PrnGroups order by ID_PrnGroup limit 1 offset ?");
    ResetOnExit reset(query);
    query.BindInt(1, position - 1);
    return query.Step() == StepResult::kRow ? query.ColumnText(0) : std::string();
  });
}

int TdLocal::PrinterGroupCount() {
  return WithDb(0, [&](Connection&) {
    Statement& query = Query("select count(*) from PrnGroups");
    int count = ReadId(query);
    // ReadId gives 0 on failure and -1 only without a row. count(*) always yields a row, and any
    // negative value is still clamped to 0.
    return count < 0 ? 0 : count;
  });
}

int TdLocal::PrinterGroupMaskOf(const std::string& name) {
  const std::string key = GroupKey(name);
  // Cached like printer flags. A missing group is remembered as -1 and returned as -1.
  if (auto known = printerGroupMasks_.Find(key)) return *known;
  return WithDb(0, [&](Connection&) {
    Statement& query = Query("select Properties from PrnGroups where PrnGroupName = ? order by ID_PrnGroup");
    query.BindText(1, key);
    const std::optional<int> mask = ReadIdOrFailure(query);
    if (mask) Remember(printerGroupMasks_, key, *mask);
    return mask.value_or(0);
  });
}

bool TdLocal::SetPrinterGroupMask(const std::string& name, int value) {
  return WithDb(false, [&](Connection& db) {
    Statement& update = Query("update PrnGroups set Properties = ? where PrnGroupName = ?");
    update.BindInt(1, value);
    update.BindText(2, GroupKey(name));
    return ChangedRow(db, update);
  });
}

// Lists printers not marked removed, grouped by group id and then by printer id. nullopt comes
// with a message in error.
std::optional<std::vector<ManagedPrinter>> TdLocal::ManagedPrinters(std::string& error) {
  std::optional<std::vector<ManagedPrinter>> managed;
  WithDb(false, [&](Connection&) {
    Statement& query = Query(
        "select PrinterName, IDPrnGroup, Properties from Printers where Properties <> -1 "
        "order by IDPrnGroup, ID_Printer");
    ResetOnExit reset(query);
    std::vector<ManagedPrinter> rows;
    StepResult step;
    while ((step = query.Step()) == StepResult::kRow) {
      rows.push_back({query.ColumnText(0), query.ColumnInt(1), query.ColumnInt(2)});
    }
    if (step == StepResult::kError) {
      error = "The managed printers could not be read: " + query.error();
      return false;
    }
    managed = std::move(rows);
    return true;
  });
  // Reached when the lambda left no result and wrote no message. The message then reports the
  // database as not open.
  if (!managed && error.empty()) error = "The accounting database is not open.";
  return managed;
}

}  // namespace vpas::store
