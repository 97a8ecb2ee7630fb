// Tests of the shadow file codec: round trips, the short layout, hostile bytes and the spool file names.
#include "platform/shd_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/valid_utf8.h"

namespace vpas::platform {
namespace {

// Writes value little-endian into the four bytes starting at `at`, so 0x4967 becomes 67 49 00 00;
// it overwrites bytes in place and never grows the string, so the caller must already have room
// for all four.
void PutU32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Reads four bytes back as little-endian by starting at the highest byte and shifting each earlier
// byte in below it, so 67 49 00 00 gives 0x4967 again.
uint32_t GetU32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

// UTF-16LE with its NUL, written by hand so that the test does not lean on the codec's own encoder.
std::string Utf16(std::u16string_view text) {
  // Each code unit is written low byte first without any checks, so a test can plant lone
  // surrogates on purpose; the terminator is two zero bytes.
  std::string out;
  for (char16_t c : text) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  out += std::string(2, '\0');
  return out;
}

using testing::IsValidUtf8;

using StringField = std::string TSHDFileDataProvider::*;
// Every string member of the reader, including MachineName and ErrorText, so a loop over this
// array can check them all at once, for example for valid UTF-8 or for emptiness.
constexpr StringField kStringFields[] = {
    &TSHDFileDataProvider::Owner,       &TSHDFileDataProvider::MachineName,    &TSHDFileDataProvider::NotifyName,
    &TSHDFileDataProvider::Document,    &TSHDFileDataProvider::OutputFile,     &TSHDFileDataProvider::PrinterName,
    &TSHDFileDataProvider::DriverName,  &TSHDFileDataProvider::PrintProcessor, &TSHDFileDataProvider::Datatype,
    &TSHDFileDataProvider::ErrorText};

// Checks the reader's promise that each string it returns is valid UTF-8; the DEVMODE device name
// is checked only when DevModeFields yields a value.
void ExpectAllStringsValid(const TSHDFileDataProvider& shd) {
  for (StringField field : kStringFields) EXPECT_TRUE(IsValidUtf8(shd.*field)) << shd.*field;
  if (const auto devMode = shd.DevModeFields()) {
    EXPECT_TRUE(IsValidUtf8(devMode->deviceName));
  }
}

// Each field gets a distinct value that is not its default, so a field that is lost or swapped in
// a round trip shows up. The machine name is two backslashes and a name, because the literal
// escapes each one.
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

// Writes each job to disk with TSHDFileDataStore, then reads it back through the file-reading
// constructor, so both the writer and the reader's file path are exercised.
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
    // Mixes two-byte, three-byte and four-byte UTF-8; the emoji needs a UTF-16 surrogate pair in
    // the file.
    job.Document = "Übersicht 売上 😀.docx";
    job.PrinterName = "Drucker Süd";
    job.MachineName = "\\\\ΠΣ-01";
    cases.push_back({"non-ASCII names", job, "Ausgabe é"});
  }
  {
    JobInfo2 job = SampleJob();
    // Without DEVMODE the writer puts in a zero block, which DecodeDevMode turns into nullopt, so
    // DevModeFields must equal this reset optional.
    job.devMode.reset();
    job.TotalPages = 0;
    cases.push_back({"no DEVMODE", job, ""});
  }
  {
    JobInfo2 job;
    job.JobId = 0xFFFFFFFF;
    // A default job has all strings empty, so every string offset points at a bare two-byte
    // terminator.
    cases.push_back({"empty strings and extreme id", job, ""});
  }
  testing::TempDir dir("shd");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "job.SHD";
    TSHDFileDataStore store(path, c.outputText, c.job);
    ASSERT_TRUE(store.Ok()) << store.ErrorText;
    const std::string bytes = testing::ReadFileText(path);
    // Passes the exact size of the written file as the byte count.
    TSHDFileDataProvider shd(path, bytes.size());
    ASSERT_EQ(shd.ErrorText, "");
    EXPECT_EQ(shd.Signature, kShdSignatureLong);
    // Status is a 16-bit field, so only the low word of the job's status survives the round trip.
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
    // Offset 44 is the DEVMODE offset slot in the long layout, so this checks that the writer put
    // the same number there and in the Size field.
    EXPECT_EQ(GetU32(bytes, 44), shd.Size);
    EXPECT_EQ(shd.RawBytes(), bytes);
  }
}

