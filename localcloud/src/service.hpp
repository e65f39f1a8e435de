#pragma once
// The HTTP face of the local cloud: the account routes the hosted client
// speaks (/auth/v1), the projects table (/rest/v1/projects) and the AI
// routes (/api/...). Handlers are thin; they set every status explicitly and
// answer JSON for every failure.
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <deque>
#include <variant>
#include <string>

#include "http_guard.hpp"
#include "store.hpp"
#include "throttle.hpp"

namespace localcloud {

class Planner;
class Transcriber;
class WorkPool;

struct ServiceOptions {
  std::string jwt_secret;
  std::string public_key;
  int access_token_seconds = 3600;
  // A rotated refresh token still works this long, so two tabs or a retried
  // request refreshing at once do not sign the user out.
  int refresh_reuse_seconds = 10;
  std::size_t json_body_limit = 1 << 20;
  std::size_t upload_body_limit = 200u << 20;
  ThrottleRules throttle;
  const Planner* planner = nullptr;
  Transcriber* transcriber = nullptr;
  // Answered by /health, so a starter can replace an instance of an older build.
  std::string version;
  // Keys the proof /health gives for a challenge (see health_proof()).
  std::string instance_secret;
  // Where plans and transcripts are worked out; without one they run on
  // the HTTP thread.
  WorkPool* work = nullptr;
};

// Who a bearer token speaks for.
struct Caller {
  std::string user_id;
  std::string session_id;
  std::string email;
};

enum class BearerProblem { missing, invalid, expired, session_gone, public_key };

class Service {
 public:
  Service(Store& store, ServiceOptions options);
  void install(GuardedServer& server);

  // Checks the Authorization bearer token: signature, expiry and that its
  // session was not signed out.
  std::variant<Caller, BearerProblem> caller_of(const httplib::Request& req) const;

 private:
  void sign_up(const httplib::Request& req, httplib::Response& res);
  void token(const httplib::Request& req, httplib::Response& res);
  void password_grant(const nlohmann::json& body, const std::string& address, httplib::Response& res);
  // Answers a refused write; false when it was stored.
  bool storage_refused(Store::Commit commit, httplib::Response& res);
  void refresh_grant(const nlohmann::json& body, httplib::Response& res);
  void get_user(const httplib::Request& req, httplib::Response& res);
  void logout(const httplib::Request& req, httplib::Response& res);
  void list_projects(const httplib::Request& req, httplib::Response& res);
  void insert_projects(const httplib::Request& req, httplib::Response& res);
  void plan(const httplib::Request& req, httplib::Response& res);
  void transcribe(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  void transcription_progress(const httplib::Request& req, httplib::Response& res);
  // Runs long work in the pool; false (with a 503 answered) when it is full.
  bool run_work(httplib::Response& res, const std::function<void(const std::atomic<bool>&)>& job);

  nlohmann::json session_json(const UserRow& user, const std::string& session_id, const std::string& refresh_token);
  std::optional<std::string> new_session_with_token(const std::string& user_id, std::string& refresh_token);
  std::string successor_of(const std::string& refresh_token) const;

  // Password hashing takes 64 MiB and most of a core each time: only a few
  // run at once, a bounded number wait, the rest are told to come back. No
  // client holds more than its share of the seats, so a flood from one
  // leaves room for the others; an e-mail trusted from its client has a
  // line of its own that takes turns with all of them.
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
  struct HashTurn;

  // How far each running transcription is, by the user and the id their
  // editor gave it, so the editor can show real progress.
  struct Progress {
    double done_seconds = 0;
    double total_seconds = 0;
  };
  class ProgressBoard {
   public:
    // False when the board is full: that transcription then has no progress to show.
    bool open(const std::string& key);
    void set(const std::string& key, double done, double total);
    std::optional<Progress> get(const std::string& key);
    void close(const std::string& key);

   private:
    std::mutex mutex_;
    std::map<std::string, Progress> entries_;
  };

  Store& store_;
  ServiceOptions options_;
  ProgressBoard progress_;
  SignInThrottle throttle_;
  HashGate hash_gate_;
};

// A user record as the account client reads it.
nlohmann::json user_json(const UserRow& user);

}  // namespace localcloud
