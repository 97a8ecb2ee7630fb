// Tests of the in-memory settings tree and its text form.
#include "platform/linux/settings_tree_data.h"

#include <gtest/gtest.h>

#include <climits>

namespace vpas::platform {
namespace {

// Each of the 256 byte values once, in ascending order, so the string holds NUL, every control
// byte and every byte that cannot start valid UTF-8.
std::string AllBytes() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes;
}

// Serialises and parses the result back. When parsing fails, the test records the error and the
// text, then returns an empty tree, so the caller's equality check fails instead of dereferencing
// an empty optional.
SettingsTreeData Reparse(const SettingsTreeData& data) {
  std::string error;
  auto parsed = SettingsTreeData::Parse(data.Serialise(), "settings.reg", error);
  EXPECT_TRUE(parsed.has_value()) << error << "\n" << data.Serialise();
  return parsed ? *parsed : SettingsTreeData();
}

TEST(SettingsTreeDataTest, AwkwardStringsSurviveTheTextForm) {
  // The cases cover each escape the text form knows, embedded and lone NULs, malformed and
  // truncated UTF-8, text that looks like an escape, and blanks at either end that a trimming
  // parser would lose.
  const std::string cases[] = {
      "",
      std::string("a\0b", 3),
      std::string(1, '\0'),
      "\xFF\xFE",
      "say \"hi\"",
      "C:\\path\\to\\",
      "two\nlines\r\nand\ttab",
      "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x96\xA8",  // well-formed UTF-8 stays readable
      "\x80 lone continuation",
      "\xC0\xAF overlong",
      "\xED\xA0\x80 surrogate",
      "\xE2\x82 cut short",
      "\xF4\x90\x80\x80 beyond U+10FFFF",
      "\x7F delete",
      "\\x41 not an escape",
      "trailing blanks  \t",
      "  leading blanks",
      AllBytes(),
  };
  SettingsTreeData data;
  // Each case becomes its own value v0, v1, … under one key; the first write also creates
  // "Software" and "Odd values".
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(data.WriteValue("Software\\Odd values", "v" + std::to_string(i), cases[i]));
  }
  SettingsTreeData back = Reparse(data);
  // Tree equality compares names, order and values, so this alone proves the whole round trip; the
  // loop below only pinpoints a failing case.
  EXPECT_EQ(back, data);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    auto value = back.ReadValue("Software\\Odd values", "v" + std::to_string(i));
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(std::get<std::string>(*value), cases[i]);
  }
}

TEST(SettingsTreeDataTest, AwkwardNamesSurviveTheTextForm) {
  // Value names are quoted and escaped, so they may hold NUL, quotes and backslashes. Key names
  // are written bare, so they avoid "\" and control bytes but still try brackets, ";", "=",
  // quotes, padding and UTF-8.
  const std::string valueNames[] = {"", "with space", "quote\"inside", "back\\slash", "equals=sign",
                                    std::string("nul\0name", 8), "\xFF"};
  const std::string keyNames[] = {"with space", "brackets [x]", "semi;colon", "quote\"",
                                  " padded ",   "=",            "\xC3\xA9t\xC3\xA9"};
  SettingsTreeData data;
  for (const std::string& key : keyNames) {
    for (const std::string& name : valueNames) {
      // 7 keys times 7 value names gives 49 writes, all under "Software".
      ASSERT_TRUE(data.WriteValue("Software\\" + key, name, int32_t{7})) << key;
    }
  }
  SettingsTreeData back = Reparse(data);
  EXPECT_EQ(back, data);
  // The padded name comes back with its blanks, and the keys keep their creation order.
  EXPECT_EQ(back.SubKeyNames("Software"), std::vector<std::string>(std::begin(keyNames), std::end(keyNames)));
}

TEST(SettingsTreeDataTest, EveryValueTakesExactlyOneLine) {
  SettingsTreeData data;
  // The value holds LF, CR and a trailing NUL; the expected text shows them as \n, \r and \x00, so
  // one value never spans two lines.
  data.WriteValue("Software\\K", "a", std::string("x\ny\rz\0", 6));
  data.WriteValue("Software\\K", "b", int32_t{1});
  std::string text = data.Serialise();
  EXPECT_EQ(text,
            "; Vexlor Print Admin settings tree\n"
            "[Software\\K]\n"
            "\"a\"=\"x\\ny\\rz\\x00\"\n"
            "\"b\"=dword:1\n");
}

