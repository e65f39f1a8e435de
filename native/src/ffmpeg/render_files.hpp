#pragma once
// The files around a render: the subtitle files the runner writes, the
// private folder for temporary subtitles, and what the runner needs to tell
// a file FFmpeg wrote from one that was there before.
#include <sys/stat.h>

#include <optional>
#include <string>

#include "base/result.hpp"

namespace quarlo {

// Writes `content` whole to `path` (created or truncated, 0666 before the
// umask), never through a symbolic link at `path`. Error text is {reason}.
Result<Unit> write_text_file(const std::string& path, const std::string& content);

// `output` with its extension replaced by ".srt" ("/a/clip.mp4" ->
// "/a/clip.srt"); ".srt" is appended when the name has no extension.
std::string subtitle_path_beside(const std::string& output);

// Creates an empty hidden file in the folder of `path`, named after it and
// keeping its extension (FFmpeg picks the muxer by it): "/a/clip.mp4" ->
// "/a/.clip.quarlo-1f2e3d4c5b6a.mp4". Never an existing file or a link.
// Error text is {reason}.
Result<std::string> hidden_file_beside(const std::string& path);

// The desktop program runs with umask 077 so the web view's storage stays
// private; it names the user's own umask here, and the files a render gives
// the user (the video, its subtitles) get the mode that umask would give.
// Unset (quarlo-cmd), files keep the mode they were made with.
void set_user_umask(mode_t mask);
// Gives `path` the user's usual mode for a new file, when one was set.
void apply_user_file_mode(const std::string& path);

// Enough of a file's identity to see whether it was replaced or written to.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool operator==(const FileIdentity& other) const;
};

// nullopt when nothing is at `path`. A symbolic link is identified itself,
// not its target.
std::optional<FileIdentity> identify_file(const std::string& path);

// A fresh ".ass" path in a folder only this process can enter (0700, made
// on first use in the system temporary directory). The file is not created.
Result<std::string> fresh_private_subtitle_path();

// Whether `path` lies directly in that private folder.
bool is_private_subtitle_path(const std::string& path);

}  // namespace quarlo
