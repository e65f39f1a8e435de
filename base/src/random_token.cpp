/*
 * Builds a 32-character lowercase hex string from four 32-bit std::random_device draws, emitting
 * each word's low nibble first.
 */
#include "base/random_token.hpp"

#include <cstdint>
#include <random>

namespace quarlo {

std::string random_token() {
  std::random_device source;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (int word = 0; word < 4; ++word) {  // 4 × 32 bits
    std::uint32_t bits = source();
    for (int nibble = 0; nibble < 8; ++nibble) {
      key.push_back(kHex[bits & 0xF]);
      bits >>= 4;
    }
  }
  return key;
}

}  // namespace quarlo
