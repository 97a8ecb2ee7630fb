// Device status over SNMP: the sessions' device poll, single queries by OID or command number, and the reset set.
//
// Design note. One DeviceStatus is built at start with the communities, the
// SNMP port and the time-outs, and is shared by every printer session (the
// poll) and every console connection (single queries). It holds nothing that
// changes after construction, so any thread may call it at any time; the poll
// itself takes no lock (the session holds DeviceLock around it). Each request
// opens its own net-snmp session through the single-session API, so requests
// of different threads never share a socket or a request list (Debian's
// library is built without its own locks; what it shares between sessions
// besides that are plain counters such as the next request id).
//
// The requests are SNMPv1, the protocol of the manager API the device
// interface was first written against: reads are GetNext, the one write is a
// Set, and an agent's error status counts as an error answer. A request that
// gets no answer costs timeout x (1 + retries), 1.5 s with the defaults; a
// request that could not be sent at all is a failure of the exchange (the
// poll's "SNMPError"), which is not the same as no answer.
//
// What the poll changes above the monitor (event 21, the log line, the Used
// and OffLine counters) goes out through DeviceStatusHooks, so the monitor
// does not reach the host; the server runs the event and the log line on the
// host loop.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "server/monitor/session_environment.h"

namespace vpas::monitor {

// The OIDs of the string commands 1..26 (index = command; nullptr: no object,
// the command answers an empty text).
inline constexpr std::array<const char*, 27> kSnmpStrCommandOids = {
    nullptr,
    ".1.3.6.1.2.1.43.16.5.1.2.1.0",   // 1 console display line 1
    ".1.3.6.1.2.1.43.16.5.1.2.1.1",   // 2 console display line 2
    ".1.3.6.1.2.1.43.16.5.1.2.1.2",   // 3 console display line 3
    ".1.3.6.1.2.1.43.16.5.1.2.1.3",   // 4 console display line 4
    ".1.3.6.1.4.1.11.2.3.9.1.1.3",    // 5 HP status display text
    ".1.3.6.1.4.1.11.2.3.9.1.1.3",    // 6
    ".1.3.6.1.4.1.11.2.3.9.1.1.3",    // 7
    ".1.3.6.1.4.1.11.2.3.9.1.1.3",    // 8
    ".1.3.6.1.2.1.43.11.1.1.6.1.0",   // 9 first supply description
    ".1.3.6.1.2.1.1.5",               // 10 sysName
    ".1.3.6.1.2.1.43.8.2.1.13.1.0",   // 11 input tray names, trays 1-3
    ".1.3.6.1.2.1.43.8.2.1.13.1.1",   // 12
    ".1.3.6.1.2.1.43.8.2.1.13.1.2",   // 13
    ".1.3.6.1.2.1.43.8.2.1.12.1.0",   // 14 input media names, trays 1-3
    ".1.3.6.1.2.1.43.8.2.1.12.1.1",   // 15
    ".1.3.6.1.2.1.43.8.2.1.12.1.2",   // 16
    ".1.3.6.1.2.1.1.1",               // 17 sysDescr
    ".1.3.6.1.2.1.2.2.1.6",           // 18 ifPhysAddress
    ".1.3.6.1.2.1.25.3.2.1.3",        // 19 hrDeviceDescr
    ".1.3.6.1.2.1.2.2.1.2",           // 20 ifDescr
    nullptr,                          // 21
    ".1.3.6.1.2.1.43.5.1.1.17",       // 22 prtGeneralSerialNumber
    ".1.3.6.1.2.1.43.8.2.1.14",       // 23 prtInputVendorName
    ".1.3.6.1.4.1.11.2.4.3.1.12.1.2", // 24 HP object
    ".1.3.6.1.2.1.43.17.6.1.5.1",     // 25 prtConsoleDescription
    ".1.3.6.1.2.1.25.3.5.1.2",        // 26 hrPrinterDetectedErrorState
};

// The OIDs of the integer commands 1..38 (index = command).
inline constexpr std::array<const char*, 39> kSnmpIntCommandOids = {
    nullptr,
    ".1.3.6.1.2.1.43.8.2.1.11.1.0",   // 1 prtInputStatus, trays 1-3
    ".1.3.6.1.2.1.43.8.2.1.11.1.1",   // 2
    ".1.3.6.1.2.1.43.8.2.1.11.1.2",   // 3
    ".1.3.6.1.2.1.43.8.2.1.9.1.0",    // 4 maximum sheet count, trays 1-3
    ".1.3.6.1.2.1.43.8.2.1.9.1.1",    // 5
    ".1.3.6.1.2.1.43.8.2.1.9.1.2",    // 6
    ".1.3.6.1.2.1.43.5.1.1.12",       // 7 prtConsoleNumberOfDisplayChars
    ".1.3.6.1.2.1.43.5.1.1.11",       // 8 prtConsoleNumberOfDisplayLines
    ".1.3.6.1.2.1.1.3",               // 9 sysUpTime
    ".1.3.6.1.2.1.25.3.2.1.5",        // 10 hrDeviceStatus
    ".1.3.6.1.2.1.25.3.5.1.1",        // 11 hrPrinterStatus
    ".1.3.6.1.2.1.43.10.2.1.4",       // 12 prtMarkerLifeCount
    ".1.3.6.1.2.1.2.2.1.1.1",         // 13 ifIndex
    ".1.3.6.1.2.1.2.2.1.5",           // 14 ifSpeed
    ".1.3.6.1.2.1.25.2.3.1.5",        // 15 hrStorageSize
    ".1.3.6.1.2.1.43.17.6.1.4.1.0",   // 16 prtConsoleColor, lights 1-4
    ".1.3.6.1.2.1.43.17.6.1.4.1.1",   // 17
    ".1.3.6.1.2.1.43.17.6.1.4.1.2",   // 18
    ".1.3.6.1.2.1.43.17.6.1.4.1.3",   // 19
    ".1.3.6.1.2.1.43.17.6.1.2.1.0",   // 20 prtConsoleOnTime, lights 1-4
    ".1.3.6.1.2.1.43.17.6.1.2.1.1",   // 21
    ".1.3.6.1.2.1.43.17.6.1.2.1.2",   // 22
    ".1.3.6.1.2.1.43.17.6.1.2.1.3",   // 23
    ".1.3.6.1.2.1.43.17.6.1.3.1.0",   // 24 prtConsoleOffTime, lights 1-4
    ".1.3.6.1.2.1.43.17.6.1.3.1.1",   // 25
    ".1.3.6.1.2.1.43.17.6.1.3.1.2",   // 26
    ".1.3.6.1.2.1.43.17.6.1.3.1.3",   // 27
    ".1.3.6.1.2.1.43.5.1.1.3",        // 28 prtGeneralReset
    ".1.3.6.1.2.1.43.15.1.1.2.1.0",   // 29 prtInterpreterLangFamily, interpreters 1-10
    ".1.3.6.1.2.1.43.15.1.1.2.1.1",   // 30
    ".1.3.6.1.2.1.43.15.1.1.2.1.2",   // 31
    ".1.3.6.1.2.1.43.15.1.1.2.1.3",   // 32
    ".1.3.6.1.2.1.43.15.1.1.2.1.4",   // 33
    ".1.3.6.1.2.1.43.15.1.1.2.1.5",   // 34
    ".1.3.6.1.2.1.43.15.1.1.2.1.6",   // 35
    ".1.3.6.1.2.1.43.15.1.1.2.1.7",   // 36
    ".1.3.6.1.2.1.43.15.1.1.2.1.8",   // 37
    ".1.3.6.1.2.1.43.15.1.1.2.1.9",   // 38
};

// The object written by SetSnmpIntRequestEx parameter 1 (printer reset).
inline constexpr std::string_view kPrinterResetOid = ".1.3.6.1.2.1.43.5.1.1.3";

// The OID of a string or integer command; empty when the command has none.
std::string_view SnmpStrCommandOid(int command);
std::string_view SnmpIntCommandOid(int command);

// The host to query for a device address: a leading "IP_" dropped, then only
// an address containing "." qualifies, cut before its first ":". nullopt when
// the address does not qualify or leaves an empty host.
std::optional<std::string> DeviceHost(std::string_view address);

// What the poll changes above the monitor. Every member may be empty (then
// that effect is skipped).
struct DeviceStatusHooks {
  // WriteSessionEvent(code, printerId, severity).
  std::function<void(int code, int printerId, int severity)> writeSessionEvent;
  // AppendLog(line).
  std::function<void(const std::string& line)> appendLog;
  // The server's status counters.
  std::function<void()> usedDown;
  std::function<void()> offLineUp;
};

struct DeviceStatusOptions {
  std::string getCommunity;  // empty: "public"
  std::string setCommunity;  // empty: "public"
  int32_t port = 161;        // outside 1..65535: 161
  // Tests shorten these; the server keeps 500 ms and 2 retries.
  std::chrono::milliseconds timeout{500};
  int retries = 2;
};

class DeviceStatus {
 public:
  // `clock` gives the moment of the log lines; it must outlive this object.
  DeviceStatus(DeviceStatusOptions options, DeviceStatusHooks hooks, platform::Clock& clock);

