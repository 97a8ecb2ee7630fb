// Tests of the spool page counters: PostScript comments, PCL commands, form feeds, block and scan-stride boundaries, real ghostscript output.
#include "server/monitor/page_count.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vpas::monitor {
namespace {

using vpas::testing::TempDir;
using vpas::testing::WriteFileText;

// A PCL escape sequence: ESC followed by `body`.
std::string Esc(std::string_view body) { return "\x1b" + std::string(body); }

// Returns `piece` joined `times` times, and an empty string when `times` is 0 or negative; e.g.
// Repeat(Esc("&l1X"), 4) is four 5-byte copies commands, 20 bytes in all.
std::string Repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// `bytes` placed so that its first byte sits at `offset`, after filler that none of the counters reacts to.
std::string At(size_t offset, std::string_view bytes, std::string_view tail = "") {
  // The filler is `offset` 'A' bytes and `tail` follows the sequence, so At(3, "\f", "x") is
  // "AAA\fx"; with offset kPageCountBlock - 1, a one-byte sequence is the last byte of the first
  // block.
  return std::string(offset, 'A') + std::string(bytes) + std::string(tail);
}

// Gives each test its own temporary directory and a Write helper that puts every case in a file of
// its own there.
class PageCountTest : public ::testing::Test {
 protected:
  // files_ is incremented before the name is built, so the files are spool-1.SPL, spool-2.SPL and
  // so on, and a path handed to a counter is never overwritten by a later case of the same test.
  std::string Write(const std::string& bytes) {
    const std::string path = dir_ / ("spool-" + std::to_string(++files_) + ".SPL");
    WriteFileText(path, bytes);
    return path;
  }

  TempDir dir_{"page-count"};
  int files_ = 0;
};

// One input and the value its counter must return for it; -1 in `expected` marks input the counter
// must refuse to count.
struct CountCase {
  const char* name;
  std::string bytes;
  int32_t expected;
};

// ---- PostScript ---------------------------------------------------------------

std::vector<CountCase> PostScriptCases() {
  // Each expectation follows the header's reading of "%%Page: ": the ordinal is the run after the
  // first blank, or the whole rest when there is no blank. So "%%Page: 99999999999 4" gives 4
  // because the oversized label is never parsed, "%%Page: 3 \n" leaves the empty run after "3 "
  // and gives -1, and "%%Page:3" holds no keyword at all and counts 0.
  return {
      {"empty file", "", 0},
      {"one byte", "%", 0},
      {"no page comment", "%!PS-Adobe-3.0\n%%Pages: 3\n%%PageTrailer\nshowpage\n", 0},
      {"label and ordinal", "%%Page: 1 1\n%%Page: 2 2\n%%Page: 3 3\n", 3},
      {"label 12 ordinal 12", "%%Page: 11 11\n%%Page: 12 12\n", 12},
      {"ordinals above 9 in full", "%%Page: 9 9\n%%Page: 10 10\n%%Page: 107 107\n", 107},
      {"single token counts", "%%Page: 7\n", 7},
      {"single token at end of file", "%%Page: 7", 7},
      {"bracketed label", "%%Page: (label) 3\n", 3},
      {"roman labels", "%%Page: (iii) 3\n%%Page: (iv) 4\n", 4},
      {"label is not the number", "%%Page: 9 2\n", 2},
      {"highest, not last", "%%Page: 5 5\n%%Page: 2 2\n", 5},
      {"words after the ordinal", "%%Page: 1 2 trailing words\n", 2},
      {"leading zeros", "%%Page: 1 007\n", 7},
      {"zero", "%%Page: 0 0\n", 0},
      {"largest int32", "%%Page: 1 2147483647\n", 2147483647},
      {"label beyond int32 is skipped", "%%Page: 99999999999 4\n", 4},
      {"CR line ends", "%%Page: 1 1\r%%Page: 2 2\r", 2},
      {"CR LF line ends", "%%Page: 1 1\r\n%%Page: 2 2\r\n", 2},
      {"line end closes a single token", "%%Page: 5\r\nx\n", 5},
      {"comment inside a line", "gsave %%Page: 1 4\n", 4},
      {"two comments in one line", "%%Page: 1 1 %%Page: 2 2\n", 2},
      {"keyword after a percent sign", "%%%Page: 1 5\n", 5},
      {"%%Pages is not a page comment", "%%Pages: 12\n%%Page: 1 1\n", 1},
      {"no blank after the colon", "%%Page:3\n", 0},
      {"NUL bytes before the comment", std::string("\0\0%%Page: 1 6\n", 14), 6},
      {"NUL bytes in the ordinal", std::string("%%Page: 1 6\0\n", 13), -1},
      // a number that is not a decimal integer decides the count
      {"bare keyword", "%%Page: \n", -1},
      {"bare keyword at end of file", "%%Page: ", -1},
      {"trailing blank leaves an empty ordinal", "%%Page: 3 \n", -1},
      {"doubled blank leaves an empty ordinal", "%%Page: 3  3\n", -1},
      {"word ordinal", "%%Page: a b\n", -1},
      {"single word token", "%%Page: x\n", -1},
      {"minus sign", "%%Page: 3 -3\n", -1},
      {"plus sign", "%%Page: +3\n", -1},
      {"hexadecimal", "%%Page: 1 $1F\n", -1},
      {"tab is not a blank", "%%Page: 1\t2\n", -1},
      {"beyond int32", "%%Page: 1 2147483648\n", -1},
      {"far beyond int32", "%%Page: 1 99999999999999999999\n", -1},
      {"a later bad ordinal", "%%Page: 1 1\n%%Page: 2 x\n%%Page: 3 3\n", -1},
      {"comment inside the ordinal", "%%Page: 1 %%Page: 2 2\n", -1},
  };
}

TEST_F(PageCountTest, PostScriptCountReadsTheHighestOrdinal) {
  // Each case is fed three ways: whole from memory, from memory in one-byte pieces so that every
  // scanner state meets a piece end, and from a file read in kPageCountBlock blocks. All three
  // must give the same value.
  for (const auto& c : PostScriptCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CountPostScriptPagesIn(c.bytes), c.expected);
    EXPECT_EQ(CountPostScriptPagesIn(c.bytes, 1), c.expected);
    EXPECT_EQ(CountPostScriptPages(Write(c.bytes)), c.expected);
  }
}

