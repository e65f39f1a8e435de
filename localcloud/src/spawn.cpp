#include "spawn.hpp"

#include <csignal>
#include <cstdlib>

#include "base/process.hpp"
#include "base/tool_lookup.hpp"

namespace localcloud {

Result<ProcessOutput> run_process(const std::vector<std::string>& argv, const std::string& input,
                                  const ProcessLimits& limits) {
  if (argv.empty()) return fail("no program given");
  // A child that stops reading early must not kill this process.
  static const bool sigpipe_ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipe_ignored;
  // Its own process group, so a limit also ends whatever it started.
  const quarlo::SpawnOptions streams{quarlo::Stdio::Pipe, quarlo::Stdio::Pipe, quarlo::Stdio::Pipe,
                                     quarlo::ProcessGroup::Own};
  quarlo::CaptureOptions options;
  options.input = input;
  if (limits.time_limit.count() > 0) options.time_limit = limits.time_limit;
  options.on_output = limits.on_output;
  options.cancel = limits.cancel;
  options.err_limit = limits.max_error_bytes;
  auto run = quarlo::run_and_capture(argv[0], {argv.begin() + 1, argv.end()}, streams, options);
  if (!run) return fail("cannot start " + argv[0] + ": " + run.error());
  ProcessOutput output;
  output.exit_code = run->status.exited ? run->status.code : -1;
  output.out = std::move(run->out);
  output.err = std::move(run->err);
  output.timed_out = run->timed_out;
  output.cancelled = run->cancelled;
  output.stopped = run->stopped;
  return output;
}

namespace {

// One program named outright (tests point these at scripted stand-ins),
// else the shared lookup.
std::string program_for(const char* variable, const char* tool) {
  const char* named = std::getenv(variable);
  return named != nullptr && *named != '\0' ? std::string(named) : quarlo::locate_tool(tool);
}

}  // namespace

std::string ffmpeg_program() { return program_for("QUARLO_FFMPEG", "ffmpeg"); }
std::string ffprobe_program() { return program_for("QUARLO_FFPROBE", "ffprobe"); }

}  // namespace localcloud
