#pragma once
// Runs a program directly (no shell), one argument per string, feeding it
// bytes on standard input and collecting standard output and error.
#include <string>
#include <vector>

#include "result.hpp"

namespace localcloud {

struct ProcessOutput {
  int exit_code = -1;  // -1 when it ended by a signal
  std::string out;
  std::string err;
};

// Fails only when the program cannot be started (e.g. not installed).
Result<ProcessOutput> run_process(const std::vector<std::string>& argv, const std::string& input = {});

// The FFmpeg programs: $QUARLO_FFMPEG / $QUARLO_FFPROBE when set, else found on PATH.
std::string ffmpeg_program();
std::string ffprobe_program();

}  // namespace localcloud
