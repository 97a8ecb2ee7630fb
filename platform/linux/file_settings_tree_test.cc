// Tests of the settings tree file: persistence, changes by other processes, damaged files and failed writes.
#include "platform/linux/file_settings_tree.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <thread>

#include "tests/support/temp_dir.h"

namespace vpas::platform {
namespace {

namespace fs = std::filesystem;
using vpas::testing::ReadFileText;
using vpas::testing::WriteFileText;

class FileSettingsTreeTest : public ::testing::Test {
 protected:
  std::unique_ptr<FileSettingsTree> OpenTree() {
    std::string error;
    auto tree = FileSettingsTree::Open(path_, error);
    EXPECT_NE(tree, nullptr) << error;
    return tree;
  }
  void SetFileText(const std::string& text) const {
    // written beside and renamed, as any writer of the file does, so the version changes
    std::string temp = path_ + ".edit";
    WriteFileText(temp, text);
    fs::rename(temp, path_);
  }
  std::set<std::string> DirEntries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) names.insert(entry.path().filename().string());
    return names;
  }
  static std::string ReadString(SettingsTree& tree, std::string_view key, std::string_view name) {
    auto value = tree.ReadValue(key, name);
    if (!value || !std::holds_alternative<std::string>(*value)) return "<none>";
    return std::get<std::string>(*value);
  }

  vpas::testing::TempDir dir_{"settings"};
  std::string path_ = dir_ / "settings.reg";
};

TEST_F(FileSettingsTreeTest, AMissingFileIsANewTreeWrittenOnlyOnTheFirstChange) {
  auto tree = OpenTree();
  ASSERT_NE(tree, nullptr);
  EXPECT_TRUE(tree->KeyExists("Software"));
  EXPECT_EQ(tree->SubKeyNames(""), std::vector<std::string>{"Software"});
  EXPECT_FALSE(fs::exists(path_));

  ASSERT_TRUE(tree->WriteValue("Software\\VexlorPrintAdmin4.0\\Host", "Host", std::string("smtp.example.org")));
  EXPECT_EQ(ReadFileText(path_),
            "; Vexlor Print Admin settings tree\n"
            "[Software\\VexlorPrintAdmin4.0\\Host]\n"
            "\"Host\"=\"smtp.example.org\"\n");
  // a new file holds password hashes, so only its owner may read it
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileSettingsTreeTest, AwkwardValuesRoundTripThroughTheFile) {
  const std::string awkward[] = {std::string("a\0b\xFF", 4), "quote \" back \\ slash", "line\nbreak\r\n",
                                 std::string(300, '\x01')};
  {
    auto tree = OpenTree();
    for (size_t i = 0; i < std::size(awkward); ++i) {
      ASSERT_TRUE(tree->WriteValue("Software\\Name with spaces", "value " + std::to_string(i), awkward[i]));
    }
  }
  auto reopened = OpenTree();
  for (size_t i = 0; i < std::size(awkward); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ReadString(*reopened, "software\\NAME WITH SPACES", "Value " + std::to_string(i)), awkward[i]);
  }
}

TEST_F(FileSettingsTreeTest, AChangeByAnotherInstanceIsSeenWithoutReopening) {
  auto server = OpenTree();
  auto tool = OpenTree();  // stands for `vpas --setting` in another process
  ASSERT_TRUE(server->WriteValue("Software\\P\\Port", "Port", int32_t{25}));
  EXPECT_EQ(std::get<int32_t>(*tool->ReadValue("Software\\P\\Port", "Port")), 25);

  ASSERT_TRUE(tool->WriteValue("Software\\P\\Host", "Host", std::string("mail")));
  EXPECT_EQ(ReadString(*server, "Software\\P\\Host", "Host"), "mail");

  // a change made on a stale view must not undo the other instance's change
  ASSERT_TRUE(tool->DeleteValue("Software\\P\\Port", "Port"));
  ASSERT_TRUE(server->WriteValue("Software\\P\\Other", "Other", int32_t{1}));
  auto fresh = OpenTree();
  EXPECT_FALSE(fresh->ReadValue("Software\\P\\Port", "Port").has_value());
  EXPECT_EQ(ReadString(*fresh, "Software\\P\\Host", "Host"), "mail");
}

TEST_F(FileSettingsTreeTest, ConcurrentWritersInTwoInstancesLoseNothing) {
  auto first = OpenTree();
  auto second = OpenTree();
  constexpr int kWrites = 40;
  auto writer = [](FileSettingsTree* tree, const std::string& prefix) {
    for (int i = 0; i < kWrites; ++i) {
      EXPECT_TRUE(tree->WriteValue("Software\\Load", prefix + std::to_string(i), int32_t{i}));
    }
  };
  std::thread a(writer, first.get(), "a");
  std::thread b(writer, second.get(), "b");
  a.join();
  b.join();
  auto check = OpenTree();
  EXPECT_EQ(check->ValueNames("Software\\Load").size(), 2u * kWrites);
}

TEST_F(FileSettingsTreeTest, ADamagedFileIsRefusedWithItsLineAndLeftAlone) {
  const std::string damaged = "; hand edited\n[Software\\A]\n\"Host\"=\"unterminated\n";
  SetFileText(damaged);
  std::string error;
  EXPECT_EQ(FileSettingsTree::Open(path_, error), nullptr);
  EXPECT_EQ(error, path_ + ":3: unterminated quoted text");
  EXPECT_EQ(ReadFileText(path_), damaged);
  EXPECT_EQ(DirEntries(), std::set<std::string>{"settings.reg"});
}

