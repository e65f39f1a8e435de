#pragma once
// The AI routes' requests, read and checked before any long work starts.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <variant>

#include "answers.hpp"
#include "planner.hpp"

namespace localcloud {

// A plan request's body, or why it cannot be planned.
std::variant<PlanRequest, Problem> read_plan_request(const nlohmann::json& body);

// Why a transcription in the language the editor named cannot run offline
// (only English can); nothing when it can or none was named.
std::optional<Problem> transcription_language_problem(const std::string& language);

// The editor's name for one transcription: letters, digits and dashes.
bool is_progress_id(const std::string& id);

}  // namespace localcloud
