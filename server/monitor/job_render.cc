// First-page pictures: Ghostscript through libgs, EMF pages through libemf2svg, librsvg/cairo and libjpeg-turbo.
#include "server/monitor/job_render.h"

#include <cairo.h>
#include <emf2svg.h>
#include <fcntl.h>
#include <ghostscript/gserrors.h>
#include <ghostscript/iapi.h>
#include <librsvg/rsvg.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

// jpeglib.h wants FILE and size_t declared before it
#include <jpeglib.h>

#include "platform/write_all.h"

namespace vpas::monitor {

namespace {

constexpr uint32_t kEmrHeader = 1;
constexpr uint32_t kEmfSignature = 0x464D4520;  // " EMF"
constexpr size_t kEmfHeaderMinSize = 88;
constexpr int kJpegQuality = 85;
// Zero bytes kept behind a metafile handed to libemf2svg (see DrawMetafile).
constexpr size_t kEmfReadPastEnd = 64;
// Ghostscript's console output kept per conversion; the rest is dropped.
constexpr size_t kGhostscriptOutputLimit = 8192;

bool ReadU32(std::string_view bytes, uint64_t at, uint32_t& value) {
  if (at > bytes.size() || bytes.size() - at < 4) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  value = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  return true;
}

bool ReadI32(std::string_view bytes, uint64_t at, int32_t& value) {
  uint32_t raw = 0;
  if (!ReadU32(bytes, at, raw)) return false;
  value = static_cast<int32_t>(raw);
  return true;
}

// A whole file mapped read-only; empty when it cannot be mapped (an empty file cannot).
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      void* data = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (data != MAP_FAILED) {
        data_ = static_cast<const char*>(data);
        size_ = static_cast<size_t>(st.st_size);
      }
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::string_view Bytes() const { return {data_, size_}; }

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
};

bool WriteWholeFile(const std::string& path, const void* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  if (!platform::WriteAll(fd, std::string_view(static_cast<const char*>(data), size))) {
    ::close(fd);
    return false;
  }
  return ::close(fd) == 0;
}

// ---- JPEG -------------------------------------------------------------------

// libjpeg reports errors by calling error_exit, which must not return: it
// jumps back to the encoder, and nothing is ever printed.
struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

[[noreturn]] void JpegErrorExit(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1); }
void JpegQuiet(j_common_ptr) {}

// The cairo RGB24 picture (native-endian xRGB words) as a JPEG in *out
// (malloc'd by libjpeg, freed by the caller even on failure). No C++ object
// with a destructor lives in this frame, so the jump back is safe.
bool EncodeJpeg(const unsigned char* pixels, int stride, int width, int height, unsigned char* row,
                unsigned char** out, unsigned long* outSize) {
  jpeg_compress_struct info;
  JpegErrors errors;
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = JpegErrorExit;
  errors.manager.output_message = JpegQuiet;
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, out, outSize);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, kJpegQuality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    const auto* words = reinterpret_cast<const uint32_t*>(pixels + static_cast<size_t>(info.next_scanline) * stride);
    for (int x = 0; x < width; ++x) {
      row[x * 3] = static_cast<unsigned char>(words[x] >> 16);
      row[x * 3 + 1] = static_cast<unsigned char>(words[x] >> 8);
      row[x * 3 + 2] = static_cast<unsigned char>(words[x]);
    }
    JSAMPROW rows[1] = {row};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

// ---- Ghostscript ------------------------------------------------------------

std::mutex& GhostscriptMutex() {
  static std::mutex mutex;
  return mutex;
}

// One metafile drawing at a time: libemf2svg promises no thread safety, and
// glib, under librsvg, hands memory between threads with synchronisation that
// ThreadSanitizer cannot see; under this lock every hand-off is ordered by it.
std::mutex& DrawingMutex() {
  static std::mutex mutex;
  return mutex;
}

struct GhostscriptOutput {
  std::string text;
};

int GSDLLCALL GhostscriptStdin(void*, char*, int) { return 0; }

int GSDLLCALL GhostscriptWrite(void* handle, const char* text, int length) {
  auto* output = static_cast<GhostscriptOutput*>(handle);
  if (length > 0 && output->text.size() < kGhostscriptOutputLimit) {
    const size_t room = kGhostscriptOutputLimit - output->text.size();
    output->text.append(text, std::min(static_cast<size_t>(length), room));
  }
  return length;
}

