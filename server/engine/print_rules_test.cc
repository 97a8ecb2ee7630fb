// Tests of print rules: conditions, rule selection by masks, repeat suppression, actions, notices, and a real session.
#include "server/engine/print_rules.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "server/engine/engine_test_support.h"
#include "server/store/event_codes.h"
#include "server/store/sqlite.h"
#include "shared/date_time_text.h"

namespace vpas::engine {
namespace {

using namespace std::chrono_literals;

// Designated initialisers let each case set only what it tests. The defaults make an enabled page
// rule with threshold 0, which fires on every job; the selection and repeat tests rely on that.
struct Def {
  int condition = 1;
  // In these tests 2 pauses the job, 3 deletes it, 4 saves a copy and 5 sends a copy.
  int action = 1;
  int pages = 0;
  int size = 0;
  int unit = 1;
  bool sender = false;
  bool computers = false;
  bool mail = false;
  int state = RuleDefinition::kEnabledState;
};

// Condition, action and state are written with SetDigits rather than checked setters, so
// out-of-range values such as condition 8 reach the engine as stored.
RuleDefinition MakeDefinition(const Def& d) {
  RuleDefinition definition;
  definition.SetPageThreshold(d.pages);
  definition.SetSizeThreshold(d.size);
  definition.SetSizeUnit(d.unit);
  // the digit is written as stored so that values outside 1..4 can be tried
  definition.SetDigits(7, 1, d.condition);
  definition.SetDigits(8, 1, d.action);
  definition.SetPopupToSender(d.sender);
  definition.SetPopupToComputers(d.computers);
  definition.SetMailNotice(d.mail);
  definition.SetDigits(12, 1, d.state);
  return definition;
}

// What the copy actions were asked to do.
struct CopyCall {
  std::string kind;  // "save" or "send"
  std::string target;
  std::string spoolName;
  // Taken from the job at call time, so the copy test sees the data type after the session's mark
  // was replaced.
  std::string datatype;
};

// Stands in for the spool file operations: it records each call, and save reports 0 while send
// reports true. The mutex is needed because in the session test the calls come from the session
// thread while the test thread reads them.
class CopyRecorder {
 public:
  // The lambdas capture this, so the recorder must outlive the PrintRules built from them. Both
  // fixtures declare it before the engine.
  JobCopyActions Actions() {
    JobCopyActions actions;
    actions.save = [this](monitor::PrinterSession&, platform::JobInfo2& job, const std::string& spoolName,
                          const std::string& target) {
      Add({"save", target, spoolName, job.Datatype});
      return 0;
    };
    actions.send = [this](monitor::PrinterSession&, platform::JobInfo2& job, const std::string& target,
                          const std::string& spoolName) {
      Add({"send", target, spoolName, job.Datatype});
      return true;
    };
    return actions;
  }
  // Returns a copy so the caller can inspect it without holding the lock.
  std::vector<CopyCall> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void Add(CopyCall call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<CopyCall> calls_;  // guarded by mutex_
};

// ---- pure pieces -------------------------------------------------------------------

TEST(PrintRulesText, TitleMatchingUpperCasesAndDropsBlanksAroundCommas) {
  // Each case gives the list, the title, whether extension mode drops the first character, and the
  // expected result.
  const struct {
    const char* list;
    const char* title;
    bool extensions;
    bool matches;
  } cases[] = {
      {"*.jpg, *.pdf", "Scan.PDF - Viewer", true, true},
      {"*.jpg, *.pdf", "photo.jpg", true, true},
      {"*.jpg, *.pdf", "notes.txt", true, false},
      {"*.pdf", "a.pdf", true, true},
      {"*.jpg  ,   *.pdf", "X.PDF", true, true},
      {" *.pdf", "a.pdf", true, false},  // a blank that touches no comma stays in the item
      {"*", "anything", true, false},    // nothing left to look for
      {",,", "anything", true, false},
      {"", "anything", false, false},
      {"mail, sex", "RE: MAIL from Bob", false, true},
      {"mail, sex", "Budget 2024", false, false},
      {"mail,sex", "Essex report", false, true},
      {"*.doc", "report.DOCX", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.title);
    EXPECT_EQ(PrintRules::TitleMatches(c.list, c.title, c.extensions), c.matches);
  }
}

TEST(PrintRulesText, TheSavePathHasOneSlashBeforeTheStamp) {
  CivilDateTime moment;
  moment.year = 2024;
  moment.month = 3;
  moment.day = 9;
  moment.hour = 7;
  moment.minute = 5;
  moment.second = 1;
  // With 9 March 2024 07:05:01 every path ends "090324_070501.spl". The last case shows that only
  // a trailing backslash is removed; inner ones stay.
  const struct {
    const char* folder;
    const char* path;
  } cases[] = {
      {"/srv/saved", "/srv/saved/090324_070501.spl"},
      {"/srv/saved/", "/srv/saved/090324_070501.spl"},
      {"/srv/saved\\", "/srv/saved/090324_070501.spl"},  // a folder typed the Windows way
      {"C:\\Saved\\", "C:\\Saved/090324_070501.spl"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrintRules::SaveFilePath(c.folder, moment), c.path) << c.folder;
  }
}

TEST(PrintRulesText, EachConditionHasItsReason) {
  store::RuleRecord rule;
  rule.Extentions = "*.jpg, *.pdf";
  rule.Keywords = "mail, sex";
  // These cases show a stored page threshold of 1 printing as 0, unit 0 giving no suffix, and
  // condition 0 falling through to the keyword reason.
  const struct {
    Def def;
    const char* reason;
  } cases[] = {
      {{.condition = 1, .pages = 1}, " The print document has number of pages over 0"},
      {{.condition = 1, .pages = 25}, " The print document has number of pages over 25"},
      {{.condition = 2, .size = 5, .unit = 2}, " The print document`s size is over 5KB"},
      {{.condition = 2, .size = 3, .unit = 3}, " The print document`s size is over 3MB"},
      {{.condition = 2, .size = 900, .unit = 1}, " The print document`s size is over 900Bytes"},
      {{.condition = 2, .size = 7, .unit = 0}, " The print document`s size is over 7"},
      {{.condition = 3}, " The print document`s title has one of these extentions `*.jpg, *.pdf`"},
      {{.condition = 4}, " The print document`s title contain one of these keywords `mail, sex`"},
      {{.condition = 0}, " The print document`s title contain one of these keywords `mail, sex`"},
  };
  for (const auto& c : cases) EXPECT_EQ(PrintRules::ReasonText(MakeDefinition(c.def), rule), c.reason);
}

// ---- rules against a database and a session -------------------------------------------

class PrintRulesTest : public testing::NoticesTest {
 protected:
  // The clock is fixed at 13 March 2024 10:05:09, which fixes save names to "130324_100509.spl".
  // The database is opened in the test directory, and printer "Laser" is created in group "Office"
  // with job 42 in live slot 1.
  PrintRulesTest() : NoticesTest("rules", FromAutomationDate(AutomationDateFromCivil(2024, 3, 13, 10, 5, 9))) {
    std::string error;
    EXPECT_TRUE(dLocal_.Open(dir_ / "db.sqlite", error)) << error;
    session_.PrinterID = dLocal_.FindOrCreatePrinter("Office", "Laser");
    session_.SetPrinterGroup(dLocal_.PrinterGroupIdOfPrinter("Laser"), "Office");
    session_.SessionIndex = 0;
    SetJob(42, "Scan.PDF - Viewer", 3, 5000);
  }

