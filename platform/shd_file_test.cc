// Tests of the shadow file codec: round trips, the short layout, hostile bytes and the spool file names.
#include "platform/shd_file.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/support/temp_dir.h"

namespace vpas::platform {
namespace {

void PutU32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

uint32_t GetU32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

// UTF-16LE with its NUL, written by hand so that the test does not lean on the codec's own encoder.
std::string Utf16(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  out += std::string(2, '\0');
  return out;
}

JobInfo2 SampleJob() {
  JobInfo2 job;
  job.JobId = 42;
  job.PrinterName = "Laser 1";
  job.MachineName = "\\\\PC-07";
  job.UserName = "anna";
  job.Document = "report.pdf";
  job.NotifyName = "anna";
  job.Datatype = "RAW";
  job.PrintProcessor = "winprint";
  job.DriverName = "HP Universal";
  job.Status = 0x00010018;
  job.Priority = 7;
  job.StartTime = 60;
  job.UntilTime = 1380;
  job.TotalPages = 12;
  job.Submitted = SystemTime{2024, 3, 2, 5, 14, 7, 9, 250};
  job.devMode = DevMode{"Laser 1", 2, 8, 3, 2, 3, 600};
  return job;
}

TEST(ShdFileTest, WrittenFilesReadBackFieldByField) {
  struct Case {
    const char* name;
    JobInfo2 job;
    std::string outputText;
  };
  std::vector<Case> cases;
  cases.push_back({"plain", SampleJob(), "10.0.0.5"});
  {
    JobInfo2 job = SampleJob();
    job.UserName = "jürgen";
    job.Document = "Übersicht 売上 😀.docx";
    job.PrinterName = "Drucker Süd";
    job.MachineName = "\\\\ΠΣ-01";
    cases.push_back({"non-ASCII names", job, "Ausgabe é"});
  }
  {
    JobInfo2 job = SampleJob();
    job.devMode.reset();
    job.TotalPages = 0;
    cases.push_back({"no DEVMODE", job, ""});
  }
  {
    JobInfo2 job;
    job.JobId = 0xFFFFFFFF;
    cases.push_back({"empty strings and extreme id", job, ""});
  }
  testing::TempDir dir("shd");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "job.SHD";
    TSHDFileDataStore store(path, c.outputText, c.job);
    ASSERT_TRUE(store.Ok()) << store.ErrorText;
    const std::string bytes = testing::ReadFileText(path);
    TSHDFileDataProvider shd(path, bytes.size());
    ASSERT_EQ(shd.ErrorText, "");
    EXPECT_EQ(shd.Signature, kShdSignatureLong);
    EXPECT_EQ(shd.Status, c.job.Status & 0xFFFF);
    EXPECT_EQ(shd.JobId, c.job.JobId);
    EXPECT_EQ(shd.Priority, c.job.Priority);
    EXPECT_EQ(shd.Owner, c.job.UserName);
    EXPECT_EQ(shd.MachineName, c.job.MachineName);
    EXPECT_EQ(shd.NotifyName, c.job.NotifyName);
    EXPECT_EQ(shd.Document, c.job.Document);
    EXPECT_EQ(shd.OutputFile, c.outputText);
    EXPECT_EQ(shd.PrinterName, c.job.PrinterName);
    EXPECT_EQ(shd.DriverName, c.job.DriverName);
    EXPECT_EQ(shd.PrintProcessor, c.job.PrintProcessor);
    EXPECT_EQ(shd.Datatype, c.job.Datatype);
    EXPECT_EQ(shd.Submitted, c.job.Submitted);
    EXPECT_EQ(shd.StartTime, c.job.StartTime);
    EXPECT_EQ(shd.UntilTime, c.job.UntilTime);
    EXPECT_EQ(shd.Pages, c.job.TotalPages);
    EXPECT_EQ(shd.DevModeFields(), c.job.devMode);
    // the file ends with the DEVMODE block, whose offset is also the Size field
    EXPECT_EQ(shd.Size, bytes.size() - kDevModeBlockSize);
    EXPECT_EQ(GetU32(bytes, 44), shd.Size);
    EXPECT_EQ(shd.RawBytes(), bytes);
  }
}

TEST(ShdFileTest, DeviceNameIsCutToThirtyOneBytesAtACharacterBoundary) {
  DevMode devMode;
  devMode.deviceName = std::string(30, 'x') + "é";  // the two-byte é would end at byte 32
  const auto back = DecodeDevMode(EncodeDevMode(devMode));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->deviceName, std::string(30, 'x'));
  EXPECT_EQ(back->paperSize, 9);
  EXPECT_FALSE(DecodeDevMode(DevModeBlock{}).has_value());
}

