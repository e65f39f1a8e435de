#pragma once
// Where the FFmpeg programs are found, for every program that starts them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarlo {

// "ffmpeg" / "ffprobe" (or any other tool name): the first of
//   1. the folder named by QUARLO_FFMPEG_DIR, or, when that is unset, by the
//      older spelling QUALRO_FFMPEG_DIR (a value that is not UTF-8 counts as
//      unset);
//   2. the folder of the running program's own executable;
// that holds an entry of that name, else the bare name, which the system
// looks up along PATH when the child starts. Never fails; nothing is cached.
std::string locate_tool(std::string_view tool);

// Where the program's own helper `program` may be, in order: beside the
// executable in `executable_dir`, then in ../lib/quarlo/ where the package
// installs the helpers.
std::vector<std::string> helper_program_candidates(const std::string& executable_dir, std::string_view program);

// The folder of the running program's executable; nullopt when the system
// does not say.
std::optional<std::string> own_executable_dir();

}  // namespace quarlo
