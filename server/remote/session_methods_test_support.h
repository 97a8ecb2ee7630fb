// A console connection at the administrative level over real printer sessions on the simulated spooler, for the method tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/sim/memory_settings_tree.h"
#include "server/monitor/printer_sessions.h"
#include "server/monitor/session_test_support.h"
#include "server/remote/fake_server_control.h"
#include "server/remote/vpacs.h"
#include "shared/contract/value_codec.h"

namespace vpas::remote::testing {

class SessionMethodsTest : public monitor::testing::SimSpoolerSessionTest {
 protected:
  SessionMethodsTest(std::string_view dirPrefix, std::string queuesIni)
      : SimSpoolerSessionTest(dirPrefix, std::move(queuesIni)) {}

  // The host loop is the calling thread: methods marked for it run in place.
  void SetUp() override {
    SimSpoolerSessionTest::SetUp();
    sessions_ = std::make_unique<monitor::PrinterSessions>(bed_->Env());
    services_ = std::make_unique<RemoteServices>(RemoteServices{
        bed_->DLocal(), settings_, server_, clock_, throttle_,
        [](const std::function<void()>& fn) {
          fn();
          return true;
        },
        sessions_.get()});
    connection_ = std::make_unique<TVPACS>(*services_, PeerInfo{"127.0.0.1", false});
    connection_->SetLevel(contract::kAdministrativeLevel);
  }
  void TearDown() override {
    connection_.reset();
    sessions_.reset();
    SimSpoolerSessionTest::TearDown();
  }

  nlohmann::json Ok(const std::string& method, nlohmann::json params = nlohmann::json::array()) {
    CallResult result = connection_->Call(method, params, noDataset_);
    EXPECT_EQ(result.errorCode, 0) << method << ": " << result.errorMessage;
    return result.result;
  }
  nlohmann::json Return(const std::string& method, nlohmann::json params = nlohmann::json::array()) {
    return Ok(method, std::move(params)).value(contract::kReturnKey, nlohmann::json());
  }

  platform::MemorySettingsTree tree_;
  store::SettingsStore settings_{tree_, dir_.path()};
  FakeServerControl server_{dir_.path()};
  LogonThrottle throttle_{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
  std::unique_ptr<monitor::PrinterSessions> sessions_;
  std::unique_ptr<RemoteServices> services_;
  std::unique_ptr<TVPACS> connection_;
  NoDataset noDataset_;
};

}  // namespace vpas::remote::testing
