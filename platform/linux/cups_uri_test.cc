// Device URIs of CUPS queues: the host behind a queue and the URI without credentials.
#include <gtest/gtest.h>

#include <string>

#include "platform/linux/cups_spooler.h"

namespace vpas::platform {
namespace {

TEST(CupsDeviceUriTest, TheNetworkHostOfADeviceUri) {
  const struct {
    const char* uri;
    const char* host;
  } cases[] = {
      {"socket://10.0.0.5:9100", "10.0.0.5"},
      {"socket://127.0.0.1:9100/?snmp=false", "127.0.0.1"},
      {"ipp://printer7.school/ipp/print", "printer7.school"},
      {"ipps://[fe80::1]:631/ipp", "fe80::1"},
      {"lpd://user:secret@10.1.1.1/queue", "10.1.1.1"},
      {"smb://server/share", "server"},
      // devices without a network address, and what does not parse
      {"usb://HP/LaserJet?serial=123", ""},
      {"file:///dev/null", ""},
      {"dnssd://Office%20Printer._ipp._tcp.local/", ""},
      {"not a uri", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(DeviceUriHost(c.uri), c.host);
  }
}

TEST(CupsDeviceUriTest, CredentialsNeverLeaveTheDeviceUri) {
  const struct {
    const char* uri;
    const char* shown;
  } cases[] = {
      {"smb://user:secret@server/printer", "smb://server/printer"},
      {"ipp://admin@10.0.0.5/ipp/print", "ipp://10.0.0.5/ipp/print"},
      {"smb://DOMAIN%5Cuser:p%40ss@server/q", "smb://server/q"},
      {"socket://10.0.0.5:9100", "socket://10.0.0.5:9100"},
      // an '@' after the authority belongs to the path
      {"ipp://host/printers/a@b", "ipp://host/printers/a@b"},
      {"usb://HP/LaserJet?serial=1@2", "usb://HP/LaserJet?serial=1@2"},
      {"parallel:/dev/lp0", "parallel:/dev/lp0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(DeviceUriWithoutCredentials(c.uri), c.shown);
  }
}

TEST(CupsDeviceUriTest, QueueNamesThatCanGoIntoARequestUri) {
  for (const char* good : {"hall", "Room-12_colour", "a.b", "ü-druck"}) EXPECT_TRUE(CupsSpooler::IsQueueName(good)) << good;
  for (const std::string& bad : {std::string(), std::string("a b"), std::string("../admin"), std::string("a/b"),
                                std::string("a#b"), std::string("a\\b"), std::string("a\tb"), std::string("a\x7f"),
                                std::string(128, 'q')}) {
    EXPECT_FALSE(CupsSpooler::IsQueueName(bad)) << bad;
  }
}

}  // namespace
}  // namespace vpas::platform
