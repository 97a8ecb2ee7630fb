// Registration of the spooler's queues in the accounting store and one printer session per managed printer.
#pragma once

#include <functional>
#include <string>

#include "platform/clock.h"
#include "platform/spooler.h"
#include "server/monitor/session_registry.h"
#include "server/store/data_module.h"

namespace vpas::engine {

// Threads: the host loop (at start, and for a console's request to pick up new
// queues). Sessions are added with none of the data module's locks held.
class PrinterRegistration {
 public:
  // Everything stays owned by the caller and must outlive this object;
  // sessions may be null (no session is then created).
  PrinterRegistration(store::TdLocal& dLocal, platform::Spooler& spooler, monitor::SessionRegistry* sessions,
                      platform::Clock& clock, std::function<void(const std::string&)> appendLog);

  // Start-up: every local queue gets its Printers row in "Server Local
  // Printer(s)"; a local printer whose queue is gone is marked removed; every
  // other managed printer gets a session (started when its monitoring bit is
  // set); SessionCount and OffLine := the number of managed printers. False
  // with `error` on failure (the host then stops).
  bool RegisterPrinters(std::string& error);
  // A console's request to pick up new local queues: each queue no session
  // watches is registered and gets a started session, with its log line and
  // event 27. False with `error` on failure; clientUpdate is set when a queue
  // no session watched was found.
  bool RegisterNewLocalPrinters(bool& clientUpdate, std::string& error);

 private:
  store::TdLocal& dLocal_;
  platform::Spooler& spooler_;
  monitor::SessionRegistry* sessions_;
  platform::Clock& clock_;
  std::function<void(const std::string&)> appendLog_;
};

}  // namespace vpas::engine
