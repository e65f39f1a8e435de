/*
 * Tests temp_root and TempFolder against TMPDIR, using a fixture that builds a scratch area under
 * /tmp holding a real folder and a plain file, and TmpdirOverride, which sets TMPDIR for one scope
 * and restores it when destroyed. The root follows TMPDIR only when it names an existing folder,
 * otherwise it is /tmp. Each created folder is private and prefixed, is removed with everything
 * inside when its owner goes or on remove(), and carries its ownership through a move. A folder
 * that cannot be made yields an error with a code.
 */
#include "base/temp_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace quarlo {
namespace {

namespace fs = std::filesystem;

// Sets TMPDIR for one test and puts the old value back.
class TmpdirOverride {
 public:
  explicit TmpdirOverride(const std::optional<std::string>& value) {
    // The old value is captured before anything changes, so the destructor can put back either
    // that value or the unset state.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    if (value) {
      ::setenv("TMPDIR", value->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ~TmpdirOverride() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // Copying is deleted so that exactly one object restores TMPDIR; a copy would restore it a
  // second time, possibly after a later override.
  TmpdirOverride(const TmpdirOverride&) = delete;
  TmpdirOverride& operator=(const TmpdirOverride&) = delete;

 private:
  std::optional<std::string> old_;
};

class TempFolderTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running side by side from sharing one
    // scratch folder.
    scratch_ = fs::path("/tmp") / ("quarlo-temp-folder-test-" + std::to_string(::getpid()));
    fs::create_directories(scratch_ / "chosen");
    std::ofstream(scratch_ / "a-file") << "not a folder";
  }
  void TearDown() override { fs::remove_all(scratch_); }
  fs::path scratch_;
};

TEST_F(TempFolderTest, RootFollowsTmpdirOnlyWhenItNamesAFolder) {
  const std::string chosen = (scratch_ / "chosen").string();
  const struct {
    const char* what;
    std::optional<std::string> tmpdir;
    std::string root;
  } cases[] = {
      {"set to a folder", chosen, chosen},
      {"set with a trailing slash", chosen + "/", chosen},
      {"unset", std::nullopt, "/tmp"},
      {"empty", "", "/tmp"},
      {"a file, not a folder", (scratch_ / "a-file").string(), "/tmp"},
      {"a folder that does not exist", (scratch_ / "gone").string(), "/tmp"},
  };
  for (const auto& c : cases) {
    // The override lives for one loop pass only, so TMPDIR is restored before the next case sets
    // its own value.
    const TmpdirOverride tmpdir(c.tmpdir);
    EXPECT_EQ(temp_root(), c.root) << c.what;
    auto folder = TempFolder::create("quarlo-test");
    ASSERT_TRUE(folder) << c.what << ": " << folder.error();
    EXPECT_EQ(fs::path(folder->path()).parent_path().string(), c.root) << c.what;
    EXPECT_TRUE(fs::path(folder->path()).filename().string().starts_with("quarlo-test-")) << folder->path();
    struct stat info {};
    ASSERT_EQ(::stat(folder->path().c_str(), &info), 0) << c.what;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << c.what;
    // Only the permission bits are compared: read, write and search for the owner, nothing for
    // group or others.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << c.what;
  }
}

TEST_F(TempFolderTest, GoesWithEverythingInItAndMovesItsOwnership) {
  const TmpdirOverride tmpdir((scratch_ / "chosen").string());
  std::string path;
  {
    auto made = TempFolder::create("quarlo-test");
    ASSERT_TRUE(made) << made.error();
    TempFolder folder = std::move(made).value();
    path = folder.path();
    std::ofstream(folder.file("inside.txt")) << "text";
    fs::create_directories(fs::path(folder.file("nested")) / "deeper");
    TempFolder moved = std::move(folder);
    // An empty path marks the moved-from folder as owning nothing, so its destructor leaves the
    // folder for moved to remove.
    EXPECT_TRUE(folder.path().empty());  // NOLINT(bugprone-use-after-move): the moved-from folder owns nothing
    EXPECT_EQ(moved.path(), path);
    EXPECT_TRUE(fs::exists(moved.file("inside.txt")));
  }
  // Leaving the block destroyed moved, which must delete the folder together with the file and the
  // nested folders in it.
  EXPECT_FALSE(fs::exists(path));

  auto early = TempFolder::create("quarlo-test");
  ASSERT_TRUE(early) << early.error();
  const std::string early_path = early->path();
  // remove() deletes before destruction and clears path(), so the later destructor has nothing
  // left to remove.
  early->remove();
  EXPECT_FALSE(fs::exists(early_path));
  EXPECT_TRUE(early->path().empty());
}

TEST(TempFolder, AFolderThatCannotBeMadeIsAnErrorWithItsCode) {
  // sysfs takes no new folders, not even from root (CI runs as root).
  const TmpdirOverride tmpdir("/sys");
  auto folder = TempFolder::create("quarlo-test");
  ASSERT_FALSE(folder);
  // The failure must carry the code not_permitted, not only a message.
  EXPECT_EQ(folder.error_code(), "not_permitted") << folder.error();
}

}  // namespace
}  // namespace quarlo