TEST_F(PageCountTest, PostScriptCommentsAcrossTheBlockBoundary) {
  const std::string comments[] = {"%%Page: 12 12\n", "%%Page: (label) 123456\n", "%%Page: 12 12"};
  const int32_t expected[] = {12, 123456, 12};
  for (size_t which = 0; which < std::size(comments); ++which) {
    // `bytes` is one line end, then offset - 1 filler bytes, then the comment, so the comment's
    // first byte lands at index `offset`. For "%%Page: 12 12\n" (14 bytes), the first offset,
    // kPageCountBlock - 14, ends the comment on the last byte of the first block. Each later
    // offset moves the cut one byte further into it, up to the comment starting the second block.
    for (size_t offset = kPageCountBlock - comments[which].size(); offset <= kPageCountBlock; ++offset) {
      SCOPED_TRACE(comments[which] + " at " + std::to_string(offset));
      const std::string bytes = "\n" + At(offset - 1, comments[which]);
      EXPECT_EQ(CountPostScriptPages(Write(bytes)), expected[which]);
      EXPECT_EQ(CountPostScriptPagesIn(bytes), expected[which]);
    }
  }
}

// The label crosses five block boundaries before its ordinal, the second comment follows three
// blocks with no line end, and the third ordinal's zeros span three blocks before "42", so its
// digits arrive over several reads before the value 42 is complete.
TEST_F(PageCountTest, PostScriptLinesLongerThanManyBlocks) {
  const std::string longLabel = "%%Page: (" + std::string(5 * kPageCountBlock, 'L') + ") 7\n";
  const std::string noLineEnd = std::string(3 * kPageCountBlock + 100, 'x') + "%%Page: 2 31";
  const std::string longOrdinal = "%%Page: 1 " + std::string(3 * kPageCountBlock, '0') + "42\n";
  const CountCase cases[] = {
      {"label of five blocks", longLabel, 7},
      {"comment after three blocks without a line end", noLineEnd, 31},
      {"ordinal with three blocks of leading zeros", longOrdinal, 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CountPostScriptPages(Write(c.bytes)), c.expected);
    EXPECT_EQ(CountPostScriptPagesIn(c.bytes), c.expected);
  }
}

// The boolean form of CountCase, used for the %%Begin test.
struct TestCase {
  const char* name;
  std::string bytes;
  bool expected;
};

std::vector<TestCase> BeginCases() {
  // A match needs the seven bytes "%%Begin", in that case, within one line, so "%%begin" and
  // "%%Be\ngin" fail. "%%%Begin" matches from its second '%', and nothing needs to follow the
  // keyword.
  return {
      {"prolog", "%!PS-Adobe-3.0\n%%BeginProlog\n", true},
      {"inside a line", "x %%BeginResource: font\n", true},
      {"at end of file", "%%Begin", true},
      {"keyword after a percent sign", "%%%Begin\n", true},
      {"empty", "", false},
      {"cut short", "%%Begi", false},
      {"other case", "%%begin\n", false},
      {"split by a line end", "%%Be\ngin\n", false},
      {"PCL", Esc("E") + Esc("&l1X"), false},
  };
}

