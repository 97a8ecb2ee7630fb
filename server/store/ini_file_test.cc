// Tests of the INI file: private-profile look-ups, in-place edits, damaged files and the server options.
#include "server/store/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <random>
#include <string>

#include "tests/support/temp_dir.h"

namespace vpas::store {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using vpas::testing::ReadFileText;
using vpas::testing::WriteFileText;

// Each test gets a fresh temporary directory, and the INI file's path inside it; nothing exists at
// that path until a test writes it.
class IniFileTest : public ::testing::Test {
 protected:
  vpas::testing::TempDir dir_{"ini"};
  std::string path_ = dir_ / std::string(kServerIniFileName);
};

TEST_F(IniFileTest, AnEditChangesOnlyItsOwnLine) {
  // CRLF ends, a comment, an unknown section, lower-case names, padded blanks and a line without
  // "=" must all come back byte for byte, except the one edited entry.
  const std::string original =
      "; written by hand\r\n"
      "[Unknown]\r\n"
      "Keep=this\r\n"
      "\r\n"
      "[beepchk]\r\n"
      "  msgflag = 0   \r\n"
      "garbage line without equals\r\n"
      "\r\n"
      "[TempChk]\r\n"
      "MsgFlag=1\r\n";
  WriteFileText(path_, original);
  IniFile ini(path_);
  // The look-up ignores case, so this lands on "[beepchk]" / "msgflag" instead of adding a
  // section. The rewritten line keeps the file's own key spelling and CRLF end, but loses the
  // padding.
  ASSERT_TRUE(ini.WriteBool("BeepChk", "MsgFlag", true));
  ASSERT_TRUE(ini.Save());
  EXPECT_EQ(ReadFileText(path_),
            "; written by hand\r\n"
            "[Unknown]\r\n"
            "Keep=this\r\n"
            "\r\n"
            "[beepchk]\r\n"
            "msgflag=1\r\n"
            "garbage line without equals\r\n"
            "\r\n"
            "[TempChk]\r\n"
            "MsgFlag=1\r\n");
}

TEST_F(IniFileTest, ANewKeyJoinsTheEndOfItsSectionAndANewSectionTheEndOfTheFile) {
  // The last line "x=1" has no line end; appending after it must give it one, or "x=1" and
  // "[SendMsgTo]" would run together.
  WriteFileText(path_, "[ReconnectChk]\nMsgFlag=1\n\n[Other]\nx=1");
  IniFile ini(path_);
  // "reconnectchk" matches "[ReconnectChk]". TimeValue goes right after MsgFlag=1, the section's
  // last entry, ahead of the blank line.
  ASSERT_TRUE(ini.WriteInteger("reconnectchk", "TimeValue", 5));
  ASSERT_TRUE(ini.WriteString("SendMsgTo", "Computers", "PC1;PC2"));
  EXPECT_EQ(ini.Text(),
            "[ReconnectChk]\nMsgFlag=1\nTimeValue=5\n\n[Other]\nx=1\n"
            "[SendMsgTo]\nComputers=PC1;PC2\n");
}

TEST_F(IniFileTest, LookUpsFollowThePrivateProfileRules) {
  WriteFileText(path_,
                "orphan=before any section\n"
                "[Section]\n"
                "Key = first \n"
                "key=second\n"
                "Quoted=\"  spaced  \"\n"
                "Single='x'\n"
                "Half=\"open\n"
                "Empty=\n"
                ";Hidden=comment\n"
                "[SECTION]\n"
                "Later=from the repeated section\n");
  IniFile ini(path_);
  // The first match wins: "Key = first " trims to "first", and "key=second" is never reached
  // though it differs only in case.
  EXPECT_EQ(ini.ReadString("section", "KEY", "d"), "first");
  // Quotes are removed after trimming, so the blanks inside them survive. Single quotes go too,
  // but the unmatched quote of "Half" stays.
  EXPECT_EQ(ini.ReadString("Section", "Quoted", "d"), "  spaced  ");
  EXPECT_EQ(ini.ReadString("Section", "Single", "d"), "x");
  EXPECT_EQ(ini.ReadString("Section", "Half", "d"), "\"open");
  EXPECT_EQ(ini.ReadString("Section", "Empty", "d"), "");
  EXPECT_EQ(ini.ReadString("Section", ";Hidden", "d"), "d");
  // A repeated header, even in other case, continues the same section for look-ups.
  EXPECT_EQ(ini.ReadString("Section", "Later", "d"), "from the repeated section");
  // Entries before any header belong to no section, and the empty section name does not reach
  // them.
  EXPECT_EQ(ini.ReadString("", "orphan", "d"), "d");
  EXPECT_EQ(ini.ReadString("Missing", "Key", "d"), "d");
}

TEST_F(IniFileTest, IntegersAreASignAndLeadingDigits) {
  // -99 marks the fallback. "0x10" gives 0 because the digits stop at "x". "2147483648" is one
  // past INT32_MAX and falls back, while INT32_MIN still parses.
  const std::pair<const char*, int32_t> cases[] = {
      {"12", 12},        {"-5", -5},          {"+7", 7},         {"12abc", 12},     {" 42 ", 42},
      {"abc", -99},      {"", -99},           {"-", -99},        {"--3", -99},      {"0x10", 0},
      {"2147483647", 2147483647}, {"-2147483648", INT32_MIN}, {"2147483648", -99}, {"99999999999999999999", -99},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    WriteFileText(path_, std::string("[S]\nN=") + text + "\n");
    IniFile ini(path_);
    EXPECT_EQ(ini.ReadInteger("S", "N", -99), expected);
  }
}

TEST_F(IniFileTest, BooleansAreNonzeroIntegers) {
  // ReadBool goes through ReadInteger. "yes" and "" have no digits, so the fallback itself comes
  // back; "2" and "-1" are nonzero, hence true.
  const std::tuple<const char*, bool, bool> cases[] = {
      {"1", false, true}, {"0", true, false}, {"2", false, true}, {"-1", false, true},
      {"yes", false, false}, {"yes", true, true}, {"", true, true},
  };
  for (const auto& [text, fallback, expected] : cases) {
    SCOPED_TRACE(text);
    WriteFileText(path_, std::string("[S]\nB=") + text + "\n");
    IniFile ini(path_);
    EXPECT_EQ(ini.ReadBool("S", "B", fallback), expected);
  }
}

TEST_F(IniFileTest, AMissingFileReadsEmptyAndIsCreatedBySave) {
  // A missing file is not an error. Reads give fallbacks, and Save creates the file with "\n" line
  // ends.
  IniFile ini(path_);
  EXPECT_EQ(ini.ReadInteger("ReconnectChk", "TimeValue", 20), 20);
  ASSERT_TRUE(ini.WriteBool("ShowChk", "MsgFlag", false));
  ASSERT_TRUE(ini.Save());
  EXPECT_EQ(ReadFileText(path_), "[ShowChk]\nMsgFlag=0\n");
}

TEST_F(IniFileTest, TextsThatWouldBreakTheFileAreRefused) {
  WriteFileText(path_, "[S]\nK=1\n");
  IniFile ini(path_);
  // A lone "\r" counts as a line break, and a break is refused in the section name as well as in
  // the value.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"S", "K", "two\nlines"}, {"S", "K", "cr\r"},   {"S", "K", std::string("nul\0", 4)},
      {"", "K", "v"},           {"S", "", "v"},       {"S", "a=b", "v"},
      {"S]", "K", "v"},         {"S", "[K", "v"},     {"S", ";K", "v"},
      {"S\n", "K", "v"},
  };
  for (const auto& [section, key, value] : cases) {
    SCOPED_TRACE(section + "|" + key + "|" + value);
    EXPECT_FALSE(ini.WriteString(section, key, value));
  }
  // Every refused write left memory exactly as read, so no part of a rejected entry slipped in.
  EXPECT_EQ(ini.Text(), "[S]\nK=1\n");
}