TEST(ShdFileTest, DeviceNameIsCutToThirtyOneBytesAtACharacterBoundary) {
  DevMode devMode;
  // Thirty x's plus the two-byte é make 32 bytes, one over the 31-byte limit, so the é must be
  // dropped whole instead of leaving a lone lead byte.
  devMode.deviceName = std::string(30, 'x') + "é";  // the two-byte é would end at byte 32
  const auto back = DecodeDevMode(EncodeDevMode(devMode));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->deviceName, std::string(30, 'x'));
  EXPECT_EQ(back->paperSize, 9);
  // An all-zero block is what a job without DEVMODE gets, so it must decode to nothing.
  EXPECT_FALSE(DecodeDevMode(DevModeBlock{}).has_value());
}

// A short-layout file as an older spooler writes it: offsets at 16.., no machine name.
std::string ShortLayoutFile(uint32_t signature, size_t headerSize) {
  // The header starts as zeros, so any offset slot that is never set reads as 0 and its field is
  // empty; the output text slot at 28 is left that way.
  std::string file(headerSize, '\0');
  PutU32(file, 0, signature);
  // The reader must keep only the low word, which gives Status 1.
  PutU32(file, 4, 0x00050001);  // only the low 16 bits are status
  PutU32(file, 8, 77);
  PutU32(file, 12, 3);
  // Records the current end of the file as the string's offset, then appends the string, so the
  // strings are packed in call order right after the header.
  const auto add = [&](size_t headerOffset, std::u16string_view text) {
    PutU32(file, headerOffset, static_cast<uint32_t>(file.size()));
    file += Utf16(text);
  };
  // In the short layout the string slots are owner 16, notify 20, document 24, output 28, printer
  // 32, driver 36, processor 44 and data type 48; 40 holds the DEVMODE offset.
  add(16, u"bob");
  add(20, u"bob");
  add(24, u"Invoice ä");
  add(32, u"Plotter");
  add(36, u"PS Driver");
  add(44, u"winprint");
  add(48, u"NT EMF 1.008");
  // The DEVMODE offset is set to the current end just before the block is appended, so the block
  // lies wholly inside the file.
  PutU32(file, 40, static_cast<uint32_t>(file.size()));
  DevMode devMode;
  devMode.paperSize = 8;
  devMode.color = 2;
  const DevModeBlock block = EncodeDevMode(devMode);
  file.append(reinterpret_cast<const char*>(block.data()), block.size());
  // Eight 16-bit words are stored little-endian from offset 56, which is where the short layout
  // keeps the submission time.
  const uint16_t submitted[8] = {2007, 3, 1, 5, 13, 7, 0, 0};
  for (int i = 0; i < 8; ++i) {
    file[56 + 2 * i] = static_cast<char>(submitted[i] & 0xFF);
    file[57 + 2 * i] = static_cast<char>(submitted[i] >> 8);
  }
  // Offset 84 is the page count in the short layout.
  PutU32(file, 84, 4);
  return file;
}

TEST(ShdFileTest, ShortLayoutsReadWithoutMachineName) {
  // Both short signatures use the same field offsets and differ only in the header size the reader
  // requires.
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
    // The short layout has no machine name slot, so it must stay empty even though the header has
    // room.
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
  // Copies the long file with a signature that matches none of the four known ones, so only the
  // signature can cause the rejection.
  PutU32(unknown, 0, 0x4969);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each case is either one byte short of its own layout's header or carries a signature the
  // reader does not know. The all-'A' file reads as a signature matching none.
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
    // A rejected file keeps none of its bytes, even though they were all handed in.
    EXPECT_TRUE(shd.RawBytes().empty());
  }
}