TEST(SettingsTreeDataTest, WritesTheReadableRegistryLikeForm) {
  SettingsTreeData data;
  // "Software" and "VexlorPrintAdmin4.0" have subkeys but no values, so they are implied and not
  // written. "Empty" has neither values nor subkeys, so it gets a section of its own.
  data.CreateKey("Software");
  data.WriteValue("Software\\VexlorPrintAdmin4.0\\Host", "Host", std::string("smtp.example.org"));
  data.WriteValue("Software\\VexlorPrintAdmin4.0\\Port", "Port", int32_t{25});
  data.CreateKey("Software\\VexlorPrintAdmin4.0\\Empty");
  EXPECT_EQ(data.Serialise(),
            "; Vexlor Print Admin settings tree\n"
            "[Software\\VexlorPrintAdmin4.0\\Host]\n"
            "\"Host\"=\"smtp.example.org\"\n"
            "[Software\\VexlorPrintAdmin4.0\\Port]\n"
            "\"Port\"=dword:25\n"
            "[Software\\VexlorPrintAdmin4.0\\Empty]\n");
}

TEST(SettingsTreeDataTest, DwordLimitsRoundTrip) {
  SettingsTreeData data;
  const int32_t numbers[] = {0, -1, 1, INT32_MIN, INT32_MAX, 9100};
  // INT32_MIN has no positive counterpart, so the parser must read "-2147483648" without
  // overflowing.
  for (int32_t n : numbers) data.WriteValue("Software\\N", std::to_string(n), n);
  EXPECT_EQ(Reparse(data), data);
}

TEST(SettingsTreeDataTest, KeysWithoutValuesAndCreationOrderAreKept) {
  SettingsTreeData data;
  // "Zeta" is created before "Alpha" and must stay first after reparsing. "Bare" has no values but
  // survives because it has no subkeys either.
  data.CreateKey("Software\\Zeta");
  data.WriteValue("Software\\Alpha\\Deep", "x", int32_t{1});
  data.CreateKey("Software\\Alpha\\Bare");
  data.CreateKey("Software\\Mid");
  SettingsTreeData back = Reparse(data);
  EXPECT_EQ(back.SubKeyNames("Software"), (std::vector<std::string>{"Zeta", "Alpha", "Mid"}));
  EXPECT_EQ(back.SubKeyNames("Software\\Alpha"), (std::vector<std::string>{"Deep", "Bare"}));
  EXPECT_TRUE(back.KeyExists("Software\\Alpha\\Bare"));
}

TEST(SettingsTreeDataTest, NamesAreCaseInsensitiveAndKeepTheirFirstSpelling) {
  SettingsTreeData data;
  data.WriteValue("Software\\VexlorPrintAdmin4.0\\Host", "Host", std::string("a"));
  // Every part differs only in ASCII case, so the same keys and the same value are found. "a"
  // becomes "b", while the first spelling of each name is kept.
  data.WriteValue("SOFTWARE\\vexlorprintadmin4.0\\HOST", "hOsT", std::string("b"));
  EXPECT_EQ(data.SubKeyNames(""), std::vector<std::string>{"Software"});
  EXPECT_EQ(data.SubKeyNames("software"), std::vector<std::string>{"VexlorPrintAdmin4.0"});
  EXPECT_EQ(data.ValueNames("Software\\VexlorPrintAdmin4.0\\Host"), std::vector<std::string>{"Host"});
  EXPECT_EQ(std::get<std::string>(*data.ReadValue("software\\VEXLORPRINTADMIN4.0\\host", "HOST")), "b");
  // only ASCII letters fold: the registry compares other bytes exactly
  data.CreateKey("Software\\\xC3\xA9");
  // The two names differ only in a non-ASCII byte, so no case folding applies and the key is not
  // found.
  EXPECT_FALSE(data.KeyExists("Software\\\xC3\x89"));
}

TEST(SettingsTreeDataTest, ParsingMergesKeysAndFoldsCase) {
  std::string error;
  // Two sections name the same key in different case; they merge into one key holding x then y, in
  // file order.
  auto data = SettingsTreeData::Parse(
      "[Software\\A]\n\"x\"=dword:1\n[software\\a]\n\"y\"=dword:2\n", "settings.reg", error);
  ASSERT_TRUE(data) << error;
  EXPECT_EQ(data->ValueNames("Software\\A"), (std::vector<std::string>{"x", "y"}));
}

TEST(SettingsTreeDataTest, HandEditedTextIsAccepted) {
  std::string error;
  // The text mixes a byte order mark, CRLF line ends, a blank line, blanks around a section and
  // around "=", a negative dword, \xNN escapes in both hex cases, and a last line with no line
  // end.
  auto data = SettingsTreeData::Parse(
      "\xEF\xBB\xBF; edited by hand\r\n"
      "\r\n"
      "  [Software\\VexlorPrintAdmin4.0\\Port]  \r\n"
      "\t\"Port\" = dword:-25 \r\n"
      "; comment\n"
      "[Software\\VexlorPrintAdmin4.0\\Host]\n"
      "\"Host\"=\"mail\\x2Eexample\\x2eorg\"",
      "settings.reg", error);
  ASSERT_TRUE(data) << error;
  EXPECT_EQ(std::get<int32_t>(*data->ReadValue("Software\\VexlorPrintAdmin4.0\\Port", "Port")), -25);
  EXPECT_EQ(std::get<std::string>(*data->ReadValue("Software\\VexlorPrintAdmin4.0\\Host", "Host")),
            "mail.example.org");
}

