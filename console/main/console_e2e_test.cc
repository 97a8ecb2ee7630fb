// The console against the real server: logon over TLS and the local socket, the main window built from the server, console count, disconnect and loss.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QSettings>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "console/connection/logon_memory.h"
#include "console/connection/memory_stores.h"
#include "console/connection/prompts.h"
#include "console/connection/td_client.h"
#include "console/connection/trust_store.h"
#include "console/dialogs/logon_window.h"
#include "console/main/logon_flow.h"
#include "console/main/main_window.h"
#include "console/main/navigator_models.h"
#include "tests/server_fixture.h"

namespace vpas::console {
namespace {

using nlohmann::json;
using testing::MemorySecretStore;
using testing::MemoryTrustStore;
using vpas::testing::Exchange;
using vpas::testing::WaitFor;
using vpas::testing::WriteFileText;
using namespace std::chrono_literals;

// Queue i is given the port IP_127.0.0.(i + 1), so Laser, Colour and Draft each get their own
// address.
const QStringList kQueues = {QStringLiteral("Laser"), QStringLiteral("Colour"), QStringLiteral("Draft")};

// A real vpas with three simulated queues and the admin password "secret", and the console's stores.
class ConsoleEndToEndTest : public vpas::testing::ServerTest {
 protected:
  // The order matters. The password and fingerprint commands run before the server starts, and the
  // settings and logon memory are built once the server is ready.
  void SetUp() override {
    // jobs would wait 1000 s before printing, so the queues stay as they are
    std::filesystem::create_directories(DataDir() + "/sim");
    std::string ini;
    for (int i = 0; i < kQueues.size(); ++i)
      ini += "[" + kQueues[i].toStdString() + "]\nPort=IP_127.0.0." + std::to_string(i + 1) + "\nStartDelay=1000\n";
    WriteFileText(DataDir() + "/sim/printers.ini", ini);
    // The password is written by a separate run of the binary, with "secret" on standard input,
    // before the server itself starts.
    ASSERT_EQ(RunToEnd({"--set-admin-password"}, nullptr, nullptr, "secret\n"), 0);
    std::string out;
    ASSERT_EQ(RunToEnd({"--fingerprint"}, &out), 0);
    ASSERT_EQ(out.rfind("SHA256 ", 0), 0u) << out;
    // The fingerprint is the text after the "SHA256 " prefix, up to the newline. Tests compare it
    // with the trust prompt and the trust store.
    fingerprint_ = QString::fromStdString(out.substr(7, out.find('\n') - 7));
    StartAndWaitReady(server_);
    settings_ = std::make_unique<QSettings>(QString::fromStdString(dir_ / "console.ini"), QSettings::IniFormat);
    // memory_ borrows settings_ and secrets_, so settings_ must be built first and must live as
    // long as memory_.
    memory_ = std::make_unique<LogonMemory>(*settings_, secrets_);
  }

  void TearDown() override {
    // The shutdown is skipped if the server is already gone, for example after a test has killed
    // it.
    if (server_ && server_->Running()) ShutDown(*server_);
  }

  // This string is both the logon server name and the key the trust store is checked under.
  QString HostPort() const { return QStringLiteral("127.0.0.1:%1").arg(consolePort_); }

  // The client is built unconnected. The options carry both ports and the socket path, and kind
  // picks the transport.
  std::unique_ptr<TdClient> Client(ConnectionKind kind, vpas::console::testing::RecordingPrompts& prompts) {
    ConnectionOptions options;
    options.kind = kind;
    options.consolePort = consolePort_;
    options.respondPort = respondPort_;
    options.socketPath = QString::fromStdString(DataDir() + "/run/vpas.sock");
    return std::make_unique<TdClient>(options, prompts, trust_, memory_.get());
  }

