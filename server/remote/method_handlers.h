// The handlers of the remote methods, one list per group; FindHandler joins them.
#pragma once

#include <span>

#include "server/remote/vpacs.h"

namespace vpas::remote::handlers {

// Printers and their queues, printer groups and the jobs' reads.
std::span<const MethodEntry> PrinterMethods();
// Starting, stopping, adding and removing sessions; group moves and renames; spool directories.
std::span<const MethodEntry> PrinterAdministrationMethods();
// The SNMP and PJL queries of printing devices.
std::span<const MethodEntry> DeviceMethods();
// Copies of queued jobs to queues and files, saved jobs printed again, pictures, PostScript test.
std::span<const MethodEntry> JobFileMethods();
// Users, user groups, quota settings, restriction lists, monitors and the domain name.
std::span<const MethodEntry> UserMethods();
// The dataset filters a connection keeps for its datasets.
std::span<const MethodEntry> DatasetFilterMethods();
// Connection and change flags, TranslatePW, ChangePassword.
std::span<const MethodEntry> ConnectionMethods();
// Registry values, PJL/SNMP/duplex/mail settings, the save path and the INI options.
std::span<const MethodEntry> SettingsMethods();
// Print rules and paper costs.
std::span<const MethodEntry> RuleAndPaperMethods();
// Events, logs, message templates and maintenance.
std::span<const MethodEntry> EventAndMaintenanceMethods();

}  // namespace vpas::remote::handlers