TEST_F(PageCountTest, PostScriptTestLooksForBeginComments) {
  std::vector<TestCase> cases = BeginCases();
  // "%%BeginProlog" starts three bytes before the boundary, leaving "%%B" in the first block. The
  // next case puts the 7-byte "%%Begin" at kPageCountBlock - 7 so that it ends on the last byte of
  // the first block, and the third starts it at the first byte of the second block.
  cases.push_back({"straddling the block boundary", At(kPageCountBlock - 3, "%%BeginProlog"), true});
  cases.push_back({"ending on the boundary", At(kPageCountBlock - 7, "%%Begin"), true});
  cases.push_back({"starting on the boundary", At(kPageCountBlock, "%%Begin"), true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsPostScriptFile(Write(c.bytes)), c.expected);
  }
}

// ---- PCL ------------------------------------------------------------------------

std::vector<CountCase> PclCases() {
  // One raster row: a transfer command; then ESC ESC & l 0x01, which starts like a copies command
  // but has no 'X' four bytes after either ESC; then one compression-mode-0 command. The "raster
  // rows" case has four rows and one copies command of digit 1, so it counts max(1 × 1, 4) = 4.
  const std::string raster = Esc("*b5W") + "\x1b\x1b&l\x01" + Esc("*b0M");
  // A copies command has exactly one byte between "&l" and 'X', and the copies value is the last
  // such digit other than 1, starting at 1. So "&l3X" then "&l1X" is 2 commands × 3 = 6, "&l3X"
  // then "&l2X" is 2 × 2 = 4, and "&l0X" with two compression commands is max(0, 2) = 2.
  return {
      {"empty file", "", 0},
      {"one byte", "\x1b", 0},
      {"four copies commands of digit 1", Repeat(Esc("&l1X"), 4), 4},
      {"two copies commands of digit 3", Esc("&l3X") + "data" + Esc("&l3X"), 6},
      {"one copies command of digit 1, five compression commands", Esc("&l1X") + Repeat(Esc("*b0M"), 5), 5},
      {"compression commands alone", Repeat(Esc("*b0M"), 3), 3},
      {"copies beat fewer compression commands", Repeat(Esc("*b0M"), 2) + Repeat(Esc("&l4X"), 1), 4},
      {"last other digit is the copies value", Esc("&l3X") + Esc("&l2X"), 4},
      {"digit 1 keeps the copies value", Esc("&l3X") + Esc("&l1X"), 6},
      {"digit 0", Esc("&l0X") + Repeat(Esc("*b0M"), 2), 2},
      {"two digits are no copies command", Esc("&l10X"), 0},
      {"two digits neither counted nor used", Esc("&l10X") + Repeat(Esc("&l1X"), 2), 2},
      {"raster rows", Esc("E") + Esc("&l1X") + Repeat(raster, 4) + "\f", 4},
      {"ESC before a command", "\x1b" + Esc("&l2X"), 2},
      {"other compression mode", Esc("*b2M") + Esc("*b00M"), 0},
      {"ESC as the last byte", Esc("&l1X") + "\x1b", 1},
      {"cut-off command at the end", Esc("&l3"), 0},
      {"letter instead of a digit", Esc("&lAX"), -1},
      {"blank instead of a digit", Esc("&l X"), -1},
      {"ESC instead of a digit", Esc("&l\x1bX"), -1},
      {"bad digit after good commands", Repeat(Esc("&l1X"), 3) + Esc("&l?X"), -1},
      // only an ESC with 'X' or 'M' four bytes on can be a command; these have one but are none
      {"X after other bytes", Esc("&k3X") + Esc("*l3X") + Esc("xyzX"), 0},
      {"M after other bytes", Esc("*b1M") + Esc("*c0M") + Esc("&b0M") + Esc("xyzM"), 0},
      {"commands among ESC runs", Repeat("\x1b", 70) + Esc("&l2X") + Repeat("\x1b", 70) + Esc("&l2X"), 4},
  };
}

TEST_F(PageCountTest, PclCountFromCopiesAndCompressionCommands) {
  // The same three ways of feeding as for PostScript, so the carried ESC and the up to three bytes
  // after it are checked at every piece end.
  for (const auto& c : PclCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CountPclPagesIn(c.bytes), c.expected);
    EXPECT_EQ(CountPclPagesIn(c.bytes, 1), c.expected);
    EXPECT_EQ(CountPclPages(Write(c.bytes)), c.expected);
  }
}

