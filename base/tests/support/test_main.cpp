// The one main() of every GoogleTest program. On CI (CI=true) a skipped test
// is a failure: a test that skips because a tool or its data is missing would
// otherwise read as passed while proving nothing.
#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace {

bool running_on_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

class SkipIsFailure final : public testing::EmptyTestEventListener {
 public:
  // End events reach the listeners last-added first, so this runs before the
  // result printer and the test is reported as failed, not skipped.
  void OnTestEnd(const testing::TestInfo& test) override {
    if (!test.result()->Skipped()) return;
    ADD_FAILURE() << "skipped on CI (CI=true): whatever the skip needs must be installed there";
  }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (running_on_ci()) testing::UnitTest::GetInstance()->listeners().Append(new SkipIsFailure);
  return RUN_ALL_TESTS();
}
