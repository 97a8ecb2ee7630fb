// RAW spool data of a known page count, in each form the page counters read: PostScript page comments, PCL page commands, form feeds.
#pragma once

#include <string>

namespace vpas::testing {

inline std::string PostScriptPages(int pages) {
  std::string data = "%!PS-Adobe-3.0\n%%Pages: " + std::to_string(pages) + "\n";
  for (int page = 1; page <= pages; ++page) {
    data += "%%Page: " + std::to_string(page) + " " + std::to_string(page) + "\nshowpage\n";
  }
  return data + "%%EOF\n";
}

inline std::string PclPages(int pages) {
  std::string data;
  for (int page = 0; page < pages; ++page) data += "\x1b&l1X" + std::string(500, 'p');
  return data;
}

inline std::string FormFeedPages(int pages) {
  std::string data;
  for (int page = 0; page < pages; ++page) data += "page\f";
  return data;
}

// One of the three forms by number (0 PostScript, 1 PCL, 2 form feeds).
inline std::string RawPages(int form, int pages) {
  switch (form % 3) {
    case 0: return PostScriptPages(pages);
    case 1: return PclPages(pages);
    default: return FormFeedPages(pages);
  }
}

}  // namespace vpas::testing
