// The test scheduler itself: queues, printing to a socket sink, job history and spool files kept
// across a restart and a crash, operations that need no authentication, the filters under its directories.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/cupsd.h"
#include "tests/support/temp_dir.h"

namespace vpas::testing {
namespace {

using ::testing::HasSubstr;

class CupsdFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP inside SetUp skips the test body as well, so every test below runs only where
    // TestCupsd::Unavailable gives an empty reason.
    if (std::string why = TestCupsd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    std::string error;
    // A fatal assertion in SetUp ends the test before its body runs, so no test body runs against
    // a scheduler that failed to start.
    ASSERT_TRUE(cupsd_.Start(&error)) << error;
  }

  // Prints through lp and returns the job id from "request id is QUEUE-ID (1 file(s))", 0 on failure.
  int Print(const std::vector<std::string>& args) {
    std::string output;
    // The job id comes from lp's output, for example "request id is raw1-7 (1 file(s))" gives 7;
    // the greedy \S+ backs up to the last dash, so "my-q-12 " still gives 12.
    const int status = cupsd_.RunLp(args, &output);
    std::smatch match;
    if (status != 0 || !std::regex_search(output, match, std::regex(R"(request id is \S+-(\d+) )"))) {
      // The failure is recorded without aborting, and 0 is returned so each caller's ASSERT_GT(id,
      // 0) stops the test.
      ADD_FAILURE() << "lp failed (" << status << "): " << output << cupsd_.ErrorLog();
      return 0;
    }
    return std::stoi(match[1]);
  }

  // Every call rewrites the same document.txt, so a path returned here holds only the text of the
  // latest call.
  std::string Document(const std::string& text) {
    const std::string path = files_ / "document.txt";
    WriteFileText(path, text);
    return path;
  }

  std::string CompletedByLpstat() {
    std::string output;
    // The check is non-fatal, so the listing is still returned and the caller's HasSubstr check
    // shows what lpstat printed.
    EXPECT_EQ(cupsd_.RunTool(kLpstat, {"-h", cupsd_.Host(), "-W", "completed", "-o"}, &output), 0) << output;
    return output;
  }

