#include "base/name_hash.hpp"

#include <gtest/gtest.h>

namespace quarlo {
namespace {

// Published FNV-1a 64 vectors: the proxy and look caches already on users'
// disks are named with this hash, so a change would orphan them.
TEST(NameHash, MatchesTheFnv1a64Vectors) {
  EXPECT_EQ(name_hash(""), "cbf29ce484222325");
  EXPECT_EQ(name_hash("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(name_hash("foobar"), "85944171f73967e8");
}

}  // namespace
}  // namespace quarlo
