#pragma once
// The program's start-up work outside the window: the page's settings (the
// user's, or those of the local cloud started for them) made ready on a
// thread of their own, and the local cloud's lease kept while the program runs.
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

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

  // Waits for the settings the first time; the same answer after that.
  const nlohmann::json& page_settings();

 private:
  std::optional<std::string> open_path_;
  std::future<LaunchSettings> pending_;
  std::optional<nlohmann::json> page_;
  std::unique_ptr<LeaseKeeper> lease_;
};

std::string working_directory();

}  // namespace quarlo::launch
