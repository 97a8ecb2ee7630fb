// SMTP through libcurl: plain SMTP with STARTTLS when the server offers it, no authentication.
#pragma once

#include <chrono>

#include "platform/mail_sender.h"

namespace vpas::platform {

class CurlMailSender final : public MailSender {
 public:
  explicit CurlMailSender(std::chrono::seconds connectTimeout = std::chrono::seconds(10),
                          std::chrono::seconds totalTimeout = std::chrono::seconds(30));
  bool Send(const MailMessage& message, std::string& error) override;

  // The RFC 5322 text sent for `message` at `date` (exposed for tests): header
  // values lose CR and LF so that no text can add a header; a non-ASCII subject
  // is encoded; bare LF line ends become CRLF.
  static std::string MessageText(const MailMessage& message, const std::string& date);

 private:
  std::chrono::seconds connectTimeout_;
  std::chrono::seconds totalTimeout_;
};

}  // namespace vpas::platform
