#pragma once
// How the service answers: JSON bodies in the three shapes its clients read
// (the account client, the table client and the editor's AI calls), and the
// small text helpers its request readers share.
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <string>

namespace localcloud {

// A request refused before any work was done for it: the status and what
// the answer says. Readers of request bodies return it; a route answers it
// in its area's shape.
struct Problem {
  int status = 400;
  std::string code;
  std::string message;
  // Fields the account client reads beside the message (e.g. why a password is weak).
  nlohmann::json extra = nlohmann::json::object();
  // The table client's `details` line.
  nlohmann::json details = nullptr;
};

// Text from the request (a path, a parameter) may hold bytes that are not
// UTF-8; they are replaced rather than allowed to throw.
void send_json(httplib::Response& res, int status, const nlohmann::json& body);

// Account errors in the shape the account client reads: `code` (read when the
// version header is present), `error_code` (older readers), `msg`/`message`.
void auth_error(httplib::Response& res, int status, const std::string& code, const std::string& message,
                nlohmann::json extra = nlohmann::json::object());
// Table errors in the database gateway's shape.
void rest_error(httplib::Response& res, int status, const std::string& code, const std::string& message,
                const nlohmann::json& details = nullptr, const nlohmann::json& hint = nullptr);
void api_error(httplib::Response& res, int status, const std::string& code, const std::string& message);

void answer_auth(httplib::Response& res, const Problem& problem);
void answer_rest(httplib::Response& res, const Problem& problem);
void answer_api(httplib::Response& res, const Problem& problem);

// A request body as JSON; discarded when it is not JSON or nests too deep.
nlohmann::json parse_body(const std::string& body);

bool starts_with(const std::string& s, const char* prefix);
std::string trim(std::string s);
std::string lower(std::string s);

}  // namespace localcloud
