// The server on real CUPS queues: jobs printed with lp become one Jobs row each, with their PDF pages, across
// server stops, scheduler crashes and deleted queues; job commands reach the scheduler.
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shared/packed_values.h"
#include "tests/server_fixture.h"
#include "tests/support/cupsd.h"

namespace vpas::testing {
namespace {

// A PDF of `pages` A4 pages with a correct cross-reference table.
std::string PdfWithPages(int pages) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>"};
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(3 + i) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  for (int i = 0; i < pages; ++i) objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>");
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

class CupsServerTest : public ServerTest {
 protected:
  void SetUp() override {
    const std::string why = TestCupsd::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string error;
    ASSERT_TRUE(cupsd_.Start(&error)) << error;
    // "localhost" rather than an address: the server polls no SNMP agent for it, so every
    // connection event of the queue comes from the scheduler
    ASSERT_TRUE(cupsd_.AddRawQueue("hall", "socket://localhost:" + std::to_string(sink_.Port()) + "/?snmp=false"));
    pdf_ = dir_ / "minutes.pdf";
    std::ofstream(pdf_, std::ios::binary) << PdfWithPages(3);
    ASSERT_EQ(RunToEnd({"--set-admin-password"}, nullptr, nullptr, "secret\n"), 0);
    // pages are counted from the spool files the scheduler keeps
    ASSERT_EQ(RunToEnd({"--setting", "AutoResPageEngine=1"}), 0);
  }

  void TearDown() override {
    if (server_ && server_->Running()) ShutDown(*server_);
  }

  std::string Db() const { return DataDir() + "/db.sqlite"; }

  void StartServer() {
    server_ = Start({"--spooler", "cups", "--cups-server", cupsd_.Host(), "--cups-files",
                     cupsd_.ServerRoot() + "/cups-files.conf"});
    ASSERT_TRUE(WaitFor([&] { return Ready() || !server_->Running(); }, kStartTimeout)) << server_->Stderr();
    ASSERT_TRUE(server_->Running()) << server_->Stderr();
    ASSERT_TRUE(WaitFor([&] { return CountRows(Db(), "select count(*) from Printers where PrinterName = 'hall'") == 1; },
                        20s));
  }

  // Prints `file` with lp as `user`; the job id, 0 when lp failed.
  int Print(const std::string& user, const std::string& title, std::vector<std::string> options = {},
            const std::string& file = {}) {
    std::vector<std::string> args = {"-d", "hall", "-U", user, "-t", title};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(file.empty() ? pdf_ : file);
    std::string output;
    if (cupsd_.RunLp(args, &output) != 0) return 0;
    const size_t dash = output.find("hall-");
    return dash == std::string::npos ? 0 : std::atoi(output.c_str() + dash + 5);
  }

  int Rows(const std::string& document) {
    return CountRows(Db(), "select count(*) from Jobs where Document = '" + document + "'");
  }

  bool WaitForRows(const std::string& document, int rows, std::chrono::seconds limit = 30s) {
    return WaitFor([&] { return Rows(document) == rows; }, limit);
  }

  int PrinterEvents(int code) {
    return CountRows(Db(), "select count(*) from PrintEvents where MessageID = " + std::to_string(code) +
                               " and PrinterID <> -1");
  }

  // A job control command through vpactl on the local socket.
  int Vpactl(const std::string& command, int jobId) {
    ChildProcess call(VPACTL_BINARY,
                      {"--socket", DataDir() + "/run/vpas.sock", "--password-stdin", command, "hall",
                       std::to_string(jobId)},
                      dir_.path(), "secret\n");
    return call.Wait(30s).value_or(-1);
  }

