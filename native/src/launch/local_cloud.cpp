/*
 * Chooses where the page's service settings come from: the user's own when any are given,
 * otherwise a local cloud found or started through LocalCloudHost, which does all the machine
 * work. open_local_cloud picks the program, prepares the data folder and then loops, reusing an
 * instance of the same version, stopping any other, or starting a new one. resolve_launch_settings
 * turns that outcome into page JSON plus the lease to keep fresh, and local_cloud_request builds
 * the request from the environment.
 */
#include "launch/local_cloud.hpp"

#include <algorithm>
#include <charconv>

#include "base/tool_lookup.hpp"

namespace quarlo::launch {
namespace {

LocalCloudError problem(LocalCloudProblem kind, std::string detail, int port = 0) {
  LocalCloudError error;
  error.problem = kind;
  error.detail = std::move(detail);
  error.port = port;
  return error;
}

// Asks the program for its three settings at the given port; any failure there is reported as
// did_not_start.
std::variant<LocalCloudReady, LocalCloudError> connect(LocalCloudHost& host, const std::string& program, int port,
                                                       const std::string& data_dir, bool reused) {
  auto config = host.read_config(program, port, data_dir);
  if (!config) return problem(LocalCloudProblem::did_not_start, config.error());
  return LocalCloudReady{std::move(config.value()), port, reused};
}

}  // namespace

std::variant<LocalCloudReady, LocalCloudError> open_local_cloud(LocalCloudHost& host, const LocalCloudRequest& request) {
  // Checked before anything touches the machine, so a bad port setting is reported even when the
  // program is missing.
  if (request.fixed_port_error) return problem(LocalCloudProblem::port_taken, *request.fixed_port_error);
  std::string program;
  for (const auto& candidate : request.program_candidates) {
    if (host.is_program(candidate)) {
      program = candidate;
      break;
    }
  }
  if (program.empty()) {
    auto error = problem(LocalCloudProblem::program_missing, "");
    error.searched = request.program_candidates;
    return error;
  }
  if (auto prepared = host.prepare_data_dir(request.data_dir); !prepared) {
    return problem(LocalCloudProblem::data_folder_unwritable, prepared.error());
  }

  // Once set, the last port is not tried again, because it turned out to be taken between the
  // check and the start.
  bool any_port = false;  // after the last port turned out to be taken
  // A few rounds: another copy of the program may start an instance at the
  // same moment, and an older instance has to go before a new one starts.
  for (int round = 0; round < 4; ++round) {
    const CloudLook look = host.look(request.data_dir);
    if (look.running) {
      const RunningCloud& running = *look.running;
      // An instance that never answered has no version and so never matches: it is stopped, as an
      // older build is.
      if (running.version && *running.version == request.version) {
        return connect(host, program, running.port, request.data_dir, true);
      }
      // An older build, or one that holds the folder without answering.
      if (auto stopped = host.stop(running.pid); !stopped) {
        return problem(LocalCloudProblem::did_not_start, stopped.error());
      }
      // The next round looks again, so it either sees the folder free and starts a new instance or
      // finds one another copy started meanwhile.
      continue;
    }

    // Stays 0 when there is no fixed port and the last port is unknown, taken or already ruled
    // out; start() reports the port actually used.
    int port = 0;
    if (request.fixed_port) {
      port = *request.fixed_port;
      if (!host.port_free(port)) return problem(LocalCloudProblem::port_taken, "", port);
    } else if (!any_port && look.last_port && *look.last_port > 0 && host.port_free(*look.last_port)) {
      port = *look.last_port;  // same address as last time
    }
    // With the default delay this gives "--port 0 --data-dir <dir> --idle-exit 60".
    std::vector<std::string> args = {"--port", std::to_string(port), "--data-dir", request.data_dir};
    if (request.idle_exit_seconds > 0) {
      args.insert(args.end(), {"--idle-exit", std::to_string(request.idle_exit_seconds)});
    }
    const StartResult started = host.start(program, args, request.data_dir);
    switch (started.status) {
      case StartStatus::answering:
        return connect(host, program, started.port, request.data_dir, false);
      case StartStatus::already_serving:
        continue;  // someone else was quicker: use theirs
      case StartStatus::port_taken:
        if (request.fixed_port) return problem(LocalCloudProblem::port_taken, started.detail, port);
        any_port = true;  // taken between the check and the start
        continue;
      case StartStatus::data_folder:
        return problem(LocalCloudProblem::data_folder_unwritable, started.detail);
      case StartStatus::failed:
        return problem(LocalCloudProblem::did_not_start, started.detail);
    }
  }
  // Reached only after four rounds ended in stop-and-retry, already_serving or a taken port.
  return problem(LocalCloudProblem::did_not_start, "another instance kept taking its place; start Quarlo again");
}

bool settings_given(const PageSettings& settings) {
  // An unreadable settings file counts as given, so its error is shown instead of being hidden
  // behind a local cloud.
  return settings.backend_url.value || settings.backend_public_key.value || settings.service_base_url.value ||
         settings.settings_error;
}

namespace {

const char* problem_name(LocalCloudProblem problem) {
  switch (problem) {
    case LocalCloudProblem::program_missing: return "program-missing";
    case LocalCloudProblem::port_taken: return "port-taken";
    case LocalCloudProblem::data_folder_unwritable: return "data-folder-unwritable";
    case LocalCloudProblem::did_not_start: return "did-not-start";
  }
  // Only a value outside the enum reaches this line.
  return "did-not-start";
}

}  // namespace

LaunchSettings resolve_launch_settings(const PageSettings& given, LocalCloudHost& host, const LocalCloudRequest& request) {
  // User settings mean no lease and no supervised instance.
  if (settings_given(given)) return {page_settings_json(given), std::nullopt};

  const std::string log_file = request.data_dir + "/" + kLogName;
  auto opened = open_local_cloud(host, request);
  if (auto* error = std::get_if<LocalCloudError>(&opened)) {
    nlohmann::json page = page_settings_json(given);
    page["localCloudError"] = {{"problem", problem_name(error->problem)},
                               {"detail", error->detail},
                               {"dataDir", request.data_dir},
                               {"logFile", log_file},
                               {"searched", error->searched},
                               {"port", error->port},
                               {"portVariable", kPortVariable}};
    return {std::move(page), std::nullopt};
  }

  const auto& ready = std::get<LocalCloudReady>(opened);
  PageSettings settings = given;
  // For example "quarlo-localcloud (/home/a/.local/share/quarlo-localcloud)", shown as the source
  // of all three settings.
  const std::string source = std::string(kLocalCloudProgram) + " (" + request.data_dir + ")";
  settings.backend_url = {ready.config.backend_url, source};
  settings.backend_public_key = {ready.config.backend_public_key, source};
  settings.service_base_url = {ready.config.service_base_url, source};
  nlohmann::json page = page_settings_json(settings);
  page["localCloud"] = {{"dataDir", request.data_dir}, {"port", ready.port}, {"reused", ready.reused}};
  // A third of the idle delay, kept between 1 and 15 seconds: 60 gives 15, 30 gives 10, 9 gives 3
  // and 3 gives 1.
  const int touch = std::max(1, std::min(15, request.idle_exit_seconds / 3));
  return {std::move(page), request.data_dir + "/" + kLeaseName, touch, ready};
}

namespace {

std::optional<int> whole_number(const std::string& text) {
  int value = 0;
  // The whole text must be the number: "60s", " 60" and "+60" give none, as does a value that
  // overflows int.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string home_based(const EnvironmentLookup& environment, const char* variable, const char* under_home) {
  // A relative or empty XDG variable is ignored; without HOME the folder falls back to one under
  // ".".
  if (auto value = environment(variable); value && !value->empty() && value->front() == '/') return *value;
  const auto home = environment("HOME");
  return (home && !home->empty() ? *home : std::string(".")) + "/" + under_home;
}

}  // namespace

std::string user_config_dir(const EnvironmentLookup& environment) {
  return home_based(environment, "XDG_CONFIG_HOME", ".config");
}

LocalCloudRequest local_cloud_request(const EnvironmentLookup& environment, const std::string& executable_dir,
                                      std::string version) {
  LocalCloudRequest request;
  request.data_dir = home_based(environment, "XDG_DATA_HOME", ".local/share") + "/quarlo-localcloud";
  request.program_candidates = helper_program_candidates(executable_dir, kLocalCloudProgram);
  request.version = std::move(version);
  if (auto text = environment(kIdleVariable); text && !text->empty()) {
    // A wrong value keeps the default: the delay only decides how soon it goes.
    if (const auto seconds = whole_number(*text); seconds && *seconds >= 3 && *seconds <= 24 * 3600) {
      request.idle_exit_seconds = *seconds;
    }
  }
  if (auto text = environment(kPortVariable); text && !text->empty()) {
    const auto port = whole_number(*text);
    if (!port || *port < 1 || *port > 65535) {
      // The message is kept rather than failing here; open_local_cloud returns it as port_taken
      // before doing anything else.
      request.fixed_port_error = std::string(kPortVariable) + " must be a port number from 1 to 65535, not \"" + *text + "\"";
    } else {
      request.fixed_port = *port;
    }
  }
  return request;
}

}  // namespace quarlo::launch
