// Tests of the PDF page count: sound, damaged and hostile page trees, encryption, decoding bombs, and the data types that reach it.
#include "server/monitor/pdf_pages.h"

#include <gtest/gtest.h>
#include <zlib.h>

// qpdf 11 warns unless told which PointerHolder behaviour the includer expects; this file uses none
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "server/monitor/page_count.h"
#include "tests/support/temp_dir.h"

namespace vpas::monitor {
namespace {

using vpas::testing::TempDir;
using vpas::testing::WriteFileText;

// A PDF whose objects 1..n are `bodies` (1 is the catalog), with a correct cross-reference table.
std::string Pdf(const std::vector<std::string>& bodies) {
  std::string out = "%PDF-1.7\n";
  // The byte position of each object's "n 0 obj" header is recorded here, because the
  // cross-reference table written below must point at exactly these offsets.
  std::vector<size_t> offsets;
  for (size_t i = 0; i < bodies.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  // The subsection starts at object 0 and holds one more entry than there are bodies, for the free
  // head entry with generation 65535; three bodies give "0 4".
  out += "xref\n0 " + std::to_string(bodies.size() + 1) + "\n0000000000 65535 f \n";
  for (const size_t offset : offsets) {
    // Each table entry is exactly 20 bytes (ten offset digits, space, five generation digits,
    // space, "n", space, newline), so 21 leaves room for the terminating NUL that snprintf writes.
    char entry[21];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    out += entry;
  }
  // startxref holds the offset of the "xref" keyword taken before the table was appended.
  out += "trailer\n<</Size " + std::to_string(bodies.size() + 1) + "/Root 1 0 R>>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string Ref(size_t object) { return std::to_string(object) + " 0 R"; }

// A flat tree: object 2 lists pages 3..pages+2 and claims `count` of them.
std::string FlatPdf(size_t pages, size_t count) {
  // Object 2, the tree root, is left empty until the kid references are known.
  std::vector<std::string> bodies{"<</Type/Catalog/Pages 2 0 R>>", ""};
  std::string kids;
  for (size_t i = 0; i < pages; ++i) {
    kids += Ref(3 + i) + " ";
    bodies.push_back("<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>");
  }
  // /Count is written from its own argument, not from the kids, so the tests can make it lie in
  // either direction.
  bodies[1] = "<</Type/Pages/Count " + std::to_string(count) + "/Kids[" + kids + "]>>";
  return Pdf(bodies);
}

std::string FlatPdf(size_t pages) { return FlatPdf(pages, pages); }

// Each node's only kid is the next node, `depth` nodes deep, with one page at the bottom.
std::string ChainPdf(size_t depth) {
  std::vector<std::string> bodies{"<</Type/Catalog/Pages 2 0 R>>"};
  // Node i is object 2+i and points at object 3+i, so the last node points at the page object
  // appended next; depth 1 gives catalog 1, node 2 with kid 3, page 3.
  for (size_t i = 0; i < depth; ++i) bodies.push_back("<</Type/Pages/Count 1/Kids[" + Ref(3 + i) + "]>>");
  bodies.push_back("<</Type/Page>>");
  return Pdf(bodies);
}

// Each of `levels` nodes lists the next one twice: no loop, but 2^levels paths.
std::string SharedNodesPdf(size_t levels) {
  std::vector<std::string> bodies{"<</Type/Catalog/Pages 2 0 R>>"};
  for (size_t i = 0; i < levels; ++i)
    bodies.push_back("<</Type/Pages/Kids[" + Ref(3 + i) + " " + Ref(3 + i) + "]>>");
  bodies.push_back("<</Type/Page>>");
  return Pdf(bodies);
}

std::string Deflate(const std::string& bytes) {
  // compressBound gives the largest size the output can reach; compress2 then writes the real size
  // back into `size`, which trims the string.
  uLongf size = compressBound(bytes.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                      bytes.size(), 9),
            Z_OK);
  out.resize(size);
  return out;
}

// Catalog, tree and two pages inside an object stream compressed `rounds`
// times, followed by `padding` blanks, behind a cross-reference stream.
std::string ObjectStreamPdf(int rounds, size_t padding) {
  const std::string objects[] = {"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Count 2/Kids[3 0 R 4 0 R]>>",
                                 "<</Type/Page/Parent 2 0 R>>", "<</Type/Page/Parent 2 0 R>>"};
  std::string index, data;
  for (size_t i = 0; i < std::size(objects); ++i) {
    // The index pairs each object number with its offset relative to the first object, and /First
    // below is index.size()+1 to skip the newline after the index.
    index += std::to_string(i + 1) + " " + std::to_string(data.size()) + " ";
    data += objects[i] + "\n";
  }
  // The trailing blanks only grow the decoded size; they compress extremely well, so a few
  // compression rounds turn many megabytes into a small file.
  std::string stream = index + "\n" + data + std::string(padding, ' ');
  std::string filters;
  for (int i = 0; i < rounds; ++i) {
    stream = Deflate(stream);
    filters += "/FlateDecode";
  }
  std::string out = "%PDF-1.7\n";
  const size_t streamAt = out.size();
  // Every round adds one /FlateDecode. All the filters are the same, so decoding them in array
  // order undoes the rounds regardless of which one was applied last.
  out += "5 0 obj\n<</Type/ObjStm/N 4/First " + std::to_string(index.size() + 1) + "/Length " +
         std::to_string(stream.size()) + "/Filter[" + filters + "]>>\nstream\n" + stream + "\nendstream\nendobj\n";
  const size_t xrefAt = out.size();
  // rows of type (1 byte), field 2 (4 bytes), field 3 (2 bytes)
  std::string rows;
  // Each field is written big-endian in the widths declared by /W[1 4 2].
  const auto row = [&](int type, size_t two, size_t three) {
    rows += static_cast<char>(type);
    for (int shift = 24; shift >= 0; shift -= 8) rows += static_cast<char>((two >> shift) & 0xff);
    rows += static_cast<char>((three >> 8) & 0xff);
    rows += static_cast<char>(three & 0xff);
  };
  // Type 0 marks object 0 as free, with the usual generation 65535.
  row(0, 0, 65535);
  // Type 2 rows place objects 1 to 4 in object stream 5, at index i.
  for (size_t i = 0; i < std::size(objects); ++i) row(2, 5, i);
  // Type 1 rows give byte offsets: object 5 is the object stream, and object 6 is this
  // cross-reference stream itself.
  row(1, streamAt, 0);
  row(1, xrefAt, 0);
  // /Size 7 covers objects 0 through 6. The rows carry no /Filter, so they are stored raw with no
  // predictor.
  out += "6 0 obj\n<</Type/XRef/Size 7/W[1 4 2]/Root 1 0 R/Length " + std::to_string(rows.size()) +
         ">>\nstream\n" + rows + "\nendstream\nendobj\nstartxref\n" + std::to_string(xrefAt) + "\n%%EOF\n";
  return out;
}

// `source` written again by qpdf: with object streams and a predicted
// cross-reference stream, and encrypted when a password pair is given.
std::string Rewritten(const std::string& source, const char* user = nullptr, const char* owner = nullptr) {
  QPDF pdf;
  pdf.processMemoryFile("source", source.data(), source.size());
  QPDFWriter writer(pdf);
  writer.setOutputMemory();
  // A static ID makes the output the same from run to run.
  writer.setStaticID(true);
  // Generating object streams makes qpdf write a cross-reference stream as well. Per the comment
  // above, it is predicted, which exercises the Unpredictor path.
  writer.setObjectStreamMode(qpdf_o_generate);
  if (user != nullptr)
    writer.setR6EncryptionParameters(user, owner, true, true, true, true, true, true, qpdf_r3p_full, true);
  writer.write();
  const auto buffer = writer.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

TEST(PdfPagesTest, CountsTheLeavesOfThePageTree) {
  const std::string three = FlatPdf(3);
  std::string badOffsets = three;
  // every offset in the table now points one object too early or nowhere
  for (size_t at = badOffsets.find("00000 n"); at != std::string::npos; at = badOffsets.find("00000 n", at + 1))
    badOffsets[at - 3] = '9';
  // The root holds page 3 and nodes 4 and 5, which hold two pages and one page, giving four leaves
  // in total.
  const std::string nested = Pdf({"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Count 4/Kids[3 0 R 4 0 R 5 0 R]>>",
                                  "<</Type/Page/Parent 2 0 R>>",
                                  "<</Type/Pages/Parent 2 0 R/Count 2/Kids[6 0 R 7 0 R]>>",
                                  "<</Type/Pages/Parent 2 0 R/Count 1/Kids[8 0 R]>>", "<</Type/Page/Parent 4 0 R>>",
                                  "<</Type/Page/Parent 4 0 R>>", "<</Type/Page/Parent 5 0 R>>"});
  const struct {
    const char* name;
    std::string bytes;
    int32_t expected;
  } cases[] = {
      {"one page", FlatPdf(1), 1},
      {"three pages", three, 3},
      {"ten pages", FlatPdf(10), 10},
      {"no pages", FlatPdf(0), 0},
      {"nested tree", nested, 4},
      {"a tree as deep as a real one gets", ChainPdf(200), 1},
      {"/Count larger than the tree", FlatPdf(3, std::numeric_limits<int32_t>::max()), 3},
      {"/Count smaller than the tree", FlatPdf(10, 1), 10},
      {"damaged cross-reference table, rebuilt", badOffsets, 3},
      {"without cross-reference table", three.substr(0, three.find("xref")) + "trailer\n<</Root 1 0 R>>\n%%EOF\n", 3},
      {"object stream", ObjectStreamPdf(1, 0), 2},
      {"object streams and a predicted cross-reference stream", Rewritten(FlatPdf(10)), 10},
      {"encrypted, opens without a password", Rewritten(FlatPdf(3), "", "owner"), 3},
  };
  const TempDir dir("pdf-pages");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CountPdfPagesIn(c.bytes), c.expected);
    WriteFileText(dir / "job.pdf", c.bytes);
    // Each case is checked both in memory and through a file on disk; the file is overwritten on
    // every pass.
    EXPECT_EQ(CountPdfPages(dir / "job.pdf"), c.expected);
  }
}

TEST(PdfPagesTest, DamagedAndHostileFilesGiveMinusOne) {
  const std::string three = FlatPdf(3);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"garbage", "\x89PNG\r\n\x1a\n not a PDF at all \xff\xfe"},
      {"header only", "%PDF-1.7\n"},
      {"truncated before the trailer", three.substr(0, three.size() / 2)},
      {"node that is its own kid", Pdf({"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Count 1/Kids[2 0 R 3 0 R]>>",
                                        "<</Type/Page/Parent 2 0 R>>"})},
      {"node whose kid lists its parent",
       Pdf({"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Count 1/Kids[3 0 R]>>",
            "<</Type/Pages/Parent 2 0 R/Count 1/Kids[2 0 R 4 0 R]>>", "<</Type/Page/Parent 3 0 R>>"})},
      {"one node under two parents, 2^40 paths", SharedNodesPdf(40)},
      {"tree deeper than any real one", ChainPdf(5000)},
      {"catalog without a tree", Pdf({"<</Type/Catalog>>"})},
      {"object stream compressed twice to 64 MB", ObjectStreamPdf(2, size_t{64} << 20)},
      {"encrypted, needs a password", Rewritten(three, "user", "owner")},
  };
  // The chain of 5000 nodes is far past kMaxTreeDepth (256), while the 200-node chain above stays
  // within it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The budget is 16 MB plus sixteen times the file size. For this small file that falls far
    // short of the 64 MB the inner stream decodes to, so the gate throws and the count is -1.
    EXPECT_EQ(CountPdfPagesIn(c.bytes), -1);
  }
}

