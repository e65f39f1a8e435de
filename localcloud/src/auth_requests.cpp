/*
 * Reads account request bodies into plain values or a Problem, checking fields in a fixed order so
 * the first failure decides the answer. E-mails are trimmed and lower-cased before use, so sign-up
 * and sign-in compare the same form of an address. The checks cover only shape, length and format.
 */
#include "auth_requests.hpp"

#include <regex>

namespace localcloud {

using nlohmann::json;

namespace {
// E-mails longer than this are refused before any work is done for them.
constexpr std::size_t kMaxEmailBytes = 320;

// A key holding a number, null or an object counts as absent, so such bodies get the "provide"
// messages.
bool has_text(const json& body, const char* key) { return body.contains(key) && body[key].is_string(); }
}  // namespace

bool valid_email(const std::string& email) {
  static const std::regex pattern(
      R"(^[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)+$)");
  return email.size() <= 254 && std::regex_match(email, pattern);
}

std::variant<SignUpRequest, Problem> read_sign_up(const json& body) {
  if (!body.is_object()) return Problem{400, "bad_json", "Could not parse request body as JSON"};
  // Emptiness is judged after trimming, so "  " is refused as missing; the lowered, trimmed copy
  // is what gets stored below.
  if (!has_text(body, "email") || trim(body["email"].get<std::string>()).empty())
    return Problem{400, "validation_failed", "To signup, please provide your email"};
  SignUpRequest request;
  request.email = lower(trim(body["email"].get<std::string>()));
  if (!valid_email(request.email))
    return Problem{400, "validation_failed", "Unable to validate email address: invalid format"};
  if (!has_text(body, "password") || body["password"].get<std::string>().empty())
    return Problem{400, "validation_failed", "Signup requires a valid password"};
  request.password = body["password"].get<std::string>();
  // size() counts bytes, not characters, so five two-byte letters pass. The extra gives the client
  // the reason list ["length"].
  if (request.password.size() < 6)
    return Problem{422,
                   "weak_password",
                   "Password should be at least 6 characters.",
                   {{"weak_password", {{"reasons", json::array({"length"})}}}}};
  if (request.password.size() > kMaxPasswordBytes) return Problem{422, "validation_failed", "Password is too long"};
  // A data value that is not an object is ignored, and metadata stays an empty object.
  if (body.contains("data") && body["data"].is_object()) request.metadata = body["data"];
  return request;
}

std::variant<PasswordSignIn, Problem> read_password_sign_in(const json& body) {
  if (!has_text(body, "email") || !has_text(body, "password"))
    return Problem{400, "validation_failed", "Provide an email and a password"};
  // Only the raw, untrimmed length is checked against 320 bytes here; the sign-up format check is
  // not applied at sign-in.
  if (body["email"].get_ref<const std::string&>().size() > kMaxEmailBytes)
    return Problem{400, "validation_failed", "Unable to validate email address: invalid format"};
  // The password is kept exactly as sent, without trimming.
  return PasswordSignIn{lower(trim(body["email"].get<std::string>())), body["password"].get<std::string>()};
}

std::variant<std::string, Problem> read_refresh_grant(const json& body) {
  if (!has_text(body, "refresh_token") || body["refresh_token"].get<std::string>().empty())
    return Problem{400, "validation_failed", "refresh_token required"};
  return body["refresh_token"].get<std::string>();
}

std::optional<SessionScope> parse_logout_scope(const std::optional<std::string>& text) {
  // An absent scope reads as global; any other word, such as "all", yields nothing, which logout
  // answers with 400.
  const std::string scope = text.value_or("global");
  if (scope == "global") return SessionScope::global;
  if (scope == "local") return SessionScope::local;
  if (scope == "others") return SessionScope::others;
  return std::nullopt;
}

}  // namespace localcloud
