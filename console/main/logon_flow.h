// The logon window's behaviour: remembered values on show, the liveness check of a local server, connect, then the main window.
#pragma once

#include <QObject>
#include <QString>
#include <functional>

namespace vpas::console {

class TfrmLogon;
class TdClient;
class LogonMemory;
class Prompts;

class LogonFlow : public QObject {
  Q_OBJECT

 public:
  // showMain runs after a successful connect with the access level; it says
  // whether the main window is up.
  LogonFlow(TfrmLogon& window, TdClient& client, LogonMemory* memory, Prompts& prompts,
            std::function<bool(int permissionMask)> showMain, QString localComputerName, QObject* parent = nullptr);

  // Fills the window from the remembered values (the window's show).
  void Prepare();
  // The OK button: true when the main window is shown.
  bool Ok();
  bool MainShown() const { return mainShown_; }

 private:
  bool RunOk();
  TfrmLogon& window_;
  TdClient& client_;
  LogonMemory* memory_;
  Prompts& prompts_;
  std::function<bool(int)> showMain_;
  QString localComputerName_;
  bool mainShown_ = false;
  bool running_ = false;  // an OK is under way (its waits turn the event loop)
};

}  // namespace vpas::console
