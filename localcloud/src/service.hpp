#pragma once
// The HTTP face of the local cloud: the account routes the hosted client
// speaks (/auth/v1), the projects table (/rest/v1/projects) and the AI
// routes (/api/...). Handlers are thin; they set every status explicitly and
// answer JSON for every failure.
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

#include "store.hpp"

namespace localcloud {

class Planner;
class Transcriber;

struct ServiceOptions {
  std::string jwt_secret;
  std::string public_key;
  int access_token_seconds = 3600;
  // A rotated refresh token still works this long, so two tabs or a retried
  // request refreshing at once do not sign the user out.
  int refresh_reuse_seconds = 10;
  std::size_t json_body_limit = 1 << 20;
  std::size_t upload_body_limit = 200u << 20;
  const Planner* planner = nullptr;
  Transcriber* transcriber = nullptr;
  // Answered by /health, so a starter can replace an instance of an older build.
  std::string version;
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
  void install(httplib::Server& server);

  // Checks the Authorization bearer token: signature, expiry and that its
  // session was not signed out.
  std::variant<Caller, BearerProblem> caller_of(const httplib::Request& req) const;

 private:
  void sign_up(const httplib::Request& req, httplib::Response& res);
  void token(const httplib::Request& req, httplib::Response& res);
  void password_grant(const nlohmann::json& body, httplib::Response& res);
  void refresh_grant(const nlohmann::json& body, httplib::Response& res);
  void get_user(const httplib::Request& req, httplib::Response& res);
  void logout(const httplib::Request& req, httplib::Response& res);
  void list_projects(const httplib::Request& req, httplib::Response& res);
  void insert_projects(const httplib::Request& req, httplib::Response& res);
  void plan(const httplib::Request& req, httplib::Response& res);
  void transcribe(const httplib::Request& req, httplib::Response& res);

  nlohmann::json session_json(const UserRow& user, const std::string& session_id, const std::string& refresh_token);
  std::string issue_refresh_token(const std::string& session_id);

  Store& store_;
  ServiceOptions options_;
};

// A user record as the account client reads it.
nlohmann::json user_json(const UserRow& user);

}  // namespace localcloud
