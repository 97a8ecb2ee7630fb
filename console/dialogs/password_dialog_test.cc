// Tests of the password dialog: its controls, keys, and the message for every outcome of OK.
#include "console/dialogs/password_dialog.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <optional>

#include "console/connection/prompts.h"
#include "console/connection/scripted_server.h"
#include "console/dialogs/dialogs_test_support.h"

namespace vpas::console {
namespace {

using nlohmann::json;
using testing::Child;

const QString kCaption = QStringLiteral("Vexlor Print Admin Server");
const QString kRestrictedTitle = QStringLiteral("Change restricted access password");
// A result that neither accept() nor reject() sets, so if it is still present after OK, the dialog
// closed neither way.
constexpr int kUnfinished = -7;

// Each test gets a dialog that is already shown, over a scripted server. The test can set the
// server's ChangePassword answer and read the parameters it received.
class PasswordDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler keeps the parameters of the most recent ChangePassword call and answers with
    // changeAnswer. That value is 1 unless a test changes it, so OK succeeds by default.
    server.Answers("ChangePassword", [this](const json& params) {
      changeParams = params;
      return json{{"return", changeAnswer}};
    });
    // Showing the dialog runs its showEvent, which fills every box with the placeholder before any
    // test touches them.
    dialog.show();
    // Every helper below finds controls by object name. A missing name therefore fails once here
    // instead of later through a null pointer.
    for (const char* name : {"edtAdmin", "edtNew", "edtConfirm"}) ASSERT_NE(Child<QLineEdit>(dialog, name), nullptr);
    ASSERT_NE(Child<QPushButton>(dialog, "btnOK"), nullptr);
  }

  QLineEdit* Edit(const char* name) { return Child<QLineEdit>(dialog, name); }
  void Fill(const QString& admin, const QString& fresh, const QString& confirm) {
    Edit("edtAdmin")->setText(admin);
    Edit("edtNew")->setText(fresh);
    Edit("edtConfirm")->setText(confirm);
  }
  // OK as the operator presses it; the dialog's result tells whether it closed with accept().
  void PressOk() {
    // The result is reset before each press so that a result left by an earlier press cannot pass
    // for this one.
    dialog.setResult(kUnfinished);
    Child<QPushButton>(dialog, "btnOK")->click();
  }

  testing::ScriptedServer server;
  testing::RecordingPrompts prompts;
  // Declared after server and prompts, so both exist when the dialog's constructor binds its
  // references to them.
  TfrmPassword dialog{server, prompts};
  int changeAnswer = 1;
  json changeParams;
};

TEST_F(PasswordDialogTest, ControlsAndCaption) {
  EXPECT_EQ(dialog.objectName(), QStringLiteral("frmPassword"));
  // A freshly built dialog shows the constructor's title. Only a title set from outside, such as
  // kAdminTitle, selects the administrative password.
  EXPECT_EQ(TfrmPassword(server, prompts).windowTitle(), QStringLiteral("Change password"));
  EXPECT_EQ(Child<QPushButton>(dialog, "btnOK")->text(), QStringLiteral("OK"));
  EXPECT_EQ(Child<QPushButton>(dialog, "btnCancel")->text(), QStringLiteral("Cancel"));
  const struct {
    const char* edit;
    const char* label;
  } kEdits[] = {{"edtAdmin", "Administrative password:"},
                {"edtNew", "New password:"},
                {"edtConfirm", "Confirm new password:"}};
  for (const auto& edit : kEdits) {
    SCOPED_TRACE(edit.edit);
    QLineEdit* box = Edit(edit.edit);
    EXPECT_EQ(box->echoMode(), QLineEdit::Password);
    // the placeholder is the same 13-letter word in every box
    EXPECT_EQ(box->text(), QStringLiteral("administrator"));
    EXPECT_EQ(box->text().size(), 13);
    // at most 20 characters, whatever is typed
    box->clear();
    // Twenty-five letters are typed and twenty are kept: the maximum length drops "uvwxy".
    QTest::keyClicks(box, QStringLiteral("abcdefghijklmnopqrstuvwxy"));
    EXPECT_EQ(box->text(), QStringLiteral("abcdefghijklmnopqrst"));
    bool labelled = false;
    // A box counts as labelled when some label has exactly its caption and names the box as its
    // buddy, so the label's shortcut moves focus to that box.
    for (QLabel* label : dialog.findChildren<QLabel*>()) {
      labelled = labelled || (label->text() == QString::fromLatin1(edit.label) && label->buddy() == box);
    }
    EXPECT_TRUE(labelled) << edit.label;
  }
}

