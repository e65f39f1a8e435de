// Where the page's settings come from at start, over a scripted host: the
// user's settings win; otherwise a running local cloud is reused, an older
// one replaced, and a new one started; each failure reaches the page.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "launch/local_cloud.hpp"

namespace quarlo::launch {
namespace {

constexpr const char* kProgram = "/opt/quarlo/bin/quarlo-localcloud";
constexpr const char* kData = "/home/u/.local/share/quarlo-localcloud";

// A LocalCloudHost whose answers come from public fields that a test fills before calling
// resolve_launch_settings. It records every stop, start and config read, so the test can check
// what the decision did.
class ScriptedHost final : public LocalCloudHost {
 public:
  // Only paths in this set count as the program. Of request()'s two candidates, only kProgram is
  // in it, so that is what gets started.
  std::set<std::string> programs = {kProgram};
  std::optional<std::string> folder_problem;
  std::deque<CloudLook> looks;  // one per look(); the last one repeats
  std::deque<StartResult> starts;
  std::set<int> taken_ports;
  std::optional<std::string> stop_problem;

  // Each pid passed to stop is recorded, even when the stop is scripted to fail.
  std::vector<long> stopped;
  std::vector<std::vector<std::string>> started;
  // The ports whose config was read. An empty list means no service settings came from a local
  // cloud.
  std::vector<int> configs_read;

