// The RequestRoot of a CUPS configuration and the job document names under it.
#include "platform/linux/cups_files.h"

#include <gtest/gtest.h>

namespace vpas::platform {
namespace {

// The table covers the default for empty text, a lower-case name with a tab and CRLF, a later
// directive overriding an earlier one, comment lines, a directive with no value, a longer
// directive name, and a value with an inner space.
TEST(CupsFilesTest, TheLastRequestRootDirectiveCountsAndCommentsDoNot) {
  const struct {
    const char* config;
    const char* root;
  } cases[] = {
      {"", "/var/spool/cups"},
      {"RequestRoot /srv/spool\n", "/srv/spool"},
      {"  requestroot\t/srv/a  \r\nRequestRoot /srv/b\n", "/srv/b"},
      {"#RequestRoot /commented\nServerRoot /etc/cups\n", "/var/spool/cups"},
      {"RequestRoot\nRequestRootX /x\nLogLevel warn", "/var/spool/cups"},
      {"RequestRoot /tmp/cups test/spool", "/tmp/cups test/spool"},
  };
  for (const auto& c : cases) {
    // Puts the config text into any failure message, so the failing row of the table can be told
    // apart.
    SCOPED_TRACE(c.config);
    EXPECT_EQ(CupsRequestRoot(c.config), c.root);
  }
}

// Checks the five-digit padding, a root with a trailing slash, and a job number longer than the
// padding.
TEST(CupsFilesTest, DocumentFilesAreNamedByJobAndDocumentNumber) {
  EXPECT_EQ(CupsDocumentFile("/var/spool/cups", 42), "/var/spool/cups/d00042-001");
  EXPECT_EQ(CupsDocumentFile("/var/spool/cups/", 7, 2), "/var/spool/cups/d00007-002");
  EXPECT_EQ(CupsDocumentFile("/r", 1234567), "/r/d1234567-001");
}

}  // namespace
}  // namespace vpas::platform
