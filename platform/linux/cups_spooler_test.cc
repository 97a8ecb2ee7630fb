// The CUPS spooler against a real scheduler: queues, job records, commands, notifications, history, raw documents.
#include "platform/linux/cups_spooler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cupsd.h"

namespace vpas::platform {
namespace {

using namespace std::chrono_literals;
using testing::SocketSink;
using testing::TestCupsd;

// The subscriptions the scheduler holds, of any user.
int Subscriptions(const TestCupsd& cupsd) {
  http_t* http = httpConnect2("127.0.0.1", cupsd.Port(), nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
  if (http == nullptr) return -1;
  ipp_t* request = ippNewRequest(IPP_OP_GET_SUBSCRIPTIONS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
               ("ipp://" + cupsd.Host() + "/").c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "root");
  ippAddBoolean(request, IPP_TAG_OPERATION, "my-subscriptions", 0);
  ipp_t* response = cupsDoRequest(http, request, "/");
  int count = response == nullptr ? -1 : 0;
  for (ipp_attribute_t* a = ippFindAttribute(response, "notify-subscription-id", IPP_TAG_INTEGER); a != nullptr;
       a = ippFindNextAttribute(response, "notify-subscription-id", IPP_TAG_INTEGER)) {
    ++count;
  }
  ippDelete(response);
  httpClose(http);
  return count;
}

class CupsSpoolerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = TestCupsd::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string error;
    ASSERT_TRUE(cupsd_.Start(&error)) << error;
    ASSERT_TRUE(cupsd_.AddRawQueue("hall", sink_.Uri()));
    ASSERT_TRUE(cupsd_.AddRawQueue("lab", lab_.Uri()));
    CupsSpoolerOptions options;
    options.server = cupsd_.Host();
    options.filesConf = cupsd_.ServerRoot() + "/cups-files.conf";
    options.busyPoll = 50ms;
    options.idlePoll = 100ms;
    options.requestTimeout = 5s;
    // short enough that a test sees it renewed
    options.lease = 4s;
    spooler_ = std::make_unique<CupsSpooler>(options);
    document_ = temp_.path() + "/letter.txt";
    std::ofstream(document_) << "Dear Ann,\fpage two\n";
  }

  std::unique_ptr<PrinterHandle> Open(const std::string& queue) {
    std::string error;
    auto handle = spooler_->OpenPrinter(queue, Spooler::Access::kAll, error);
    EXPECT_TRUE(handle) << error;
    return handle;
  }

  // Prints the document as `user`; the job's id, 0 when lp failed.
  int Print(const std::string& queue, const std::string& user, std::vector<std::string> options = {}) {
    std::vector<std::string> args = {"-d", queue, "-U", user};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(document_);
    std::string output;
    if (cupsd_.RunLp(args, &output) != 0) return 0;
    const size_t dash = output.find(queue + "-");
    return dash == std::string::npos ? 0 : std::atoi(output.c_str() + dash + queue.size() + 1);
  }

  // Reads the whole history from `from` on, page by page.
  static std::vector<FinishedJob> History(PrinterHandle& handle, uint64_t from, uint64_t* next = nullptr) {
    std::vector<FinishedJob> all;
    JobHistoryPage page;
    for (int pages = 0; pages < 100; ++pages) {
      if (!handle.ReadJobHistory(from, 2, page)) break;
      all.insert(all.end(), page.Jobs.begin(), page.Jobs.end());
      if (next != nullptr) *next = page.Next;
      if (page.Jobs.empty()) break;
      from = page.Jobs.back().Position + 1;
    }
    return all;
  }

