// Pop-ups and e-mail as people receive them: argument vectors without a shell, SMTP to a sink on loopback.
#include "server/engine/notifications.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "platform/linux/curl_mail_sender.h"
#include "platform/linux/posix_process_launcher.h"
#include "platform/sim/empty_spooler.h"
#include "platform/sim/fake_directory.h"
#include "platform/sim/manual_clock.h"
#include "platform/sim/memory_settings_tree.h"
#include "platform/sim/recording_launcher.h"
#include "server/store/sqlite.h"
#include "tests/support/temp_dir.h"

namespace vpas::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A one-message SMTP server on 127.0.0.1 that keeps what it was told.
class SmtpSink {
 public:
  // Binding port 0 lets the kernel pick a free loopback port, which getsockname then reads back.
  SmtpSink() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Serves a single connection on its own thread.
    thread_ = std::thread([this] { Serve(); });
  }
  ~SmtpSink() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // Shutting the listener first makes a pending accept fail, so Serve returns and join can
    // finish.
    thread_.join();
  }
  int port() const { return port_; }
  // The whole conversation as the client sent it.
  std::string Received() {
    // Waits for the conversation to end so received_ is complete, then leaves an empty thread so
    // the destructor still has something to join.
    thread_.join();
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  void Serve() {
    // A ten-second receive timeout keeps a stalled client from hanging the test.
    timeval timeout{10, 0};
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    auto say = [fd](const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); };
    say("220 sink ESMTP\r\n");
    std::string pending;
    bool inData = false;
    char buffer[4096];
    while (true) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received_.append(buffer, static_cast<size_t>(n));
      pending.append(buffer, static_cast<size_t>(n));
      size_t end;
      // Commands end in CRLF. In DATA mode the whole message is taken up to the line holding a
      // lone dot.
      while ((end = pending.find(inData ? "\r\n.\r\n" : "\r\n")) != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + (inData ? 5 : 2));
        if (inData) {
          inData = false;
          // Accepts the message, after which lines are read as commands again.
          say("250 queued\r\n");
        } else if (line.rfind("DATA", 0) == 0) {
          inData = true;
          say("354 go on\r\n");
        } else if (line.rfind("QUIT", 0) == 0) {
          say("221 bye\r\n");
          ::close(fd);
          return;
        } else {
          // Any other command gets 250.
          say("250 ok\r\n");
        }
      }
    }
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string received_;
};

class NotificationsTest : public ::testing::Test {
 protected:
  NotificationsTest() {
    std::string error;
    EXPECT_TRUE(dLocal_.Open(dir_ / "db.sqlite", error)) << error;
  }
  ~NotificationsTest() override { dLocal_.Close(); }

  Notifications Make(platform::ProcessLauncher& launcher) {
    // The log sink may be called from other threads, so the vector is guarded by a mutex.
    return Notifications(settings_, dLocal_, launcher, mail_, clock_, [this](const std::string& line) {
      std::lock_guard lock(logMutex_);
      log_.push_back(line);
    });
  }

  int EventCount(int code) {
    std::string error;
    auto db = store::Connection::Open(dir_ / "db.sqlite", store::OpenMode::kReadOnly, error);
    // Counts events against printer -1 with the given message id; returns -1 if the query yields
    // no row.
    auto query = db->Prepare("select count(*) from PrintEvents where MessageID = ? and PrinterID = -1");
    query.BindInt(1, code);
    return query.Step() == store::StepResult::kRow ? query.ColumnInt(0) : -1;
  }

