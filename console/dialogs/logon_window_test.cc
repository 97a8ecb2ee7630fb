// Tests of the logon window: its controls, keys, help, busy cursor and title.
#include "console/dialogs/logon_window.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QWhatsThis>

#include "console/dialogs/dialogs_test_support.h"

namespace vpas::console {
namespace {

using testing::Child;

// Each test gets a fresh window. SetUp first checks that every control the tests reach exists by
// name, and a failed ASSERT there stops the test before any null is used.
class LogonWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"edtServer", "edtPassword"}) ASSERT_NE(Child<QLineEdit>(window, name), nullptr);
    for (const char* name : {"btnOK", "btnCancel"}) ASSERT_NE(Child<QPushButton>(window, name), nullptr);
    ASSERT_NE(Child<QCheckBox>(window, "cboxSavePassword"), nullptr);
    ASSERT_NE(Child<QToolButton>(window, "btnHelp"), nullptr);
    // Shown so that focus, key clicks, visibility and screen placement behave as they would for
    // the operator.
    window.show();
  }

  QLineEdit* Edit(const char* name) { return Child<QLineEdit>(window, name); }
  // A label matches only when both its text and its buddy match; a null buddy finds labels bound
  // to no control, such as the server hint.
  bool HasLabel(const QString& text, QWidget* buddy) {
    for (QLabel* label : window.findChildren<QLabel*>()) {
      if (label->text() == text && label->buddy() == buddy) return true;
    }
    return false;
  }

  TfrmLogon window;
};

TEST_F(LogonWindowTest, ControlsAndDefaults) {
  // Checks the names, title, window flags, label bindings, password echo mode and the initial
  // state of each control.
  EXPECT_EQ(window.objectName(), QStringLiteral("frmLogon"));
  EXPECT_EQ(window.windowTitle(), QStringLiteral("VPAConsole Login"));
  EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowContextHelpButtonHint));
  EXPECT_TRUE(HasLabel(QStringLiteral("VPAServer:"), Edit("edtServer")));
  EXPECT_TRUE(HasLabel(QStringLiteral("( enter computer name )"), nullptr));
  EXPECT_TRUE(HasLabel(QStringLiteral("Password:"), Edit("edtPassword")));
  EXPECT_EQ(Edit("edtPassword")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(Child<QCheckBox>(window, "cboxSavePassword")->text(), QStringLiteral("Remember password"));
  EXPECT_TRUE(window.RememberPassword());
  EXPECT_EQ(Child<QPushButton>(window, "btnOK")->text(), QStringLiteral("OK"));
  EXPECT_TRUE(Child<QPushButton>(window, "btnOK")->isDefault());
  EXPECT_EQ(Child<QPushButton>(window, "btnCancel")->text(), QStringLiteral("Cancel"));
  EXPECT_EQ(Child<QToolButton>(window, "btnHelp")->text(), QStringLiteral("?"));
}

TEST_F(LogonWindowTest, AccessorsReachTheControls) {
  // The setters are checked against the controls, then values typed into the controls against the
  // getters.
  window.SetServer(QStringLiteral("PRINTSRV"));
  window.SetPassword(QStringLiteral("s3cret"));
  window.SetRememberPassword(false);
  EXPECT_EQ(Edit("edtServer")->text(), QStringLiteral("PRINTSRV"));
  EXPECT_EQ(Edit("edtPassword")->text(), QStringLiteral("s3cret"));
  EXPECT_FALSE(Child<QCheckBox>(window, "cboxSavePassword")->isChecked());
  Edit("edtServer")->setText(QStringLiteral("other"));
  Edit("edtPassword")->setText(QStringLiteral("typed"));
  Child<QCheckBox>(window, "cboxSavePassword")->setChecked(true);
  EXPECT_EQ(window.Server(), QStringLiteral("other"));
  EXPECT_EQ(window.Password(), QStringLiteral("typed"));
  EXPECT_TRUE(window.RememberPassword());
}

