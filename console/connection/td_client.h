// TdClient: the console's one connection to the server — connect and logon, console count, reconnect wait, disconnect, lost state.
//
// Design note. Every call runs on the window thread and blocks it, as the
// console's calls always have; only waits that can last (a server rebuilding
// its printer sessions) keep the event loop turning, and that wait can be
// cancelled. Over TCP the connection is TLS and the server is trusted by the
// fingerprint of its certificate: the first connect asks the user to trust
// it, a later change is refused. The "DCOM" kind is the server's local
// socket, for consoles on the server machine. Once the connection is lost no
// further call goes to the server; every call then fails at once.
#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <memory>
#include <string>

#include "console/connection/connection_options.h"
#include "console/connection/server_calls.h"

namespace vpas::client {
class VpacsClient;
}

namespace vpas::console {

class Prompts;
class TrustStore;
class LogonMemory;

// The console's title: the caption of its connection messages.
inline const QString kConsoleTitle = QStringLiteral("Vexlor Print Admin Console");

class TdClient : public QObject, public ServerCalls {
  Q_OBJECT

 public:
  enum class State { kNotConnected, kConnected, kDisconnecting, kLost };

  // prompts and trust outlive the client; memory may be null (nothing is stored).
  TdClient(ConnectionOptions options, Prompts& prompts, TrustStore& trust, LogonMemory* memory,
           QObject* parent = nullptr);
  ~TdClient() override;

  const ConnectionOptions& Options() const { return options_; }

  // The connect sequence: opens the connection of the chosen kind to
  // `serverName` ("name", "name:port", "[::1]:port"), tells the server a
  // console came (UpdateClients), lets it translate the password, stores the
  // logon values and waits out a reconnect in progress. False, after the
  // message the user saw, when the console may not go on.
  bool Connect(const QString& serverName, const QString& password, bool rememberPassword);

  // The access level TranslatePW gave: -1 before logon, 65535 administrative,
  // 0..255 a restricted mask.
  int PermissionMask() const { return permissionMask_; }
  // "Administrative mode" from level 256 up, else "Custom access mode".
  QString AccessModeText() const;

  // Tells the server the console goes (failures ignored) and closes the
  // connection. Nothing is sent once the connection is lost.
  void Disconnect();
  // No further call reaches the server; Disconnect sends nothing.
  void MarkLost();
  State state() const { return state_; }
  bool Connected() const;

  // Ends a reconnect wait early: Connect then returns false.
  void CancelReconnectWait() { cancelWait_ = true; }
  // Sets how long each server call may take (kept for every later call).
  void SetCallTimeout(std::chrono::milliseconds timeout);

  nlohmann::json Call(const std::string& method, const nlohmann::json& params) override;
  std::vector<nlohmann::json> Rows(const std::string& dataset, const nlohmann::json& params) override;

 signals:
  // Connect step 2: the logon window shows "Connecting...".
  void connecting();
  // The server rebuilds its printer sessions and the connect waits (true), or the wait ended (false).
  void reconnectWait(bool waiting);

 private:
  bool Open(const QString& serverName);
  bool OpenTls(const QString& serverName);
  bool WaitOutReconnect();
  void UpdateClients(int counter);
  [[noreturn]] void Failed(const std::string& method, int code, const std::string& message);

  ConnectionOptions options_;
  Prompts& prompts_;
  TrustStore& trust_;
  LogonMemory* memory_;
  std::unique_ptr<client::VpacsClient> client_;
  State state_ = State::kNotConnected;
  int permissionMask_ = -1;
  bool cancelWait_ = false;
};

}  // namespace vpas::console
