// Showing the console's messages as QMessageBox.
#include "console/dialogs/message_box_prompts.h"

namespace vpas::console {

namespace {

// The cancelling button of a set: No for yes/no, Cancel for retry/cancel, and Ok when Ok stands
// alone.
QMessageBox::StandardButton LastButton(PromptButtons buttons) {
  switch (buttons) {
    case PromptButtons::kYesNo:
    case PromptButtons::kYesNoDefaultNo:
      return QMessageBox::No;
    case PromptButtons::kRetryCancel:
      return QMessageBox::Cancel;
    // kOk breaks out to the return below, which also answers any value outside the listed ones.
    case PromptButtons::kOk:
      break;
  }
  return QMessageBox::Ok;
}

// The confirming button of a set: Yes, Retry, or Ok.
QMessageBox::StandardButton FirstButton(PromptButtons buttons) {
  switch (buttons) {
    case PromptButtons::kYesNo:
    case PromptButtons::kYesNoDefaultNo:
      return QMessageBox::Yes;
    case PromptButtons::kRetryCancel:
      return QMessageBox::Retry;
    case PromptButtons::kOk:
      break;
  }
  return QMessageBox::Ok;
}

// Every set is a default first button and a cancelling last one; Ok alone is both.
QMessageBox::StandardButtons ButtonsOf(PromptButtons buttons) {
  // For kOk both halves are Ok, so the box shows a single button.
  return FirstButton(buttons) | LastButton(buttons);
}

}  // namespace

QMessageBox::Icon MessageBoxPrompts::IconOf(PromptIcon icon) {
  switch (icon) {
    case PromptIcon::kError:
      return QMessageBox::Critical;
    case PromptIcon::kWarning:
    // Both kinds share Qt's warning icon. Any value not listed gets NoIcon.
    case PromptIcon::kExclamation:
      return QMessageBox::Warning;
    case PromptIcon::kInformation:
      return QMessageBox::Information;
    case PromptIcon::kQuestion:
      return QMessageBox::Question;
  }
  return QMessageBox::NoIcon;
}

void MessageBoxPrompts::Configure(QMessageBox& box, PromptIcon icon, const QString& caption, const QString& text,
                                  PromptButtons buttons) {
  box.setIcon(IconOf(icon));
  box.setWindowTitle(caption);
  box.setText(text);
  box.setStandardButtons(ButtonsOf(buttons));
  // Only kYesNoDefaultNo puts the default button, and so Enter, on No.
  box.setDefaultButton(buttons == PromptButtons::kYesNoDefaultNo ? LastButton(buttons) : FirstButton(buttons));
  // The escape button also answers closing the box from its title bar.
  box.setEscapeButton(LastButton(buttons));
}

PromptAnswer MessageBoxPrompts::AnswerOf(QMessageBox::StandardButton pressed, PromptButtons buttons) {
  switch (pressed) {
    case QMessageBox::Ok:
      return PromptAnswer::kOk;
    case QMessageBox::Yes:
      return PromptAnswer::kYes;
    case QMessageBox::No:
      return PromptAnswer::kNo;
    case QMessageBox::Retry:
      return PromptAnswer::kRetry;
    case QMessageBox::Cancel:
      return PromptAnswer::kCancel;
    // Any other button, NoButton included, falls through to the set's last answer; for example,
    // NoButton with kRetryCancel gives kCancel.
    default:
      break;
  }
  switch (buttons) {
    case PromptButtons::kYesNo:
    case PromptButtons::kYesNoDefaultNo:
      return PromptAnswer::kNo;
    case PromptButtons::kRetryCancel:
      return PromptAnswer::kCancel;
    case PromptButtons::kOk:
      break;
  }
  return PromptAnswer::kOk;
}

PromptAnswer MessageBoxPrompts::Show(PromptIcon icon, const QString& caption, const QString& text,
                                     PromptButtons buttons) {
  // parent_ is null once its widget is gone, and then the box opens without a parent.
  QMessageBox box(parent_.data());
  Configure(box, icon, caption, text, buttons);
  box.exec();
  // A clicked button that is not a standard one maps to NoButton, and so to the last answer.
  return AnswerOf(box.standardButton(box.clickedButton()), buttons);
}

}  // namespace vpas::console