  vpas::testing::TempDir dir_{"notify"};
  platform::ManualClock clock_;
  platform::FakeDirectory directory_;
  platform::EmptySpooler spooler_;
  platform::MemorySettingsTree tree_;
  // Declaration order matters: settings_ is built from tree_, and dLocal_ from clock_ and
  // directory_.
  store::SettingsStore settings_{tree_, "/nowhere"};
  store::TdLocal dLocal_{clock_, directory_};
  platform::CurlMailSender mail_{std::chrono::seconds(2), std::chrono::seconds(5)};
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

TEST_F(NotificationsTest, PopupGoesToEveryNonEmptyRecipientInOrder) {
  platform::RecordingLauncher launcher;
  auto notices = Make(launcher);
  // "PC1;;PC2; " holds two names; the empty part and the blank part start nothing.
  EXPECT_TRUE(notices.SendPopup("Job paused", "PC1;;PC2; "));
  auto calls = launcher.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // With no PopupCommand written, the default command supplies these two words.
  EXPECT_THAT(calls[0].argv, ElementsAre("smbclient", "-M", "PC1"));
  EXPECT_THAT(calls[1].argv, ElementsAre("smbclient", "-M", "PC2"));
  EXPECT_EQ(calls[0].stdinText, "Job paused");

  // The new setting is read on the very next call.
  ASSERT_TRUE(settings_.WriteSettingString("/usr/local/bin/notify --quiet", store::kProductKey, "PopupCommand"));
  EXPECT_TRUE(notices.SendPopup("x", "PC3"));
  EXPECT_THAT(launcher.Calls().back().argv, ElementsAre("/usr/local/bin/notify", "--quiet", "PC3"));

  launcher.SetFailing(true);
  // A failing launcher makes the result false.
  EXPECT_FALSE(notices.SendPopup("x", "PC4"));
}

// Recipients and messages reach the sender literally: quotes, ";", "$()" and
// line breaks run nothing, and a name that reads as an option is not sent.
TEST_F(NotificationsTest, HostileTextRunsNothing) {
  std::string recorder = dir_ / "recorder.sh";
  std::string record = dir_ / "record.txt";
  // The script appends each argument in brackets, then its standard input, to the record file.
  vpas::testing::WriteFileText(
      recorder, "#!/bin/sh\nprintf '[%s]' \"$@\" >> '" + record + "'\ncat >> '" + record + "'\n");
  ::chmod(recorder.c_str(), 0755);
  ASSERT_TRUE(settings_.WriteSettingString(recorder, store::kProductKey, "PopupCommand"));
  platform::PosixProcessLauncher launcher;
  auto notices = Make(launcher);
  std::string canary = dir_ / "ran";
  std::string message = "\"; touch " + canary + "; $(touch " + canary + ")\n`touch " + canary + "`";
  // "$(touch${IFS}…)" has no blank, so it is passed on literally, and PC"1 is sent too. "-U evil"
  // starts with '-' and "a b" holds a blank, so both are skipped. Two children are started.
  EXPECT_TRUE(notices.SendPopup(message, "$(touch${IFS}" + canary + ");PC\"1;-U evil;a b"));
  auto recorded = [&] { return vpas::testing::ReadFileText(record); };
  // the launcher does not wait: give both children their moment (each records
  // the message with its two backquotes), bounded
  auto backquotes = [&] {
    std::string text = recorded();
    return std::count(text.begin(), text.end(), '`');
  };
  // Each child records the message with its two backquotes, so four means both have finished. The
  // wait is capped at 250 times 20 ms.
  for (int i = 0; i < 250 && backquotes() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_THAT(recorded(), HasSubstr("[$(touch${IFS}" + canary + ")]"));
  EXPECT_THAT(recorded(), HasSubstr("[PC\"1]"));
  EXPECT_THAT(recorded(), Not(HasSubstr("evil")));
  EXPECT_THAT(recorded(), Not(HasSubstr("[a b]")));
  // The file would exist only if some of the text had been run by a shell.
  EXPECT_FALSE(std::filesystem::exists(canary));
}

TEST_F(NotificationsTest, MailReachesTheServerWithSettingsDefaults) {
  SmtpSink sink;
  // Host, port and sender point at the sink. The subject comes from the settings because the call
  // passes an empty one.
  ASSERT_TRUE(settings_.WriteSettingString("127.0.0.1", store::kProductKey, "Host"));
  ASSERT_TRUE(settings_.WriteSettingInt(sink.port(), store::kProductKey, "Port"));
  ASSERT_TRUE(settings_.WriteSettingString("printadmin@example.org", store::kProductKey, "FromAddr"));
  ASSERT_TRUE(settings_.WriteSettingString("Print notice", store::kProductKey, "Subject"));
  platform::RecordingLauncher launcher;
  auto notices = Make(launcher);
  // Two addresses split on ';' and trimmed, giving two RCPT commands.
  EXPECT_TRUE(notices.SendMail("ann@example.org; bob@example.org", "You are over your quota.", ""));
  std::string received = sink.Received();
  EXPECT_THAT(received, HasSubstr("MAIL FROM:<printadmin@example.org>"));
  EXPECT_THAT(received, HasSubstr("RCPT TO:<ann@example.org>"));
  EXPECT_THAT(received, HasSubstr("RCPT TO:<bob@example.org>"));
  EXPECT_THAT(received, HasSubstr("Subject: Print notice\r\n"));
  // The body follows the blank line that ends the headers.
  EXPECT_THAT(received, HasSubstr("\r\n\r\nYou are over your quota.\r\n"));
  EXPECT_EQ(notices.FromAddr(), "printadmin@example.org");
  // A successful send records no event 35.
  EXPECT_EQ(EventCount(35), 0);
}

TEST_F(NotificationsTest, MailFailureIsLoggedOnceWithEvent35) {
  int closedPort;
  {
    // The sink is destroyed at the brace, leaving a port with nothing listening, so the connection
    // fails.
    SmtpSink probe;  // a port that was free a moment ago and is closed now
    closedPort = probe.port();
  }
  ASSERT_TRUE(settings_.WriteSettingString("127.0.0.1", store::kProductKey, "Host"));
  ASSERT_TRUE(settings_.WriteSettingInt(closedPort, store::kProductKey, "Port"));
  platform::RecordingLauncher launcher;
  auto notices = Make(launcher);
  EXPECT_FALSE(notices.SendMail("ann@example.org", "body", "subject"));
  // One failed send gives exactly one log line and one event.
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_THAT(log_[0], HasSubstr("Unable to send e-mail. Please check your e-mail settings. - "));
  EXPECT_EQ(EventCount(35), 1);
}

TEST(CurlMailSenderTest, HeaderTextCannotAddHeaders) {
  platform::MailMessage message;
  // A CR LF inside From or Subject must not start a new header line.
  message.from = "a@example.org\r\nBcc: victim@example.org";
  message.recipients = {"b@example.org"};
  message.subject = "Hi\r\nBcc: other@example.org";
  message.body = "line one\nline two";
  std::string text = platform::CurlMailSender::MessageText(message, "Sat, 12 Dec 2026 10:00:00 +0000");
  EXPECT_THAT(text, Not(HasSubstr("\r\nBcc:")));
  // A bare LF in the body becomes CR LF.
  EXPECT_THAT(text, HasSubstr("line one\r\nline two\r\n"));
  message.subject = "Überschreitung";
  // A non-ASCII subject is sent as an RFC 2047 encoded word, UTF-8 in base64.
  EXPECT_THAT(platform::CurlMailSender::MessageText(message, "d"), HasSubstr("Subject: =?UTF-8?B?"));
}

}  // namespace
}  // namespace vpas::engine
