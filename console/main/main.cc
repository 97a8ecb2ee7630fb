// vpac: the administrators' console — logon, then the main window.
#include <QApplication>
#include <QHostInfo>
#include <QProcess>
#include <QProgressDialog>
#include <QSettings>
#include <QTimer>
#include <cstdio>

#include "console/connection/connection_options.h"
#include "console/connection/logon_memory.h"
#include "console/connection/td_client.h"
#include "console/connection/trust_store.h"
#include "console/dialogs/logon_window.h"
#include "console/dialogs/message_box_prompts.h"
#include "console/main/help.h"
#include "console/main/logon_flow.h"
#include "console/main/main_window.h"

using namespace vpas::console;

int main(int argc, char** argv) {
  // Arguments are read from app.arguments(), after QApplication has taken out Qt's own options.
  QApplication app(argc, argv);
  // These names decide where the default-constructed QSettings below keeps the console's settings.
  QApplication::setOrganizationName(QString::fromLatin1(kOrganisation));
  QApplication::setApplicationName(QString::fromLatin1(kApplication));
  QApplication::setApplicationVersion(QStringLiteral("4.0.0"));

  QString server;
  QString error;
  // A server named on the command line is applied after Prepare, so it replaces the remembered
  // server.
  const std::optional<ConnectionOptions> options = ParseConsoleArguments(app.arguments().mid(1), &server, &error);
  if (!options) {
    std::fprintf(stderr, "vpac: %s\n", qPrintable(error));
    return 2;
  }

  QSettings settings;
  MessageBoxPrompts prompts;
  SettingsTrustStore trust(settings);
  KeychainSecretStore secrets;
  LogonMemory memory(settings, secrets);
  // The client holds prompts, trust and memory by reference; they are declared first, so they
  // outlive it.
  TdClient client(*options, prompts, trust, &memory);

  ConnectionHooks hooks;
  hooks.disconnect = [&client] { client.Disconnect(); };
  hooks.markLost = [&client] { client.MarkLost(); };
  // With restart a detached copy starts with the same arguments; the quit is queued so the calling
  // handler returns first.
  hooks.endConsole = [&app](bool restart) {
    if (restart) QProcess::startDetached(QCoreApplication::applicationFilePath(), app.arguments().mid(1));
    QTimer::singleShot(0, &app, &QCoreApplication::quit);
  };
  TfrmMain mainWindow(client, prompts, settings, hooks);

  // a server rebuilding its printer sessions holds the connect; the user may give up
  QProgressDialog reconnecting(QStringLiteral("Server reconnecting... Please wait."), QStringLiteral("Cancel"), 0, 0);
  reconnecting.setWindowTitle(kConsoleTitle);
  reconnecting.setMinimumDuration(0);
  // reset() keeps the dialog hidden until reconnectWait(true) shows it.
  reconnecting.reset();
  QObject::connect(&client, &TdClient::reconnectWait, &reconnecting, [&reconnecting](bool waiting) {
    if (waiting) {
      reconnecting.show();
    } else {
      reconnecting.reset();
    }
  });
  QObject::connect(&reconnecting, &QProgressDialog::canceled, &client, [&client] { client.CancelReconnectWait(); });

  TfrmLogon logon;
  LogonFlow flow(logon, client, &memory, prompts, [&](int mask) { return mainWindow.ShowAfterLogon(mask); },
                 QHostInfo::localHostName());
  flow.Prepare();
  if (!server.isEmpty()) logon.SetServer(server);
  // Any ending of the logon window without a shown main window quits the application, e.g. Cancel
  // or a failed connect.
  QObject::connect(&logon, &QDialog::finished, &app, [&] {
    if (!flow.MainShown()) QTimer::singleShot(0, &app, &QCoreApplication::quit);
  });
  QObject::connect(&logon, &TfrmLogon::helpRequested, &app, [] { OpenHelp(QStringLiteral("_Toc150142259")); });
  logon.show();
  return app.exec();
}
