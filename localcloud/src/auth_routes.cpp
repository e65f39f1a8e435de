// The account routes (/auth/v1): sign-up, password and refresh grants, the
// signed-in user and sign-out, in the shapes the account client reads.
#include <sodium.h>

#include "auth_requests.hpp"
#include "jwt.hpp"
#include "service.hpp"
#include "util.hpp"

namespace localcloud {

using nlohmann::json;

namespace {

// An Argon2id hash, with the parameters every account uses, of a random
// password nobody knows: an e-mail without an account is checked against it
// so that its answer takes as long as a wrong password for a real account.
constexpr const char* kNoAccountHash =
    "$argon2id$v=19$m=65536,t=2,p=1$vzSwfzi5fofJgm2fDqnJ9w$/8bWmXwbbX1BtTGeRoUHrDbQcicqjoYdr1RvlU/dUuA";

// Hand-built in the account shape with a one-second Retry-After; sent when the hashing gate turns
// a caller away.
void busy_hashing(httplib::Response& res) {
  res.set_header("Retry-After", "1");
  send_json(res, 503,
            {{"code", "busy"},
             {"error_code", "busy"},
             {"msg", "Too many sign-ins at once; try again."},
             {"message", "Too many sign-ins at once; try again."}});
}

void too_many_attempts(httplib::Response& res, std::chrono::seconds wait, const char* what) {
  res.set_header("Retry-After", std::to_string(wait.count()));
  // The wait goes out in whole seconds in both the header and the text: a 30 s wait for "sign-in"
  // reads "Too many sign-in attempts. Try again in 30 seconds."
  auth_error(res, 429, "over_request_rate_limit",
             std::string("Too many ") + what + " attempts. Try again in " + std::to_string(wait.count()) + " seconds.");
}

void bearer_auth_error(httplib::Response& res, BearerProblem problem) {
  // Only a missing token gets 401; every other problem gets 403, with invalid and public_key
  // sharing one bad_jwt message.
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

json user_json(const UserRow& user) {
  // Stored metadata that fails to parse, or is not an object, becomes {}, so user_metadata is
  // always an object.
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
  // The key is left out rather than sent empty when the user has never signed in.
  if (!user.last_sign_in_at.empty()) out["last_sign_in_at"] = user.last_sign_in_at;
  return out;
}

void Service::sign_up(const httplib::Request& req, httplib::Response& res) {
  // The per-client wait is checked before the body is read, so a throttled client gets 429 even
  // for a malformed body.
  if (const auto wait = throttle_.wait_for_client(req.remote_addr, steady_now()))
    return too_many_attempts(res, *wait, "sign-up");
  const auto read = read_sign_up(parse_body(req.body));
  if (const auto* problem = std::get_if<Problem>(&read)) return answer_auth(res, *problem);
  const auto& request = std::get<SignUpRequest>(read);
  // Asking about known e-mails counts against the client, as failed sign-ins do.
  if (store_.user_by_email(request.email)) {
    throttle_.failed_client(req.remote_addr, steady_now());
    return auth_error(res, 422, "user_already_exists", "User already registered");
  }

  // Sized for libsodium's encoded hash string, which crypto_pwhash_str writes below.
  char hash[crypto_pwhash_STRBYTES];
  const HashTurn turn(hash_gate_, throttle_.client_of(req.remote_addr));
  // When the gate is full, the request counts as a failure for the client and gets 503 without any
  // hashing.
  if (!turn.entered) {
    throttle_.failed_client(req.remote_addr, steady_now());
    return busy_hashing(res);
  }
  // Any nonzero result ends in a 500 before anything is written to the store.
  if (crypto_pwhash_str(hash, request.password.c_str(), request.password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return api_error(res, 500, "internal_error", "The password could not be stored.");
  // The account, its first session and refresh token are stored together or not at all.
  std::optional<UserRow> fresh;
  std::optional<std::string> session_id;
  std::string refresh_token;
  bool exists = false;
  // A duplicate e-mail can still surface here, at create_user, after the earlier lookup passed;
  // exists carries that out of the lambda so it gets the same 422.
  const auto commit = store_.commit([&] {
    auto user = store_.create_user(request.email, hash,
                                   request.metadata.dump(-1, ' ', false, json::error_handler_t::replace));
    if (!user) {
      exists = user.error() == "exists";
      return false;
    }
    if (!store_.touch_sign_in(user->id)) return false;
    // Rereads the row so the answer carries the sign-in time just written, falling back to the
    // created row if the read finds nothing.
    fresh = store_.user_by_id(user->id).value_or(user.value());
    session_id = new_session_with_token(fresh->id, refresh_token);
    return session_id.has_value();
  });
  // When storage_refused returns true, the route writes nothing more.
  if (storage_refused(commit, res)) return;
  if (exists) {
    throttle_.failed_client(req.remote_addr, steady_now());
    return auth_error(res, 422, "user_already_exists", "User already registered");
  }
  // Every other failure, such as touch_sign_in or session creation returning false, ends here as a
  // 500.
  if (commit != Store::Commit::done || !fresh || !session_id)
    return api_error(res, 500, "internal_error", "The account could not be stored.");
  throttle_.succeeded(request.email, req.remote_addr, steady_now());
  send_json(res, 200, session_json(*fresh, *session_id, refresh_token));
}

// grant_type comes from the query string and the credentials from the JSON body; a non-object body
// is refused before the grant is looked at, so an unknown grant with bad JSON answers bad_json.
void Service::token(const httplib::Request& req, httplib::Response& res) {
  const std::string grant = req.get_param_value("grant_type");
  const json body = parse_body(req.body);
  if (!body.is_object()) return auth_error(res, 400, "bad_json", "Could not parse request body as JSON");
  if (grant == "password") return password_grant(body, req.remote_addr, res);
  if (grant == "refresh_token") return refresh_grant(body, res);
  auth_error(res, 400, "unsupported_grant_type", "unsupported_grant_type");
}

void Service::password_grant(const json& body, const std::string& address, httplib::Response& res) {
  const auto read = read_password_sign_in(body);
  if (const auto* problem = std::get_if<Problem>(&read)) return answer_auth(res, *problem);
  const auto& [email, password] = std::get<PasswordSignIn>(read);
  // The wait, keyed by e-mail and address, is checked only after the body reads cleanly.
  if (const auto wait = throttle_.wait(email, address, steady_now())) return too_many_attempts(res, *wait, "sign-in");
  const auto user = store_.user_by_email(email);
  // With no account, the stored dummy hash is verified instead so both cases take alike; the !user
  // test below refuses either way.
  const char* hash = user ? user->password_hash.c_str() : kNoAccountHash;
  bool verified = false;
  {
    // A trusted e-mail's line is keyed like its throttle entry: by e-mail and client.
    const std::string client = throttle_.client_of(address);
    const HashTurn turn(hash_gate_, client,
                        throttle_.trusted(email, address, steady_now()) ? client + '\n' + email : std::string());
    if (!turn.entered) {
      throttle_.failed_client(address, steady_now());
      return busy_hashing(res);
    }
    // && short-circuits: a password over the cap is never hashed and counts as wrong.
    verified = password.size() <= kMaxPasswordBytes &&
               crypto_pwhash_str_verify(hash, password.c_str(), password.size()) == 0;
  }
  // Unknown e-mail and wrong password share one message, so the answer does not say which it was.
  if (!user || !verified) {
    throttle_.failed(email, address, steady_now());
    return auth_error(res, 400, "invalid_credentials", "Invalid login credentials");
  }
  // Success is recorded before the session is stored, so a later storage failure still counts as a
  // success for the throttle.
  throttle_.succeeded(email, address, steady_now());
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
  const auto read = read_refresh_grant(body);
  if (const auto* problem = std::get_if<Problem>(&read)) return answer_auth(res, *problem);
  const std::string& token = std::get<std::string>(read);
  // Tokens are stored and looked up only by their SHA-256 hex.
  const std::string hash = sha256_hex(token);
  const auto now = options_.clock->unix_seconds();
  // The outcome starts as not_found, so each early `return true` below, when the row, its session
  // or the user is missing, answers "not found".
  enum class Outcome { not_found, reused, rotated } outcome = Outcome::not_found;
  std::optional<UserRow> user;
  std::string session_id;
  // Computed outside the transaction because it depends only on the token and the secret.
  const std::string successor = successor_of(token);
  const auto commit = store_.commit([&] {
    const auto row = store_.refresh_token(hash);
    if (!row) return true;
    const auto user_id = store_.session_user(row->session_id);
    if (!user_id) return true;
    // The test is strictly greater, so a token reused within the window rotates again. With a 10 s
    // window, a reuse 4 s after revocation gets the same successor, while one 30 s after ends the
    // whole session.
    if (row->revoked_at && now - *row->revoked_at > options_.refresh_reuse_seconds) {
      // A used token coming back late may have been stolen: the session it
      // belongs to ends, with every token and access token of it.
      store_.revoke_session(row->session_id, now);
      outcome = Outcome::reused;
      return true;
    }
    user = store_.user_by_id(*user_id);
    if (!user) return true;
    // A token already revoked keeps its first revocation time, so the window is measured from the
    // first use.
    if (!row->revoked_at) store_.revoke_refresh_token(hash, now);
    // A false here aborts the commit, and the route answers 500.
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
  // The successor goes out in clear; only its hash was stored.
  send_json(res, 200, session_json(*user, session_id, successor));
}

void Service::get_user(const httplib::Request& req, httplib::Response& res) {
  const auto caller = caller_of(req);
  // The same bearer checks as the other routes, answered in the account client's shape.
  if (const auto* problem = std::get_if<BearerProblem>(&caller)) return bearer_auth_error(res, *problem);
  const auto user = store_.user_by_id(std::get<Caller>(caller).user_id);
  // A valid token whose user row no longer exists gets 403.
  if (!user) return auth_error(res, 403, "user_not_found", "User from sub claim in JWT does not exist");
  send_json(res, 200, user_json(*user));
}

void Service::logout(const httplib::Request& req, httplib::Response& res) {
  const auto caller = caller_of(req);
  if (const auto* problem = std::get_if<BearerProblem>(&caller)) return bearer_auth_error(res, *problem);
  // An absent scope becomes nullopt (global); a present but empty one reaches parse_logout_scope
  // as "" and is refused.
  const auto scope = parse_logout_scope(req.has_param("scope") ? std::optional(req.get_param_value("scope"))
                                                               : std::nullopt);
  if (!scope) return auth_error(res, 400, "validation_failed", "Unsupported logout scope");
  const auto& who = std::get<Caller>(caller);
  const auto commit = store_.commit([&] {
    store_.revoke_sessions(who.user_id, who.session_id, *scope);
    return true;
  });
  if (storage_refused(commit, res)) return;
  // A successful sign-out answers 204 with no body.
  res.status = 204;
}

// Callers run this inside commit: a nothing, from either the session or its token failing to
// store, makes their lambda return false. The token comes back through refresh_token.
std::optional<std::string> Service::new_session_with_token(const std::string& user_id, std::string& refresh_token) {
  const auto session_id = store_.create_session(user_id);
  if (!session_id) return std::nullopt;
  refresh_token = random_hex(20);
  if (!store_.add_refresh_token(sha256_hex(refresh_token), *session_id, options_.clock->unix_seconds()))
    return std::nullopt;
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
  // The prefix keeps these MACs apart from any other HMAC made with the same secret.
  const std::string message = "refresh-successor:" + refresh_token;
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  crypto_auth_hmacsha256_final(&state, mac);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Only the first 20 of the 32 MAC bytes are used, as 40 hex characters; each byte is split into
  // nibbles, so 0xa7 becomes "a7".
  for (std::size_t i = 0; i < 20; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 0x0f]);
  }
  return out;
}

json Service::session_json(const UserRow& user, const std::string& session_id, const std::string& refresh_token) {
  const auto now = options_.clock->unix_seconds();
  // With now at 1000 and a 3600 s lifetime, expires_at is 4600 and expires_in is 3600.
  const auto exp = now + options_.access_token_seconds;
  const json user_record = user_json(user);
  // The metadata claims are taken from user_json, so the token and the user record agree.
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

}  // namespace localcloud
