/*
 * Reads and checks the input of the AI routes: read_plan_request turns a JSON body into a
 * PlanRequest or a Problem holding status, code and message, transcription_language_problem
 * refuses any language but English or none, and is_progress_id checks the form of a progress id.
 * Each returns at the first failed check.
 */
#include "ai_requests.hpp"

#include <algorithm>
#include <cctype>

namespace localcloud {

using nlohmann::json;

std::variant<PlanRequest, Problem> read_plan_request(const json& body) {
  if (!body.is_object()) return Problem{400, "bad_json", "The request body is not a JSON object."};
  // command is checked before mediaId, so a body missing both is reported for command.
  if (!body.contains("command") || !body["command"].is_string())
    return Problem{400, "bad_request", "`command` must be text."};
  // A relative path would be read against wherever the service was started.
  if (!body.contains("mediaId") || !body["mediaId"].is_string() ||
      body["mediaId"].get<std::string>().rfind('/', 0) != 0)
    return Problem{400, "bad_request", "`mediaId` must be the absolute path of a media file."};
  PlanRequest request;
  request.command = body["command"].get<std::string>();
  request.media_id = body["mediaId"].get<std::string>();
  if (body.contains("durationSec")) {
    // Zero is accepted; a negative or non-numeric durationSec is refused, while a non-string
    // projectId or locale below is silently ignored.
    if (!body["durationSec"].is_number() || body["durationSec"].get<double>() < 0)
      return Problem{400, "bad_request", "`durationSec` must be a number of seconds."};
    request.duration_sec = body["durationSec"].get<double>();
  }
  if (body.contains("projectId") && body["projectId"].is_string())
    request.project_id = body["projectId"].get<std::string>();
  if (body.contains("locale") && body["locale"].is_string()) request.locale = body["locale"].get<std::string>();
  // A null currentPlan counts as absent; otherwise it must be an object with a steps array, and it
  // is kept whole.
  if (body.contains("currentPlan") && !body["currentPlan"].is_null()) {
    const json& plan = body["currentPlan"];
    if (!plan.is_object() || !plan.contains("steps") || !plan["steps"].is_array())
      return Problem{400, "bad_request", "`currentPlan` must be a plan with its steps."};
    request.current_plan = plan;
  }
  return request;
}

std::optional<Problem> transcription_language_problem(const std::string& language_field) {
  // Case and surrounding spaces are ignored: "AR-eg" is refused as Arabic, "en_US" and an empty
  // field pass, and "fr" is refused.
  const std::string language = lower(trim(language_field));
  if (language == "ar" || starts_with(language, "ar-") || starts_with(language, "ar_"))
    return Problem{422, "language_unavailable", "Arabic transcription is not available offline"};
  if (!language.empty() && language != "en" && !starts_with(language, "en-") && !starts_with(language, "en_"))
    return Problem{422, "language_unavailable", "Only English transcription is available offline"};
  return std::nullopt;
}

bool is_progress_id(const std::string& id) {
  // 8 to 64 characters, each a letter, digit or hyphen; a 36-character UUID passes, one with an
  // underscore fails.
  if (id.size() < 8 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
}

}  // namespace localcloud
