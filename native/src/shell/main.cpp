// Start-up: process set-up, shared state, dispatcher, the fixed configuration,
// then the window and its event loop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/random_token.hpp"
#include "bridge/bridge_router.hpp"
#include "bridge/command_registry.hpp"
#include "bridge/settings.hpp"
#include "ffmpeg/render_files.hpp"
#include "launch/command_line.hpp"
#include "launch/startup.hpp"
#include "launch/startup_log.hpp"
#include "shell/application.hpp"
#include "shell/window_icon.hpp"

namespace {

[[noreturn]] void fail_start(std::string_view description) {
  std::fprintf(stderr, "error while running Quarlo: %.*s\n", static_cast<int>(description.size()), description.data());
  std::fflush(stderr);
  std::abort();
}

// A closed standard stream would let the next opened file take its number,
// and a stray write would land in that file.
void open_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", O_RDWR);
    if (opened < 0) fail_start("could not open /dev/null");
    if (opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

// Fixed data: identity, window and grants are constants; only the icon
// pixels are filled in.
quarlo::shell::ApplicationConfiguration build_configuration() {
  quarlo::shell::ApplicationConfiguration configuration;
  configuration.icon_rgba = quarlo::shell::kWindowIconPixels;
  configuration.icon_size = quarlo::shell::kWindowIconSize;
  return configuration;
}

}  // namespace

int main(int argc, char** argv) {
  quarlo::launch::startup_mark("main");
  open_closed_standard_streams();
  // Writing to a child that has gone away must fail with EPIPE, not end the program.
  std::signal(SIGPIPE, SIG_IGN);

  const auto command_line = quarlo::launch::parse_command_line(std::vector<std::string_view>(argv + 1, argv + argc),
                                                               quarlo::launch::working_directory());
  switch (command_line.action) {
    case quarlo::launch::CommandLine::Action::help:
      std::fputs(quarlo::launch::help_text("quarlo").c_str(), stdout);
      return 0;
    case quarlo::launch::CommandLine::Action::version:
      std::fputs(quarlo::launch::version_text().c_str(), stdout);
      return 0;
    case quarlo::launch::CommandLine::Action::refuse:
      std::fprintf(stderr, "quarlo: %s\n\n%s", command_line.problem.c_str(), quarlo::launch::help_text("quarlo").c_str());
      return 2;
    case quarlo::launch::CommandLine::Action::run:
      break;
  }

  // The web view paints with the CPU unless the user chose otherwise: GPU
  // painting costs about a third of the whole program's memory, and a page
  // of panels and one video gains nothing from it. Set before any thread
  // starts and before the web context exists.
  setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", /*overwrite=*/0);
  // For the same reason the player's video frames stay in ordinary memory:
  // the GL video sink keeps a GL context and its frame textures in the web
  // process, about a sixth of the program's memory idle and a fifth while
  // playing, for frames the CPU paints anyway.
  setenv("WEBKIT_GST_DISABLE_GL_SINK", "1", /*overwrite=*/0);

  // Everything the program and its children create is owner-only unless
  // made otherwise: the web view's storage holds the session's tokens, and
  // its processes take this mask when they start. The user's own mask still
  // decides the mode of the videos and subtitles a render gives them.
  quarlo::set_user_umask(::umask(077));

  quarlo::shell::RunOptions options;
  options.automation = command_line.automation;
  options.invocation_key = quarlo::random_token();
  // The settings (and the local cloud, when it is to be used) are made ready
  // on a thread while the toolkit starts; the page needs them only when it
  // loads. That thread reads the environment: change it before this point.
  quarlo::launch::Startup startup(command_line.open_path);
  options.page_settings = [&startup] { return startup.page_settings(); };
  options.service_check = [&startup] { return startup.service_check(); };
  options.on_services_moved = [&startup](std::function<void()> moved) { startup.on_services_moved(std::move(moved)); };

  static quarlo::RenderState render_state;  // one for the whole run, shared with render workers
  const auto configuration = build_configuration();

  if (auto result = quarlo::shell::run_application(configuration, options, render_state); !result) {
    fail_start(result.error());
  }
  return 0;
}
