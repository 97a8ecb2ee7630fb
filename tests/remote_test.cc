// The remote interface through the real server: logon, two consoles at once, the pinned certificate, garbage on the console port, vpactl.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "shared/client/vpacs_client.h"
#include "tests/server_fixture.h"
#include "tests/support/sim_inbox.h"

namespace vpas::testing {
namespace {

using nlohmann::json;

// Each test gets a running server whose administrator password is "secret" and whose console
// certificate fingerprint is known. Both are set up by vpas runs before the server starts.
// TearDown stops the server unless a test already did.
class RemoteTest : public ServerTest {
 protected:
  void SetUp() override {
    // The password goes in on standard input as the line "secret"; every Console() logon and every
    // vpactl run below sends the same text.
    ASSERT_EQ(RunToEnd({"--set-admin-password"}, nullptr, nullptr, "secret\n"), 0);
    std::string out;
    ASSERT_EQ(RunToEnd({"--fingerprint"}, &out), 0);
    // rfind starting at position 0 can only match at the start, so this asserts that the output
    // begins with "SHA256 ".
    ASSERT_EQ(out.rfind("SHA256 ", 0), 0u) << out;
    // Drops the seven characters of "SHA256 " and everything from the first newline on: "SHA256
    // AB:CD\n" gives "AB:CD". Without a newline, find gives npos and the rest of the text is kept.
    fingerprint_ = out.substr(7, out.find('\n') - 7);
    StartAndWaitReady(server_);
  }
  void TearDown() override {
    // Running() avoids sending ShutDown to a server that a test already stopped, where the
    // exchange in ShutDown would fail and so fail the test.
    if (server_ && server_->Running()) ShutDown(*server_);
  }

  std::string SocketPath() const { return DataDir() + "/run/vpas.sock"; }