TEST(SettingsTreeDataTest, BadTextIsRefusedWithItsLine) {
  struct Case {
    const char* text;
    int line;
    const char* says;
  };
  // Each case gives the text, the 1-based line the error must name (blank lines count, hence 3 in
  // the escape case) and a fragment of the message. 2147483648 is one past INT32_MAX.
  const Case cases[] = {
      {"\"x\"=dword:1\n", 1, "before the first"},
      {"[Software]\n\"x\"=\"open\n", 2, "unterminated"},
      {"[Software]\n\n\"x\"=\"a\\qb\"\n", 3, "unknown escape"},
      {"[Software]\n\"x\"=\"\\x4\"\n", 2, "two hex digits"},
      {"[Software]\n\"x\"=dword:2147483648\n", 2, "out of the 32-bit range"},
      {"[Software]\n\"x\"=dword:0x10\n", 2, "unexpected text"},
      {"[Software]\n\"x\"=dword:\n", 2, "signed decimal"},
      {"[Software]\n\"x\"=\"a\" trailing\n", 2, "unexpected text"},
      {"[Software]\n\"x\" \"a\"\n", 2, "expected ="},
      {"[Software]\n\"x\"=hex:00\n", 2, "expected a quoted text or dword"},
      {"[Software]\n\"x\"=dword:1\n\"X\"=dword:2\n", 3, "given twice"},
      {"[Software\\\\Empty part]\n", 1, "bad key path"},
      {"[Software\\]\n", 1, "bad key path"},
      {"[]\n", 1, "[path]"},
      {"[Software\n", 1, "[path]"},
      {"; ok\nHost=smtp\n", 2, "expected [key path]"},
      {"[Soft\x01ware]\n", 1, "bad key path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(SettingsTreeData::Parse(c.text, "/var/lib/vpas/settings.reg", error).has_value());
    // rfind with position 0 matches only at the start, so this checks that the message begins
    // "<source>:<line>: ".
    EXPECT_EQ(error.rfind("/var/lib/vpas/settings.reg:" + std::to_string(c.line) + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

TEST(SettingsTreeDataTest, InvalidPathsChangeNothing) {
  SettingsTreeData data;
  data.CreateKey("Software");
  // A deep copy, so comparing against it proves the failed calls left the tree untouched.
  SettingsTreeData before = data;
  // Covers an empty first part, an empty last part, an empty middle part, a control byte, and a
  // 256-byte part.
  const std::string paths[] = {"\\Software", "Software\\", "Software\\\\x", "Software\\a\nb",
                               "Software\\" + std::string(256, 'k')};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(data.WriteValue(path, "v", int32_t{1}));
    EXPECT_FALSE(data.CreateKey(path));
    EXPECT_FALSE(data.KeyExists(path));
  }
  EXPECT_EQ(data, before);
  // One byte shorter is accepted, so a single part may be at most 255 bytes long.
  EXPECT_TRUE(data.CreateKey("Software\\" + std::string(255, 'k')));
}

TEST(SettingsTreeDataTest, DeletingReportsWhatWasThere) {
  SettingsTreeData data;
  data.WriteValue("Software\\A\\B", "v", int32_t{1});
  data.WriteValue("Software\\A", "w", int32_t{2});
  // A missing value and a missing key both give false. Deleting "W" under "software\a" removes
  // "w", because names match without case.
  EXPECT_FALSE(data.DeleteValue("Software\\A", "missing"));
  EXPECT_FALSE(data.DeleteValue("Software\\Missing", "w"));
  EXPECT_TRUE(data.DeleteValue("software\\a", "W"));
  EXPECT_FALSE(data.ReadValue("Software\\A", "w").has_value());
  // The root cannot be deleted. Deleting A takes its subkey B with it, while the parent "Software"
  // remains.
  EXPECT_FALSE(data.DeleteKey(""));
  EXPECT_FALSE(data.DeleteKey("Software\\Missing"));
  EXPECT_TRUE(data.DeleteKey("SOFTWARE\\A"));
  EXPECT_FALSE(data.KeyExists("Software\\A\\B"));
  EXPECT_TRUE(data.KeyExists("Software"));
}

TEST(SettingsTreeDataTest, TheRootHoldsNoValues) {
  SettingsTreeData data;
  EXPECT_TRUE(data.KeyExists(""));
  // The empty path names the root, which exists but is not a valid key path, so it refuses both
  // values and creation.
  EXPECT_FALSE(data.WriteValue("", "v", int32_t{1}));
  EXPECT_FALSE(data.CreateKey(""));
  EXPECT_TRUE(data.ValueNames("").empty());
}

}  // namespace
}  // namespace vpas::platform
