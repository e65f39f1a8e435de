#pragma once
// The program's start-up work outside the window: the page's settings (the
// user's, or those of the local cloud started for them) made ready on a
// thread of their own, and the local cloud's lease kept while the program runs.
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "launch/cloud_supervisor.hpp"
#include "launch/lease.hpp"
#include "launch/local_cloud.hpp"

namespace quarlo::launch {

class Startup {
 public:
  // `open_path`: a video named on the command line, imported once the editor shows.
  explicit Startup(std::optional<std::string> open_path);
  Startup(const Startup&) = delete;
  Startup& operator=(const Startup&) = delete;
  ~Startup();

  // Waits for the settings the first time; the latest after that (a local
  // cloud restarted on another port changes them).
  nlohmann::json page_settings();

  // The page's check before a request to the services: {"state": "ready",
  // ...settings} once the local cloud proved it is the user's own,
  // {"state": "reconnecting"} while it is being started again, {"state":
  // "external"} when the user's own settings are used.
  nlohmann::json service_check();

  // Called on the supervisor's thread when the services moved to another
  // port; page_settings() already answers the new ones.
  void on_services_moved(std::function<void()> callback);

 private:
  void ensure_resolved();

  std::optional<std::string> open_path_;
  std::future<std::pair<LaunchSettings, LocalCloudRequest>> pending_;
  std::mutex mutex_;
  std::optional<nlohmann::json> page_;
  std::unique_ptr<LeaseKeeper> lease_;
  std::function<void()> moved_;
  std::unique_ptr<CloudSupervisor> supervisor_;  // last: stopped first
};

std::string working_directory();

}  // namespace quarlo::launch
