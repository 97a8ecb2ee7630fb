// Every printed job becomes exactly one Jobs row: bursts, busy sessions, silent devices, a kill -9 and a restart.
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/server_fixture.h"
#include "tests/support/accounting_scenarios.h"

namespace vpas::testing {
namespace {

// The lines of `text` that hold every one of `parts`.
int LinesWith(const std::string& text, const std::vector<std::string>& parts) {
  int count = 0;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + begin, end - begin);
    bool all = true;
    for (const auto& part : parts) all = all && line.find(part) != std::string_view::npos;
    count += all ? 1 : 0;
    begin = end + 1;
  }
  return count;
}

// The end of a long text, enough to show why a server failed.
std::string Tail(const std::string& text, size_t length = 2000) {
  return text.size() <= length ? text : "..." + text.substr(text.size() - length);
}

// CI-sized forms of the benchmark's scenarios, each drained in seconds when
// nothing is lost:
// - burst: four waves of 2,000 one-page jobs on 5 queues that print as fast
//   as the sessions look; a single wave doubled jobs in about one run of
//   three, the later waves come while the sessions still reconcile the last;
// - snmp: the burst on 50 queues lands while a session waits for a device
//   that never answers;
// - manyqueues: the same while the polls go to a port nobody listens on, as
//   the default 161 without an agent (no answer either);
// - pagecount: a session counts a 48 MiB spool file (about 0.3 s) while 50
//   jobs pass through its queue;
// - crash: kill -9 with about half the jobs still queued (60 per queue at 0.05 s a page).
std::vector<Scenario> TestScenarios() {
  Scenario burst = BurstScenario(2000);
  burst.waves = 4;
  // 8,000 jobs take about 5 s here; the margin is for the sanitizer builds
  burst.deadline = std::chrono::seconds(80);
  Scenario manyQueues = ThroughputScenario(50, 6);
  manyQueues.name = "manyqueues";
  manyQueues.snmp = Scenario::Snmp::kRefusing;
  manyQueues.burstDuringPoll = true;
  return {burst, SilentSnmpScenario(6), manyQueues, PageCountScenario(48ull << 20), CrashScenario(300, 0.05)};
}

}  // namespace

// Names the scenario in gtest's messages instead of dumping its bytes.
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

namespace {

class ExactlyOnceTest : public ServerTest, public ::testing::WithParamInterface<Scenario> {
 protected:
  ServerPlace Place() const { return {dir_.path(), DataDir(), respondPort_, consolePort_}; }
};

TEST_P(ExactlyOnceTest, EveryJobBecomesOneRow) {
  const Scenario& scenario = GetParam();
  const ScenarioResult result = RunScenario(scenario, Place());
  ASSERT_EQ(result.error, "");
  const std::string summary = result.tally.Summary() + "\n" + scenario.name + ": " + result.wait.Describe() +
                              "\nserver stderr: " + Tail(result.serverErrors);
  EXPECT_TRUE(result.wait.drained) << summary;
  EXPECT_EQ(result.tally.lost, 0) << summary;
  EXPECT_EQ(result.tally.twice, 0) << summary;
  EXPECT_EQ(result.tally.strays, 0) << summary;
  // a restarted spooler may give out the same job numbers again, so only one server's rows must differ by id
  if (scenario.killAfter.count() == 0) {
    EXPECT_EQ(result.tally.twiceById, 0) << summary;
  }
  EXPECT_EQ(result.exitCode, 0) << "the server did not shut down cleanly\n" << summary;

  if (scenario.killAfter.count() > 0) {
    ASSERT_TRUE(result.sidePauseAccounted) << "the side queue's pause never reached the database";
    // the pause came after the start's save of the log: only a log written line by line holds it at the kill
    EXPECT_EQ(LinesWith(result.logAtKill, {"Vexlor Print Admin started"}), 1) << Tail(result.logAtKill);
    EXPECT_GE(LinesWith(result.logAtKill, {kSideQueue, "pause printer"}), 1) << Tail(result.logAtKill);
    // the restarted server adds to the log instead of replacing what the killed one wrote
    EXPECT_EQ(LinesWith(result.logAtEnd, {"Vexlor Print Admin started"}), 2) << Tail(result.logAtEnd);
    EXPECT_GE(LinesWith(result.logAtEnd, {kSideQueue, "pause printer"}), 1) << Tail(result.logAtEnd);
  }
}

INSTANTIATE_TEST_SUITE_P(ExactlyOnce, ExactlyOnceTest, ::testing::ValuesIn(TestScenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

}  // namespace
}  // namespace vpas::testing
