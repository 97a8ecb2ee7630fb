// Spool file operations on queued and saved jobs: first-page pictures, copies to another queue, saved copies, re-printing.
//
// Design note. Every operation finds a queued job's spool file the same way
// (SpoolFilePathOf: a pooled marker names it, else the job number does) and
// runs on the caller's thread. Pictures come from job_render.h: Ghostscript
// in-process through libgs, EMF page 1 through libemf2svg, librsvg and
// libjpeg-turbo. Copies to a queue use the raw document calls with the
// empty-pages trick so that the copy reports the original's page count; the
// data goes into the one data page in 1 MiB writes, so a spool file of any
// size streams through without being held in memory, and a copy that fails
// after its document started is cancelled rather than left to print half.
// A saved copy is written to a temporary file beside its destination and
// renamed into place, so a failed save never leaves a partial copy under the
// final name; the shadow file is always ShadowPathOf(copy), the name the
// readers look for first on this case-sensitive file system.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "platform/clock.h"
#include "platform/spooler.h"

namespace vpas::monitor {

class PrinterSession;

// The stamp in a saved copy's name: local day, month, year, "_", hour, minute,
// each without leading zeros (5 March 2007, 14:07 gives "532007_147").
std::string SaveStamp(std::chrono::system_clock::time_point when);

// The picture path of a spool file copy: `path` with its last four characters
// replaced by ".jpg"; empty when nothing is left before a four-character extension.
std::string JobPicturePath(const std::string& path);

// ConvertSPL2JPG's conversion on the caller's thread: path P of a copy of the
// spool file; the picture is JobPicturePath(P). isNotEmf: Ghostscript only;
// otherwise page 1 of the EMF spool data at P first (through P's ".emf" twin,
// deleted again) and Ghostscript when that fails. P is deleted after a
// successful conversion and left in place after a failed one. False when
// JobPicturePath(P) is empty. A hostile file can hold the caller (and every
// other Ghostscript conversion in the process) for ever: the server runs it in
// a child process (render_child.h).
bool RenderJobPicture(const std::string& path, bool isNotEmf);

// What the operations need from the server.
struct JobCopyContext {
  platform::Spooler& spooler;
  platform::Clock& clock;
  // Writes a session event (code, printer id, severity); SendJobCopy's event 19.
  std::function<void(int code, int printerId, int severity)> writeEvent;
  // True while the server stops: SaveJobCopy's read attempts end early.
  std::function<bool()> shuttingDown;
  // Where SaveJobCopy puts a copy made without a target path (the data directory).
  std::string workDir;
};

class JobCopies {
 public:
  explicit JobCopies(JobCopyContext context) : context_(std::move(context)) {}

  // RenderJobPicture in this process.
  bool RenderJobToJpeg(const std::string& path, bool isNotEmf);

  // SendJobToPrn: a copy of the queued job on targetPrinter (the job's data
  // type, TotalPages - 1 empty pages, at most 100000, one page with all data);
  // with deleteAfter the original is cancelled on `source`. A job id of 0
  // takes spoolFileName as the file's name in spoolDir. A "Checked" record is
  // read back from `source` first (job then holds the spooler's record) and
  // gets its mark back afterwards. Every false (missing or empty file, job
  // not readable, target not opened, a page or write failing) writes event 19
  // (severity 3) for eventPrinterId.
  bool SendJobCopy(platform::JobInfo2& job, const std::string& targetPrinter, bool deleteAfter,
                   const std::string& spoolFileName, platform::PrinterHandle& source, int eventPrinterId,
                   const std::string& spoolDir);

  // LoadSPLFileToPrinter: a saved spool file and its shadow file printed again
  // on printerName with the shadow file's document name, data type and pages
  // (Pages below 1: the count of the data, at least 1). False when either file
  // is missing or unreadable, or the printer or the document fails.
  bool PrintSavedSpoolFile(const std::string& printerName, const std::string& spoolFilePath);

  // SavePrnJob: 0 saved, 1 spool file not found, 2 failed. `session` is the
  // job's printer session (its printer is paused while the file is read unless
  // its status text says "Paused" already; nullptr: not held); its
  // PortAddressForDevice is the shadow file's output-file text (empty without
  // a session). The read takes at most three attempts 200 ms apart and stops
  // once shuttingDown says so. Without a target path the copy goes to workDir
  // as <user>_<stamp>.SPL, the user name stripped of "/", "\", control
  // characters and leading dots so the copy stays in workDir; a target path is
  // used as given. A "Checked" record is read back from `source`, else the
  // session's queue, else printerName opened for reading, and gets its mark
  // back. The pauses between attempts block the caller (2 x 200 ms at most).
  int SaveJobCopy(PrinterSession* session, const std::string& spoolDir, platform::JobInfo2& job,
                  const std::string& spoolFileName, const std::string& printerName, const std::string& targetPath,
                  platform::PrinterHandle* source);

  // CheckJobOwner: the printer name in the shadow file beside the spool file; empty when it cannot be read.
  static std::string SavedFilePrinter(const std::string& spoolFilePath);

  // IfJobIsPS: IsPostScriptFile on the spool file of the session's live slot;
  // false for an empty slot.
  static bool JobIsPostScript(PrinterSession& session, int slot);

 private:
  JobCopyContext context_;
};

}  // namespace vpas::monitor