TEST_F(FileSettingsTreeTest, DamageFoundOnReloadKeepsTheLastGoodTreeAndRefusesChanges) {
  auto tree = OpenTree();
  ASSERT_TRUE(tree->WriteValue("Software\\A", "Host", std::string("good")));
  const std::string damaged = "[Software\\A]\n\"Host\"=good\n";
  SetFileText(damaged);

  EXPECT_EQ(ReadString(*tree, "Software\\A", "Host"), "good");
  EXPECT_TRUE(tree->Damaged());
  EXPECT_NE(tree->LastError().find(path_ + ":2: "), std::string::npos) << tree->LastError();
  EXPECT_FALSE(tree->WriteValue("Software\\A", "Host", std::string("new")));
  EXPECT_FALSE(tree->CreateKey("Software\\B"));
  EXPECT_FALSE(tree->DeleteKey("Software\\A"));
  EXPECT_EQ(ReadFileText(path_), damaged);

  // once mended, the file is read again and changes work
  SetFileText("[Software\\A]\n\"Host\"=\"mended\"\n");
  EXPECT_EQ(ReadString(*tree, "Software\\A", "Host"), "mended");
  EXPECT_FALSE(tree->Damaged());
  EXPECT_EQ(tree->LastError(), "");
  EXPECT_TRUE(tree->WriteValue("Software\\A", "Host", std::string("new")));
}

TEST_F(FileSettingsTreeTest, ARemovedFileReadsAsANewTree) {
  auto tree = OpenTree();
  ASSERT_TRUE(tree->WriteValue("Software\\A", "x", int32_t{1}));
  fs::remove(path_);
  EXPECT_FALSE(tree->KeyExists("Software\\A"));
  EXPECT_TRUE(tree->KeyExists("Software"));
}

// Makes the data directory unwritable for this process, also when the tests run as root.
class UnwritableDirectory {
 public:
  explicit UnwritableDirectory(const fs::path& dir) : dir_(dir) {
    ::chmod(dir_.c_str(), 0555);
    if (::geteuid() == 0) switchedUser_ = ::seteuid(65534) == 0;
  }
  ~UnwritableDirectory() {
    if (switchedUser_ && ::seteuid(0) != 0) std::abort();
    ::chmod(dir_.c_str(), 0700);
  }

 private:
  fs::path dir_;
  bool switchedUser_ = false;
};

TEST_F(FileSettingsTreeTest, AnUnwritableDirectoryFailsTheWriteAndKeepsTheOldFile) {
  auto tree = OpenTree();
  ASSERT_TRUE(tree->WriteValue("Software\\A", "Host", std::string("old")));
  const std::string before = ReadFileText(path_);
  {
    UnwritableDirectory guard(dir_.path());
    EXPECT_FALSE(tree->WriteValue("Software\\A", "Host", std::string("new")));
    EXPECT_NE(tree->LastError(), "");
    EXPECT_EQ(ReadString(*tree, "Software\\A", "Host"), "old");
  }
  EXPECT_EQ(ReadFileText(path_), before);
  EXPECT_EQ(DirEntries(), (std::set<std::string>{"settings.reg", "settings.reg.lock"}));
  EXPECT_TRUE(tree->WriteValue("Software\\A", "Host", std::string("new")));
}

TEST_F(FileSettingsTreeTest, AFullDiskFailsTheWriteAndKeepsTheOldFile) {
  auto tree = OpenTree();
  ASSERT_TRUE(tree->WriteValue("Software\\A", "Host", std::string("old")));
  const std::string before = ReadFileText(path_);
  {
    // a file size limit makes write() fail as a full disk does (EFBIG instead of ENOSPC)
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    bool written = tree->WriteValue("Software\\A", "Big", std::string(100000, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_FALSE(written);
  }
  EXPECT_NE(tree->LastError(), "");
  EXPECT_EQ(ReadFileText(path_), before);
  EXPECT_FALSE(tree->ReadValue("Software\\A", "Big").has_value());
  EXPECT_EQ(DirEntries(), (std::set<std::string>{"settings.reg", "settings.reg.lock"}));
}

TEST_F(FileSettingsTreeTest, ANewVersionKeepsTheFilePermissions) {
  auto tree = OpenTree();
  ASSERT_TRUE(tree->WriteValue("Software\\A", "x", int32_t{1}));
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  ASSERT_TRUE(tree->WriteValue("Software\\A", "x", int32_t{2}));
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(FileSettingsTreeTest, ChangesThatChangeNothingDoNotRewriteTheFile) {
  auto tree = OpenTree();
  ASSERT_TRUE(tree->WriteValue("Software\\A", "x", int32_t{1}));
  struct stat before;
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);
  EXPECT_TRUE(tree->WriteValue("software\\a", "X", int32_t{1}));
  EXPECT_TRUE(tree->CreateKey("Software\\A"));
  EXPECT_FALSE(tree->DeleteValue("Software\\A", "missing"));
  struct stat after;
  ASSERT_EQ(::stat(path_.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

}  // namespace
}  // namespace vpas::platform