  // A client logged on over the local socket, or over TLS to an already trusted server.
  std::unique_ptr<TdClient> LoggedOn(ConnectionKind kind, vpas::console::testing::RecordingPrompts& prompts) {
    // Only TLS consults the trust store. Trusting the fingerprint beforehand keeps the first logon
    // free of prompts.
    if (kind == ConnectionKind::kWinSock) trust_.Trust(HostPort(), fingerprint_);
    // "Ready" on the respond port may come a moment before the local socket is bound
    if (kind == ConnectionKind::kDcom) {
      EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(DataDir() + "/run/vpas.sock"); }, 10s));
    }
    auto client = Client(kind, prompts);
    EXPECT_TRUE(client->Connect(HostPort(), QStringLiteral("secret"), false)) << prompts.LastText().toStdString();
    return client;
  }

  // The simulated spooler registers its queues a moment after the server answers "Ready".
  static bool AllQueuesRegistered(TdClient& client) {
    return WaitFor(
        [&] {
          try {
            return client.Int("GetPrnCount") == kQueues.size();
          } catch (const ServerCallError&) {
            return false;
          }
        },
        20s);
  }

  // The server reports its console count in the status monitor's "Sessions" argument.
  static int ConsoleCount(TdClient& client) {
    // A reply without "Sessions" gives -1, so a missing count fails the comparison rather than
    // passing as zero.
    return client.Call("VPASPrnMonitor", json::array({0, 0, 0, 0, 0, 0})).value("Sessions", -1);
  }

  // The window's hooks on the client, each use counted.
  ConnectionHooks Hooks(TdClient& client) {
    ConnectionHooks hooks;
    hooks.disconnect = [this, &client] {
      ++disconnects_;
      client.Disconnect();
    };
    hooks.markLost = [this, &client] {
      ++lostMarks_;
      client.MarkLost();
    };
    hooks.endConsole = [](bool) {};
    return hooks;
  }

  std::unique_ptr<vpas::testing::ChildProcess> server_;
  QString fingerprint_;
  MemoryTrustStore trust_;
  MemorySecretStore secrets_;
  std::unique_ptr<QSettings> settings_;
  std::unique_ptr<LogonMemory> memory_;
  int disconnects_ = 0;
  int lostMarks_ = 0;
};

TEST_F(ConsoleEndToEndTest, FirstTlsLogonAsksToTrustTheFingerprintOnceAndGivesAdministrativeMode) {
  // declined: nothing is kept and the console goes no further (no password is sent)
  vpas::console::testing::RecordingPrompts declined;
  // The single queued answer declines the trust question.
  declined.answers.push_back(PromptAnswer::kNo);
  auto wary = Client(ConnectionKind::kWinSock, declined);
  EXPECT_FALSE(wary->Connect(HostPort(), QStringLiteral("secret"), true));
  EXPECT_EQ(declined.shown.size(), 1u);
  EXPECT_TRUE(trust_.Find(HostPort()).isEmpty());
  // A mask of -1 means no logon took place.
  EXPECT_EQ(wary->PermissionMask(), -1);
  EXPECT_FALSE(wary->Connected());

  vpas::console::testing::RecordingPrompts prompts;
  auto first = Client(ConnectionKind::kWinSock, prompts);
  ASSERT_TRUE(first->Connect(HostPort(), QStringLiteral("secret"), true)) << prompts.LastText().toStdString();
  // Exactly one prompt is shown, the trust question, and its text carries the server's
  // fingerprint.
  ASSERT_EQ(prompts.shown.size(), 1u);
  EXPECT_EQ(prompts.shown[0].icon, PromptIcon::kQuestion);
  EXPECT_TRUE(prompts.shown[0].text.contains(fingerprint_)) << prompts.shown[0].text.toStdString();
  EXPECT_EQ(trust_.Find(HostPort()), fingerprint_);
  // The admin password yields 65535, the mask that the command rules treat as taking nothing away.
  EXPECT_EQ(first->PermissionMask(), 65535);
  EXPECT_EQ(first->AccessModeText(), QStringLiteral("Administrative mode"));
  EXPECT_EQ(first->state(), TdClient::State::kConnected);
  // After the first logon, the logon memory holds the server and the password.
  const LogonMemory::Remembered remembered = memory_->Load(QStringLiteral("here"));
  EXPECT_EQ(remembered.server, HostPort());
  EXPECT_EQ(remembered.password, QStringLiteral("secret"));
  first->Disconnect();
  EXPECT_EQ(first->state(), TdClient::State::kNotConnected);

  // The fingerprint is now in trust_, so a second client connects without being asked.
  vpas::console::testing::RecordingPrompts again;
  auto second = Client(ConnectionKind::kWinSock, again);
  ASSERT_TRUE(second->Connect(HostPort(), QStringLiteral("secret"), false)) << again.LastText().toStdString();
  EXPECT_TRUE(again.shown.empty()) << again.LastText().toStdString();
  EXPECT_EQ(second->PermissionMask(), 65535);
  EXPECT_FALSE(memory_->Load(QStringLiteral("here")).passwordRestored);
}

