// IPP attribute values of a CUPS scheduler in the spooler's terms: media names, settings, priorities, states.
#include "platform/linux/ipp_values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/spooler.h"

namespace vpas::platform {
namespace {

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
  for (int16_t code = 1; code <= 41; ++code) {
    const auto media = MediaFromPaperSize(code);
    if (!media) continue;
    SCOPED_TRACE(*media);
    EXPECT_EQ(PaperSizeFromMedia(*media), code);
  }
  EXPECT_EQ(MediaFromPaperSize(9), std::optional<std::string_view>("iso_a4_210x297mm"));
  EXPECT_EQ(MediaFromPaperSize(0), std::nullopt);
}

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
  EXPECT_EQ(IppPriorityFrom(1), 1);
  EXPECT_EQ(IppPriorityFrom(99), 99);
  EXPECT_EQ(IppPriorityFrom(0), 1);
  EXPECT_EQ(IppPriorityFrom(5000), 99);
}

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
  EXPECT_EQ(JobStatusFromIpp(42, {}), 0u);
}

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
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    EXPECT_EQ(PrinterStatusFromIpp(static_cast<int>(c.state), c.reasons), c.bits);
  }
}

}  // namespace
}  // namespace vpas::platform
