// Run secrets: long, hex, and different every time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

#include "base/random_token.hpp"

namespace quarlo {
namespace {

TEST(RandomToken, IsLongRandomHex) {
  std::set<std::string> keys;
  for (int i = 0; i < 50; ++i) {
    const auto key = random_token();
    EXPECT_EQ(key.size(), 32u);  // 128 bits
    EXPECT_TRUE(std::all_of(key.begin(), key.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }));
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 50u);
}

}  // namespace
}  // namespace quarlo
