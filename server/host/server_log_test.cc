// The server log on disk: lines written through as they come, once each across saves, and files it cannot write.
#include "server/host/server_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vpas::host {
namespace {

using ::testing::ElementsAre;
using vpas::testing::ReadFileText;
using vpas::testing::WriteFileText;

class ServerLogTest : public ::testing::Test {
 protected:
  std::string FileText() { return ReadFileText(path_); }

  vpas::testing::TempDir dir_{"serverlog"};
  std::string path_ = dir_ / "vpas.log";
};

// What a kill -9 leaves is the file as it is after each append: no save point in between.
TEST_F(ServerLogTest, LinesReachTheFileWhenAppendedWithoutASave) {
  WriteFileText(path_, "earlier run\n");
  ServerLog log(path_);
  log.AppendLog("started");
  // before the file is read a line has no place in it yet
  EXPECT_EQ(FileText(), "earlier run\n");

  std::string error;
  ASSERT_TRUE(log.Load(error)) << error;
  EXPECT_EQ(FileText(), "earlier run\nstarted\n");
  log.AppendLog("job 1");
  EXPECT_EQ(FileText(), "earlier run\nstarted\njob 1\n");
  log.AppendLog("job 2");
  EXPECT_EQ(FileText(), "earlier run\nstarted\njob 1\njob 2\n");
  EXPECT_THAT(log.Lines(), ElementsAre("earlier run", "started", "job 1", "job 2"));
}

TEST_F(ServerLogTest, AppendsAfterEachSaveGoToTheNewFileOnce) {
  ServerLog log(path_);
  log.AppendLog("before load");
  std::string error;
  ASSERT_TRUE(log.Load(error)) << error;
  ASSERT_TRUE(log.SaveLog(error)) << error;
  log.AppendLog("a");
  ASSERT_TRUE(log.SaveLog(error)) << error;
  // the save renamed a new file into place; this line must reach that one, not the replaced one
  log.AppendLog("b");
  EXPECT_EQ(FileText(), "before load\na\nb\n");
  ASSERT_TRUE(log.SaveLog(error)) << error;
  log.AppendLog("c");
  EXPECT_EQ(FileText(), "before load\na\nb\nc\n");
  EXPECT_THAT(log.Lines(), ElementsAre("before load", "a", "b", "c"));
}

TEST_F(ServerLogTest, FilesOfEarlierRunsKeepTheirLinesApart) {
  const struct {
    const char* what;
    std::string before;
    std::vector<std::string> lines;
  } cases[] = {
      {"no file", "", {"new 1", "new 2"}},
      {"empty file", "", {"new 1", "new 2"}},
      {"whole lines", "old\n", {"old", "new 1", "new 2"}},
      {"Windows line ends", "old 1\r\nold 2\r\n", {"old 1", "old 2", "new 1", "new 2"}},
      {"last line cut short", "old\npart", {"old", "part", "new 1", "new 2"}},
      {"empty lines", "\n\n", {"", "", "new 1", "new 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(path_);
    if (std::string(c.what) != "no file") WriteFileText(path_, c.before);
    {
      ServerLog log(path_);
      log.AppendLog("new 1");
      std::string error;
      ASSERT_TRUE(log.Load(error)) << error;
      log.AppendLog("new 2");
      EXPECT_EQ(log.Lines(), c.lines);
    }
    // a later start reads back what this one left without a save
    ServerLog next(path_);
    std::string error;
    ASSERT_TRUE(next.Load(error)) << error;
    EXPECT_EQ(next.Lines(), c.lines);
  }
}

TEST_F(ServerLogTest, AFileThatCannotBeWrittenLosesNoLineFromMemory) {
  WriteFileText(dir_ / "plain", "not a folder\n");
  std::filesystem::create_directory(dir_ / "folder");
  const struct {
    const char* what;
    std::string path;
    bool loads;
  } cases[] = {
      {"inside a plain file", dir_ / "plain/vpas.log", false},
      {"a folder in its place", dir_ / "folder", false},
      {"missing folder", dir_ / "missing/vpas.log", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerLog log(c.path);
    EXPECT_NO_THROW(log.AppendLog("one"));
    std::string error;
    bool loaded = !c.loads;
    EXPECT_NO_THROW(loaded = log.Load(error));
    EXPECT_EQ(loaded, c.loads) << error;
    EXPECT_NO_THROW(log.AppendLog("two"));
    error.clear();
    EXPECT_FALSE(log.SaveLog(error));
    EXPECT_FALSE(error.empty());
    EXPECT_NO_THROW(log.AppendLog("three"));
    EXPECT_THAT(log.Lines(), ElementsAre("one", "two", "three"));
  }
  EXPECT_EQ(ReadFileText(dir_ / "plain"), "not a folder\n");
}

}  // namespace
}  // namespace vpas::host
