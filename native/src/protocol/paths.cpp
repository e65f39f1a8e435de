#include "protocol/paths.hpp"

#include <nlohmann/json.hpp>

namespace quarlo {

std::optional<std::string> file_path_problem(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::string("a file path may not contain a NUL character");
  if (path.empty() || path.front() != '/') {
    // Quoted as JSON so control characters in a hostile path stay visible.
    const std::string quoted =
        nlohmann::json(std::string(path)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return "expected an absolute file path, found " + quoted;
  }
  return std::nullopt;
}

}  // namespace quarlo