TEST_F(LogonWindowTest, EnterInEitherEditOrOkAsksForTheLogonButKeepsTheWindowOpen) {
  QSignalSpy ok(&window, &TfrmLogon::okPressed);
  QSignalSpy finished(&window, &QDialog::finished);
  // Return in each edit reaches the default OK button. The spy is cleared on each pass, so each
  // edit must emit exactly once.
  for (const char* name : {"edtServer", "edtPassword"}) {
    SCOPED_TRACE(name);
    ok.clear();
    Edit(name)->setFocus();
    QTest::keyClick(Edit(name), Qt::Key_Return);
    EXPECT_EQ(ok.count(), 1);
  }
  ok.clear();
  Child<QPushButton>(window, "btnOK")->click();
  EXPECT_EQ(ok.count(), 1);
  // OK leaves the decision to the controller, so the window is still shown and finished was never
  // emitted.
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(finished.count(), 0);
}

TEST_F(LogonWindowTest, EscapeAndCancelReject) {
  QSignalSpy rejected(&window, &QDialog::rejected);
  QSignalSpy ok(&window, &TfrmLogon::okPressed);
  Edit("edtPassword")->setFocus();
  // Escape is QDialog's own rejection. The window is shown again so that Cancel is tested from a
  // visible state, which brings rejected to 2.
  QTest::keyClick(Edit("edtPassword"), Qt::Key_Escape);
  EXPECT_EQ(rejected.count(), 1);
  EXPECT_FALSE(window.isVisible());
  window.show();
  Child<QPushButton>(window, "btnCancel")->click();
  EXPECT_EQ(rejected.count(), 2);
  EXPECT_FALSE(window.isVisible());
  // Neither way out asks for a logon.
  EXPECT_EQ(ok.count(), 0);
}

TEST_F(LogonWindowTest, BothHelpButtonsAskForHelp) {
  QSignalSpy help(&window, &TfrmLogon::helpRequested);
  Child<QToolButton>(window, "btnHelp")->click();
  EXPECT_EQ(help.count(), 1);
  // what the title bar's "?" does: What's This mode for every window
  QWhatsThis::enterWhatsThisMode();
  // event() answers the mode at once with helpRequested and leaves it, so the count is already 2
  // and the mode is off afterwards.
  EXPECT_EQ(help.count(), 2);
  EXPECT_FALSE(QWhatsThis::inWhatsThisMode());
}

TEST_F(LogonWindowTest, ConnectingTitleAndBack) {
  window.ShowConnecting();
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Connecting..."));
  window.RestoreTitle();
  EXPECT_EQ(window.windowTitle(), QStringLiteral("VPAConsole Login"));
}

TEST_F(LogonWindowTest, BusyCursorCoversEveryControlAndIsUndone) {
  // The window, two edits and a button are checked; the edits matter because each carries its own
  // I-beam cursor.
  QWidget* controls[] = {&window, Edit("edtServer"), Edit("edtPassword"), Child<QPushButton>(window, "btnOK")};
  window.SetBusy(true);
  // a second call must not take the hourglass for the cursor to restore
  window.SetBusy(true);
  for (QWidget* control : controls) {
    SCOPED_TRACE(control->objectName().toStdString());
    // Every listed control shows the hourglass after both calls.
    EXPECT_EQ(control->cursor().shape(), Qt::WaitCursor);
  }
  window.SetBusy(false);
  // After the restore, each control has its own cursor back: the arrow for the window and the
  // button, the I-beam for the password edit. A doubled save would have left the hourglass
  // instead.
  EXPECT_EQ(window.cursor().shape(), Qt::ArrowCursor);
  EXPECT_EQ(Edit("edtPassword")->cursor().shape(), Qt::IBeamCursor);
  EXPECT_EQ(Child<QPushButton>(window, "btnOK")->cursor().shape(), Qt::ArrowCursor);
}

TEST_F(LogonWindowTest, OpensCentredOnItsScreen) {
  ASSERT_NE(window.screen(), nullptr);
  // The distance between the window's centre and the available area's centre. Up to 2 pixels are
  // allowed for the integer halving in showEvent and QRect::center.
  const QPoint offset = window.geometry().center() - window.screen()->availableGeometry().center();
  EXPECT_LE(offset.manhattanLength(), 2);
}

}  // namespace
}  // namespace vpas::console
