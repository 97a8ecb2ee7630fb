// Tests of the picture steps: finding EMF pages in spool data, the metafile's picture size, and the libraries' conversions.
#include "server/monitor/job_render.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "server/monitor/job_render_test_support.h"
#include "tests/support/temp_dir.h"

namespace vpas::monitor {
namespace {

using testing::EmfSpool;
using testing::JpegSize;
using testing::MakeEmf;
using testing::PutU32;
namespace fs = std::filesystem;

TEST(FindEmfSpoolPage, FollowsThePageRecordsAndStopsAtTheEnd) {
  const std::string one = MakeEmf(200, 100);
  const std::string two = MakeEmf(300, 50);
  const std::string spool = EmfSpool({one, two});
  // Page one's data starts at 24: the 16-byte spool header, then the type word at offset 16 and
  // the length word at offset 20.
  const size_t firstData = 16 + 8;
  // second page: after page one, an 8-byte-data record, 16 bytes, a type word, the length word
  const size_t secondData = firstData + one.size() + 8 + 8 + 16 + 4 + 4;

  // Cut one byte short of page one's data, so the length word at 20 asks for more bytes than
  // remain.
  const std::string pageBeyondEnd = spool.substr(0, firstData + one.size() - 1);
  std::string firstOffsetBeyondEnd = spool;
  // The offset word at 4 names the spool's own size, so not even the first record's type word can
  // be read.
  PutU32(firstOffsetBeyondEnd, 4, static_cast<uint32_t>(spool.size()));
  std::string hugeLength = spool;
  // Page one's length word claims 0xFFFFFFFF bytes, far more than the spool holds.
  PutU32(hugeLength, 16 + 4, 0xFFFFFFFF);
  std::string emptyPage = spool;
  // A zero length word makes page one empty, which must give nullopt.
  PutU32(emptyPage, 16 + 4, 0);

  const struct {
    const char* name;
    std::string data;
    int page;
    std::optional<EmfPageSpan> span;
  } cases[] = {
      {"page 1", spool, 1, EmfPageSpan{firstData, one.size()}},
      {"page 2", spool, 2, EmfPageSpan{secondData, two.size()}},
      {"page 3 does not exist", spool, 3, std::nullopt},
      {"page 0", spool, 0, std::nullopt},
      {"page data cut short", pageBeyondEnd, 1, std::nullopt},
      {"first record beyond the end", firstOffsetBeyondEnd, 1, std::nullopt},
      {"length past 4 GiB of data", hugeLength, 1, std::nullopt},
      {"empty page", emptyPage, 1, std::nullopt},
      {"shorter than the offset word", std::string("\x01\x00\x01", 3), 1, std::nullopt},
      {"empty", std::string(), 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<EmfPageSpan> span = FindEmfSpoolPage(c.data, c.page);
    // This is ASSERT rather than EXPECT, so a mismatch in presence ends the test here and an empty
    // optional is never dereferenced below.
    ASSERT_EQ(span.has_value(), c.span.has_value());
    if (!span) continue;
    EXPECT_EQ(span->offset, c.span->offset);
    EXPECT_EQ(span->length, c.span->length);
  }
  // The span for page two must cover the second metafile's actual bytes, not just match the
  // computed numbers.
  EXPECT_EQ(spool.substr(secondData, two.size()), two);
}

TEST(MetafilePictureSize, IsTheFrameAtScreenResolutionAndBounded) {
  std::string noFrame = MakeEmf(200, 100);
  // Bytes 24 to 39 hold the frame. Zeroing them leaves the inclusive bounds 0..199 x 0..99, which
  // is 200 x 100 pixels.
  for (size_t at = 24; at < 40; at += 4) PutU32(noFrame, at, 0);  // bounds 0..199 x 0..99 remain
  std::string badSignature = MakeEmf(200, 100);
  // Offset 40 is the header's signature word.
  PutU32(badSignature, 40, 0x12345678);
  std::string notHeader = MakeEmf(200, 100);
  // Offset 0 is the first record's type, which is 1 for EMR_HEADER.
  PutU32(notHeader, 0, 2);
  std::string headerPastEnd = MakeEmf(200, 100);
  // The header-size word now claims 1 MiB, but the metafile is only its 108-byte header plus a
  // short body.
  PutU32(headerPastEnd, 4, 1 << 20);

  // For the tall frame, frame(31) = (31 × 2540 + 48) / 96 = 820 hundredths of a mm, which is 30.99
  // pixels at 96 dpi, so the expected 31 needs rounding rather than truncation. For too many
  // pixels, each side is within kMaxPictureSide, but 16384 × 16384 is far above kMaxPicturePixels.
  const struct {
    const char* name;
    std::string emf;
    std::optional<PictureSize> size;
  } cases[] = {
      {"frame", MakeEmf(200, 100), PictureSize{200, 100}},
      {"tall frame", MakeEmf(31, 1000), PictureSize{31, 1000}},
      {"bounds without a frame", noFrame, PictureSize{200, 100}},
      {"side above the limit", MakeEmf(kMaxPictureSide + 1, 10), std::nullopt},
      {"too many pixels", MakeEmf(kMaxPictureSide, kMaxPictureSide), std::nullopt},
      {"no EMF signature", badSignature, std::nullopt},
      {"first record not a header", notHeader, std::nullopt},
      {"header size past the end", headerPastEnd, std::nullopt},
      {"cut inside the header", MakeEmf(200, 100).substr(0, 60), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<PictureSize> size = MetafilePictureSize(c.emf);
    ASSERT_EQ(size.has_value(), c.size.has_value());
    if (!size) continue;
    EXPECT_EQ(size->width, c.size->width);
    EXPECT_EQ(size->height, c.size->height);
  }
}

TEST(MetafileToJpeg, DrawsAPictureOfTheMetafileSizeAndRefusesOtherData) {
  vpas::testing::TempDir dir("render");
  const std::string picture = dir / "page.jpg";
  ASSERT_TRUE(MetafileToJpeg(MakeEmf(320, 200), picture));
  const std::string jpeg = vpas::testing::ReadFileText(picture);
  ASSERT_GE(jpeg.size(), 3u);
  EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
  // JpegSize reads the JPEG frame header, so this checks that the picture has the metafile's size.
  EXPECT_EQ(JpegSize(jpeg), std::make_pair(320, 200));

  EXPECT_FALSE(MetafileToJpeg("not a metafile", dir / "none.jpg"));
  // records that run to the end without EMR_EOF
  EXPECT_FALSE(MetafileToJpeg(MakeEmf(50, 50).substr(0, 108 + 12 + 24), dir / "none.jpg"));
  // Neither refused call leaves a file behind at that path.
  EXPECT_FALSE(fs::exists(dir / "none.jpg"));
  // a directory where the picture should go
  fs::create_directories(dir / "taken.jpg");
  // The metafile here is valid, so only writing the output can fail.
  EXPECT_FALSE(MetafileToJpeg(MakeEmf(10, 10), dir / "taken.jpg"));
}

TEST(GhostscriptToJpeg, RendersOnlyTheFirstPageAndReportsErrors) {
  vpas::testing::TempDir dir("render");
  const std::string picture = dir / "out%d.jpg";  // a "%" stays a plain character
  ASSERT_TRUE(GhostscriptToJpeg(VPAS_TESTDATA_DIR "/ps/render-3pages.ps", picture));
  const std::string jpeg = vpas::testing::ReadFileText(picture);
  EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
  // page 1 is 200 x 100 points, drawn at 96 pixels per inch; later pages differ in size
  EXPECT_EQ(JpegSize(jpeg), std::make_pair(267, 133));
  // If "%d" had been read as a page pattern, page 1 would have gone to out1.jpg.
  EXPECT_FALSE(fs::exists(dir / "out1.jpg"));

  // The "no page drawn" case never calls showpage, so no picture is written. The last case opens a
  // file outside the input, which -dSAFER refuses.
  const struct {
    const char* name;
    std::string data;
  } failures[] = {
      {"garbage", std::string("\x01\x02garbage\x7F\n", 11)},
      {"PostScript error", "%!PS\n/nosuchoperator_here\n"},
      {"no page drawn", "%!PS\n1 1 add pop\n"},
      {"file access refused in safe mode", "%!PS\n(/etc/hostname) (r) file pop showpage\n"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    const std::string input = dir / "bad.ps";
    vpas::testing::WriteFileText(input, c.data);
    // Each case starts with an older picture at the output path, which a failed conversion must
    // not leave behind.
    vpas::testing::WriteFileText(dir / "bad.jpg", "stale picture");
    EXPECT_FALSE(GhostscriptToJpeg(input, dir / "bad.jpg"));
    EXPECT_FALSE(fs::exists(dir / "bad.jpg"));  // a stale picture never reads as the result
  }
  EXPECT_FALSE(GhostscriptToJpeg(dir / "missing.ps", dir / "missing.jpg"));
}

TEST(GhostscriptToJpeg, ConversionsFromSeveralThreadsAllSucceed) {
  // console requests may ask for pictures at the same time: each waits its turn, none fails
  vpas::testing::TempDir dir("render");
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the elements are read only after every join.
  bool results[4] = {};
  for (int i = 0; i < 4; ++i) {
    // The loop index i is captured by value. dir and results are captured by reference and stay
    // valid because every thread is joined before the test returns.
    threads.emplace_back([&, i] {
      // Even indices run Ghostscript and odd ones draw metafiles, so each of the two mutexes sees
      // two callers at once.
      results[i] = i % 2 == 0 ? GhostscriptToJpeg(VPAS_TESTDATA_DIR "/ps/render-3pages.ps",
                                                  dir / ("gs" + std::to_string(i) + ".jpg"))
                              : MetafileToJpeg(MakeEmf(64, 32), dir / ("emf" + std::to_string(i) + ".jpg"));
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(results[i]);
  }
}

}  // namespace
}  // namespace vpas::monitor
