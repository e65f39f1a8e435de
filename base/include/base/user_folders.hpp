#pragma once
// The user's folders the program keeps its own files in.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quarlo {

// Creates each missing folder of an absolute path, private to the user
// (0700); fails when the path exists and is not a folder. {reason} texts.
Result<Unit> make_private_folders(const std::string& path);

// "$XDG_CACHE_HOME/quarlo/{name}" when that variable is an absolute path,
// else "$HOME/.cache/quarlo/{name}"; nullopt without either.
std::optional<std::string> user_cache_folder(std::string_view name);

}  // namespace quarlo
