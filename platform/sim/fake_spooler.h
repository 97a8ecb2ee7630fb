// A spooler whose local queues, print server spool directories and port addresses a test sets.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/spooler.h"

namespace vpas::platform {

class FakeSpooler final : public Spooler {
 public:
  // serverName as the caller passes it: "\\NAME" for a remote server, empty for this machine.
  std::string PrintServerSpoolDir(const std::string& serverName) override {
    std::lock_guard lock(mutex_);
    spoolDirRequests_.push_back(serverName);
    auto it = spoolDirs_.find(serverName);
    return it == spoolDirs_.end() ? std::string() : it->second;
  }
  std::string TcpPortAddress(const std::string& serverName, const std::string& portName) override {
    std::lock_guard lock(mutex_);
    auto it = portAddresses_.find({serverName, portName});
    return it == portAddresses_.end() ? std::string() : it->second;
  }
  std::unique_ptr<PrinterHandle> OpenPrinter(const std::string& name, Access, std::string& error) override {
    error = "no queue " + name;
    return nullptr;
  }
  std::vector<std::string> EnumLocalPrinters() override {
    std::lock_guard lock(mutex_);
    return localPrinters_;
  }

  void SetLocalPrinters(std::vector<std::string> names) {
    std::lock_guard lock(mutex_);
    localPrinters_ = std::move(names);
  }
  void SetSpoolDir(const std::string& serverName, std::string dir) {
    std::lock_guard lock(mutex_);
    spoolDirs_[serverName] = std::move(dir);
  }
  void SetTcpPortAddress(const std::string& serverName, const std::string& portName, std::string address) {
    std::lock_guard lock(mutex_);
    portAddresses_[{serverName, portName}] = std::move(address);
  }
  // The server names PrintServerSpoolDir was asked about, in order.
  std::vector<std::string> SpoolDirRequests() {
    std::lock_guard lock(mutex_);
    return spoolDirRequests_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> localPrinters_;                                  // guarded by mutex_
  std::map<std::string, std::string> spoolDirs_;                            // guarded by mutex_
  std::map<std::pair<std::string, std::string>, std::string> portAddresses_;  // guarded by mutex_
  std::vector<std::string> spoolDirRequests_;                               // guarded by mutex_
};

}  // namespace vpas::platform