// A short-layout file as an older spooler writes it: offsets at 16.., no machine name.
std::string ShortLayoutFile(uint32_t signature, size_t headerSize) {
  std::string file(headerSize, '\0');
  PutU32(file, 0, signature);
  PutU32(file, 4, 0x00050001);  // only the low 16 bits are status
  PutU32(file, 8, 77);
  PutU32(file, 12, 3);
  const auto add = [&](size_t headerOffset, std::u16string_view text) {
    PutU32(file, headerOffset, static_cast<uint32_t>(file.size()));
    file += Utf16(text);
  };
  add(16, u"bob");
  add(20, u"bob");
  add(24, u"Invoice ä");
  add(32, u"Plotter");
  add(36, u"PS Driver");
  add(44, u"winprint");
  add(48, u"NT EMF 1.008");
  PutU32(file, 40, static_cast<uint32_t>(file.size()));
  DevMode devMode;
  devMode.paperSize = 8;
  devMode.color = 2;
  const DevModeBlock block = EncodeDevMode(devMode);
  file.append(reinterpret_cast<const char*>(block.data()), block.size());
  const uint16_t submitted[8] = {2007, 3, 1, 5, 13, 7, 0, 0};
  for (int i = 0; i < 8; ++i) {
    file[56 + 2 * i] = static_cast<char>(submitted[i] & 0xFF);
    file[57 + 2 * i] = static_cast<char>(submitted[i] >> 8);
  }
  PutU32(file, 84, 4);
  return file;
}

TEST(ShdFileTest, ShortLayoutsReadWithoutMachineName) {
  for (auto [signature, headerSize] : {std::pair<uint32_t, size_t>{kShdSignature100, 100}, {kShdSignature108, 108}}) {
    SCOPED_TRACE(signature);
    const auto shd = TSHDFileDataProvider::FromBytes(ShortLayoutFile(signature, headerSize));
    ASSERT_EQ(shd.ErrorText, "");
    EXPECT_EQ(shd.Status, 1);
    EXPECT_EQ(shd.JobId, 77u);
    EXPECT_EQ(shd.Priority, 3u);
    EXPECT_EQ(shd.Owner, "bob");
    EXPECT_EQ(shd.Document, "Invoice ä");
    EXPECT_EQ(shd.OutputFile, "");  // offset 0
    EXPECT_EQ(shd.PrinterName, "Plotter");
    EXPECT_EQ(shd.DriverName, "PS Driver");
    EXPECT_EQ(shd.Datatype, "NT EMF 1.008");
    EXPECT_EQ(shd.MachineName, "");
    EXPECT_EQ(shd.Pages, 4u);
    EXPECT_EQ(shd.Submitted.year, 2007);
    ASSERT_TRUE(shd.DevModeFields().has_value());
    EXPECT_EQ(shd.DevModeFields()->paperSize, 8);
    EXPECT_EQ(shd.DevModeFields()->color, 2);
  }
}

TEST(ShdFileTest, BadHeadersGiveTheInvalidFormatText) {
  std::string longHeader = EncodeShadowFile("", SampleJob());
  std::string unknown = longHeader;
  PutU32(unknown, 0, 0x4969);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"three bytes", std::string("\x67\x49\0", 3)},
      {"long header cut at 119", longHeader.substr(0, 119)},
      {"108-byte layout cut at 107", ShortLayoutFile(kShdSignature108, 108).substr(0, 107)},
      {"100-byte layout cut at 99", ShortLayoutFile(kShdSignature100, 100).substr(0, 99)},
      {"unknown signature", unknown},
      {"text file", std::string(200, 'A')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto shd = TSHDFileDataProvider::FromBytes(c.bytes);
    EXPECT_EQ(shd.ErrorText, kInvalidShdText);
    EXPECT_EQ(shd.Signature, 0u);
    EXPECT_EQ(shd.JobId, 0u);
    EXPECT_EQ(shd.Owner, "");
    EXPECT_TRUE(shd.RawBytes().empty());
  }
}