std::string EscapePercent(const std::string& path) {
  std::string out;
  for (char c : path) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

bool NonEmptyFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const {
    if (p != nullptr) Free(p);
  }
};
void UnrefHandle(RsvgHandle* handle) { g_object_unref(handle); }
void FreeChars(char* text) { std::free(text); }
using SurfacePtr = std::unique_ptr<cairo_surface_t, Deleter<cairo_surface_t, cairo_surface_destroy>>;
using CairoPtr = std::unique_ptr<cairo_t, Deleter<cairo_t, cairo_destroy>>;
using HandlePtr = std::unique_ptr<RsvgHandle, Deleter<RsvgHandle, UnrefHandle>>;

// The metafile as SVG (libemf2svg), drawn by librsvg on a white RGB24 cairo
// picture of `size`; nullptr when either library refuses it. Callers hold
// DrawingMutex.
SurfacePtr DrawMetafile(std::string_view emf, PictureSize size) {
  // The library wants a writable buffer, and it reads a record header before
  // noticing that the records ran past the end: zeros behind the metafile
  // keep that read inside the buffer.
  std::vector<char> contents(emf.size() + kEmfReadPastEnd, '\0');
  std::copy(emf.begin(), emf.end(), contents.begin());
  char* svgText = nullptr;
  size_t svgLength = 0;
  // no name space prefix: the library would not free its copy of one
  generatorOptions options{};
  options.nameSpace = nullptr;
  options.verbose = false;
  options.emfplus = true;
  options.svgDelimiter = true;
  const int converted = emf2svg(contents.data(), emf.size(), &svgText, &svgLength, &options);
  const std::unique_ptr<char, Deleter<char, FreeChars>> svg(svgText);
  if (converted == 0 || svgText == nullptr || svgLength == 0) return nullptr;

  GError* error = nullptr;
  const HandlePtr handle(
      rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svgText), static_cast<gsize>(svgLength), &error));
  if (error != nullptr) g_error_free(error);
  if (!handle) return nullptr;

  SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, size.width, size.height));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  const CairoPtr cairo(cairo_create(surface.get()));
  cairo_set_source_rgb(cairo.get(), 1, 1, 1);
  cairo_paint(cairo.get());
  const RsvgRectangle viewport{0, 0, static_cast<double>(size.width), static_cast<double>(size.height)};
  error = nullptr;
  const bool drawn = rsvg_handle_render_document(handle.get(), cairo.get(), &viewport, &error);
  if (error != nullptr) g_error_free(error);
  if (!drawn || cairo_status(cairo.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  cairo_surface_flush(surface.get());
  return surface;
}

}  // namespace

std::optional<EmfPageSpan> FindEmfSpoolPage(std::string_view spool, int page) {
  if (page < 1) return std::nullopt;
  uint32_t first = 0;
  uint32_t length = 0;
  if (!ReadU32(spool, 4, first) || !ReadU32(spool, uint64_t{first} + 4, length)) return std::nullopt;
  uint64_t data = uint64_t{first} + 8;
  for (int next = 2; next <= page; ++next) {
    // past this page's data: one whole record, 16 bytes and a type word, then the next length
    const uint64_t record = data + length;
    uint32_t recordLength = 0;
    if (!ReadU32(spool, record + 4, recordLength)) return std::nullopt;
    const uint64_t lengthWord = record + 8 + recordLength + 16 + 4;
    if (!ReadU32(spool, lengthWord, length)) return std::nullopt;
    data = lengthWord + 4;
  }
  if (length == 0 || data > spool.size() || spool.size() - data < length) return std::nullopt;
  return EmfPageSpan{static_cast<size_t>(data), length};
}

bool ExtractEmfPage(const std::string& spoolPath, const std::string& emfPath) {
  const MappedFile spool(spoolPath);
  const std::optional<EmfPageSpan> span = FindEmfSpoolPage(spool.Bytes(), 1);
  if (!span) return false;
  if (WriteWholeFile(emfPath, spool.Bytes().data() + span->offset, span->length)) return true;
  ::unlink(emfPath.c_str());
  return false;
}

