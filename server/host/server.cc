// The vpas process's parts, built in order, wired to each other and stopped in the reverse order.
#include "server/host/server.h"

#include "server/monitor/render_child.h"
#include "server/remote/tls_identity.h"
#include "server/remote/vpacs.h"

#include <boost/asio/signal_set.hpp>
#include <algorithm>
#include <csignal>
#include <iostream>
#include <utility>

namespace vpas::host {
namespace {

// Printed at the start of the running message that is shown once Create has finished.
constexpr const char* kServerTitle = "Vexlor Print Admin Server";
// Settings of the console listener; certificate and key default to files in the data directory.
constexpr std::string_view kCertificateSetting = "ConsoleCertificateFile";
constexpr std::string_view kKeySetting = "ConsoleKeyFile";
constexpr std::string_view kMaxConsolesSetting = "MaxConsoleConnections";
// Used when the setting reads as zero or negative.
constexpr int kDefaultMaxConsoles = 64;

// Empty certificate or key settings fall back to vpas.crt and vpas.key in the data directory; an
// empty result leaves the reason in `error` for the caller.
std::optional<remote::TlsIdentity> ConsoleIdentity(store::SettingsStore& settings, const std::string& dataDir,
                                                   std::string& error) {
  std::string certificate = settings.ReadSettingString(store::kProductKey, kCertificateSetting);
  std::string key = settings.ReadSettingString(store::kProductKey, kKeySetting);
  if (certificate.empty()) certificate = dataDir + "/vpas.crt";
  if (key.empty()) key = dataDir + "/vpas.key";
  return remote::LoadOrCreateTlsIdentity(certificate, key, error);
}

}  // namespace

// Many members are built from others, for example spooler_ from ownedSpooler_ and notifications_
// from dLocal_; C++ builds members in the order the class declares them, not in this list's order,
// so that declaration order must keep every dependency earlier.
Server::Server(HostConfig config, ProcessSettings process, store::SettingsStore& settings,
               platform::ServiceManager& serviceManager, bool serviceMode)
    : config_(std::move(config)),
      process_(std::move(process)),
      settings_(settings),
      serviceManager_(serviceManager),
      serviceMode_(serviceMode),
      log_(config_.dataDir + "/vpas.log"),
      ownedSpooler_(MakeSpooler()),
      spooler_(*ownedSpooler_),
      dLocal_(clock_, directory_),
      notifications_(settings_, dLocal_, launcher_, mailSender_, clock_,
                     [this](const std::string& line) { AppendLog(line); }),
      deviceStatus_(
          monitor::DeviceStatusOptions{process_.snmpGetCommunity, process_.snmpSetCommunity, settings_.SnmpPort()},
          monitor::DeviceStatusHooks{
              // polls run on the poller's threads; what they write goes through the host loop
              [this](int code, int printerId, int severity) {
                // The capture by reference is valid only while this hook is still running, so the
                // call must finish before the hook returns.
                loop_.RunOnHostLoop([&] { dLocal_.WriteSessionEvent(code, printerId, severity); });
              },
              [this](const std::string& line) { loop_.RunOnHostLoop([&] { AppendLog(line); }); },
              [this] { dLocal_.Status().UsedDown(); },
              [this] { dLocal_.Status().OffLineUp(); }},
          clock_),
      devicePoller_([this](monitor::DevicePollRequest& request) { return deviceStatus_.PollDevice(request); }),
      jobCopies_(monitor::JobCopyContext{
          spooler_, clock_,
          [this](int code, int printerId, int severity) {
            loop_.RunOnHostLoop([&] { dLocal_.WriteSessionEvent(code, printerId, severity); });
          },
          [this] { return state_.Closing.load(); }, config_.dataDir}),
      printRules_(dLocal_, settings_, notifications_, clock_, [this](const std::string& line) { AppendLog(line); },
                  engine::JobCopyActionsFrom(jobCopies_, spooler_)),
      quotas_(
          dLocal_, settings_, notifications_, clock_, [this] { return state_.Reinitialising.load(); },
          [this](monitor::PrinterSession& session, int slot) { printRules_.ApplyPrintRules(session, slot); },
          [this](const std::string& line) { AppendLog(line); }),
      pendingCountHolds_([this](const std::string& line) { AppendLog(line); }),
      accounting_(dLocal_, clock_, [this](int printerId) {
        // sessions_ is only built in the constructor body and is reset in StopParts, so before and
        // after that window prices come back as nullopt.
        return sessions_ ? sessions_->PricesOf(printerId) : std::nullopt;
      }) {
  // Counters start from zero each time the process builds a server.
  dLocal_.Status().ResetCounters();
  dLocal_.SetLogSink([this](const std::string& line) { AppendLog(line); });
  dLocal_.SetSpoolDirLookup([this](const std::string& server) { return spooler_.PrintServerSpoolDir(server); });
  // StopParts clears this hook, since it reaches quotas_ through this.
  dLocal_.SetQuotaRecount([this](bool usersOnly) { quotas_.RecountQuotas(usersOnly); });
  notifications_.SetServiceMode(serviceMode_);
  // the accounting writes of all sessions that wait meanwhile share one commit
  loop_.SetGroupWrapper([this](const std::function<void()>& body) { return dLocal_.InOneTransaction(body); });

  // Built in the body because its environment captures members that must already be fully
  // constructed, such as accounting_ and devicePoller_.
  sessions_ = std::make_unique<monitor::PrinterSessions>(MakeSessionEnvironment());
  // StopParts clears this pointer before it resets sessions_.
  dLocal_.SetSessionDirectory(sessions_.get());
  // The dispatcher holds sessions_ by reference, so StopParts must reset it before sessions_.
  dispatch_ = std::make_unique<monitor::TSpoolDispatch>(clock_, *sessions_, [this] { return state_.Closing.load(); });
  watchers_ = std::make_unique<monitor::SpoolWatchers>(*dispatch_, directoryWatcher_, clock_, *sessions_);
  registration_ = std::make_unique<engine::PrinterRegistration>(
      dLocal_, spooler_, sessions_.get(), clock_, [this](const std::string& line) { AppendLog(line); });
  printerManagement_ = std::make_unique<engine::PrinterManagement>(
      dLocal_, *sessions_, watchers_.get(), clock_,
      engine::PrinterManagement::Hooks{[this](const std::string& line) { AppendLog(line); },
                                       [this] { state_.ClientUpdatePending = true; }});
}

// StopParts is guarded by stopped_, so after Run has already stopped the parts, this call does
// nothing.
Server::~Server() { StopParts(); }

// The value "cups" selects CUPS; any other value gives the simulated spooler, and only that branch
// sets simSpooler_, which Run and StopParts check before starting or stopping it.
std::unique_ptr<platform::Spooler> Server::MakeSpooler() {
  if (config_.spooler == "cups") {
    platform::CupsSpoolerOptions options;
    options.server = config_.cupsServer;
    // When no files path is configured, the option keeps its default.
    if (!config_.cupsFiles.empty()) options.filesConf = config_.cupsFiles;
    auto cups = std::make_unique<platform::CupsSpooler>(std::move(options));
    spoolerDescription_ = "CUPS at " + cups->Where();
    return cups;
  }
  auto sim = std::make_unique<platform::SimSpooler>(config_.dataDir, clock_,
                                                    [this](const std::string& line) { AppendLog(line); });
  simSpooler_ = sim.get();
  spoolerDescription_ = "simulated";
  return sim;
}

monitor::SessionEnvironment Server::MakeSessionEnvironment() {
  monitor::SessionEnvironment environment{spooler_, clock_, dLocal_};
  environment.recorder = &accounting_;
  environment.runOnHostLoop = [this](const std::function<void()>& fn) { return loop_.RunOnHostLoop(fn); };
  // Job writes go through RunGrouped, so writes waiting at the same time share the single
  // transaction set up by the group wrapper.
  environment.runJobWrite = [this](const std::function<void()>& fn) { return loop_.RunGrouped(fn); };
  environment.waitPumping = [this](const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return loop_.WaitPumping(done, timeout);
  };
  environment.appendLog = [this](const std::string& line) { AppendLog(line); };
  environment.sendPopup = [this](const std::string& message, const std::string& recipients) {
    return notifications_.SendPopup(message, recipients);
  };
  // These read state_ at the moment of each call, so a change of options reaches running sessions
  // without rebuilding them.
  environment.alertComputers = [this] { return state_.Options().Computers; };
  environment.beepChk = [this] { return state_.Options().BeepChk; };
  environment.beep = [this] { notifications_.Beep(true); };
  environment.reinitialising = [this] { return state_.Reinitialising.load(); };
  environment.pauseChk = [this] { return state_.Options().PauseChk; };
  // Automatic pages are on only when the engine setting is exactly 1.
  environment.autoPages = process_.autoResPageEngine == 1;
  environment.devicePoller = &devicePoller_;
  // quotas and rules run on the session threads inside the quota check
  environment.checkJobQuota = [this](monitor::AnalysePrn& session, const monitor::QuotaCheckRequest& request) {
    quotas_.CheckNewJob(session, request);
  };
  environment.fillMissingPageCounts = [this](monitor::AnalysePrn& session) {
    monitor::FillMissingPageCounts(session, dLocal_, &failedPageCounts_, &pendingCountHolds_);
  };
  // the dispatcher and the watchers are built after the sessions and go before them
  environment.registerWithDispatcher = [this](int session, int watcher, int slot,
                                              std::chrono::steady_clock::time_point now) {
    // Before the dispatcher exists, or after StopParts resets it, jobs are refused with false.
    return dispatch_ && dispatch_->RegisterJob(session, watcher, now, slot);
  };
  environment.releaseSpoolFile = [this](int session, int watcher, int slot, const std::string& name) {
    if (dispatch_) dispatch_->ReleaseJobFile(session, watcher, slot, name);
  };
  environment.attachWatcher = [this](const std::string& server, const std::string& dir, int current) {
    // Without watchers, attaching reports −1.
    return watchers_ ? watchers_->AttachWatcher(server, dir, current) : -1;
  };
  environment.stopWatcher = [this](int index) {
    if (watchers_) watchers_->StopWatcher(index);
  };
  return environment;
}

// The database lives at db.sqlite in the data directory; on failure the reason is left in `error`.
bool Server::Open(std::string& error) { return dLocal_.Open(config_.dataDir + "/db.sqlite", error); }

std::string Server::ConsoleFingerprint(store::SettingsStore& settings, const std::string& dataDir,
                                       std::string& error) {
  auto identity = ConsoleIdentity(settings, dataDir, error);
  // An empty string means no identity could be loaded or created.
  return identity ? identity->fingerprint : std::string();
}

std::unique_ptr<remote::RemoteListener> Server::MakeConsoleListener(std::string& note) {
  remote::RemoteListenerOptions options;
  options.tcpPort = config_.consolePort;
  options.unixSocketPath = config_.runDir + "/vpas.sock";
  const int maxConsoles = settings_.ReadSettingInt(store::kProductKey, kMaxConsolesSetting);
  // For example, a setting of 10 allows 10 consoles, while 0 or −3 falls back to 64.
  options.maxConnections = static_cast<std::size_t>(maxConsoles > 0 ? maxConsoles : kDefaultMaxConsoles);
  std::string error;
  if (auto identity = ConsoleIdentity(settings_, config_.dataDir, error)) {
    options.certificatePem = std::move(identity->certificatePem);
    options.keyPem = std::move(identity->keyPem);
    note = "Console certificate fingerprint SHA256 " + identity->fingerprint;
  } else {
    // consoles on this machine still reach the server through the local socket
    options.tcpEnabled = false;
    // The reason goes both to stderr and into `note`, which the form receives.
    std::cerr << "vpas: the console port stays closed: " << error << std::endl;
    note = "The console port stays closed: " + error;
  }
  ownFiles_ = std::make_unique<remote::ServerOwnFiles>(
      config_.dataDir, config_.runDir,
      std::vector<std::string>{settings_.ReadSettingString(store::kProductKey, kCertificateSetting),
                               settings_.ReadSettingString(store::kProductKey, kKeySetting)});
  // This dereferences form_, so it must be called after Run has built the form.
  remoteServices_ = std::make_unique<remote::RemoteServices>(remote::RemoteServices{
      dLocal_, settings_, *form_, clock_, logonThrottle_,
      [this](const std::function<void()>& fn) { return loop_.RunOnHostLoop(fn); }, sessions_.get()});
  remoteServices_->printerManagement = printerManagement_.get();
  remoteServices_->registration = registration_.get();
  remoteServices_->devices = &deviceStatus_;
  remoteServices_->jobCopies = &jobCopies_;
  monitor::RenderChildOptions render;
  render.program = monitor::OwnProgramPath();
  const int limit = settings_.PictureTimeLimit();
  // The CPU limit keeps its default unless the picture time limit is lower, in which case it is
  // cut down to that limit.
  render.wallLimit = std::chrono::seconds(limit);
  render.cpuSeconds = std::min(render.cpuSeconds, limit);
  // a hostile spool file costs a child process its time and memory, never the server
  remoteServices_->renderPicture = [render](const std::string& path, bool isNotEmf) {
    return monitor::RenderPictureInChild(render, path, isNotEmf);
  };
  remoteServices_->produced = &producedFiles_;
  remoteServices_->ownFiles = ownFiles_.get();
  remoteServices_->spooler = &spooler_;
  // datasets read through connections of their own, so a long report never holds up accounting
  datasetReader_ = std::make_unique<store::DatasetReader>(dLocal_.DatabasePath());
  remoteServices_->datasets = datasetReader_.get();
  remoteServices_->quotas = &quotas_;
  remoteServices_->watchers = watchers_.get();
  return std::make_unique<remote::RemoteListener>(
      std::move(options),
      [this](const remote::PeerInfo& peer) { return std::make_unique<remote::TVPACS>(*remoteServices_, peer); },
      [this](const std::string& line) { AppendLog(line); });
}

void Server::Run() {
  // The dispatcher starts before the loop runs, so jobs registered during Create already have
  // somewhere to go.
  dispatch_->Start();
  HostParts parts{loop_,   clock_, directory_, spooler_,       serviceManager_,     settings_,
                  dLocal_, state_, log_,       sessions_.get(), registration_.get()};
  form_ = std::make_unique<TfrmMainServer>(parts, config_, process_);
  // the form starts and stops the listener, whose connections reach the form
  std::string note;
  listener_ = MakeConsoleListener(note);
  // The form is given the listener and the note about its identity together.
  form_->SetConsoleListener(listener_.get(), std::move(note));

  // The signal set is local but lives until loop_.Run() returns; a signal closes the form, which
  // in turn ends the loop.
  boost::asio::signal_set stopSignals(loop_.Context(), SIGINT, SIGTERM, SIGHUP);
  stopSignals.async_wait([this](boost::system::error_code ec, int) {
    if (!ec) form_->Close();
  });
  if (simSpooler_) simSpooler_->Start();
  loop_.Post([this] {
    // Readiness is reported only after Create, so the respond and console ports printed below have
    // been opened by then.
    form_->Create();
    serviceManager_.NotifyReady();
    std::cout << kServerTitle << " running" << (serviceMode_ ? " in service mode" : "")
              << ": data directory " << config_.dataDir << ", respond port " << form_->RespondPort()
              << ", console port " << listener_->TcpPort() << ", spooler " << spoolerDescription_
              << ". Stop it with Ctrl+C, SIGTERM or \"ShutDown\" on the respond port." << std::endl;
  });
  loop_.Run();
  // Parts are stopped on the thread that ran the loop, once the loop has ended.
  StopParts();
}

void Server::StopParts() {
  // Run and the destructor both call this, and only the first call does the work.
  if (stopped_) return;
  stopped_ = true;
  // the form closed the listener; what is left of it goes before the parts its calls use
  if (listener_) listener_->Stop();
  listener_.reset();
  // the main form's close stopped the sessions; the dispatcher and watchers
  // that mark them go first, their list before the data module
  if (dispatch_) dispatch_->Stop();
  // Parts that hold sessions_ by reference or pointer are reset before sessions_ itself.
  printerManagement_.reset();
  watchers_.reset();
  dispatch_.reset();
  registration_.reset();
  // Cleared first so that dLocal_ is not left pointing at destroyed sessions.
  dLocal_.SetSessionDirectory(nullptr);
  sessions_.reset();
  // polls still running hand their events to a loop that has ended, which refuses them
  devicePoller_.Stop();
  // The recount hook captures this and quotas_, so it is dropped here.
  dLocal_.SetQuotaRecount({});
  // The simulated spooler is stopped last, mirroring Run, which started it just before the loop.
  if (simSpooler_) simSpooler_->Stop();
}

}  // namespace vpas::host
