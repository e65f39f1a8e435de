// The web view's folders end owner-only, whatever the umask and whatever an
// earlier run left in them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "launch/private_storage.hpp"

namespace quarlo::launch {
namespace {

// Reads the permission bits, including setuid, setgid and sticky, with lstat. For a symlink this
// gives the link's own mode, not its target's.
mode_t mode_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(PrivateStorage, FoldersBecome0700AndFiles0600WhateverTheUmask) {
  std::string pattern = (std::filesystem::temp_directory_path() / "quarlo-private-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string root = pattern;
  // Under umask 022 new folders would get 0755 and files 0644. The test expects owner-only anyway.
  const mode_t saved = ::umask(022);
  // An earlier run's storage, made under a lax umask.
  const std::string data = root + "/share/quarlo";
  std::filesystem::create_directories(data + "/localstorage");
  std::ofstream(data + "/localstorage/quarlo_localhost_0.localstorage") << "tokens";
  ::chmod((data + "/localstorage/quarlo_localhost_0.localstorage").c_str(), 0644);
  const std::string outside = root + "/outside";
  std::ofstream(outside) << "not ours to change";
  ::chmod(outside.c_str(), 0644);
  // A symlink inside the tree pointing outside it. make_private_tree must not change the target's
  // mode.
  std::filesystem::create_symlink(outside, data + "/link");

  ASSERT_TRUE(make_private_tree(data).ok());
  // A path that does not exist yet is created owner-only.
  ASSERT_TRUE(make_private_tree(root + "/cache/quarlo").ok());  // made new
  ::umask(saved);

  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data + "/localstorage"), 0700u);
  EXPECT_EQ(mode_of(data + "/localstorage/quarlo_localhost_0.localstorage"), 0600u);
  EXPECT_EQ(mode_of(root + "/cache/quarlo"), 0700u);
  EXPECT_EQ(mode_of(outside), 0644u) << "a link's target is left alone";
  std::ofstream(root + "/file") << "x";
  // A regular file where the folder should be makes make_private_tree fail.
  EXPECT_FALSE(make_private_tree(root + "/file").ok()) << "a file where the folder goes";
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace quarlo::launch