TEST_F(PageCountTest, PclCommandsAcrossTheBlockBoundary) {
  const struct {
    const char* name;
    std::string command;
    int32_t expected;
  } commands[] = {
      {"copies", Esc("&l3X"), 3},
      {"compression", Esc("*b0M"), 1},
      {"copies after a lone ESC", "\x1b" + Esc("&l3X"), 3},
      {"bad digit", Esc("&lZX"), -1},
  };
  for (const auto& c : commands) {
    // The command (5 bytes, or 6 with the lone ESC) is placed from six bytes before the boundary
    // to one byte past it, so the boundary falls before, inside and after it. The lone-ESC case
    // checks that a carried ESC which is no command does not hide the real command right behind
    // it. With the empty tail, the command also ends the file.
    for (size_t offset = kPageCountBlock - 6; offset <= kPageCountBlock + 1; ++offset) {
      for (const char* tail : {"", "more data after it"}) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(offset) + (*tail ? " with a tail" : ""));
        const std::string bytes = At(offset, c.command, tail);
        EXPECT_EQ(CountPclPages(Write(bytes)), c.expected);
        EXPECT_EQ(CountPclPagesIn(bytes), c.expected);
      }
    }
  }
}

TEST_F(PageCountTest, PclCommandsCutOffAtTheEndOfTheFile) {
  // Each file is one block plus at most four bytes. The cases are: a lone ESC ending a one-block
  // file; ESC & in the first block with l 3 in a two-byte last block and no 'X'; an ESC ESC pair
  // ending the block with "*b0M" as a four-byte second block; and a copies command whose 'X' is
  // the last byte of an exactly one-block file.
  const CountCase cases[] = {
      {"ESC as the last byte of the block", At(kPageCountBlock - 1, "\x1b"), 0},
      {"ESC and three bytes in a short last block", At(kPageCountBlock - 2, Esc("&l3")), 0},
      {"ESC ESC ending the block, command in a short last block", At(kPageCountBlock - 2, "\x1b" + Esc("*b0M")), 1},
      {"command ending exactly on the boundary", At(kPageCountBlock - 5, Esc("&l2X")), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CountPclPages(Write(c.bytes)), c.expected);
    EXPECT_EQ(CountPclPagesIn(c.bytes), c.expected);
  }
}

// ---- form feeds -------------------------------------------------------------------

std::vector<CountCase> FormFeedCases() {
  // A form feed is the byte 12, so "page 1\fpage 2\f\fpage 4" counts 3; a last page not ended by
  // one adds nothing.
  return {
      {"empty file", "", 0},
      {"one form feed", "\f", 1},
      {"text pages", "page 1\fpage 2\f\fpage 4", 3},
      {"ten thousand", std::string(10000, '\f'), 10000},
      // bytes one bit or one value away from a form feed
      {"near misses", Repeat("\x8c\x0b\x0d\x1c\x4c\x0e\xcc\x2c", 40), 0},
      {"among near misses", Repeat("\x8c\f\x0b", 100), 100},
      {"every other byte", Repeat("\fx", 5000), 5000},
      // more than a byte can count: the counts kept per byte position must be added up in time
      {"a hundred thousand in a row", std::string(100000, '\f'), 100000},
  };
}

TEST_F(PageCountTest, FormFeedsAreCountedEverywhere) {
  std::vector<CountCase> cases = FormFeedCases();
  // At(kPageCountBlock - 1, "\f") makes a file of exactly one block ending in the form feed. The
  // next case makes the form feed the only byte of a second block, and the third splits two form
  // feeds across the boundary.
  cases.push_back({"last byte of the block", At(kPageCountBlock - 1, "\f"), 1});
  cases.push_back({"first byte of the next block", At(kPageCountBlock, "\f"), 1});
  cases.push_back({"both sides of the boundary", At(kPageCountBlock - 1, "\f\f"), 2});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CountFormFeedsIn(c.bytes), c.expected);
    EXPECT_EQ(CountFormFeeds(Write(c.bytes)), c.expected);
  }
}

// ---- block sizes and scan strides ----------------------------------------------------

// Every counter of a file, its answer as a number, with the cases it must answer.
struct FileCounter {
  const char* name;
  // Takes the file path and the block size, so one loop can call every file counter with any block
  // size.
  std::function<int32_t(const std::string& path, size_t blockSize)> count;
  std::vector<CountCase> cases;
};

// Maps true to 1 and false to 0, so the boolean %%Begin cases fit the same integer comparison as
// the counts.
std::vector<CountCase> AsCountCases(const std::vector<TestCase>& tests) {
  std::vector<CountCase> cases;
  for (const auto& t : tests) cases.push_back({t.name, t.bytes, t.expected ? 1 : 0});
  return cases;
}

