#pragma once
// What keeps a media command from hanging: a path that is not a regular
// file (a FIFO, a device, a folder) is refused before any tool opens it, and
// every child runs under a time limit in a process group of its own, so
// stopping it stops whatever it started.
#include <chrono>
#include <optional>
#include <string>

namespace quarlo {

// "not a regular file: {path}" for a FIFO, device, socket or folder (links
// are followed); none for a regular file or a path that does not exist
// (the tool then says so in its own words).
std::optional<std::string> non_regular_file_error(const std::string& path);

// What a file's size and modification time were at one moment.
struct FileStamp {
  long long size = -1;
  long long modified_ns = -1;
  bool operator==(const FileStamp&) const = default;
};

// None for a path that cannot be read.
std::optional<FileStamp> stamp_of(const std::string& path);

// "still being written: {path}" when the file changed since `before` was
// taken or, if it was written to in the last seconds, changes within half a
// second of it: a recording, download or copy in progress. Such a file probes
// as 0 s long, unreadable, or shorter than it will be.
std::optional<std::string> still_being_written_error(const std::string& path, const FileStamp& before,
                                                     std::chrono::steady_clock::time_point taken_at);

// Probing reads only the head of a file.
inline constexpr std::chrono::seconds kProbeLimit{30};

// For a child that decodes all of `path`: a minute plus four times the
// length import_media found, or half an hour for a file it did not probe.
std::chrono::milliseconds whole_file_limit(const std::string& path);

// "{tool} stopped: it ran longer than {N} s"
std::string ran_too_long(const std::string& tool, std::chrono::milliseconds limit);

}  // namespace quarlo
