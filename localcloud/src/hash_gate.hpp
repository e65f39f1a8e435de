#pragma once
// Password hashing takes 64 MiB and most of a core each time: only a few
// run at once, a bounded number wait, the rest are told to come back. No
// client holds more than its share of the seats, so a flood from one leaves
// room for the others; an e-mail trusted from its client has a line of its
// own that takes turns with all of them.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace localcloud {

class HashGate {
 public:
  // What a sign-in waited in: nothing (refused), its client's seats, or
  // the short line of trusted e-mails.
  enum class Seat { none, client, trusted };
  // `trusted_pair` (e-mail and client) is empty for anyone not trusted.
  Seat enter(const std::string& client, const std::string& trusted_pair);
  void leave(const std::string& client, Seat seat);

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  int running_ = 0;
  int waiting_ = 0;
  std::map<std::string, int> seats_;
  std::deque<std::string> trusted_line_;
  // A trusted sign-in went last while others waited: one of them goes next.
  bool others_turn_ = false;
};

// One turn at hashing, given back when it ends; `entered` is false when the
// gate refused it.
struct HashTurn {
  HashTurn(HashGate& g, std::string who, const std::string& trusted_pair = {})
      : gate(g), client(std::move(who)), seat(g.enter(client, trusted_pair)), entered(seat != HashGate::Seat::none) {}
  ~HashTurn() {
    if (entered) gate.leave(client, seat);
  }
  HashTurn(const HashTurn&) = delete;
  HashTurn& operator=(const HashTurn&) = delete;
  HashGate& gate;
  std::string client;
  HashGate::Seat seat;
  bool entered;
};

}  // namespace localcloud
