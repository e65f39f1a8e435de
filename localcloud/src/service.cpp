#include "service.hpp"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <set>
#include <variant>

#include "jwt.hpp"
#include "planner.hpp"
#include "transcriber.hpp"
#include "util.hpp"

namespace localcloud {

using nlohmann::json;

namespace {

constexpr const char* kApiVersion = "2024-01-01";

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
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

std::size_t content_length(const httplib::Request& req) {
  const std::string text = req.get_header_value("Content-Length");
  if (text.empty() || text.size() > 15 || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
    return 0;
  return static_cast<std::size_t>(std::stoull(text));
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
  json metadata = json::parse(user.user_metadata, nullptr, false);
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

Service::Service(Store& store, ServiceOptions options) : store_(store), options_(std::move(options)) {}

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

std::string Service::issue_refresh_token(const std::string& session_id) {
  const std::string token = random_hex(20);
  store_.add_refresh_token(sha256_hex(token), session_id, now_seconds());
  return token;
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

void Service::install(httplib::Server& server) {
  server.set_payload_max_length(options_.upload_body_limit);
  server.set_default_headers({{"Access-Control-Allow-Origin", "*"},
                              {"Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE, OPTIONS"},
                              {"Access-Control-Allow-Headers", kAuthHeaders},
                              {"Access-Control-Expose-Headers", "X-Supabase-Api-Version, Content-Range"},
                              {"Access-Control-Max-Age", "600"},
                              {"X-Supabase-Api-Version", kApiVersion}});

  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "OPTIONS") return httplib::Server::HandlerResponse::Unhandled;
    const bool is_upload = req.path == "/api/transcribe";
    if (!is_upload && content_length(req) > options_.json_body_limit) {
      api_error(res, 413, "request_too_large", "The request body is too large.");
      return httplib::Server::HandlerResponse::Handled;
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
  server.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, {{"status", "ok"}, {"service", "quarlo-localcloud"}, {"version", options_.version}});
  });
  server.Post("/auth/v1/signup", [this](const httplib::Request& q, httplib::Response& r) { sign_up(q, r); });
  server.Post("/auth/v1/token", [this](const httplib::Request& q, httplib::Response& r) { token(q, r); });
  server.Get("/auth/v1/user", [this](const httplib::Request& q, httplib::Response& r) { get_user(q, r); });
  server.Post("/auth/v1/logout", [this](const httplib::Request& q, httplib::Response& r) { logout(q, r); });
  server.Get("/rest/v1/projects", [this](const httplib::Request& q, httplib::Response& r) { list_projects(q, r); });
  server.Post("/rest/v1/projects", [this](const httplib::Request& q, httplib::Response& r) { insert_projects(q, r); });
  server.Post("/api/prompt/plan", [this](const httplib::Request& q, httplib::Response& r) { plan(q, r); });
  server.Post("/api/transcribe", [this](const httplib::Request& q, httplib::Response& r) { transcribe(q, r); });

  // Whatever ends in an error status without a body (unknown route, a body
  // over the size limit, a malformed request) still answers JSON.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request& req, httplib::Response& res) -> httplib::Server::HandlerResponse {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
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
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    api_error(res, 500, "internal_error", "The local cloud could not complete the request.");
  });
}

void Service::sign_up(const httplib::Request& req, httplib::Response& res) {
  const json body = json::parse(req.body, nullptr, false);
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
  if (store_.user_by_email(email)) return auth_error(res, 422, "user_already_exists", "User already registered");

  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.c_str(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return api_error(res, 500, "internal_error", "The password could not be stored.");
  auto user = store_.create_user(email, hash, metadata.dump());
  if (!user) {
    if (user.error() == "exists") return auth_error(res, 422, "user_already_exists", "User already registered");
    return api_error(res, 500, "internal_error", "The account could not be stored.");
  }
  store_.touch_sign_in(user->id);
  const auto fresh = store_.user_by_id(user->id).value_or(user.value());
  const std::string session_id = store_.create_session(fresh.id);
  send_json(res, 200, session_json(fresh, session_id, issue_refresh_token(session_id)));
}

void Service::token(const httplib::Request& req, httplib::Response& res) {
  const std::string grant = req.get_param_value("grant_type");
  const json body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) return auth_error(res, 400, "bad_json", "Could not parse request body as JSON");
  if (grant == "password") return password_grant(body, res);
  if (grant == "refresh_token") return refresh_grant(body, res);
  auth_error(res, 400, "unsupported_grant_type", "unsupported_grant_type");
}