  // Always writes live slot 1, the slot Apply evaluates. The sender "\\\\PC7" tests prefix
  // stripping, and data type "RAW" keeps the print-copy path from waiting.
  void SetJob(uint32_t jobId, const std::string& document, uint32_t pages, uint32_t size) {
    session_.UpdateLiveJob(1, [&](platform::JobInfo2& job) {
      job.JobId = jobId;
      job.Document = document;
      job.TotalPages = pages;
      job.Size = size;
      job.MachineName = "\\\\PC7";
      job.Datatype = "RAW";
    });
  }
  // Rules added in order take positions 1, 2 and 3, as the selection test relies on.
  void AddRule(const std::string& name, const Def& def, store::RuleRecord rule = {}) {
    rule.RuleName = name;
    rule.Properties = MakeDefinition(def).ToDouble();
    ASSERT_TRUE(dLocal_.WriteRule(-1, rule));
  }
  // Names of the rules that fired during fn, in order, from the log.
  std::vector<std::string> Fired(const std::function<void()>& fn) {
    const size_t before = Logs().size();
    fn();
    std::vector<std::string> names;
    const auto logs = Logs();
    for (size_t i = before; i < logs.size(); ++i) {
      const std::string& line = logs[i];
      // Takes the text between the first two quotes of each new log line. This relies on each
      // firing logging exactly one activation line and nothing else reaching the log during fn.
      const size_t start = line.find('"') + 1;
      names.push_back(line.substr(start, line.find('"', start) - start));
    }
    return names;
  }
  std::vector<std::string> Apply() {
    return Fired([this] { rules_.ApplyPrintRules(session_, 1); });
  }
  // Counts events through a separate reader connection and returns -1 when the query yields no
  // row.
  int Events(int code) {
    std::string error;
    auto reader = store::OpenReaderConnection(dir_ / "db.sqlite", error);
    store::Statement query = reader->Prepare("select count(*) from PrintEvents where MessageID = " +
                                             std::to_string(code) + " and PrinterID = " +
                                             std::to_string(session_.PrinterID.load()));
    return query.Step() == store::StepResult::kRow ? query.ColumnInt(0) : -1;
  }

