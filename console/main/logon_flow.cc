// The logon window's OK and show.
#include "console/main/logon_flow.h"

#include "console/connection/logon_memory.h"
#include "console/connection/prompts.h"
#include "console/connection/respond_probe.h"
#include "console/connection/td_client.h"
#include "console/dialogs/logon_window.h"

#include <QDialog>

namespace vpas::console {

LogonFlow::LogonFlow(TfrmLogon& window, TdClient& client, LogonMemory* memory, Prompts& prompts,
                     std::function<bool(int)> showMain, QString localComputerName, QObject* parent)
    : QObject(parent),
      window_(window),
      client_(client),
      memory_(memory),
      prompts_(prompts),
      showMain_(std::move(showMain)),
      localComputerName_(std::move(localComputerName)) {
  connect(&window_, &TfrmLogon::okPressed, this, [this] { Ok(); });
  connect(&client_, &TdClient::connecting, &window_, &TfrmLogon::ShowConnecting);
  // closing the window while the connect waits for a reconnecting server gives up the wait
  connect(&window_, &QDialog::rejected, &client_, &TdClient::CancelReconnectWait);
}

void LogonFlow::Prepare() {
  if (!memory_) return;
  const LogonMemory::Remembered remembered = memory_->Load(localComputerName_);
  window_.SetServer(remembered.server);
  window_.SetPassword(remembered.password);
  window_.SetRememberPassword(remembered.passwordRestored);
}

bool LogonFlow::Ok() {
  // the probe, the keyring and the reconnect wait turn the event loop: a second OK must not start a second logon
  if (running_) return false;
  running_ = true;
  const bool shown = RunOk();
  running_ = false;
  return shown;
}

bool LogonFlow::RunOk() {
  window_.SetBusy(true);
  const QString server = window_.Server().trimmed();
  // a server on this machine must answer its respond port before the console connects
  if (server.compare(localComputerName_, Qt::CaseInsensitive) == 0 &&
      !ServerAnswersReady(client_.Options().respondPort)) {
    const PromptAnswer answer = prompts_.Show(PromptIcon::kExclamation, QStringLiteral("Vexlor Print Admin Server"),
                                              QStringLiteral("Vexlor Print Admin Server not responding"),
                                              PromptButtons::kRetryCancel);
    if (answer != PromptAnswer::kRetry) {
      window_.SetBusy(false);
      window_.reject();
      return false;
    }
  }
  const bool connected = client_.Connect(server, window_.Password(), window_.RememberPassword());
  window_.RestoreTitle();
  window_.SetBusy(false);
  if (connected) mainShown_ = showMain_(client_.PermissionMask());
  if (mainShown_) {
    window_.accept();
  } else {
    window_.reject();
  }
  return mainShown_;
}

}  // namespace vpas::console
