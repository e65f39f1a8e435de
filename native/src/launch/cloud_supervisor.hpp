#pragma once
// Keeps the local cloud this program uses alive: it notices when the
// instance exits or stops answering (or something else answers on its
// port), starts it again with back-off, and answers the page's check before
// a request, so the page waits ("Reconnecting…") instead of failing for good.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "launch/local_cloud.hpp"

namespace quarlo::launch {

struct SupervisorTiming {
  std::chrono::milliseconds check_every{2000};
  std::chrono::milliseconds first_retry{250};
  std::chrono::milliseconds longest_retry{30000};
};

class CloudSupervisor {
 public:
  CloudSupervisor(std::unique_ptr<LocalCloudHost> host, LocalCloudRequest request, LocalCloudReady ready,
                  SupervisorTiming timing = {});
  CloudSupervisor(const CloudSupervisor&) = delete;
  CloudSupervisor& operator=(const CloudSupervisor&) = delete;
  ~CloudSupervisor();

  // Proves the instance now. {"state": "ready", "port", "backendUrl",
  // "backendPublicKey", "serviceBaseUrl"} when it is the user's own;
  // otherwise {"state": "reconnecting"} and a restart begins at once.
  nlohmann::json check_now();

  // Called (on the supervisor's thread) when a restart had to use another
  // port, with the new ready instance.
  void on_moved(std::function<void(const LocalCloudReady&)> callback);

 private:
  void run(const std::stop_token& stop);
  bool restart();  // true when an instance answers again

  std::unique_ptr<LocalCloudHost> host_;
  LocalCloudRequest request_;
  SupervisorTiming timing_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  LocalCloudReady ready_;
  bool healthy_ = true;
  bool restart_asked_ = false;
  std::function<void(const LocalCloudReady&)> moved_;
  std::jthread thread_;
};

}  // namespace quarlo::launch
