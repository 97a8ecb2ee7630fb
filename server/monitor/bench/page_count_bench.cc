// Throughput of the spool page counters beside a plain memchr scan of the same file and beside ghostscript; prints its figures.
//
// usage: page_count_bench [megabytes=200] [directory]
// Writes a PCL file (raster rows, compression and copies commands), a plain
// text file with form feeds and a DSC PostScript file of about the given
// size, one at a time, into a fresh directory under /tmp or under the given
// directory, and removes each file after its figures. Beside each counter
// runs the reference it is held against: a plain memchr scan for the byte
// the counter looks for, reading the same file through 1 MiB blocks. The two
// take turns, five runs each over a file that is already in the page cache;
// the best run of each is printed, with the counter's share of memchr's
// throughput. Sizes are in MiB, throughputs in 10^9 (GB/s) or 10^6 (MB/s)
// bytes a second.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "server/monitor/page_count.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace vpas::monitor;

constexpr size_t kMiB = 1024 * 1024;

// Writes a file piece by piece through a large buffer.
class Writer {
 public:
  explicit Writer(const std::string& path) : out_(path, std::ios::binary | std::ios::trunc) {}
  void Put(std::string_view bytes) {
    buffer_ += bytes;
    written_ += bytes.size();
    if (buffer_.size() >= 4 * kMiB) Flush();
  }
  size_t written() const { return written_; }
  bool Close() {
    Flush();
    out_.close();
    return static_cast<bool>(out_);
  }

 private:
  void Flush() {
    out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    buffer_.clear();
  }
  std::ofstream out_;
  std::string buffer_;
  size_t written_ = 0;
};

// xorshift64*: raster bytes fast enough not to dominate the set-up.
class Noise {
 public:
  uint64_t Next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1DULL;
  }
  // Raster data holds ESC bytes like real data, but never '&', so no copies
  // command appears by chance.
  void Fill(std::string& row) {
    for (size_t i = 0; i < row.size(); i += 8) {
      uint64_t word = Next();
      for (size_t k = 0; k < 8 && i + k < row.size(); ++k, word >>= 8) {
        const char byte = static_cast<char>(word & 0xFF);
        row[i + k] = byte == '&' ? '%' : byte;
      }
    }
  }

 private:
  uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

// Pages of 300 dpi raster: per page a copies command of digit 1, a
// compression-mode-0 command and 3300 rows of 300 bytes.
int64_t WritePcl(const std::string& path, size_t bytes) {
  Writer out(path);
  Noise noise;
  std::string row(300, '\0');
  const std::string rowHeader = "\x1b*b300W";
  int64_t pages = 0;
  out.Put("\x1b%-12345X@PJL ENTER LANGUAGE=PCL\r\n\x1b" "E");
  while (out.written() < bytes) {
    out.Put("\x1b&l1X\x1b&l26A\x1b*t300R\x1b*r2400S\x1b*b0M\x1b*r1A");
    for (int r = 0; r < 3300; ++r) {
      noise.Fill(row);
      out.Put(rowHeader);
      out.Put(row);
    }
    out.Put("\x1b*rB\f");
    ++pages;
  }
  out.Put("\x1b" "E\x1b%-12345X");
  return out.Close() ? pages : -1;
}

// Pages of 60 lines of 80 characters, each page ended by a form feed.
int64_t WriteText(const std::string& path, size_t bytes) {
  Writer out(path);
  const std::string line = std::string(79, 't') + "\n";
  int64_t pages = 0;
  while (out.written() < bytes) {
    for (int l = 0; l < 60; ++l) out.Put(line);
    out.Put("\f");
    ++pages;
  }
  return out.Close() ? pages : -1;
}

// A DSC document: per page a "%%Page: n n" comment and 60 lines of text.
int64_t WritePostScript(const std::string& path, size_t bytes) {
  Writer out(path);
  out.Put("%!PS-Adobe-3.0\n%%Creator: page_count_bench\n%%Pages: (atend)\n%%EndComments\n"
          "%%BeginProlog\n/F /Courier findfont 9 scalefont def\n%%EndProlog\n");
  int64_t pages = 0;
  std::string page;
  while (out.written() < bytes) {
    ++pages;
    page = "%%Page: " + std::to_string(pages) + " " + std::to_string(pages) + "\n%%BeginPageSetup\nF setfont\n%%EndPageSetup\n";
    for (int l = 0; l < 60; ++l)
      page += "36 " + std::to_string(780 - 12 * l) + " moveto (The quick brown fox jumps over the lazy dog, line " +
              std::to_string(l) + ") show\n";
    page += "showpage\n%%PageTrailer\n";
    out.Put(page);
  }
  out.Put("%%Trailer\n%%Pages: " + std::to_string(pages) + "\n%%EOF\n");
  return out.Close() ? pages : -1;
}