std::vector<FileCounter> FileCounters() {
  // Each lambda forwards the block size to the two-argument overload, so the block size is the
  // only thing that varies between calls on one case.
  return {
      {"PostScript", [](const std::string& path, size_t block) { return CountPostScriptPages(path, block); },
       PostScriptCases()},
      {"PCL", [](const std::string& path, size_t block) { return CountPclPages(path, block); }, PclCases()},
      {"form feeds", [](const std::string& path, size_t block) { return CountFormFeeds(path, block); },
       FormFeedCases()},
      {"%%Begin", [](const std::string& path, size_t block) { return IsPostScriptFile(path, block) ? 1 : 0; },
       AsCountCases(BeginCases())},
  };
}

// A block of one byte cuts every sequence after each of its bytes; blocks of
// 2, 3 and 7 bytes cut the same sequences at other positions and hand the
// scanners pieces too short to hold them, and the real block holds each case
// whole. The count must be the same every time.
TEST_F(PageCountTest, FileCountsDoNotDependOnTheBlockSize) {
  // 0 is included because the header treats it as 1, and 64 matches the 64-byte stride the design
  // note gives for the vector scans.
  const size_t blockSizes[] = {0, 1, 2, 3, 7, 64, kPageCountBlock};
  for (const auto& counter : FileCounters()) {
    for (const auto& c : counter.cases) {
      // The file is written once per case and read with every block size, so each size sees the
      // same bytes.
      const std::string path = Write(c.bytes);
      for (const size_t block : blockSizes) {
        SCOPED_TRACE(std::string(counter.name) + ": " + c.name + ", blocks of " + std::to_string(block));
        EXPECT_EQ(counter.count(path, block), c.expected);
      }
    }
  }
}

// The scans judge 64 bytes at a time and the last bytes of a piece one by
// one, so each sequence is put at every position of the first strides, ahead
// of tails that end the input right after it, inside the next stride and
// beyond it, behind inert filler and behind filler made of the byte the scan
// looks for (which makes every position a candidate).
TEST_F(PageCountTest, SequencesAtEveryPositionOfTheScanStrides) {
  // Wrapped in std::function so that the case table can hold the four counters by reference. The
  // %%Begin test has no in-memory form, so `begin` writes each input to a file and maps the result
  // to 1 or 0.
  const std::function<int32_t(std::string_view)> postScript = [](std::string_view b) {
    return CountPostScriptPagesIn(b);
  };
  const std::function<int32_t(std::string_view)> pcl = [](std::string_view b) { return CountPclPagesIn(b); };
  const std::function<int32_t(std::string_view)> formFeeds = [](std::string_view b) { return CountFormFeedsIn(b); };
  const std::function<int32_t(std::string_view)> begin = [this](std::string_view b) {
    return IsPostScriptFile(Write(std::string(b))) ? 1 : 0;
  };
  const struct {
    const char* name;
    std::string sequence;
    // A reference to one of the std::function locals above, which are declared before the table
    // and so outlive it.
    const std::function<int32_t(std::string_view)>& count;
    char lead;  // the byte the scan looks for, a filler that never changes the count
    int32_t expected;
  } cases[] = {
      {"page comment", "%%Page: 12 12", postScript, '%', 12},
      {"single token", "%%Page: 7", postScript, '%', 7},
      {"bad ordinal", "%%Page: 1 x", postScript, '%', -1},
      {"first and last bytes of the keyword, not the keyword", "%%Pbge: 9 9", postScript, '%', 0},
      {"a near miss, then the keyword", "%%Pxge: %%Page: 5", postScript, '%', 5},
      {"begin comment", "%%Begin", begin, '%', 1},
      {"begin near miss", "%%Bogin", begin, '%', 0},
      {"copies", Esc("&l3X"), pcl, '\x1b', 3},
      {"compression", Esc("*b0M"), pcl, '\x1b', 1},
      {"bad digit", Esc("&lZX"), pcl, '\x1b', -1},
      {"X at the command's end, not a command", Esc("&k3X"), pcl, '\x1b', 0},
      {"cut-off command", Esc("&l3"), pcl, '\x1b', 0},
      {"form feed", "\f", formFeeds, '\0', 1},
      {"two form feeds", "\f\f", formFeeds, '\0', 2},
  };
  // a line end first, so that the tail closes a page comment without joining its ordinal
  const std::string tails[] = {"", "\n", "\n" + std::string(60, 'B'), "\n" + std::string(140, 'B')};
  // Near misses such as "%%Pbge: 9 9" and "%%Bogin" keep both the '%' and the byte seven or six
  // bytes on that the design note says the scan stops for, so they reach the full comparison and
  // must be refused there. "&k3X" does the same for the PCL stop on 'X'.
  for (const auto& c : cases) {
    // With the lead byte as filler, every position before the sequence is a candidate for the
    // scan; '%' filler turns the start into "%%%…%%Page: ", which still counts, as in the "keyword
    // after a percent sign" case. For form feeds the lead is '\0', which is not counted.
    for (const char filler : {'A', c.lead}) {
      // Offsets 0 to 140 cover more than two 64-byte strides, so each sequence starts at every
      // position of a stride and straddles a stride end. With the empty or short tails, it also
      // ends the input inside a stride's last bytes.
      for (size_t offset = 0; offset <= 140; ++offset) {
        for (const auto& tail : tails) {
          SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(offset) + " after filler " +
                       std::to_string(static_cast<int>(filler)) + ", tail of " + std::to_string(tail.size()));
          // 14 cases, 2 fillers, 141 offsets and 4 tails make 15792 inputs; the two %%Begin cases
          // among them write 2256 files.
          EXPECT_EQ(c.count(std::string(offset, filler) + c.sequence + tail), c.expected);
        }
      }
    }
  }
}

