// The simulated spooler's history file of one queue: encoding, loading, appending, trimming and reading.
#include "platform/sim/sim_job_history.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

#include "platform/atomic_file.h"
#include "platform/write_all.h"

namespace vpas::platform {
namespace {

// Three leading numbers, ten texts, eight numbers, the submit time, the mode flag, six mode
// numbers, the device name and the end mark: 3+10+8+1+1+6+1+1 = 31.
constexpr size_t kFieldCount = 31;
// the last field: a line without it was cut short
constexpr std::string_view kEndMark = ".";

// Tab and line breaks are escaped so a text cannot split a field or a line, and the backslash too
// so Unescape can tell them apart; a text with a tab between a and b becomes a, backslash, t, b.
void Escape(const std::string& text, std::string& out) {
  for (char c : text) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
}

// A trailing lone backslash or any other escape letter makes the field unreadable rather than
// guessed at.
bool Unescape(std::string_view text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return false;
    switch (text[i]) {
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: return false;
    }
  }
  return true;
}

// Empty fields are kept: "a\t\tb" gives three fields with an empty middle one, and an empty line
// gives one empty field, so the field-count check in DecodeLine stays exact.
std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == '\t') {
      fields.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  return fields;
}

// The whole text must be the number: "12x", "" and values out of range for Int are refused, and
// for unsigned types a leading minus fails.
template <typename Int>
bool Number(std::string_view text, Int& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// Writes the eight parts comma-separated, in the order SplitTime reads them back.
std::string JoinTime(const SystemTime& t) {
  std::string out;
  for (uint16_t part : {t.year, t.month, t.dayOfWeek, t.day, t.hour, t.minute, t.second, t.milliseconds}) {
    if (!out.empty()) out += ',';
    out += std::to_string(part);
  }
  return out;
}

// Needs exactly eight numbers: "1,2,3,4,5,6,7,8" reads, a ninth part fails the index check, and
// "1,2" fails the final count.
bool SplitTime(std::string_view text, SystemTime& t) {
  uint16_t* parts[] = {&t.year, &t.month, &t.dayOfWeek, &t.day, &t.hour, &t.minute, &t.second, &t.milliseconds};
  size_t index = 0;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ',') continue;
    if (index >= 8 || !Number(text.substr(start, i - start), *parts[index])) return false;
    ++index;
    start = i + 1;
  }
  return index == 8;
}

}  // namespace

SimJobHistory::~SimJobHistory() { CloseFile(); }

// fd_ is reset to -1, so a later call, as from the destructor, does not close again.
void SimJobHistory::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string SimJobHistory::EncodeLine(const FinishedJob& job) {
  const JobInfo2& r = job.Record;
  // The finish time is stored as nanoseconds since the clock's epoch; DecodeLine converts it back
  // to system_clock's duration.
  std::string line = std::to_string(job.Position) + '\t' +
                     std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        job.Finished.time_since_epoch())
                                        .count()) +
                     '\t' + std::to_string(r.JobId);
  for (const std::string* text : {&r.PrinterName, &r.MachineName, &r.UserName, &r.Document, &r.NotifyName,
                                  &r.Datatype, &r.PrintProcessor, &r.Parameters, &r.DriverName, &r.StatusText}) {
    line += '\t';
    Escape(*text, line);
  }
  for (uint32_t number : {r.Status, r.Priority, r.StartTime, r.UntilTime, r.TotalPages, r.Size, r.Time,
                          r.PagesPrinted}) {
    line += '\t' + std::to_string(number);
  }
  line += '\t' + JoinTime(r.Submitted);
  // A job without a mode still writes six default numbers and an empty device name so every line
  // has the same field count; the 0/1 flag tells DecodeLine whether to restore them.
  const DevMode mode = r.devMode.value_or(DevMode{});
  line += '\t' + std::string(r.devMode ? "1" : "0");
  for (int16_t number : {mode.orientation, mode.paperSize, mode.copies, mode.color, mode.duplex, mode.printQuality}) {
    line += '\t' + std::to_string(number);
  }
  line += '\t';
  Escape(mode.deviceName, line);
  line += '\t';
  // The mark goes last, so a line cut anywhere before it fails either the field count or the
  // end-mark check.
  line += kEndMark;
  return line;
}