TEST(ShdFileTest, FieldsBeyondTheBytesReadAreEmpty) {
  const std::string full = EncodeShadowFile("out", SampleJob());
  // In the long layout, offset 28 holds the document string's offset.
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
  // Each write damages one slot: the owner points far past the end, and the printer starts on the
  // final byte, where a two-byte unit cannot fit.
  PutU32(wild, 20, 0x7FFFFFF0);          // owner far outside
  PutU32(wild, 36, static_cast<uint32_t>(wild.size() - 1));  // printer on the last byte
  // A block starting 100 bytes before the end would need 56 more bytes than the file has.
  PutU32(wild, 44, static_cast<uint32_t>(wild.size() - 100));  // DEVMODE overhanging the end
  PutU32(wild, 28, 0);                   // document absent
  const auto shd = TSHDFileDataProvider::FromBytes(wild);
  ASSERT_EQ(shd.ErrorText, "");
  EXPECT_EQ(shd.Owner, "");
  EXPECT_EQ(shd.PrinterName, "");
  EXPECT_EQ(shd.Document, "");
  EXPECT_FALSE(shd.DevModeFields().has_value());
  // The driver slot was left alone, so damage to its neighbours must not change it.
  EXPECT_EQ(shd.DriverName, "HP Universal");
}

TEST(ShdFileTest, LoneSurrogatesBecomeReplacementCharacters) {
  std::string file = EncodeShadowFile("", JobInfo2{});
  PutU32(file, 28, static_cast<uint32_t>(file.size()));
  // The literal is split so that the hex escape does not swallow the b, which is also a hex digit.
  // The high surrogate is followed by b instead of a low surrogate, and the low surrogate has no
  // high one before it, so each becomes EF BF BD.
  file += Utf16(u"a\xD800" u"b\xDC00");
  const auto shd = TSHDFileDataProvider::FromBytes(file);
  EXPECT_EQ(shd.Document, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(ShdFileTest, EveryPrefixAndRandomDamageReadsWithoutFault) {
  // run under AddressSanitizer this shows any read outside the buffer
  const std::string full = EncodeShadowFile("output", SampleJob());
  // The writer's file has the long signature, so every prefix shorter than 120 bytes must be
  // rejected and every longer one accepted, even when its strings are cut.
  for (size_t length = 0; length <= full.size(); ++length) {
    const auto shd = TSHDFileDataProvider::FromBytes(full.substr(0, length));
    EXPECT_EQ(shd.ErrorText.empty(), length >= kShdLongHeaderSize) << length;
  }
  // A fixed seed makes each failure repeat on the next run.
  std::mt19937 random(4711);
  for (int round = 0; round < 2000; ++round) {
    // Keeps a random prefix and then overwrites up to 15 random bytes with random values.
    std::string bytes = full.substr(0, random() % (full.size() + 1));
    for (int flips = random() % 16; flips > 0 && !bytes.empty(); --flips) {
      bytes[random() % bytes.size()] = static_cast<char>(random());
    }
    // On even rounds the signature is forced to a known long one, so damaged files get past the
    // signature check and their offsets and strings are actually parsed instead of being rejected
    // at once.
    if (bytes.size() >= 4 && round % 2 == 0) PutU32(bytes, 0, kShdSignatureLong2);
    ExpectAllStringsValid(TSHDFileDataProvider::FromBytes(bytes));
  }
}

TEST(ShdFileTest, FileErrorsAreReported) {
  testing::TempDir dir("shd");
  // A missing file gives the file system's message, not the format text, and leaves every field at
  // 0.
  const TSHDFileDataProvider missing(dir / "missing.SHD", 500);
  EXPECT_NE(missing.ErrorText, "");
  EXPECT_NE(missing.ErrorText, kInvalidShdText);
  EXPECT_EQ(missing.JobId, 0u);

  // The folder does not exist, so the writer cannot create the file and must report it through
  // ErrorText instead of throwing.
  const TSHDFileDataStore store(dir / "no-such-dir/x.SHD", "", SampleJob());
  EXPECT_FALSE(store.Ok());
  EXPECT_NE(store.ErrorText, "");

  // a byte count beyond the file's end reads what the file holds
  ASSERT_TRUE(TSHDFileDataStore(dir / "a.SHD", "", SampleJob()).Ok());
  // A count of 1 GiB is far beyond the small file, and the reader takes only what the file holds.
  const TSHDFileDataProvider generous(dir / "a.SHD", 1u << 30);
  EXPECT_EQ(generous.ErrorText, "");
  EXPECT_EQ(generous.Document, "report.pdf");
  // a byte count that cuts the header makes the file invalid
  const TSHDFileDataProvider stingy(dir / "a.SHD", 50);
  EXPECT_EQ(stingy.ErrorText, kInvalidShdText);
}

// Every field of every layout at the offset the format gives it: each integer slot holds a value that names its
// offset, each string offset points at a string that does, so a field read from a neighbour's slot shows at once.
TEST(ShdFileTest, EachLayoutReadsEveryFieldFromItsOwnOffset) {
  // The offset of each field in one layout; machine is 0 where the layout has no such slot.
  struct Layout {
    uint32_t signature;
    size_t headerSize;
    size_t status, jobId, priority, owner, notify, document, output, printer, driver, devMode, processor, datatype,
        submitted, startTime, untilTime, size, pages;
    size_t machine;  // 0: the layout has none
  };
  // The long layouts place every field four bytes later than the short ones (status at 8 instead
  // of 4) and add the machine name slot at 112.
  const Layout layouts[] = {
      {kShdSignature100, 100, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 56, 72, 76, 80, 84, 0},
      {kShdSignature108, 108, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 56, 72, 76, 80, 84, 0},
      {kShdSignatureLong, 120, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 60, 76, 80, 84, 88, 112},
      {kShdSignatureLong2, 120, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 60, 76, 80, 84, 88, 112},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.signature);
    // unread header bytes are 0xEE so that a field taken from them shows up too
    std::string file(l.headerSize, '\xEE');
    PutU32(file, 0, l.signature);
    for (size_t at : {l.jobId, l.priority, l.startTime, l.untilTime, l.size, l.pages}) {
      // Each integer slot holds 0x1000000 plus its own offset, so the long layout's job id at 12
      // holds 0x100000C; reading a neighbouring slot would show a different offset.
      PutU32(file, at, static_cast<uint32_t>(0x1000000 + at));
    }
    // The high word 0xABCD must be dropped, leaving the status offset itself, for example 8 in the
    // long layout.
    PutU32(file, l.status, static_cast<uint32_t>(0xABCD0000 + l.status));  // the high word is not status
    for (size_t i = 0; i < 8; ++i) {
      // The eight time words get the distinct values 100 to 107, so a shifted or swapped word is
      // visible.
      file[l.submitted + 2 * i] = static_cast<char>(100 + i);
      file[l.submitted + 2 * i + 1] = 0;
    }
    struct Slot {
      size_t at;
      StringField field;
    };
    const std::vector<Slot> slots = {
        {l.owner, &TSHDFileDataProvider::Owner},           {l.notify, &TSHDFileDataProvider::NotifyName},
        {l.document, &TSHDFileDataProvider::Document},     {l.output, &TSHDFileDataProvider::OutputFile},
        {l.printer, &TSHDFileDataProvider::PrinterName},   {l.driver, &TSHDFileDataProvider::DriverName},
        {l.processor, &TSHDFileDataProvider::PrintProcessor}, {l.datatype, &TSHDFileDataProvider::Datatype},
        {l.machine, &TSHDFileDataProvider::MachineName}};
    for (const Slot& slot : slots) {
      // Short layouts have no machine slot; skipping it also keeps the signature at 0 from being
      // overwritten.
      if (slot.at == 0) continue;
      PutU32(file, slot.at, static_cast<uint32_t>(file.size()));
      const std::string name = "at " + std::to_string(slot.at);
      // The ASCII text "at N" is widened byte by byte into UTF-16 units.
      file += Utf16(std::u16string(name.begin(), name.end()));
    }
    PutU32(file, l.devMode, static_cast<uint32_t>(file.size()));
    DevMode devMode;
    // The paper size carries the DEVMODE slot's offset, so a block found through the wrong slot
    // would not match.
    devMode.paperSize = static_cast<int16_t>(l.devMode);
    const DevModeBlock block = EncodeDevMode(devMode);
    file.append(reinterpret_cast<const char*>(block.data()), block.size());

    const auto shd = TSHDFileDataProvider::FromBytes(file);
    ASSERT_EQ(shd.ErrorText, "");
    EXPECT_EQ(shd.Signature, l.signature);
    EXPECT_EQ(shd.Status, l.status);
    EXPECT_EQ(shd.JobId, 0x1000000 + l.jobId);
    EXPECT_EQ(shd.Priority, 0x1000000 + l.priority);
    EXPECT_EQ(shd.StartTime, 0x1000000 + l.startTime);
    EXPECT_EQ(shd.UntilTime, 0x1000000 + l.untilTime);
    EXPECT_EQ(shd.Size, 0x1000000 + l.size);
    EXPECT_EQ(shd.Pages, 0x1000000 + l.pages);
    EXPECT_EQ(shd.Submitted, (SystemTime{100, 101, 102, 103, 104, 105, 106, 107}));
    for (const Slot& slot : slots) {
      EXPECT_EQ(shd.*slot.field, slot.at == 0 ? "" : "at " + std::to_string(slot.at));
    }
    ASSERT_TRUE(shd.DevModeFields().has_value());
    EXPECT_EQ(shd.DevModeFields()->paperSize, static_cast<int16_t>(l.devMode));
  }
}

// An all-zero header has every offset at 0, so all strings read empty and there is no DEVMODE
// block. Cutting the header to 4 bytes or to one byte short must still be rejected, even with a
// valid signature.
TEST(ShdFileTest, HeaderOfExactlyItsLayoutsSizeReadsAsEmptyFields) {
  for (auto [signature, headerSize] : {std::pair<uint32_t, size_t>{kShdSignature100, 100},
                                       {kShdSignature108, 108},
                                       {kShdSignatureLong, 120},
                                       {kShdSignatureLong2, 120}}) {
    SCOPED_TRACE(signature);
    std::string header(headerSize, '\0');
    PutU32(header, 0, signature);
    const auto whole = TSHDFileDataProvider::FromBytes(header);
    EXPECT_EQ(whole.ErrorText, "");
    EXPECT_EQ(whole.Signature, signature);
    for (StringField field : kStringFields) EXPECT_EQ(whole.*field, "");
    EXPECT_FALSE(whole.HasDevMode);
    for (size_t length : {size_t{4}, headerSize - 1}) {
      const auto cut = TSHDFileDataProvider::FromBytes(header.substr(0, length));
      EXPECT_EQ(cut.ErrorText, kInvalidShdText) << length;
      EXPECT_EQ(cut.Signature, 0u);
    }
  }
}

// One good long-layout file and the damage done to it; each case names the one string field that must read empty.
TEST(ShdFileTest, DamagedStringsReadEmptyAndLeaveTheOthersAlone) {
  const std::string good = EncodeShadowFile("out", SampleJob());
  // The undamaged parse that each damaged case is compared with.
  const auto reference = TSHDFileDataProvider::FromBytes(good);
  ASSERT_EQ(reference.ErrorText, "");
  const auto size = [](const std::string& f) { return static_cast<uint32_t>(f.size()); };
  // Points the slot at the current end of the file and appends raw bytes exactly as given, so a
  // string can lack its terminator or have a malformed end.
  const auto appendRaw = [&](std::string& f, size_t headerOffset, std::string_view raw) {
    PutU32(f, headerOffset, size(f));
    f += raw;
  };
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    StringField emptied;
  };
  // Each case breaks exactly one string. The notify name has no terminator, the document leaves an
  // odd byte, the printer has only one of its two terminator bytes, and the driver is the single
  // high surrogate 0xD83D followed by nothing. The data type offset is near 2^32, so adding even a
  // unit's size would wrap in 32-bit arithmetic.
  const Case cases[] = {
      {"owner offset at the end", [&](std::string& f) { PutU32(f, 20, size(f)); }, &TSHDFileDataProvider::Owner},
      {"owner offset far outside", [&](std::string& f) { PutU32(f, 20, 0xFFFFFFFF); }, &TSHDFileDataProvider::Owner},
      {"machine offset 0", [&](std::string& f) { PutU32(f, 112, 0); }, &TSHDFileDataProvider::MachineName},
      {"notify name without a NUL before the end",
       [&](std::string& f) { appendRaw(f, 24, std::string("n\0o\0", 4)); }, &TSHDFileDataProvider::NotifyName},
      {"document with an odd byte left",
       [&](std::string& f) { appendRaw(f, 28, std::string("d\0o\0x", 5)); }, &TSHDFileDataProvider::Document},
      {"output text on the last byte", [&](std::string& f) { PutU32(f, 32, size(f) - 1); },
       &TSHDFileDataProvider::OutputFile},
      {"printer cut inside its terminator",
       [&](std::string& f) { appendRaw(f, 36, std::string("p\0\0", 3)); }, &TSHDFileDataProvider::PrinterName},
      {"driver cut after a high surrogate",
       [&](std::string& f) { appendRaw(f, 40, std::string("\x3D\xD8", 2)); }, &TSHDFileDataProvider::DriverName},
      {"data type offset wrapping past 4 GiB", [&](std::string& f) { PutU32(f, 52, 0xFFFFFFFE); },
       &TSHDFileDataProvider::Datatype},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    c.damage(bytes);
    const auto shd = TSHDFileDataProvider::FromBytes(bytes);
    ASSERT_EQ(shd.ErrorText, "");
    // Every string other than the damaged one must match the reference, which shows the damage
    // stays within one field.
    for (StringField field : kStringFields) EXPECT_EQ(shd.*field, field == c.emptied ? "" : reference.*field);
    EXPECT_EQ(shd.JobId, reference.JobId);
    EXPECT_EQ(shd.DevModeFields(), reference.DevModeFields());
    // RawBytes keeps the damaged bytes as they were passed in.
    EXPECT_EQ(shd.RawBytes(), bytes);
  }
}

