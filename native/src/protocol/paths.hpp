#pragma once
// What a command accepts as a file path. FFmpeg and FFprobe read a leading
// "-" as an option and "name:" as a protocol (http:, concat:, pipe:), and a
// NUL would silently cut the path short: an absolute path has none of these
// problems, so that is what every path argument must be.
#include <optional>
#include <string>
#include <string_view>

namespace quarlo {

// nullopt for an absolute path without NUL; otherwise what is wrong with it,
// worded to follow "invalid args `key` for command `name`: ".
std::optional<std::string> file_path_problem(std::string_view path);

}  // namespace quarlo
