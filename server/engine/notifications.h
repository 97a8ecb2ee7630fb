// Notices to people: pop-up messages through a configurable sender program, e-mail over SMTP, and the accounting beep.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/mail_sender.h"
#include "platform/process_launcher.h"
#include "server/store/data_module.h"
#include "server/store/settings_store.h"

namespace vpas::engine {

// Thread-safe: called from the quota check and the rules engine on session threads.
class Notifications {
 public:
  Notifications(store::SettingsStore& settings, store::TdLocal& dLocal, platform::ProcessLauncher& launcher,
                platform::MailSender& mail, platform::Clock& clock, std::function<void(const std::string&)> appendLog);

  // Starts the pop-up sender once for every non-empty name of the ";"-list:
  // the words of the PopupCommand setting, then the name, with the message on
  // standard input — no shell ever sees either. Names that could pass for an
  // option or hold blanks or control characters are skipped. Does not wait.
  // False when a start failed.
  bool SendPopup(const std::string& message, const std::string& recipients);

  // One e-mail to the "," or ";"-separated recipients from the mail settings
  // (read on every send; subject and body default to the settings' Subject and
  // Body when empty). On failure: the log line "Unable to send e-mail. Please
  // check your e-mail settings. - " + date-time, event 35, and false.
  bool SendMail(const std::string& recipient, const std::string& body, const std::string& subject);

  // The accounting beep: a terminal bell when BeepChk is on and the server runs
  // in a terminal; nothing in service mode.
  void Beep(bool beepChk);
  void SetServiceMode(bool serviceMode);

  // The mail account name and sender the last SendMail read.
  std::string UserID() const;
  std::string FromAddr() const;

 private:
  store::SettingsStore& settings_;
  store::TdLocal& dLocal_;
  platform::ProcessLauncher& launcher_;
  platform::MailSender& mail_;
  platform::Clock& clock_;
  std::function<void(const std::string&)> appendLog_;
  mutable std::mutex mutex_;
  std::string userId_;    // guarded by mutex_
  std::string fromAddr_;  // guarded by mutex_
  bool serviceMode_ = false;  // guarded by mutex_
};

}  // namespace vpas::engine
