/*
 * Turns the program's arguments into one CommandLine, reading them left to right and stopping at
 * the first that decides the outcome (help, version or a refusal). File arguments may be plain
 * paths or local file: URIs; both end up absolute, joined onto the given working folder when
 * relative. Also builds the texts printed for --help and --version.
 */
#include "launch/command_line.hpp"

namespace quarlo::launch {
namespace {

// Gives -1 for anything that is not a hex digit, so callers can check both digits of an escape
// before decoding it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "/home/a/My%20clip.mp4" (what follows "file://") → the path; "" for another host.
std::string local_path_of_file_uri(std::string_view rest) {
  // Removing 9 characters drops "localhost" and keeps its slash, so "localhost/home/a" becomes
  // "/home/a"; any other host name leaves no leading slash and the input is refused.
  if (rest.rfind("localhost/", 0) == 0) rest.remove_prefix(9);
  if (rest.empty() || rest.front() != '/') return "";
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // Only a full escape is decoded: "%20" gives 2*16+0 = 32, a space, while a bad or cut-off one
    // such as "%zz" or a trailing "%2" is copied as it stands.
    if (rest[i] == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 && hex_value(rest[i + 2]) >= 0) {
      path.push_back(static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2])));
      i += 2;
    } else {
      path.push_back(rest[i]);
    }
  }
  return path;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string_view>& args, const std::string& working_dir) {
  CommandLine line;
  // After "--" every argument is a file name, even one that starts with '-'.
  bool options_end = false;
  for (const std::string_view arg : args) {
    if (!options_end && arg == "--") {
      options_end = true;
    } else if (!options_end && (arg == "--help" || arg == "-h")) {
      // Help and version win at once, but only when no earlier argument already caused a refusal.
      line.action = CommandLine::Action::help;
      return line;
    } else if (!options_end && (arg == "--version" || arg == "-V")) {
      line.action = CommandLine::Action::version;
      return line;
    } else if (!options_end && arg == "--automation") {
      line.automation = true;
    } else if (!options_end && arg.size() > 1 && arg.front() == '-') {
      line.action = CommandLine::Action::refuse;
      line.problem = "unknown option " + std::string(arg);
      return line;
    } else if (line.open_path) {
      line.action = CommandLine::Action::refuse;
      line.problem = "Quarlo opens one video at a time";
      return line;
    } else if (arg.empty()) {
      line.action = CommandLine::Action::refuse;
      line.problem = "the file name is empty";
      return line;
    } else {
      // A desktop launcher may hand over a file: URI instead of a path.
      std::string path(arg);
      if (path.rfind("file://", 0) == 0) path = local_path_of_file_uri(path.substr(7));
      if (path.empty()) {
        line.action = CommandLine::Action::refuse;
        line.problem = "not a local file: " + std::string(arg);
        return line;
      }
      // The slash is added only when missing: "/home/a" with "clip.mp4" gives "/home/a/clip.mp4",
      // and "/" gives "/clip.mp4".
      if (path.front() != '/') path = working_dir + (working_dir.ends_with('/') ? "" : "/") + path;
      line.open_path = std::move(path);
    }
  }
  return line;
}

std::string help_text(std::string_view program) {
  return "Usage: " + std::string(program) +
         " [OPTION]... [VIDEO]\n"
         "Quarlo — local AI video editor.\n"
         "\n"
         "Opens the editor; a VIDEO given here is imported once you are signed in.\n"
         "\n"
         "  -h, --help       show this help and exit\n"
         "  -V, --version    show the version and exit\n"
         "\n"
         "Services: with none of QUARLO_BACKEND_URL, QUARLO_BACKEND_PUBLIC_KEY and\n"
         "QUARLO_SERVICE_BASE_URL set (in the environment or in\n"
         "$XDG_CONFIG_HOME/quarlo/settings.json), Quarlo starts its own local services,\n"
         "quarlo-localcloud, with the data in $XDG_DATA_HOME/quarlo-localcloud.\n"
         "QUARLO_LOCALCLOUD_PORT fixes their port; they stop QUARLO_LOCALCLOUD_IDLE_SECONDS\n"
         "(default 60) after the last Quarlo window closed.\n";
}

std::string version_text() { return std::string("Quarlo ") + QUARLO_VERSION + "\n"; }

}  // namespace quarlo::launch
