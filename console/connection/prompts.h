// Modal messages of the console, behind an interface so connection code and windows are tested without a screen.
#pragma once

#include <QString>
#include <deque>
#include <vector>

namespace vpas::console {

enum class PromptIcon { kError, kWarning, kInformation, kQuestion, kExclamation };
// kYesNoDefaultNo: Yes and No with No as the default button, for questions a stray Enter must not answer.
enum class PromptButtons { kOk, kYesNo, kRetryCancel, kYesNoDefaultNo };
enum class PromptAnswer { kOk, kYes, kNo, kRetry, kCancel };

class Prompts {
 public:
  virtual ~Prompts() = default;
  // Shows the message modally and returns the button pressed (closing the box
  // counts as its last button: No or Cancel).
  virtual PromptAnswer Show(PromptIcon icon, const QString& caption, const QString& text,
                            PromptButtons buttons = PromptButtons::kOk) = 0;
};

namespace testing {

// Records every message; answers from a script, else with the first button.
class RecordingPrompts : public Prompts {
 public:
  struct Shown {
    PromptIcon icon;
    QString caption;
    QString text;
  };
  PromptAnswer Show(PromptIcon icon, const QString& caption, const QString& text, PromptButtons buttons) override {
    shown.push_back({icon, caption, text});
    if (!answers.empty()) {
      const PromptAnswer answer = answers.front();
      answers.pop_front();
      return answer;
    }
    switch (buttons) {
      case PromptButtons::kYesNo:
      case PromptButtons::kYesNoDefaultNo:
        return PromptAnswer::kYes;
      case PromptButtons::kRetryCancel:
        return PromptAnswer::kRetry;
      case PromptButtons::kOk:
        break;
    }
    return PromptAnswer::kOk;
  }
  QString LastText() const { return shown.empty() ? QString() : shown.back().text; }

  std::vector<Shown> shown;
  std::deque<PromptAnswer> answers;
};

}  // namespace testing
}  // namespace vpas::console
