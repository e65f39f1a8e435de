#pragma once
// A folder and a name as one path: no doubled "/" when the folder ends with
// one, and the bare name when there is no folder.
#include <string>
#include <string_view>

namespace quarlo {

inline std::string join_path(std::string_view folder, std::string_view name) {
  std::string joined(folder);
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

}  // namespace quarlo
