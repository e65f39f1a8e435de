#pragma once
// Where the page's service settings come from at start: the user's own
// settings when any are given, otherwise the local cloud that lies beside the
// program, started (or found already running) for this user.
//
// Everything that touches the machine sits behind LocalCloudHost, so the
// decision itself is plain code; posix_local_cloud_host() is the real one.
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "bridge/settings.hpp"

namespace quarlo::launch {

inline constexpr const char* kLocalCloudProgram = "quarlo-localcloud";
inline constexpr const char* kInstanceLockName = "localcloud.lock";
// Touched while the program runs; the local cloud ends once it goes stale.
inline constexpr const char* kLeaseName = "desktop.lease";
inline constexpr const char* kLogName = "localcloud.log";
inline constexpr const char* kPortVariable = "QUARLO_LOCALCLOUD_PORT";
inline constexpr const char* kIdleVariable = "QUARLO_LOCALCLOUD_IDLE_SECONDS";
inline constexpr int kDefaultIdleSeconds = 60;

// The three settings the local cloud prints with --print-config.
struct ServiceConfig {
  std::string backend_url;
  std::string backend_public_key;
  std::string service_base_url;
};

struct RunningCloud {
  long pid = 0;
  int port = 0;
  // What /health answered; none when it did not answer.
  std::optional<std::string> version;
};

struct CloudLook {
  std::optional<RunningCloud> running;  // another process holds the data folder
  std::optional<int> last_port;         // the port of the last instance, running or not
};

enum class StartStatus { answering, already_serving, port_taken, data_folder, failed };

struct StartResult {
  StartStatus status = StartStatus::failed;
  int port = 0;        // answering: where it listens
  std::string detail;  // failed: what the program or the system said
};

class LocalCloudHost {
 public:
  virtual ~LocalCloudHost() = default;
  virtual bool is_program(const std::string& path) = 0;
  // Creates the folder (owner-only) and proves it can be written.
  virtual Result<Unit> prepare_data_dir(const std::string& dir) = 0;
  // Waits a little for an instance that is still starting to answer.
  virtual CloudLook look(const std::string& data_dir) = 0;
  virtual Result<Unit> stop(long pid) = 0;
  // Whether what answers on `port` proves it is the instance of `data_dir`.
  virtual bool is_own_instance(int port, const std::string& data_dir) = 0;
  virtual bool port_free(int port) = 0;
  // Starts it detached (it outlives this program) and waits until it answers or ends.
  virtual StartResult start(const std::string& program, const std::vector<std::string>& args,
                            const std::string& data_dir) = 0;
  virtual Result<ServiceConfig> read_config(const std::string& program, int port, const std::string& data_dir) = 0;
};

std::unique_ptr<LocalCloudHost> posix_local_cloud_host();

enum class LocalCloudProblem { program_missing, port_taken, data_folder_unwritable, did_not_start };

struct LocalCloudError {
  LocalCloudProblem problem = LocalCloudProblem::did_not_start;
  std::string detail;
  std::vector<std::string> searched;  // program_missing: every place looked at
  int port = 0;                       // port_taken
};

struct LocalCloudRequest {
  std::vector<std::string> program_candidates;  // the first that is a program is used
  std::string data_dir;
  std::optional<int> fixed_port;  // the user's choice; otherwise the last port, else any free one
  std::optional<std::string> fixed_port_error;  // the user's choice is not a port number
  std::string version;            // an instance answering another version is replaced
  int idle_exit_seconds = kDefaultIdleSeconds;  // how long it outlives the last program using it
};

struct LocalCloudReady {
  ServiceConfig config;
  int port = 0;
  bool reused = false;
};

std::variant<LocalCloudReady, LocalCloudError> open_local_cloud(LocalCloudHost& host, const LocalCloudRequest& request);

// True when the user gave any service setting, or a settings file that
// cannot be read: then the page shows exactly what they gave.
bool settings_given(const PageSettings& settings);

struct LaunchSettings {
  // What the page reads at start: the settings, their sources, and either
  // `localCloud` (what was started or reused) or `localCloudError`.
  nlohmann::json page;
  // The lease to keep touching while the program runs; none when no local cloud is used.
  std::optional<std::string> lease_path;
  int lease_touch_seconds = 15;  // well inside the idle delay
  // The instance started or reused, to be supervised; none when the user's
  // own settings are used or no local cloud could be opened.
  std::optional<LocalCloudReady> local_cloud = std::nullopt;
};

LaunchSettings resolve_launch_settings(const PageSettings& given, LocalCloudHost& host, const LocalCloudRequest& request);

// Folders and candidates from the environment: $XDG_DATA_HOME (else
// ~/.local/share)/quarlo-localcloud; the program beside `executable_dir`,
// then in the installation's library folder; the port and idle delay when
// the user set them.
LocalCloudRequest local_cloud_request(const EnvironmentLookup& environment, const std::string& executable_dir,
                                      std::string version);

// The user's configuration folder: $XDG_CONFIG_HOME, else ~/.config.
std::string user_config_dir(const EnvironmentLookup& environment);

}  // namespace quarlo::launch
