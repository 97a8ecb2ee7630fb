// The console's real message boxes: the Prompts interface shown as a modal QMessageBox.
#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include "console/connection/prompts.h"

namespace vpas::console {

class MessageBoxPrompts : public Prompts {
 public:
  explicit MessageBoxPrompts(QWidget* parent = nullptr) : parent_(parent) {}

  PromptAnswer Show(PromptIcon icon, const QString& caption, const QString& text,
                    PromptButtons buttons = PromptButtons::kOk) override;

  // The pieces of Show that need no event loop, so they are tested without
  // opening a modal box.
  static QMessageBox::Icon IconOf(PromptIcon icon);
  // Fills the box: icon, caption, text, buttons, and Escape (or closing the
  // box) answering with the last button.
  static void Configure(QMessageBox& box, PromptIcon icon, const QString& caption, const QString& text,
                        PromptButtons buttons);
  // The answer for the button pressed; a button of no known kind counts as
  // the last button of the set.
  static PromptAnswer AnswerOf(QMessageBox::StandardButton pressed, PromptButtons buttons);

 private:
  // a parent that is gone leaves the box centred on the screen instead of crashing
  QPointer<QWidget> parent_;
};

}  // namespace vpas::console