  // A console over TLS (pinned) or the local socket, logged on as administrator.
  std::unique_ptr<client::VpacsClient> Console(bool local) {
    auto console = std::make_unique<client::VpacsClient>();
    std::string error;
    // The TLS path pins the fingerprint read in SetUp; the local path uses the socket under the
    // data directory.
    bool connected = local ? console->ConnectLocal(SocketPath(), error)
                           : console->ConnectTls("127.0.0.1", consolePort_, fingerprint_, error);
    EXPECT_TRUE(connected) << error;
    // A failed connection is already reported by EXPECT_TRUE; callers get nullptr and check for it
    // with ASSERT_TRUE.
    if (!connected) return nullptr;
    client::CallResult logon = console->Call("TranslatePW", json::array({"secret"}));
    // A refused logon is reported but the console is still returned, so the calls made on it
    // afterwards show the failure too.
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
  // Connected but never logged on.
  ASSERT_TRUE(stranger.ConnectLocal(SocketPath(), error)) << error;
  // Before logon, GetPJLPort is refused with kLogonRequired, GetDisconnectFlag answers false, and
  // a wrong password gives a return of -1 instead of an error.
  EXPECT_EQ(stranger.Call("GetPJLPort").errorCode, wire::kLogonRequired);
  EXPECT_EQ(stranger.Call("GetDisconnectFlag").result.value("return", true), false);
  EXPECT_EQ(stranger.Call("TranslatePW", json::array({"nope"})).result.value("return", 0), -1);

  // Both consoles are logged on before the two calls below, so the events counted afterwards arise
  // while each of them is connected.
  auto tls = Console(false);
  auto local = Console(true);
  ASSERT_TRUE(tls && local);
  EXPECT_EQ(tls->Call("UpdateClients", json::array({1, "PC1"})).errorCode, 0);
  // SetRuleDetails returns true when it stored the rule; only its success matters here.
  EXPECT_EQ(local->Call("SetRuleDetails", json::array({-1, "No PDFs", "", "", "", ".pdf", "", "", "", 1.0, "", ""}))
                .result.value("return", false),
            true);
  // The same arguments for every GetNewEvent call.
  const json passed = json::array({0, "", "", "", ""});
  // Each console drains its own event list: up to five calls, stopping at the first return of
  // false. An extra event would show as a third code, and a missing one as a shorter list.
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
  // Both consoles read each event, yet exactly one row per code with PrinterID -1 is stored, so
  // delivering an event to several consoles does not store it twice.
  EXPECT_EQ(Events(12), 1);
  EXPECT_EQ(Events(47), 1);
}

TEST_F(RemoteTest, AChangedCertificateIsRefusedAndGarbageHarmsNoOtherConsole) {
  client::VpacsClient console;
  std::string error;
  // Keeps the shape of the real fingerprint but replaces its first three characters with "00:", so
  // the pin check has to compare the value itself.
  const std::string other = "00:" + fingerprint_.substr(3);
  EXPECT_FALSE(console.ConnectTls("127.0.0.1", consolePort_, other, error));
  // The refusal names the fingerprint the server really presented.
  EXPECT_NE(error.find(fingerprint_), std::string::npos) << error;

  // A logged-on console opened before the bad peers arrive, to show afterwards that they left it
  // working.
  auto good = Console(false);
  ASSERT_TRUE(good);
  // a peer that speaks no TLS, and one that closes in the middle of a handshake
  EXPECT_TRUE(Exchange(consolePort_, "GET / HTTP/1.1\r\n\r\n\x16\x03\x01garbage", 300ms).has_value());
  EXPECT_TRUE(Exchange(consolePort_, std::string("\x16\x03\x01\x02\x00", 5), 50ms).has_value());
  // The earlier console still answers, both by method name and by numeric dispatch id. An unknown
  // id gives kMethodNotFound rather than ending the session.
  EXPECT_EQ(good->Call("GetPJLPort").result.value("return", 0), 9100);
  EXPECT_EQ(good->Call(367).result.value("return", 0), 9100);  // GetPJLPort by its dispatch id
  EXPECT_EQ(good->Call(1).errorCode, wire::kMethodNotFound);
  // The respond port still answers as well.
  EXPECT_TRUE(Ready());
}

TEST_F(RemoteTest, VpactlCallsAMethodAndListsTheTable) {
  std::string out, err;
  // SetPJLPort goes over the local socket and GetPJLPort over pinned TLS, so the value 9101 is
  // seen through a second, separate connection.
  ChildProcess call(VPACTL_BINARY, {"--socket", SocketPath(), "--password-stdin", "call", "SetPJLPort", "9101"},
                    dir_.path(), "secret\n");
  ASSERT_EQ(call.Wait(30s), 0) << call.Stderr();
  ChildProcess get(VPACTL_BINARY,
                   {"--port", std::to_string(consolePort_), "--server", "127.0.0.1", "--fingerprint", fingerprint_,
                    "--password-stdin", "call", "GetPJLPort"},
                   dir_.path(), "secret\n");
  ASSERT_EQ(get.Wait(30s), 0) << get.Stderr();
  // vpactl prints the call's JSON result on stdout.
  EXPECT_EQ(json::parse(get.Stdout()), (json{{"return", 9101}}));

  ChildProcess wrong(VPACTL_BINARY, {"--socket", SocketPath(), "--password-stdin", "call", "GetPJLPort"},
                     dir_.path(), "guess\n");
  // A wrong password and, below, an unpinned server both end with exit code 3.
  EXPECT_EQ(wrong.Wait(30s), 3);
  // known-servers names a file in the temp directory that this test never writes, so no
  // fingerprint is pinned for the server.
  ChildProcess untrusted(VPACTL_BINARY,
                         {"--port", std::to_string(consolePort_), "--server", "127.0.0.1", "--known-servers",
                          dir_ / "known", "--password-stdin", "call", "GetPJLPort"},
                         dir_.path(), "secret\n");
  EXPECT_EQ(untrusted.Wait(30s), 3);
  // The refusal prints the server's fingerprint so that it can be checked and pinned.
  EXPECT_NE(untrusted.Stderr().find(fingerprint_), std::string::npos) << untrusted.Stderr();

  // methods is given no socket, port or password. Each line of its table holds an id, a tab, then
  // the method's signature with its return type.
  ChildProcess methods(VPACTL_BINARY, {"methods"}, dir_.path());
  ASSERT_EQ(methods.Wait(30s), 0);
  EXPECT_NE(methods.Stdout().find("303\tGetPrnCount() -> I4"), std::string::npos);
}

// vpactl's shortcuts over a simulated queue whose jobs wait: nothing prints before 1000 s.
class VpactlShortcutsTest : public RemoteTest {
 protected:
  // One vpactl run: its exit code (-1 when it did not end within 30 s), stdout and stderr.
  struct Outcome {
    int code;
    std::string out;
    std::string err;
  };

