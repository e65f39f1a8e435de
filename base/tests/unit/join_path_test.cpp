/*
 * Checks that join_path puts exactly one slash between folder and name: a trailing slash on the
 * folder is not doubled, and an empty folder yields the name alone.
 */
#include "base/join_path.hpp"

#include <gtest/gtest.h>

namespace quarlo {
namespace {

TEST(JoinPath, OneSlashBetweenFolderAndName) {
  const struct {
    const char* folder;
    const char* name;
    const char* joined;
  } cases[] = {
      {"/tmp", "a.mp3", "/tmp/a.mp3"},
      {"/tmp/", "a.mp3", "/tmp/a.mp3"},
      {"/", "a.mp3", "/a.mp3"},
      {"", "ffmpeg", "ffmpeg"},
      {"relative", "x", "relative/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_path(c.folder, c.name), c.joined) << c.folder << " + " << c.name;
}

}  // namespace
}  // namespace quarlo
