#pragma once
// How far each running transcription is, by the user and the id their
// editor gave it, so the editor can show real progress.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace localcloud {

class ProgressBoard {
 public:
  struct Progress {
    double done_seconds = 0;
    double total_seconds = 0;
  };
  // False when the board is full: that transcription then has no progress to show.
  bool open(const std::string& key);
  void set(const std::string& key, double done, double total);
  std::optional<Progress> get(const std::string& key);
  void close(const std::string& key);

 private:
  std::mutex mutex_;
  std::map<std::string, Progress> entries_;
};

// One transcription's line on the board for as long as it runs. Without a
// key (the editor gave no id) or on a full board it has none, and its
// reporter does nothing.
class ProgressEntry {
 public:
  ProgressEntry(ProgressBoard& board, const std::string& key);
  ~ProgressEntry();
  ProgressEntry(const ProgressEntry&) = delete;
  ProgressEntry& operator=(const ProgressEntry&) = delete;
  // Sets this entry's progress; empty when it has no line.
  std::function<void(double done_seconds, double total_seconds)> reporter() const;

 private:
  ProgressBoard& board_;
  std::string key_;
};

}  // namespace localcloud