// ---- data types and files ----------------------------------------------------------

TEST_F(PageCountTest, SpoolPagesByDataType) {
  const std::string postScript = "%!PS\n%%Page: 1 1\n%%Page: 2 2\n" + Esc("&l1X") + "\f";
  const std::string badOrdinalPcl = "%%Page: one one\n" + Repeat(Esc("&l1X"), 3) + "\f";
  const std::string badDigitText = Esc("&lqX") + "a\fb\f";
  const std::string formFeedsOnly = "line\fline\fline\f";
  // RAW tries the PostScript count first and falls back only when that count is not above 0.
  // `postScript` counts 2 from its comments. `badOrdinalPcl` gets -1 from "one" and falls to PCL,
  // 3 × 1 = 3. `badDigitText` has no page comment (0) and a PCL -1 from 'q', so its two form feeds
  // decide. TEXT ignores comments and commands, so `postScript` counts only its single form feed.
  const struct {
    const char* name;
    std::string bytes;
    const char* dataType;
    int32_t expected;
  } cases[] = {
      {"RAW PostScript", postScript, "RAW", 2},
      {"RAW bad ordinal falls back to PCL", badOrdinalPcl, "RAW", 3},
      {"RAW without comments or commands counts form feeds", formFeedsOnly, "RAW", 3},
      {"RAW bad copies digit falls back to form feeds", badDigitText, "RAW", 2},
      {"RAW with nothing countable", "plain words", "RAW", 0},
      {"RAW empty file", "", "RAW", 0},
      {"TEXT counts form feeds only", postScript, "TEXT", 1},
      {"TEXT without form feeds", "plain words", "TEXT", 0},
      {"EMF", postScript, "NT EMF 1.008", -1},
      {"EMF short name", formFeedsOnly, "EMF", -1},
      {"data type compared exactly", formFeedsOnly, "raw", -1},
      {"RAW with a suffix", formFeedsOnly, "RAW [FF appended]", -1},
      {"empty data type", formFeedsOnly, "", -1},
  };
  // Data types other than RAW and TEXT give -1 whatever the bytes, and the comparison is exact, so
  // "raw" and "RAW [FF appended]" are refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CountSpoolPages(Write(c.bytes), c.dataType), c.expected);
  }
}

TEST_F(PageCountTest, FilesThatCannotBeReadGiveTheDefaults) {
  std::filesystem::create_directory(dir_ / "a-directory");
  // The paths are a missing file, a directory, an empty path, an 18-byte path with a NUL byte
  // inside (which no file name can hold) and /dev/zero, a device rather than a regular file that
  // never ends when read. Every counter must give its failure value, -1 or false, and
  // CountSpoolPages must pass the -1 through for both data types.
  const std::string paths[] = {
      dir_ / "missing.SPL",
      dir_ / "a-directory",
      "",
      std::string("/etc/hostname\0.SPL", 18),
      "/dev/zero",
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(CountPostScriptPages(path), -1);
    EXPECT_EQ(CountPclPages(path), -1);
    EXPECT_EQ(CountFormFeeds(path), -1);
    EXPECT_FALSE(IsPostScriptFile(path));
    EXPECT_EQ(CountSpoolPages(path, "RAW"), -1);
    EXPECT_EQ(CountSpoolPages(path, "TEXT"), -1);
  }
}

// ---- real ghostscript output -------------------------------------------------------