  CopyRecorder copies_;
  std::atomic<int> pauses_{0};
  std::function<void(int)> onPause_;
  // The pause never sleeps. It checks that every pause is 100 ms, counts the pauses and lets a
  // case act on a given count. It is declared after copies_, pauses_ and onPause_ so those exist
  // when the engine is built.
  PrintRules rules_{dLocal_, settings_, notices_, clock_, log_, copies_.Actions(), [this](std::chrono::milliseconds d) {
                      EXPECT_EQ(d, 100ms);
                      ++pauses_;
                      if (onPause_) onPause_(pauses_);
                    }};
  // The session runs over the fixture's simulated spooler, clock and database. It is declared
  // after env_ and shared_, which it uses.
  monitor::SessionEnvironment env_{spooler_, clock_, dLocal_};
  monitor::SessionShared shared_;
  monitor::AnalysePrn session_{env_, shared_, "Laser"};
};

// Each case deletes the previous case's rule, so exactly one rule exists per Apply. Each case also
// uses a new job id, so repeat suppression never hides a firing. The "unknown unit" case does not
// fire because 3 bytes are not over 3.
TEST_F(PrintRulesTest, ConditionsMatchByPagesSizeExtensionOrKeyword) {
  const struct {
    const char* name;
    Def def;
    const char* extensions;
    const char* keywords;
    const char* document;
    uint32_t pages;
    uint32_t size;
    bool fires;
  } cases[] = {
      {"threshold 1 counts as 0", {.condition = 1, .pages = 1}, "", "", "a", 1, 0, true},
      {"threshold 0 fires on an empty job", {.condition = 1, .pages = 0}, "", "", "a", 0, 0, true},
      {"threshold 2, 2 pages", {.condition = 1, .pages = 2}, "", "", "a", 2, 0, false},
      {"threshold 2, 3 pages", {.condition = 1, .pages = 2}, "", "", "a", 3, 0, true},
      {"1 KB counts as 0", {.condition = 2, .size = 1, .unit = 2}, "", "", "a", 1, 10, true},
      {"2 KB, 2048 bytes", {.condition = 2, .size = 2, .unit = 2}, "", "", "a", 1, 2048, false},
      {"2 KB, 2049 bytes", {.condition = 2, .size = 2, .unit = 2}, "", "", "a", 1, 2049, true},
      {"2 MB", {.condition = 2, .size = 2, .unit = 3}, "", "", "a", 1, 2 * 1048576 + 1, true},
      {"an unknown unit is bytes", {.condition = 2, .size = 3, .unit = 7}, "", "", "a", 1, 3, false},
      {"extension in a viewer's title", {.condition = 3}, "*.jpg, *.pdf", "", "Scan.PDF - Viewer", 1, 0, true},
      {"extension of a photo", {.condition = 3}, "*.jpg, *.pdf", "", "photo.jpg", 1, 0, true},
      {"no listed extension", {.condition = 3}, "*.jpg, *.pdf", "", "notes.txt", 1, 0, false},
      {"keyword in any case", {.condition = 4}, "", "mail, sex", "Fwd: MAIL", 1, 0, true},
      {"no keyword", {.condition = 4}, "", "mail, sex", "Budget", 1, 0, false},
      {"another condition digit reads keywords", {.condition = 8}, "*.txt", "budget", "Budget", 1, 0, true},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "R" + std::to_string(index);
    if (index > 0) {
      ASSERT_TRUE(dLocal_.DeleteRule("R" + std::to_string(index - 1)));
    }
    store::RuleRecord rule;
    rule.Extentions = c.extensions;
    rule.Keywords = c.keywords;
    AddRule(name, c.def, rule);
    SetJob(100 + static_cast<uint32_t>(index), c.document, c.pages, c.size);
    EXPECT_EQ(Apply(), c.fires ? std::vector<std::string>{name} : std::vector<std::string>{});
    ++index;
  }
}

// Both the disabled state and state 0 are skipped; only the enabled state fires.
TEST_F(PrintRulesTest, OnlyEnabledRulesAreEvaluated) {
  AddRule("Off", {.condition = 1, .state = RuleDefinition::kDisabledState});
  AddRule("Unset", {.condition = 1, .state = 0});
  AddRule("On", {.condition = 1});
  EXPECT_EQ(Apply(), std::vector<std::string>{"On"});
}

// The job id changes per case so repeat suppression never hides a firing. Rows with flags 5 show
// the group mask being ignored once the printer's flags carry rule bits of their own.
TEST_F(PrintRulesTest, PrinterFlagsOrTheGroupMaskChooseTheRules) {
  AddRule("One", {.condition = 1});
  AddRule("Two", {.condition = 1});
  AddRule("Three", {.condition = 1});
  const struct {
    int printerFlags;
    int groupMask;
    std::vector<std::string> fired;
  } cases[] = {
      {5, 0, {"Two"}},                   // monitored + bit 2: the rule at position 2 only
      {5, -1, {"Two"}},                  // whatever the group says
      {1, 1, {"One"}},                   // follows the group: bit 0 is position 1
      {0, 1, {"One"}},
      {1, 0, {"One", "Two", "Three"}},   // group mask 0: every rule
      {1, -1, {}},
      {1, 6, {"Two", "Three"}},
      {12, 0, {"Two", "Three"}},         // not monitored, bits 2 and 3
      {-1, 4, {"Three"}},                // a removed printer follows its group
      {2 | 16, 0, {"One"}},              // bit 4 names no rule
  };
  uint32_t jobId = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.printerFlags) + "/" + std::to_string(c.groupMask));
    ASSERT_TRUE(dLocal_.SetPrinterFlags("Laser", c.printerFlags));
    ASSERT_TRUE(dLocal_.SetPrinterGroupMask("Office", c.groupMask));
    // A pre-increment, so the first case uses job 201.
    SetJob(++jobId, "doc", 1, 1);
    EXPECT_EQ(Apply(), c.fired);
  }
}