  bool is_program(const std::string& path) override { return programs.count(path) != 0; }
  Result<Unit> prepare_data_dir(const std::string&) override {
    if (folder_problem) return fail(*folder_problem);
    return Unit{};
  }
  // Unscripted, it reports a default look with nothing running and no remembered port. Otherwise
  // entries are handed out in order, but the last is kept: with {running, nothing} the first call
  // sees running and every later call sees nothing.
  CloudLook look(const std::string&) override {
    if (looks.empty()) return {};
    CloudLook next = looks.front();
    if (looks.size() > 1) looks.pop_front();
    return next;
  }
  Result<Unit> stop(long pid) override {
    stopped.push_back(pid);
    if (stop_problem) return fail(*stop_problem);
    return Unit{};
  }
  // Accepts every process as its own instance, so the tests vary only the reported version and
  // port.
  bool is_own_instance(int, const std::string&) override { return true; }
  bool port_free(int port) override { return taken_ports.count(port) == 0; }
  // Records program then arguments. Because the arguments begin with "--port", element 2 of each
  // record is the port that was tried.
  StartResult start(const std::string& program, const std::vector<std::string>& args, const std::string&) override {
    std::vector<std::string> call = {program};
    call.insert(call.end(), args.begin(), args.end());
    started.push_back(call);
    // An unscripted start reports failure, so a test must script every start it expects to
    // succeed.
    if (starts.empty()) return {StartStatus::failed, 0, "unscripted start"};
    StartResult next = starts.front();
    starts.pop_front();
    return next;
  }
  // Returns a loopback URL on the given port as both backend and service URL. The page's URLs
  // therefore show which port the settings came from.
  Result<ServiceConfig> read_config(const std::string&, int port, const std::string&) override {
    configs_read.push_back(port);
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    return ServiceConfig{url, "public-key", url};
  }
};

LocalCloudRequest request() {
  LocalCloudRequest r;
  r.program_candidates = {"/usr/bin/quarlo-localcloud", kProgram};
  r.data_dir = kData;
  r.version = "0.2.0";
  r.idle_exit_seconds = 60;
  return r;
}

// A look that finds a cloud with this pid, port and reported version, and whose remembered port is
// the same port.
CloudLook running(long pid, int port, std::optional<std::string> version) {
  return CloudLook{RunningCloud{pid, port, std::move(version)}, port};
}

// Nothing is running. A nullopt last_port means no port is remembered from an earlier run.
CloudLook nothing_running(std::optional<int> last_port = std::nullopt) { return CloudLook{std::nullopt, last_port}; }

// Sets one field, through a pointer to member, to a value with a source text. This lets one test
// loop over each of the three service settings.
PageSettings with_value(SettingValue PageSettings::*field) {
  PageSettings settings;
  settings.*field = {"https://example.test", "environment variable X"};
  return settings;
}

// Any user-set backend URL, public key or service URL, or a settings file that failed to parse,
// keeps the local cloud out. Nothing is started or read, no lease is taken, and the page gets no
// local cloud keys.
TEST(LaunchSettings, AnySettingOrABrokenSettingsFileKeepsTheLocalCloudOut) {
  PageSettings broken;
  broken.settings_error = "settings.json is not valid JSON";
  for (const PageSettings& given : {with_value(&PageSettings::backend_url), with_value(&PageSettings::backend_public_key),
                                    with_value(&PageSettings::service_base_url), broken}) {
    ScriptedHost host;
    const auto launch = resolve_launch_settings(given, host, request());
    EXPECT_TRUE(host.started.empty());
    EXPECT_TRUE(host.configs_read.empty()) << "not even a running local cloud is looked at";
    EXPECT_FALSE(launch.lease_path);
    EXPECT_FALSE(launch.page.contains("localCloud"));
    EXPECT_FALSE(launch.page.contains("localCloudError"));
    // The page must equal page_settings_json of the given settings, so nothing is added on this
    // path.
    EXPECT_EQ(launch.page, page_settings_json(given));
  }
}

// With no settings and remembered port 41234, the program is started on that port. The page gets
// loopback URLs, a source text naming the data folder, reused false, and a lease file inside the
// data folder.
TEST(LaunchSettings, NoSettingsStartsTheLocalCloudBesideTheProgramOnItsLastPort) {
  ScriptedHost host;
  host.looks = {nothing_running(41234)};
  host.starts = {{StartStatus::answering, 41234, ""}};
  const auto launch = resolve_launch_settings(PageSettings{}, host, request());

  ASSERT_EQ(host.started.size(), 1u);
  // The expected argument order is --port, then --data-dir and --idle-exit with the request's
  // values.
  EXPECT_EQ(host.started[0], (std::vector<std::string>{kProgram, "--port", "41234", "--data-dir", kData,
                                                       "--idle-exit", "60"}));
  EXPECT_EQ(launch.page["backendUrl"], "http://127.0.0.1:41234");
  EXPECT_EQ(launch.page["backendPublicKey"], "public-key");
  EXPECT_EQ(launch.page["serviceBaseUrl"], "http://127.0.0.1:41234");
  EXPECT_NE(launch.page["sources"]["backendUrl"].get<std::string>().find(kData), std::string::npos);
  EXPECT_EQ(launch.page["localCloud"]["reused"], false);
  EXPECT_EQ(launch.lease_path, std::string(kData) + "/desktop.lease");
  // With an idle exit of 60 seconds, the lease must be touched more often than every 30 seconds.
  EXPECT_LT(launch.lease_touch_seconds * 2, request().idle_exit_seconds) << "touched well before it goes stale";
}

// A running cloud reporting 0.2.0, the request's own version, is reused. Nothing is stopped or
// started, and only its port 41234 is asked for config.
TEST(LaunchSettings, ARunningLocalCloudOfThisVersionIsReusedNotStartedAgain) {
  ScriptedHost host;
  host.looks = {running(700, 41234, "0.2.0")};
  const auto launch = resolve_launch_settings(PageSettings{}, host, request());
  EXPECT_TRUE(host.started.empty());
  EXPECT_TRUE(host.stopped.empty());
  EXPECT_EQ(host.configs_read, std::vector<int>{41234});
  EXPECT_EQ(launch.page["localCloud"]["reused"], true);
  EXPECT_TRUE(launch.lease_path) << "a reused local cloud is kept alive too";
}

// Versions 0.1.0, empty and absent are all treated as not this release. Pid 700 is stopped, the
// next look finds nothing running, and exactly one new start follows.
TEST(LaunchSettings, AnOlderOrSilentLocalCloudIsStoppedAndANewOneStarted) {
  for (const std::optional<std::string>& version : {std::optional<std::string>("0.1.0"), std::optional<std::string>(""),
                                                    std::optional<std::string>()}) {
    ScriptedHost host;
    host.looks = {running(700, 41234, version), nothing_running(41234)};
    host.starts = {{StartStatus::answering, 41234, ""}};
    const auto launch = resolve_launch_settings(PageSettings{}, host, request());
    EXPECT_EQ(host.stopped, std::vector<long>{700});
    EXPECT_EQ(host.started.size(), 1u);
    EXPECT_EQ(launch.page["localCloud"]["reused"], false);
  }
}

// The remembered port is passed only if port_free says it is free. Otherwise "0" is passed, and
// the same happens after a port_taken start. The page shows the port the successful start
// reported, 5000.
TEST(LaunchSettings, PortChoice) {
  struct Case {
    const char* name;
    std::optional<int> last_port;
    std::set<int> taken;
    std::deque<StartResult> starts;
    std::vector<std::string> ports_tried;
  };
  const std::vector<Case> cases = {
      {"first start: any free port", std::nullopt, {}, {{StartStatus::answering, 5000, ""}}, {"0"}},
      {"last port taken by another program", 41234, {41234}, {{StartStatus::answering, 5000, ""}}, {"0"}},
      {"last port taken between check and start",
       41234,
       {},
       {{StartStatus::port_taken, 0, "cannot listen"}, {StartStatus::answering, 5000, ""}},
       {"41234", "0"}},
  };
  for (const auto& c : cases) {
    ScriptedHost host;
    host.looks = {nothing_running(c.last_port)};
    host.taken_ports = c.taken;
    host.starts = c.starts;
    const auto launch = resolve_launch_settings(PageSettings{}, host, request());
    std::vector<std::string> tried;
    // Element 2 of each recorded call is the value after --port.
    for (const auto& call : host.started) tried.push_back(call[2]);
    EXPECT_EQ(tried, c.ports_tried) << c.name;
    EXPECT_EQ(launch.page["localCloud"]["port"], 5000) << c.name;
  }
}

// The start reports already_serving because another copy got there first. The following look finds
// that copy on 41000 at 0.2.0, so it is joined and marked reused even though a start was tried.
TEST(LaunchSettings, AnotherCopyStartingItAtTheSameMomentIsJoined) {
  ScriptedHost host;
  host.looks = {nothing_running(), running(800, 41000, "0.2.0")};
  host.starts = {{StartStatus::already_serving, 0, "another quarlo-localcloud already serves"}};
  const auto launch = resolve_launch_settings(PageSettings{}, host, request());
  EXPECT_EQ(host.started.size(), 1u);
  EXPECT_EQ(launch.page["localCloud"]["port"], 41000);
  EXPECT_EQ(launch.page["localCloud"]["reused"], true);
}

// Each arrangement makes one step fail. The page must then carry localCloudError with a problem
// code and the data folder, a null backendUrl, and no lease, and no config may be read.
TEST(LaunchSettings, FailuresReachThePageWithWhatToFix) {
  struct Case {
    const char* name;
    std::function<void(ScriptedHost&, LocalCloudRequest&)> arrange;
    const char* problem;
  };
  const std::vector<Case> cases = {
      {"program missing", [](ScriptedHost& h, LocalCloudRequest&) { h.programs.clear(); }, "program-missing"},
      {"data folder unwritable",
       [](ScriptedHost& h, LocalCloudRequest&) { h.folder_problem = "Permission denied (os error 13)"; },
       "data-folder-unwritable"},
      {"fixed port taken",
       [](ScriptedHost& h, LocalCloudRequest& r) {
         // A fixed port is never swapped for port 0. The port-taken code covers a fixed port found
         // taken at the check, one refused at start, and one whose variable failed to parse.
         r.fixed_port = 6000;
         h.taken_ports = {6000};
       },
       "port-taken"},
      {"fixed port taken at start",
       [](ScriptedHost& h, LocalCloudRequest& r) {
         r.fixed_port = 6000;
         h.starts = {{StartStatus::port_taken, 0, "cannot listen on 127.0.0.1:6000"}};
       },
       "port-taken"},
      {"fixed port not a number",
       [](ScriptedHost&, LocalCloudRequest& r) { r.fixed_port_error = "QUARLO_LOCALCLOUD_PORT must be a port number"; },
       "port-taken"},
      {"data folder refused by the local cloud",
       [](ScriptedHost& h, LocalCloudRequest&) { h.starts = {{StartStatus::data_folder, 0, "cannot create"}}; },
       "data-folder-unwritable"},
      {"crashed at start",
       [](ScriptedHost& h, LocalCloudRequest&) { h.starts = {{StartStatus::failed, 0, "signal: 11 (SIGSEGV)"}}; },
       "did-not-start"},
      {"older one will not stop",
       [](ScriptedHost& h, LocalCloudRequest&) {
         // The one look keeps repeating an older running cloud, and stopping it fails. The page
         // reports this as did-not-start.
         h.looks = {running(700, 41234, "0.1.0")};
         h.stop_problem = "does not stop";
       },
       "did-not-start"},
  };
  for (const auto& c : cases) {
    ScriptedHost host;
    LocalCloudRequest r = request();
    c.arrange(host, r);
    const auto launch = resolve_launch_settings(PageSettings{}, host, r);
    ASSERT_TRUE(launch.page.contains("localCloudError")) << c.name;
    const auto& error = launch.page["localCloudError"];
    EXPECT_EQ(error["problem"], c.problem) << c.name;
    // Every failure names the data folder, including failures that are not about the folder.
    EXPECT_EQ(error["dataDir"], kData) << c.name;
    EXPECT_EQ(launch.page["backendUrl"], nullptr) << c.name;
    EXPECT_FALSE(launch.lease_path) << c.name;
    EXPECT_TRUE(host.configs_read.empty()) << c.name;
  }
}

// The missing-program error lists every candidate, in request order, under searched.
TEST(LaunchSettings, AMissingProgramNamesEveryPlaceLookedAt) {
  ScriptedHost host;
  host.programs.clear();
  const auto launch = resolve_launch_settings(PageSettings{}, host, request());
  EXPECT_EQ(launch.page["localCloudError"]["searched"], nlohmann::json(request().program_candidates));
}

TEST(LaunchRequest, FoldersAndPortFromTheEnvironment) {
  // Builds an EnvironmentLookup from a map. A name absent from the map reads as unset.
  const auto lookup = [](std::map<std::string, std::string> values) -> EnvironmentLookup {
    return [values](std::string_view name) -> std::optional<std::string> {
      const auto found = values.find(std::string(name));
      if (found == values.end()) return std::nullopt;
      return found->second;
    };
  };
  // With only HOME set, data goes under HOME/.local/share. The candidates are the given program
  // folder, then /usr/lib/quarlo. There is no fixed port, the idle time is 60, and the config
  // folder is HOME/.config.
  auto r = local_cloud_request(lookup({{"HOME", "/home/u"}}), "/usr/bin", "1.0");
  EXPECT_EQ(r.data_dir, "/home/u/.local/share/quarlo-localcloud");
  EXPECT_EQ(r.program_candidates,
            (std::vector<std::string>{"/usr/bin/quarlo-localcloud", "/usr/lib/quarlo/quarlo-localcloud"}));
  EXPECT_FALSE(r.fixed_port);
  EXPECT_EQ(r.idle_exit_seconds, 60);
  EXPECT_EQ(user_config_dir(lookup({{"HOME", "/home/u"}})), "/home/u/.config");

  // XDG_DATA_HOME replaces HOME/.local/share, and valid port and idle values are taken as given.
  r = local_cloud_request(lookup({{"HOME", "/home/u"},
                                  {"XDG_DATA_HOME", "/data"},
                                  {"QUARLO_LOCALCLOUD_PORT", "6000"},
                                  {"QUARLO_LOCALCLOUD_IDLE_SECONDS", "20"}}),
                          "/b", "1.0");
  EXPECT_EQ(r.data_dir, "/data/quarlo-localcloud");
  EXPECT_EQ(r.fixed_port, 6000);
  EXPECT_EQ(r.idle_exit_seconds, 20);
  // Idle values of 2, non-numeric and negative fall back to 60, while 20 above was accepted.
  for (const char* ignored : {"2", "x", "-5"}) {
    EXPECT_EQ(local_cloud_request(lookup({{"QUARLO_LOCALCLOUD_IDLE_SECONDS", ignored}}), "/b", "1").idle_exit_seconds, 60);
  }

  // A relative XDG folder is ignored, as the XDG rules say.
  EXPECT_EQ(local_cloud_request(lookup({{"HOME", "/h"}, {"XDG_DATA_HOME", "rel"}}), "/b", "1").data_dir,
            "/h/.local/share/quarlo-localcloud");
  // Port 0, 65536, trailing letters, a sign and a leading space are each refused. fixed_port_error
  // is set, so the problem reaches the page instead of a port being chosen silently.
  for (const char* bad : {"0", "65536", "12ab", "-1", " 80"}) {
    const auto refused = local_cloud_request(lookup({{"HOME", "/h"}, {"QUARLO_LOCALCLOUD_PORT", bad}}), "/b", "1");
    EXPECT_FALSE(refused.fixed_port) << bad;
    EXPECT_TRUE(refused.fixed_port_error) << bad;
  }
}

}  // namespace
}  // namespace quarlo::launch
