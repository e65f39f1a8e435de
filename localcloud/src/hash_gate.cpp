#include "hash_gate.hpp"

#include <algorithm>

namespace localcloud {

namespace {
constexpr int kHashesAtOnce = 2;
constexpr int kHashesWaiting = 16;
constexpr int kHashSeatsPerClient = 6;
constexpr int kTrustedWaiting = 4;
}  // namespace

HashGate::Seat HashGate::enter(const std::string& client, const std::string& trusted_pair) {
  std::unique_lock lock(mutex_);
  // A trusted e-mail waits in its own short line: one place per e-mail and
  // client, so its owner never queues behind a flood, and a flood cannot
  // fill the line with the owner's e-mail. The two lines take turns, so
  // sign-ins that keep the trusted line full starve no one else.
  if (!trusted_pair.empty() && trusted_line_.size() < kTrustedWaiting &&
      std::find(trusted_line_.begin(), trusted_line_.end(), trusted_pair) == trusted_line_.end()) {
    trusted_line_.push_back(trusted_pair);
    // In the order they came, so one trusted e-mail signing in again and
    // again does not keep passing another.
    free_.wait(lock, [&] {
      return running_ < kHashesAtOnce && !(others_turn_ && waiting_ > 0) && trusted_line_.front() == trusted_pair;
    });
    trusted_line_.pop_front();
    others_turn_ = waiting_ > 0;
    ++running_;
    free_.notify_all();  // a free place may now be the others' or the next trusted one's
    return Seat::trusted;
  }
  int& seats = seats_[client];
  if ((running_ >= kHashesAtOnce && waiting_ >= kHashesWaiting) || seats >= kHashSeatsPerClient) {
    if (seats == 0) seats_.erase(client);
    return Seat::none;
  }
  ++seats;
  ++waiting_;
  free_.wait(lock, [this] { return running_ < kHashesAtOnce && (trusted_line_.empty() || others_turn_); });
  --waiting_;
  others_turn_ = false;
  ++running_;
  free_.notify_all();  // a free place may now be the trusted line's
  return Seat::client;
}

void HashGate::leave(const std::string& client, Seat seat) {
  std::lock_guard lock(mutex_);
  --running_;
  if (seat == Seat::client)
    if (auto found = seats_.find(client); found != seats_.end() && --found->second <= 0) seats_.erase(found);
  // Every waiter looks: the line whose turn it is goes.
  free_.notify_all();
}

}  // namespace localcloud
