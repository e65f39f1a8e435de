#pragma once
// A short, stable name for a cache file made from what identifies its
// content (a path, a size and time, a filter text). Not a secret and not
// collision-proof against an attacker: the caches it names check what they
// read back.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace quarlo {

// 64-bit FNV-1a as 16 lower-case hex digits. Cache files on users' disks are
// named with it, so it must never change.
inline std::string name_hash(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  std::array<char, 17> hex{};
  std::snprintf(hex.data(), hex.size(), "%016llx", static_cast<unsigned long long>(hash));
  return std::string(hex.data());
}

}  // namespace quarlo
