// The console's logon window: server computer, password and "remember" choice, with OK left to a controller.
//
// Design note. The window only collects input and shows progress: pressing OK
// emits okPressed() and the controller runs the logon, then calls accept() or
// reject(). That keeps the window testable without a server and keeps the
// connection code free of widgets.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>
#include <optional>
#include <vector>

class QCheckBox;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace vpas::console {

class TfrmLogon : public QDialog {
  Q_OBJECT

 public:
  explicit TfrmLogon(QWidget* parent = nullptr);

  QString Server() const;
  void SetServer(const QString& server);
  QString Password() const;
  void SetPassword(const QString& password);
  bool RememberPassword() const;
  void SetRememberPassword(bool remember);

  // The hourglass on the window and every control while a logon runs; false
  // gives each its own cursor back.
  void SetBusy(bool busy);
  // "Connecting..." in the title, painted at once because the logon that
  // follows blocks the event loop.
  void ShowConnecting();
  void RestoreTitle();

 signals:
  void okPressed();
  void helpRequested();

 protected:
  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  struct SavedCursor {
    QPointer<QWidget> widget;
    std::optional<QCursor> own;
  };

  QLineEdit* edtServer_;
  QLineEdit* edtPassword_;
  QCheckBox* cboxSavePassword_;
  QPushButton* btnOK_;
  QPushButton* btnCancel_;
  QToolButton* btnHelp_;
  std::vector<SavedCursor> savedCursors_;
  bool busy_ = false;
  bool centred_ = false;
};

}  // namespace vpas::console
