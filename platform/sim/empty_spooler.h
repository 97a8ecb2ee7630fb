// A spooler that knows no queues and no print servers: every look-up answers empty.
#pragma once

#include "platform/spooler.h"

namespace vpas::platform {

class EmptySpooler final : public Spooler {
 public:
  std::string PrintServerSpoolDir(const std::string&) override { return {}; }
  std::string TcpPortAddress(const std::string&, const std::string&) override { return {}; }
  std::unique_ptr<PrinterHandle> OpenPrinter(const std::string& name, Access, std::string& error) override {
    error = "no queue " + name;
    return nullptr;
  }
  std::vector<std::string> EnumLocalPrinters() override { return {}; }
};

}  // namespace vpas::platform
