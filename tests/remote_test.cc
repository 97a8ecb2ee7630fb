// The remote interface through the real server: logon, two consoles at once, the pinned certificate, garbage on the console port, vpactl.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shared/client/vpacs_client.h"
#include "tests/server_fixture.h"

namespace vpas::testing {
namespace {

using nlohmann::json;

class RemoteTest : public ServerTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(RunToEnd({"--set-admin-password"}, nullptr, nullptr, "secret\n"), 0);
    std::string out;
    ASSERT_EQ(RunToEnd({"--fingerprint"}, &out), 0);
    ASSERT_EQ(out.rfind("SHA256 ", 0), 0u) << out;
    fingerprint_ = out.substr(7, out.find('\n') - 7);
    StartAndWaitReady(server_);
  }
  void TearDown() override {
    if (server_ && server_->Running()) ShutDown(*server_);
  }

  std::string SocketPath() const { return DataDir() + "/run/vpas.sock"; }

  // A console over TLS (pinned) or the local socket, logged on as administrator.
  std::unique_ptr<client::VpacsClient> Console(bool local) {
    auto console = std::make_unique<client::VpacsClient>();
    std::string error;
    bool connected = local ? console->ConnectLocal(SocketPath(), error)
                           : console->ConnectTls("127.0.0.1", consolePort_, fingerprint_, error);
    EXPECT_TRUE(connected) << error;
    if (!connected) return nullptr;
    client::CallResult logon = console->Call("TranslatePW", json::array({"secret"}));
    EXPECT_EQ(logon.result.value("return", 0), 65535) << logon.errorMessage;
    return console;
  }

  std::unique_ptr<ChildProcess> server_;
  std::string fingerprint_;
};

TEST_F(RemoteTest, TwoConsolesShareTheServerAndEachSeesEveryEvent) {
  // before logon only the four connection methods answer
  client::VpacsClient stranger;
  std::string error;
  ASSERT_TRUE(stranger.ConnectLocal(SocketPath(), error)) << error;
  EXPECT_EQ(stranger.Call("GetPJLPort").errorCode, wire::kLogonRequired);
  EXPECT_EQ(stranger.Call("GetDisconnectFlag").result.value("return", true), false);
  EXPECT_EQ(stranger.Call("TranslatePW", json::array({"nope"})).result.value("return", 0), -1);

  auto tls = Console(false);
  auto local = Console(true);
  ASSERT_TRUE(tls && local);
  EXPECT_EQ(tls->Call("UpdateClients", json::array({1, "PC1"})).errorCode, 0);
  EXPECT_EQ(local->Call("SetRuleDetails", json::array({-1, "No PDFs", "", "", "", ".pdf", "", "", "", 1.0, "", ""}))
                .result.value("return", false),
            true);
  const json passed = json::array({0, "", "", "", ""});
  for (client::VpacsClient* console : {tls.get(), local.get()}) {
    std::vector<int> codes;
    for (int i = 0; i < 5; ++i) {
      client::CallResult event = console->Call("GetNewEvent", passed);
      ASSERT_EQ(event.errorCode, 0) << event.errorMessage;
      if (!event.result.value("return", false)) break;
      codes.push_back(event.result.value("MessageID", 0));
    }
    EXPECT_EQ(codes, (std::vector<int>{12, 47}));
  }
  EXPECT_EQ(Events(12), 1);
  EXPECT_EQ(Events(47), 1);
}

TEST_F(RemoteTest, AChangedCertificateIsRefusedAndGarbageHarmsNoOtherConsole) {
  client::VpacsClient console;
  std::string error;
  const std::string other = "00:" + fingerprint_.substr(3);
  EXPECT_FALSE(console.ConnectTls("127.0.0.1", consolePort_, other, error));
  EXPECT_NE(error.find(fingerprint_), std::string::npos) << error;

  auto good = Console(false);
  ASSERT_TRUE(good);
  // a peer that speaks no TLS, and one that closes in the middle of a handshake
  EXPECT_TRUE(Exchange(consolePort_, "GET / HTTP/1.1\r\n\r\n\x16\x03\x01garbage", 300ms).has_value());
  EXPECT_TRUE(Exchange(consolePort_, std::string("\x16\x03\x01\x02\x00", 5), 50ms).has_value());
  EXPECT_EQ(good->Call("GetPJLPort").result.value("return", 0), 9100);
  EXPECT_EQ(good->Call(367).result.value("return", 0), 9100);  // GetPJLPort by its dispatch id
  EXPECT_EQ(good->Call(1).errorCode, wire::kMethodNotFound);
  EXPECT_TRUE(Ready());
}

TEST_F(RemoteTest, VpactlCallsAMethodAndListsTheTable) {
  std::string out, err;
  ChildProcess call(VPACTL_BINARY, {"--socket", SocketPath(), "--password-stdin", "call", "SetPJLPort", "9101"},
                    dir_.path(), "secret\n");
  ASSERT_EQ(call.Wait(30s), 0) << call.Stderr();
  ChildProcess get(VPACTL_BINARY,
                   {"--port", std::to_string(consolePort_), "--server", "127.0.0.1", "--fingerprint", fingerprint_,
                    "--password-stdin", "call", "GetPJLPort"},
                   dir_.path(), "secret\n");
  ASSERT_EQ(get.Wait(30s), 0) << get.Stderr();
  EXPECT_EQ(json::parse(get.Stdout()), (json{{"return", 9101}}));

  ChildProcess wrong(VPACTL_BINARY, {"--socket", SocketPath(), "--password-stdin", "call", "GetPJLPort"},
                     dir_.path(), "guess\n");
  EXPECT_EQ(wrong.Wait(30s), 3);
  ChildProcess untrusted(VPACTL_BINARY,
                         {"--port", std::to_string(consolePort_), "--server", "127.0.0.1", "--known-servers",
                          dir_ / "known", "--password-stdin", "call", "GetPJLPort"},
                         dir_.path(), "secret\n");
  EXPECT_EQ(untrusted.Wait(30s), 3);
  EXPECT_NE(untrusted.Stderr().find(fingerprint_), std::string::npos) << untrusted.Stderr();

  ChildProcess methods(VPACTL_BINARY, {"methods"}, dir_.path());
  ASSERT_EQ(methods.Wait(30s), 0);
  EXPECT_NE(methods.Stdout().find("303\tGetPrnCount() -> I4"), std::string::npos);
}

}  // namespace
}  // namespace vpas::testing