TEST(PdfPagesTest, FilesThatCannotBeReadGiveMinusOne) {
  const TempDir dir("pdf-pages");
  WriteFileText(dir / "empty.pdf", "");
  std::filesystem::create_directory(dir / "a-directory");
  // A directory and /dev/zero fail the regular-file check, an empty path is refused before it is
  // opened, and the empty file fails the size check.
  const std::string paths[] = {dir / "missing.pdf", dir / "empty.pdf", dir / "a-directory", "", "/dev/zero"};
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(CountPdfPages(path), -1);
    // The same -1 is expected when the count goes through the data-type dispatch.
    EXPECT_EQ(CountSpoolPages(path, "application/pdf"), -1);
  }
}

TEST(PdfPagesTest, DataTypesChooseTheCount) {
  const TempDir dir("pdf-pages");
  const std::string pdf = dir / "job.pdf", postScript = dir / "job.ps", text = dir / "job.txt";
  WriteFileText(pdf, FlatPdf(3));
  // Two %%Page comments are expected to count as two pages.
  WriteFileText(postScript, "%!PS\n%%Page: 1 1\n%%Page: 2 2\n");
  // Two form feeds are expected to count as two pages.
  WriteFileText(text, "one\ftwo\f");
  const struct {
    std::string path;
    const char* dataType;
    int32_t expected;
  } cases[] = {
      {pdf, "application/pdf", 3},
      {pdf, "Application/PDF", 3},
      {pdf, "application/pdf; name=report", 3},
      {pdf, "RAW", 0},
      {postScript, "application/postscript", 2},
      {postScript, "application/vnd.cups-raw", 2},
      {postScript, "application/octet-stream", 2},
      {postScript, "application/vnd.hp-pcl", 2},
      {postScript, "APPLICATION/PCL", 2},
      {postScript, "RAW", 2},
      {text, "text/plain;charset=utf-8", 2},
      {text, "TEXT", 2},
      {text, "text/plain", 2},
      {pdf, "application/pdfx", -1},
      {pdf, "pdf", -1},
      {text, "text/html", -1},
      {text, "text", -1},
      {text, "raw", -1},
      {text, "RAW;x=y", -1},
      {text, "", -1},
      {text, ";text/plain", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dataType);
    EXPECT_EQ(CountSpoolPages(c.path, c.dataType), c.expected);
    // A data type is countable exactly when its expected count is not -1.
    EXPECT_EQ(IsCountableDataType(c.dataType), c.expected >= 0);
  }
}

}  // namespace
}  // namespace vpas::monitor
