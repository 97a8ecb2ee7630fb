// vpac_screenshots: the logon and main windows against a real vpas, saved as PNGs in light and dark skins for people to look at.
#include <sqlite3.h>

#include <QApplication>
#include <QDir>
#include <QSettings>
#include <QStandardPaths>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "console/connection/logon_memory.h"
#include "console/connection/memory_stores.h"
#include "console/connection/prompts.h"
#include "console/connection/td_client.h"
#include "console/connection/trust_store.h"
#include "console/dialogs/logon_window.h"
#include "console/main/main_window.h"
#include "tests/process_harness.h"
#include "tests/support/temp_dir.h"

using namespace vpas::console;
using namespace std::chrono_literals;
using nlohmann::json;
namespace harness = vpas::testing;

namespace {

// Statements run in one transaction beside the running server; false on the first failure.
bool RunSql(const std::string& dbPath, const std::string& sql) {
  // Opened read-write without the create flag, so a wrong path fails at the open instead of making
  // an empty database; db is closed below on every path, the failed open included.
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
  if (ok) {
    // The running server holds the same file open, so the write waits up to five seconds for its
    // locks instead of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 5000);
    char* error = nullptr;
    // begin immediate takes the write lock before the first statement and commit ends the batch,
    // so the inserts land together; sql must end with a semicolon for the appended commit to parse
    // as its own statement.
    ok = sqlite3_exec(db, ("begin immediate;" + sql + "commit;").c_str(), nullptr, nullptr, &error) == SQLITE_OK;
    // error may be null, hence the "?" fallback; an unfinished transaction goes away when the
    // connection is closed below.
    if (!ok) std::fprintf(stderr, "vpac_screenshots: sql: %s\n", error ? error : "?");
    sqlite3_free(error);
  }
  sqlite3_close(db);
  return ok;
}

// Pending events run first so the widget's latest layout and palette are painted before grab()
// renders it; each file gets a saved or FAILED line on stdout.
bool Save(QWidget& widget, const QString& dir, const QString& name) {
  QApplication::processEvents();
  const QString path = QDir(dir).filePath(name);
  const bool saved = widget.grab().save(path, "PNG");
  std::printf("%s %s\n", saved ? "saved" : "FAILED", qPrintable(path));
  return saved;
}

}  // namespace

