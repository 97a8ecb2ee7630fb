// libcurl SMTP sending.
#include "platform/linux/curl_mail_sender.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace vpas::platform {
namespace {

std::string HeaderValue(const std::string& value) {
  std::string out;
  for (char c : value)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

bool IsAscii(const std::string& text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

std::string Base64(const std::string& data) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < data.size()) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Rfc5322Date() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  // the C locale's day and month names are the ones mail requires
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  long offset = local.tm_gmtoff / 60;
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[local.tm_wday], local.tm_mday,
                kMonths[local.tm_mon], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                offset < 0 ? '-' : '+', std::labs(offset) / 60, std::labs(offset) % 60);
  return text;
}

struct Upload {
  std::string text;
  size_t offset = 0;
};

size_t ReadUpload(char* buffer, size_t size, size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  size_t n = std::min(size * count, upload->text.size() - upload->offset);
  std::memcpy(buffer, upload->text.data() + upload->offset, n);
  upload->offset += n;
  return n;
}

}  // namespace

CurlMailSender::CurlMailSender(std::chrono::seconds connectTimeout, std::chrono::seconds totalTimeout)
    : connectTimeout_(connectTimeout), totalTimeout_(totalTimeout) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string CurlMailSender::MessageText(const MailMessage& message, const std::string& date) {
  std::string to;
  for (const auto& recipient : message.recipients) to += (to.empty() ? "" : ", ") + HeaderValue(recipient);
  std::string subject = HeaderValue(message.subject);
  if (!IsAscii(subject)) subject = "=?UTF-8?B?" + Base64(subject) + "?=";
  std::string text = "Date: " + date + "\r\nFrom: " + HeaderValue(message.from) + "\r\nTo: " + to +
                     "\r\nSubject: " + subject +
                     "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                     "Content-Transfer-Encoding: 8bit\r\n\r\n";
  for (size_t i = 0; i < message.body.size(); ++i) {
    char c = message.body[i];
    if (c == '\n' && (i == 0 || message.body[i - 1] != '\r')) text += '\r';
    text += c;
  }
  return text + "\r\n";
}

bool CurlMailSender::Send(const MailMessage& message, std::string& error) {
  if (message.host.empty()) {
    error = "no mail host is set";
    return false;
  }
  if (message.recipients.empty()) {
    error = "no recipient";
    return false;
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    error = "cannot start the mail client";
    return false;
  }
  Upload upload{MessageText(message, Rfc5322Date())};
  std::string url = "smtp://" + message.host + ":" + std::to_string(message.port);
  std::string from = "<" + HeaderValue(message.from) + ">";
  curl_slist* recipients = nullptr;
  for (const auto& recipient : message.recipients)
    recipients = curl_slist_append(recipients, ("<" + HeaderValue(recipient) + ">").c_str());
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadUpload);
  curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connectTimeout_.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(totalTimeout_.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(recipients);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    error = errorText[0] ? errorText : curl_easy_strerror(rc);
    return false;
  }
  return true;
}

}  // namespace vpas::platform
