// Sending one e-mail over SMTP.
#pragma once

#include <string>
#include <vector>

namespace vpas::platform {

struct MailMessage {
  std::string host;
  int port = 25;
  std::string from;                     // sender address
  std::vector<std::string> recipients;  // addresses
  std::string subject;
  std::string body;
};

// Thread-safe. Sending is bounded in time: a host that never answers costs at
// most the sender's connect and transfer time-outs.
class MailSender {
 public:
  virtual ~MailSender() = default;
  // False with `error` set when the message was not accepted.
  virtual bool Send(const MailMessage& message, std::string& error) = 0;
};

}  // namespace vpas::platform