// The fixture inflated into `path`; the files are stored gzip-compressed.
bool Inflate(const std::string& gzPath, const std::string& path) {
  gzFile in = gzopen(gzPath.c_str(), "rb");
  // A fixture that cannot be opened returns false here, and the ASSERT in the test then stops that
  // test.
  if (in == nullptr) return false;
  std::string bytes;
  char chunk[16384];
  int got = 0;
  while ((got = gzread(in, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<size_t>(got));
  const bool whole = got == 0;
  gzclose(in);
  // The output is written even on failure, but the result is true only for a complete, non-empty
  // inflation, so a truncated or empty fixture fails the test instead of being counted.
  WriteFileText(path, bytes);
  return whole && !bytes.empty();
}

TEST_F(PageCountTest, GhostscriptPostScriptCountsItsPages) {
  const struct {
    const char* file;
    int32_t pages;
  } fixtures[] = {{"ps2write-3pages.ps.gz", 3}, {"ps2write-12pages.ps.gz", 12}};
  // The fixtures hold 3 and 12 pages. Each is inflated into the same job.ps, overwriting the
  // previous one, then counted from the file, as RAW through CountSpoolPages and from memory;
  // every count must equal the known page count.
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.file);
    const std::string path = dir_ / "job.ps";
    ASSERT_TRUE(Inflate(std::string(VPAS_TESTDATA_DIR) + "/ps/" + f.file, path));
    EXPECT_TRUE(IsPostScriptFile(path));
    EXPECT_EQ(CountPostScriptPages(path), f.pages);
    EXPECT_EQ(CountSpoolPages(path, "RAW"), f.pages);
    EXPECT_EQ(CountPostScriptPagesIn(vpas::testing::ReadFileText(path)), f.pages);
  }
}

// ---- agreement with the counts read literally ---------------------------------------

// The PostScript count done the plain way: whole lines in memory, every
// occurrence of the keyword handled on its own.
int32_t LiteralPostScriptCount(const std::string& bytes) {
  int32_t highest = 0;
  size_t start = 0;
  // Lines split at every CR or LF, so CR LF leaves an empty line between that holds nothing.
  // `start <= size` lets the bytes after the last line end, or a whole file without one, be read
  // as a final line.
  while (start <= bytes.size()) {
    size_t stop = bytes.find_first_of("\r\n", start);
    if (stop == std::string::npos) stop = bytes.size();
    const std::string line = bytes.substr(start, stop - start);
    // Searching again from at + 1 finds every keyword of the line. In "%%Page: 1 %%Page: 2 2", the
    // first keyword's rest "1 %%Page: 2 2" loses its label "1 " and leaves the ordinal "%%Page:",
    // which is not a number, so the count is -1.
    for (size_t at = line.find("%%Page: "); at != std::string::npos; at = line.find("%%Page: ", at + 1)) {
      std::string rest = line.substr(at + 8);
      // The rest is cut after its first blank only when it has one, so "%%Page: 7" keeps "7", and
      // "%%Page: 1 2 trailing words" becomes "2 trailing words", whose first run "2" is the
      // ordinal.
      if (const size_t blank = rest.find(' '); blank != std::string::npos) rest.erase(0, blank + 1);
      const std::string number = rest.substr(0, rest.find(' '));
      // The first empty or bad ordinal returns -1 at once, so no later good comment can undo it.
      if (number.empty()) return -1;
      long long value = 0;
      for (char c : number) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
        // Checking after each digit keeps `value` at most 2147483647 × 10 + 9, which fits a long
        // long. "2147483648" passes INT32_MAX on its last digit and gives -1, while any number of
        // leading zeros keeps the value at 0.
        if (value > INT32_MAX) return -1;
      }
      highest = std::max(highest, static_cast<int32_t>(value));
    }
    start = stop + 1;
  }
  return highest;
}

int32_t LiteralPclCount(const std::string& bytes) {
  // `copies` starts at 1, so copies commands of digit 1 alone count one page each.
  long long copyCommands = 0, compression = 0, copies = 1;
  // `i + 4 < size` requires all five bytes of a command in the input, so a command cut off by the
  // end is not seen.
  for (size_t i = 0; i + 4 < bytes.size(); ++i) {
    if (bytes[i] != '\x1b') continue;
    // Only a single byte between "&l" and 'X' makes a copies command. "&l10X" has '0' four bytes
    // on, so it is skipped and neither counts nor sets the copies value.
    if (bytes.compare(i + 1, 2, "&l") == 0 && bytes[i + 4] == 'X') {
      ++copyCommands;
      const char d = bytes[i + 3];
      // Digit 1 counts the command but leaves `copies` at the last other digit. 0 is accepted and
      // can bring the product to 0, and any non-digit returns -1 at once.
      if (d == '1') continue;
      if (d < '0' || d > '9') return -1;
      copies = d - '0';
    } else if (bytes.compare(i + 1, 4, "*b0M") == 0) {
      ++compression;
    }
  }
  // The larger of the copies product and the compression count is returned; e.g. one "&l1X" and
  // five "*b0M" give max(1 × 1, 5) = 5.
  return static_cast<int32_t>(std::max(copyCommands * copies, compression));
}