// Last activation starts at its default, then records session 0, condition 1, rule A and job 42.
TEST_F(PrintRulesTest, ARuleDoesNotFireTwiceInARowForTheSameJob) {
  EXPECT_EQ(rules_.LastRuleActivation(), RuleActivation{});
  AddRule("A", {.condition = 1});
  store::RuleRecord keywords;
  keywords.Keywords = "pdf";
  AddRule("B", {.condition = 4}, keywords);
  ASSERT_TRUE(dLocal_.SetPrinterFlags("Laser", 1 | 2));  // A only
  EXPECT_EQ(Apply(), std::vector<std::string>{"A"});
  EXPECT_EQ(rules_.LastRuleActivation(), (RuleActivation{0, 1, "A", 42}));
  // Same session, condition, rule and job as the activation just stored, so nothing fires.
  EXPECT_EQ(Apply(), std::vector<std::string>{});
  ASSERT_TRUE(dLocal_.SetPrinterFlags("Laser", 1 | 4));  // B only
  EXPECT_EQ(Apply(), std::vector<std::string>{"B"});
  ASSERT_TRUE(dLocal_.SetPrinterFlags("Laser", 1 | 2));
  EXPECT_EQ(Apply(), std::vector<std::string>{"A"});  // another rule fired in between
  // the same rule for another job, or on another session, fires
  SetJob(43, "doc", 1, 1);
  EXPECT_EQ(Apply(), std::vector<std::string>{"A"});
  session_.SessionIndex = 1;
  EXPECT_EQ(Apply(), std::vector<std::string>{"A"});
  // Five firings: A, B, A, then A for job 43 and A on session 1. The suppressed repeat wrote no
  // event.
  EXPECT_EQ(Events(store::kEventRuleFired), 5);
}

