// Device status over SNMP: net-snmp single-session requests, the device poll and the command tables.
#include "server/monitor/device_status.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on

#include <sys/select.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "server/store/event_codes.h"
#include "shared/date_time_text.h"
#include "shared/text.h"

namespace vpas::monitor {

namespace {

constexpr const char* kSnmpErrorText = "SNMPError";
constexpr const char* kStatusReady = "Ready";
constexpr int kDeviceRunning = 2;
constexpr int kDeviceWarning = 3;
constexpr int kDeviceTesting = 4;
constexpr int kDeviceDown = 5;
constexpr uint16_t kDefaultSnmpPort = 161;

constexpr std::string_view kHrDeviceStatusOid = ".1.3.6.1.2.1.25.3.2.1.5";
constexpr std::array<std::string_view, 4> kDisplayLineOids = {
    ".1.3.6.1.2.1.43.16.5.1.2.1.0", ".1.3.6.1.2.1.43.16.5.1.2.1.1", ".1.3.6.1.2.1.43.16.5.1.2.1.2",
    ".1.3.6.1.2.1.43.16.5.1.2.1.3"};
constexpr std::string_view kHpDisplayOid = ".1.3.6.1.4.1.11.2.3.9.1.1.3";
constexpr std::array<std::string_view, 6> kWarningWords = {"13 paper jam", "11 paper out",    "16 toner low",
                                                           "error",        "20 mem overflow", "12 printer open"};

// The library's one-time set-up. snmp_sess_init does the minimal start (request
// ids, transports) without init_snmp's reading of configuration files, MIB
// files and certificate folders; init_snmp would also create a certificate
// index folder under /var/lib/snmp when run as root. The flags keep any later
// library call from reading or saving configuration or persistent state. The
// library logs to standard error unless a handler is registered, so a handler
// that drops every message goes first.
void InitSnmpLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    netsnmp_register_loghandler(NETSNMP_LOGHANDLER_NONE, LOG_DEBUG);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    netsnmp_session first;
    snmp_sess_init(&first);
  });
}

// Dotted decimal OID text ("." first or not) to components; nullopt when it is
// not one.
std::optional<std::vector<oid>> ParseOid(std::string_view text) {
  if (!text.empty() && text.front() == '.') text.remove_prefix(1);
  std::vector<oid> parts;
  while (!text.empty()) {
    const size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    parts.push_back(value);
    if (parts.size() > MAX_OID_LEN) return std::nullopt;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
    if (text.empty()) return std::nullopt;
  }
  if (parts.size() < 2) return std::nullopt;
  return parts;
}

bool IsIntegerType(u_char type) { return type == ASN_INTEGER || type == ASN_COUNTER || type == ASN_TIMETICKS; }

bool IsTextType(u_char type) {
  return type == ASN_OCTET_STR || type == ASN_SEQUENCE || type == ASN_IPADDRESS || type == ASN_BIT_STR ||
         type == ASN_OPAQUE;
}

// One request's result, copied out of the library's PDU.
struct Answer {
  enum class Outcome { kNoAnswer, kFailed, kAnswered };
  Outcome outcome = Outcome::kFailed;
  long errorStatus = 0;
  std::vector<oid> name;
  u_char type = 0;
  std::string bytes;     // text types
  int32_t integer = -1;  // integer types, taken as 32 bits

  bool Answered() const { return outcome == Outcome::kAnswered; }
  bool Ok() const { return Answered() && errorStatus == SNMP_ERR_NOERROR; }
  bool OkText() const { return Ok() && IsTextType(type); }
  bool OkOctets() const { return Ok() && type == ASN_OCTET_STR; }
  bool OkInteger() const { return Ok() && IsIntegerType(type); }
};

// A failed exchange inside the poll (the request could not be sent or the
// library failed); the poll turns it into "SNMPError".
struct ExchangeFailed : std::runtime_error {
  ExchangeFailed() : std::runtime_error("SNMP exchange failed") {}
};

// One net-snmp session to one agent, closed on destruction.
class SnmpSession {
 public:
  SnmpSession(const std::string& host, uint16_t port, const std::string& community,
              std::chrono::milliseconds timeout, int retries) {
    InitSnmpLibrary();
    netsnmp_session settings;
    snmp_sess_init(&settings);
    std::string peer = "udp:" + host + ":" + std::to_string(port);
    std::string communityCopy = community;
    settings.version = SNMP_VERSION_1;
    settings.peername = peer.data();
    settings.community = reinterpret_cast<u_char*>(communityCopy.data());
    settings.community_len = communityCopy.size();
    settings.timeout = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
    settings.retries = retries;
    // the library copies what it keeps of `settings`
    handle_ = snmp_sess_open(&settings);
    // The library waits for the answer with select(), which cannot watch a
    // descriptor at or above FD_SETSIZE: such a session counts as not opened.
    const netsnmp_transport* transport = handle_ != nullptr ? snmp_sess_transport(handle_) : nullptr;
    if (handle_ != nullptr && (transport == nullptr || transport->sock < 0 || transport->sock >= FD_SETSIZE)) {
      snmp_sess_close(handle_);
      handle_ = nullptr;
    }
  }
  ~SnmpSession() {
    if (handle_ != nullptr) snmp_sess_close(handle_);
  }
  SnmpSession(const SnmpSession&) = delete;
  SnmpSession& operator=(const SnmpSession&) = delete;

