// vpactl's argument conversion, its parameter lists and the file of trusted servers.
#include "tools/vpactl/vpactl.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/temp_dir.h"

namespace vpas::vpactl {
namespace {

using contract::Kind;
using nlohmann::json;

// Each row is parsed on its own; a null `expected` marks input that must be refused with a
// non-empty error. CY is scaled by 10000, so "1.25" gives 12500 and a fifth decimal ("1.23456") is
// refused. "2147483648" is one past the largest I4. DATE counts days, so noon on the same day adds
// 0.5.
TEST(VpactlTest, ArgumentsConvertToTheirKindOrAreRefused) {
  const struct {
    Kind kind;
    std::string text;
    json expected;  // null: refused
  } cases[] = {
      {Kind::kI4, "-12", -12},
      {Kind::kI4, "2147483648", nullptr},
      {Kind::kI4, "12x", nullptr},
      {Kind::kI8, "100400000000", 100400000000LL},
      {Kind::kBool, "yes", true},
      {Kind::kBool, "-1", true},
      {Kind::kBool, "0", false},
      {Kind::kBool, "maybe", nullptr},
      {Kind::kBstr, "Floor 3", "Floor 3"},
      {Kind::kBstr, "\xff", nullptr},
      {Kind::kCy, "1.25", 12500},
      {Kind::kCy, "1.23456", nullptr},
      {Kind::kR8, "0.5", 0.5},
      {Kind::kDate, "2026-12-13", 46369.0},
      {Kind::kDate, "2026-12-13 12:00", 46369.5},
      {Kind::kDate, "2026-13-01", nullptr},
      {Kind::kVariant, "7", 7},
      {Kind::kVariant, "plain text", "plain text"},
  };
  for (const auto& c : cases) {
    // Names the kind and text in any failure message, since one test covers every row.
    SCOPED_TRACE(std::string(contract::KindName(c.kind)) + " " + c.text);
    std::string error;
    auto value = ParseArgument(c.kind, c.text, error);
    if (c.expected.is_null()) {
      EXPECT_FALSE(value);
      EXPECT_FALSE(error.empty());
    } else {
      ASSERT_TRUE(value) << error;
      EXPECT_EQ(*value, c.expected);
    }
  }
}

// SetPaperCost takes six arguments. The two CY texts become 1500 ("0.15") and 3000 ("0.3") after
// scaling by 10000.
TEST(VpactlTest, ParamsFollowTheMethodsRow) {
  const contract::Method* method = contract::FindMethod("SetPaperCost");
  ASSERT_NE(method, nullptr);
  std::string error;
  auto params = BuildParams(*method, {"Floor 3", "Laser", "9", "0.15", "0.3", "false"}, error);
  ASSERT_TRUE(params) << error;
  EXPECT_EQ(*params, json::array({"Floor 3", "Laser", 9, 1500, 3000, false}));
  // The count is checked before any conversion, and the message gives both numbers.
  EXPECT_FALSE(BuildParams(*method, {"Floor 3"}, error));
  EXPECT_NE(error.find("takes 6 arguments, 1 given"), std::string::npos) << error;
  // Arguments are numbered from 1 in the message and named as Name:Kind, so "A4" failing as an
  // integer names argument 3.
  EXPECT_FALSE(BuildParams(*method, {"Floor 3", "Laser", "A4", "0.15", "0.3", "false"}, error));
  EXPECT_NE(error.find("argument 3 (PaperIndex:I4)"), std::string::npos) << error;
}

// A second Trust for "srv:211" must replace its entry, not add one, and must leave "other:211" as
// it was.
TEST(VpactlTest, KnownServersKeepOneFingerprintPerServer) {
  vpas::testing::TempDir dir("vpactl");
  KnownServers known(dir / "config/vpactl/known_servers");
  EXPECT_EQ(known.Find("srv:211"), "");
  ASSERT_TRUE(known.Trust("srv:211", "AA:BB"));
  ASSERT_TRUE(known.Trust("other:211", "CC:DD"));
  ASSERT_TRUE(known.Trust("srv:211", "EE:FF"));
  EXPECT_EQ(known.Find("srv:211"), "EE:FF");
  EXPECT_EQ(known.Find("other:211"), "CC:DD");
}

// No server runs here, so exit code 2 rather than 3 shows that each of these is rejected before
// any connection. Port 70000 is above 65535, and 4294967296 is one past the largest unsigned
// 32-bit value.
TEST(VpactlTest, UsageErrorsExitWithTwo) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--port", "70000", "methods"}, {"frobnicate"}, {"call"}, {"call", "NoSuchMethod"},
           {"call", "SetPJLPort", "many", "args"}, {"events"}, {"printers", "Laser"}, {"users", "ann"}, {"jobs"},
           {"jobs", "Laser", "extra"}, {"pause", "Laser"}, {"resume", "Laser", "12x"},
           {"cancel", "Laser", "4294967296"}}) {
    std::istringstream in;
    std::ostringstream out, err;
    EXPECT_EQ(vpactl::Run(args, in, out, err), kExitUsage);
    EXPECT_FALSE(err.str().empty());
  }
}

// Covers a missing or unknown --by, --from without --to, a date not in ISO form, a repeated --by,
// and an unknown option.
TEST(VpactlTest, StatsNeedsAKindAndBothDatesOrNeither) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"stats"}, {"stats", "--by", "computer"}, {"stats", "--by", "user", "--from", "2024-01-01"},
           {"stats", "--by", "user", "--from", "2024-01-01", "--to", "31.01.2024"},
           {"stats", "--by", "user", "--by", "group"}, {"stats", "--by"}, {"stats", "--what", "user"}}) {
    std::istringstream in;
    std::ostringstream out, err;
    EXPECT_EQ(vpactl::Run(args, in, out, err), kExitUsage);
    EXPECT_FALSE(err.str().empty());
  }
}

}  // namespace
}  // namespace vpas::vpactl
