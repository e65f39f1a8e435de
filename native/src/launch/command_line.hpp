#pragma once
// The program's command line: a video to open, --help, --version, and the
// flag the end-to-end tests use to drive the window.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarlo::launch {

struct CommandLine {
  enum class Action { run, help, version, refuse };
  Action action = Action::run;
  bool automation = false;
  std::optional<std::string> open_path;  // absolute
  std::string problem;                   // refuse: what was wrong
};

// `working_dir` makes a relative file name absolute.
CommandLine parse_command_line(const std::vector<std::string_view>& args, const std::string& working_dir);

std::string help_text(std::string_view program);
std::string version_text();

}  // namespace quarlo::launch
