// The print spooler as the server sees it: queues, jobs, notifications and server look-ups.
#pragma once

#include <string>
#include <vector>

namespace vpas::platform {

// Thread-safe. Failures give the empty results named below, never an exception.
class Spooler {
 public:
  virtual ~Spooler() = default;
  // Spool directory of a print server ("\\NAME", or empty for this machine) as a
  // path this server can open; empty when the spooler cannot tell.
  virtual std::string PrintServerSpoolDir(const std::string& serverName) = 0;
  // Network address behind a queue's port on a print server; empty when unknown.
  virtual std::string TcpPortAddress(const std::string& serverName, const std::string& portName) = 0;
  // Names of the queues this machine's spooler holds, in its order; empty when
  // it cannot be asked.
  virtual std::vector<std::string> EnumLocalPrinters() = 0;
};

}  // namespace vpas::platform
