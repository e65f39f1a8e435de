#include "service.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <cctype>
#include <regex>
#include <set>
#include <variant>

#include "jwt.hpp"
#include "planner.hpp"
#include "transcriber.hpp"
#include "util.hpp"
#include "work_pool.hpp"

namespace localcloud {

using nlohmann::json;

namespace {

constexpr const char* kApiVersion = "2024-01-01";

// Text from the request (a path, a parameter) may hold bytes that are not
// UTF-8; they are replaced rather than allowed to throw.
void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// Account errors in the shape the account client reads: `code` (read when the
// version header is present), `error_code` (older readers), `msg`/`message`.
void auth_error(httplib::Response& res, int status, const std::string& code, const std::string& message,
                json extra = json::object()) {
  json body = {{"code", code}, {"error_code", code}, {"msg", message}, {"message", message}};
  body.update(extra);
  send_json(res, status, body);
}

// Table errors in the database gateway's shape.
void rest_error(httplib::Response& res, int status, const std::string& code, const std::string& message,
                const json& details = nullptr, const json& hint = nullptr) {
  send_json(res, status, {{"code", code}, {"message", message}, {"details", details}, {"hint", hint}});
}

void api_error(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  send_json(res, status, {{"code", code}, {"error", code}, {"message", message}});
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Deeper than any request of the clients goes; checked before parsing, as a
// parser (and the copies, dumps and frees after it) recurse per level.
constexpr std::size_t kMaxJsonDepth = 64;

// A request body as JSON; discarded when it is not JSON or nests too deep.
json parse_body(const std::string& body) {
  if (json_nested_deeper_than(body, kMaxJsonDepth)) return json(json::value_t::discarded);
  return json::parse(body, nullptr, false);
}

// E-mails longer than this are refused before any work is done for them.
constexpr std::size_t kMaxEmailBytes = 320;

std::string trim(std::string s) {
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool valid_email(const std::string& email) {
  static const std::regex pattern(R"(^[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)+$)");
  return email.size() <= 254 && std::regex_match(email, pattern);
}

bool is_safe_key_equal(const std::string& a, const std::string& b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> bearer_of(const httplib::Request& req) {
  const std::string header = req.get_header_value("Authorization");
  if (header.size() < 7 || lower(header.substr(0, 7)) != "bearer ") return std::nullopt;
  std::string token = trim(header.substr(7));
  if (token.empty()) return std::nullopt;
  return token;
}

json project_json(const ProjectRow& row, const std::vector<std::string>& columns) {
  json out = json::object();
  for (const auto& c : columns) {
    if (c == "id") out["id"] = row.id;
    else if (c == "name") out["name"] = row.name;
    else if (c == "status") out["status"] = row.status;
    else if (c == "created_at") out["created_at"] = row.created_at;
    else if (c == "updated_at") out["updated_at"] = row.updated_at;
  }
  return out;
}

const std::vector<std::string> kAllProjectColumns = {"id", "name", "status", "created_at", "updated_at"};

// Reads `select=a,b` into whitelisted column names; fails with the first
// unknown one.
std::variant<std::vector<std::string>, std::string> parse_select(const httplib::Request& req) {
  if (!req.has_param("select")) return kAllProjectColumns;
  std::vector<std::string> columns;
  std::string text = req.get_param_value("select");
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const std::string item = trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (item == "*") {
      columns.insert(columns.end(), kAllProjectColumns.begin(), kAllProjectColumns.end());
    } else if (project_column_sql(item)) {
      columns.push_back(item);
    } else {
      return item;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return columns;
}

constexpr const char* kAuthHeaders =
    "apikey, authorization, content-type, x-client-info, x-supabase-api-version, accept-profile, content-profile, "
    "prefer, x-retry-count, range, accept";

}  // namespace

json user_json(const UserRow& user) {
  json metadata = parse_body(user.user_metadata);
  if (!metadata.is_object()) metadata = json::object();
  json out = {{"id", user.id},
              {"aud", "authenticated"},
              {"role", "authenticated"},
              {"email", user.email},
              {"email_confirmed_at", user.created_at},
              {"confirmed_at", user.created_at},
              {"phone", ""},
              {"app_metadata", {{"provider", "email"}, {"providers", json::array({"email"})}}},
              {"user_metadata", metadata},
              {"identities", json::array()},
              {"created_at", user.created_at},
              {"updated_at", user.updated_at},
              {"is_anonymous", false}};
  if (!user.last_sign_in_at.empty()) out["last_sign_in_at"] = user.last_sign_in_at;
  return out;
}

namespace {
constexpr int kHashesAtOnce = 2;
constexpr int kHashesWaiting = 16;
constexpr int kHashSeatsPerClient = 6;
constexpr int kTrustedWaiting = 4;
}  // namespace

Service::HashGate::Seat Service::HashGate::enter(const std::string& client, const std::string& trusted_pair) {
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

void Service::HashGate::leave(const std::string& client, Seat seat) {
  std::lock_guard lock(mutex_);
  --running_;
  if (seat == Seat::client)
    if (auto found = seats_.find(client); found != seats_.end() && --found->second <= 0) seats_.erase(found);
  // Every waiter looks: the line whose turn it is goes.
  free_.notify_all();
}

struct Service::HashTurn {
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

namespace {
void busy_hashing(httplib::Response& res) {
  res.set_header("Retry-After", "1");
  send_json(res, 503, {{"code", "busy"}, {"error_code", "busy"}, {"msg", "Too many sign-ins at once; try again."},
                       {"message", "Too many sign-ins at once; try again."}});
}
}  // namespace

Service::Service(Store& store, ServiceOptions options)
    : store_(store), options_(std::move(options)), throttle_(options_.throttle) {}

std::variant<Caller, BearerProblem> Service::caller_of(const httplib::Request& req) const {
  const auto token = bearer_of(req);
  if (!token) return BearerProblem::missing;
  if (is_safe_key_equal(*token, options_.public_key)) return BearerProblem::public_key;
  auto claims = jwt_verify(*token, options_.jwt_secret, now_seconds());
  if (!claims) return claims.error() == "JWT expired" ? BearerProblem::expired : BearerProblem::invalid;
  const json& c = claims.value();
  if (!c.contains("sub") || !c["sub"].is_string() || !c.contains("session_id") || !c["session_id"].is_string() ||
      c.value("role", "") != "authenticated")
    return BearerProblem::invalid;
  const auto owner = store_.session_user(c["session_id"].get<std::string>());
  if (!owner || *owner != c["sub"].get<std::string>()) return BearerProblem::session_gone;
  return Caller{c["sub"].get<std::string>(), c["session_id"].get<std::string>(), c.value("email", "")};
}

std::optional<std::string> Service::new_session_with_token(const std::string& user_id, std::string& refresh_token) {
  const auto session_id = store_.create_session(user_id);
  if (!session_id) return std::nullopt;
  refresh_token = random_hex(20);
  if (!store_.add_refresh_token(sha256_hex(refresh_token), *session_id, now_seconds())) return std::nullopt;
  return session_id;
}

// Each refresh token has exactly one successor, derived from it with the
// server's secret: a repeated refresh within the reuse window answers the
// same successor again without the server keeping any token in clear.
std::string Service::successor_of(const std::string& refresh_token) const {
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(options_.jwt_secret.data()),
                              options_.jwt_secret.size());
  const std::string message = "refresh-successor:" + refresh_token;
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  crypto_auth_hmacsha256_final(&state, mac);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 20; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 0x0f]);
  }
  return out;
}

json Service::session_json(const UserRow& user, const std::string& session_id, const std::string& refresh_token) {
  const auto now = now_seconds();
  const auto exp = now + options_.access_token_seconds;
  const json user_record = user_json(user);
  const json claims = {{"aud", "authenticated"},
                       {"exp", exp},
                       {"iat", now},
                       {"sub", user.id},
                       {"email", user.email},
                       {"phone", ""},
                       {"app_metadata", user_record["app_metadata"]},
                       {"user_metadata", user_record["user_metadata"]},
                       {"role", "authenticated"},
                       {"aal", "aal1"},
                       {"amr", json::array({{{"method", "password"}, {"timestamp", now}}})},
                       {"session_id", session_id},
                       {"is_anonymous", false}};
  return {{"access_token", jwt_sign(claims, options_.jwt_secret)},
          {"token_type", "bearer"},
          {"expires_in", options_.access_token_seconds},
          {"expires_at", exp},
          {"refresh_token", refresh_token},
          {"user", user_record}};
}

void Service::install(GuardedServer& server) {
  server.set_body_limit([this](const httplib::Request& req) {
    return req.path == "/api/transcribe" ? options_.upload_body_limit : options_.json_body_limit;
  });
  server.set_default_headers({{"Access-Control-Allow-Origin", "*"},
                              {"Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE, OPTIONS"},
                              {"Access-Control-Allow-Headers", kAuthHeaders},
                              {"Access-Control-Expose-Headers", "X-Supabase-Api-Version, Content-Range, Retry-After"},
                              {"Access-Control-Max-Age", "600"},
                              {"X-Supabase-Api-Version", kApiVersion}});

  // Runs once the head is read and before any of the body is: a request
  // without the key or the login never gets its body read.
  server.set_admission([this](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "OPTIONS") return httplib::Server::HandlerResponse::Unhandled;
    if (starts_with(req.path, "/api/")) {
      if (std::holds_alternative<BearerProblem>(caller_of(req))) {
        api_error(res, 401, "unauthorized", "A signed-in user's bearer token is required.");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    }
    const bool needs_key = starts_with(req.path, "/auth/v1/") || starts_with(req.path, "/rest/v1/");
    if (!needs_key) return httplib::Server::HandlerResponse::Unhandled;
    std::string key = req.get_header_value("apikey");
    if (key.empty() && req.has_param("apikey")) key = req.get_param_value("apikey");
    if (key.empty()) {
      auth_error(res, 401, "no_api_key", "No API key found in request");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!is_safe_key_equal(key, options_.public_key)) {
      auth_error(res, 401, "invalid_api_key", "Invalid API key");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.Options(R"(.*)", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.Get("/health", [this](const httplib::Request& req, httplib::Response& res) {
    nlohmann::json body = {{"status", "ok"}, {"service", "quarlo-localcloud"}, {"version", options_.version}};
    // A challenge (a fresh nonce from the desktop program) is answered with
    // a proof only the holder of the instance secret can make, so the
    // program can tell its own instance from another process on the port.
    const std::string challenge = req.get_param_value("challenge");
    if (!challenge.empty() && challenge.size() <= 128 && !options_.instance_secret.empty()) {
      body["proof"] = health_proof(options_.instance_secret, challenge);
    }
    send_json(res, 200, body);
  });
  server.Post("/auth/v1/signup", [this](const httplib::Request& q, httplib::Response& r) { sign_up(q, r); });
  server.Post("/auth/v1/token", [this](const httplib::Request& q, httplib::Response& r) { token(q, r); });
  server.Get("/auth/v1/user", [this](const httplib::Request& q, httplib::Response& r) { get_user(q, r); });
  server.Post("/auth/v1/logout", [this](const httplib::Request& q, httplib::Response& r) { logout(q, r); });
  server.Get("/rest/v1/projects", [this](const httplib::Request& q, httplib::Response& r) { list_projects(q, r); });
  server.Post("/rest/v1/projects", [this](const httplib::Request& q, httplib::Response& r) { insert_projects(q, r); });
  server.Post("/api/prompt/plan", [this](const httplib::Request& q, httplib::Response& r) { plan(q, r); });
  // Uploads are streamed to a private file instead of being held in memory.
  server.Post("/api/transcribe", [this](const httplib::Request& q, httplib::Response& r,
                                        const httplib::ContentReader& reader) { transcribe(q, r, reader); });
  server.Get("/api/transcribe/progress",
             [this](const httplib::Request& q, httplib::Response& r) { transcription_progress(q, r); });
  server.Post("/api/transcribe", [](const httplib::Request&, httplib::Response& r) {
    api_error(r, 400, "bad_request", "The \"audio\" part is missing or empty.");
  });

  // Whatever ends in an error status without a body (unknown route, a body
  // over the size limit, a malformed or too slow request) still answers JSON.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request& req, httplib::Response& res) -> httplib::Server::HandlerResponse {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    if (GuardedServer::current_refusal() != Refusal::none && !res.has_header("Connection"))
      res.set_header("Connection", "close");
    switch (GuardedServer::current_refusal()) {
      case Refusal::head_timeout:
      case Refusal::body_timeout:
        api_error(res, 408, "request_timeout", "The request did not arrive in time.");
        return httplib::Server::HandlerResponse::Handled;
      case Refusal::head_too_large:
        api_error(res, 431, "request_header_fields_too_large", "The request headers are too many or too large.");
        return httplib::Server::HandlerResponse::Handled;
      case Refusal::body_too_large:
        api_error(res, 413, "request_too_large", "The request body is too large.");
        return httplib::Server::HandlerResponse::Handled;
      case Refusal::bad_framing:
        api_error(res, 400, "bad_request", "The length of the request body is not given in a usable way.");
        return httplib::Server::HandlerResponse::Handled;
      case Refusal::bad_head:
        api_error(res, 400, "bad_request", "The request is not well-formed HTTP/1.1.");
        return httplib::Server::HandlerResponse::Handled;
      case Refusal::none:
        break;
    }
    if (res.status == 413) {
      api_error(res, 413, "request_too_large", "The request body is too large.");
    } else if (starts_with(req.path, "/rest/v1/")) {
      rest_error(res, 404, "PGRST205", "Could not find the table '" + req.path.substr(9) + "' in the schema cache");
    } else if (starts_with(req.path, "/auth/v1/")) {
      auth_error(res, res.status == 404 ? 404 : res.status, "not_found", "Not found: " + req.method + " " + req.path);
    } else {
      const int status = res.status;
      api_error(res, status, status == 404 ? "not_found" : "bad_request",
                status == 404 ? "Not found: " + req.method + " " + req.path : "The request could not be read.");
    }
    return httplib::Server::HandlerResponse::Handled;
  }));
}

bool Service::storage_refused(Store::Commit commit, httplib::Response& res) {
  switch (commit) {
    case Store::Commit::done:
    case Store::Commit::declined:
      return false;
    case Store::Commit::disk_full:
      send_json(res, 507, {{"code", "insufficient_storage"}, {"error_code", "insufficient_storage"},
                           {"error", "insufficient_storage"}, {"msg", "The disk is full: nothing was stored."},
                           {"message", "The disk is full: nothing was stored."}});
      return true;
    case Store::Commit::failed:
      res.set_header("Retry-After", "5");
      send_json(res, 503, {{"code", "storage_unavailable"}, {"error_code", "storage_unavailable"},
                           {"error", "storage_unavailable"}, {"msg", "The data could not be stored; nothing was kept."},
                           {"message", "The data could not be stored; nothing was kept."}});
      return true;
  }
  return false;
}

namespace {
void too_many_attempts(httplib::Response& res, std::chrono::seconds wait, const char* what) {
  res.set_header("Retry-After", std::to_string(wait.count()));
  auth_error(res, 429, "over_request_rate_limit",
             std::string("Too many ") + what + " attempts. Try again in " + std::to_string(wait.count()) + " seconds.");
}
}  // namespace

void Service::sign_up(const httplib::Request& req, httplib::Response& res) {
  if (const auto wait = throttle_.wait_for_client(req.remote_addr)) return too_many_attempts(res, *wait, "sign-up");
  const json body = parse_body(req.body);
  if (!body.is_object()) return auth_error(res, 400, "bad_json", "Could not parse request body as JSON");
  if (!body.contains("email") || !body["email"].is_string() || trim(body["email"].get<std::string>()).empty())
    return auth_error(res, 400, "validation_failed", "To signup, please provide your email");
  const std::string email = lower(trim(body["email"].get<std::string>()));
  if (!valid_email(email))
    return auth_error(res, 400, "validation_failed", "Unable to validate email address: invalid format");
  if (!body.contains("password") || !body["password"].is_string() || body["password"].get<std::string>().empty())
    return auth_error(res, 400, "validation_failed", "Signup requires a valid password");
  const std::string password = body["password"].get<std::string>();
  if (password.size() < 6)
    return auth_error(res, 422, "weak_password", "Password should be at least 6 characters.",
                      {{"weak_password", {{"reasons", json::array({"length"})}}}});
  if (password.size() > 1024) return auth_error(res, 422, "validation_failed", "Password is too long");
  json metadata = json::object();
  if (body.contains("data") && body["data"].is_object()) metadata = body["data"];
  // Asking about known e-mails counts against the client, as failed sign-ins do.
  if (store_.user_by_email(email)) {
    throttle_.failed_client(req.remote_addr);
    return auth_error(res, 422, "user_already_exists", "User already registered");
  }

  char hash[crypto_pwhash_STRBYTES];
  const HashTurn turn(hash_gate_, throttle_.client_of(req.remote_addr));
  if (!turn.entered) {
    throttle_.failed_client(req.remote_addr);
    return busy_hashing(res);
  }
  if (crypto_pwhash_str(hash, password.c_str(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return api_error(res, 500, "internal_error", "The password could not be stored.");
  // The account, its first session and refresh token are stored together or not at all.
  std::optional<UserRow> fresh;
  std::optional<std::string> session_id;
  std::string refresh_token;
  bool exists = false;
  const auto commit = store_.commit([&] {
    auto user = store_.create_user(email, hash, metadata.dump(-1, ' ', false, json::error_handler_t::replace));
    if (!user) {
      exists = user.error() == "exists";
      return false;
    }
    if (!store_.touch_sign_in(user->id)) return false;
    fresh = store_.user_by_id(user->id).value_or(user.value());
    session_id = new_session_with_token(fresh->id, refresh_token);
    return session_id.has_value();
  });
  if (storage_refused(commit, res)) return;
  if (exists) {
    throttle_.failed_client(req.remote_addr);
    return auth_error(res, 422, "user_already_exists", "User already registered");
  }
  if (commit != Store::Commit::done) return api_error(res, 500, "internal_error", "The account could not be stored.");
  if (!fresh || !session_id) return api_error(res, 500, "internal_error", "The account could not be stored.");
  throttle_.succeeded(email, req.remote_addr);
  send_json(res, 200, session_json(*fresh, *session_id, refresh_token));
}

void Service::token(const httplib::Request& req, httplib::Response& res) {
  const std::string grant = req.get_param_value("grant_type");
  const json body = parse_body(req.body);
  if (!body.is_object()) return auth_error(res, 400, "bad_json", "Could not parse request body as JSON");
  if (grant == "password") return password_grant(body, req.remote_addr, res);
  if (grant == "refresh_token") return refresh_grant(body, res);
  auth_error(res, 400, "unsupported_grant_type", "unsupported_grant_type");
}

namespace {
// An Argon2id hash, with the parameters every account uses, of a random
// password nobody knows: an e-mail without an account is checked against it
// so that its answer takes as long as a wrong password for a real account.
constexpr const char* kNoAccountHash =
    "$argon2id$v=19$m=65536,t=2,p=1$vzSwfzi5fofJgm2fDqnJ9w$/8bWmXwbbX1BtTGeRoUHrDbQcicqjoYdr1RvlU/dUuA";
}  // namespace

void Service::password_grant(const json& body, const std::string& address, httplib::Response& res) {
  if (!body.contains("email") || !body["email"].is_string() || !body.contains("password") ||
      !body["password"].is_string())
    return auth_error(res, 400, "validation_failed", "Provide an email and a password");
  if (body["email"].get_ref<const std::string&>().size() > kMaxEmailBytes)
    return auth_error(res, 400, "validation_failed", "Unable to validate email address: invalid format");
  const std::string email = lower(trim(body["email"].get<std::string>()));
  const std::string password = body["password"].get<std::string>();
  if (const auto wait = throttle_.wait(email, address)) return too_many_attempts(res, *wait, "sign-in");
  const auto user = store_.user_by_email(email);
  const char* hash = user ? user->password_hash.c_str() : kNoAccountHash;
  bool verified = false;
  {
    // A trusted e-mail's line is keyed like its throttle entry: by e-mail and client.
    const std::string client = throttle_.client_of(address);
    const HashTurn turn(hash_gate_, client, throttle_.trusted(email, address) ? client + '\n' + email : std::string());
    if (!turn.entered) {
      throttle_.failed_client(address);
      return busy_hashing(res);
    }
    verified = password.size() <= 1024 && crypto_pwhash_str_verify(hash, password.c_str(), password.size()) == 0;
  }
  if (!user || !verified) {
    throttle_.failed(email, address);
    return auth_error(res, 400, "invalid_credentials", "Invalid login credentials");
  }
  throttle_.succeeded(email, address);
  std::optional<UserRow> fresh;
  std::optional<std::string> session_id;
  std::string refresh_token;
  const auto commit = store_.commit([&] {
    if (!store_.touch_sign_in(user->id)) return false;
    fresh = store_.user_by_id(user->id).value_or(*user);
    session_id = new_session_with_token(fresh->id, refresh_token);
    return session_id.has_value();
  });
  if (storage_refused(commit, res)) return;
  if (commit != Store::Commit::done || !fresh || !session_id)
    return api_error(res, 500, "internal_error", "The session could not be stored.");
  send_json(res, 200, session_json(*fresh, *session_id, refresh_token));
}

void Service::refresh_grant(const json& body, httplib::Response& res) {
  if (!body.contains("refresh_token") || !body["refresh_token"].is_string() ||
      body["refresh_token"].get<std::string>().empty())
    return auth_error(res, 400, "validation_failed", "refresh_token required");
  const std::string token = body["refresh_token"].get<std::string>();
  const std::string hash = sha256_hex(token);
  const auto now = now_seconds();
  enum class Outcome { not_found, reused, rotated } outcome = Outcome::not_found;
  std::optional<UserRow> user;
  std::string session_id;
  const std::string successor = successor_of(token);
  const auto commit = store_.commit([&] {
    const auto row = store_.refresh_token(hash);
    if (!row) return true;
    const auto user_id = store_.session_user(row->session_id);
    if (!user_id) return true;
    if (row->revoked_at && now - *row->revoked_at > options_.refresh_reuse_seconds) {
      // A used token coming back late may have been stolen: the session it
      // belongs to ends, with every token and access token of it.
      store_.revoke_session(row->session_id, now);
      outcome = Outcome::reused;
      return true;
    }
    user = store_.user_by_id(*user_id);
    if (!user) return true;
    if (!row->revoked_at) store_.revoke_refresh_token(hash, now);
    if (!store_.add_refresh_token(sha256_hex(successor), row->session_id, now)) return false;
    session_id = row->session_id;
    outcome = Outcome::rotated;
    return true;
  });
  if (storage_refused(commit, res)) return;
  if (commit != Store::Commit::done) return api_error(res, 500, "internal_error", "The session could not be stored.");
  if (outcome == Outcome::reused)
    return auth_error(res, 400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
  if (outcome == Outcome::not_found)
    return auth_error(res, 400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
  send_json(res, 200, session_json(*user, session_id, successor));
}

namespace {
void bearer_auth_error(httplib::Response& res, BearerProblem problem) {
  switch (problem) {
    case BearerProblem::missing:
      return auth_error(res, 401, "no_authorization", "This endpoint requires a Bearer token");
    case BearerProblem::expired:
      return auth_error(res, 403, "bad_jwt", "invalid JWT: unable to parse or verify signature, token has expired");
    case BearerProblem::session_gone:
      return auth_error(res, 403, "session_not_found", "Session from session_id claim in JWT does not exist");
    case BearerProblem::invalid:
    case BearerProblem::public_key:
      return auth_error(res, 403, "bad_jwt", "invalid JWT: unable to parse or verify signature");
  }
}
}  // namespace

void Service::get_user(const httplib::Request& req, httplib::Response& res) {
  const auto caller = caller_of(req);
  if (const auto* problem = std::get_if<BearerProblem>(&caller)) return bearer_auth_error(res, *problem);
  const auto user = store_.user_by_id(std::get<Caller>(caller).user_id);
  if (!user) return auth_error(res, 403, "user_not_found", "User from sub claim in JWT does not exist");
  send_json(res, 200, user_json(*user));
}

void Service::logout(const httplib::Request& req, httplib::Response& res) {
  const auto caller = caller_of(req);
  if (const auto* problem = std::get_if<BearerProblem>(&caller)) return bearer_auth_error(res, *problem);
  const std::string scope_text = req.has_param("scope") ? req.get_param_value("scope") : "global";
  SessionScope scope;
  if (scope_text == "global") scope = SessionScope::global;
  else if (scope_text == "local") scope = SessionScope::local;
  else if (scope_text == "others") scope = SessionScope::others;
  else return auth_error(res, 400, "validation_failed", "Unsupported logout scope");
  const auto& who = std::get<Caller>(caller);
  const auto commit = store_.commit([&] {
    store_.revoke_sessions(who.user_id, who.session_id, scope);
    return true;
  });
  if (storage_refused(commit, res)) return;
  res.status = 204;
}

namespace {
void bearer_rest_error(httplib::Response& res, BearerProblem problem) {
  switch (problem) {
    case BearerProblem::expired:
      return rest_error(res, 401, "PGRST303", "JWT expired");
    case BearerProblem::session_gone:
      return rest_error(res, 401, "PGRST301", "The session of this token has ended");
    case BearerProblem::missing:
    case BearerProblem::invalid:
    case BearerProblem::public_key:
      return rest_error(res, 401, "PGRST301", "JWSError JWSInvalidSignature");
  }
}

const std::set<std::string> kIgnoredRestParams = {"select", "order", "limit", "offset", "apikey", "columns"};
}  // namespace

void Service::list_projects(const httplib::Request& req, httplib::Response& res) {
  const auto caller = caller_of(req);
  if (const auto* problem = std::get_if<BearerProblem>(&caller)) {
    // Without a user every row is hidden, as the row rules of the table say.
    if (*problem == BearerProblem::public_key || *problem == BearerProblem::missing)
      return send_json(res, 200, json::array());
    return bearer_rest_error(res, *problem);
  }
  const auto selected = parse_select(req);
  if (const auto* bad = std::get_if<std::string>(&selected))
    return rest_error(res, 400, "42703", "column projects." + *bad + " does not exist");
  const auto& columns = std::get<std::vector<std::string>>(selected);

  std::vector<ProjectOrder> order;
  if (req.has_param("order")) {
    const std::string text = req.get_param_value("order");
    std::size_t start = 0;
    while (start <= text.size()) {
      const auto comma = text.find(',', start);
      const std::string term = trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      std::vector<std::string> parts;
      std::size_t p = 0;
      while (true) {
        const auto dot = term.find('.', p);
        parts.push_back(term.substr(p, dot == std::string::npos ? std::string::npos : dot - p));
        if (dot == std::string::npos) break;
        p = dot + 1;
      }
      ProjectOrder o{parts[0], false, false};
      bool ok = project_column_sql(parts[0]).has_value() && parts.size() <= 3;
      bool nulls_given = false;
      for (std::size_t i = 1; ok && i < parts.size(); ++i) {
        if (parts[i] == "asc" && i == 1) o.descending = false;
        else if (parts[i] == "desc" && i == 1) o.descending = true;
        else if (parts[i] == "nullsfirst") o.nulls_first = true, nulls_given = true;
        else if (parts[i] == "nullslast") o.nulls_first = false, nulls_given = true;
        else ok = false;
      }
      // Like the gateway: descending puts nulls first unless told otherwise.
      if (!nulls_given) o.nulls_first = o.descending;
      if (!ok) return rest_error(res, 400, "PGRST100", "failed to parse order (" + text + ")");
      order.push_back(o);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }

  std::vector<ProjectFilter> filters;
  for (const auto& [name, value] : req.params) {
    if (kIgnoredRestParams.count(name)) continue;
    if (!project_column_sql(name) || value.rfind("eq.", 0) != 0)
      return rest_error(res, 400, "PGRST100", "failed to parse filter (" + name + "=" + value + ")",
                        "Only equality filters on the projects columns are supported");
    filters.push_back({name, value.substr(3)});
  }
  auto read_count = [&](const char* name) -> std::optional<long> {
    if (!req.has_param(name)) return std::nullopt;
    const std::string v = req.get_param_value(name);
    if (v.empty() || v.size() > 9 || !std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); }))
      return -1;
    long count = 0;
    std::from_chars(v.data(), v.data() + v.size(), count);
    return count;
  };
  const auto limit = read_count("limit");
  const auto offset = read_count("offset");
  if ((limit && *limit < 0) || (offset && *offset < 0))
    return rest_error(res, 400, "PGRST100", "limit and offset must be whole numbers");

  auto rows = store_.list_projects(std::get<Caller>(caller).user_id, filters, order, limit, offset);
  if (!rows) return rest_error(res, 400, "PGRST100", rows.error());
  json out = json::array();
  for (const auto& row : rows.value()) out.push_back(project_json(row, columns));
  send_json(res, 200, out);
}

void Service::insert_projects(const httplib::Request& req, httplib::Response& res) {
  const auto caller = caller_of(req);
  if (const auto* problem = std::get_if<BearerProblem>(&caller)) {
    if (*problem == BearerProblem::public_key || *problem == BearerProblem::missing)
      return rest_error(res, 401, "42501", "new row violates row-level security policy for table \"projects\"");
    return bearer_rest_error(res, *problem);
  }
  const json body = parse_body(req.body);
  if (body.is_discarded() || !(body.is_object() || body.is_array()))
    return rest_error(res, 400, "PGRST102", "Empty or invalid json");
  const json rows_in = body.is_array() ? body : json::array({body});
  struct NewRow {
    std::string name, status;
  };
  std::vector<NewRow> rows;
  for (const auto& item : rows_in) {
    if (!item.is_object()) return rest_error(res, 400, "PGRST102", "Empty or invalid json");
    NewRow row{"", "draft"};
    for (const auto& [key, value] : item.items()) {
      if (key != "name" && key != "status")
        return rest_error(res, 400, "PGRST204", "Could not find the '" + key + "' column of 'projects' in the schema cache");
    }
    if (!item.contains("name") || item["name"].is_null())
      return rest_error(res, 400, "23502",
                        "null value in column \"name\" of relation \"projects\" violates not-null constraint");
    if (!item["name"].is_string()) return rest_error(res, 400, "22P02", "invalid input syntax for type text");
    row.name = item["name"].get<std::string>();
    if (item.contains("status")) {
      if (!item["status"].is_string()) return rest_error(res, 400, "22P02", "invalid input syntax for type text");
      row.status = item["status"].get<std::string>();
    }
    rows.push_back(row);
  }
  const auto selected = parse_select(req);
  if (const auto* bad = std::get_if<std::string>(&selected))
    return rest_error(res, 400, "42703", "column projects." + *bad + " does not exist");

  // Every row of one request is stored, or none is.
  json out = json::array();
  std::string problem;
  const auto commit = store_.commit([&] {
    for (const auto& row : rows) {
      auto stored = store_.insert_project(std::get<Caller>(caller).user_id, row.name, row.status);
      if (!stored) {
        problem = stored.error();
        return false;
      }
      out.push_back(project_json(stored.value(), std::get<std::vector<std::string>>(selected)));
    }
    return true;
  });
  if (storage_refused(commit, res)) return;
  if (commit != Store::Commit::done)
    return rest_error(res, 400, "23000", problem.empty() ? "cannot store the projects" : problem);
  res.status = 201;
  if (req.get_header_value("Prefer").find("return=representation") != std::string::npos)
    send_json(res, 201, out);
}

bool Service::run_work(httplib::Response& res, const std::function<void(const std::atomic<bool>&)>& job) {
  if (!options_.work) {
    const std::atomic<bool> never{false};
    job(never);
    return true;
  }
  if (options_.work->run(job, [] { return GuardedServer::client_gone(); })) return true;
  res.set_header("Retry-After", "5");
  api_error(res, 503, "busy", "The local cloud is busy with other plans and transcripts; try again in a moment.");
  return false;
}

void Service::plan(const httplib::Request& req, httplib::Response& res) {
  const auto caller = caller_of(req);
  if (std::holds_alternative<BearerProblem>(caller))
    return api_error(res, 401, "unauthorized", "A signed-in user's bearer token is required.");
  const json body = parse_body(req.body);
  if (!body.is_object()) return api_error(res, 400, "bad_json", "The request body is not a JSON object.");
  if (!body.contains("command") || !body["command"].is_string())
    return api_error(res, 400, "bad_request", "`command` must be text.");
  // A relative path would be read against wherever the service was started.
  if (!body.contains("mediaId") || !body["mediaId"].is_string() || body["mediaId"].get<std::string>().rfind('/', 0) != 0)
    return api_error(res, 400, "bad_request", "`mediaId` must be the absolute path of a media file.");
  PlanRequest request;
  request.command = body["command"].get<std::string>();
  request.media_id = body["mediaId"].get<std::string>();
  if (body.contains("durationSec")) {
    if (!body["durationSec"].is_number() || body["durationSec"].get<double>() < 0)
      return api_error(res, 400, "bad_request", "`durationSec` must be a number of seconds.");
    request.duration_sec = body["durationSec"].get<double>();
  }
  if (body.contains("projectId") && body["projectId"].is_string())
    request.project_id = body["projectId"].get<std::string>();
  if (body.contains("locale") && body["locale"].is_string()) request.locale = body["locale"].get<std::string>();
  if (body.contains("currentPlan") && !body["currentPlan"].is_null()) {
    if (!body["currentPlan"].is_object() || !body["currentPlan"].contains("steps") ||
        !body["currentPlan"]["steps"].is_array())
      return api_error(res, 400, "bad_request", "`currentPlan` must be a plan with its steps.");
    request.current_plan = body["currentPlan"];
  }
  if (!options_.planner) return api_error(res, 501, "not_available", "The planner is not available.");
  std::variant<json, PlanFailure> answer = PlanFailure{500, "The plan could not be made."};
  if (!run_work(res, [&](const std::atomic<bool>& cancel) { answer = options_.planner->plan(request, &cancel); }))
    return;
  if (auto* failure = std::get_if<PlanFailure>(&answer))
    return api_error(res, failure->status, failure->status == 422 ? "unprocessable" : "bad_request", failure->message);
  send_json(res, 200, std::get<json>(answer));
}

namespace {
// A private folder for one upload, removed with everything in it.
class UploadFolder {
 public:
  UploadFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quarlo-localcloud-XXXXXX";
    if (::mkdtemp(pattern.data())) dir_ = pattern;
  }
  ~UploadFolder() {
    if (fd_ >= 0) ::close(fd_);
    if (!dir_.empty()) {
      ::unlink(file().c_str());
      ::rmdir(dir_.c_str());
    }
  }
  UploadFolder(const UploadFolder&) = delete;
  UploadFolder& operator=(const UploadFolder&) = delete;

  bool open() {
    if (dir_.empty()) return false;
    fd_ = ::open(file().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    return fd_ >= 0;
  }
  bool write(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string file() const { return dir_ + "/upload"; }

 private:
  std::string dir_;
  int fd_ = -1;
};
}  // namespace

namespace {
// The editor's name for one transcription: letters, digits and dashes.
bool is_progress_id(const std::string& id) {
  if (id.size() < 8 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
}
}  // namespace

bool Service::ProgressBoard::open(const std::string& key) {
  std::lock_guard lock(mutex_);
  // Bounded: at most one running transcription per seat of the work pool is
  // expected, so this is far more than ever runs at once.
  if (entries_.size() >= 256 || entries_.count(key)) return false;
  entries_[key] = {};
  return true;
}

void Service::ProgressBoard::set(const std::string& key, double done, double total) {
  std::lock_guard lock(mutex_);
  if (auto found = entries_.find(key); found != entries_.end()) found->second = {done, total};
}

std::optional<Service::Progress> Service::ProgressBoard::get(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

void Service::ProgressBoard::close(const std::string& key) {
  std::lock_guard lock(mutex_);
  entries_.erase(key);
}

void Service::transcription_progress(const httplib::Request& req, httplib::Response& res) {
  const auto caller = caller_of(req);
  if (std::holds_alternative<BearerProblem>(caller))
    return api_error(res, 401, "unauthorized", "A signed-in user's bearer token is required.");
  const std::string id = req.get_param_value("id");
  if (!is_progress_id(id)) return api_error(res, 400, "bad_request", "`id` must be a transcription's progress id.");
  // Only the user who started a transcription hears how far it is.
  const auto progress = progress_.get(std::get<Caller>(caller).user_id + "/" + id);
  if (!progress) return api_error(res, 404, "not_found", "No transcription with this id is running.");
  // The length is 0 until the sound has been read through once.
  send_json(res, 200, {{"doneSec", std::round(progress->done_seconds * 10) / 10},
                       {"totalSec", std::round(progress->total_seconds * 10) / 10}});
}

void Service::transcribe(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  const auto caller = caller_of(req);
  if (std::holds_alternative<BearerProblem>(caller))
    return api_error(res, 401, "unauthorized", "A signed-in user's bearer token is required.");
  if (!req.is_multipart_form_data())
    return api_error(res, 400, "bad_request", "Send the audio as multipart form data.");
  UploadFolder upload;
  if (!upload.open()) return api_error(res, 500, "internal_error", "The upload could not be stored.");
  // The audio goes to the private file as it arrives; the few text parts
  // stay in memory, within a small limit.
  std::string part;
  bool audio_seen = false;
  std::size_t audio_bytes = 0;
  std::size_t text_bytes = 0;
  std::map<std::string, std::string> fields;
  bool write_failed = false;
  const bool read = reader(
      [&](const httplib::MultipartFormData& header) {
        part = header.name;
        if (part == "audio") {
          if (audio_seen) return false;
          audio_seen = true;
        }
        return true;
      },
      [&](const char* data, std::size_t size) {
        if (part == "audio") {
          audio_bytes += size;
          if (!upload.write(data, size)) write_failed = true;
          return !write_failed;
        }
        text_bytes += size;
        if (text_bytes > (64u << 10)) return false;
        fields[part].append(data, size);
        return true;
      });
  upload.close();
  if (write_failed) return api_error(res, 500, "internal_error", "The upload could not be stored.");
  if (!read) {
    // The guard's reason (too large, too slow) is answered by the error handler.
    if (GuardedServer::current_refusal() != Refusal::none) {
      res.status = 400;
      return;
    }
    return api_error(res, 400, "bad_request", "The upload could not be read.");
  }
  if (const auto language_field = fields.find("language"); language_field != fields.end()) {
    const std::string language = lower(trim(language_field->second));
    if (language == "ar" || starts_with(language, "ar-") || starts_with(language, "ar_"))
      return api_error(res, 422, "language_unavailable", "Arabic transcription is not available offline");
    if (!language.empty() && language != "en" && !starts_with(language, "en-") && !starts_with(language, "en_"))
      return api_error(res, 422, "language_unavailable", "Only English transcription is available offline");
  }
  if (!audio_seen || audio_bytes == 0)
    return api_error(res, 400, "bad_request", "The \"audio\" part is missing or empty.");
  if (!options_.transcriber) return api_error(res, 501, "not_available", "Transcription is not available.");
  Result<std::vector<Word>> words = fail("The audio could not be decoded.");
  LanguageEvidence evidence;
  // The editor may name this transcription to ask how far it is meanwhile.
  std::string progress_key;
  if (const auto id = fields.find("progressId"); id != fields.end() && is_progress_id(trim(id->second))) {
    const std::string key = std::get<Caller>(caller).user_id + "/" + trim(id->second);
    if (progress_.open(key)) progress_key = key;
  }
  struct Closing {
    ProgressBoard& board;
    const std::string& key;
    ~Closing() {
      if (!key.empty()) board.close(key);
    }
  } closing{progress_, progress_key};
  Transcriber::Progress report;
  if (!progress_key.empty())
    report = [this, &progress_key](double done, double total) { progress_.set(progress_key, done, total); };
  if (!run_work(res, [&](const std::atomic<bool>& cancel) {
        words = options_.transcriber->transcribe_file(upload.file(), &cancel, &evidence, report);
      }))
    return;
  if (!words) return api_error(res, 422, "unreadable_audio", words.error());
  // Words guessed from speech the recogniser does not know would read as
  // nonsense; the user is told why instead.
  if (!evidence.understood()) {
    const auto locale = fields.find("locale");
    return api_error(res, 422, "language_unavailable",
                     language_refusal(locale == fields.end() ? "en" : trim(locale->second)));
  }
  json out = json::array();
  for (const auto& w : words.value()) out.push_back({{"text", w.text}, {"startMs", w.start_ms}, {"endMs", w.end_ms}});
  send_json(res, 200, {{"words", out}});
}

}  // namespace localcloud