  bool IsOpen() const { return handle_ != nullptr; }

  Answer GetNext(std::string_view oidText) {
    const auto name = ParseOid(oidText);
    if (!name) return Answer{};
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GETNEXT);
    if (pdu == nullptr) return Answer{};
    snmp_add_null_var(pdu, name->data(), name->size());
    return Exchange(pdu);
  }

  Answer SetInteger(std::string_view oidText, int32_t value) {
    const auto name = ParseOid(oidText);
    if (!name) return Answer{};
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_SET);
    if (pdu == nullptr) return Answer{};
    const long wide = value;
    snmp_pdu_add_variable(pdu, name->data(), name->size(), ASN_INTEGER, &wide, sizeof wide);
    return Exchange(pdu);
  }

 private:
  // Sends pdu (the library owns it from here, also on failure) and waits for
  // the answer within timeout x (1 + retries).
  Answer Exchange(netsnmp_pdu* pdu) {
    Answer answer;
    if (handle_ == nullptr) {
      snmp_free_pdu(pdu);
      return answer;
    }
    netsnmp_pdu* response = nullptr;
    const int status = snmp_sess_synch_response(handle_, pdu, &response);
    if (status == STAT_TIMEOUT) {
      answer.outcome = Answer::Outcome::kNoAnswer;
    } else if (status == STAT_SUCCESS && response != nullptr) {
      answer.outcome = Answer::Outcome::kAnswered;
      answer.errorStatus = response->errstat;
      const netsnmp_variable_list* var = response->variables;
      if (var == nullptr) {
        // an answer without a value can only be an error answer
        if (answer.errorStatus == SNMP_ERR_NOERROR) answer.errorStatus = SNMP_ERR_GENERR;
      } else {
        answer.name.assign(var->name, var->name + var->name_length);
        answer.type = var->type;
        if (IsIntegerType(var->type) && var->val.integer != nullptr) {
          answer.integer = static_cast<int32_t>(static_cast<uint32_t>(*var->val.integer));
        } else if (IsTextType(var->type) && var->val.string != nullptr) {
          answer.bytes.assign(reinterpret_cast<const char*>(var->val.string), var->val_len);
        }
      }
    }
    if (response != nullptr) snmp_free_pdu(response);
    return answer;
  }

  void* handle_ = nullptr;
};

// A poll step's request: no answer and error answers go back to the step, a
// failed exchange ends the poll.
Answer Require(Answer answer) {
  if (answer.outcome == Answer::Outcome::kFailed) throw ExchangeFailed();
  return answer;
}

uint16_t UsablePort(int32_t port) {
  return (port >= 1 && port <= 65535) ? static_cast<uint16_t>(port) : kDefaultSnmpPort;
}

std::string CommunityOrPublic(std::string community) { return community.empty() ? "public" : community; }

}  // namespace

std::string_view SnmpStrCommandOid(int command) {
  if (command < 1 || command >= static_cast<int>(kSnmpStrCommandOids.size())) return {};
  const char* oid = kSnmpStrCommandOids[static_cast<size_t>(command)];
  return oid == nullptr ? std::string_view() : std::string_view(oid);
}

std::string_view SnmpIntCommandOid(int command) {
  if (command < 1 || command >= static_cast<int>(kSnmpIntCommandOids.size())) return {};
  return kSnmpIntCommandOids[static_cast<size_t>(command)];
}

