#pragma once
// Secrets made for one run of a program (the bridge's invocation key, the
// media listener's URL token): unguessable by other programs on the machine.
#include <string>

namespace quarlo {

// 32 lower-case hex digits (128 bits) from the system's random source.
std::string random_token();

}  // namespace quarlo
