// The permission dialog's boxes, how they are loaded from and stored to the server.
#include "console/dialogs/permission_dialog.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>
#include <string>

#include "console/connection/prompts.h"
#include "console/connection/server_calls.h"
#include "console/dialogs/permission_mask.h"

namespace vpas::console {

namespace {

// One check box: its object name, its caption and the mask bit it stands for.
struct Box {
  const char* name;
  const char* caption;
  int bit;
};

// In the order the dialog shows them.
constexpr Box kBoxes[] = {
    {"cboxPrinters", "Printers management", kPermPrinters}, {"cboxJobs", "Documents management", kPermJobs},
    {"cboxUsers", "Users account management", kPermUsers},  {"cboxStatistic", "View statistics", kPermStatistic},
    {"cboxSearch", "Search by keyword", kPermSearch},       {"cboxEvents", "View events", kPermEvents},
    {"cboxOptions", "Edit options", kPermOptions},          {"cboxPapers", "Edit papers cost", kPermPapers},
};
// The table and boxes_ must have the same length, because every loop uses one index i into both.
static_assert(std::size(kBoxes) == TfrmUsrPerm::kBoxCount);

}  // namespace

TfrmUsrPerm::TfrmUsrPerm(ServerCalls& server, Prompts& prompts, QWidget* parent)
    : QDialog(parent), server_(server), prompts_(prompts) {
  setObjectName(QStringLiteral("frmUsrPerm"));
  setWindowTitle(QStringLiteral("Restricted access permissions"));

  auto* layout = new QVBoxLayout(this);
  // Boxes are created in table order, so the layout lists them top to bottom in the order of
  // kBoxes.
  for (std::size_t i = 0; i < boxes_.size(); ++i) {
    boxes_[i] = new QCheckBox(QString::fromLatin1(kBoxes[i].caption), this);
    boxes_[i]->setObjectName(QString::fromLatin1(kBoxes[i].name));
    layout->addWidget(boxes_[i]);
  }
  auto* btnOK = new QPushButton(QStringLiteral("OK"), this);
  btnOK->setObjectName(QStringLiteral("btnOK"));
  // As the default button, OK is pressed by Enter.
  btnOK->setDefault(true);
  auto* btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
  btnCancel->setObjectName(QStringLiteral("btnCancel"));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);
  layout->addLayout(buttons);
  // With a fixed size constraint the dialog keeps the size of its contents and cannot be resized.
  layout->setSizeConstraint(QLayout::SetFixedSize);

  connect(btnOK, &QPushButton::clicked, this, &TfrmUsrPerm::OnOk);
  // Cancel closes without any server call, so the stored mask stays as it was.
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

// For example, ticking Printers, Users and Events gives 1 | 4 | 32 = 37.
int TfrmUsrPerm::Mask() const {
  int mask = 0;
  for (std::size_t i = 0; i < boxes_.size(); ++i) {
    if (boxes_[i]->isChecked()) mask |= kBoxes[i].bit;
  }
  return mask;
}

// Every box is set, including clearing boxes whose bit is absent. Only the eight table bits are
// tested, so 511 ticks the same boxes as 255.
void TfrmUsrPerm::SetMask(int mask) {
  for (std::size_t i = 0; i < boxes_.size(); ++i) boxes_[i]->setChecked((mask & kBoxes[i].bit) != 0);
}

void TfrmUsrPerm::Load() {
  std::string text;
  try {
    text = LoadMaskText(server_);
  } catch (const ServerCallError&) {
    // A failed read returns before SetMask, so the boxes keep whatever they showed.
    return;
  }
  // Empty text means no mask is stored, and the boxes are likewise left unchanged.
  if (text.empty()) return;
  // a stored value that is not a number unlocks nothing at logon, so nothing is shown ticked
  SetMask(ParseMask(text).value_or(0));
}

void TfrmUsrPerm::OnOk() {
  bool stored = false;
  try {
    // The mask is sent as decimal text, with the key and value names. A failed call throws, and
    // the catch turns it into an unstored result.
    stored = server_.Bool("SaveRegKeyStrPW",
                          nlohmann::json::array({std::to_string(Mask()), kProductKey, kPermValue}));
  } catch (const ServerCallError&) {
    stored = false;
  }
  if (!stored) {
    prompts_.Show(PromptIcon::kError, QStringLiteral("Vexlor Print Admin Console"),
                  QStringLiteral("Unable to change settings. Please check registry permissions"));
  }
  // The dialog closes with accept() even after a failure, so its result alone does not show
  // whether the mask was stored.
  accept();
}

void TfrmUsrPerm::showEvent(QShowEvent* event) {
  // The base handler runs first. The spontaneous flag then separates shows that come from the
  // window system from shows made by calling show().
  QDialog::showEvent(event);
  // a window restored from the taskbar keeps the operator's unsaved ticks
  if (!event->spontaneous()) Load();
}

}  // namespace vpas::console
