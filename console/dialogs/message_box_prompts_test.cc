// Tests of the message boxes behind Prompts: icon, buttons and answers, without opening a modal box.
#include "console/dialogs/message_box_prompts.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QPushButton>

namespace vpas::console {
namespace {

// Each icon kind is checked both through IconOf and through a configured box, together with the
// caption and the text.
TEST(MessageBoxPromptsTest, Icons) {
  const struct {
    PromptIcon icon;
    QMessageBox::Icon shown;
  } kCases[] = {{PromptIcon::kError, QMessageBox::Critical},
                {PromptIcon::kWarning, QMessageBox::Warning},
                {PromptIcon::kExclamation, QMessageBox::Warning},
                {PromptIcon::kInformation, QMessageBox::Information},
                {PromptIcon::kQuestion, QMessageBox::Question}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.icon));
    EXPECT_EQ(MessageBoxPrompts::IconOf(c.icon), c.shown);
    // A fresh box for each case, so no earlier setting carries over.
    QMessageBox box;
    MessageBoxPrompts::Configure(box, c.icon, QStringLiteral("Caption"), QStringLiteral("Text"), PromptButtons::kOk);
    EXPECT_EQ(box.icon(), c.shown);
    EXPECT_EQ(box.windowTitle(), QStringLiteral("Caption"));
    EXPECT_EQ(box.text(), QStringLiteral("Text"));
  }
}

// For each set, checks the buttons shown, which one is default, which one answers Escape, and the
// answers for both buttons.
TEST(MessageBoxPromptsTest, ButtonSetsAndTheirAnswers) {
  const struct {
    const char* name;
    PromptButtons buttons;
    QMessageBox::StandardButtons shown;
    QMessageBox::StandardButton first, last;
    PromptAnswer firstAnswer, lastAnswer;
  } kCases[] = {
      {"ok", PromptButtons::kOk, QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Ok, PromptAnswer::kOk,
       PromptAnswer::kOk},
      {"yes/no", PromptButtons::kYesNo, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes, QMessageBox::No,
       PromptAnswer::kYes, PromptAnswer::kNo},
      {"retry/cancel", PromptButtons::kRetryCancel, QMessageBox::Retry | QMessageBox::Cancel, QMessageBox::Retry,
       QMessageBox::Cancel, PromptAnswer::kRetry, PromptAnswer::kCancel},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    QMessageBox box;
    // A question with an empty caption; only the buttons matter here.
    MessageBoxPrompts::Configure(box, PromptIcon::kQuestion, QString(), QStringLiteral("Go on?"), c.buttons);
    EXPECT_EQ(box.standardButtons(), c.shown);
    // defaultButton returns a QPushButton pointer; the cast lets it compare with the
    // QAbstractButton pointer from button().
    EXPECT_EQ(static_cast<QAbstractButton*>(box.defaultButton()), box.button(c.first));
    // Escape and the close box both answer with the escape button
    EXPECT_EQ(box.escapeButton(), box.button(c.last));
    // In the Ok set the first and last buttons are the same, so both answers are kOk.
    EXPECT_EQ(MessageBoxPrompts::AnswerOf(c.first, c.buttons), c.firstAnswer);
    EXPECT_EQ(MessageBoxPrompts::AnswerOf(c.last, c.buttons), c.lastAnswer);
    // no button pressed at all counts as the last one
    EXPECT_EQ(MessageBoxPrompts::AnswerOf(QMessageBox::NoButton, c.buttons), c.lastAnswer);
  }
}

}  // namespace
}  // namespace vpas::console
