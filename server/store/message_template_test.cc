// Tests of the quota notice template.
#include "server/store/message_template.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vpas::store {
namespace {

TEST(MessageTemplateTest, TheOneLinePageQuotaNotice) {
  // The single line comes back with the leading space that the expansion puts before every line.
  EXPECT_EQ(ExpandMessageTemplate({"%U has printed %O %T on %P"}, "ann", "12", "page(s)", "Laser"),
            " ann has printed 12 page(s) on Laser");
}

TEST(MessageTemplateTest, ExpansionCases) {
  struct Case {
    std::vector<std::string> lines;
    const char* user;
    const char* printer;
    const char* expected;
  };
  // Every case uses over "3.50" and unit "$" from the loop below; an empty list gives "", and each
  // empty line still gives one space.
  const Case cases[] = {
      {{}, "ann", "Laser", ""},
      {{""}, "ann", "Laser", " "},
      {{"", ""}, "ann", "Laser", "  "},
      {{"Dear %U,", "you are %O %T over.", "Printer: %P"}, "ann", "Laser",
       " Dear ann, you are 3.50 $ over. Printer: Laser"},
      {{"%U%U %P%P"}, "ann", "Laser", " annann LaserLaser"},
      // each placeholder is replaced in the result of the one before
      {{"%U"}, "%O", "Laser", " 3.50"},
      {{"%U"}, "%P", "Laser", " Laser"},
      {{"%P"}, "ann", "%U", " %U"},
      {{"%%UU"}, "ann", "Laser", " %annU"},
      {{"%u %o %t %p %"}, "ann", "Laser", " %u %o %t %p %"},
  };
  for (const Case& c : cases) {
    // The expected text labels any failure, so the failing case can be told apart.
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(ExpandMessageTemplate(c.lines, c.user, "3.50", "$", c.printer), c.expected);
  }
}

TEST(MessageTemplateTest, LinesEndInAnyOfTheUsualBreaks) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"one\r\ntwo\r\n", {"one", "two"}},
      {"one\rtwo\nthree", {"one", "two", "three"}},
      {"\n\n", {"", ""}},
      {"a\r\n\r\nb", {"a", "", "b"}},
  };
  // Each text is split and compared with its expected lines; "\n\n" shows that two breaks give two
  // empty lines and no third.
  for (const auto& [text, lines] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(SplitTemplateLines(text), lines);
  }
}

class MessageTemplateFileTest : public ::testing::Test {
 protected:
  vpas::testing::TempDir dir_{"msgs"};
  // The fixture only builds the path inside the temporary directory; no file exists there until a
  // test writes one.
  std::string path_ = dir_ / std::string(kMessageTemplateFileName);
};

TEST_F(MessageTemplateFileTest, AMissingFileGivesAnEmptyText) {
  EXPECT_FALSE(LoadMessageTemplate(path_).has_value());
  // The whole expansion reports a missing file as empty text rather than as an error.
  EXPECT_EQ(ExpandMessageTemplateFile(path_, "ann", "12", "page(s)", "Laser"), "");
}

TEST_F(MessageTemplateFileTest, AFileWrittenOnWindowsReadsWithoutCarriageReturns) {
  vpas::testing::WriteFileText(path_, "Dear %U,\r\nyou printed %O %T too many on %P.\r\n");
  auto lines = LoadMessageTemplate(path_);
  ASSERT_TRUE(lines.has_value());
  // The carriage returns are gone from the loaded lines, so the expansion joins them with single
  // spaces.
  EXPECT_EQ(*lines, (std::vector<std::string>{"Dear %U,", "you printed %O %T too many on %P."}));
  EXPECT_EQ(ExpandMessageTemplateFile(path_, "ann", "12", "page(s)", "Laser"),
            " Dear ann, you printed 12 page(s) too many on Laser.");
}

TEST_F(MessageTemplateFileTest, AnEmptyFileExistsButSaysNothing) {
  vpas::testing::WriteFileText(path_, "");
  auto lines = LoadMessageTemplate(path_);
  ASSERT_TRUE(lines.has_value());
  // An existing empty file loads as an empty list, unlike a missing file, which gives nullopt.
  EXPECT_TRUE(lines->empty());
}

TEST(MessageTemplateTest, TheDefaultTemplateUsesEveryPlaceholder) {
  for (const char* placeholder : {"%U", "%O", "%T", "%P"}) {
    EXPECT_NE(kDefaultMessageTemplate.find(placeholder), std::string_view::npos) << placeholder;
  }
  std::string text =
      ExpandMessageTemplate(SplitTemplateLines(kDefaultMessageTemplate), "ann", "12", "page(s)", "Laser");
  // No "%" left shows that every placeholder in the default text is recognized; no newline shows
  // that the breaks became the separating spaces.
  EXPECT_EQ(text.find('%'), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
}

}  // namespace
}  // namespace vpas::store
