// First-page pictures of spool files: Ghostscript through libgs, EMF pages through libemf2svg, librsvg/cairo, libjpeg-turbo.
//
// Design note. Ghostscript runs in-process with -dSAFER (a spool file is
// outside input, and the interpreter must not reach files or pipes beyond the
// named input and output), only the first page, its console output captured
// and thrown away. libgs promises no more than one interpreter per process
// unless it was built thread-safe, so conversions take turns on one mutex;
// metafile drawing (libemf2svg, then librsvg) takes turns on another, since
// libemf2svg promises no thread safety either. The Debian libgs is built without interrupt
// polling, so a conversion cannot be cut short: a PostScript job that loops
// holds its caller's thread and makes later conversions wait.
//
// An EMF spool page is a metafile inside the spool data. Every offset and
// length read from the file is checked against its size, the metafile header
// is checked before the library sees it, and the picture size it asks for is
// bounded, so a damaged or hostile spool file gives false, never a read past
// the end or a giant allocation. The picture is the metafile's frame at
// 96 pixels per inch (the size a screen shows), on a white 24-bit background.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vpas::monitor {

// The picture size an EMF page may ask for; larger ones are refused.
inline constexpr int kMaxPictureSide = 16384;
inline constexpr int64_t kMaxPicturePixels = 32 * 1024 * 1024;
// The screen resolution the metafile frame is drawn at.
inline constexpr int kPictureDpi = 96;
// Ghostscript's resolution for the first-page picture.
inline constexpr int kGhostscriptDpi = 96;

// Where one page's metafile lies inside EMF spool data.
struct EmfPageSpan {
  size_t offset = 0;
  size_t length = 0;
};

// Page `page` (1-based) of EMF spool data: the 32-bit word at offset 4 names
// the first page record (type, length n, n bytes of metafile); each further
// page follows the previous page's data after one complete record, 16 bytes
// and a type word, as its length word and data. nullopt when a word or a
// page's data would lie beyond the end, for an empty page or for page < 1.
std::optional<EmfPageSpan> FindEmfSpoolPage(std::string_view spool, int page);

// Page 1 of the EMF spool file at spoolPath written to emfPath (created or
// overwritten); the spool file is mapped read-only. False when the file cannot
// be mapped, the page is not found or the copy cannot be written.
bool ExtractEmfPage(const std::string& spoolPath, const std::string& emfPath);

struct PictureSize {
  int width = 0;
  int height = 0;
};

// The picture size of an enhanced metafile: its frame (0.01 mm) at 96 pixels
// per inch, or its bounds when the frame is empty. nullopt when the bytes do
// not start with an EMF header, or the size is empty or above the limits.
std::optional<PictureSize> MetafilePictureSize(std::string_view emf);

// The metafile bytes drawn at (0, 0) on a white 24-bit picture of its size and
// written as JPEG to jpegPath (created or overwritten). False when the bytes
// are not a metafile the libraries can draw or the file cannot be written.
bool MetafileToJpeg(std::string_view emf, const std::string& jpegPath);

// The first page of inputPath rendered by Ghostscript (device jpeg) to
// jpegPath. True only when the interpreter reported no error and a non-empty
// picture was written; an older picture at jpegPath is removed first. The
// input path is passed as an argument of its own (made absolute, so that it
// never reads as an option or a device name); a "%" in the output path is
// escaped so that it cannot name a pipe or a page pattern. Any thread; one
// conversion runs at a time.
bool GhostscriptToJpeg(const std::string& inputPath, const std::string& jpegPath);

}  // namespace vpas::monitor
