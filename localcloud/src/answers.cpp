/*
 * Builds every JSON reply the service sends. Each answer_* function unpacks a Problem into its
 * matching *_error writer, and all of them end in send_json. parse_body refuses bodies that nest
 * too deep before any parsing starts. The small string helpers at the end are shared by the
 * request readers.
 */
#include "answers.hpp"

#include <algorithm>
#include <cctype>

#include "util.hpp"

namespace localcloud {

using nlohmann::json;

namespace {
// Deeper than any request of the clients goes; checked before parsing, as a
// parser (and the copies, dumps and frees after it) recurse per level.
constexpr std::size_t kMaxJsonDepth = 64;
}  // namespace

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  // No indentation and no forced ASCII; the replace handler turns invalid UTF-8 into replacement
  // characters instead of throwing.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void auth_error(httplib::Response& res, int status, const std::string& code, const std::string& message, json extra) {
  json body = {{"code", code}, {"error_code", code}, {"msg", message}, {"message", message}};
  // update overwrites matching keys, so an extra holding "code" or "msg" would replace those
  // fields; the default empty object leaves the body as built.
  body.update(extra);
  send_json(res, status, body);
}

void rest_error(httplib::Response& res, int status, const std::string& code, const std::string& message,
                const json& details, const json& hint) {
  send_json(res, status, {{"code", code}, {"message", message}, {"details", details}, {"hint", hint}});
}

void api_error(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  send_json(res, status, {{"code", code}, {"error", code}, {"message", message}});
}

void answer_auth(httplib::Response& res, const Problem& problem) {
  auth_error(res, problem.status, problem.code, problem.message, problem.extra);
}

void answer_rest(httplib::Response& res, const Problem& problem) {
  // Only details reaches the table client here: the Problem's extra is not passed on, and hint
  // stays null.
  rest_error(res, problem.status, problem.code, problem.message, problem.details);
}

void answer_api(httplib::Response& res, const Problem& problem) {
  api_error(res, problem.status, problem.code, problem.message);
}

json parse_body(const std::string& body) {
  // The discarded value is also what json::parse returns for bad text with exceptions off, so
  // callers test one outcome (not an object) for both cases.
  if (json_nested_deeper_than(body, kMaxJsonDepth)) return json(json::value_t::discarded);
  return json::parse(body, nullptr, false);
}

// rfind from position 0 compares only at the start: "abc" with "ab" gives 0, so true; an empty
// prefix always matches.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string trim(std::string s) {
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  // base() of the reverse iterator points just past the last non-space, so "  hi \n" becomes "hi"
  // and an all-space string becomes empty.
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

std::string lower(std::string s) {
  // The unsigned char cast keeps bytes above 127 valid for tolower; such bytes come back
  // unchanged.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace localcloud
