// What printer registration needs of the session list: whether a queue is watched, and a new session for it.
#pragma once

#include <string>

namespace vpas::monitor {

class SessionRegistry {
 public:
  virtual ~SessionRegistry() = default;
  // True when a session watches the queue of that (normalised) name.
  virtual bool IsWatched(const std::string& printerName) = 0;
  // Adds a session at the end of the list (monitoring on or off); false when it
  // could not be created. Calls the data module: never call it holding one of
  // the data module's locks.
  virtual bool AddPrinterSession(const std::string& printerName, bool monitoring) = 0;
};

}  // namespace vpas::monitor
