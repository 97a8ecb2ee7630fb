// Job copies: first-page pictures, copies sent to another queue, saved copies with their shadow files and their re-printing.
#include "server/monitor/job_copies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/shd_file.h"
#include "platform/thread_stack.h"
#include "platform/write_all.h"
#include "server/monitor/analyse_prn.h"
#include "server/monitor/fill_page_counts.h"
#include "server/monitor/job_records.h"
#include "server/monitor/job_render.h"
#include "server/monitor/page_count.h"
#include "server/store/event_codes.h"
#include "shared/text.h"

namespace vpas::monitor {

namespace {

using platform::JobInfo2;
using platform::PrinterHandle;
using namespace std::chrono_literals;

// The spool data goes to the printer in pieces of this size, all in one page.
constexpr size_t kCopyChunk = 1 << 20;
// The most empty pages a copy emits to carry the original's page count.
constexpr uint32_t kMaxEmptyPages = 100000;
constexpr int kSaveReadAttempts = 3;
constexpr std::chrono::milliseconds kSaveReadPause{200};
constexpr std::chrono::milliseconds kShutdownPoll{10};
// Room left in a file name for the user name before "_<stamp>.SPL".
constexpr size_t kMaxUserNameBytes = 200;

// A file descriptor closed with the object.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now; false when the close reported an error (the data may not be written).
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Opens a regular file for reading; the size it has now goes to `size`.
Fd OpenForReading(const std::string& path, uint64_t& size) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fd();
  size = static_cast<uint64_t>(st.st_size);
  return fd;
}

ssize_t ReadSome(int fd, char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// The whole file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path) {
  uint64_t size = 0;
  Fd fd = OpenForReading(path, size);
  std::string bytes(fd.ok() ? static_cast<size_t>(size) : 0, '\0');
  size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t n = ReadSome(fd.get(), bytes.data() + have, bytes.size() - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  bytes.resize(have);
  return bytes;
}

// Everything left in fd to the printer; false on a read or write failure.
bool StreamToPrinter(PrinterHandle& printer, int fd) {
  std::vector<char> buffer(kCopyChunk);
  for (;;) {
    const ssize_t n = ReadSome(fd, buffer.data(), buffer.size());
    if (n < 0) return false;
    if (n == 0) return true;
    if (!printer.WritePrinter(buffer.data(), static_cast<size_t>(n))) return false;
  }
}

// A raw document of `pages` pages: pages - 1 empty ones, so that the job
// reports the original's count, then one page with all data of fd. A copy that
// fails after its document started is cancelled, so no half copy prints.
bool PrintRawDocument(PrinterHandle& printer, const std::string& document, const std::string& datatype, uint32_t pages,
                      int fd) {
  const uint32_t jobId = printer.StartDocPrinter(document, datatype);
  if (jobId == 0) return false;
  // all bits set is a driver's "unknown", not four billion pages
  const uint32_t emptyPages =
      pages > 0 && pages != std::numeric_limits<uint32_t>::max() ? std::min(pages - 1, kMaxEmptyPages) : 0;
  bool ok = true;
  for (uint32_t page = 0; ok && page < emptyPages; ++page) ok = printer.StartPagePrinter() && printer.EndPagePrinter();
  if (ok) ok = printer.StartPagePrinter();
  if (ok) {
    ok = StreamToPrinter(printer, fd);
    ok = printer.EndPagePrinter() && ok;
  }
  ok = printer.EndDocPrinter() && ok;
  if (!ok) printer.SetJobCommand(jobId, platform::JobCommand::kCancel);
  return ok;
}

// The shadow file of a saved copy: the one this system names, else the other
// spelling of the extension (a pair made elsewhere). Empty when neither exists.
std::string FindShadowFile(const std::string& spoolFilePath) {
  const std::string named = platform::ShadowPathOf(spoolFilePath);
  if (FileExists(named)) return named;
  if (spoolFilePath.size() >= 4) {
    const std::string base = spoolFilePath.substr(0, spoolFilePath.size() - 4);
    for (const char* extension : {".SHD", ".shd"}) {
      if (FileExists(base + extension)) return base + extension;
    }
  }
  return {};
}

std::optional<platform::TSHDFileDataProvider> ReadShadowFile(const std::string& shadowPath) {
  struct stat st {};
  if (shadowPath.empty() || ::stat(shadowPath.c_str(), &st) != 0) return std::nullopt;
  platform::TSHDFileDataProvider shadow(shadowPath, static_cast<size_t>(st.st_size));
  if (!shadow.ErrorText.empty()) return std::nullopt;
  return shadow;
}

// The user name as the start of a file name: no directory separators, NUL or
// control characters, no leading dots, bounded length; the copy stays in the
// working directory whatever the spooler reported as user.
std::string SafeFileNamePart(const std::string& userName) {
  std::string name;
  for (char c : userName) {
    const auto byte = static_cast<unsigned char>(c);
    if (name.empty() && c == '.') continue;
    name += (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F) ? '_' : c;
  }
  if (name.size() > kMaxUserNameBytes) {
    // cut at a UTF-8 character boundary
    size_t cut = kMaxUserNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return name;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string SaveStamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return std::to_string(local.tm_mday) + std::to_string(local.tm_mon + 1) + std::to_string(local.tm_year + 1900) +
         "_" + std::to_string(local.tm_hour) + std::to_string(local.tm_min);
}

std::string JobPicturePath(const std::string& path) {
  // B is the path without its four-character extension; nothing is left of a shorter one
  if (path.size() <= 4 || path[path.size() - 5] == '/') return {};
  return path.substr(0, path.size() - 4) + ".jpg";
}

bool RenderJobPicture(const std::string& path, bool isNotEmf) {
  const std::string picture = JobPicturePath(path);
  if (picture.empty()) return false;
  const std::string base = path.substr(0, path.size() - 4);

  bool converted = false;
  // Ghostscript and the metafile renderer may recurse deeper than a session thread's small stack allows
  platform::RunOnLargeStack([&] {
    if (!isNotEmf) {
      // the copy at P is the spool data: its page 1 is the metafile drawn
      const std::string metafile = base + ".emf";
      if (ExtractEmfPage(path, metafile)) {
        const std::string bytes = ReadWholeFile(metafile);
        ::unlink(metafile.c_str());
        converted = MetafileToJpeg(bytes, picture);
      }
    }
    if (!converted) converted = GhostscriptToJpeg(path, picture);
  });
  if (converted) ::unlink(path.c_str());
  return converted;
}

bool JobCopies::RenderJobToJpeg(const std::string& path, bool isNotEmf) { return RenderJobPicture(path, isNotEmf); }

bool JobCopies::SendJobCopy(JobInfo2& job, const std::string& targetPrinter, bool deleteAfter,
                            const std::string& spoolFileName, PrinterHandle& source, int eventPrinterId,
                            const std::string& spoolDir) {
  const auto fail = [&] {
    if (context_.writeEvent) {
      context_.writeEvent(store::kEventSpoolFilesUnusable, eventPrinterId, store::kSeverityWarning);
    }
    return false;
  };

  // a job without id (a file handed in by name) is found by that name alone
  const std::string path = job.JobId == 0 && !ContainsIgnoreCase(spoolFileName, "FP")
                               ? JoinPath(spoolDir, spoolFileName)
                               : SpoolFilePathOf(spoolDir, spoolFileName, job.JobId);
  uint64_t size = 0;
  Fd data = OpenForReading(path, size);
  if (!data.ok() || size == 0) return fail();

  const bool readBack = job.Datatype == kCheckedMark;
  if (readBack) {
    JobInfo2 current;
    if (!source.GetJob(job.JobId, current)) return fail();
    job = std::move(current);
  }
  const auto restoreMark = [&] {
    if (readBack) job.Datatype = kCheckedMark;
  };

  std::string error;
  std::unique_ptr<PrinterHandle> target =
      context_.spooler.OpenPrinter(targetPrinter, platform::Spooler::Access::kRead, error);
  if (!target) {
    restoreMark();
    return fail();
  }
  const bool sent = PrintRawDocument(*target, job.Document, job.Datatype, job.TotalPages, data.get());
  target.reset();
  if (sent && deleteAfter) source.SetJobCommand(job.JobId, platform::JobCommand::kCancel);
  restoreMark();
  return sent ? true : fail();
}

bool JobCopies::PrintSavedSpoolFile(const std::string& printerName, const std::string& spoolFilePath) {
  if (!FileExists(spoolFilePath)) return false;
  const std::optional<platform::TSHDFileDataProvider> shadow = ReadShadowFile(FindShadowFile(spoolFilePath));
  if (!shadow) return false;

  uint32_t pages = shadow->Pages;
  if (pages < 1 || pages == std::numeric_limits<uint32_t>::max()) {
    const int32_t counted = CountSpoolPages(spoolFilePath, shadow->Datatype);
    pages = counted > 0 ? static_cast<uint32_t>(counted) : 1;
  }
  uint64_t size = 0;
  Fd data = OpenForReading(spoolFilePath, size);
  if (!data.ok()) return false;

  std::string error;
  std::unique_ptr<PrinterHandle> printer =
      context_.spooler.OpenPrinter(printerName, platform::Spooler::Access::kAll, error);
  if (!printer) return false;
  return PrintRawDocument(*printer, shadow->Document, shadow->Datatype, pages, data.get());
}

int JobCopies::SaveJobCopy(PrinterSession* session, const std::string& spoolDir, JobInfo2& job,
                           const std::string& spoolFileName, const std::string& printerName,
                           const std::string& targetPath, PrinterHandle* source) {
  constexpr int kSaved = 0;
  constexpr int kNotFound = 1;
  constexpr int kFailed = 2;

  const std::string path = SpoolFilePathOf(spoolDir, spoolFileName, job.JobId);
  if (!FileExists(path)) return kNotFound;

  // The data is copied into a temporary file beside its destination and
  // renamed to its name once complete, so a failed save leaves no half copy
  // under the final name, and a spool file of any size streams through.
  const std::string destinationDir = targetPath.empty() ? context_.workDir : DirectoryOf(targetPath);
  std::string temporary = JoinPath(destinationDir.empty() ? "." : destinationDir, ".vpas-save-XXXXXX");
  Fd copy(::mkstemp(temporary.data()));
  if (!copy.ok()) return kFailed;
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } cleanup{temporary};

  const bool held = session != nullptr && session->GetStatusText().find(kStatusPaused) == std::string::npos &&
                    session->PausePrinter();
  bool haveData = false;
  for (int attempt = 0; attempt < kSaveReadAttempts && !haveData; ++attempt) {
    if (attempt > 0) {
      const auto until = std::chrono::steady_clock::now() + kSaveReadPause;
      while (std::chrono::steady_clock::now() < until && !(context_.shuttingDown && context_.shuttingDown())) {
        std::this_thread::sleep_for(kShutdownPoll);
      }
    }
    if (context_.shuttingDown && context_.shuttingDown()) break;
    uint64_t size = 0;
    Fd data = OpenForReading(path, size);
    if (!data.ok()) continue;
    if (::ftruncate(copy.get(), 0) != 0 || ::lseek(copy.get(), 0, SEEK_SET) != 0) break;
    std::vector<char> buffer(kCopyChunk);
    uint64_t copied = 0;
    bool readOk = true;
    for (;;) {
      const ssize_t n = ReadSome(data.get(), buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0 || !platform::WriteAll(copy.get(), std::string_view(buffer.data(), static_cast<size_t>(n)))) {
        readOk = false;
        break;
      }
      copied += static_cast<uint64_t>(n);
    }
    haveData = readOk && copied > 0;
  }
  if (held) session->ResumePrinter();
  if (!haveData || ::fsync(copy.get()) != 0 || !copy.Close()) return kFailed;

  const std::string stamp = SaveStamp(context_.clock.Now());
  const std::string destination =
      targetPath.empty() ? JoinPath(context_.workDir, SafeFileNamePart(job.UserName) + "_" + stamp + ".SPL")
                         : targetPath;
  const std::string shadowPath = platform::ShadowPathOf(destination);

  // the shadow file needs the job's real data type, not the round's mark
  const bool readBack = job.Datatype == kCheckedMark;
  if (readBack) {
    JobInfo2 current;
    bool known = false;
    if (source != nullptr) {
      known = source->GetJob(job.JobId, current);
    } else if (session == nullptr ||
               !session->WithPrinter([&](PrinterHandle& printer) { known = printer.GetJob(job.JobId, current); })) {
      std::string error;
      std::unique_ptr<PrinterHandle> printer =
          context_.spooler.OpenPrinter(printerName, platform::Spooler::Access::kRead, error);
      known = printer && printer->GetJob(job.JobId, current);
    }
    if (!known) return kFailed;
    job = std::move(current);
  }
  if (::rename(temporary.c_str(), destination.c_str()) != 0) {
    if (readBack) job.Datatype = kCheckedMark;
    return kFailed;
  }
  cleanup.path.clear();
  const platform::TSHDFileDataStore shadow(shadowPath, session != nullptr ? session->PortAddressForDevice() : "", job);
  if (readBack) job.Datatype = kCheckedMark;
  return shadow.Ok() ? kSaved : kFailed;
}

std::string JobCopies::SavedFilePrinter(const std::string& spoolFilePath) {
  const std::optional<platform::TSHDFileDataProvider> shadow = ReadShadowFile(FindShadowFile(spoolFilePath));
  return shadow ? shadow->PrinterName : std::string();
}

bool JobCopies::JobIsPostScript(PrinterSession& session, int slot) {
  const std::string marker = session.SpoolName(slot);
  const uint32_t jobId = session.LiveJobId(slot);
  if (jobId == 0 && !ContainsIgnoreCase(marker, "FP")) return false;
  return IsPostScriptFile(SpoolFilePathOf(session.GetSpoolDir(), marker, jobId));
}

}  // namespace vpas::monitor