TEST_F(ConsoleEndToEndTest, WrongPasswordAndAChangedCertificateAreRefusedWithTheirMessage) {
  trust_.Trust(HostPort(), fingerprint_);
  vpas::console::testing::RecordingPrompts wrongPrompts;
  auto guesser = Client(ConnectionKind::kWinSock, wrongPrompts);
  EXPECT_FALSE(guesser->Connect(HostPort(), QStringLiteral("guess"), true));
  EXPECT_EQ(wrongPrompts.LastText(), QStringLiteral("Incorrect password"));
  EXPECT_EQ(guesser->PermissionMask(), -1);
  // A refused logon leaves nothing in the secret store.
  EXPECT_TRUE(secrets_.secrets.empty());

  // Overwriting the first three characters gives a fingerprint that differs from the real one. The
  // assertion guards the case where they happened to match.
  const QString other = QStringLiteral("00:") + fingerprint_.mid(3);
  ASSERT_NE(other, fingerprint_);
  trust_.Trust(HostPort(), other);
  vpas::console::testing::RecordingPrompts changedPrompts;
  auto changed = Client(ConnectionKind::kWinSock, changedPrompts);
  EXPECT_FALSE(changed->Connect(HostPort(), QStringLiteral("secret"), false));
  ASSERT_EQ(changedPrompts.shown.size(), 1u);
  EXPECT_EQ(changedPrompts.shown[0].icon, PromptIcon::kError);
  EXPECT_TRUE(changedPrompts.LastText().contains(other)) << changedPrompts.LastText().toStdString();
  EXPECT_TRUE(changedPrompts.LastText().contains(fingerprint_)) << changedPrompts.LastText().toStdString();
  // The store keeps the recorded fingerprint, and the refused logon does not replace it.
  EXPECT_EQ(trust_.Find(HostPort()), other);
  EXPECT_EQ(changed->PermissionMask(), -1);
}

TEST_F(ConsoleEndToEndTest, LocalSocketLogonNeedsNoTrustQuestion) {
  vpas::console::testing::RecordingPrompts prompts;
  auto local = Client(ConnectionKind::kDcom, prompts);
  ASSERT_TRUE(local->Connect(QStringLiteral("localhost"), QStringLiteral("secret"), false))
      << prompts.LastText().toStdString();
  EXPECT_TRUE(prompts.shown.empty());
  EXPECT_TRUE(trust_.known.empty());
  EXPECT_EQ(local->PermissionMask(), 65535);
  // A server call over the socket answers, which shows the local logon is complete.
  EXPECT_EQ(local->Int("GetPJLPort"), 9100);
}

