// What the picture tests share: a small enhanced metafile, EMF spool data around metafiles, and a JPEG size reader.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vpas::monitor::testing {

inline void PutU32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

inline void AppendU32(std::string& bytes, uint32_t value) {
  bytes.append(4, '\0');
  PutU32(bytes, bytes.size() - 4, value);
}

// A metafile of width x height pixels at 96 dpi: a 108-byte header, the black
// stock brush selected, one rectangle inset from the edges, and EMR_EOF.
inline std::string MakeEmf(int width, int height) {
  std::string body;
  for (uint32_t word : {37u, 12u, 0x80000004u}) AppendU32(body, word);  // EMR_SELECTOBJECT BLACK_BRUSH
  for (int word : {43, 24, width / 10, height / 10, width - width / 10, height - height / 10}) {
    AppendU32(body, static_cast<uint32_t>(word));  // EMR_RECTANGLE
  }
  for (uint32_t word : {14u, 20u, 0u, 16u, 20u}) AppendU32(body, word);  // EMR_EOF

  std::string emf;
  const auto frame = [](int pixels) { return static_cast<uint32_t>((int64_t{pixels} * 2540 + 48) / 96); };
  const uint32_t header[] = {
      1, 108,                                                                     // EMR_HEADER, size
      0, 0, static_cast<uint32_t>(width - 1), static_cast<uint32_t>(height - 1),  // bounds (inclusive pixels)
      0, 0, frame(width), frame(height),                                          // frame (0.01 mm)
      0x464D4520, 0x10000, static_cast<uint32_t>(108 + body.size()), 4,           // signature, version, size, records
      1,                                                                          // handles 1, reserved 0
      0, 0, 0,                                                                    // description, palette
      960, 960, 254, 254,                                                         // device pixels, millimetres
      0, 0, 0,                                                                    // pixel format, OpenGL
      254000, 254000,                                                             // micrometres
  };

  for (uint32_t word : header) AppendU32(emf, word);
  return emf + body;
}

// EMF spool data: a 16-byte header whose word at offset 4 names the first page
// record; each page is a record (type 0x0C, length, metafile), and between two
// pages lie one record with 8 bytes of data, 16 bytes and the next type word.
inline std::string EmfSpool(const std::vector<std::string>& pages) {
  std::string spool;
  for (uint32_t word : {0x10000u, 16u, 0u, 0u}) AppendU32(spool, word);
  for (size_t i = 0; i < pages.size(); ++i) {
    if (i == 0) AppendU32(spool, 0x0C);
    AppendU32(spool, static_cast<uint32_t>(pages[i].size()));
    spool += pages[i];
    AppendU32(spool, 0x0D);
    AppendU32(spool, 8);
    spool.append(8, '\0');
    spool.append(16, '\0');
    AppendU32(spool, 0x0C);
  }
  return spool;
}

// Width and height from a JPEG's frame header; (0, 0) when there is none.
inline std::pair<int, int> JpegSize(const std::string& jpeg) {
  const auto byte = [&](size_t at) { return static_cast<unsigned char>(jpeg[at]); };
  size_t at = 2;
  while (at + 9 <= jpeg.size() && byte(at) == 0xFF) {
    const unsigned marker = byte(at + 1);
    const size_t length = size_t{byte(at + 2)} << 8 | byte(at + 3);
    if (marker >= 0xC0 && marker <= 0xC3) {
      return {byte(at + 7) << 8 | byte(at + 8), byte(at + 5) << 8 | byte(at + 6)};
    }
    at += 2 + length;
  }
  return {0, 0};
}

}  // namespace vpas::monitor::testing
