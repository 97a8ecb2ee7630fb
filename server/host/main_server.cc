// The server's start-up, periodic reconnection and ordered stop.
#include "server/host/main_server.h"

#include "server/store/event_codes.h"
#include "shared/text.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <cstdint>
#include <iostream>
#include <limits>

namespace vpas::host {
namespace {

using namespace store;  // event codes and severities

constexpr const char* kSeparatorLine = "   ---------------------------------------------------------------";

}  // namespace

int ReconnectPeriodSeconds(int32_t minutes) {
  const int64_t seconds = int64_t{minutes} * 60;
  return static_cast<int>(
      std::clamp<int64_t>(seconds, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

TfrmMainServer::TfrmMainServer(HostParts parts, HostConfig config, ProcessSettings process)
    : Closing(parts.state.Closing),
      DisconnectAll(parts.state.DisconnectAll),
      ClientUpdatePending(parts.state.ClientUpdatePending),
      Reinitialising(parts.state.Reinitialising),
      parts_(parts),
      config_(std::move(config)),
      process_(std::move(process)),
      respond_(parts.loop.Context(), [this] { ShutDownRequested(); }) {}

TfrmMainServer::~TfrmMainServer() { StopReconnectTimer(); }

std::string TfrmMainServer::Stamped(const std::string& subject) const {
  return subject + " - " + DateTimeText(parts_.clock.Now());
}

void TfrmMainServer::AppendLog(const std::string& line) { parts_.log.AppendLog(line); }

void TfrmMainServer::SaveLog() {
  std::string error;
  if (!parts_.log.SaveLog(error)) std::cerr << "vpas: " << error << "\n";
}

bool TfrmMainServer::OpenRespondSocket() {
  std::string error;
  if (respond_.Open(config_.respondPort, error)) return true;
  // without it the server still accounts; only local Ready?/ShutDown callers lose their way in
  std::string line = Stamped("Unable to open respond port " + std::to_string(config_.respondPort) + ": " + error);
  std::cerr << "vpas: " << line << "\n";
  AppendLog(line);
  return false;
}

void TfrmMainServer::Create() {
  // the respond socket first, so that a client asking "Ready?" is answered while the rest starts
  OpenRespondSocket();

  // the INI options; ShowChk compacts the database
  SetAsideDamagedOptions();
  parts_.state.SetOptions(store::LoadServerOptions(IniPath()));
  store::ServerOptions options = Options();
  if (options.ShowChk && parts_.dLocal.IsOpen()) parts_.dLocal.CompactDatabase(parts_.dLocal.DatabasePath());

  // rule count and quota recount
  parts_.dLocal.LoadRuleCount();
  parts_.dLocal.RecountQuotas(false);

  // start line and the server-started event
  AppendLog(Stamped("Vexlor Print Admin started"));
  parts_.dLocal.WriteEvent(kEventServerStarted, kServerPrinterId, kSeverityInformation);

  // local queues registered and one session per managed printer
  std::string registerError;
  if (parts_.dLocal.IsOpen() && parts_.registration && !parts_.registration->RegisterPrinters(registerError)) {
    // the server stops here: a half-registered set of printers would account wrongly
    std::cerr << "vpas: " << registerError << "\n";
    AppendLog(Stamped("Unable to register the printers: " + registerError));
    parts_.loop.Post([this] { Close(); });
  }
  Closing = false;
  DisconnectAll = false;
  Reinitialising = false;
  ClientUpdatePending = false;

  // from here on a failure is recorded and the server keeps running
  bool failed = !parts_.dLocal.IsOpen();
  std::string error;
  if (!parts_.log.Load(error)) {
    std::cerr << "vpas: " << error << "\n";
    failed = true;
  }
  if (!failed) {
    std::string saveError;
    if (!parts_.log.SaveLog(saveError)) {
      std::cerr << "vpas: " << saveError << "\n";
      failed = true;
    }
  }

  // the reconnection timer
  if (options.ReconnectChk) {
    parts_.dLocal.Status().SetReconnectCounter(1);
    StartReconnectTimer();
  }

  // temporary files left by an earlier run
  if (options.TempChk) DeleteTemporaryFiles();

  // mail settings
  mail_ = parts_.settings.ReadMailSettings();

  // the console listener comes last: consoles find a server that is ready
  StartConsoleListener();

  // a start that could not read its database or log says so once, in the log and as an event
  if (failed) {
    AppendLog(Stamped("Unable to locate database"));
    parts_.dLocal.WriteEvent(kEventDatabaseFailed, kServerPrinterId, kSeverityCritical);
  }
}

void TfrmMainServer::StartConsoleListener() {
  if (!parts_.listener) return;
  if (!listenerNote_.empty()) AppendLog(Stamped(listenerNote_));
  std::string error;
  if (parts_.listener->Start(error)) return;
  // the server accounts on without it; consoles cannot reach it until the cause is mended
  std::string line = Stamped("Unable to open the console listener: " + error);
  std::cerr << "vpas: " << line << "\n";
  AppendLog(line);
}

void TfrmMainServer::StopConsoleListener() {
  if (!parts_.listener) return;
  parts_.listener->RequestStop();
  // calls in progress may wait for this loop: it keeps running them while the connections end
  if (!parts_.loop.WaitPumping([this] { return parts_.listener->WaitStopped(std::chrono::milliseconds(0)); },
                               config_.listenerStopWait)) {
    parts_.listener->Stop();
  }
}

store::ServerOptions TfrmMainServer::StoredOptions() const { return store::LoadServerOptions(IniPath()); }

bool TfrmMainServer::ApplyOptions(const store::ServerOptions& options) {
  if (!store::SaveServerOptions(IniPath(), options, true)) return false;
  parts_.state.SetOptions(options);
  if (options.ReconnectChk) {
    parts_.dLocal.Status().SetReconnectCounter(1);
    StartReconnectTimer();
  } else {
    StopReconnectTimer();
  }
  return true;
}

void TfrmMainServer::ReCreateRespondSock() {
  respond_.Close();
  OpenRespondSocket();
}

void TfrmMainServer::DeleteTemporaryFiles() {
  DIR* dir = ::opendir(config_.dataDir.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    // names from other systems keep their case, so ".SPL" is as temporary as ".spl"
    if (EndsWithIgnoreCase(name, ".spl") || EndsWithIgnoreCase(name, ".jpg")) {
      ::unlink((config_.dataDir + "/" + name).c_str());
    }
  }
  ::closedir(dir);
}

void TfrmMainServer::ShutDownRequested() {
  if (closed_) return;
  if (parts_.dLocal.Status().Counters().ConsoleCount > 0) {
    DisconnectAll = true;
    parts_.loop.SleepPumping(config_.disconnectGrace);
  }
  Close();
}

void TfrmMainServer::Close() {
  if (closed_) return;
  closed_ = true;
  Closing = true;
  parts_.serviceManager.NotifyStopping();

  StopReconnectTimer();
  SaveOptions();
  if (parts_.sessions) parts_.sessions->StopAll(true);
  DisconnectAll = true;
  StopConsoleListener();
  // the server-stopped event goes in while the database is still open, then it closes
  parts_.dLocal.WriteEvent(kEventServerStopped, kServerPrinterId, kSeverityInformation);
  parts_.dLocal.Close();
  // the stop line and the separator end this run's part of the log
  AppendLog(Stamped("Vexlor Print Admin stopped"));
  AppendLog(kSeparatorLine);
  SaveLog();
  // the respond port goes last: until here "Ready?" is still answered
  respond_.Close();
  parts_.loop.Stop();
}

void TfrmMainServer::SaveOptions() {
  store::ServerOptions options = Options();
  if (parts_.sessions) options.PrinterCount = parts_.sessions->Count();
  if (!store::SaveServerOptions(IniPath(), options, false))
    std::cerr << "vpas: the options could not be saved to " << IniPath() << "\n";
}

void TfrmMainServer::SetAsideDamagedOptions() {
  std::string error;
  switch (store::SetAsideDamagedIni(IniPath(), error)) {
    case store::IniSetAside::kSound:
      return;
    case store::IniSetAside::kMovedAside:
      AppendLog(Stamped("The options file " + IniPath() + " is damaged: moved aside to " + IniPath() +
                        std::string(store::kDamagedIniSuffix) + ", the default options are used"));
      if (!store::SaveServerOptions(IniPath(), store::ServerOptions{}, false))
        std::cerr << "vpas: the options could not be saved to " << IniPath() << "\n";
      return;
    case store::IniSetAside::kMoveFailed:
      AppendLog(Stamped("The options file " + IniPath() + " is damaged and stays as it is (" + error +
                        "), the default options are used"));
      return;
  }
}

void TfrmMainServer::ConsoleChanged(int delta, const std::string& computerName) {
  int count = parts_.dLocal.Status().ChangeConsoleCount(delta);
  if (delta > 0) {
    AppendLog(Stamped("VPAConsole from " + computerName + " connected"));
    parts_.dLocal.WriteEvent(kEventConsoleConnected, kServerPrinterId, kSeverityInformation);
  } else {
    AppendLog(Stamped("VPAConsole from " + computerName + " disconnected"));
    parts_.dLocal.WriteEvent(kEventConsoleDisconnected, kServerPrinterId, kSeverityInformation);
  }
  if (count <= 0) DisconnectAll = false;
}

void TfrmMainServer::StartReconnectTimer() {
  if (!reconnectTimer_) reconnectTimer_ = std::make_unique<boost::asio::steady_timer>(parts_.loop.Context());
  reconnectTimerOn_ = true;
  reconnectTimer_->expires_after(std::chrono::seconds(1));
  reconnectTimer_->async_wait([this](boost::system::error_code ec) {
    if (ec || !reconnectTimerOn_) return;
    ReconnectTimerTick();
    if (reconnectTimerOn_) StartReconnectTimer();
  });
}

void TfrmMainServer::StopReconnectTimer() {
  reconnectTimerOn_ = false;
  if (reconnectTimer_) reconnectTimer_->cancel();
}

void TfrmMainServer::ReconnectTimerTick() {
  if (!parts_.dLocal.Status().ReconnectTick(ReconnectPeriodSeconds(Options().TimeValue))) return;
  bool wasOn = reconnectTimerOn_;
  StopReconnectTimer();
  ReconnectSessions();
  if (wasOn && !closed_) StartReconnectTimer();
  parts_.dLocal.Status().SetReconnectCounter(1);
  SaveLog();
}

int TfrmMainServer::ReconnectSecondsLeft() const {
  store::ServerOptions options = Options();
  if (!options.ReconnectChk) return -1;
  const int64_t left = int64_t{ReconnectPeriodSeconds(options.TimeValue)} - parts_.dLocal.Status().Counters().ReconnectCounter;
  return static_cast<int>(std::clamp<int64_t>(left, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

void TfrmMainServer::ReconnectSessions() {
  ReCreateRespondSock();
  // sessions see the reinitialisation and hold their device polls meanwhile
  Reinitialising = true;
  AppendLog(Stamped("Vexlor Print Admin Server start reconnect printer sessions"));
  // every session is rebuilt in its place
  for (int index = 0; parts_.sessions && index < parts_.sessions->Count(); ++index) {
    monitor::PrinterSessions::Replacement result = parts_.sessions->ReplaceSession(index);
    if (!result.replaced) continue;
    if (result.started && result.hadNoIdentity) {
      AppendLog(Stamped(result.printerName + " restore connection"));
      parts_.dLocal.WriteEvent(kEventSessionRestored, result.printerId, kSeverityInformation);
    } else if (!result.started && !result.hadNoIdentity) {
      AppendLog(Stamped(result.printerName + " unable to connect"));
      parts_.dLocal.WriteEvent(kEventQueueOpenFailed, parts_.dLocal.FindOrCreatePrinter("", result.printerName),
                               kSeverityWarning);
    }
  }
  // what the cycle changed is saved, and the new sessions get time to settle before polls resume
  SaveOptions();
  SaveLog();
  parts_.loop.SleepPumping(config_.reconnectSettle);
  Reinitialising = false;
  AppendLog(Stamped("Vexlor Print Admin Server finish reconnect printer sessions"));
}

}  // namespace vpas::host