bool SimJobHistory::DecodeLine(const std::string& line, FinishedJob& out) {
  const std::vector<std::string_view> f = SplitTabs(line);
  if (f.size() != kFieldCount || f.back() != kEndMark) return false;
  FinishedJob job;
  JobInfo2& r = job.Record;
  int64_t finishedNs = 0;
  // Position 0 is refused because positions start at 1.
  if (!Number(f[0], job.Position) || job.Position == 0 || !Number(f[1], finishedNs) || !Number(f[2], r.JobId)) {
    return false;
  }
  job.Finished = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(finishedNs)));
  std::string* texts[] = {&r.PrinterName, &r.MachineName, &r.UserName, &r.Document, &r.NotifyName,
                          &r.Datatype,    &r.PrintProcessor, &r.Parameters, &r.DriverName, &r.StatusText};
  size_t index = 3;
  for (std::string* text : texts) {
    if (!Unescape(f[index++], *text)) return false;
  }
  uint32_t* numbers[] = {&r.Status, &r.Priority, &r.StartTime, &r.UntilTime, &r.TotalPages, &r.Size, &r.Time,
                         &r.PagesPrinted};
  for (uint32_t* number : numbers) {
    if (!Number(f[index++], *number)) return false;
  }
  if (!SplitTime(f[index++], r.Submitted)) return false;
  const std::string_view hasMode = f[index++];
  if (hasMode != "0" && hasMode != "1") return false;
  DevMode mode;
  int16_t* modeNumbers[] = {&mode.orientation, &mode.paperSize, &mode.copies, &mode.color, &mode.duplex,
                            &mode.printQuality};
  for (int16_t* number : modeNumbers) {
    if (!Number(f[index++], *number)) return false;
  }
  if (!Unescape(f[index++], mode.deviceName)) return false;
  // The mode fields are parsed even when the flag is 0, so a malformed one rejects the line either
  // way.
  if (hasMode == "1") r.devMode = mode;
  // out is assigned only after every field has parsed, so a failed decode leaves it as it was.
  out = std::move(job);
  return true;
}

void SimJobHistory::Open(const std::string& path, size_t keep, size_t inMemory, std::vector<std::string>& problems) {
  CloseFile();
  path_ = path;
  // A keep or inMemory of 0 is raised to 1.
  keep_ = std::max<size_t>(keep, 1);
  inMemory_ = std::max<size_t>(inMemory, 1);
  recent_.clear();
  // An empty or absent file leaves first_ and next_ both 1, which means no entries.
  first_ = next_ = 1;
  linesInFile_ = 0;
  highestJobId_ = 0;

  std::ifstream in(path_, std::ios::binary);
  std::string line;
  size_t lineNumber = 0;
  size_t unreadable = 0;
  bool any = false;
  while (std::getline(in, line)) {
    ++lineNumber;
    FinishedJob job;
    // entries must follow each other: anything else is as unreadable as a cut line
    if (!DecodeLine(line, job) || (any && job.Position != next_)) {
      // Only the first unreadable line is named; the total is added after the loop when more
      // followed.
      if (unreadable++ == 0) problems.push_back(path_ + ": line " + std::to_string(lineNumber) + " unreadable, skipped");
      continue;
    }
    if (!any) first_ = job.Position;
    any = true;
    next_ = job.Position + 1;
    ++linesInFile_;
    highestJobId_ = std::max(highestJobId_, job.Record.JobId);
    recent_.push_back(std::move(job));
    // recent_ keeps only the newest inMemory_ entries, dropping the oldest first.
    if (recent_.size() > inMemory_) recent_.pop_front();
  }
  if (unreadable > 1) problems.push_back(path_ + ": " + std::to_string(unreadable) + " unreadable lines skipped");
  // O_APPEND puts every Append at the file's end; a missing file is created.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) problems.push_back(path_ + ": cannot be opened for writing: " + std::strerror(errno));
  // a cut last line would glue itself to the next entry
  if (fd_ >= 0 && unreadable > 0) {
    std::string ignored;
    linesInFile_ = keep_ * 2;
    // Trim rewrites the file from its decodable lines only, each ending in a newline, so a cut
    // last line is gone before the next Append; any trim problem is dropped here.
    Trim(ignored);
  }
}