  // The device poll of a printer session: updates request.deviceState and
  // request.statusText and returns the display text ("SNMPError" after a
  // failed exchange, empty when the address does not qualify or nothing
  // answered). The caller holds DeviceLock.
  std::string PollDevice(DevicePollRequest& request) const;

  // GetNext of oid: the value as bytes when it is an OCTET STRING, SEQUENCE,
  // IpAddress, BIT STRING or Opaque; empty on no answer, an error answer,
  // another type, a malformed OID or an address that does not qualify.
  std::string SnmpGetText(std::string_view address, std::string_view oid) const;
  // GetNext of oid: the value when it is an INTEGER, Counter32 or TimeTicks
  // (taken as 32 bits); -1 otherwise. With sameParent the returned OID must
  // match the requested one in every component but the requested OID's last,
  // else -1.
  int32_t SnmpGetInteger(std::string_view address, std::string_view oid, bool sameParent) const;
  // Set of oid + ".1" to an INTEGER with the write community; true when the
  // agent answered without error.
  bool SnmpSetInteger(std::string_view address, std::string_view oid, int32_t value) const;

  // The console's queries by command number. The caller checks that the
  // printer's session is running.
  std::string GetSnmpStrRequest(std::string_view address, int command, int parameter) const;
  int32_t GetSnmpIntRequest(std::string_view address, int command) const;
  bool SetSnmpIntRequestEx(std::string_view address, int parameter, int32_t value) const;

 private:
  std::string LogLine(const std::string& printerName, const char* what) const;

  const std::string getCommunity_;
  const std::string setCommunity_;
  const uint16_t port_;
  const std::chrono::milliseconds timeout_;
  const int retries_;
  const DeviceStatusHooks hooks_;
  platform::Clock& clock_;
};

}  // namespace vpas::monitor