// Counts `target` bytes with memchr, reading through blocks of `blockSize`.
int64_t MemchrScan(const std::string& path, char target, size_t blockSize) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<char> block(blockSize);
  int64_t hits = 0;
  ssize_t got = 0;
  while ((got = ::read(fd, block.data(), block.size())) > 0) {
    const char* p = block.data();
    const char* const end = p + got;
    while ((p = static_cast<const char*>(std::memchr(p, target, static_cast<size_t>(end - p)))) != nullptr) {
      ++hits;
      ++p;
    }
  }
  ::close(fd);
  return got < 0 ? -1 : hits;
}

double Seconds(const std::function<void()>& run) {
  const auto start = Clock::now();
  run();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The best of five runs of each, in seconds; taking turns spreads a change in
// the machine's load over both alike.
std::pair<double, double> BestSecondsInTurn(const std::function<void()>& first, const std::function<void()>& second) {
  double bestFirst = 1e30, bestSecond = 1e30;
  for (int i = 0; i < 5; ++i) {
    bestFirst = std::min(bestFirst, Seconds(first));
    bestSecond = std::min(bestSecond, Seconds(second));
  }
  return {bestFirst, bestSecond};
}

double MegabytesPerSecond(uintmax_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

double GigabytesPerSecond(uintmax_t bytes, double seconds) { return static_cast<double>(bytes) / 1e9 / seconds; }

// Ghostscript interprets the whole document on the null device; an EndPage
// procedure prints one line per page, which gives its own page count.
void RunGhostscript(const std::string& path, const std::string& dir, uintmax_t bytes) {
  const std::string outPath = dir + "/gs-pages.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {
      "gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=nullpage", "-c",
      "<< /EndPage { exch pop 2 ne dup { (counted page\\n) print flush } if } >> setpagedevice", "-f", path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "gs", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::printf("  ghostscript                : not available (%s)\n", std::strerror(spawned));
    return;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::ifstream in(outPath);
  int64_t pages = 0;
  for (std::string line; std::getline(in, line);) pages += line == "counted page";
  fs::remove(outPath);
  std::printf("  ghostscript (nullpage)     : %8.2f s  %8.1f MB/s  pages %lld  exit %d\n", seconds,
              MegabytesPerSecond(bytes, seconds), static_cast<long long>(pages),
              WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

struct Subject {
  const char* name;
  const char* file;
  int64_t (*write)(const std::string&, size_t);
  char scanByte;  // what the plain scan looks for
  const char* scanByteName;
  int32_t (*count)(const std::string&);
  bool ghostscript;
};

void Measure(const Subject& s, const std::string& dir, size_t bytes) {
  const std::string path = dir + "/" + s.file;
  const int64_t written = s.write(path, bytes);
  if (written < 0) {
    std::printf("%s: cannot write %s\n", s.name, path.c_str());
    return;
  }
  const uintmax_t size = fs::file_size(path);
  MemchrScan(path, s.scanByte, kMiB);  // brings the file into the page cache
  int32_t pages = 0;
  int64_t hits = 0;
  const auto [ours, reference] =
      BestSecondsInTurn([&] { pages = s.count(path); }, [&] { hits = MemchrScan(path, s.scanByte, kMiB); });
  std::printf("%s: %.1f MiB, %lld pages written\n", s.name, static_cast<double>(size) / kMiB,
              static_cast<long long>(written));
  std::printf("  counter                    : %8.4f s  %6.2f GB/s  pages %d\n", ours, GigabytesPerSecond(size, ours),
              pages);
  std::printf("  memchr, 1 MiB reads        : %8.4f s  %6.2f GB/s  hits %lld of %s\n", reference,
              GigabytesPerSecond(size, reference), static_cast<long long>(hits), s.scanByteName);
  std::printf("  counter / memchr           : %8.2f of memchr's throughput\n", reference / ours);
  if (s.ghostscript) RunGhostscript(path, dir, size);
  fs::remove(path);
}

}  // namespace

int main(int argc, char** argv) {
  const long megabytes = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 200;
  if (megabytes <= 0 || megabytes > 100000) {
    std::fprintf(stderr, "usage: page_count_bench [megabytes=200] [directory]\n");
    return 2;
  }
  std::string base = argc > 2 ? argv[2] : "/tmp";
  std::string pattern = base + "/vpas-page-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "page_count_bench: cannot create a directory under %s\n", base.c_str());
    return 1;
  }
  const std::string dir = pattern;
  const size_t bytes = static_cast<size_t>(megabytes) * kMiB;
  const Subject subjects[] = {
      {"PCL", "raster.pcl", WritePcl, '\x1b', "ESC", CountPclPages, false},
      {"Text with form feeds", "pages.txt", WriteText, '\f', "'\\f'", CountFormFeeds, false},
      {"DSC PostScript", "document.ps", WritePostScript, '%', "'%'", CountPostScriptPages, true},
  };
  for (const auto& s : subjects) Measure(s, dir, bytes);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
