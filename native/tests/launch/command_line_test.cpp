/*
 * Runs parse_command_line over a table of argument lists with a fixed working folder. Each row
 * checks the chosen action, the resolved file to open and the automation flag. A second test
 * checks that the help text names every option and variable, and that the version text is exactly
 * the release line.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launch/command_line.hpp"

namespace quarlo::launch {
namespace {

using Action = CommandLine::Action;

// Fixes the working folder, so a relative argument resolves under it: "clip.mp4" becomes
// "/home/u/videos/clip.mp4".
CommandLine parse(std::vector<std::string_view> args) { return parse_command_line(args, "/home/u/videos"); }

TEST(CommandLine, ActionsAndTheFileToOpen) {
  struct Case {
    std::vector<std::string_view> args;
    Action action;
    std::optional<std::string> open_path;
    bool automation;
  };
  // Order matters. A help flag after a file still wins, but an unknown option before --help
  // refuses. "--" makes the next word a file even when it starts with "-". A file URL is decoded
  // to a path unless it names another host.
  const std::vector<Case> cases = {
      {{}, Action::run, std::nullopt, false},
      {{"--automation"}, Action::run, std::nullopt, true},
      {{"clip.mp4"}, Action::run, "/home/u/videos/clip.mp4", false},
      {{"/tmp/a b.mov"}, Action::run, "/tmp/a b.mov", false},
      {{"file:///tmp/a%20b%C3%A9.mov"}, Action::run, "/tmp/a b\xC3\xA9.mov", false},
      {{"--", "-odd.mp4"}, Action::run, "/home/u/videos/-odd.mp4", false},
      {{"--help"}, Action::help, std::nullopt, false},
      {{"clip.mp4", "-h"}, Action::help, std::nullopt, false},
      {{"--version"}, Action::version, std::nullopt, false},
      {{"--frobnicate"}, Action::refuse, std::nullopt, false},
      {{"-x", "--help"}, Action::refuse, std::nullopt, false},
      {{"a.mp4", "b.mp4"}, Action::refuse, std::nullopt, false},
      {{"file://otherhost/a.mp4"}, Action::refuse, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto line = parse(c.args);
    std::string shown;
    // Joins the arguments into a trace label, so a failing row shows its input.
    for (auto arg : c.args) shown += std::string(arg) + " ";
    EXPECT_EQ(line.action, c.action) << shown;
    // open_path and automation are checked only for run; other actions leave them unchecked.
    if (c.action == Action::run) {
      EXPECT_EQ(line.open_path, c.open_path) << shown;
      EXPECT_EQ(line.automation, c.automation) << shown;
    }
    // A refusal must always carry a message for the user.
    if (c.action == Action::refuse) {
      EXPECT_FALSE(line.problem.empty()) << shown;
    }
  }
}

TEST(CommandLine, HelpNamesEveryOptionAndVersionTheRelease) {
  const std::string help = help_text("quarlo");
  for (const char* option : {"--help", "--version", "VIDEO", "QUARLO_BACKEND_URL", "QUARLO_LOCALCLOUD_PORT"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
  // The version text is "Quarlo ", then the QUARLO_VERSION macro, then a newline.
  EXPECT_EQ(version_text(), std::string("Quarlo ") + QUARLO_VERSION + "\n");
}

}  // namespace
}  // namespace quarlo::launch
