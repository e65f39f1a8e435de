#pragma once
// Keeps the local cloud's lease fresh while the program runs: the local cloud
// ends by itself once nobody has touched it for its idle delay.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace quarlo::launch {

class LeaseKeeper {
 public:
  LeaseKeeper(std::string path, int touch_seconds);
  LeaseKeeper(const LeaseKeeper&) = delete;
  LeaseKeeper& operator=(const LeaseKeeper&) = delete;
  ~LeaseKeeper();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quarlo::launch
