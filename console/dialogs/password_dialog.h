// The dialog that changes the administrative or the restricted-access password on the server.
//
// Design note. The administrative password is verified on the server, never
// here: the console sends the current administrative password with the new
// one in a single ChangePassword call, and the server answers -1 when it is
// wrong. The server never gives a password out, so the only checks made
// locally are the ones that need no secret (boxes filled, new password typed
// twice alike). Which password changes follows the window title the options
// dialog sets before showing it.
#pragma once

#include <QDialog>
#include <QString>

class QLineEdit;
class QPushButton;

namespace vpas::console {

class Prompts;
class ServerCalls;

class TfrmPassword : public QDialog {
  Q_OBJECT

 public:
  TfrmPassword(ServerCalls& server, Prompts& prompts, QWidget* parent = nullptr);

  // The title under which the dialog changes the administrative password;
  // any other title changes the restricted-access one.
  static const QString kAdminTitle;
  // What each box shows when the dialog opens.
  static const QString kPlaceholder;
  static constexpr int kMaxLength = 20;

 public slots:
  // Checks the boxes, asks the server to change the password, reports the
  // outcome and closes the dialog whatever it was.
  void OnOk();

 protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // true when the server changed the password; every failure is reported here
  bool Change(const QString& admin, const QString& fresh);

  ServerCalls& server_;
  Prompts& prompts_;
  QLineEdit* edtAdmin_;
  QLineEdit* edtNew_;
  QLineEdit* edtConfirm_;
  QPushButton* btnOK_;
  QPushButton* btnCancel_;
};

}  // namespace vpas::console