  // printers.ini is written before RemoteTest::SetUp starts the server, so the simulated spooler
  // has both queues from its first start. StartDelay=1000 keeps every job queued for the whole
  // test.
  void SetUp() override {
    std::filesystem::create_directories(DataDir() + "/sim");
    WriteFileText(DataDir() + "/sim/printers.ini",
                  "[Laser]\nPort=IP_127.0.0.1\nStartDelay=1000\n[Colour]\nPort=IP_127.0.0.2\nStartDelay=1000\n");
    RemoteTest::SetUp();
  }

  Outcome Vpactl(std::vector<std::string> args) {
    // Every run goes through the local socket and sends the password on standard input.
    args.insert(args.begin(), {"--socket", SocketPath(), "--password-stdin"});
    ChildProcess vpactl(VPACTL_BINARY, args, dir_.path(), "secret\n");
    const int code = vpactl.Wait(30s).value_or(-1);
    return {code, vpactl.Stdout(), vpactl.Stderr()};
  }

  // Tab-separated lines, each split into its cells.
  static std::vector<std::vector<std::string>> Rows(const std::string& text) {
    // An empty line gives an empty row. Empty cells in the middle survive ("a\t\tb" gives {"a",
    // "", "b"}), but getline yields no cell after a trailing tab, so "a\t" gives {"a"}.
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> cells;
      std::istringstream fields(line);
      for (std::string cell; std::getline(fields, cell, '\t');) cells.push_back(cell);
      rows.push_back(cells);
    }
    return rows;
  }

