// The main form `frmMainServer`: the server's lifetime from start-up to the ordered stop.
//
// Design note. Everything here runs on the host loop. Start-up follows a fixed
// order (respond socket, optional compaction, rule count, the start line and
// event 15, printer sessions, log file, INI options, temporary files, mail
// settings, console listener); a failure from the log file on is recorded as
// "Unable to locate database" with event 18 and the server keeps running. The
// stop runs the reverse way and ends the host loop.
#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/directory.h"
#include "platform/service_manager.h"
#include "platform/spooler.h"
#include "server/host/host_loop.h"
#include "server/host/respond_socket.h"
#include "server/host/server_log.h"
#include "server/host/server_state.h"
#include "server/engine/printer_registration.h"
#include "server/monitor/printer_sessions.h"
#include "server/remote/listener.h"
#include "server/remote/server_control.h"
#include "server/store/data_module.h"
#include "server/store/ini_file.h"
#include "server/store/settings_store.h"

namespace vpas::host {

// What the process read once at start, before the three objects were built.
struct ProcessSettings {
  std::string snmpGetCommunity = "public";
  std::string snmpSetCommunity = "public";
  std::string domainController;
  int autoResPageEngine = -1;
};

// Where the server keeps its files and listens.
struct HostConfig {
  std::string dataDir;
  std::string runDir;
  uint16_t respondPort = 989;
  uint16_t consolePort = 211;
  // The pause after a reconnection cycle; tests shorten it.
  std::chrono::milliseconds reconnectSettle{3000};
  // The grace period consoles get to disconnect before a shutdown.
  std::chrono::milliseconds disconnectGrace{500};
  // How long the stop waits for console connections to end.
  std::chrono::milliseconds listenerStopWait{5000};
  // The spooler watched: "sim" or "cups", and the CUPS scheduler's address
  // (empty: libcups's default).
  std::string spooler = "sim";
  std::string cupsServer;
  std::string cupsFiles;  // the scheduler's cups-files.conf; empty: the system's
};

// The parts the main form works with; all outlive it.
struct HostParts {
  HostLoop& loop;
  platform::Clock& clock;
  platform::Directory& directory;
  platform::Spooler& spooler;
  platform::ServiceManager& serviceManager;
  store::SettingsStore& settings;
  store::TdLocal& dLocal;
  ServerState& state;
  ServerLog& log;
  // The printer sessions, their registration and the console listener; null
  // in tests that need none.
  monitor::PrinterSessions* sessions = nullptr;
  engine::PrinterRegistration* registration = nullptr;
  remote::RemoteListener* listener = nullptr;
};

// The reconnection period in seconds for [ReconnectChk] TimeValue minutes.
// A period longer than the 1-second counter can count (INT_MAX seconds, some
// 68 years) is held at that limit rather than wrapping round to a short or
// negative one. Zero or negative minutes give zero or a negative period,
// which ends on every tick.
int ReconnectPeriodSeconds(int32_t minutes);

class TfrmMainServer final : public remote::ServerControl {
 public:
  TfrmMainServer(HostParts parts, HostConfig config, ProcessSettings process);
  ~TfrmMainServer() override;
  TfrmMainServer(const TfrmMainServer&) = delete;
  TfrmMainServer& operator=(const TfrmMainServer&) = delete;

  // The start-up sequence. Host loop only.
  void Create();
  // "ShutDown": with consoles connected they are asked to leave and get the
  // grace period; then the server closes. Host loop only.
  void ShutDownRequested();
  // Closing := true and the ordered stop; ends the host loop. Host loop only.
  void Close();
  // The console listener Create starts and Close stops, and what the log
  // says of it once it started (its certificate); set before Create.
  void SetConsoleListener(remote::RemoteListener* listener, std::string startNote) {
    parts_.listener = listener;
    listenerNote_ = std::move(startNote);
  }

  // Appends a line to the server log; any thread.
  void AppendLog(const std::string& line);
  // The log line text "subject - <date-time>".
  std::string Stamped(const std::string& subject) const;
  void SaveLog();
  ServerLog& Log() { return parts_.log; }

  // ---- remote::ServerControl (what console connections reach) ---------------
  bool DisconnectFlag() const override { return DisconnectAll.load(); }
  bool ReconnectFlag() const override { return Reinitialising.load(); }
  bool ClientUpdateFlag() const override { return ClientUpdatePending.load(); }
  void SetClientUpdateFlag(bool value) override { ClientUpdatePending = value; }
  // A console came (delta > 0) or left: the log line and event 12 or 13.
  void ConsoleChanged(int delta, const std::string& computerName) override;
  store::ServerOptions StoredOptions() const override;
  bool ApplyOptions(const store::ServerOptions& options) override;
  void ApplyMailSettings(const store::MailSettings& mail) override { mail_ = mail; }
  bool SaveLogFile(std::string& error) override { return parts_.log.SaveLog(error); }
  void ReCreateRespondSock() override;
  void LogStamped(const std::string& subject) override { AppendLog(Stamped(subject)); }
  std::string DataDir() const override { return config_.dataDir; }
  int PrinterCount() const override { return parts_.sessions ? parts_.sessions->Count() : 0; }

  // One tick of the 1-second reconnection timer (public so tests can tick it).
  void ReconnectTimerTick();
  void ReconnectSessions();
  // Seconds left in the reconnection period, or -1 when the option is off.
  int ReconnectSecondsLeft() const override;

  // A copy: session threads read the options while a console may change them.
  store::ServerOptions Options() const { return parts_.state.Options(); }
  const store::MailSettings& Mail() const { return mail_; }
  const ProcessSettings& Process() const { return process_; }
  uint16_t RespondPort() const { return respond_.Port(); }

  // The server's flags, kept in its state so that sessions built before the
  // form read the same ones.
  std::atomic<bool>& Closing;
  std::atomic<bool>& DisconnectAll;
  std::atomic<bool>& ClientUpdatePending;
  std::atomic<bool>& Reinitialising;

 private:
  bool OpenRespondSocket();
  void StartConsoleListener();
  void StopConsoleListener();
  void StartReconnectTimer();
  void StopReconnectTimer();
  void SaveOptions();
  // A damaged vpas.INI is logged and moved aside, and a clean one with the
  // default options written in its place.
  void SetAsideDamagedOptions();
  void DeleteTemporaryFiles();
  std::string IniPath() const { return config_.dataDir + "/" + std::string(store::kServerIniFileName); }

  HostParts parts_;
  HostConfig config_;
  ProcessSettings process_;
  RespondSocket respond_;
  std::unique_ptr<boost::asio::steady_timer> reconnectTimer_;
  bool reconnectTimerOn_ = false;
  bool closed_ = false;
  store::MailSettings mail_;
  std::string listenerNote_;
};

}  // namespace vpas::host