std::optional<std::string> DeviceHost(std::string_view address) {
  if (address.substr(0, 3) == "IP_") address.remove_prefix(3);
  if (address.find('.') == std::string_view::npos) return std::nullopt;
  const std::string_view host = address.substr(0, address.find(':'));
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

DeviceStatus::DeviceStatus(DeviceStatusOptions options, DeviceStatusHooks hooks, platform::Clock& clock)
    : getCommunity_(CommunityOrPublic(std::move(options.getCommunity))),
      setCommunity_(CommunityOrPublic(std::move(options.setCommunity))),
      port_(UsablePort(options.port)),
      timeout_(options.timeout.count() > 0 ? options.timeout : std::chrono::milliseconds(500)),
      retries_(options.retries < 0 ? 0 : options.retries),
      hooks_(std::move(hooks)),
      clock_(clock) {}

std::string DeviceStatus::LogLine(const std::string& printerName, const char* what) const {
  return printerName + what + DateTimeText(clock_.Now());
}

std::string DeviceStatus::PollDevice(DevicePollRequest& request) const {
  std::string display;
  const std::optional<std::string> host = DeviceHost(request.portAddress);
  if (!host) return display;
  try {
    SnmpSession session(*host, port_, getCommunity_, timeout_, retries_);
    if (!session.IsOpen()) return display;

    // Device state. A device that stops answering is counted off line once,
    // on the transition into state 5.
    const Answer state = Require(session.GetNext(kHrDeviceStatusOid));
    const bool wasDown = request.deviceState == kDeviceDown;
    if (state.outcome == Answer::Outcome::kNoAnswer) {
      if (!wasDown && request.running) {
        // the line goes first: whoever sees the event finds its line already logged
        if (hooks_.appendLog) hooks_.appendLog(LogLine(request.printerName, " - device connection failed "));
        if (hooks_.writeSessionEvent) {
          hooks_.writeSessionEvent(store::kEventDeviceConnectionFailed, request.printerId, store::kSeverityWarning);
        }
        if (request.printerJobCount > 0 && hooks_.usedDown) hooks_.usedDown();
        if (hooks_.offLineUp) hooks_.offLineUp();
      }
      request.deviceState = kDeviceDown;
      // A device that let the state request time out would let the display
      // request time out too: asking it costs every other session another
      // 1.5 s of DeviceLock, for a display text that stays empty either way.
      return display;
    } else if (state.OkInteger()) {
      const int32_t value = state.integer;
      if (!wasDown && value == kDeviceDown && request.printerJobCount > 0 && hooks_.usedDown) hooks_.usedDown();
      request.deviceState = value;
      if (request.statusText == kStatusReady) {
        if (value == kDeviceTesting) {
          request.statusText = "Testing";
          request.deviceState = kDeviceRunning;
        } else if (value == kDeviceWarning) {
          request.statusText = "Warning";
        }
      }
    }

    // Display text: the console display lines joined by "%", or the HP
    // status display when the device has no console display object.
    const Answer first = Require(session.GetNext(kDisplayLineOids[0]));
    if (first.OkOctets()) {
      display = first.bytes;
      for (size_t line = 1; line < kDisplayLineOids.size(); ++line) {
        const Answer next = Require(session.GetNext(kDisplayLineOids[line]));
        if (!next.OkOctets()) break;
        display += "%" + next.bytes;
        if (line + 1 == kDisplayLineOids.size() && !next.bytes.empty()) display += "%";
      }
    } else if (first.Answered()) {
      const Answer hp = Require(session.GetNext(kHpDisplayOid));
      if (hp.OkOctets()) display = hp.bytes;
      const std::string lower = ToLowerAscii(display);
      for (std::string_view word : kWarningWords) {
        if (lower.find(word) == std::string::npos) continue;
        request.deviceState = kDeviceWarning;
        if (request.statusText == kStatusReady) request.statusText = "Warning";
        break;
      }
    }
    if (!display.empty()) display += "%";
    return display;
  } catch (...) {
    request.statusText.clear();
    if (hooks_.appendLog) hooks_.appendLog(LogLine(request.printerName, " - SNMP exception rised. - "));
    return kSnmpErrorText;
  }
}

std::string DeviceStatus::SnmpGetText(std::string_view address, std::string_view oid) const {
  const std::optional<std::string> host = DeviceHost(address);
  if (!host) return {};
  SnmpSession session(*host, port_, getCommunity_, timeout_, retries_);
  const Answer answer = session.GetNext(oid);
  return answer.OkText() ? answer.bytes : std::string();
}

int32_t DeviceStatus::SnmpGetInteger(std::string_view address, std::string_view oid, bool sameParent) const {
  const std::optional<std::string> host = DeviceHost(address);
  if (!host) return -1;
  SnmpSession session(*host, port_, getCommunity_, timeout_, retries_);
  const Answer answer = session.GetNext(oid);
  if (!answer.OkInteger()) return -1;
  if (sameParent) {
    // GetNext may walk out of the requested column into the next object
    const auto requested = ParseOid(oid);
    if (!requested) return -1;
    const size_t parent = requested->size() - 1;
    if (answer.name.size() < parent || !std::equal(requested->begin(), requested->begin() + parent, answer.name.begin())) {
      return -1;
    }
  }
  return answer.integer;
}

bool DeviceStatus::SnmpSetInteger(std::string_view address, std::string_view oid, int32_t value) const {
  const std::optional<std::string> host = DeviceHost(address);
  if (!host) return false;
  SnmpSession session(*host, port_, setCommunity_, timeout_, retries_);
  return session.SetInteger(std::string(oid) + ".1", value).Ok();
}

std::string DeviceStatus::GetSnmpStrRequest(std::string_view address, int command, int parameter) const {
  const std::string_view base = SnmpStrCommandOid(command);
  if (base.empty()) return {};
  std::string oid(base);
  if (parameter != -1) oid += "." + std::to_string(parameter);
  return SnmpGetText(address, oid);
}

int32_t DeviceStatus::GetSnmpIntRequest(std::string_view address, int command) const {
  const bool sameParent = command > 100;
  if (sameParent) command -= 100;
  const std::string_view oid = SnmpIntCommandOid(command);
  if (oid.empty()) return -1;
  return SnmpGetInteger(address, oid, sameParent);
}

bool DeviceStatus::SetSnmpIntRequestEx(std::string_view address, int parameter, int32_t value) const {
  if (parameter != 1) return false;
  return SnmpSetInteger(address, kPrinterResetOid, value);
}

}  // namespace vpas::monitor