  SocketSink sink_;
  TestCupsd cupsd_;
  std::string pdf_;
  std::unique_ptr<ChildProcess> server_;
};

TEST_F(CupsServerTest, APrintedPdfBecomesOneRowWithItsOwnerTitleAndPages) {
  StartServer();
  ASSERT_GT(Print("ann", "Minutes", {"-n", "2", "-o", "print-color-mode=color", "-o", "media=na_letter_8.5x11in"}), 0);
  ASSERT_TRUE(WaitForRows("Minutes", 1)) << server_->Stderr();
  const std::string report = "from Jobs where Document = 'Minutes'";
  // the document's pages, from the PDF (the scheduler counts one impression per copy of a raw job)
  EXPECT_EQ(QueryText(Db(), "select PrintPages " + report), "3");
  EXPECT_EQ(QueryText(Db(), "select Copies " + report), "2");
  EXPECT_EQ(QueryText(Db(), "select PaperFormat " + report), "1");
  EXPECT_EQ(QueryText(Db(), "select Color " + report), "1");
  EXPECT_EQ(QueryText(Db(), "select OwnerName from Owners join Jobs on Owner = ID_Owner where Document = 'Minutes'"),
            "ann");
  EXPECT_EQ(QueryText(Db(), "select MachineName from Machines join Jobs on Machine = ID_Machine where "
                            "Document = 'Minutes'"),
            "LOCALHOST");

  // a job the sink keeps printing is seen in the queue, and counted from its spool file there
  sink_.Hold(true);
  ASSERT_GT(Print("bob", "Agenda"), 0);
  std::this_thread::sleep_for(1500ms);
  sink_.Hold(false);
  ASSERT_TRUE(WaitForRows("Agenda", 1));
  EXPECT_EQ(QueryText(Db(), "select PrintPages from Jobs where Document = 'Agenda'"), "3");
  // counting its pages did not stop the job in the middle: it reached the printer once
  EXPECT_TRUE(sink_.WaitForDocuments(2));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(sink_.Documents(), 2u);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(CountRows(Db(), "select count(*) from Jobs"), 2);
}

TEST_F(CupsServerTest, JobCommandsOfTheServerReachTheScheduler) {
  StartServer();
  const int held = Print("ann", "Held", {"-H", "hold"});
  const int doomed = Print("bob", "Doomed", {"-H", "hold"});
  ASSERT_GT(held, 0);
  ASSERT_GT(doomed, 0);
  // the session sees the jobs before the commands find them
  ASSERT_TRUE(WaitFor([&] { return Vpactl("cancel", doomed) == 0; }, 20s));
  ASSERT_TRUE(cupsd_.WaitForJobState(doomed, IPP_JSTATE_CANCELED));
  // a pending job on a stopped queue is paused, and stays so when the queue runs
  ASSERT_EQ(cupsd_.RunTool("/usr/sbin/cupsdisable", {"hall"}), 0);
  const int waiting = Print("cy", "Waiting");
  ASSERT_GT(waiting, 0);
  EXPECT_EQ(cupsd_.Job(waiting).state, IPP_JSTATE_PENDING);
  ASSERT_TRUE(WaitFor([&] { return Vpactl("pause", waiting) == 0; }, 20s));
  EXPECT_TRUE(cupsd_.WaitForJobState(waiting, IPP_JSTATE_HELD));
  ASSERT_EQ(cupsd_.RunTool("/usr/sbin/cupsenable", {"hall"}), 0);
  ASSERT_EQ(Vpactl("resume", held), 0);
  ASSERT_TRUE(cupsd_.WaitForJobState(held, IPP_JSTATE_COMPLETED));
  ASSERT_TRUE(WaitForRows("Held", 1));
  EXPECT_EQ(cupsd_.Job(waiting).state, IPP_JSTATE_HELD);
  // a cancelled job is accounted as the session saw it leave, once
  std::this_thread::sleep_for(1s);
  EXPECT_LE(Rows("Doomed"), 1);
}

// A queue with a PostScript driver runs the scheduler's filters; the pages still come from the document.
TEST_F(CupsServerTest, APostScriptJobOnADriverQueueIsCountedFromItsDscComments) {
  SocketSink postscript;
  std::string output;
  if (!cupsd_.AddPostScriptQueue("ps", "socket://localhost:" + std::to_string(postscript.Port()) + "/?snmp=false",
                                 &output)) {
    GTEST_SKIP() << "no PostScript driver at hand: " << output;
  }
  StartServer();
  ASSERT_TRUE(WaitFor([&] { return CountRows(Db(), "select count(*) from Printers where PrinterName = 'ps'") == 1; },
                      20s));
  const std::string document = dir_ / "two-pages.ps";
  std::ofstream(document) << "%!PS-Adobe-3.0\n%%Pages: 2\n%%EndComments\n"
                             "%%Page: 1 1\n/Helvetica findfont 12 scalefont setfont 72 720 moveto (one) show showpage\n"
                             "%%Page: 2 2\n72 720 moveto (two) show showpage\n%%EOF\n";
  std::vector<std::string> args = {"-d", "ps", "-U", "ann", "-t", "Slides", document};
  ASSERT_EQ(cupsd_.RunLp(args, &output), 0) << output;
  ASSERT_TRUE(WaitForRows("Slides", 1)) << cupsd_.ErrorLog();
  EXPECT_EQ(QueryText(Db(), "select PrintPages from Jobs where Document = 'Slides'"), "2");
  EXPECT_TRUE(postscript.WaitForDocuments(1));
}

// The quota check holds the real job in the scheduler: it stays held when the queue runs again.
TEST_F(CupsServerTest, AJobOverThePageQuotaIsHeldInTheScheduler) {
  StartServer();
  ASSERT_GT(Print("ann", "Allowed"), 0);
  ASSERT_TRUE(WaitForRows("Allowed", 1));
  QuotaSettings quota;
  quota.SetQuotaFlag(QuotaSettings::kPauseFlag, true);
  quota.SetPageLimit(2);
  quota.SetPeriod(QuotaPeriod::kDaily);
  ASSERT_EQ(Execute(Db(), "update Owners set Properties = ? where OwnerName = 'ann'", {quota.ToDouble()}), 1);

  // the queue stands while the server looks at the new job
  ASSERT_EQ(cupsd_.RunTool("/usr/sbin/cupsdisable", {"hall"}), 0);
  const int over = Print("ann", "Over the limit");
  ASSERT_GT(over, 0);
  ASSERT_TRUE(WaitFor([&] { return PrinterEvents(48) >= 1; }, 20s)) << "no quota event";
  ASSERT_TRUE(cupsd_.WaitForJobState(over, IPP_JSTATE_HELD, 10s));
  ASSERT_EQ(cupsd_.RunTool("/usr/sbin/cupsenable", {"hall"}), 0);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(cupsd_.Job(over).state, IPP_JSTATE_HELD) << "the held job does not print";
  EXPECT_EQ(Rows("Over the limit"), 0);
}

TEST_F(CupsServerTest, JobsPrintedWhileTheServerWasStoppedAreAccountedOnceAfterItStarts) {
  StartServer();
  ASSERT_GT(Print("ann", "Before"), 0);
  ASSERT_TRUE(WaitForRows("Before", 1));
  ShutDown(*server_);

  const int first = Print("bob", "While stopped 1");
  const int second = Print("cy", "While stopped 2");
  ASSERT_TRUE(cupsd_.WaitForJobState(first, IPP_JSTATE_COMPLETED));
  ASSERT_TRUE(cupsd_.WaitForJobState(second, IPP_JSTATE_COMPLETED));

  StartServer();
  ASSERT_TRUE(WaitForRows("While stopped 1", 1));
  ASSERT_TRUE(WaitForRows("While stopped 2", 1));
  EXPECT_EQ(QueryText(Db(), "select PrintPages from Jobs where Document = 'While stopped 2'"), "3");
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(CountRows(Db(), "select count(*) from Jobs"), 3);
}

TEST_F(CupsServerTest, ALostSchedulerIsReconnectedAndNoJobCountsTwice) {
  StartServer();
  ASSERT_GT(Print("ann", "First"), 0);
  ASSERT_TRUE(WaitForRows("First", 1));
  const int failedBefore = PrinterEvents(21);

  cupsd_.Kill();
  ASSERT_TRUE(WaitFor([&] { return PrinterEvents(21) > failedBefore; }, 30s)) << "the loss is seen";
  std::string error;
  ASSERT_TRUE(cupsd_.Start(&error)) << error;
  ASSERT_TRUE(WaitFor([&] { return PrinterEvents(22) >= 1; }, 40s)) << "the queue is watched again";

  ASSERT_GT(Print("bob", "Second"), 0);
  ASSERT_TRUE(WaitForRows("Second", 1));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Rows("First"), 1);
  EXPECT_EQ(CountRows(Db(), "select count(*) from Jobs"), 2);

  // a queue deleted under the server takes the same path: lost, and retried
  const int failedNow = PrinterEvents(21);
  ASSERT_TRUE(cupsd_.DeleteQueue("hall"));
  EXPECT_TRUE(WaitFor([&] { return PrinterEvents(21) > failedNow; }, 30s));
  EXPECT_TRUE(server_->Running());
}

}  // namespace
}  // namespace vpas::testing
