// The logon window's OK: the respond-port check of a server on this machine, then the connect.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QHostInfo>
#include <QLocalServer>
#include <QTemporaryDir>
#include <unistd.h>
#include <QTcpServer>
#include <QTcpSocket>

#include "console/connection/memory_stores.h"
#include "console/connection/prompts.h"
#include "console/connection/respond_probe.h"
#include "console/connection/td_client.h"
#include "console/connection/trust_store.h"
#include "console/dialogs/logon_window.h"
#include "console/main/logon_flow.h"

namespace vpas::console {
namespace {

// A respond socket that answers every text with `answer`.
class FakeRespondSocket {
 public:
  // Listens on a free loopback port; each connection discards whatever it receives and writes
  // answer back, so every request gets the same reply.
  explicit FakeRespondSocket(QByteArray answer) {
    server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::newConnection, [this, answer] {
      QTcpSocket* peer = server_.nextPendingConnection();
      QObject::connect(peer, &QTcpSocket::readyRead, peer, [peer, answer] {
        peer->readAll();
        peer->write(answer);
      });
    });
  }
  int Port() const { return server_.serverPort(); }

 private:
  QTcpServer server_;
};

// The port is bound and released again when probe goes out of scope, so nothing is listening on it
// afterwards.
int UnusedPort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost);
  return probe.serverPort();
}

TEST(RespondProbeTest, OnlyTheAnswerReadyCounts) {
  FakeRespondSocket ready("Ready");
  // Only the exact answer Ready passes; another answer or no listener at all both fail.
  EXPECT_TRUE(ServerAnswersReady(ready.Port(), 50));
  FakeRespondSocket other("Nope");
  EXPECT_FALSE(ServerAnswersReady(other.Port(), 10));
  EXPECT_FALSE(ServerAnswersReady(UnusedPort(), 10));
}

class LogonFlowTest : public ::testing::Test {
 protected:
  // Both ports have no listener, so a probe of a local server gets no answer and any connect
  // fails.
  LogonFlowTest() {
    options_.respondPort = UnusedPort();
    options_.consolePort = UnusedPort();
  }
  bool RunOk(const QString& server) {
    TdClient client(options_, prompts_, trust_, nullptr);
    TfrmLogon window;
    // Each call builds a fresh client, window and flow with no remembered values; showMain only
    // counts its calls and reports success.
    LogonFlow flow(window, client, nullptr, prompts_, [this](int) { return ++mainShown_ > 0; }, local_);
    window.SetServer(server);
    window.SetPassword("pw");
    window.show();
    const bool shown = flow.Ok();
    // The flow ended by reject() when the window's result is Rejected and it is hidden.
    rejected_ = window.result() == QDialog::Rejected && !window.isVisible();
    return shown;
  }

  ConnectionOptions options_;
  testing::RecordingPrompts prompts_;
  testing::MemoryTrustStore trust_;
  QString local_ = QHostInfo::localHostName();
  int mainShown_ = 0;
  bool rejected_ = false;
};

TEST_F(LogonFlowTest, ASilentLocalServerIsReportedAndCancelStopsTheLogon) {
  prompts_.answers.push_back(PromptAnswer::kCancel);
  // The uppercased local name still counts as this machine, because the flow compares names
  // case-insensitively.
  EXPECT_FALSE(RunOk(local_.toUpper()));
  ASSERT_EQ(prompts_.shown.size(), 1u);
  EXPECT_EQ(prompts_.shown[0].text, "Vexlor Print Admin Server not responding");
  EXPECT_EQ(prompts_.shown[0].caption, "Vexlor Print Admin Server");
  EXPECT_EQ(prompts_.shown[0].icon, PromptIcon::kExclamation);
  EXPECT_TRUE(rejected_);
  EXPECT_EQ(mainShown_, 0);
}

// After Retry the flow goes straight on to the connect; the failed connect adds the second prompt,
// an error under the console's title.
TEST_F(LogonFlowTest, RetryGoesOnToTheConnectWhoseFailureEndsTheLogon) {
  prompts_.answers.push_back(PromptAnswer::kRetry);
  EXPECT_FALSE(RunOk(local_));
  ASSERT_EQ(prompts_.shown.size(), 2u);
  EXPECT_EQ(prompts_.shown[1].caption, kConsoleTitle);
  EXPECT_EQ(prompts_.shown[1].icon, PromptIcon::kError);
  EXPECT_TRUE(rejected_);
}

TEST_F(LogonFlowTest, APasswordIsNotSentToALocalSocketOfAnotherUser) {
  // Giving the socket to another owner needs root, so the test skips otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the socket to another user";
  QTemporaryDir dir;
  const QString path = dir.filePath("vpas.sock");
  QLocalServer planted;
  ASSERT_TRUE(planted.listen(path));
  ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
  // These options send the connect to the planted local socket; the flow must refuse it before any
  // password is written.
  options_.kind = ConnectionKind::kDcom;
  options_.socketPath = path;
  EXPECT_FALSE(RunOk("anything"));
  ASSERT_EQ(prompts_.shown.size(), 1u);
  EXPECT_TRUE(prompts_.shown[0].text.contains("belongs to another user"));
  // Events are processed so that a connection, had one been made, would now be pending.
  QCoreApplication::processEvents();
  EXPECT_FALSE(planted.hasPendingConnections());
}

TEST_F(LogonFlowTest, AnotherServerIsNotCheckedAndAnEmptyNameIsRefused) {
  EXPECT_FALSE(RunOk("127.0.0.1"));
  ASSERT_EQ(prompts_.shown.size(), 1u);  // the failed connect only
  EXPECT_NE(prompts_.shown[0].text, "Vexlor Print Admin Server not responding");
  prompts_.shown.clear();
  // The flow trims the name to empty, and the connect refuses it with its own message.
  EXPECT_FALSE(RunOk("  "));
  ASSERT_EQ(prompts_.shown.size(), 1u);
  EXPECT_EQ(prompts_.shown[0].text, "Invalid computer name");
}

}  // namespace
}  // namespace vpas::console
