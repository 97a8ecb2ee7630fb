// The console's connection: connect sequence, calls, disconnect.
#include "console/connection/td_client.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <unistd.h>
#include <QHostInfo>
#include <QTimer>

#include "console/connection/logon_memory.h"
#include "console/connection/prompts.h"
#include "console/connection/trust_store.h"
#include "shared/client/vpacs_client.h"

namespace vpas::console {

using nlohmann::json;

// `memory` may be null, and then nothing is remembered after a connect. An empty socket path is
// replaced here once, so Open always has a concrete path to check.
TdClient::TdClient(ConnectionOptions options, Prompts& prompts, TrustStore& trust, LogonMemory* memory, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      prompts_(prompts),
      trust_(trust),
      memory_(memory),
      client_(std::make_unique<client::VpacsClient>()) {
  if (options_.socketPath.isEmpty()) options_.socketPath = DefaultSocketPath();
}

TdClient::~TdClient() { Disconnect(); }

// permissionMask_ holds the TranslatePW answer; the value -1 never gets this far as a connected
// state because Connect refuses it.
QString TdClient::AccessModeText() const {
  return permissionMask_ < 256 ? QStringLiteral("Custom access mode") : QStringLiteral("Administrative mode");
}

// kLost overrides the client's own view, so a connection marked lost reads as disconnected even if
// its transport is still open.
bool TdClient::Connected() const { return state_ != State::kLost && client_->Connected(); }

// The sequence is: check the name, emit connecting, open a local or TLS transport, announce this
// console, exchange the password for a permission mask, store the logon memory, and wait out the
// server's reconnect flag. Each failure shows a prompt and returns false.
bool TdClient::Connect(const QString& serverName, const QString& password, bool rememberPassword) {
  if (serverName.trimmed().isEmpty()) {
    prompts_.Show(PromptIcon::kError, kConsoleTitle, QStringLiteral("Invalid computer name"));
    return false;
  }
  emit connecting();
  if (!Open(serverName.trimmed())) return false;
  // The state is set before the first call so that Disconnect later sends the matching
  // UpdateClients(-1) for the +1 below.
  state_ = State::kConnected;
  try {
    // the server counts the console as soon as it is connected, as it logs it
    UpdateClients(1);
    permissionMask_ = Int("TranslatePW", json::array({password.toStdString()}));
  } catch (const ServerCallError& error) {
    prompts_.Show(PromptIcon::kError, kConsoleTitle, QString::fromStdString(error.what()));
    return false;
  }
  if (permissionMask_ == -1) {
    prompts_.Show(PromptIcon::kError, kConsoleTitle, QStringLiteral("Incorrect password"));
    return false;
  }
  // Logon values are stored only after the password was accepted, and they are stored under the
  // trimmed name.
  if (memory_) memory_->Store(serverName.trimmed(), password, rememberPassword);
  return WaitOutReconnect();
}

bool TdClient::Open(const QString& serverName) {
  // The timeout is reset here because Disconnect may have shortened it to 1100 ms for its goodbye.
  client_->SetCallTimeout(client::kDefaultCallTimeout);
  std::string error;
  bool opened = false;
  if (options_.kind == ConnectionKind::kDcom) {
    // the local socket has no certificate: the password goes only to a socket root or this user made
    const QFileInfo socket(options_.socketPath);
    // Owner 0 is root and geteuid is this user. A missing socket passes this check and is reported
    // by ConnectLocal instead.
    if (socket.exists() && socket.ownerId() != 0 && socket.ownerId() != ::geteuid()) {
      prompts_.Show(PromptIcon::kError, kConsoleTitle,
                    QStringLiteral("The server socket %1 belongs to another user; the console does not send a "
                                   "password to it.")
                        .arg(options_.socketPath));
      return false;
    }
    opened = client_->ConnectLocal(options_.socketPath.toStdString(), error);
  } else {
    // OpenTls shows its own prompts, so its result is returned directly, without the generic error
    // prompt below.
    return OpenTls(serverName);
  }
  if (!opened) prompts_.Show(PromptIcon::kError, kConsoleTitle, QString::fromStdString(error));
  return opened;
}

// The trust key uses the parsed host and port, with brackets dropped: "srv" gives "srv:211" with
// the default port, and "[::1]:10211" gives "::1:10211".
bool TdClient::OpenTls(const QString& serverName) {
  const std::optional<ServerAddress> address = ParseServerAddress(serverName, options_.consolePort);
  if (!address) {
    prompts_.Show(PromptIcon::kError, kConsoleTitle, QStringLiteral("Invalid computer name"));
    return false;
  }
  const QString hostPort = address->host + u':' + QString::number(address->port);
  const QString pinned = trust_.Find(hostPort);
  std::string error;
  if (!client_->ConnectTls(address->host.toStdString(), address->port, pinned.toStdString(), error)) {
    const QString seen = QString::fromStdString(client_->PeerFingerprint());
    // The changed-certificate message appears only when a pinned fingerprint exists and the server
    // showed a different, non-empty one; every other failure shows the client's own error text.
    if (!pinned.isEmpty() && !seen.isEmpty() && seen != pinned) {
      prompts_.Show(PromptIcon::kError, kConsoleTitle,
                    QStringLiteral("The certificate of the server %1 has changed, so the console did not connect.\n\n"
                                   "Trusted fingerprint:\nSHA256 %2\n\nFingerprint shown now:\nSHA256 %3\n\n"
                                   "If the server's certificate was replaced on purpose, compare the new fingerprint "
                                   "with what \"vpas --fingerprint\" prints on the server and remove the old entry "
                                   "from the console's known servers.")
                        .arg(hostPort, pinned, seen));
    } else {
      prompts_.Show(PromptIcon::kError, kConsoleTitle, QString::fromStdString(error));
    }
    return false;
  }
  // A pinned server that passed ConnectTls is connected without a question.
  if (!pinned.isEmpty()) return true;
  // a server met for the first time: the user compares what it shows with the server's own account of it
  const QString seen = QString::fromStdString(client_->PeerFingerprint());
  const PromptAnswer answer = prompts_.Show(
      PromptIcon::kQuestion, kConsoleTitle,
      QStringLiteral("This console has not connected to the server %1 before. Its certificate fingerprint is\n\n"
                     "SHA256 %2\n\nCompare it with what \"vpas --fingerprint\" prints on the server. "
                     "Trust this server and connect?")
          .arg(hostPort, seen),
      PromptButtons::kYesNoDefaultNo);
  if (answer != PromptAnswer::kYes) {
    // The TLS connection is already open at this point, so refusing must close it.
    client_->Close();
    return false;
  }
  trust_.Trust(hostPort, seen);
  return true;
}

// Polls GetReconnectFlag every 100 ms while the event loop runs. reconnectWait(true) is emitted
// once, on the first true answer, and every exit path that emitted it emits reconnectWait(false).
// cancelWait_ can be set by a slot running during the pause.
bool TdClient::WaitOutReconnect() {
  cancelWait_ = false;
  bool waiting = false;
  try {
    while (Bool("GetReconnectFlag")) {
      if (!waiting) emit reconnectWait(waiting = true);
      QEventLoop pause;
      QTimer::singleShot(100, &pause, &QEventLoop::quit);
      // an application that is quitting returns at once: that ends the wait too
      if (pause.exec() != 0) cancelWait_ = true;
      if (cancelWait_) {
        emit reconnectWait(false);
        return false;
      }
    }
  } catch (const ServerCallError& error) {
    if (waiting) emit reconnectWait(false);
    prompts_.Show(PromptIcon::kError, kConsoleTitle, QString::fromStdString(error.what()));
    return false;
  }
  if (waiting) emit reconnectWait(false);
  return true;
}

// The counter is +1 on connect and -1 on disconnect, and is sent together with this machine's host
// name.
void TdClient::UpdateClients(int counter) {
  Call("UpdateClients", json::array({counter, QHostInfo::localHostName().toStdString()}));
}

// The goodbye is sent only from kConnected with a live transport. A lost connection keeps kLost,
// so Connected() stays false and Call keeps refusing until the next Connect sets kConnected.
void TdClient::Disconnect() {
  if (state_ == State::kConnected && client_->Connected()) {
    state_ = State::kDisconnecting;
    // the console's goodbye waits no longer than its close may take
    client_->SetCallTimeout(std::chrono::milliseconds(1100));
    try {
      UpdateClients(-1);
    } catch (const ServerCallError&) {
      // the server may already be gone; the console leaves either way
    }
  }
  client_->Close();
  if (state_ != State::kLost) state_ = State::kNotConnected;
}

void TdClient::SetCallTimeout(std::chrono::milliseconds timeout) { client_->SetCallTimeout(timeout); }

// After this, Call and Rows throw a transport error without touching the client, and Disconnect
// skips the goodbye.
void TdClient::MarkLost() {
  state_ = State::kLost;
  client_->Close();
}

// The method name is prefixed to the message, e.g. "TranslatePW: ..." for the text a prompt shows.
void TdClient::Failed(const std::string& method, int code, const std::string& message) {
  throw ServerCallError(code, method + ": " + message);
}

json TdClient::Call(const std::string& method, const json& params) {
  if (state_ == State::kLost) Failed(method, client::kTransportError, "the connection to the server is lost");
  client::CallResult result = client_->Call(method, params);
  if (!result.ok()) Failed(method, result.errorCode, result.errorMessage);
  return std::move(result.result);
}

// Cells are paired with field names by position; a field lacking "name" gets "". Extra cells or
// names are dropped, so 3 names and 2 cells give a row with 2 keys.
std::vector<json> TdClient::Rows(const std::string& dataset, const json& params) {
  if (state_ == State::kLost) Failed(dataset, client::kTransportError, "the connection to the server is lost");
  std::string error;
  int code = 0;
  std::unique_ptr<client::RowStream> stream = client_->OpenDataset(dataset, params, error, &code);
  if (!stream) Failed(dataset, code, error);
  std::vector<std::string> names;
  for (const json& field : stream->Fields()) names.push_back(field.value("name", ""));
  std::vector<json> rows;
  json chunk;
  while (stream->Next(chunk)) {
    for (const json& cells : chunk) {
      json row = json::object();
      for (std::size_t i = 0; i < names.size() && i < cells.size(); ++i) row[names[i]] = cells[i];
      rows.push_back(std::move(row));
    }
  }
  // The stream's final result is checked after the last chunk, so a failure partway through throws
  // and discards the rows already collected.
  if (!stream->Result().ok()) Failed(dataset, stream->Result().errorCode, stream->Result().errorMessage);
  return rows;
}

}  // namespace vpas::console