  // Waits until the history holds the job (it is handed out once its second has passed).
  static bool WaitForHistory(PrinterHandle& handle, uint32_t jobId) {
    for (int i = 0; i < 100; ++i) {
      for (const FinishedJob& job : History(handle, 0)) {
        if (job.Record.JobId == jobId) return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  vpas::testing::TempDir temp_;
  SocketSink sink_;
  SocketSink lab_;
  TestCupsd cupsd_;
  std::unique_ptr<CupsSpooler> spooler_;
  std::string document_;
};

TEST_F(CupsSpoolerTest, QueuesAreListedAndOnlyExistingValidNamesOpen) {
  const std::vector<std::string> queues = spooler_->EnumLocalPrinters();
  EXPECT_EQ(std::set<std::string>(queues.begin(), queues.end()), (std::set<std::string>{"hall", "lab"}));

  for (const std::string& name : {std::string("nowhere"), std::string("../admin"), std::string("hall/../lab"),
                                  std::string(), std::string("\\\\/run/cups/cups.sock\\hall")}) {
    std::string error;
    EXPECT_EQ(spooler_->OpenPrinter(name, Spooler::Access::kAll, error), nullptr) << name;
    EXPECT_EQ(error, "The printer name is invalid.") << name;
  }
  auto hall = Open("hall");
  ASSERT_TRUE(hall);
  PrinterInfo2 info;
  ASSERT_TRUE(hall->GetPrinter(info));
  EXPECT_EQ(info.PrinterName, "hall");
  EXPECT_EQ(info.PortName, sink_.Uri());
  EXPECT_EQ(spooler_->TcpPortAddress("", info.PortName), "127.0.0.1");
  EXPECT_EQ(spooler_->PrintServerSpoolDir(""), cupsd_.RequestRoot());
  EXPECT_EQ(spooler_->PrintServerSpoolDir("\\\\some-other-server"), "");
  // the same queue through this machine's print server name
  EXPECT_TRUE(Open("\\\\localhost\\hall"));
}

TEST_F(CupsSpoolerTest, AHeldJobIsReadWithItsOwnerTitleAndSettings) {
  auto hall = Open("hall");
  ASSERT_TRUE(hall);
  const int id = Print("hall", "ann",
                       {"-t", "Minutes", "-n", "2", "-H", "hold", "-o", "media=iso_a4_210x297mm", "-o",
                        "sides=two-sided-long-edge", "-o", "job-priority=80"});
  ASSERT_GT(id, 0);
  std::vector<JobInfo2> jobs;
  ASSERT_TRUE(hall->EnumJobs(100, jobs));
  ASSERT_EQ(jobs.size(), 1u);
  const JobInfo2& job = jobs.front();
  EXPECT_EQ(job.JobId, static_cast<uint32_t>(id));
  EXPECT_EQ(job.PrinterName, "hall");
  EXPECT_EQ(job.UserName, "ann");
  EXPECT_EQ(job.Document, "Minutes");
  EXPECT_EQ(job.MachineName, "\\\\localhost");
  EXPECT_EQ(job.Position, 1u);
  EXPECT_EQ(job.Priority, 80u);
  EXPECT_NE(job.Status & kJobPaused, 0u);
  EXPECT_GT(job.Size, 0u);
  EXPECT_GE(job.Submitted.year, 2024);
  ASSERT_TRUE(job.devMode.has_value());
  EXPECT_EQ(job.devMode->copies, 2);
  EXPECT_EQ(job.devMode->paperSize, 9);
  EXPECT_EQ(job.devMode->duplex, 2);

  JobInfo2 single;
  ASSERT_TRUE(hall->GetJob(static_cast<uint32_t>(id), single));
  EXPECT_EQ(single.UserName, "ann");
  // a job is only its own queue's
  auto lab = Open("lab");
  ASSERT_TRUE(lab);
  EXPECT_FALSE(lab->GetJob(static_cast<uint32_t>(id), single));
  EXPECT_FALSE(lab->SetJobCommand(static_cast<uint32_t>(id), JobCommand::kCancel));
  EXPECT_FALSE(lab->SetJobPriority(static_cast<uint32_t>(id), 10));
  EXPECT_FALSE(hall->GetJob(999999, single));
  // the scheduler's own spelling of a queue opened in another case
  auto upper = Open("HALL");
  ASSERT_TRUE(upper);
  EXPECT_TRUE(upper->GetJob(static_cast<uint32_t>(id), single));
  PrinterInfo2 info;
  ASSERT_TRUE(upper->GetPrinter(info));
  EXPECT_EQ(info.PrinterName, "hall");
}

TEST_F(CupsSpoolerTest, JobAndPrinterCommandsReachTheScheduler) {
  auto hall = Open("hall");
  ASSERT_TRUE(hall);
  const int first = Print("hall", "ann", {"-H", "hold"});
  const int second = Print("hall", "bob", {"-H", "hold"});
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);

  ASSERT_TRUE(hall->SetJobPriority(static_cast<uint32_t>(second), 99));
  JobInfo2 job;
  ASSERT_TRUE(hall->GetJob(static_cast<uint32_t>(second), job));
  EXPECT_EQ(job.Priority, 99u);

  // released, the first job prints
  ASSERT_TRUE(hall->SetJobCommand(static_cast<uint32_t>(first), JobCommand::kResume));
  ASSERT_TRUE(sink_.WaitForDocuments(1));
  ASSERT_TRUE(cupsd_.WaitForJobState(first, IPP_JSTATE_COMPLETED));
  EXPECT_FALSE(hall->GetJob(static_cast<uint32_t>(first), job)) << "a finished job has left the queue";

  // a paused queue keeps a released job
  ASSERT_TRUE(hall->SetPrinterCommand(PrinterCommand::kPause));
  PrinterInfo2 info;
  ASSERT_TRUE(hall->GetPrinter(info));
  EXPECT_NE(info.Status & kPrinterPaused, 0u);
  ASSERT_TRUE(hall->SetJobCommand(static_cast<uint32_t>(second), JobCommand::kResume));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(hall->GetJob(static_cast<uint32_t>(second), job));
  EXPECT_EQ(job.Status & kJobPaused, 0u);
  EXPECT_EQ(sink_.Documents(), 1u);

  // purging cancels it, and the cancelled job stays in the history
  ASSERT_TRUE(hall->SetPrinterCommand(PrinterCommand::kPurge));
  ASSERT_TRUE(cupsd_.WaitForJobState(second, IPP_JSTATE_CANCELED));
  ASSERT_TRUE(hall->SetPrinterCommand(PrinterCommand::kResume));
  ASSERT_TRUE(hall->GetPrinter(info));
  EXPECT_EQ(info.Status & kPrinterPaused, 0u);
  EXPECT_TRUE(WaitForHistory(*hall, static_cast<uint32_t>(second)));

  const int third = Print("hall", "cy", {"-H", "hold"});
  ASSERT_GT(third, 0);
  ASSERT_TRUE(hall->SetJobCommand(static_cast<uint32_t>(third), JobCommand::kCancel));
  ASSERT_TRUE(cupsd_.WaitForJobState(third, IPP_JSTATE_CANCELED));
  EXPECT_FALSE(hall->SetJobCommand(999999, JobCommand::kCancel));
}

TEST_F(CupsSpoolerTest, NotificationsWakeOnTheirQueueAndDescribeIt) {
  auto hall = Open("hall");
  auto lab = Open("lab");
  ASSERT_TRUE(hall && lab);
  auto hallChange = hall->FindFirstPrinterChangeNotification();
  auto labChange = lab->FindFirstPrinterChangeNotification();
  ASSERT_TRUE(hallChange && labChange);
  EXPECT_EQ(hallChange->Wait(200ms), ChangeNotification::WaitResult::kTimedOut);

  const int id = Print("hall", "ann", {"-t", "Report", "-H", "hold"});
  ASSERT_GT(id, 0);
  EXPECT_EQ(hallChange->Wait(10s), ChangeNotification::WaitResult::kSignalled);
  uint32_t word = 0;
  NotifyInfo info;
  ASSERT_TRUE(hallChange->FindNext(word, true, info));
  EXPECT_NE(word & 0x100u, 0u) << "a job was added";
  bool sawOwner = false, sawCount = false;
  for (const NotifyItem& item : info.items) {
    if (item.type == NotifyType::kJob && item.field == kJobFieldUserName && item.id == static_cast<uint32_t>(id)) {
      sawOwner = item.text == "ann";
    }
    if (item.type == NotifyType::kPrinter && item.field == kPrinterFieldCJobs) sawCount = item.number == 1;
  }
  EXPECT_TRUE(sawOwner);
  EXPECT_TRUE(sawCount);
  // the other queue's notification was not woken by this job
  EXPECT_EQ(labChange->Wait(300ms), ChangeNotification::WaitResult::kTimedOut);
  // one subscription serves both queues, and it outlives its lease by being renewed
  EXPECT_EQ(Subscriptions(cupsd_), 1);
  std::this_thread::sleep_for(5s);
  ASSERT_TRUE(hall->SetJobPriority(static_cast<uint32_t>(id), 60));
  EXPECT_EQ(hallChange->Wait(10s), ChangeNotification::WaitResult::kSignalled);
  ASSERT_TRUE(hallChange->FindNext(word, true, info));

  // Wake ends a wait without a change
  std::thread waker([&] {
    std::this_thread::sleep_for(100ms);
    hallChange->Wake();
  });
  EXPECT_EQ(hallChange->Wait(std::nullopt), ChangeNotification::WaitResult::kWoken);
  waker.join();

  // a scheduler that goes away fails every notification; a fresh one works once it is back
  cupsd_.Kill();
  EXPECT_EQ(hallChange->Wait(20s), ChangeNotification::WaitResult::kFailed);
  EXPECT_FALSE(hallChange->FindNext(word, true, info));
  EXPECT_NE(word & kChangeFailedConnection, 0u);
  std::string error;
  ASSERT_TRUE(cupsd_.Start(&error)) << error;
  auto again = hall->FindFirstPrinterChangeNotification();
  ASSERT_TRUE(again);
  ASSERT_TRUE(hall->SetJobCommand(static_cast<uint32_t>(id), JobCommand::kCancel));
  EXPECT_EQ(again->Wait(10s), ChangeNotification::WaitResult::kSignalled);

  // the spooler cancels its subscription when it goes
  hallChange.reset();
  labChange.reset();
  again.reset();
  hall.reset();
  lab.reset();
  spooler_.reset();
  EXPECT_EQ(Subscriptions(cupsd_), 0);
}

TEST_F(CupsSpoolerTest, TheHistoryHandsOutEveryFinishedJobOnceInOrder) {
  auto hall = Open("hall");
  ASSERT_TRUE(hall);
  JobHistoryPage bounds;
  ASSERT_TRUE(hall->ReadJobHistory(0, 0, bounds));
  const uint64_t start = bounds.Next;

  std::vector<int> ids;
  for (const char* user : {"ann", "bob", "cy"}) ids.push_back(Print("hall", user, {"-t", std::string("doc-") + user}));
  for (int id : ids) {
    ASSERT_GT(id, 0);
    ASSERT_TRUE(cupsd_.WaitForJobState(id, IPP_JSTATE_COMPLETED));
  }
  ASSERT_TRUE(WaitForHistory(*hall, static_cast<uint32_t>(ids.back())));

  uint64_t next = 0;
  const std::vector<FinishedJob> first = History(*hall, start, &next);
  ASSERT_EQ(first.size(), 3u);
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].Record.JobId, static_cast<uint32_t>(ids[i]));
    EXPECT_NE(first[i].Record.Status & kJobPrinted, 0u);
    if (i > 0) {
      EXPECT_GT(first[i].Position, first[i - 1].Position);
    }
    EXPECT_GE(first[i].Position, start);
    EXPECT_LT(first[i].Position, next);
  }
  EXPECT_EQ(first[1].Record.UserName, "bob");
  EXPECT_EQ(first[1].Record.Document, "doc-bob");
  EXPECT_LE(std::chrono::system_clock::now() - first[2].Finished, 60s);