void Service::password_grant(const json& body, httplib::Response& res) {
  if (!body.contains("email") || !body["email"].is_string() || !body.contains("password") ||
      !body["password"].is_string())
    return auth_error(res, 400, "validation_failed", "Provide an email and a password");
  const std::string email = lower(trim(body["email"].get<std::string>()));
  const std::string password = body["password"].get<std::string>();
  const auto user = store_.user_by_email(email);
  if (!user || password.size() > 1024 ||
      crypto_pwhash_str_verify(user->password_hash.c_str(), password.c_str(), password.size()) != 0)
    return auth_error(res, 400, "invalid_credentials", "Invalid login credentials");
  store_.touch_sign_in(user->id);
  const auto fresh = store_.user_by_id(user->id).value_or(*user);
  const std::string session_id = store_.create_session(fresh.id);
  send_json(res, 200, session_json(fresh, session_id, issue_refresh_token(session_id)));
}

void Service::refresh_grant(const json& body, httplib::Response& res) {
  if (!body.contains("refresh_token") || !body["refresh_token"].is_string() ||
      body["refresh_token"].get<std::string>().empty())
    return auth_error(res, 400, "validation_failed", "refresh_token required");
  const std::string hash = sha256_hex(body["refresh_token"].get<std::string>());
  const auto row = store_.refresh_token(hash);
  if (!row) return auth_error(res, 400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
  const auto now = now_seconds();
  if (row->revoked_at && now - *row->revoked_at > options_.refresh_reuse_seconds)
    return auth_error(res, 400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
  const auto user_id = store_.session_user(row->session_id);
  if (!user_id) return auth_error(res, 400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
  const auto user = store_.user_by_id(*user_id);
  if (!user) return auth_error(res, 400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
  store_.revoke_refresh_token(hash, now);
  send_json(res, 200, session_json(*user, row->session_id, issue_refresh_token(row->session_id)));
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
  store_.revoke_sessions(who.user_id, who.session_id, scope);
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
    return std::stol(v);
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
  const json body = json::parse(req.body, nullptr, false);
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

  json out = json::array();
  for (const auto& row : rows) {
    auto stored = store_.insert_project(std::get<Caller>(caller).user_id, row.name, row.status);
    if (!stored) return rest_error(res, 400, "23000", stored.error());
    out.push_back(project_json(stored.value(), std::get<std::vector<std::string>>(selected)));
  }
  res.status = 201;
  if (req.get_header_value("Prefer").find("return=representation") != std::string::npos)
    res.set_content(out.dump(), "application/json");
}

void Service::plan(const httplib::Request& req, httplib::Response& res) {
  const auto caller = caller_of(req);
  if (std::holds_alternative<BearerProblem>(caller))
    return api_error(res, 401, "unauthorized", "A signed-in user's bearer token is required.");
  const json body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) return api_error(res, 400, "bad_json", "The request body is not a JSON object.");
  if (!body.contains("command") || !body["command"].is_string())
    return api_error(res, 400, "bad_request", "`command` must be text.");
  if (!body.contains("mediaId") || !body["mediaId"].is_string() || body["mediaId"].get<std::string>().empty())
    return api_error(res, 400, "bad_request", "`mediaId` must be the path of a media file.");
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
  if (!options_.planner) return api_error(res, 501, "not_available", "The planner is not available.");
  auto answer = options_.planner->plan(request);
  if (auto* failure = std::get_if<PlanFailure>(&answer))
    return api_error(res, failure->status, failure->status == 422 ? "unprocessable" : "bad_request", failure->message);
  send_json(res, 200, std::get<json>(answer));
}

void Service::transcribe(const httplib::Request& req, httplib::Response& res) {
  const auto caller = caller_of(req);
  if (std::holds_alternative<BearerProblem>(caller))
    return api_error(res, 401, "unauthorized", "A signed-in user's bearer token is required.");
  if (!req.is_multipart_form_data())
    return api_error(res, 400, "bad_request", "Send the audio as multipart form data.");
  if (req.has_file("language")) {
    const std::string language = lower(trim(req.get_file_value("language").content));
    if (language == "ar" || starts_with(language, "ar-") || starts_with(language, "ar_"))
      return api_error(res, 422, "language_unavailable", "Arabic transcription is not available offline");
    if (!language.empty() && language != "en" && !starts_with(language, "en-") && !starts_with(language, "en_"))
      return api_error(res, 422, "language_unavailable", "Only English transcription is available offline");
  }
  if (!req.has_file("audio") || req.get_file_value("audio").content.empty())
    return api_error(res, 400, "bad_request", "The \"audio\" part is missing or empty.");
  if (!options_.transcriber) return api_error(res, 501, "not_available", "Transcription is not available.");
  auto words = options_.transcriber->transcribe(req.get_file_value("audio").content);
  if (!words) return api_error(res, 422, "unreadable_audio", words.error());
  json out = json::array();
  for (const auto& w : words.value()) out.push_back({{"text", w.text}, {"startMs", w.start_ms}, {"endMs", w.end_ms}});
  send_json(res, 200, {{"words", out}});
}

}  // namespace localcloud