bool SimJobHistory::Append(const JobInfo2& record, std::chrono::system_clock::time_point finished,
                           std::string& problem) {
  FinishedJob job;
  // The position is used up even when the write fails, so positions never repeat and the entry
  // still goes into recent_.
  job.Position = next_++;
  job.Record = record;
  job.Finished = finished;
  highestJobId_ = std::max(highestJobId_, record.JobId);
  bool written = false;
  if (fd_ >= 0) {
    written = WriteAll(fd_, EncodeLine(job) + '\n');
    if (!written) problem = path_ + ": cannot be written: " + std::strerror(errno);
  } else {
    problem = path_ + ": not open for writing";
  }
  // Only lines that reached the file count toward the trim threshold.
  if (written) ++linesInFile_;
  recent_.push_back(std::move(job));
  if (recent_.size() > inMemory_) recent_.pop_front();
  // With keep_ 100, the 200th line in the file starts a trim back to the newest 100. A failed trim
  // returns false, and its message replaces any write problem.
  if (linesInFile_ >= keep_ * 2 && !Trim(problem)) return false;
  return written;
}

bool SimJobHistory::Trim(std::string& problem) {
  std::vector<std::string> lines;
  {
    std::ifstream in(path_, std::ios::binary);
    std::string line;
    FinishedJob job;
    while (std::getline(in, line)) {
      if (DecodeLine(line, job)) lines.push_back(std::move(line));
    }
  }
  // With 250 decodable lines and keep_ 100, drop is 150 and the last 100 lines are kept.
  const size_t drop = lines.size() > keep_ ? lines.size() - keep_ : 0;
  std::string text;
  for (size_t i = drop; i < lines.size(); ++i) text += lines[i] + '\n';
  std::string error;
  // The file is replaced as a whole, so on failure the old file and fd_ stay as they were.
  if (!WriteFileAtomically(path_, text, 0644, error)) {
    problem = path_ + ": cannot be trimmed: " + error;
    return false;
  }
  // The old descriptor still points at the replaced file, so it is reopened on the new one.
  CloseFile();
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  linesInFile_ = lines.size() - drop;
  FinishedJob oldest;
  // When nothing is kept, first_ equals next_, which marks an empty history.
  if (drop < lines.size() && DecodeLine(lines[drop], oldest)) {
    first_ = oldest.Position;
  } else {
    first_ = next_;
  }
  return fd_ >= 0;
}

// Fills a page of up to maxJobs entries starting at from, with the history's bounds in First and
// Next even when no jobs are returned.
bool SimJobHistory::Read(uint64_t from, size_t maxJobs, JobHistoryPage& out) const {
  out = JobHistoryPage{};
  out.First = first_;
  out.Next = next_;
  // A from older than first_ starts at the oldest kept entry.
  from = std::max(from, first_);
  if (from >= next_ || maxJobs == 0) return true;
  // recent_ holds consecutive positions, so from's distance to its front locates the entry: with
  // front 40 and from 42, reading starts at the third element.
  if (!recent_.empty() && from >= recent_.front().Position) {
    for (auto it = recent_.begin() + static_cast<std::ptrdiff_t>(from - recent_.front().Position);
         it != recent_.end() && out.Jobs.size() < maxJobs; ++it) {
      out.Jobs.push_back(*it);
    }
    return true;
  }
  // Older entries come from the file: lines before from are skipped, and a gap in positions fails
  // the read instead of returning a page with holes.
  std::ifstream in(path_, std::ios::binary);
  if (!in) return false;
  std::string line;
  FinishedJob job;
  while (out.Jobs.size() < maxJobs && std::getline(in, line)) {
    if (!DecodeLine(line, job) || job.Position < from) continue;
    if (!out.Jobs.empty() && job.Position != out.Jobs.back().Position + 1) return false;
    out.Jobs.push_back(job);
  }
  // the newest entries may be in memory only (a write failed)
  for (const FinishedJob& entry : recent_) {
    if (out.Jobs.size() >= maxJobs) break;
    const uint64_t want = out.Jobs.empty() ? from : out.Jobs.back().Position + 1;
    if (entry.Position == want) out.Jobs.push_back(entry);
  }
  return true;
}

}  // namespace vpas::platform
