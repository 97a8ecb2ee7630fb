// A mail sender that keeps every message it is given and accepts them all.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/mail_sender.h"

namespace vpas::platform {

class RecordingMailSender final : public MailSender {
 public:
  bool Send(const MailMessage& message, std::string&) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(message);
    return true;
  }
  std::vector<MailMessage> Sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  std::mutex mutex_;
  std::vector<MailMessage> sent_;  // guarded by mutex_
};

}  // namespace vpas::platform