  // The `column` of the row of `jobs` whose document is `document`; "<none>" without one.
  static std::string JobCell(const std::vector<std::vector<std::string>>& jobs, const std::string& document,
                             std::size_t column) {
    for (const auto& row : jobs) {
      // Column 2 holds the document, as the jobs header shows. The size check skips rows too short
      // for the column, such as one whose trailing cells were empty. The first match wins.
      if (row.size() > column && row[2] == document) return row[column];
    }
    return "<none>";
  }
};

TEST_F(VpactlShortcutsTest, ListsPrintersAndJobsAndPausesAJobByItsId) {
  auto console = Console(true);
  ASSERT_TRUE(console);
  // Waits until the server lists both queues from printers.ini before any job is dropped.
  ASSERT_TRUE(WaitFor([&] { return console->Call("GetPrnCount").result.value("return", 0) == 2; }, 20s));
  // The report carries Hold=1 and shows as Paused below; the memo has no hold.
  DropInboxJob(DataDir() + "/sim/inbox/Laser", dir_.path(), "report.prn", "data",
               "[Job]\nUser=ann\nMachine=PC7\nDocument=Report.docx\nTotalPages=3\nHold=1\n");
  DropInboxJob(DataDir() + "/sim/inbox/Laser", dir_.path(), "memo.prn", "data",
               "[Job]\nUser=bob\nMachine=PC2\nDocument=Memo\nTotalPages=1\n");

  Outcome printers;
  // vpactl runs again until the count text appears, because dropped jobs reach the queue some time
  // later; on failure the last output is printed.
  ASSERT_TRUE(WaitFor(
      [&] {
        printers = Vpactl({"printers"});
        return printers.out.find("2 document(s) in queue") != std::string::npos;
      },
      20s))
      << printers.out << printers.err;
  EXPECT_EQ(printers.code, 0);
  const auto printerRows = Rows(printers.out);
  // A header row plus one row per queue.
  ASSERT_EQ(printerRows.size(), 3u) << printers.out;
  EXPECT_EQ(printerRows[0], (std::vector<std::string>{"position", "name", "group", "started", "status", "queue"}));
  for (std::size_t i = 1; i < printerRows.size(); ++i) {
    ASSERT_EQ(printerRows[i].size(), 6u) << printers.out;
    // Positions are zero-based: row 1 holds position 0.
    EXPECT_EQ(printerRows[i][0], std::to_string(i - 1));
    EXPECT_EQ(printerRows[i][3], "yes");
  }

  Outcome jobs = Vpactl({"jobs", "Laser"});
  ASSERT_EQ(jobs.code, 0) << jobs.err;
  auto jobRows = Rows(jobs.out);
  ASSERT_EQ(jobRows.size(), 3u) << jobs.out;
  EXPECT_EQ(jobRows[0], (std::vector<std::string>{"slot", "job id", "document", "owner", "computer", "status",
                                                  "submitted", "pages", "size", "paper", "color", "copies"}));
  // Indices follow the header: 1 job id, 3 owner, 4 computer, 5 status, 7 pages. The memo's status
  // is empty while it just waits.
  EXPECT_EQ(JobCell(jobRows, "Report.docx", 3), "ann");
  EXPECT_EQ(JobCell(jobRows, "Report.docx", 7), "3");
  EXPECT_EQ(JobCell(jobRows, "Report.docx", 5), "Paused");
  EXPECT_EQ(JobCell(jobRows, "Memo", 4), "PC2");
  EXPECT_EQ(JobCell(jobRows, "Memo", 5), "");
  // The memo's id comes from the listing, so the commands below address the number the server gave
  // the job.
  const std::string memoId = JobCell(jobRows, "Memo", 1);

  // the memo paused and resumed by its id (the queue named in any case); the held report stays as it is
  for (const auto& [action, status] : {std::pair{"pause", "Paused"}, std::pair{"resume", ""}}) {
    // Labels any failure in this pass with its action.
    SCOPED_TRACE(action);
    const Outcome done = Vpactl({action, "LASER", memoId});
    EXPECT_EQ(done.code, 0) << done.err;
    EXPECT_EQ(done.out, "ok\n");
    // The listing is polled rather than read once, so the check does not depend on how soon the
    // change appears after vpactl prints "ok".
    EXPECT_TRUE(WaitFor(
        [&] {
          jobs = Vpactl({"jobs", "Laser"});
          return JobCell(Rows(jobs.out), "Memo", 5) == status;
        },
        20s))
        << jobs.out;
    // The report stays paused by its own hold through both the memo's pause and its resume.
    EXPECT_EQ(JobCell(Rows(jobs.out), "Report.docx", 5), "Paused");
  }

  // Exit code 1 for an unknown printer or job, and 2 for arguments that do not parse, such as a
  // job id that is not a number. Each failure writes its message to stderr and nothing to stdout.
  const struct {
    std::vector<std::string> args;
    int code;
    const char* message;
  } failures[] = {
      {{"jobs", "Nowhere"}, 1, "no printer is named \"Nowhere\""},
      {{"cancel", "Nowhere", memoId}, 1, "no printer is named \"Nowhere\""},
      {{"pause", "Laser", "999999"}, 1, "no job 999999 in the queue of \"Laser\""},
      {{"resume", "Laser", "memo"}, 2, "needs the name of a printer and a job id"},
  };
  for (const auto& f : failures) {
    const Outcome failed = Vpactl(f.args);
    EXPECT_EQ(failed.code, f.code) << f.args[0] << " " << f.args[1];
    EXPECT_NE(failed.err.find(f.message), std::string::npos) << failed.err;
    EXPECT_EQ(failed.out, "");
  }
  // None of the failed commands removed a job: the header and two job rows remain.
  EXPECT_EQ(Rows(Vpactl({"jobs", "Laser"}).out).size(), 3u);
}



// The row count of a dataset read to its end over its own connection; -1 when the stream failed.
long StreamedRows(client::VpacsClient& console, const std::string& dataset, const json& params) {
  std::string error;
  auto stream = console.OpenDataset(dataset, params, error);
  if (!stream) return -1;
  long rows = 0;
  json chunk;
  while (stream->Next(chunk)) rows += static_cast<long>(chunk.size());
  return stream->Result().errorCode == 0 ? rows : -1;
}

// One queue that prints at once, so its jobs are accounted while the test runs.
class StatisticsTest : public VpactlShortcutsTest {
 protected:
  // Calls RemoteTest::SetUp directly, skipping VpactlShortcutsTest::SetUp and its delayed queues;
  // only Vpactl, Rows and Outcome are inherited.
  void SetUp() override {
    std::filesystem::create_directories(DataDir() + "/sim");
    WriteFileText(DataDir() + "/sim/printers.ini", "[Laser]\nPort=IP_127.0.0.1\nStartDelay=0\nSecondsPerPage=0.01\n");
    RemoteTest::SetUp();
  }
};

TEST_F(StatisticsTest, StatisticsAndUsersWhileTwoConsolesStreamAndJobsAreAccounted) {
  const std::string inbox = DataDir() + "/sim/inbox/Laser";
  const std::string db = DataDir() + "/db.sqlite";
  // Even i go to ann and odd i to bob: three jobs of 2 pages each per user, or 6 pages per user,
  // as the stats rows check.
  for (int i = 0; i < 6; ++i) {
    DropInboxJob(inbox, dir_.path(), "first" + std::to_string(i) + ".prn", "data",
                 std::string("[Job]\nUser=") + (i % 2 == 0 ? "ann" : "bob") + "\nDocument=Doc" + std::to_string(i) +
                     "\nTotalPages=2\n");
  }
  // Six Jobs rows mean all six dropped jobs were accounted before anything is read.
  ASSERT_TRUE(WaitFor([&] { return CountRows(db, "select count(*) from Jobs") == 6; }, 60s));

  const Outcome stats = Vpactl({"stats", "--by", "user"});
  ASSERT_EQ(stats.code, 0) << stats.err;
  const auto statRows = Rows(stats.out);
  // A header row plus one row each for ann and bob.
  ASSERT_EQ(statRows.size(), 3u) << stats.out;
  EXPECT_EQ(statRows[0], (std::vector<std::string>{"user", "pages", "cost"}));
  for (std::size_t row = 1; row < 3; ++row) EXPECT_EQ(statRows[row].at(1), "6") << stats.out;
  const Outcome users = Vpactl({"users"});
  ASSERT_EQ(users.code, 0) << users.err;
  EXPECT_NE(users.out.find("ann\t"), std::string::npos) << users.out;
  EXPECT_NE(users.out.find("bob\t"), std::string::npos) << users.out;

  // two consoles read the job list over and over while new jobs are accounted: every job once
  auto first = Console(true);
  auto second = Console(false);
  ASSERT_TRUE(first && second);
  // dropping stays true until the 26 rows exist. Each reader also finishes at least two streams,
  // so both readers read while jobs are being accounted.
  std::atomic<bool> dropping{true};
  std::atomic<int> failedStreams{0};
  auto reader = [&](client::VpacsClient& console) {
    int streams = 0;
    while (dropping || streams < 2) {
      // Six jobs were accounted before the readers start, so a stream that fails or returns fewer
      // than six rows counts as a failure.
      if (StreamedRows(console, "dqrySearch", json::array({-1, -1, ""})) < 6) ++failedStreams;
      ++streams;
    }
  };
  std::thread one([&] { reader(*first); });
  std::thread two([&] { reader(*second); });
  // Twenty more jobs for cat: 6 + 20 = 26 rows once all of them are accounted.
  for (int i = 0; i < 20; ++i) {
    DropInboxJob(inbox, dir_.path(), "more" + std::to_string(i) + ".prn", "data",
                 "[Job]\nUser=cat\nDocument=More" + std::to_string(i) + "\nTotalPages=1\n");
  }
  const bool accounted = WaitFor([&] { return CountRows(db, "select count(*) from Jobs") >= 26; }, 60s);
  // The readers are stopped and joined before ASSERT_TRUE can return from the test; leaving with
  // joinable threads would call std::terminate.
  dropping = false;
  one.join();
  two.join();
  ASSERT_TRUE(accounted);
  EXPECT_EQ(failedStreams, 0);
  // The pause gives a late extra row time to appear; exactly 26 then means one row per job.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(CountRows(db, "select count(*) from Jobs"), 26);
}

// Three queues, the first paused so its jobs stay; pictures may take two seconds.
class PrinterAdministrationTest : public RemoteTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(DataDir() + "/sim");
    // Alpha is paused (Status=1) with a long start delay, so its jobs stay queued; Beta and Gamma
    // are there to be counted and removed.
    WriteFileText(DataDir() + "/sim/printers.ini",
                  "[Alpha]\nPort=IP_127.0.0.1\nStatus=1\nStartDelay=3600\n"
                  "[Beta]\nPort=IP_127.0.0.2\n[Gamma]\nPort=IP_127.0.0.3\n");
    // The two-second picture limit is stored by a separate vpas run before the server starts.
    ASSERT_EQ(RunToEnd({"--setting", "PictureTimeLimit=2"}), 0);
    RemoteTest::SetUp();
  }

