// A store in a temp directory and the remote services over it, for tests of the remote object without printer sessions.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/sim/fake_directory.h"
#include "platform/sim/manual_clock.h"
#include "platform/sim/memory_settings_tree.h"
#include "server/remote/fake_server_control.h"
#include "server/remote/vpacs.h"
#include "tests/support/temp_dir.h"

namespace vpas::remote::testing {

// The store is open from construction to destruction; the host loop is the calling thread.
class StoreServicesTest : public ::testing::Test {
 protected:
  explicit StoreServicesTest(const char* dirPrefix) : dir_(dirPrefix) {
    std::string error;
    EXPECT_TRUE(dLocal_.Open(path_, error)) << error;
  }
  ~StoreServicesTest() override { dLocal_.Close(); }

  std::unique_ptr<TVPACS> Connect(std::int32_t level = contract::kAdministrativeLevel,
                                  std::string peer = "127.0.0.1") {
    auto connection = std::make_unique<TVPACS>(services_, PeerInfo{std::move(peer), false});
    connection->SetLevel(level);
    return connection;
  }

  vpas::testing::TempDir dir_;
  std::string path_ = dir_ / "db.sqlite";
  platform::ManualClock clock_{std::chrono::system_clock::now()};
  platform::FakeDirectory directory_;
  store::TdLocal dLocal_{clock_, directory_};
  platform::MemorySettingsTree tree_;
  store::SettingsStore settings_{tree_, dir_.path()};
  FakeServerControl server_{dir_.path()};
  LogonThrottle throttle_{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
  RemoteServices services_{dLocal_, settings_, server_, clock_, throttle_,
                           [](const std::function<void()>& fn) {
                             fn();
                             return true;
                           }};
};

}  // namespace vpas::remote::testing
