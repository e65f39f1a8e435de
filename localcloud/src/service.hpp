#pragma once
// The HTTP face of the local cloud: the account routes the hosted client
// speaks (/auth/v1, auth_routes.cpp), the projects table (/rest/v1/projects,
// rest_routes.cpp) and the AI routes (/api/..., ai_routes.cpp). Each handler
// checks the caller, reads its request with a pure reader (auth_requests,
// rest_query, ai_requests) and does the store or long work; every status is
// set explicitly and every failure answered as JSON.
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "clock.hpp"
#include "hash_gate.hpp"
#include "http_guard.hpp"
#include "progress_board.hpp"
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
  // What dates tokens, counts refresh windows and times sign-in failures.
  const Clock* clock = &system_clock();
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
  httplib::Server::HandlerResponse admit(const httplib::Request& req, httplib::Response& res) const;
  void health(const httplib::Request& req, httplib::Response& res) const;

  // The account routes (auth_routes.cpp).
  void sign_up(const httplib::Request& req, httplib::Response& res);
  void token(const httplib::Request& req, httplib::Response& res);
  void password_grant(const nlohmann::json& body, const std::string& address, httplib::Response& res);
  void refresh_grant(const nlohmann::json& body, httplib::Response& res);
  void get_user(const httplib::Request& req, httplib::Response& res);
  void logout(const httplib::Request& req, httplib::Response& res);
  nlohmann::json session_json(const UserRow& user, const std::string& session_id, const std::string& refresh_token);
  std::optional<std::string> new_session_with_token(const std::string& user_id, std::string& refresh_token);
  std::string successor_of(const std::string& refresh_token) const;

  // The projects table (rest_routes.cpp).
  void list_projects(const httplib::Request& req, httplib::Response& res);
  void insert_projects(const httplib::Request& req, httplib::Response& res);

  // The AI routes (ai_routes.cpp).
  void plan(const httplib::Request& req, httplib::Response& res);
  void transcribe(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  void transcription_progress(const httplib::Request& req, httplib::Response& res);
  // Runs long work in the pool; false (with a 503 answered) when it is full.
  bool run_work(httplib::Response& res, const std::function<void(const std::atomic<bool>&)>& job);

  // Answers a refused write; false when it was stored.
  bool storage_refused(Store::Commit commit, httplib::Response& res);
  std::chrono::steady_clock::time_point steady_now() const { return options_.clock->steady(); }

  Store& store_;
  ServiceOptions options_;
  ProgressBoard progress_;
  SignInThrottle throttle_;
  HashGate hash_gate_;
};

// A user record as the account client reads it.
nlohmann::json user_json(const UserRow& user);

}  // namespace localcloud