  TestCupsd cupsd_;
  TempDir files_{"cupsd-files"};
};

TEST_F(CupsdFixtureTest, PrintsToTheSinkAndKeepsTheHistoryAcrossRestartAndCrash) {
  SocketSink sink;
  std::string output;
  ASSERT_TRUE(cupsd_.AddRawQueue("raw1", sink.Uri(), &output)) << output << cupsd_.ErrorLog();
  const std::string text = "hello from the test\n";
  const int id = Print({"-d", "raw1", "-U", "ann", "-t", "title", "-n", "2", Document(text)});
  ASSERT_GT(id, 0);

  // the socket backend makes the copies of a raw job itself, in one connection
  ASSERT_TRUE(sink.WaitForDocuments(1)) << cupsd_.ErrorLog();
  EXPECT_EQ(sink.Contents().front(), text + text);
  ASSERT_TRUE(cupsd_.WaitForJobState(id, IPP_JSTATE_COMPLETED)) << cupsd_.ErrorLog();
  const CupsJob job = cupsd_.Job(id);
  EXPECT_EQ(job.printer, "raw1");
  EXPECT_EQ(job.user, "ann");
  EXPECT_EQ(job.title, "title");
  EXPECT_THAT(CompletedByLpstat(), HasSubstr("raw1-" + std::to_string(id)));
  // The spool file holds one copy of the text, although the sink received two.
  EXPECT_EQ(ReadFileText(cupsd_.SpoolFile(id)), text);

  std::string error;
  // A clean restart must keep completed jobs in both the scheduler's job data and lpstat's
  // completed list.
  ASSERT_TRUE(cupsd_.Restart(&error)) << error;
  EXPECT_EQ(cupsd_.Job(id).state, IPP_JSTATE_COMPLETED);
  EXPECT_THAT(CompletedByLpstat(), HasSubstr("raw1-" + std::to_string(id)));

  cupsd_.Kill();
  EXPECT_FALSE(cupsd_.Answers());
  ASSERT_TRUE(cupsd_.Start(&error)) << error;
  EXPECT_EQ(cupsd_.Job(id).state, IPP_JSTATE_COMPLETED);
  const int second = Print({"-d", "raw1", Document("after the crash\n")});
  // After the crash, job numbers continue above the first job's id rather than starting over.
  ASSERT_GT(second, id);
  ASSERT_TRUE(sink.WaitForDocuments(2)) << cupsd_.ErrorLog();
  EXPECT_EQ(sink.Contents().back(), "after the crash\n");
  EXPECT_TRUE(cupsd_.WaitForJobState(second, IPP_JSTATE_COMPLETED)) << cupsd_.ErrorLog();
}

TEST_F(CupsdFixtureTest, AHeldSinkKeepsTheJobProcessingUntilReleased) {
  SocketSink sink;
  sink.Hold(true);
  ASSERT_TRUE(cupsd_.AddRawQueue("held", sink.Uri()));
  const int id = Print({"-d", "held", Document("wait for me\n")});
  ASSERT_GT(id, 0);
  ASSERT_TRUE(sink.WaitForConnections(1)) << cupsd_.ErrorLog();
  // The sink accepted the connection but is held, so the job stays processing and no document has
  // arrived yet.
  EXPECT_EQ(cupsd_.Job(id).state, IPP_JSTATE_PROCESSING);
  EXPECT_EQ(sink.Documents(), 0u);

  sink.Hold(false);
  ASSERT_TRUE(sink.WaitForDocuments(1)) << cupsd_.ErrorLog();
  EXPECT_EQ(sink.Contents().front(), "wait for me\n");
  EXPECT_TRUE(cupsd_.WaitForJobState(id, IPP_JSTATE_COMPLETED)) << cupsd_.ErrorLog();
}

// Whether a backend for this device URI runs (a backend's argv[0] is its device URI).
bool BackendRunning(const std::string& uri) {
  // With an error_code, an unreadable /proc gives an empty iteration and the function returns
  // false instead of throwing.
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    if (ReadFileText(entry.path().string() + "/cmdline").rfind(uri + '\0', 0) == 0) return true;
  }
  return false;
}

TEST_F(CupsdFixtureTest, ACrashMidJobLeavesNoBackendAndTheRestartedSchedulerPrintsTheJobAgain) {
  SocketSink sink;
  sink.Hold(true);
  ASSERT_TRUE(cupsd_.AddRawQueue("crash", sink.Uri()));
  const int id = Print({"-d", "crash", Document("interrupted\n")});
  ASSERT_GT(id, 0);
  ASSERT_TRUE(sink.WaitForConnections(1)) << cupsd_.ErrorLog();
  EXPECT_TRUE(BackendRunning(sink.Uri()));

  cupsd_.Kill();
  // The check comes right after Kill returns: the backend must already be gone, not merely going.
  EXPECT_FALSE(BackendRunning(sink.Uri()));
  std::string error;
  ASSERT_TRUE(cupsd_.Start(&error)) << error;
  // The restarted scheduler sends the interrupted job again, which shows up as a second connection
  // to the sink.
  ASSERT_TRUE(sink.WaitForConnections(2)) << cupsd_.ErrorLog();
  EXPECT_EQ(cupsd_.Job(id).state, IPP_JSTATE_PROCESSING);
  // the dead backend's connection had the whole document before it closed, so the job prints twice
  sink.Hold(false);
  ASSERT_TRUE(sink.WaitForDocuments(2)) << cupsd_.ErrorLog();
  EXPECT_EQ(sink.Contents(), std::vector<std::string>(2, "interrupted\n"));
  EXPECT_TRUE(cupsd_.WaitForJobState(id, IPP_JSTATE_COMPLETED)) << cupsd_.ErrorLog();
}