// The job's 3 pages exceed Big's threshold of 2. The subject setting is used only when a rule's
// NotifyMsg is empty, as the DefaultSubject rule shows.
TEST_F(PrintRulesTest, TheNoticeGoesToTheSenderTheComputersAndByMail) {
  ASSERT_TRUE(settings_.WriteSettingString("Rule notice", store::kProductKey, store::setting::kSubject));
  store::RuleRecord rule;
  rule.NotifyMsg = "Too long!";
  // The empty name between the two separators yields no popup; only PC1 and PC2 receive one.
  rule.Computer = "PC1;;PC2";
  rule.Mail = "boss@example.com";
  AddRule("Big", {.condition = 1, .pages = 2, .sender = true, .computers = true, .mail = true}, rule);
  rule.NotifyMsg = "";
  rule.Mail = "";
  AddRule("NoMail", {.condition = 1, .mail = true}, rule);
  rule.Mail = "desk@example.com";
  AddRule("DefaultSubject", {.condition = 1, .mail = true}, rule);

  EXPECT_EQ(Apply(), (std::vector<std::string>{"Big", "NoMail", "DefaultSubject"}));
  const std::string activated = "Print Rule \"Big\" was activated for printer Laser - " + DateTimeText(clock_.Now());
  const std::string notice = activated + ". Too long! The print document has number of pages over 2";
  std::vector<std::pair<std::string, std::string>> popups;
  // For each launched popup, the last argument is the target machine and the standard input is the
  // notice text.
  for (const auto& call : launcher_.Calls()) popups.emplace_back(call.argv.back(), call.stdinText);
  EXPECT_EQ(popups, (std::vector<std::pair<std::string, std::string>>{{"PC7", notice}, {"PC1", notice}, {"PC2", notice}}));
  const auto mails = mail_.Sent();
  ASSERT_EQ(mails.size(), 2u);  // a rule without an address sends nothing
  EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"boss@example.com"});
  EXPECT_EQ(mails[0].subject, "Too long!");
  EXPECT_EQ(mails[0].body, notice);
  // DefaultSubject has an empty NotifyMsg, so the stored subject setting is used instead.
  EXPECT_EQ(mails[1].subject, "Rule notice");
  EXPECT_EQ(Logs()[0], activated);
  EXPECT_EQ(Events(store::kEventRuleFired), 3);
}

