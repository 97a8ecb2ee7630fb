// Changing a password through the server: the checks, the call and its messages.
#include "console/dialogs/password_dialog.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "console/connection/prompts.h"
#include "console/connection/server_calls.h"

namespace vpas::console {

namespace {

// The caption of every message this dialog shows.
const QString kCaption = QStringLiteral("Vexlor Print Admin Server");
const QString kChangeFailed = QStringLiteral("Unable to change password. Please check registry permissions");

// All three edits are built alike: hidden echo and a cap of kMaxLength characters.
QLineEdit* PasswordEdit(QWidget* parent, const QString& name) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  edit->setEchoMode(QLineEdit::Password);
  edit->setMaxLength(TfrmPassword::kMaxLength);
  return edit;
}

}  // namespace

const QString TfrmPassword::kAdminTitle = QStringLiteral("Change administrative password");
const QString TfrmPassword::kPlaceholder = QStringLiteral("administrator");

// server and prompts are held by reference, so they must outlive the dialog.
TfrmPassword::TfrmPassword(ServerCalls& server, Prompts& prompts, QWidget* parent)
    : QDialog(parent), server_(server), prompts_(prompts) {
  setObjectName(QStringLiteral("frmPassword"));
  setWindowTitle(QStringLiteral("Change password"));

  edtAdmin_ = PasswordEdit(this, QStringLiteral("edtAdmin"));
  edtNew_ = PasswordEdit(this, QStringLiteral("edtNew"));
  edtConfirm_ = PasswordEdit(this, QStringLiteral("edtConfirm"));
  btnOK_ = new QPushButton(QStringLiteral("OK"), this);
  btnOK_->setObjectName(QStringLiteral("btnOK"));
  btnCancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  btnCancel_->setObjectName(QStringLiteral("btnCancel"));

  auto* fields = new QFormLayout;
  fields->addRow(QStringLiteral("Administrative password:"), edtAdmin_);
  fields->addRow(QStringLiteral("New password:"), edtNew_);
  fields->addRow(QStringLiteral("Confirm new password:"), edtConfirm_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnOK_);
  buttons->addWidget(btnCancel_);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(fields);
  layout->addLayout(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);

  setTabOrder(edtAdmin_, edtNew_);
  setTabOrder(edtNew_, edtConfirm_);
  setTabOrder(edtConfirm_, btnOK_);
  setTabOrder(btnOK_, btnCancel_);

  // OK runs the checks and the server call; Cancel rejects without any call.
  connect(btnOK_, &QPushButton::clicked, this, &TfrmPassword::OnOk);
  connect(btnCancel_, &QPushButton::clicked, this, &QDialog::reject);
}

void TfrmPassword::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // a window restored from the taskbar keeps what was typed
  if (event->spontaneous()) return;
  // Each show started by code refills all three boxes with the placeholder and selects the first,
  // so typing replaces it. Left untouched, all three boxes match, and OK passes "administrator" to
  // Change as both the administrative and the new password.
  for (QLineEdit* edit : {edtAdmin_, edtNew_, edtConfirm_}) edit->setText(kPlaceholder);
  edtAdmin_->setFocus(Qt::OtherFocusReason);
  edtAdmin_->selectAll();
}

void TfrmPassword::keyPressEvent(QKeyEvent* event) {
  // Enter submits only from the confirmation box, so a half-typed form is
  // never sent; in the two boxes above it Enter moves on as Tab does.
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  // Presses with any modifier, and all keys other than Enter, go to QDialog's own handling.
  if (enter && event->modifiers() == Qt::NoModifier) {
    QWidget* focus = focusWidget();
    if (focus == edtConfirm_) {
      btnOK_->click();
      return;
    }
    if (focus == edtAdmin_ || focus == edtNew_) {
      // Moves focus as Tab would, following the tab order set in the constructor.
      focusNextChild();
      return;
    }
  }
  QDialog::keyPressEvent(event);
}

void TfrmPassword::OnOk() {
  // Read first, because the edits are emptied next.
  const QString admin = edtAdmin_->text();
  const QString fresh = edtNew_->text();
  const QString confirm = edtConfirm_->text();
  // passwords stay in the window no longer than the check needs
  for (QLineEdit* edit : {edtAdmin_, edtNew_, edtConfirm_}) edit->clear();

  bool changed = false;
  // Every path ends the dialog. Only a change the server confirms accepts; a warning, a wrong
  // password or a failure rejects, so the user must open the dialog again to retry.
  if (admin.isEmpty() || fresh.isEmpty() || confirm.isEmpty()) {
    prompts_.Show(PromptIcon::kWarning, kCaption, QStringLiteral("Type all text boxes"));
  } else if (fresh != confirm) {
    prompts_.Show(PromptIcon::kWarning, kCaption, QStringLiteral("Type the new password in both text boxes"));
  } else {
    changed = Change(admin, fresh);
  }
  if (changed) {
    accept();
  } else {
    reject();
  }
}

bool TfrmPassword::Change(const QString& admin, const QString& fresh) {
  // The caller chooses which password changes through the window title: kAdminTitle changes the
  // administrative password, and any other title changes the restricted one.
  const bool adminPassword = windowTitle() == kAdminTitle;
  int result = 0;
  try {
    // the restricted password changes alone (-1): its mask is the permission dialog's, and a
    // restricted logon stays refused until one is stored
    const int permission = adminPassword ? 0 : -1;
    // Parameters in order: the current administrative password, "Admin" or "User", the new
    // password, and the permission value.
    result = server_.Int("ChangePassword", nlohmann::json::array({admin.toStdString(),
                                                                  adminPassword ? "Admin" : "User",
                                                                  fresh.toStdString(), permission}));
  } catch (const ServerCallError&) {
    // A failed call counts as 0 and so gets the general failure message.
    result = 0;
  }
  // The server's answers: -1 means the administrative password was wrong, 1 means success, and any
  // other value, 0 included, is a general failure.
  switch (result) {
    case -1:
      prompts_.Show(PromptIcon::kWarning, kCaption, QStringLiteral("Administrator`s password is incorrect"));
      return false;
    case 1:
      prompts_.Show(PromptIcon::kInformation, kCaption, QStringLiteral("The password changed successfully"));
      return true;
    default:
      prompts_.Show(PromptIcon::kError, kCaption, kChangeFailed);
      return false;
  }
}

}  // namespace vpas::console
