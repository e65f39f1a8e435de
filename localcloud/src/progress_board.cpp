#include "progress_board.hpp"

namespace localcloud {

bool ProgressBoard::open(const std::string& key) {
  std::lock_guard lock(mutex_);
  // Bounded: at most one running transcription per seat of the work pool is
  // expected, so this is far more than ever runs at once.
  if (entries_.size() >= 256 || entries_.count(key)) return false;
  entries_[key] = {};
  return true;
}

void ProgressBoard::set(const std::string& key, double done, double total) {
  std::lock_guard lock(mutex_);
  if (auto found = entries_.find(key); found != entries_.end()) found->second = {done, total};
}

std::optional<ProgressBoard::Progress> ProgressBoard::get(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

void ProgressBoard::close(const std::string& key) {
  std::lock_guard lock(mutex_);
  entries_.erase(key);
}

ProgressEntry::ProgressEntry(ProgressBoard& board, const std::string& key) : board_(board) {
  if (!key.empty() && board_.open(key)) key_ = key;
}

ProgressEntry::~ProgressEntry() {
  if (!key_.empty()) board_.close(key_);
}

std::function<void(double, double)> ProgressEntry::reporter() const {
  if (key_.empty()) return {};
  return [this](double done, double total) { board_.set(key_, done, total); };
}

}  // namespace localcloud