TEST_F(ConsoleEndToEndTest, LogonWindowOpensTheMainWindowWithTheServersPrintersAndGroups) {
  vpas::console::testing::RecordingPrompts prompts;
  trust_.Trust(HostPort(), fingerprint_);
  auto client = Client(ConnectionKind::kWinSock, prompts);
  TfrmMain window(*client, prompts, *settings_, Hooks(*client));
  TfrmLogon logon;
  // The callback runs after a successful logon and receives the mask. It waits for the queues,
  // inserts the group "Office" straight into the database and moves printer 2 into it. Only then
  // does it show the window. Any false return makes Ok() fail.
  LogonFlow flow(logon, *client, memory_.get(), prompts,
                 [&](int mask) {
                   // a second group, made the way an administrator moves a printer
                   if (!AllQueuesRegistered(*client)) return false;
                   if (vpas::testing::Execute(DataDir() + "/db.sqlite",
                                              "insert into PrnGroups (PrnGroupName, Properties) values (?, 0)",
                                              {std::string("Office")}) != 1)
                     return false;
                   if (!client->Bool("ChangePrnGroup", json::array({2, "Office"}))) return false;
                   return window.ShowAfterLogon(mask);
                 },
                 QStringLiteral("not-this-host"));
  logon.SetServer(HostPort());
  logon.SetPassword(QStringLiteral("secret"));
  ASSERT_TRUE(flow.Ok()) << prompts.LastText().toStdString();
  EXPECT_TRUE(prompts.shown.empty()) << prompts.LastText().toStdString();
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.PermissionMask(), 65535);

  // The fatal tester aborts on any model inconsistency while the tree is inspected.
  QAbstractItemModelTester tester(&window.PrinterModel(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  PrinterTreeModel& model = window.PrinterModel();
  ASSERT_GE(model.rowCount(), 2);
  // Row 0 is the "all printers" root. Every later row is a group whose children are printers.
  EXPECT_EQ(model.item(0)->text(), kAllPrinters);
  QStringList groups;
  QStringList printers;
  for (int row = 1; row < model.rowCount(); ++row) {
    QStandardItem* group = model.item(row);
    EXPECT_EQ(group->data(kNodeKindRole).toInt(), static_cast<int>(NavigatorItemKind::kPrinterGroup));
    groups << group->text();
    for (int child = 0; child < group->rowCount(); ++child) {
      EXPECT_EQ(group->child(child)->data(kNodeKindRole).toInt(), static_cast<int>(NavigatorItemKind::kPrinter));
      printers << group->child(child)->text();
    }
  }
  // The tree's groups appear in the same order as the mirror's group names.
  EXPECT_EQ(groups, window.Mirror().PrinterGroupNames);
  EXPECT_TRUE(groups.contains(QStringLiteral("Office"))) << groups.join(u',').toStdString();
  EXPECT_EQ(groups.size(), 2) << groups.join(u',').toStdString();
  printers.sort();
  QStringList expected = kQueues;
  expected.sort();
  EXPECT_EQ(printers, expected);
  QStringList mirrored = window.Mirror().PrinterNames;
  mirrored.sort();
  EXPECT_EQ(mirrored, expected);
  // Mirror position 2 is the printer that ChangePrnGroup moved, so in the tree it must sit under
  // "Office".
  const QString moved = window.Mirror().PrinterNames.value(2);
  ASSERT_NE(model.FindByText(moved), nullptr);
  EXPECT_EQ(model.FindByText(moved)->parent()->text(), QStringLiteral("Office"));
  EXPECT_EQ(window.StatusPanelText(2), QStringLiteral("Administrative mode"));
  EXPECT_TRUE(window.SelectPrinterNode(moved));
  EXPECT_EQ(window.SelectedPrinterName(), moved);
}

// Each check asks one connected client for the server-wide count.
TEST_F(ConsoleEndToEndTest, EachConnectedConsoleRaisesTheServersConsoleCountUntilItDisconnects) {
  vpas::console::testing::RecordingPrompts prompts;
  auto first = LoggedOn(ConnectionKind::kWinSock, prompts);
  ASSERT_EQ(ConsoleCount(*first), 1);
  vpas::console::testing::RecordingPrompts secondPrompts;
  auto second = LoggedOn(ConnectionKind::kDcom, secondPrompts);
  EXPECT_EQ(ConsoleCount(*first), 2);
  EXPECT_EQ(ConsoleCount(*second), 2);
  vpas::console::testing::RecordingPrompts thirdPrompts;
  auto third = LoggedOn(ConnectionKind::kWinSock, thirdPrompts);
  EXPECT_EQ(ConsoleCount(*first), 3);
  third->Disconnect();
  second->Disconnect();
  // Once two of the three consoles say goodbye, the count falls back to 1.
  EXPECT_EQ(ConsoleCount(*first), 1);
  // A disconnected client refuses further calls with ServerCallError.
  EXPECT_THROW(second->Int("GetPrnCount"), ServerCallError);
}

TEST_F(ConsoleEndToEndTest, ServerShuttingDownClosesTheMainWindowThroughTheDisconnectFlag) {
  vpas::console::testing::RecordingPrompts prompts;
  auto client = LoggedOn(ConnectionKind::kWinSock, prompts);
  ASSERT_TRUE(AllQueuesRegistered(*client));
  TfrmMain window(*client, prompts, *settings_, Hooks(*client));
  ASSERT_TRUE(window.ShowAfterLogon(client->PermissionMask())) << prompts.LastText().toStdString();
  // The disconnect flag is polled by hand here rather than by a timer, so the test controls when
  // it is read.
  window.Machine().WatchDisconnect();
  ASSERT_TRUE(window.isVisible());

  // the server waits a moment for its consoles to go before it closes
  ASSERT_TRUE(Exchange(respondPort_, "ShutDown", 20ms).has_value());
  // The flag is polled up to 200 times with 5 ms between polls, which gives the server about a
  // second to raise it.
  for (int i = 0; i < 200 && window.isVisible(); ++i) {
    window.Machine().WatchDisconnect();
    if (window.isVisible()) std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(window.isVisible());
  EXPECT_TRUE(prompts.shown.empty()) << prompts.LastText().toStdString();
  // The disconnect hook ran exactly once, so the console said goodbye rather than marking the
  // connection lost.
  EXPECT_EQ(disconnects_, 1);
  EXPECT_THROW(client->Int("GetPrnCount"), ServerCallError);
  // The server exits with status 0 once its console has gone.
  EXPECT_EQ(server_->Wait(20s), 0) << server_->Stderr();
  // closed by the flag, not by a failed call: the console said goodbye before the server went
  EXPECT_EQ(Events(12), 1);
  EXPECT_EQ(Events(13), 1);
}

TEST_F(ConsoleEndToEndTest, KilledServerMarksTheConnectionLostAtTheNextPollAndClosesTheWindow) {
  vpas::console::testing::RecordingPrompts prompts;
  auto client = LoggedOn(ConnectionKind::kDcom, prompts);
  ASSERT_TRUE(AllQueuesRegistered(*client));
  TfrmMain window(*client, prompts, *settings_, Hooks(*client));
  ASSERT_TRUE(window.ShowAfterLogon(client->PermissionMask())) << prompts.LastText().toStdString();
  // The counter is set one short of the refresh rate so that this Tick is the one that polls. The
  // poll succeeds while the server is alive.
  window.Machine().TickCounter = window.Machine().RefreshRate - 1;
  window.Machine().Tick();
  ASSERT_TRUE(window.isVisible());
  ASSERT_EQ(client->state(), TdClient::State::kConnected);

  // SIGKILL gives the server no chance to raise the disconnect flag, so only a failed poll can
  // reveal the loss.
  server_->Signal(SIGKILL);
  ASSERT_TRUE(server_->Wait(10s).has_value());
  // The counter is primed again so that the next Tick polls the dead server.
  window.Machine().TickCounter = window.Machine().RefreshRate - 1;
  window.Machine().Tick();
  EXPECT_EQ(client->state(), TdClient::State::kLost);
  EXPECT_FALSE(window.isVisible());
  // a lost connection is not told goodbye
  EXPECT_EQ(disconnects_, 0);
  // At least one markLost is required rather than exactly one, since more than one failing call
  // may mark the connection lost.
  EXPECT_GE(lostMarks_, 1);
  EXPECT_FALSE(client->Connected());
  EXPECT_THROW(client->Int("GetPrnCount"), ServerCallError);
  QApplication::processEvents();
}

}  // namespace
}  // namespace vpas::console
