// What the remote methods need of the running server that lives above them: its flags, options, log and sockets.
#pragma once

#include <string>

#include "server/store/ini_file.h"
#include "server/store/settings_store.h"

namespace vpas::remote {

// Implemented by the host. The flag reads are any-thread; everything else is
// called on the host loop (the dispatcher runs the methods that use it there).
class ServerControl {
 public:
  virtual ~ServerControl() = default;

  virtual bool DisconnectFlag() const = 0;
  virtual bool ReconnectFlag() const = 0;
  virtual bool ClientUpdateFlag() const = 0;
  virtual void SetClientUpdateFlag(bool value) = 0;

  // A console came (delta > 0) or left: the log line, event 12 or 13, the count.
  virtual void ConsoleChanged(int delta, const std::string& ownerName) = 0;
  // The options as the INI file holds them now.
  virtual store::ServerOptions StoredOptions() const = 0;
  // Writes the options (PauseChk included) and the printer count to the INI
  // file and applies them at once: the reconnection timer starts afresh or
  // stops. False when the file could not be written (nothing is applied then).
  virtual bool ApplyOptions(const store::ServerOptions& options) = 0;
  // The mail settings the next notice uses.
  virtual void ApplyMailSettings(const store::MailSettings& mail) = 0;
  // Writes the server log's lines to its file; false with `error` on failure.
  virtual bool SaveLogFile(std::string& error) = 0;
  // Closes the respond socket and opens it again on the same port.
  virtual void ReCreateRespondSock() = 0;
  // Appends "subject - <date-time>" to the server log; any thread.
  virtual void LogStamped(const std::string& subject) = 0;
  // The data directory: the server's files, and the only place files are served from.
  virtual std::string DataDir() const = 0;
  // The number of printer sessions.
  virtual int PrinterCount() const = 0;
  // Seconds left in the reconnection period; -1 while periodic reconnection is off.
  virtual int ReconnectSecondsLeft() const = 0;
};

}  // namespace vpas::remote
