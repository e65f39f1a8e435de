// What the runner accepts before anything starts: request nesting, and the
// names of the files it writes beside a render.
#include <gtest/gtest.h>

#include <string>

#include "ffmpeg/render_files.hpp"
#include "protocol/json_limits.hpp"

namespace quarlo {
namespace {

TEST(JsonNesting, CountsOnlyBracketsOutsideStrings) {
  const std::string at_limit = std::string(64, '[') + std::string(64, ']');
  const std::string over_limit = std::string(65, '{') + std::string(65, '}');
  EXPECT_EQ(json_nesting_problem(at_limit), std::nullopt);
  EXPECT_EQ(json_nesting_problem(over_limit), "JSON nested deeper than 64 levels");
  EXPECT_EQ(json_nesting_problem(std::string(100000, '[')), "JSON nested deeper than 64 levels");
  // Brackets in strings, also after escaped quotes and backslashes, are text.
  EXPECT_EQ(json_nesting_problem("{\"a\":\"" + std::string(100, '[') + "\"}"), std::nullopt);
  EXPECT_EQ(json_nesting_problem(R"({"a":"\"[[[","b":"\\"})" + std::string(2, ']')), std::nullopt);
  EXPECT_EQ(json_nesting_problem(R"(["\\")" + std::string(64, '[')), "JSON nested deeper than 64 levels");
  // Closing brackets free their level again.
  std::string siblings;
  for (int i = 0; i < 100; ++i) siblings += "[[]]";
  EXPECT_EQ(json_nesting_problem(siblings, 2), std::nullopt);
}

TEST(SubtitleBeside, ReplacesTheOutputsExtension) {
  const struct {
    const char* output;
    const char* srt;
  } cases[] = {
      {"/home/u/clip.mp4", "/home/u/clip.srt"},
      {"/home/u/clip.final.mp4", "/home/u/clip.final.srt"},
      {"/home/u/clip", "/home/u/clip.srt"},
      {"/home/u.v2/clip", "/home/u.v2/clip.srt"},
      {"/home/u/.hidden", "/home/u/.hidden.srt"},
  };
  for (const auto& c : cases) EXPECT_EQ(subtitle_path_beside(c.output), c.srt) << c.output;
}

}  // namespace
}  // namespace quarlo