TEST_F(PasswordDialogTest, EveryShowPrefillsTheBoxesAgain) {
  Fill("old", "new", "new");
  // OK empties all three boxes whatever the outcome. Here the outcome is success, because
  // changeAnswer is 1.
  PressOk();
  for (const char* name : {"edtAdmin", "edtNew", "edtConfirm"}) EXPECT_EQ(Edit(name)->text(), QString()) << name;
  // Showing the dialog again refills the emptied boxes with the placeholder instead of leaving
  // them blank.
  dialog.show();
  for (const char* name : {"edtAdmin", "edtNew", "edtConfirm"}) {
    EXPECT_EQ(Edit(name)->text(), QStringLiteral("administrator")) << name;
  }
}

TEST_F(PasswordDialogTest, LocalChecksComeBeforeTheServer) {
  const struct {
    const char* name;
    QString admin, fresh, confirm;
    QString message;
  } kCases[] = {
      {"all empty", "", "", "", "Type all text boxes"},
      {"administrative empty", "", "new", "new", "Type all text boxes"},
      {"new empty", "admin", "", "new", "Type all text boxes"},
      // an empty box is reported even when the other two differ too
      {"confirmation empty", "admin", "new", "", "Type all text boxes"},
      {"new and confirmation differ", "admin", "new", "New", "Type the new password in both text boxes"},
  };
  // Each case clears the recorded prompts and calls, so the counts below belong to that case
  // alone.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    prompts.shown.clear();
    server.calls.clear();
    dialog.show();
    Fill(c.admin, c.fresh, c.confirm);
    PressOk();
    // Exactly one prompt appears. In the empty-confirmation case the empty-box check wins and the
    // mismatch is not reported as well.
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].text, c.message);
    EXPECT_EQ(prompts.shown[0].icon, PromptIcon::kWarning);
    EXPECT_EQ(prompts.shown[0].caption, kCaption);
    // A local failure never reaches the server, so the wrong administrative password is not even
    // sent.
    EXPECT_TRUE(server.calls.empty());
    // A local failure closes the dialog through reject(). The operator must reopen it to try
    // again.
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_FALSE(dialog.isVisible());
    for (const char* name : {"edtAdmin", "edtNew", "edtConfirm"}) EXPECT_EQ(Edit(name)->text(), QString()) << name;
  }
}

TEST_F(PasswordDialogTest, ServerOutcomes) {
  const struct {
    const char* name;
    std::optional<json> answer;  // none: the call fails
    PromptIcon icon;
    QString message;
    int result;
  } kCases[] = {
      {"wrong administrative password", json(-1), PromptIcon::kWarning, "Administrator`s password is incorrect",
       QDialog::Rejected},
      {"changed", json(1), PromptIcon::kInformation, "The password changed successfully", QDialog::Accepted},
      {"not stored", json(0), PromptIcon::kError, "Unable to change password. Please check registry permissions",
       QDialog::Rejected},
      {"call failed", std::nullopt, PromptIcon::kError,
       "Unable to change password. Please check registry permissions", QDialog::Rejected},
      {"answer of another kind", json("yes"), PromptIcon::kError,
       "Unable to change password. Please check registry permissions", QDialog::Rejected},
  };
  // With the administrative title, the outcomes below are those of changing the administrative
  // password.
  dialog.setWindowTitle(TfrmPassword::kAdminTitle);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    prompts.shown.clear();
    // Each case scripts the next ChangePassword answer, or makes the call fail outright.
    if (c.answer) {
      server.Returns("ChangePassword", *c.answer);
    } else {
      server.Fails("ChangePassword");
    }
    dialog.show();
    Fill("secret", "fresh", "fresh");
    PressOk();
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].text, c.message);
    EXPECT_EQ(prompts.shown[0].icon, c.icon);
    EXPECT_EQ(prompts.shown[0].caption, kCaption);
    // Only the answer 1 closes with Accepted. An answer of -1 gives a warning, while 0, a failed
    // call and an answer that is not a number all give the same error.
    EXPECT_EQ(dialog.result(), c.result);
    EXPECT_FALSE(dialog.isVisible());
  }
}

