// IPP attribute values of a CUPS scheduler in the spooler's terms: media names, settings, priorities, states.
#include "platform/linux/ipp_values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/spooler.h"

namespace vpas::platform {
namespace {

// Each PWG self-describing name, its class-and-size prefix and the legacy names in any case, with
// or without a suffix such as ".Borderless" or ".FullBleed", must give the same code. Near misses
// such as "A44", "iso" or a bare "_" must give nothing rather than a partial match.
TEST(IppValuesTest, MediaNamesGiveTheirPaperSizeCodesInEveryForm) {
  const struct {
    const char* media;
    std::optional<int16_t> code;
  } cases[] = {
      {"na_letter_8.5x11in", 1}, {"na_letter", 1},     {"na_legal_8.5x14in", 5}, {"iso_a4_210x297mm", 9},
      {"iso_a4", 9},             {"iso_a3_297x420mm", 8}, {"iso_a5_148x210mm", 11}, {"na_ledger_11x17in", 3},
      {"A4", 9},                 {"a4", 9},            {"Letter", 1},            {"A4.Borderless", 9},
      {"LETTER.FullBleed", 1},   {"iso_b5_176x250mm", 34}, {"jis_b5_182x257mm", 13},
      // unknown sizes, empty and near misses give nothing
      {"iso_a4x_210x297mm", std::nullopt}, {"custom_100x100mm_100x100mm", std::nullopt}, {"", std::nullopt},
      {"A44", std::nullopt},     {"iso", std::nullopt}, {"_", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.media);
    EXPECT_EQ(PaperSizeFromMedia(c.media), c.code);
  }
}

TEST(IppValuesTest, EveryPaperSizeCodeWithANameComesBackFromIt) {
  // Codes 1 to 41 without a media name are skipped. Each named code must parse back to itself, so
  // the two tables cannot drift apart when one of them gains an entry.
  for (int16_t code = 1; code <= 41; ++code) {
    const auto media = MediaFromPaperSize(code);
    if (!media) continue;
    SCOPED_TRACE(*media);
    EXPECT_EQ(PaperSizeFromMedia(*media), code);
  }
  EXPECT_EQ(MediaFromPaperSize(9), std::optional<std::string_view>("iso_a4_210x297mm"));
  // Code 0 has no media name, so a DEVMODE without a paper size sends no media to the queue.
  EXPECT_EQ(MediaFromPaperSize(0), std::nullopt);
}

// Colour and duplex keywords are matched exactly. "auto" and a capitalised sides keyword give
// nothing, so the caller keeps its default instead of guessing.
TEST(IppValuesTest, ColourDuplexAndPriorityMapBothWays) {
  EXPECT_EQ(ColorFromColorMode("color"), 2);
  EXPECT_EQ(ColorFromColorMode("monochrome"), 1);
  EXPECT_EQ(ColorFromColorMode("process-monochrome"), 1);
  EXPECT_EQ(ColorFromColorMode("auto"), std::nullopt);
  EXPECT_EQ(DuplexFromSides("one-sided"), 1);
  EXPECT_EQ(DuplexFromSides("two-sided-long-edge"), 2);
  EXPECT_EQ(DuplexFromSides("two-sided-short-edge"), 3);
  EXPECT_EQ(DuplexFromSides("Two-Sided-Long-Edge"), std::nullopt);
  const struct {
    int ipp;
    uint32_t spooler;
  } priorities[] = {{1, 1}, {50, 50}, {99, 99}, {100, 99}, {0, 1}, {-7, 1}, {1000, 99}};
  for (const auto& p : priorities) {
    SCOPED_TRACE(p.ipp);
    EXPECT_EQ(PriorityFromIpp(p.ipp), p.spooler);
  }
  // The reverse direction clamps too: spooler priority 0 becomes IPP 1, and 5000 becomes 99.
  EXPECT_EQ(IppPriorityFrom(1), 1);
  EXPECT_EQ(IppPriorityFrom(99), 99);
  EXPECT_EQ(IppPriorityFrom(0), 1);
  EXPECT_EQ(IppPriorityFrom(5000), 99);
}

// The job-state gives the base bit and the reasons may add more. "processing-to-stop-point" adds
// Deleting to Printing, and "job-completed-with-errors" adds Error to Printed. Pending with "none"
// gives no bits, but "job-incoming" marks spooling.
TEST(IppValuesTest, JobStatesAndReasonsBecomeJobStatusBits) {
  const struct {
    IppJobState state;
    std::vector<std::string> reasons;
    uint32_t bits;
  } cases[] = {
      {IppJobState::kPending, {"none"}, 0},
      {IppJobState::kPending, {"job-incoming"}, kJobSpooling},
      {IppJobState::kHeld, {"job-hold-until-specified"}, kJobPaused},
      {IppJobState::kProcessing, {"job-printing"}, kJobPrinting},
      {IppJobState::kProcessing, {"processing-to-stop-point"}, kJobPrinting | kJobDeleting},
      {IppJobState::kStopped, {"printer-stopped"}, kJobError},
      {IppJobState::kCanceled, {"job-canceled-by-user"}, kJobDeleted},
      {IppJobState::kAborted, {"aborted-by-system"}, kJobError},
      {IppJobState::kCompleted, {"job-completed-successfully"}, kJobPrinted},
      {IppJobState::kCompleted, {"job-completed-with-errors"}, kJobPrinted | kJobError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    EXPECT_EQ(JobStatusFromIpp(static_cast<int>(c.state), c.reasons), c.bits);
  }
  // A job-state outside the IPP values, with no reasons, gives no bits rather than a guessed
  // status.
  EXPECT_EQ(JobStatusFromIpp(42, {}), 0u);
}

// Only the processing state sets a bit by itself, and idle sets none. Reasons add their own bits,
// and an "-error" reason also sets Error. The last case pins that an unknown CUPS reason, and a
// reason that is only the "-error" suffix, add nothing.
TEST(IppValuesTest, PrinterStatesAndReasonsBecomePrinterStatusBits) {
  const struct {
    IppPrinterState state;
    std::vector<std::string> reasons;
    uint32_t bits;
  } cases[] = {
      {IppPrinterState::kIdle, {"none"}, 0},
      {IppPrinterState::kProcessing, {}, kPrinterPrinting},
      {IppPrinterState::kStopped, {"paused"}, kPrinterPaused},
      {IppPrinterState::kIdle, {"offline-report"}, kPrinterOffline},
      {IppPrinterState::kProcessing, {"media-empty-error"}, kPrinterPrinting | kPrinterPaperOut | kPrinterError},
      {IppPrinterState::kIdle, {"media-jam-error"}, kPrinterPaperJam | kPrinterError},
      {IppPrinterState::kIdle, {"toner-low-warning", "door-open-report"}, kPrinterTonerLow | kPrinterDoorOpen},
      {IppPrinterState::kIdle, {"marker-supply-empty-error"}, kPrinterNoToner | kPrinterError},
      {IppPrinterState::kIdle, {"other-error"}, kPrinterError},
      {IppPrinterState::kIdle, {"cups-waiting-for-job-completed", "-error"}, 0},
  };
  // SCOPED_TRACE names the state of a failing case, because several cases share a state.
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    EXPECT_EQ(PrinterStatusFromIpp(static_cast<int>(c.state), c.reasons), c.bits);
  }
}

TEST(IppValuesTest, AJobsAttributesBecomeItsLevel2Record) {
  IppJobAttributes job;
  job.id = 42;
  job.printerName = "hall";
  job.user = "ann";
  job.host = "pc7.school";
  job.name = "minutes.pdf";
  job.format = "application/pdf";
  job.kOctets = 3;
  job.impressions = 4;
  job.impressionsCompleted = 2;
  job.copies = 2;
  job.media = "na_letter_8.5x11in";
  job.colorMode = "color";
  job.sides = "two-sided-short-edge";
  job.priority = 100;
  job.timeAtCreation = 1798761600;  // 2027-01-01 00:00:00 UTC
  job.timeAtProcessing = 1798761610;
  job.schedulerNow = 1798761625;
  job.state = static_cast<int>(IppJobState::kProcessing);
  job.stateMessage = "Printing page 3";
  // This record exercises every field that carries a value, in one pass.
  const JobInfo2 record = JobRecordFromIpp(job);
  EXPECT_EQ(record.JobId, 42u);
  EXPECT_EQ(record.PrinterName, "hall");
  // The originating host gets the two leading backslashes of a machine name, which appear escaped
  // here.
  EXPECT_EQ(record.MachineName, "\\\\pc7.school");
  EXPECT_EQ(record.UserName, "ann");
  EXPECT_EQ(record.Document, "minutes.pdf");
  EXPECT_EQ(record.Datatype, "application/pdf");
  // 3 kilo-octets × 1024 = 3072 bytes.
  EXPECT_EQ(record.Size, 3072u);
  EXPECT_EQ(record.TotalPages, 4u);
  EXPECT_EQ(record.PagesPrinted, 2u);
  // IPP priority 100 is clamped to the spooler's highest priority, 99.
  EXPECT_EQ(record.Priority, 99u);
  EXPECT_EQ(record.Status, static_cast<uint32_t>(kJobPrinting));
  EXPECT_EQ(record.StatusText, "Printing page 3");
  // 1798761625 − 1798761610 = 15 seconds since processing began. Both times are on the scheduler's
  // clock, so this machine's clock does not need to agree with it.
  EXPECT_EQ(record.Time, 15u);
  // The submission time comes from timeAtCreation, read as UTC.
  EXPECT_EQ(record.Submitted, (SystemTime{2027, 1, 5, 1, 0, 0, 0, 0}));
  ASSERT_TRUE(record.devMode.has_value());
  EXPECT_EQ(record.devMode->copies, 2);
  EXPECT_EQ(record.devMode->paperSize, 1);
  EXPECT_EQ(record.devMode->color, 2);
  EXPECT_EQ(record.devMode->duplex, 3);

  // what the scheduler leaves out keeps the record's defaults; absurd values are held in range
  IppJobAttributes sparse;
  sparse.id = 7;
  // 1 << 30 kilo-octets is 2^40 bytes, which does not fit 32 bits, so Size saturates at 0xFFFFFFFF
  // instead of wrapping.
  sparse.kOctets = 1 << 30;
  // A negative total gives TotalPages 0, and the 2 completed impressions are then dropped with it.
  sparse.impressions = -5;
  sparse.impressionsCompleted = 2;
  // 2^20 copies are held to 32767, the largest int16 DEVMODE copies value.
  sparse.copies = 1 << 20;
  // An unknown custom size keeps A4 (9). The colour mode and sides are left empty, so they keep
  // monochrome and simplex.
  sparse.media = "custom_1x1in";
  const JobInfo2 plain = JobRecordFromIpp(sparse);
  EXPECT_EQ(plain.MachineName, "");
  EXPECT_EQ(plain.Size, 0xFFFFFFFFu);
  EXPECT_EQ(plain.TotalPages, 0u);
  EXPECT_EQ(plain.PagesPrinted, 0u) << "progress without a total is no page count";
  // With no processing time the elapsed time stays 0, whatever the scheduler's clock says.
  EXPECT_EQ(plain.Time, 0u);
  ASSERT_TRUE(plain.devMode.has_value());
  EXPECT_EQ(plain.devMode->copies, 32767);
  EXPECT_EQ(plain.devMode->paperSize, 9);
  EXPECT_EQ(plain.devMode->color, 1);
  EXPECT_EQ(plain.devMode->duplex, 1);
}

TEST(IppValuesTest, HistoryPositionsFollowTheSecondAJobFinishedThenItsId) {
  // later seconds always come after, whatever the ids; within a second the id decides
  EXPECT_LT(HistoryPositionOf(1798761600, 900000), HistoryPositionOf(1798761601, 1));
  EXPECT_LT(HistoryPositionOf(1798761600, 5), HistoryPositionOf(1798761600, 6));
  // a second's first position (id 0) lies before every job of that second
  EXPECT_LT(HistoryPositionOf(1798761600, 0), HistoryPositionOf(1798761600, 1));
  // The position for id 0 in a second must exceed the position for the largest int job id in the
  // second before.
  EXPECT_GT(HistoryPositionOf(1798761600, 0), HistoryPositionOf(1798761599, 0x7FFFFFFF));
  // positions stay below 2^63 (they are stored as SQLite integers) up to the last second kept
  EXPECT_LT(HistoryPositionOf(int64_t{1} << 40, 0x7FFFFFFF), uint64_t{1} << 63);
  // At second 0 the position is the job id alone.
  EXPECT_EQ(HistoryPositionOf(0, 3), 3u);
}

}  // namespace
}  // namespace vpas::platform
