#pragma once
// Folders only the user may enter. The web view keeps the signed-in session
// (its access and refresh tokens) in its local storage, and the AI routes
// take the access token alone: its folders and files must not be readable
// by other users whatever the umask was when they were made.
#include <sys/types.h>

#include <string>

#include "base/result.hpp"

namespace quarlo::launch {

// Creates `dir` (and its missing parents) owner-only, or makes an existing
// one so; everything already inside becomes 0700 (folders) or 0600 (files).
// Symbolic links are neither followed nor changed.
Result<Unit> make_private_tree(const std::string& dir);

}  // namespace quarlo::launch