TEST_F(CupsdFixtureTest, ARestartOnATakenPortFailsInsteadOfRunningDeaf) {
  cupsd_.Stop();
  // SOCK_CLOEXEC keeps processes started later from inheriting the socket, so closing it here
  // really frees the port for the next Start.
  const int squatter = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(cupsd_.Port());
  ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(squatter, 4), 0);
  std::string error;
  EXPECT_FALSE(cupsd_.Start(&error));
  // Start must report the taken port and leave no scheduler running that cannot accept
  // connections.
  EXPECT_THAT(error, HasSubstr("could not listen"));
  EXPECT_FALSE(cupsd_.Running());

  ::close(squatter);
  ASSERT_TRUE(cupsd_.Start(&error)) << error;
  EXPECT_TRUE(cupsd_.Answers());
}

TEST_F(CupsdFixtureTest, AdministrativeOperationsNeedNoAuthentication) {
  SocketSink sink;
  ASSERT_TRUE(cupsd_.AddRawQueue("admin", sink.Uri()));
  const std::string host = cupsd_.Host();
  std::string output;
  // a paused queue keeps the job pending; resuming prints it
  ASSERT_EQ(cupsd_.RunTool("/usr/sbin/cupsdisable", {"-h", host, "admin"}, &output), 0) << output;
  const int id = Print({"-d", "admin", "-U", "bob", Document("paused\n")});
  ASSERT_GT(id, 0);
  EXPECT_EQ(cupsd_.Job(id).state, IPP_JSTATE_PENDING);
  ASSERT_EQ(cupsd_.RunTool("/usr/sbin/cupsenable", {"-h", host, "admin"}, &output), 0) << output;
  ASSERT_TRUE(cupsd_.WaitForJobState(id, IPP_JSTATE_COMPLETED)) << cupsd_.ErrorLog();

  // Cancel-Job of another user's job, then Purge-Jobs empties the history
  ASSERT_EQ(cupsd_.RunTool("/usr/sbin/cupsdisable", {"-h", host, "admin"}, &output), 0) << output;
  const int cancelled = Print({"-d", "admin", "-U", "carol", Document("never printed\n")});
  ASSERT_GT(cancelled, 0);
  // Carol's job is cancelled without authentication and with no user given.
  ASSERT_EQ(cupsd_.RunTool("/usr/bin/cancel", {"-h", host, std::to_string(cancelled)}, &output), 0) << output;
  EXPECT_TRUE(cupsd_.WaitForJobState(cancelled, IPP_JSTATE_CANCELED));
  // With -a and -x, every job is cancelled and the history is purged, so Jobs("all") must come
  // back empty.
  ASSERT_EQ(cupsd_.RunTool("/usr/bin/cancel", {"-h", host, "-a", "-x"}, &output), 0) << output;
  EXPECT_TRUE(cupsd_.Jobs("all").empty());

  EXPECT_TRUE(cupsd_.DeleteQueue("admin", &output)) << output;
  // Deleting the queue must also remove its PPD under the server root.
  EXPECT_FALSE(std::filesystem::exists(cupsd_.ServerRoot() + "/ppd/admin.ppd"));
  EXPECT_NE(cupsd_.RunLp({"-d", "admin", Document("no queue\n")}), 0);
}

TEST_F(CupsdFixtureTest, PostScriptQueueRunsTheFilters) {
  SocketSink sink;
  std::string output;
  // The test skips when the system has no generic PostScript driver to build the queue from.
  if (!cupsd_.AddPostScriptQueue("ps", sink.Uri(), &output)) GTEST_SKIP() << "no generic PostScript driver";
  const int id = Print({"-d", "ps", Document("text through the filters\n")});
  ASSERT_GT(id, 0);
  // The filters convert the text first, so this wait is longer than the raw queues' default.
  ASSERT_TRUE(sink.WaitForDocuments(1, 60s)) << cupsd_.ErrorLog();
  // A prefix test: the filters must have turned the plain text into PostScript before it reached
  // the sink.
  EXPECT_EQ(sink.Contents().front().rfind("%!PS", 0), 0u);
  EXPECT_TRUE(cupsd_.WaitForJobState(id, IPP_JSTATE_COMPLETED)) << cupsd_.ErrorLog();
}

}  // namespace
}  // namespace vpas::testing
