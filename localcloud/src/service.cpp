/*
 * Wires the HTTP server to the service. install sets body limits, cross-origin headers, an
 * admission check and the routes, and turns every bodiless error into a JSON answer. admit runs
 * before any body is read: it demands a valid user token for /api/ routes and the public key for
 * the account and table routes. Handlers then call caller_of, which checks the bearer token's
 * signature, expiry, claims and live session. health answers liveness with an optional proof, and
 * storage_refused turns a store commit outcome into a 507 or 503 reply.
 */
#include "service.hpp"

#include <sodium.h>

#include "answers.hpp"
#include "jwt.hpp"
#include "util.hpp"

namespace localcloud {

using nlohmann::json;

namespace {

constexpr const char* kApiVersion = "2024-01-01";

// sodium_memcmp takes time that does not depend on the bytes compared. The size check runs first
// because sodium_memcmp needs equal lengths.
bool is_safe_key_equal(const std::string& a, const std::string& b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> bearer_of(const httplib::Request& req) {
  const std::string header = req.get_header_value("Authorization");
  // The scheme is matched case-insensitively on its first seven characters, so "Bearer abc" and
  // "BEARER abc" both give "abc". A header shorter than seven characters, or one with a blank
  // token, gives nothing.
  if (header.size() < 7 || lower(header.substr(0, 7)) != "bearer ") return std::nullopt;
  std::string token = trim(header.substr(7));
  if (token.empty()) return std::nullopt;
  return token;
}

// Listed as allowed in preflight answers, so browser clients may send these headers.
constexpr const char* kAuthHeaders =
    "apikey, authorization, content-type, x-client-info, x-supabase-api-version, accept-profile, content-profile, "
    "prefer, x-retry-count, range, accept";

// The answer for a request the guard refused; nothing when it refused none.
std::optional<Problem> refusal_problem(Refusal refusal) {
  // Both timeouts share one 408. Refusal::none falls through to nullopt.
  switch (refusal) {
    case Refusal::head_timeout:
    case Refusal::body_timeout: return Problem{408, "request_timeout", "The request did not arrive in time."};
    case Refusal::head_too_large:
      return Problem{431, "request_header_fields_too_large", "The request headers are too many or too large."};
    case Refusal::body_too_large: return Problem{413, "request_too_large", "The request body is too large."};
    case Refusal::bad_framing:
      return Problem{400, "bad_request", "The length of the request body is not given in a usable way."};
    case Refusal::bad_head: return Problem{400, "bad_request", "The request is not well-formed HTTP/1.1."};
    case Refusal::none: break;
  }
  return std::nullopt;
}

httplib::Server::HandlerResponse answer_without_body(const httplib::Request& req, httplib::Response& res) {
  // A handler that already wrote a body keeps it; only bodiless error answers are filled in here.
  if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
  const Refusal refusal = GuardedServer::current_refusal();
  // After a guard refusal the connection is closed, unless a handler already set Connection.
  if (refusal != Refusal::none && !res.has_header("Connection")) res.set_header("Connection", "close");
  if (const auto problem = refusal_problem(refusal)) {
    answer_api(res, *problem);
  } else if (res.status == 413) {
    api_error(res, 413, "request_too_large", "The request body is too large.");
  } else if (starts_with(req.path, "/rest/v1/")) {
    // The table name is the path after the 9-character /rest/v1/ prefix, so /rest/v1/tasks reports
    // the table 'tasks'.
    rest_error(res, 404, "PGRST205", "Could not find the table '" + req.path.substr(9) + "' in the schema cache");
  } else if (starts_with(req.path, "/auth/v1/")) {
    // Account routes keep whatever status was already set and answer in the account error shape.
    auth_error(res, res.status, "not_found", "Not found: " + req.method + " " + req.path);
  } else {
    const int status = res.status;
    // Any status other than 404 is reported as bad_request with a generic message.
    api_error(res, status, status == 404 ? "not_found" : "bad_request",
              status == 404 ? "Not found: " + req.method + " " + req.path : "The request could not be read.");
  }
  return httplib::Server::HandlerResponse::Handled;
}

}  // namespace

Service::Service(Store& store, ServiceOptions options)
    : store_(store), options_(std::move(options)), throttle_(options_.throttle) {}

std::variant<Caller, BearerProblem> Service::caller_of(const httplib::Request& req) const {
  const auto token = bearer_of(req);
  // The public key is checked before JWT verification, so a request carrying it as bearer is
  // recognized as such rather than as an invalid token.
  if (!token) return BearerProblem::missing;
  if (is_safe_key_equal(*token, options_.public_key)) return BearerProblem::public_key;
  auto claims = jwt_verify(*token, options_.jwt_secret, options_.clock->unix_seconds());
  // Only the exact message "JWT expired" from jwt_verify becomes expired; any other verification
  // error is invalid.
  if (!claims) return claims.error() == "JWT expired" ? BearerProblem::expired : BearerProblem::invalid;
  const json& c = claims.value();
  // The token must carry string sub and session_id claims and the role authenticated. A missing
  // role reads as empty and fails.
  if (!c.contains("sub") || !c["sub"].is_string() || !c.contains("session_id") || !c["session_id"].is_string() ||
      c.value("role", "") != "authenticated")
    return BearerProblem::invalid;
  const auto owner = store_.session_user(c["session_id"].get<std::string>());
  // The session must be unrevoked in the store and belong to the token's subject. A signed-out
  // session, or one owned by another user, gives session_gone.
  if (!owner || *owner != c["sub"].get<std::string>()) return BearerProblem::session_gone;
  return Caller{c["sub"].get<std::string>(), c["session_id"].get<std::string>(), c.value("email", "")};
}

void Service::install(GuardedServer& server) {
  server.set_body_limit([this](const httplib::Request& req) {
    // Only the transcription upload gets the larger limit; every other path gets the JSON limit
    // (by default 200 MiB against 1 MiB).
    return req.path == "/api/transcribe" ? options_.upload_body_limit : options_.json_body_limit;
  });
  server.set_default_headers({{"Access-Control-Allow-Origin", "*"},
                              {"Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE, OPTIONS"},
                              {"Access-Control-Allow-Headers", kAuthHeaders},
                              {"Access-Control-Expose-Headers", "X-Supabase-Api-Version, Content-Range, Retry-After"},
                              {"Access-Control-Max-Age", "600"},
                              {"X-Supabase-Api-Version", kApiVersion}});
  // Admission runs for each request after its head is read and before its body is read.
  server.set_admission([this](const httplib::Request& req, httplib::Response& res) { return admit(req, res); });

  using Request = httplib::Request;
  using Response = httplib::Response;
  // Every preflight gets an empty 204; the default headers carry the cross-origin answer.
  server.Options(R"(.*)", [](const Request&, Response& res) { res.status = 204; });
  server.Get("/health", [this](const Request& q, Response& r) { health(q, r); });
  server.Post("/auth/v1/signup", [this](const Request& q, Response& r) { sign_up(q, r); });
  server.Post("/auth/v1/token", [this](const Request& q, Response& r) { token(q, r); });
  server.Get("/auth/v1/user", [this](const Request& q, Response& r) { get_user(q, r); });
  server.Post("/auth/v1/logout", [this](const Request& q, Response& r) { logout(q, r); });
  server.Get("/rest/v1/projects", [this](const Request& q, Response& r) { list_projects(q, r); });
  server.Post("/rest/v1/projects", [this](const Request& q, Response& r) { insert_projects(q, r); });
  server.Post("/api/prompt/plan", [this](const Request& q, Response& r) { plan(q, r); });
  // Uploads are streamed to a private file instead of being held in memory.
  server.Post("/api/transcribe", [this](const Request& q, Response& r, const httplib::ContentReader& reader) {
    transcribe(q, r, reader);
  });
  server.Get("/api/transcribe/progress", [this](const Request& q, Response& r) { transcription_progress(q, r); });
  server.Post("/api/transcribe", [](const Request&, Response& r) {
    api_error(r, 400, "bad_request", "The \"audio\" part is missing or empty.");
  });
  // Whatever ends in an error status without a body (unknown route, a body
  // over the size limit, a malformed or too slow request) still answers JSON.
  server.set_error_handler(httplib::Server::HandlerWithResponse(answer_without_body));
}

// Runs once the head is read and before any of the body is: a request
// without the key or the login never gets its body read.
httplib::Server::HandlerResponse Service::admit(const httplib::Request& req, httplib::Response& res) const {
  using Outcome = httplib::Server::HandlerResponse;
  // Preflights pass unchecked, since they carry no credentials.
  if (req.method == "OPTIONS") return Outcome::Unhandled;
  if (starts_with(req.path, "/api/")) {
    // /api/ routes need a signed-in user's token, and a public key used as bearer is refused with
    // 401. These routes do not check the apikey header.
    if (!std::holds_alternative<BearerProblem>(caller_of(req))) return Outcome::Unhandled;
    api_error(res, 401, "unauthorized", "A signed-in user's bearer token is required.");
    return Outcome::Handled;
  }
  // Paths outside /auth/v1/, /rest/v1/ and /api/, such as /health, pass without any key.
  const bool needs_key = starts_with(req.path, "/auth/v1/") || starts_with(req.path, "/rest/v1/");
  if (!needs_key) return Outcome::Unhandled;
  std::string key = req.get_header_value("apikey");
  // The header takes precedence; the apikey query parameter is read only when the header is absent
  // or empty.
  if (key.empty() && req.has_param("apikey")) key = req.get_param_value("apikey");
  if (key.empty()) {
    auth_error(res, 401, "no_api_key", "No API key found in request");
    return Outcome::Handled;
  }
  // Only the configured public key is accepted. A missing key and a wrong key get different codes.
  if (!is_safe_key_equal(key, options_.public_key)) {
    auth_error(res, 401, "invalid_api_key", "Invalid API key");
    return Outcome::Handled;
  }
  return Outcome::Unhandled;
}

void Service::health(const httplib::Request& req, httplib::Response& res) const {
  json body = {{"status", "ok"}, {"service", "quarlo-localcloud"}, {"version", options_.version}};
  // A challenge (a fresh nonce from the desktop program) is answered with
  // a proof only the holder of the instance secret can make, so the
  // program can tell its own instance from another process on the port.
  const std::string challenge = req.get_param_value("challenge");
  // An empty challenge, one over 128 characters, or an instance without a secret gets no proof
  // field; the rest of the body is the same.
  if (!challenge.empty() && challenge.size() <= 128 && !options_.instance_secret.empty())
    body["proof"] = health_proof(options_.instance_secret, challenge);
  send_json(res, 200, body);
}

bool Service::storage_refused(Store::Commit commit, httplib::Response& res) {
  switch (commit) {
    case Store::Commit::done:
    // declined means the body chose to stop; the caller answers that case itself.
    case Store::Commit::declined: return false;
    case Store::Commit::disk_full:
      send_json(res, 507,
                {{"code", "insufficient_storage"},
                 {"error_code", "insufficient_storage"},
                 {"error", "insufficient_storage"},
                 {"msg", "The disk is full: nothing was stored."},
                 {"message", "The disk is full: nothing was stored."}});
      return true;
    case Store::Commit::failed:
      // A storage failure tells clients to retry after 5 seconds; a full disk gets no Retry-After.
      res.set_header("Retry-After", "5");
      send_json(res, 503,
                {{"code", "storage_unavailable"},
                 {"error_code", "storage_unavailable"},
                 {"error", "storage_unavailable"},
                 {"msg", "The data could not be stored; nothing was kept."},
                 {"message", "The data could not be stored; nothing was kept."}});
      return true;
  }
  // Reached only for a value outside the enumerators.
  return false;
}

}  // namespace localcloud