TEST(ShdFileTest, FieldsBeyondTheBytesReadAreEmpty) {
  const std::string full = EncodeShadowFile("out", SampleJob());
  const uint32_t documentOffset = GetU32(full, 28);
  // cut in the middle of the document string: earlier strings survive, later ones are empty
  const auto cut = TSHDFileDataProvider::FromBytes(full.substr(0, documentOffset + 4));
  ASSERT_EQ(cut.ErrorText, "");
  EXPECT_EQ(cut.Owner, "anna");
  EXPECT_EQ(cut.MachineName, "\\\\PC-07");
  EXPECT_EQ(cut.Document, "");
  EXPECT_EQ(cut.PrinterName, "");
  EXPECT_FALSE(cut.HasDevMode);
  EXPECT_EQ(cut.JobId, 42u);

  std::string wild = full;
  PutU32(wild, 20, 0x7FFFFFF0);          // owner far outside
  PutU32(wild, 36, static_cast<uint32_t>(wild.size() - 1));  // printer on the last byte
  PutU32(wild, 44, static_cast<uint32_t>(wild.size() - 100));  // DEVMODE overhanging the end
  PutU32(wild, 28, 0);                   // document absent
  const auto shd = TSHDFileDataProvider::FromBytes(wild);
  ASSERT_EQ(shd.ErrorText, "");
  EXPECT_EQ(shd.Owner, "");
  EXPECT_EQ(shd.PrinterName, "");
  EXPECT_EQ(shd.Document, "");
  EXPECT_FALSE(shd.DevModeFields().has_value());
  EXPECT_EQ(shd.DriverName, "HP Universal");
}

TEST(ShdFileTest, LoneSurrogatesBecomeReplacementCharacters) {
  std::string file = EncodeShadowFile("", JobInfo2{});
  PutU32(file, 28, static_cast<uint32_t>(file.size()));
  file += Utf16(u"a\xD800" u"b\xDC00");
  const auto shd = TSHDFileDataProvider::FromBytes(file);
  EXPECT_EQ(shd.Document, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(ShdFileTest, EveryPrefixAndRandomDamageReadsWithoutFault) {
  // run under AddressSanitizer this shows any read outside the buffer
  const std::string full = EncodeShadowFile("output", SampleJob());
  for (size_t length = 0; length <= full.size(); ++length) {
    const auto shd = TSHDFileDataProvider::FromBytes(full.substr(0, length));
    EXPECT_EQ(shd.ErrorText.empty(), length >= kShdLongHeaderSize) << length;
  }
  std::mt19937 random(4711);
  for (int round = 0; round < 2000; ++round) {
    std::string bytes = full.substr(0, random() % (full.size() + 1));
    for (int flips = random() % 16; flips > 0 && !bytes.empty(); --flips) {
      bytes[random() % bytes.size()] = static_cast<char>(random());
    }
    if (bytes.size() >= 4 && round % 2 == 0) PutU32(bytes, 0, kShdSignatureLong2);
    TSHDFileDataProvider::FromBytes(bytes);
  }
}

TEST(ShdFileTest, FileErrorsAreReported) {
  testing::TempDir dir("shd");
  const TSHDFileDataProvider missing(dir / "missing.SHD", 500);
  EXPECT_NE(missing.ErrorText, "");
  EXPECT_NE(missing.ErrorText, kInvalidShdText);
  EXPECT_EQ(missing.JobId, 0u);

  const TSHDFileDataStore store(dir / "no-such-dir/x.SHD", "", SampleJob());
  EXPECT_FALSE(store.Ok());
  EXPECT_NE(store.ErrorText, "");

  // a byte count beyond the file's end reads what the file holds
  ASSERT_TRUE(TSHDFileDataStore(dir / "a.SHD", "", SampleJob()).Ok());
  const TSHDFileDataProvider generous(dir / "a.SHD", 1u << 30);
  EXPECT_EQ(generous.ErrorText, "");
  EXPECT_EQ(generous.Document, "report.pdf");
  // a byte count that cuts the header makes the file invalid
  const TSHDFileDataProvider stingy(dir / "a.SHD", 50);
  EXPECT_EQ(stingy.ErrorText, kInvalidShdText);
}

TEST(ShdFileTest, SpoolFileNames) {
  const std::pair<uint32_t, const char*> cases[] = {
      {7, "00007"}, {9, "00009"}, {10, "00010"}, {99, "00099"}, {100, "00100"}, {1234, "01234"}, {12345, "12345"},
      {123456, "123456"}};
  for (auto [jobId, digits] : cases) {
    SCOPED_TRACE(jobId);
    EXPECT_EQ(SpoolFileName(jobId), std::string(digits) + ".SPL");
    EXPECT_EQ(ShadowFileName(jobId), std::string(digits) + ".SHD");
  }
  EXPECT_EQ(PooledSpoolFileName(12), "FP00012.SPL");
  EXPECT_EQ(PooledShadowFileName(12), "FP00012.SHD");
  EXPECT_EQ(PooledSpoolFileName(100003), "FP00003.SPL");
  EXPECT_EQ(ShadowPathOf("/var/spool/FP00012.SPL"), "/var/spool/FP00012.SHD");
  EXPECT_EQ(ShadowPathOf("/tmp/saved.spl"), "/tmp/saved.shd");
}

}  // namespace
}  // namespace vpas::platform
