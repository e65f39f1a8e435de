#include "planner.hpp"

namespace localcloud {

bool Intents::any() const { return false; }

std::variant<nlohmann::json, PlanFailure> Planner::plan(const PlanRequest&) const {
  return PlanFailure{422, "The command could not be understood."};
}

}  // namespace localcloud
