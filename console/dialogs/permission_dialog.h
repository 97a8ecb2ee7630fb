// The dialog that edits which console functions the restricted-access password unlocks.
//
// Design note. The mask lives on the server as decimal text; the dialog reads
// it each time it is shown and writes it back on OK. A missing or unreadable
// value leaves the boxes as they were, so reopening the dialog after a failed
// read does not wipe the operator's last choice.
#pragma once

#include <QDialog>
#include <array>
#include <cstddef>

class QCheckBox;

namespace vpas::console {

class Prompts;
class ServerCalls;

class TfrmUsrPerm : public QDialog {
  Q_OBJECT

 public:
  static constexpr std::size_t kBoxCount = 8;

  TfrmUsrPerm(ServerCalls& server, Prompts& prompts, QWidget* parent = nullptr);

  // The mask of the ticked boxes, and ticking exactly the boxes of a mask
  // (bits above the eight known ones are ignored).
  int Mask() const;
  void SetMask(int mask);

 public slots:
  // Ticks the boxes from the stored mask; called whenever the dialog is shown.
  void Load();
  // Stores the ticked boxes as the mask, reports a failure and closes the dialog.
  void OnOk();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  ServerCalls& server_;
  Prompts& prompts_;
  std::array<QCheckBox*, kBoxCount> boxes_{};
};

}  // namespace vpas::console
