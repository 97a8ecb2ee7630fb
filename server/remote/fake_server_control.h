// For tests of the remote methods: the server as they see it, recording what they asked of it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/remote/connection_handler.h"
#include "server/remote/server_control.h"

namespace vpas::remote {

// Each override either returns a public field that a test sets beforehand or records the call in a
// public field that the test reads afterwards; PrinterCount and ReconnectSecondsLeft return fixed
// values.
class FakeServerControl final : public ServerControl {
 public:
  explicit FakeServerControl(std::string dataDir) : dataDir_(std::move(dataDir)) {}

  bool DisconnectFlag() const override { return disconnect; }
  bool ReconnectFlag() const override { return reconnect; }
  bool ClientUpdateFlag() const override { return clientUpdate; }
  void SetClientUpdateFlag(bool value) override { clientUpdate = value; }
  // Appends (delta, owner) for each call, so a test can check both the order of the changes and
  // their sum.
  void ConsoleChanged(int delta, const std::string& owner) override { consoles.emplace_back(delta, owner); }
  store::ServerOptions StoredOptions() const override { return options; }
  // Stores the options so that StoredOptions returns them from then on, counts each application in
  // optionsApplied, and always reports success.
  bool ApplyOptions(const store::ServerOptions& applied) override {
    options = applied;
    ++optionsApplied;
    return true;
  }
  void ApplyMailSettings(const store::MailSettings& applied) override { mail = applied; }
  bool SaveLogFile(std::string&) override { return true; }
  void ReCreateRespondSock() override {}
  void LogStamped(const std::string& subject) override { log.push_back(subject); }
  std::string DataDir() const override { return dataDir_; }
  int PrinterCount() const override { return 3; }
  int ReconnectSecondsLeft() const override { return -1; }

  bool disconnect = false;
  bool reconnect = false;
  bool clientUpdate = false;
  std::vector<std::pair<int, std::string>> consoles;
  store::ServerOptions options;
  int optionsApplied = 0;
  store::MailSettings mail;
  std::vector<std::string> log;

 private:
  std::string dataDir_;
};

// A dataset writer for calls that stream none.
class NoDataset final : public DatasetWriter {
 public:
  // Both return false, so a method that tries to stream sees a gone connection at once and stops
  // producing.
  bool Header(nlohmann::json) override { return false; }
  bool Rows(nlohmann::json) override { return false; }
};

}  // namespace vpas::remote
