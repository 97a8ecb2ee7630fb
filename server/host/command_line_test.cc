// Command lines administrators, the configurator and the service manager give vpas.
#include "server/host/command_line.h"

#include <gtest/gtest.h>

namespace vpas::host {
namespace {

using Action = CommandLine::Action;

// Each case must parse and yield its action: no arguments give kRun, any prefix and letter case
// select the switches, "/silent" leaves the action alone, and options alone keep kRun.
TEST(CommandLineTest, SwitchesAndOptions) {
  struct Case {
    std::vector<std::string> args;
    Action action;
  };
  const Case cases[] = {
      {{}, Action::kRun},
      {{"-install"}, Action::kInstall},
      {{"/INSTALL"}, Action::kInstall},
      {{"\\Install"}, Action::kInstall},
      {{"/uninstall", "/silent"}, Action::kUninstall},
      {{"-UnInstall"}, Action::kUninstall},
      {{"--setting", "Host"}, Action::kShowSetting},
      {{"--setting=Port=25"}, Action::kWriteSetting},
      {{"--set-admin-password"}, Action::kSetAdminPassword},
      {{"--set-user-password"}, Action::kSetUserPassword},
      {{"--data-dir", "/srv/vpas", "--respond-port", "10989"}, Action::kRun},
  };
  for (const auto& c : cases) {
    // The trace prints the argument list, so a failure shows which case broke inside the loop.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::string error;
    auto parsed = ParseCommandLine(c.args, error);
    ASSERT_TRUE(parsed.has_value()) << error;
    EXPECT_EQ(parsed->action, c.action);
  }
}

TEST(CommandLineTest, ValuesArrive) {
  std::string error;
  // This mixes inline and separate values and hits both port bounds, 1 and 65535.
  auto parsed = ParseCommandLine({"--data-dir=/d", "--run-dir", "/r", "--respond-port", "1", "--console-port=65535",
                                  "--spooler", "cups", "--cups-server", "[::1]:8631", "--setting", "Body=a=b"},
                                 error);
  ASSERT_TRUE(parsed) << error;
  EXPECT_EQ(parsed->dataDir, "/d");
  EXPECT_EQ(parsed->runDir, "/r");
  EXPECT_EQ(parsed->respondPort, 1);
  EXPECT_EQ(parsed->consolePort, 65535);
  EXPECT_EQ(parsed->spooler, "cups");
  EXPECT_EQ(parsed->cupsServer, "[::1]:8631");
  // without the option the spooler is chosen by whether a CUPS scheduler answers
  EXPECT_EQ(ParseCommandLine({}, error)->spooler, "auto");
  EXPECT_EQ(parsed->settingName, "Body");
  EXPECT_EQ(parsed->settingValue, "a=b");
}

TEST(CommandLineTest, UsageErrors) {
  // The cases cover an out-of-range, signed or trailing-junk port, a missing value, an unknown
  // spooler or switch, a bare word, conflicting actions, an empty setting name and an empty inline
  // directory.
  const std::vector<std::string> cases[] = {
      {"--respond-port", "65536"}, {"--respond-port", "-1"}, {"--console-port", "12x"}, {"--data-dir"},
      {"--spooler", "lpd"},        {"-frobnicate"},          {"stray"},                  {"-install", "-uninstall"},
      {"--setting", "=1"},         {"--data-dir="},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::string error;
    EXPECT_FALSE(ParseCommandLine(args, error).has_value());
    // Every rejected command line must also leave a message in error.
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace vpas::host