// Random spool data built from the pieces the counters react to, spread over
// one to three blocks of 4 KiB so that the pieces land on every kind of block
// boundary when the files are read in such blocks (and on every position of
// the scans' strides). A round draws from well-formed page comments, all
// PostScript pieces, the PCL pieces or everything.
TEST_F(PageCountTest, StreamedCountsAgreeWithTheLiteralReading) {
  // Besides whole comments, the alphabet holds fragments such as "%%", "Page", " " and "7", which
  // can join across piece seams into new comments or broken ordinals. The 700 'z' bytes push later
  // pieces over the 4 KiB boundaries.
  const std::vector<std::string> postScriptPieces = {
      "%%Page: 3 3\n", "%%Page: (x) 12\r\n", "%%Page: 5", "%%Page: ", "%%Begin", "%%", "Page", " ", "7", "42",
      "\n", "\r", "\f", "words ", std::string(700, 'z')};
  // A bare ESC, "&l", "*b0", "M", "X" and "1" can assemble commands, ESC runs and commands cut off
  // by the file end, while "&l10X" exercises the two-digit rule.
  const std::vector<std::string> pclPieces = {
      Esc("&l1X"), Esc("&l2X"), Esc("&l10X"), Esc("*b0M"), Esc("*b0M") + "row", "\x1b", "&l", "*b0", "M", "X",
      "1", "\f", std::string(700, '\0')};
  // well-formed comments only, so that whole files count instead of failing early
  const std::vector<std::string> wellFormedPieces = {
      "%%Page: 3 3\n", "%%Page: (x) 12\r\n", "%%Page: 5\n", "%%Begin", "\n", "\r", "\f", "words\n", "7",
      std::string(700, 'z')};
  std::vector<std::string> allPieces = postScriptPieces;
  allPieces.insert(allPieces.end(), pclPieces.begin(), pclPieces.end());
  // `round % 4` walks the four alphabets in turn, so each is used for 100 of the 400 rounds.
  const std::vector<std::string>* alphabets[] = {&wellFormedPieces, &postScriptPieces, &pclPieces, &allPieces};
  constexpr size_t kBlock = 4096;
  // A fixed seed makes every run draw the same files, so a failure reproduces at the same round
  // number.
  std::mt19937 random(20240611);
  int postScriptCounted = 0, pclCounted = 0, failed = 0;
  for (int round = 0; round < 400; ++round) {
    const auto& pieces = *alphabets[round % 4];
    // The target is 1 to 12288 bytes, but whole pieces are appended until it is reached, so a file
    // can pass it by up to 699 bytes.
    const size_t size = 1 + random() % (3 * kBlock);
    std::string bytes;
    while (bytes.size() < size) bytes += pieces[random() % pieces.size()];
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string path = Write(bytes);
    // The expected values come from the literal readers and std::count. Each streamed count must
    // match them, read with kPageCountBlock blocks, with 4 KiB blocks and from memory.
    const int32_t postScript = LiteralPostScriptCount(bytes);
    const int32_t pcl = LiteralPclCount(bytes);
    const auto formFeeds = static_cast<int32_t>(std::count(bytes.begin(), bytes.end(), '\f'));
    const bool begins = bytes.find("%%Begin") != std::string::npos;
    EXPECT_EQ(CountPostScriptPages(path), postScript);
    EXPECT_EQ(CountPostScriptPages(path, kBlock), postScript);
    EXPECT_EQ(CountPostScriptPagesIn(bytes), postScript);
    EXPECT_EQ(CountPclPages(path), pcl);
    EXPECT_EQ(CountPclPages(path, kBlock), pcl);
    EXPECT_EQ(CountPclPagesIn(bytes), pcl);
    EXPECT_EQ(CountFormFeeds(path), formFeeds);
    EXPECT_EQ(CountFormFeeds(path, kBlock), formFeeds);
    EXPECT_EQ(IsPostScriptFile(path), begins);
    EXPECT_EQ(IsPostScriptFile(path, kBlock), begins);
    // pieces shorter than a command, as short reads would deliver them
    const size_t piece = 1 + random() % 9;
    EXPECT_EQ(CountPostScriptPagesIn(bytes, piece), postScript) << "pieces of " << piece;
    EXPECT_EQ(CountPclPagesIn(bytes, piece), pcl) << "pieces of " << piece;
    // Booleans add as 0 or 1, so these tallies count the rounds in which each outcome occurred.
    postScriptCounted += postScript > 0;
    pclCounted += pcl > 0;
    failed += postScript < 0 || pcl < 0;
  }
  // the rounds must really have exercised the counts and the failures
  EXPECT_GT(postScriptCounted, 20);
  EXPECT_GT(pclCounted, 20);
  EXPECT_GT(failed, 20);
}

}  // namespace
}  // namespace vpas::monitor
