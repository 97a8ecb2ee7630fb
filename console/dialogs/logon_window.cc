// The logon window's controls, keys, busy cursor and title.
#include "console/dialogs/logon_window.h"

#include <QCheckBox>
#include <QCursor>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWhatsThis>

namespace vpas::console {

namespace {

// The window's own title, set by the constructor and put back by RestoreTitle after
// ShowConnecting; the tests compare against the same text.
const QString kTitle = QStringLiteral("VPAConsole Login");

}  // namespace

// The flags give a title bar with a system menu, a close button and a context-help "?" but no
// minimise or maximise, and keep the window above others. The "?" is answered in event().
TfrmLogon::TfrmLogon(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                          Qt::WindowContextHelpButtonHint | Qt::WindowStaysOnTopHint) {
  // The object names are how the tests find the window and its controls with Child, so renaming
  // one breaks those lookups.
  setObjectName(QStringLiteral("frmLogon"));
  setWindowTitle(kTitle);

  edtServer_ = new QLineEdit(this);
  edtServer_->setObjectName(QStringLiteral("edtServer"));
  auto* serverLabel = new QLabel(QStringLiteral("VPAServer:"), this);
  // The buddy lets the label's mnemonic move focus to the edit; the tests find each label by its
  // text and its buddy together.
  serverLabel->setBuddy(edtServer_);
  // The hint is bound to no control; the test looks for it with a null buddy.
  auto* serverHint = new QLabel(QStringLiteral("( enter computer name )"), this);
  serverHint->setObjectName(QStringLiteral("lblServerHint"));

  edtPassword_ = new QLineEdit(this);
  edtPassword_->setObjectName(QStringLiteral("edtPassword"));
  edtPassword_->setEchoMode(QLineEdit::Password);
  auto* passwordLabel = new QLabel(QStringLiteral("Password:"), this);
  passwordLabel->setBuddy(edtPassword_);

  cboxSavePassword_ = new QCheckBox(QStringLiteral("Remember password"), this);
  cboxSavePassword_->setObjectName(QStringLiteral("cboxSavePassword"));
  // "Remember password" starts checked; the controller can change that with SetRememberPassword
  // before showing the window.
  cboxSavePassword_->setChecked(true);

  btnOK_ = new QPushButton(QStringLiteral("OK"), this);
  btnOK_->setObjectName(QStringLiteral("btnOK"));
  // the dialog presses its default button on Enter in either edit
  btnOK_->setDefault(true);
  btnCancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  btnCancel_->setObjectName(QStringLiteral("btnCancel"));
  // the title bar's help button is not drawn by every window manager
  btnHelp_ = new QToolButton(this);
  btnHelp_->setObjectName(QStringLiteral("btnHelp"));
  btnHelp_->setText(QStringLiteral("?"));
  btnHelp_->setToolTip(QStringLiteral("Help"));

  auto* fields = new QGridLayout;
  fields->addWidget(serverLabel, 0, 0);
  fields->addWidget(edtServer_, 0, 1);
  fields->addWidget(serverHint, 1, 1);
  fields->addWidget(passwordLabel, 2, 0);
  fields->addWidget(edtPassword_, 2, 1);
  fields->addWidget(cboxSavePassword_, 3, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(btnHelp_);
  buttons->addStretch();
  buttons->addWidget(btnOK_);
  buttons->addWidget(btnCancel_);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(fields);
  layout->addLayout(buttons);
  // SetFixedSize makes the window take its layout's size and stops the user from resizing it.
  layout->setSizeConstraint(QLayout::SetFixedSize);

  // Tab runs server, password, checkbox, OK, Cancel, then help.
  setTabOrder(edtServer_, edtPassword_);
  setTabOrder(edtPassword_, cboxSavePassword_);
  setTabOrder(cboxSavePassword_, btnOK_);
  setTabOrder(btnOK_, btnCancel_);
  setTabOrder(btnCancel_, btnHelp_);

  // OK only emits okPressed and never calls accept, so the window stays open until the controller
  // decides. Cancel, and Escape through QDialog, reject directly.
  connect(btnOK_, &QPushButton::clicked, this, &TfrmLogon::okPressed);
  connect(btnCancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(btnHelp_, &QToolButton::clicked, this, &TfrmLogon::helpRequested);
}

QString TfrmLogon::Server() const { return edtServer_->text(); }
void TfrmLogon::SetServer(const QString& server) { edtServer_->setText(server); }
QString TfrmLogon::Password() const { return edtPassword_->text(); }
void TfrmLogon::SetPassword(const QString& password) { edtPassword_->setText(password); }
bool TfrmLogon::RememberPassword() const { return cboxSavePassword_->isChecked(); }
void TfrmLogon::SetRememberPassword(bool remember) { cboxSavePassword_->setChecked(remember); }

void TfrmLogon::SetBusy(bool busy) {
  // A repeated call with the same value does nothing. Without this, a second SetBusy(true) would
  // save the hourglass as each widget's own cursor and later restore it.
  if (busy == busy_) return;
  busy_ = busy;
  if (busy) {
    // edits carry their own I-beam, which a cursor on the window alone would not cover
    QList<QWidget*> widgets = findChildren<QWidget*>();
    // The window is put first in the list so it shows the hourglass as well as its children.
    widgets.prepend(this);
    for (QWidget* widget : widgets) {
      // WA_SetCursor tells whether the widget had a cursor set explicitly. Only then is that
      // cursor kept; nullopt records that unsetCursor must give the widget back its inherited one.
      savedCursors_.push_back({widget, widget->testAttribute(Qt::WA_SetCursor)
                                           ? std::optional<QCursor>(widget->cursor())
                                           : std::nullopt});
      widget->setCursor(Qt::WaitCursor);
    }
    return;
  }
  for (const SavedCursor& saved : savedCursors_) {
    // The QPointer is null for a widget deleted while busy, and that widget is skipped.
    if (!saved.widget) continue;
    if (saved.own) {
      saved.widget->setCursor(*saved.own);
    } else {
      saved.widget->unsetCursor();
    }
  }
  // Emptied so the next busy period keeps its own record.
  savedCursors_.clear();
}

void TfrmLogon::ShowConnecting() {
  setWindowTitle(QStringLiteral("Connecting..."));
  repaint();
}

void TfrmLogon::RestoreTitle() { setWindowTitle(kTitle); }

bool TfrmLogon::event(QEvent* event) {
  // The title bar's "?" puts the whole application into What's This mode;
  // this window wants its help topic instead.
  if (event->type() == QEvent::EnterWhatsThisMode && isVisible()) {
    // Only a visible window reacts, so a hidden one does not swallow What's This mode started
    // elsewhere. Leaving the mode first restores normal clicks before help is asked for, and
    // returning true keeps QDialog from handling the event.
    QWhatsThis::leaveWhatsThisMode();
    emit helpRequested();
    return true;
  }
  return QDialog::event(event);
}

void TfrmLogon::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // centred once: after that the operator may have moved it
  if (!centred_ && screen() != nullptr) {
    // The flag is set before moving, so later shows keep wherever the operator put the window. A
    // window with no screen yet is not centred and tries again on its next show.
    centred_ = true;
    const QRect area = screen()->availableGeometry();
    // Puts the window's centre on the available area's centre. For an area at 0,0 of 1920x1040,
    // QRect gives centre (959,519), so a 300x200 window moves to (809,419).
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
}

}  // namespace vpas::console
