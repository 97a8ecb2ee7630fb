// Pop-ups, e-mail and the beep.
#include "server/engine/notifications.h"

#include <unistd.h>

#include <sstream>

#include "server/store/event_codes.h"
#include "shared/date_time_text.h"

namespace vpas::engine {
namespace {

// Empty fields are kept: "PC1;;PC2; " yields "PC1", "", "PC2" and " ", and a trailing separator
// adds a final empty part. Callers trim each part and skip the empty ones.
std::vector<std::string> Split(const std::string& text, const std::string& separators) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : text) {
    if (separators.find(c) != std::string::npos) {
      parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  parts.push_back(current);
  return parts;
}

// Strips only spaces and tabs; an all-blank string gives the empty string.
std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// A recipient becomes one argument of the sender: it must not read as an
// option nor carry anything a terminal or a log could misread.
bool UsableRecipient(const std::string& name) {
  // A leading '-' would be parsed as an option by the sender program.
  if (name.empty() || name[0] == '-') return false;
  // Bytes are compared as unsigned char, so bytes above 0x7F, such as UTF-8 names, pass, while
  // space, tab, line breaks and other control bytes fail.
  for (unsigned char c : name)
    if (c <= ' ' || c == 0x7F) return false;
  return true;
}

}  // namespace

Notifications::Notifications(store::SettingsStore& settings, store::TdLocal& dLocal,
                             platform::ProcessLauncher& launcher, platform::MailSender& mail, platform::Clock& clock,
                             std::function<void(const std::string&)> appendLog)
    : settings_(settings),
      dLocal_(dLocal),
      launcher_(launcher),
      mail_(mail),
      clock_(clock),
      appendLog_(std::move(appendLog)) {}

bool Notifications::SendPopup(const std::string& message, const std::string& recipients) {
  // Read on every call, so a changed setting applies to the next pop-up. It is split on
  // whitespace, with no quoting.
  const std::string command = settings_.PopupCommand();
  std::vector<std::string> words;
  std::istringstream in(command);
  for (std::string word; in >> word;) words.push_back(word);

  bool ok = true;
  // Each recipient gets a fresh copy of the command words plus its own name. The message travels
  // as standard input, never as an argument.
  for (const auto& part : Split(recipients, ";")) {
    std::string name = Trim(part);
    if (name.empty()) continue;
    // Skipped names are logged but do not make the result false.
    if (!UsableRecipient(name)) {
      if (appendLog_) appendLog_("Pop-up not sent to \"" + name + "\": not a computer or user name - " +
                                 DateTimeText(clock_.Now()));
      continue;
    }
    std::vector<std::string> argv = words;
    argv.push_back(name);
    std::string error;
    // A failed start clears ok, but later recipients are still tried.
    if (!launcher_.Launch(argv, message, error)) ok = false;
  }
  return ok;
}

bool Notifications::SendMail(const std::string& recipient, const std::string& body, const std::string& subject) {
  platform::MailMessage message;
  message.host = settings_.ReadSettingString(store::kProductKey, store::setting::kHost);
  std::string userId = settings_.ReadSettingString(store::kProductKey, store::setting::kUserID);
  message.from = settings_.ReadSettingString(store::kProductKey, store::setting::kFromAddr);
  {
    std::lock_guard lock(mutex_);
    userId_ = userId;
    fromAddr_ = message.from;
  }
  message.subject = subject.empty() ? settings_.ReadSettingString(store::kProductKey, store::setting::kSubject) : subject;
  message.body = body.empty() ? settings_.ReadSettingString(store::kProductKey, store::setting::kBody) : body;
  int port = settings_.ReadSettingInt(store::kProductKey, store::setting::kPort);
  // an unset port (-1) means the SMTP port, not an impossible one
  message.port = port > 0 && port <= 65535 ? port : 25;
  // Both ',' and ';' separate addresses, and blank entries are dropped.
  for (const auto& part : Split(recipient, ",;")) {
    std::string address = Trim(part);
    if (!address.empty()) message.recipients.push_back(address);
  }

  std::string error;
  if (mail_.Send(message, error)) return true;
  if (appendLog_)
    appendLog_("Unable to send e-mail. Please check your e-mail settings. - " + DateTimeText(clock_.Now()));
  dLocal_.WriteEvent(store::kEventMailFailed, store::kServerPrinterId, store::kSeverityInformation);
  return false;
}

void Notifications::Beep(bool beepChk) {
  if (!beepChk) return;
  {
    std::lock_guard lock(mutex_);
    // The flag is checked under the lock; the bell is written after the lock is released.
    if (serviceMode_) return;
  }
  // The bell is written only when stderr is a terminal; the (void)! discards the result of write.
  if (::isatty(STDERR_FILENO)) (void)!::write(STDERR_FILENO, "\a", 1);
}

void Notifications::SetServiceMode(bool serviceMode) {
  std::lock_guard lock(mutex_);
  serviceMode_ = serviceMode;
}

std::string Notifications::UserID() const {
  std::lock_guard lock(mutex_);
  return userId_;
}

std::string Notifications::FromAddr() const {
  std::lock_guard lock(mutex_);
  return fromAddr_;
}

}  // namespace vpas::engine