TEST_F(PasswordDialogTest, TitleChoosesThePasswordAndTheMaskIsLeftAlone) {
  const struct {
    const char* name;
    QString title;
    const char* which;
    int permission;  // -1: the restricted password changes alone, its stored mask stays
  } kCases[] = {
      {"administrative", TfrmPassword::kAdminTitle, "Admin", 0},
      {"restricted", kRestrictedTitle, "User", -1},
      {"untitled means restricted", "Change password", "User", -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server.calls.clear();
    // The recorded parameters are cleared, so a case that sends nothing compares against null
    // instead of the previous case's parameters.
    changeParams = json();
    // The title is set before show(), because the title is what selects the password.
    dialog.setWindowTitle(c.title);
    dialog.show();
    Fill("secret", "fresh", "fresh");
    PressOk();
    // The order is: current administrative password, which password changes ("Admin" or "User"),
    // the new password, then 0 for the administrative password or -1 for the restricted one.
    EXPECT_EQ(changeParams, json::array({"secret", c.which, "fresh", c.permission}));
    // the mask is never read or written here: a restricted logon without one stays refused
    EXPECT_EQ(server.Count("LoadRegKeyStrPW"), 0);
    EXPECT_EQ(server.Count("SaveRegKeyStrPW"), 0);
  }
}

// Tab starting from the administrative box passes through the new-password box and the
// confirmation box, then reaches OK.
TEST_F(PasswordDialogTest, TabWalksTheBoxesToOk) {
  Edit("edtAdmin")->setFocus();
  const char* kOrder[] = {"edtNew", "edtConfirm", "btnOK"};
  for (const char* next : kOrder) {
    SCOPED_TRACE(next);
    QTest::keyClick(dialog.focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(dialog.focusWidget(), Child<QWidget>(dialog, next));
  }
}

TEST_F(PasswordDialogTest, EnterPressesOkOnlyFromTheConfirmation) {
  dialog.setWindowTitle(TfrmPassword::kAdminTitle);
  for (const char* name : {"edtAdmin", "edtNew"}) {
    SCOPED_TRACE(name);
    Fill("secret", "fresh", "fresh");
    Edit(name)->setFocus();
    // Return in either of the first two boxes is expected to move focus on instead of submitting,
    // like a Tab.
    QTest::keyClick(Edit(name), Qt::Key_Return);
    EXPECT_EQ(server.Count("ChangePassword"), 0);
    EXPECT_TRUE(dialog.isVisible());
    // Focus must have left the box, so Return did more than nothing.
    EXPECT_NE(dialog.focusWidget(), Edit(name));
  }
  Fill("secret", "fresh", "fresh");
  Edit("edtConfirm")->setFocus();
  // Return from the confirmation box submits, with one call. The call succeeds because
  // changeAnswer is still 1.
  QTest::keyClick(Edit("edtConfirm"), Qt::Key_Return);
  EXPECT_EQ(server.Count("ChangePassword"), 1);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST_F(PasswordDialogTest, EscapeInTheFirstTwoBoxesCancels) {
  for (const char* name : {"edtAdmin", "edtNew"}) {
    SCOPED_TRACE(name);
    dialog.show();
    // The result is reset so the Rejected checked below comes from this key press.
    dialog.setResult(kUnfinished);
    Edit(name)->setFocus();
    QTest::keyClick(Edit(name), Qt::Key_Escape);
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_FALSE(dialog.isVisible());
  }
  // Escape cancels before any check runs, so nothing is sent and no message appears.
  EXPECT_TRUE(server.calls.empty());
  EXPECT_TRUE(prompts.shown.empty());
}

}  // namespace
}  // namespace vpas::console
