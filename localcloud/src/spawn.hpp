#pragma once
// Runs a program directly (no shell), one argument per string, feeding it
// bytes on standard input and collecting standard output and error. Every
// child can be given a time limit and a cancel flag; either ends it (its
// whole process group) and reaps it before the call returns.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace localcloud {

struct ProcessOutput {
  int exit_code = -1;  // -1 when it ended by a signal
  std::string out;
  std::string err;
  bool timed_out = false;  // killed because it passed its time limit
  bool cancelled = false;  // killed because the cancel flag was raised
  bool stopped = false;    // killed because the output sink asked to stop
  bool ok() const { return exit_code == 0 && !timed_out && !cancelled && !stopped; }
};

struct ProcessLimits {
  // Zero means no limit.
  std::chrono::milliseconds time_limit{0};
  // Raised by another thread (e.g. the client went away): the child is killed.
  const std::atomic<bool>* cancel = nullptr;
  // When set, standard output is handed over as it arrives instead of being
  // collected; answering false kills the child (enough has been read).
  std::function<bool(std::string_view)> on_output;
  // Standard error beyond this is dropped from the front (the end says why
  // a program failed).
  std::size_t max_error_bytes = 256u << 10;
};

// Fails only when the program cannot be started (e.g. not installed).
Result<ProcessOutput> run_process(const std::vector<std::string>& argv, const std::string& input = {},
                                  const ProcessLimits& limits = {});

// The FFmpeg programs: $QUARLO_FFMPEG / $QUARLO_FFPROBE when set (one program
// named outright), else found as the desktop program finds them:
// $QUARLO_FFMPEG_DIR (or $QUALRO_FFMPEG_DIR), beside this executable, PATH.
std::string ffmpeg_program();
std::string ffprobe_program();

}  // namespace localcloud