  // Returns the call's "return" value, or a null json when it has none. A failed call is reported
  // but still returns, so the comparison after it fails as well.
  static json Return(client::VpacsClient& console, const std::string& method, json params = json::array()) {
    const client::CallResult result = console.Call(method, params);
    EXPECT_TRUE(result.ok()) << method << ": " << result.errorMessage;
    return result.result.value("return", json());
  }
};

TEST_F(PrinterAdministrationTest, AHostileSpoolFileCannotHoldTheServerAndRemovalsMoveLaterPrinters) {
  auto console = Console(true);
  auto other = Console(false);
  ASSERT_TRUE(console && other);
  // Alpha is at position 0; third records whichever name holds position 2 now, for comparison
  // after a removal.
  ASSERT_TRUE(WaitFor([&] { return Return(*console, "GetPrnCount") == 3; }, 20s));
  ASSERT_EQ(Return(*console, "GetPrnName", {0}), "Alpha");
  const std::string third = Return(*console, "GetPrnName", {2});

  DropInboxJob(DataDir() + "/sim/inbox/Alpha", dir_.path(), "loop.prn", "%!PS-Adobe-3.0\n%%BeginProlog\n%%EndProlog\n{ } loop\n",
               "[Job]\nUser=ann\nDocument=Loop\nDatatype=RAW\nTotalPages=1\n");
  // Each job is awaited before the next is dropped, so the loop job is in slot 1 and the cut job
  // in slot 2; job slots here count from 1.
  ASSERT_TRUE(WaitFor([&] { return Return(*console, "GetJobsCount", {0}) == 1; }, 20s));
  DropInboxJob(DataDir() + "/sim/inbox/Alpha", dir_.path(), "cut.prn", std::string("\x01\x00\x01\x00\x10\x00\x00\x00", 8),
               "[Job]\nUser=bob\nDocument=Cut\nDatatype=NT EMF 1.008\nTotalPages=1\n");
  ASSERT_TRUE(WaitFor([&] { return Return(*console, "GetJobsCount", {0}) == 2; }, 20s));
  const int loopJob = Return(*console, "GetJobID", {0, 1});
  const int cutJob = Return(*console, "GetJobID", {0, 2});

  // a PostScript job that loops for ever: the picture fails within its limit while the server keeps answering
  const std::string loopCopy = DataDir() + "/loop.spl";
  // The spool file is saved to a copy first, and the picture is made from that copy.
  ASSERT_EQ(Return(*console, "SavePrnJob", {0, 1, loopCopy, "Alpha", loopJob}), 0);
  json converted;
  const auto start = std::chrono::steady_clock::now();
  // The conversion runs on its own thread while the second console calls the server after 300 ms.
  // converted is read only after join.
  std::thread preview([&] { converted = Return(*console, "ConvertSPL2JPG", {loopCopy, 0, 1, loopJob}); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Return(*other, "GetPrnCount"), 3);
  EXPECT_EQ(Return(*other, "IfJobIsPS", {0, 1, loopJob}), true);
  preview.join();
  EXPECT_EQ(converted, false);
  // The limit is 2 s from SetUp; 15 s bounds the whole conversion generously.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_TRUE(std::filesystem::exists(loopCopy));  // kept after a failed picture

  // a metafile job whose data ends early: no picture, the server goes on
  const std::string cutCopy = DataDir() + "/cut.spl";
  ASSERT_EQ(Return(*console, "SavePrnJob", {0, 2, cutCopy, "Alpha", cutJob}), 0);
  EXPECT_EQ(Return(*console, "ConvertSPL2JPG", {cutCopy, 0, 2, cutJob}), false);
  EXPECT_FALSE(std::filesystem::exists(DataDir() + "/cut.jpg"));

  // the removed printer's place goes to the next one; the old last position is empty
  EXPECT_EQ(Return(*console, "DelPrnEx", {1, true}), true);
  EXPECT_EQ(Return(*other, "GetPrnCount"), 2);
  EXPECT_EQ(Return(*other, "GetPrnName", {1}), third);
  EXPECT_EQ(Return(*other, "GetPrnName", {2}), "");

  // once the first job has gone, a call meant for it through its old slot does nothing
  EXPECT_EQ(Return(*console, "CancelJob", {0, 1, loopJob}), true);
  ASSERT_TRUE(WaitFor([&] { return Return(*console, "GetJobsCount", {0}) == 1; }, 20s));
  EXPECT_EQ(Return(*other, "CancelJob", {0, 1, loopJob}), false);
  EXPECT_EQ(Return(*other, "GetJobID", {0, 1}), cutJob);
}

}  // namespace
}  // namespace vpas::testing
