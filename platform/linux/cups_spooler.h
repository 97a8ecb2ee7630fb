// The spooler of a Linux print server: CUPS queues through libcups and IPP.
//
// Design note. Every queue handle speaks IPP to the scheduler over a
// connection of its own (one request at a time, under the handle's lock), so
// a session's enumeration never waits for a console's command on another
// queue. Job records come from Get-Jobs / Get-Job-Attributes, printer records
// from Get-Printer-Attributes, commands are Hold/Release/Cancel/Restart-Job,
// Set-Job-Attributes, Pause/Resume-Printer and Purge-Jobs (which keeps the
// scheduler's history of the cancelled jobs, so they are still accounted).
//
// Change notifications: one ippget subscription per scheduler serves every
// queue (a subscription per queue would exhaust the scheduler's default
// MaxSubscriptions of 100 on a large server). One pump thread asks
// Get-Notifications for it, briskly while events come and slowly when idle,
// and wakes the notifications of the queues the events name; each round then
// reads the queue again. The subscription is renewed before its lease ends, a
// new one replaces it when the scheduler lost it, and it is cancelled when
// the spooler goes. When the scheduler stops answering, every notification
// fails (the change word's lost-connection bit) and the sessions' reconnect
// procedure takes over.
//
// History: the completed, cancelled and aborted jobs the scheduler keeps
// (which-jobs=completed), positioned by HistoryPositionOf. Only jobs that
// finished before the scheduler's current second are handed out, so a job
// finishing later always gets a higher position than every one handed out.
// The scheduler trims its history by count and age without saying what it
// dropped, so the history cannot report a gap.
//
// Spool files: a job's document is <RequestRoot>/d<id>-001, RequestRoot read
// from the scheduler's cups-files.conf. Queue names are checked before they
// go into a request URI.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/spooler.h"

namespace vpas::platform {

struct CupsSpoolerOptions {
  // The scheduler: a host name, "host:port", "[v6]:port" or a domain socket
  // path; empty: the libcups default (CUPS_SERVER, client.conf, the local socket).
  std::string server;
  // Where the scheduler's RequestRoot is read.
  std::string filesConf = "/etc/cups/cups-files.conf";
  // Get-Notifications while events come, and when idle.
  std::chrono::milliseconds busyPoll{200};
  std::chrono::milliseconds idlePoll{1000};
  // Lease of the subscription; it is renewed at half of it.
  std::chrono::seconds lease{300};
  // Longest wait for one answer of the scheduler.
  std::chrono::seconds requestTimeout{10};
};

class CupsSpooler final : public Spooler {
 public:
  explicit CupsSpooler(CupsSpoolerOptions options = {});
  ~CupsSpooler() override;
  CupsSpooler(const CupsSpooler&) = delete;
  CupsSpooler& operator=(const CupsSpooler&) = delete;

  // True when the scheduler answers a request now; `where` names it either way.
  static bool SchedulerAnswers(const CupsSpoolerOptions& options, std::string& where);
  // A CUPS queue name: 1 to 127 bytes, no control characters, blanks, '/', '\\' or '#'.
  static bool IsQueueName(const std::string& name);
  // The scheduler's address as messages name it.
  std::string Where() const;

  std::unique_ptr<PrinterHandle> OpenPrinter(const std::string& name, Access access, std::string& error) override;
  std::vector<std::string> EnumLocalPrinters() override;
  std::string PrintServerSpoolDir(const std::string& serverName) override;
  std::string TcpPortAddress(const std::string& serverName, const std::string& portName) override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The host of a device URI ("socket://10.0.0.5:9100" → "10.0.0.5"); empty for
// URIs without a network host (usb, file, parallel) or that do not parse.
std::string DeviceUriHost(const std::string& deviceUri);
// A device URI without the user name and password it may carry
// ("smb://user:secret@host/q" → "smb://host/q"), so that no credential reaches
// a console or a log.
std::string DeviceUriWithoutCredentials(const std::string& deviceUri);

}  // namespace vpas::platform