std::optional<PictureSize> MetafilePictureSize(std::string_view emf) {
  uint32_t type = 0;
  uint32_t headerSize = 0;
  uint32_t signature = 0;
  if (!ReadU32(emf, 0, type) || type != kEmrHeader || !ReadU32(emf, 4, headerSize) ||
      headerSize < kEmfHeaderMinSize || headerSize > emf.size() || !ReadU32(emf, 40, signature) ||
      signature != kEmfSignature) {
    return std::nullopt;
  }
  int32_t bounds[4] = {};
  int32_t frame[4] = {};
  for (int i = 0; i < 4; ++i) {
    ReadI32(emf, 8 + 4 * i, bounds[i]);
    ReadI32(emf, 24 + 4 * i, frame[i]);
  }
  int64_t width = 0;
  int64_t height = 0;
  const int64_t frameWidth = int64_t{frame[2]} - frame[0];
  const int64_t frameHeight = int64_t{frame[3]} - frame[1];
  if (frameWidth > 0 && frameHeight > 0) {
    // hundredths of a millimetre to pixels, rounded
    width = (frameWidth * kPictureDpi + 1270) / 2540;
    height = (frameHeight * kPictureDpi + 1270) / 2540;
  } else {
    // bounds are inclusive device pixels
    width = int64_t{bounds[2]} - bounds[0] + 1;
    height = int64_t{bounds[3]} - bounds[1] + 1;
  }
  if (width < 1 || height < 1 || width > kMaxPictureSide || height > kMaxPictureSide ||
      width * height > kMaxPicturePixels) {
    return std::nullopt;
  }
  return PictureSize{static_cast<int>(width), static_cast<int>(height)};
}

bool MetafileToJpeg(std::string_view emf, const std::string& jpegPath) {
  const std::optional<PictureSize> size = MetafilePictureSize(emf);
  if (!size) return false;
  SurfacePtr surface;
  {
    std::lock_guard lock(DrawingMutex());
    surface = DrawMetafile(emf, *size);
  }
  if (!surface) return false;

  std::vector<unsigned char> row(static_cast<size_t>(size->width) * 3);
  unsigned char* jpeg = nullptr;
  unsigned long jpegSize = 0;
  const bool encoded = EncodeJpeg(cairo_image_surface_get_data(surface.get()),
                                  cairo_image_surface_get_stride(surface.get()), size->width, size->height, row.data(),
                                  &jpeg, &jpegSize);
  const bool written = encoded && jpegSize > 0 && WriteWholeFile(jpegPath, jpeg, jpegSize);
  std::free(jpeg);
  return written;
}

bool GhostscriptToJpeg(const std::string& inputPath, const std::string& jpegPath) {
  std::error_code error;
  const std::string input = std::filesystem::absolute(inputPath, error).string();
  if (error || input.empty()) return false;
  ::unlink(jpegPath.c_str());

  std::vector<std::string> args = {
      "gs",
      "-dSAFER",
      "-dBATCH",
      "-dNOPAUSE",
      "-dQUIET",
      "-dNOPROMPT",
      "-sDEVICE=jpeg",
      "-dFirstPage=1",
      "-dLastPage=1",
      "-r" + std::to_string(kGhostscriptDpi),
      "-dJPEGQ=" + std::to_string(kJpegQuality),
      "-dTextAlphaBits=4",
      "-dGraphicsAlphaBits=4",
      "-sOutputFile=" + EscapePercent(jpegPath),
      input,
  };
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());

  GhostscriptOutput output;
  int code = 0;
  {
    std::lock_guard lock(GhostscriptMutex());
    void* instance = nullptr;
    if (gsapi_new_instance(&instance, &output) < 0 || instance == nullptr) return false;
    gsapi_set_stdio(instance, GhostscriptStdin, GhostscriptWrite, GhostscriptWrite);
    code = gsapi_set_arg_encoding(instance, GS_ARG_ENCODING_UTF8);
    if (code == 0) code = gsapi_init_with_args(instance, static_cast<int>(argv.size()), argv.data());
    // a batch run ends with Quit, which is no error
    if (code == gs_error_Quit) code = 0;
    const int exitCode = gsapi_exit(instance);
    if (code == 0) code = exitCode;
    gsapi_delete_instance(instance);
  }
  return code == 0 && NonEmptyFile(jpegPath);
}

}  // namespace vpas::monitor

#if defined(__SANITIZE_THREAD__)
// libgs takes its own internal mutexes in orders ThreadSanitizer reads as a
// possible deadlock; they are the library's, held inside one call on one thread
// at a time (GhostscriptMutex), so binaries that render carry this suppression.
extern "C" const char* __tsan_default_suppressions() { return "deadlock:libgs.so\n"; }
#endif
