// Accounting end to end: jobs dropped into the simulated spooler's inbox become one correct Jobs row each.
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/server_fixture.h"
#include "tests/support/sim_inbox.h"

namespace vpas::testing {
namespace {

class AccountingTest : public ServerTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(DataDir() + "/sim");
    WriteFileText(DataDir() + "/sim/printers.ini",
                  "[Laser]\nPort=IP_127.0.0.1\nDriver=Generic PCL\nStartDelay=0\nSecondsPerPage=0.01\n"
                  "[Colour]\nPort=IP_127.0.0.2\nPooled=1\nStartDelay=0\nSecondsPerPage=0.01\n"
                  "[Pool]\nPort=LPT3:\nPooled=1\nStartDelay=1.5\nSecondsPerPage=0.01\n");
  }

  void Submit(const std::string& queue, const std::string& name, const std::string& settings,
              const std::string& data = std::string(2048, 'x')) {
    DropInboxJob(DataDir() + "/sim/inbox/" + queue, dir_.path(), name + ".prn", data, "[Job]\n" + settings);
  }

  std::string Db() const { return DataDir() + "/db.sqlite"; }
  int Jobs() { return CountRows(Db(), "select count(*) from Jobs"); }
};

TEST_F(AccountingTest, EveryPrintedJobBecomesOneRow) {
  std::unique_ptr<ChildProcess> server;
  StartAndWaitReady(server);
  Submit("Laser", "report", "User=Ann.Lee\nMachine=\\\\pc1\nDocument=Report.docx\nTotalPages=3\nCopies=2\nColor=2\nPaperSize=9\n");
  Submit("Laser", "memo", "User=bob\nMachine=PC2\nDocument=Memo\nTotalPages=0\n");
  Submit("Colour", "poster", "User=ann.lee\nMachine=PC1\nDocument=Poster\nTotalPages=2\nPaperSize=8\nColor=1\n");
  ASSERT_TRUE(WaitFor([&] { return Jobs() >= 3; }, 30s)) << "jobs accounted: " << Jobs();
  // a moment more: nothing may be counted twice
  std::this_thread::sleep_for(1s);
  ShutDown(*server);
  EXPECT_EQ(Jobs(), 3);

  const std::string report = "from Jobs where Document = 'Report.docx'";
  EXPECT_EQ(QueryText(Db(), "select PrintPages " + report), "3");
  EXPECT_EQ(QueryText(Db(), "select Copies " + report), "2");
  EXPECT_EQ(QueryText(Db(), "select Color " + report), "1");
  EXPECT_EQ(QueryText(Db(), "select PaperFormat " + report), "9");
  EXPECT_EQ(QueryText(Db(), "select printf('%.4f', Cost) " + report), "1.5000");  // 3 pages x 2 copies x 0.25
  EXPECT_EQ(QueryText(Db(), "select OwnerName from Owners join Jobs on Owner = ID_Owner where Document = 'Report.docx'"),
            "ann.lee");
  EXPECT_EQ(QueryText(Db(), "select MachineName from Machines join Jobs on Machine = ID_Machine where "
                            "Document = 'Report.docx'"),
            "PC1");
  EXPECT_EQ(QueryText(Db(), "select PrinterName from Printers join Jobs on Printer = ID_Printer where "
                            "Document = 'Poster'"),
            "Colour");
  // a job whose pages nobody knows counts as one page
  EXPECT_EQ(QueryText(Db(), "select PrintPages from Jobs where Document = 'Memo'"), "1");
  // the same user printing on two queues is one owner
  EXPECT_EQ(CountRows(Db(), "select count(*) from Owners where OwnerName = 'ann.lee'"), 1);
}

// Pooled spool files carry no job number: only the spool directory watch pairs a
// job with its file, so each job's pages below come from its own file or not at all.
TEST_F(AccountingTest, ProblemsTheSpoolerFindsAtStartReachTheLog) {
  WriteFileText(DataDir() + "/sim/printers.ini",
                "[Laser]\nPort=IP_127.0.0.1\nStartDelay=abc\nthis is no key\n");
  std::filesystem::create_directories(DataDir() + "/sim/spool");
  WriteFileText(DataDir() + "/sim/spool/00042.SPL", "left behind");
  std::unique_ptr<ChildProcess> server;
  StartAndWaitReady(server);
  // each line reaches the file as it is written
  const auto logged = [&](const std::string& part) {
    return ReadFileText(DataDir() + "/vpas.log").find(part) != std::string::npos;
  };
  EXPECT_TRUE(WaitFor([&] { return logged("printers.ini: line 4: not a key=value line"); }, 10s));
  EXPECT_TRUE(logged("printers.ini [Laser]: StartDelay 'abc' is not a number of seconds, default used"));
  EXPECT_TRUE(logged("spool file 00042.SPL has no shadow file, removed"));
  ShutDown(*server);
}

TEST_F(AccountingTest, PooledJobsWithoutPagesAreCountedFromTheirOwnSpoolFiles) {
  ASSERT_EQ(RunToEnd({"--setting", "AutoResPageEngine=1"}), 0);
  std::unique_ptr<ChildProcess> server;
  StartAndWaitReady(server);
  const std::string copies = "\x1b&l1X";
  const struct {
    const char* name;
    int pages;
  } jobs[] = {{"two", 2}, {"five", 5}, {"seven", 7}};
  for (const auto& job : jobs) {
    std::string data;
    for (int page = 0; page < job.pages; ++page) data += copies + std::string(500, 'p');
    Submit("Pool", job.name, std::string("User=ann\nDocument=") + job.name + "\nTotalPages=0\nDatatype=RAW\n", data);
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_TRUE(WaitFor([&] { return Jobs() >= 3; }, 30s)) << "jobs accounted: " << Jobs();
  ShutDown(*server);
  // each job waited for its file instead of failing (and retrying) its count meanwhile
  EXPECT_EQ(CountRows(Db(), "select count(*) from PrintEvents where MessageID = 19"), 0);
  for (const auto& job : jobs) {
    SCOPED_TRACE(job.name);
    EXPECT_EQ(QueryText(Db(), std::string("select PrintPages from Jobs where Document = '") + job.name + "'"),
              std::to_string(job.pages));
  }
}

}  // namespace
}  // namespace vpas::testing