  // a reader resuming after the last job it took meets only jobs that finished later
  const uint64_t resume = first.back().Position + 1;
  const int later = Print("hall", "dee");
  ASSERT_GT(later, 0);
  ASSERT_TRUE(cupsd_.WaitForJobState(later, IPP_JSTATE_COMPLETED));
  ASSERT_TRUE(WaitForHistory(*hall, static_cast<uint32_t>(later)));
  const std::vector<FinishedJob> second = History(*hall, resume);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second.front().Record.JobId, static_cast<uint32_t>(later));

  // the history outlives a crash of the scheduler
  cupsd_.Kill();
  std::string error;
  ASSERT_TRUE(cupsd_.Start(&error)) << error;
  EXPECT_EQ(History(*hall, start).size(), 4u);
}

// A scheduler that wants credentials for an operation refuses it; that is an answer, not a lost scheduler.
TEST_F(CupsSpoolerTest, ARefusedOperationFailsWithoutFailingTheNotifications) {
  cupsd_.SetExtraConfig("<Location /admin>\n  AuthType Basic\n  Require valid-user\n</Location>\n");
  std::string error;
  ASSERT_TRUE(cupsd_.Restart(&error)) << error;
  auto hall = Open("hall");
  ASSERT_TRUE(hall);
  auto change = hall->FindFirstPrinterChangeNotification();
  ASSERT_TRUE(change);
  EXPECT_FALSE(hall->SetPrinterCommand(PrinterCommand::kPause));
  const int id = Print("hall", "ann", {"-H", "hold"});
  ASSERT_GT(id, 0);
  EXPECT_EQ(change->Wait(10s), ChangeNotification::WaitResult::kSignalled);
  uint32_t word = 0;
  NotifyInfo info;
  EXPECT_TRUE(change->FindNext(word, true, info));
  EXPECT_EQ(word & kChangeFailedConnection, 0u);
}

TEST_F(CupsSpoolerTest, ARawDocumentBecomesAJobThatPrintsItsBytes) {
  auto lab = Open("lab");
  ASSERT_TRUE(lab);
  const uint32_t id = lab->StartDocPrinter("copy of minutes", "RAW");
  ASSERT_NE(id, 0u);
  EXPECT_FALSE(lab->StartDocPrinter("second at once", "RAW")) << "one document at a time per handle";
  ASSERT_TRUE(lab->StartPagePrinter());
  const std::string data(300000, 'x');
  ASSERT_TRUE(lab->WritePrinter(data.data(), data.size()));
  ASSERT_TRUE(lab->EndPagePrinter());
  ASSERT_TRUE(lab->EndDocPrinter());
  ASSERT_TRUE(lab_.WaitForDocuments(1));
  ASSERT_TRUE(cupsd_.WaitForJobState(static_cast<int>(id), IPP_JSTATE_COMPLETED));
  EXPECT_EQ(lab_.Bytes(), data.size());
  EXPECT_EQ(cupsd_.Job(static_cast<int>(id)).title, "copy of minutes");
  EXPECT_FALSE(lab->WritePrinter("x", 1)) << "no document is open";
}

}  // namespace
}  // namespace vpas::platform