// 64 KB as a disk or a copy gone wrong leaves them; `noNul` keeps NUL bytes out.
std::string RandomBytes(bool noNul) {
  // A fixed seed makes the 64 KB the same on every run, so the expectations that use them hold.
  std::mt19937 random(20240611);
  std::string bytes(64 * 1024, '\0');
  for (char& c : bytes) {
    c = static_cast<char>(random() & 0xFF);
    // Replacing NUL with 0x01 stops the NUL rule from deciding alone, so such text must fail on
    // its share of bad lines.
    if (noNul && c == '\0') c = '\x01';
  }
  return bytes;
}

TEST(IniText, TextWithAFewStrayLinesIsAnIniFileBinaryOrProseIsNot) {
  // Cases on both sides of the rule. Two short strays among six lines pass, though they are a
  // third. Three strays among five lines fail. One 4096-byte binary line fails, being a single
  // line but not a short one.
  const struct {
    const char* name;
    std::string text;
    bool ini;
  } cases[] = {
      {"empty", "", true},
      {"the server's own", "[PrinterCount]\nCount=3\n[SendMsgTo]\nComputers=PC1;PC2\n[TempChk]\nMsgFlag=1\n", true},
      {"by hand: BOM, CRLF, comments, blanks", "\xEF\xBB\xBF; options\r\n\r\n# more\r\n[BeepChk]\r\n  MsgFlag = 1 \r\n", true},
      {"one stray binary line", "[TempChk]\nMsgFlag=1\n\x01\x02\xff junk\n[BeepChk]\nMsgFlag=0\n", true},
      {"two stray lines", "[A]\nx=1\ngarbage line\n[B]\ny=2\nmore garbage\n", true},
      {"a Latin-1 value", "[SendMsgTo]\nComputers=M\xfcller;PC2\n", true},
      {"a NUL byte", "[TempChk]\nMsgFlag=1\n\0\n"s, false},
      {"UTF-16", "\xff\xfe[\0T\0]\0\n\0"s, false},
      {"a PNG image", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR[\xff\xfe=\n[TempChk]\nMsgFlag=1\n"s, false},
      {"random bytes", RandomBytes(false), false},
      {"random bytes without NUL", RandomBytes(true), false},
      {"one long line of binary", std::string(4096, '\x9c'), false},
      {"prose", "This is not\nan options file\nat all,\nonly a letter.\n", false},
      {"three strays among two entries", "[A]\nx=1\nbad one\nbad two\nbad three\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LooksLikeIniText(c.text), c.ini);
  }
}

TEST_F(IniFileTest, ADamagedFileReadsAsEmptyAndIsNeverRewritten) {
  // A valid TempChk entry follows the garbage. A reader that merely skipped bad lines would find
  // it, but the damaged file reads as empty instead.
  const std::string damaged = RandomBytes(false) + "\n[TempChk]\nMsgFlag=1\n";
  WriteFileText(path_, damaged);
  IniFile ini(path_);
  EXPECT_TRUE(ini.Damaged());
  EXPECT_EQ(ini.ReadString("TempChk", "MsgFlag", "none"), "none");
  EXPECT_FALSE(LoadServerOptions(path_).TempChk);
  ServerOptions options;
  options.BeepChk = true;
  // Damage blocks the options save as well as IniFile::Save.
  EXPECT_FALSE(SaveServerOptions(path_, options, true));
  // EXPECT_TRUE over == keeps gtest from printing both 64 KB operands on failure.
  EXPECT_TRUE(ReadFileText(path_) == damaged) << "the damaged file was rewritten";
}

TEST_F(IniFileTest, OnlyADamagedFileIsMovedAside) {
  const std::string aside = path_ + std::string(kDamagedIniSuffix);
  const std::string sound = "[TempChk]\nMsgFlag=1\n\x01 stray\n";
  // This is damaged by its bad lines, not by NUL.
  const std::string damaged = RandomBytes(true);
  const struct {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    IniSetAside result;
  } cases[] = {
      {"no file", std::nullopt, IniSetAside::kSound},
      {"a sound file with a stray line", sound, IniSetAside::kSound},
      {"a damaged file", damaged, IniSetAside::kMovedAside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, so each starts from no INI file.
    fs::remove(path_);
    // a file moved aside before is replaced, never appended to
    WriteFileText(aside, "older");
    if (c.file) WriteFileText(path_, *c.file);
    std::string error;
    EXPECT_EQ(SetAsideDamagedIni(path_, error), c.result);
    // The error stays empty in every outcome here, since no rename fails.
    EXPECT_EQ(error, "");
    if (c.result == IniSetAside::kMovedAside) {
      EXPECT_FALSE(fs::exists(path_));
      EXPECT_TRUE(ReadFileText(aside) == *c.file);
      // the defaults from here on, and a save makes a clean file
      EXPECT_EQ(LoadServerOptions(path_).TimeValue, 20);
      ASSERT_TRUE(SaveServerOptions(path_, ServerOptions{}, false));
      EXPECT_TRUE(LooksLikeIniText(ReadFileText(path_)));
      // 23 is the length of "[PrinterCount]\nCount=0\n" (14 + 1 + 7 + 1), the first section a save
      // writes.
      EXPECT_EQ(ReadFileText(path_).substr(0, 23), "[PrinterCount]\nCount=0\n");
    } else {
      EXPECT_EQ(fs::exists(path_), c.file.has_value());
      if (c.file) {
        EXPECT_EQ(ReadFileText(path_), *c.file);
      }
      EXPECT_EQ(ReadFileText(aside), "older");
    }
  }
}

TEST_F(IniFileTest, AFileThatCannotBeReadIsNeverReplaced) {
  // A directory is not readable as a file. Reads fall back and in-memory writes still succeed, but
  // Save must refuse and leave the directory as it was.
  fs::create_directory(path_);  // a directory where the file should be
  IniFile ini(path_);
  EXPECT_EQ(ini.ReadString("S", "K", "d"), "d");
  ASSERT_TRUE(ini.WriteString("S", "K", "v"));
  EXPECT_FALSE(ini.Save());
  EXPECT_NE(ini.LastError(), "");
  EXPECT_TRUE(fs::is_directory(path_));
  EXPECT_FALSE(SaveServerOptions(path_, ServerOptions{}, false));
}

TEST_F(IniFileTest, SavingKeepsTheFilePermissionsAndLeavesNoTemporaryFile) {
  WriteFileText(path_, "[S]\nK=1\n");
  // Save writes a temporary file and renames it over the old one, so the mode must be carried
  // over; 0640 must show on the replacement.
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  IniFile ini(path_);
  ASSERT_TRUE(ini.WriteString("S", "K", "2"));
  ASSERT_TRUE(ini.Save());
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A single directory entry shows the temporary file was renamed into place, not left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(IniFileTest, ServerOptionsDefaultWhenTheFileIsMissing) {
  ServerOptions options = LoadServerOptions(path_);
  EXPECT_EQ(options.Computers, "");
  EXPECT_FALSE(options.SendMsgChk || options.ReconnectChk || options.BeepChk || options.ShowChk ||
               options.TempChk || options.PauseChk);
  EXPECT_EQ(options.TimeValue, 20);
}

TEST_F(IniFileTest, TheServerWritesItsOptionsButNotPauseChk) {
  ServerOptions options;
  options.PrinterCount = 3;
  options.Computers = "PC1;PC2";
  options.ReconnectChk = true;
  options.TimeValue = 15;
  options.TempChk = true;
  options.PauseChk = true;
  // The save order is fixed: PrinterCount, SendMsgTo, then one section per flag, with TimeValue
  // under ReconnectChk. PauseChk is left out because includePauseChk is false.
  ASSERT_TRUE(SaveServerOptions(path_, options, false));
  EXPECT_EQ(ReadFileText(path_),
            "[PrinterCount]\nCount=3\n"
            "[SendMsgTo]\nComputers=PC1;PC2\n"
            "[SendMsgChk]\nMsgFlag=0\n"
            "[ReconnectChk]\nMsgFlag=1\nTimeValue=15\n"
            "[BeepChk]\nMsgFlag=0\n"
            "[ShowChk]\nMsgFlag=0\n"
            "[TempChk]\nMsgFlag=1\n");
  EXPECT_FALSE(LoadServerOptions(path_).PauseChk);

  // With includePauseChk the PauseChk section is added, and every field reads back as saved.
  ASSERT_TRUE(SaveServerOptions(path_, options, true));
  ServerOptions back = LoadServerOptions(path_);
  EXPECT_TRUE(back.PauseChk);
  EXPECT_EQ(back.PrinterCount, 3);
  EXPECT_EQ(back.Computers, "PC1;PC2");
  EXPECT_TRUE(back.ReconnectChk);
  EXPECT_EQ(back.TimeValue, 15);
  EXPECT_TRUE(back.TempChk);
  EXPECT_FALSE(back.BeepChk);

  // the server's own save leaves the console's PauseChk as it was
  options.PauseChk = false;
  // A save without PauseChk writes no PauseChk key at all, so the file's 1 stays though the option
  // is now false.
  ASSERT_TRUE(SaveServerOptions(path_, options, false));
  EXPECT_TRUE(LoadServerOptions(path_).PauseChk);
}

TEST_F(IniFileTest, AComputerListWithALineBreakChangesNothing) {
  ServerOptions options;
  ASSERT_TRUE(SaveServerOptions(path_, options, true));
  const std::string before = ReadFileText(path_);
  // The line break would add a "[PauseChk]" section. The whole save is refused, so even the
  // BeepChk change never reaches the file.
  options.Computers = "PC1\n[PauseChk]";
  options.BeepChk = true;
  EXPECT_FALSE(SaveServerOptions(path_, options, true));
  EXPECT_EQ(ReadFileText(path_), before);
}

}  // namespace
}  // namespace vpas::store