// Returns 2 without an output folder and 1 when the server, the logon, the main window or the
// shutdown fails; images already saved stay on disk in those cases.
int main(int argc, char** argv) {
  // without a display the windows paint offscreen; under xvfb-run they use the X server
  if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Test mode moves QStandardPaths to test locations, so the run leaves the user's real
  // configuration untouched.
  QStandardPaths::setTestModeEnabled(true);
  QApplication app(argc, argv);
  // Checked after QApplication is built, because its constructor removes Qt's own options from
  // argc and argv.
  if (argc < 2) {
    std::fprintf(stderr, "usage: vpac_screenshots OUTPUT-DIR\n");
    return 2;
  }
  const QString outDir = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(outDir);

  // All server state lives in this temporary folder; "data" under it is the server's data folder.
  harness::TempDir dir("shots");
  const std::string dataDir = dir / "data";
  // Two ports from the harness: the respond port takes text commands such as Ready? and ShutDown,
  // and the console port takes the console's connection.
  const uint16_t respondPort = harness::FreeLoopbackPort();
  const uint16_t consolePort = harness::FreeLoopbackPort();
  // Shared by every run of the server binary, so --set-admin-password and --fingerprint work on
  // the same data folder as the server started later.
  const std::vector<std::string> base = {"--data-dir",     dataDir, "--respond-port", std::to_string(respondPort),
                                         "--console-port", std::to_string(consolePort), "--spooler", "sim"};
  auto args = [&](std::vector<std::string> extra) {
    std::vector<std::string> all = base;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };

  // The logon counts as finished only once the server reports exactly this many printers.
  const QStringList queues = {"Reception Laser", "Accounts Mono", "Design Colour", "Plotter A0", "Lab Printer",
                              "Warehouse Labels"};
  std::filesystem::create_directories(dataDir + "/sim");
  std::string ini;
  for (int i = 0; i < queues.size(); ++i)
    ini += "[" + queues[i].toStdString() + "]\nPort=IP_10.0.0." + std::to_string(i + 10) + "\nStartDelay=1000\n";
  harness::WriteFileText(dataDir + "/sim/printers.ini", ini);

  {
    // The password "secret", ending in a newline, is handed to the child as input; the logon below
    // uses the same password.
    harness::ChildProcess setPassword(VPAS_BINARY, args({"--set-admin-password"}), dir.path(), "secret\n");
    if (setPassword.Wait(30s) != 0) {
      std::fprintf(stderr, "vpac_screenshots: --set-admin-password failed: %s\n", setPassword.Stderr().c_str());
      return 1;
    }
  }
  QString fingerprint;
  {
    harness::ChildProcess print(VPAS_BINARY, args({"--fingerprint"}), dir.path());
    // A non-zero exit leaves out empty, so it fails the prefix test just as wrong output does.
    const std::string out = print.Wait(30s) == 0 ? print.Stdout() : std::string();
    // rfind starting at position 0 only tests whether out begins with "SHA256 ".
    if (out.rfind("SHA256 ", 0) != 0) {
      std::fprintf(stderr, "vpac_screenshots: --fingerprint failed: %s\n", print.Stderr().c_str());
      return 1;
    }
    // Keeps the text after the seven-character prefix up to the first newline, e.g. "SHA256
    // ab:cd\n" gives "ab:cd"; with no newline, find returns npos and substr takes the rest.
    fingerprint = QString::fromStdString(out.substr(7, out.find('\n') - 7));
  }

  harness::ChildProcess server(VPAS_BINARY, args({}), dir.path());
  // Each probe gets 2 seconds and the whole wait 20; a server that exits also ends the wait, so
  // its stderr can be printed at once.
  const bool ready = harness::WaitFor(
      [&] {
        auto reply = harness::Exchange(respondPort, "Ready?", 2s);
        return (reply && *reply == "Ready") || !server.Running();
      },
      20s);
  // ready is also true when the server died during the wait, so both are checked.
  if (!ready || !server.Running()) {
    std::fprintf(stderr, "vpac_screenshots: the server did not start: %s\n", server.Stderr().c_str());
    return 1;
  }

  // The console objects live in this block so that they are destroyed before the server is asked
  // to shut down.
  int status = 0;
  {
    QSettings settings(QString::fromStdString(dir / "console.ini"), QSettings::IniFormat);
    vpas::console::testing::RecordingPrompts prompts;
    testing::MemoryTrustStore trust;
    testing::MemorySecretStore secrets;
    LogonMemory memory(settings, secrets);
    ConnectionOptions options;
    options.consolePort = consolePort;
    options.respondPort = respondPort;
    const QString serverName = QStringLiteral("127.0.0.1:%1").arg(consolePort);
    // The fingerprint is trusted ahead of time under the same host:port name the connect uses, so
    // the client meets an already trusted server.
    trust.Trust(serverName, fingerprint);
    TdClient client(options, prompts, trust, &memory);

    TfrmLogon logon;
    logon.SetServer(serverName);
    logon.SetPassword(QStringLiteral("secret"));
    logon.SetRememberPassword(true);
    logon.show();
    Save(logon, outDir, "logon-light.png");

    // The connect goes through the client directly, not through the logon window; false is the
    // remember-password choice.
    const bool connected = client.Connect(serverName, QStringLiteral("secret"), false);
    // A connect alone isn't enough: the wait polls GetPrnCount until it equals the queue count,
    // taking a failing call as not yet, for at most 20 seconds.
    const bool registered = connected && harness::WaitFor(
                                             [&] {
                                               try {
                                                 return client.Int("GetPrnCount") == queues.size();
                                               } catch (const ServerCallError&) {
                                                 return false;
                                               }
                                             },
                                             20s);
    if (!registered) {
      std::fprintf(stderr, "vpac_screenshots: logon failed: %s\n", qPrintable(prompts.LastText()));
      status = 1;
    } else {
      // a second printer group and a few users, so both navigators show something
      std::string sql = "insert into PrnGroups (PrnGroupName, Properties) values ('Office', 0);"
                        "insert into Groups (ID_Group, GroupName, Properties, \"e-mail\", AdvProperties, ResetLimit, "
                        "Credit, PrnListID) values (1, 'Staff', 0, '', 0, 0, 0, 0), (2, 'Students', 0, '', 0, 0, 0, 0);";
      const char* users[] = {"ann", "bob", "carol", "dave", "erin"};
      // Users alternate between the two groups: u % 2 + 1 gives ann group 1, bob group 2, carol
      // group 1, and so on.
      for (int u = 0; u < 5; ++u)
        sql += "insert into Owners (OwnerName, ID_Group, FullName, Description, Properties, \"e-mail\", AdvProperties, "
               "ResetLimit, Credit, PrnListID) values ('" +
               std::string(users[u]) + "', " + std::to_string(u % 2 + 1) + ", '', '', 0, '', 0, 0, 0, 0);";
      // The inserts go straight into db.sqlite beside the running server, which is why RunSql
      // waits on a busy lock.
      RunSql(dataDir + "/db.sqlite", sql);
      // Printers at positions 0, 1 and 2 move into the new Office group, so the printer tree shows
      // a second group.
      for (int prnPos = 0; prnPos < 3; ++prnPos) client.Bool("ChangePrnGroup", json::array({prnPos, "Office"}));

      ConnectionHooks hooks;
      hooks.disconnect = [&client] { client.Disconnect(); };
      hooks.markLost = [&client] { client.MarkLost(); };
      // endConsole does nothing here, so a failed reload inside the window cannot quit the tool.
      hooks.endConsole = [](bool) {};
      TfrmMain window(client, prompts, settings, hooks);
      if (!window.ShowAfterLogon(client.PermissionMask())) {
        std::fprintf(stderr, "vpac_screenshots: the main window failed: %s\n", qPrintable(prompts.LastText()));
        status = 1;
      } else {
        // A fixed size keeps every run's images the same size.
        window.resize(1100, 720);
        Save(window, outDir, "main-light.png");
        // DeepBlue is a dark skin; the palette is set application-wide, so the logon window, still
        // open, is captured dark as well.
        window.ApplyTheme(QStringLiteral("DeepBlue"));
        Save(logon, outDir, "logon-dark.png");
        Save(window, outDir, "main-dark.png");
        window.close();
      }
      // Every message shown during the run is echoed to stdout, so a failure that only raised a
      // prompt still shows up.
      for (const auto& shown : prompts.shown) std::printf("message: %s\n", qPrintable(shown.text));
    }
    logon.close();
    client.Disconnect();
  }

  // The reply to ShutDown, if any, is ignored; the server's exit is checked next.
  harness::Exchange(respondPort, "ShutDown", 100ms);
  // A server still running after 20 seconds is killed, and the run counts as failed even when
  // every image was saved.
  if (!server.Wait(20s)) {
    server.Signal(SIGKILL);
    server.Wait(5s);
    status = 1;
  }
  return status;
}