TEST(ShdFileTest, DevModeBlockMustLieWhollyInsideTheFile) {
  const std::string good = EncodeShadowFile("", SampleJob());
  const uint32_t end = static_cast<uint32_t>(good.size());
  struct Case {
    const char* name;
    uint32_t offset;
    size_t length;  // bytes of the file kept
    bool expected;
  };
  // The block is 156 bytes long. 0xFFFFFF70 plus 156 is 0x10000000C, which wraps to 12 in 32 bits
  // and would seem to fit; it must still be rejected. An offset inside the header is accepted
  // because only the block's fit within the file is checked.
  const Case cases[] = {
      {"block ends at the end", end - 156, good.size(), true},
      {"file one byte short", end - 156, good.size() - 1, false},
      {"block overhangs by one", end - 155, good.size(), false},
      {"offset at the end", end, good.size(), false},
      {"offset 0", 0, good.size(), false},
      {"offset whose end wraps 32 bits", 0xFFFFFF70, good.size(), false},
      {"offset inside the header", 1, good.size(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    PutU32(bytes, 44, c.offset);
    bytes.resize(c.length);
    const auto shd = TSHDFileDataProvider::FromBytes(bytes);
    ASSERT_EQ(shd.ErrorText, "");
    EXPECT_EQ(shd.HasDevMode, c.expected);
    if (!c.expected) {
      // A rejected block leaves the DevMode bytes all zero.
      EXPECT_EQ(shd.DevMode, DevModeBlock{});
    }
    ExpectAllStringsValid(shd);
  }
}

TEST(ShdFileTest, Utf16UnitsBecomeValidUtf8) {
  struct Case {
    const char* name;
    std::u16string units;
    std::string expected;
  };
  // U+FFFF is the highest three-byte form. In "high, then a full pair" the first high surrogate is
  // followed by another high one, so only the first is replaced and the pair after it gives
  // U+10000.
  const Case cases[] = {
      {"ASCII, two- and three-byte forms", u"A\u00E9\u0800\uFFFF", "A\xC3\xA9\xE0\xA0\x80\xEF\xBF\xBF"},
      {"surrogate pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
      {"lowest and highest pairs", u"\xD800\xDC00\xDBFF\xDFFF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"low before high", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"high, then a full pair", u"\xD800\xD800\xDC00", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {"high before the terminator", u"x\xDBFF", "x\xEF\xBF\xBD"},
      {"high before an ASCII letter", u"\xD801z", "\xEF\xBF\xBDz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = EncodeShadowFile("", JobInfo2{});
    PutU32(file, 28, static_cast<uint32_t>(file.size()));
    file += Utf16(c.units);
    const auto shd = TSHDFileDataProvider::FromBytes(file);
    EXPECT_EQ(shd.Document, c.expected);
    EXPECT_TRUE(IsValidUtf8(shd.Document));
  }
}

TEST(ShdFileTest, MalformedDeviceNameBytesBecomeReplacementCharacters) {
  struct Case {
    const char* name;
    std::string raw;  // the 32-byte name field, NUL-padded
    std::string expected;
  };
  // Each malformed byte gets its own U+FFFD. The overlong C0 AF and the encoded surrogate ED A0 80
  // make five bytes and so five replacements. A name that fills all 32 bytes with no NUL is taken
  // whole.
  const Case cases[] = {
      {"valid UTF-8 kept", "Dr\xC3\xBC" "cker", "Dr\xC3\xBC" "cker"},
      {"stray and cut sequences", "\xFF\xC3" "A\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD" "A\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong and surrogate forms", "\xC0\xAF\xED\xA0\x80",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"32 bytes without a NUL", std::string(32, 'n'), std::string(32, 'n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DevModeBlock block = EncodeDevMode(DevMode{});
    // Clears the 32-byte name field and copies in at most 32 bytes, so a shorter name stays
    // NUL-padded.
    std::fill(block.begin(), block.begin() + 32, 0);
    std::memcpy(block.data(), c.raw.data(), std::min<size_t>(c.raw.size(), 32));
    const auto devMode = DecodeDevMode(block);
    ASSERT_TRUE(devMode.has_value());
    EXPECT_EQ(devMode->deviceName, c.expected);
    EXPECT_TRUE(IsValidUtf8(devMode->deviceName));
  }
}

TEST(ShdFileTest, FilesThatCannotBeReadGiveTheSystemsMessage) {
  testing::TempDir dir("shd");
  ASSERT_TRUE(TSHDFileDataStore(dir / "good.SHD", "", SampleJob()).Ok());
  // A directory and a FIFO with shadow-file names, which the reader must refuse without reading
  // them.
  ASSERT_EQ(::mkdir((dir / "folder.SHD").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo.SHD").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
    std::string expected;  // the whole error text
  };
  // Open failures read "Cannot open", while a path that opens but is not a regular file reads
  // "Cannot read" followed by the reason.
  const Case cases[] = {
      {"missing file", dir / "missing.SHD", "Cannot open " + (dir / "missing.SHD") + ": " + std::strerror(ENOENT)},
      {"missing folder", dir / "none/x.SHD", "Cannot open " + (dir / "none/x.SHD") + ": " + std::strerror(ENOENT)},
      {"a directory", dir / "folder.SHD", "Cannot read " + (dir / "folder.SHD") + ": " + std::strerror(EISDIR)},
      // a FIFO without a writer would block an ordinary open for ever
      {"a FIFO", dir / "fifo.SHD", "Cannot read " + (dir / "fifo.SHD") + ": not a regular file"},
      {"a device", "/dev/zero", "Cannot read /dev/zero: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The largest possible count shows the reader never allocates what the caller asks for, only
    // what the file holds.
    const TSHDFileDataProvider shd(c.path, std::numeric_limits<size_t>::max());
    EXPECT_EQ(shd.ErrorText, c.expected);
    EXPECT_EQ(shd.Signature, 0u);
    EXPECT_EQ(shd.Owner, "");
    EXPECT_TRUE(shd.RawBytes().empty());
  }
  // without read permission (root reads anyway, so only an ordinary user sees the refusal)
  ASSERT_EQ(::chmod((dir / "good.SHD").c_str(), 0), 0);
  const TSHDFileDataProvider locked(dir / "good.SHD", 1000);
  if (::geteuid() != 0) {
    EXPECT_EQ(locked.ErrorText, "Cannot open " + (dir / "good.SHD") + ": " + std::strerror(EACCES));
  }
  // Restores permissions so that the reads below succeed.
  ASSERT_EQ(::chmod((dir / "good.SHD").c_str(), 0600), 0);
  // the largest count there is allocates only what the file holds
  const TSHDFileDataProvider huge(dir / "good.SHD", std::numeric_limits<size_t>::max());
  EXPECT_EQ(huge.ErrorText, "");
  EXPECT_EQ(huge.RawBytes(), testing::ReadFileText(dir / "good.SHD"));
  EXPECT_EQ(huge.Document, "report.pdf");
}

TEST(ShdFileTest, SpoolFileNames) {
  // Ids below 100000 are padded to five digits, and a six-digit id keeps all its digits.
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
  // 100003 modulo 100000 is 3, so the pooled name wraps around to FP00003.
  EXPECT_EQ(PooledSpoolFileName(100003), "FP00003.SPL");
  EXPECT_EQ(ShadowPathOf("/var/spool/FP00012.SPL"), "/var/spool/FP00012.SHD");
  // The last four characters hold lower-case letters, so the replacement is ".shd".
  EXPECT_EQ(ShadowPathOf("/tmp/saved.spl"), "/tmp/saved.shd");
}

}  // namespace
}  // namespace vpas::platform