TEST_F(PrintRulesTest, SavingWaitsForTheSpoolFileName) {
  const std::string saved = dir_ / "saved";
  const struct {
    const char* name;
    const char* marker;
    int namedAfterPauses;  // the dispatcher names the file after that many pauses; 0 never
    const char* savePath;
    int pauses;
    const char* spoolName;
    std::string target;
  } cases[] = {
      {"named already", "FP00042.SPL", 0, "", 0, "FP00042.SPL", dir_ / "130324_100509.spl"},
      {"named while waiting", "", 3, "/srv/saved/", 3, "FP00042.SPL", "/srv/saved/130324_100509.spl"},
      {"by job number after the dispatcher gave up", "", 0, "C:\\Saved\\", 41, "", "C:\\Saved/130324_100509.spl"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::RuleRecord rule;
    rule.SavePath = c.savePath;
    AddRule("Save" + std::to_string(index), {.condition = 1, .action = 4}, rule);
    // Bit index + 1 selects only this case's rule, at position index + 1. The copy calls
    // accumulate across cases, hence the size check on index + 1.
    ASSERT_TRUE(dLocal_.SetPrinterFlags("Laser", 1 | (2 << index)));
    session_.SetSpoolName(1, c.marker);
    pauses_ = 0;
    // Captures c by reference, so the hook is cleared after the loop before the case data goes out
    // of scope.
    onPause_ = [&](int pauses) {
      if (pauses == c.namedAfterPauses) session_.SetSpoolName(1, "FP00042.SPL");
    };
    Apply();
    // A name that is already present means no pause. A name set at the third pause means three. A
    // name that never comes means all 41 pauses, after which the save runs with an empty spool
    // name.
    EXPECT_EQ(pauses_, c.pauses);
    const auto calls = copies_.Calls();
    ASSERT_EQ(calls.size(), static_cast<size_t>(index + 1));
    EXPECT_EQ(calls.back().kind, "save");
    EXPECT_EQ(calls.back().spoolName, c.spoolName);
    EXPECT_EQ(calls.back().target, c.target);
    ++index;
  }
  onPause_ = {};
}

// The printer's flags are left unchanged, so the one rule is selected.
TEST_F(PrintRulesTest, AStoppedSessionEndsTheWaitAtOnce) {
  AddRule("Save", {.condition = 1, .action = 4});
  session_.SetSpoolName(1, "");
  // With a stop requested, AwaitSpoolName returns before its first pause, yet the save still runs
  // with the empty name.
  session_.StopRequested = true;
  Apply();
  EXPECT_EQ(pauses_, 0);
  EXPECT_EQ(copies_.Calls().size(), 1u);
}

// ---- a real session over the simulated spooler --------------------------------------

class RulesSessionTest : public testing::NoticesSessionTest {
 protected:
  RulesSessionTest() : NoticesSessionTest("rules-session") {}

  void SetUp() override {
    NoticesSessionTest::SetUp();
    // The pause does nothing, so waits finish at once. Log lines go to the bed's log so they can
    // be searched.
    rules_ = std::make_unique<PrintRules>(
        bed_->DLocal(), *settings_, *notices_, clock_, [this](const std::string& line) { bed_->Seen().Log(line); },
        copies_.Actions(), [](std::chrono::milliseconds) {});
    // Rules run from the session's quota-check hook, on the session thread, for the slot being
    // checked.
    OnQuotaCheck([this](monitor::AnalysePrn& session, const monitor::QuotaCheckRequest& request) {
      rules_->ApplyPrintRules(session, request.slot);
    });
  }

  // Creates the session for "Laser" in group "Office" and starts its lookup. The rules must be
  // written before this for the jobs submitted afterwards.
  monitor::AnalysePrn& Start() {
    session_ = bed_->NewSession("Laser", "Office");
    session_->SetPrinterGroup(bed_->DLocal().PrinterGroupIdOfPrinter("Laser"), "Office");
    session_->SessionIndex = 0;
    EXPECT_TRUE(session_->StartLookup(true));
    return *session_;
  }

  CopyRecorder copies_;
  std::unique_ptr<PrintRules> rules_;
};

// One record is reused, so later rules keep earlier fields. CopyIt still carries "*.pdf", but as a
// keyword rule only its Keywords are read.
TEST_F(RulesSessionTest, RulesPauseDeleteAndCopyQueuedJobs) {
  store::TdLocal& dLocal = bed_->DLocal();
  store::RuleRecord rule;
  rule.Extentions = "*.pdf";
  rule.RuleName = "PausePdf";
  rule.Properties = MakeDefinition({.condition = 3, .action = 2}).ToDouble();
  ASSERT_TRUE(dLocal.WriteRule(-1, rule));
  rule.Keywords = "secret";
  rule.RuleName = "DeleteSecret";
  rule.Properties = MakeDefinition({.condition = 4, .action = 3}).ToDouble();
  ASSERT_TRUE(dLocal.WriteRule(-1, rule));
  rule.Keywords = "copy";
  rule.Printer = "Copier";
  rule.RuleName = "CopyIt";
  rule.Properties = MakeDefinition({.condition = 4, .action = 5}).ToDouble();
  ASSERT_TRUE(dLocal.WriteRule(-1, rule));
  monitor::AnalysePrn& session = Start();

  // Only PausePdf matches this title, so the job is paused and none of it prints.
  Submit("a", "User=ann\nDocument=Scan.PDF - Viewer\nTotalPages=2\n");
  ASSERT_TRUE(PumpUntil([&] {
    auto job = SpoolerJob(1);
    return job && (job->Status & platform::kJobPaused) != 0;
  }));
  EXPECT_EQ(SpoolerJob(1)->PagesPrinted, 0u);

  Submit("b", "User=ann\nDocument=Top secret plans\nTotalPages=2\n");
  // The deleted job has been counted once by the recorder and is gone from the spooler.
  ASSERT_TRUE(PumpUntil([&] { return bed_->Recorder().CountOf(2) == 1; }));
  EXPECT_FALSE(SpoolerJob(2));

  Submit("c", "User=ann\nDocument=Please copy\nDatatype=NT EMF 1.008\nTotalPages=2\n");
  // The send-copy path waited for the spool name, so the recorded name is the dispatcher's
  // "FP00003.SPL" and not empty.
  ASSERT_TRUE(PumpUntil([&] { return copies_.Calls().size() == 1; }));
  const CopyCall call = copies_.Calls()[0];
  EXPECT_EQ(call.kind, "send");
  EXPECT_EQ(call.target, "Copier");
  EXPECT_EQ(call.spoolName, "FP00003.SPL");
  // the session's seen-mark is replaced by the job's real data type
  EXPECT_EQ(call.datatype, "NT EMF 1.008");
  ASSERT_TRUE(SpoolerJob(3));  // the original stays

  // One firing for each of the three jobs.
  EXPECT_EQ(bed_->Events(store::kEventRuleFired, session.PrinterID), 3);
  EXPECT_TRUE(bed_->Seen().Logged("Print Rule \"DeleteSecret\" was activated for printer Laser - "));
  // Cancels the remaining paused job and the copied job so all three jobs reach the recorder
  // before the test ends.
  ASSERT_TRUE(session.CancelJob(1));
  ASSERT_TRUE(session.CancelJob(3));
  ASSERT_TRUE(PumpUntil([&] { return bed_->Recorder().Count() == 3; }));
}

}  // namespace
}  // namespace vpas::engine
