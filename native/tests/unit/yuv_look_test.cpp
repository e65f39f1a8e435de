/*
 * Tests YuvLookTable, which is built from the yuv444p planes an FFmpeg filter makes of an identity
 * picture and is then applied to yuv420p frames. Each luma sample is looked up together with its
 * 2×2 block's chroma, and each chroma sample becomes the rounded mean of the block's looked-up
 * chroma. table_of builds a table from any (y, u, v) function so results can be traced by hand.
 * Further tests cover size refusal, grading whole frames from one descriptor to another, and the
 * table's text header.
 */
#include "ffmpeg/yuv_look.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ffmpeg/look_lut.hpp"

namespace quarlo {
namespace {

// A table made from three functions of (y, u, v), through the same
// yuv444p planes FFmpeg answers for the identity picture.
template <class F>
YuvLookTable table_of(F look) {
  // Entry i of the three identity planes is the input (y, u, v) for table entry i. The function's
  // output is written at the same position, so the table maps that input to it.
  const std::string identity = identity_yuv444p();
  constexpr std::size_t plane = YuvLookTable::kEntries;
  std::string planes(3 * plane, '\0');
  for (std::size_t i = 0; i < plane; ++i) {
    const auto [y, u, v] = look(static_cast<std::uint8_t>(identity[i]), static_cast<std::uint8_t>(identity[plane + i]),
                                static_cast<std::uint8_t>(identity[2 * plane + i]));
    planes[i] = static_cast<char>(y);
    planes[plane + i] = static_cast<char>(u);
    planes[2 * plane + i] = static_cast<char>(v);
  }
  return std::move(YuvLookTable::from_yuv444p_planes(planes)).value();
}

struct Triple {
  std::uint8_t y, u, v;
};

std::vector<std::uint8_t> ramp_frame(int width, int height) {
  std::vector<std::uint8_t> frame(yuv420p_frame_bytes(width, height));
  // The pattern i*37+11, wrapping at 256, gives neighbouring bytes different values.
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return frame;
}

TEST(YuvLookTable, TheIdentityPictureThroughNoFilterChangesNoFrame) {
  const YuvLookTable identity = table_of([](std::uint8_t y, std::uint8_t u, std::uint8_t v) { return Triple{y, u, v}; });
  // Odd sizes and 1×1 cover blocks cut short on the right and bottom edges.
  for (const auto& [width, height] : {std::pair{8, 6}, std::pair{7, 5}, std::pair{1, 1}, std::pair{2, 3}}) {
    // Every pixel of a block keeps the block's chroma, so their mean is that chroma.
    std::vector<std::uint8_t> frame = ramp_frame(width, height);
    const std::vector<std::uint8_t> before = frame;
    identity.apply_yuv420p_frame(frame.data(), width, height);
    EXPECT_EQ(frame, before) << width << "x" << height;
  }
}

TEST(YuvLookTable, LumaIsLookedUpWithItsBlocksChromaAndChromaIsTheBlocksMean) {
  // Y' = 255 - y + (u == 100 ? 1 : 0) tells which chroma a luma sample was
  // looked up with; U' = y and V' = v / 2 show how the block's chroma is made.
  const YuvLookTable look = table_of([](std::uint8_t y, std::uint8_t u, std::uint8_t v) {
    return Triple{static_cast<std::uint8_t>(255 - y + (u == 100 ? 1 : 0)), y, static_cast<std::uint8_t>(v / 2)};
  });
  // 3 × 3: one whole block, two half blocks on the right and bottom, one
  // quarter block in the corner.
  std::vector<std::uint8_t> frame = {
      10, 20, 30,  //
      40, 50, 60,  //
      70, 80, 90,  //
      100, 7, 9, 11,  // U
      200, 8, 100, 60,  // V
  };
  // Luma 10 sits in block 0, whose u is 100, so it becomes 255-10+1 = 246. Luma 30 sits in block 1
  // (u 7), so it becomes 225. V' is v/2 for each block: 100, 4, 50, 30.
  look.apply_yuv420p_frame(frame.data(), 3, 3);
  const std::vector<std::uint8_t> expected = {
      246, 236, 225,  //
      216, 206, 195,  //
      185, 175, 165,  //
      30, 45, 75, 90,  // U: the rounded means of 10/20/40/50, 30/60, 70/80, 90
      100, 4, 50, 30,  // V
  };
  EXPECT_EQ(frame, expected);
}

TEST(YuvLookTable, RefusesBytesOfTheWrongSize) {
  // The message names both the needed size and the size given.
  EXPECT_EQ(YuvLookTable::from_bytes("abc").error(), "a look table needs 50331648 bytes, not 3");
  EXPECT_EQ(YuvLookTable::from_yuv444p_planes("").error_code(), "bad_table");
}

TEST(GradeYuv420pStream, GradesWholeFramesAndRefusesAHalfOne) {
  const YuvLookTable invert = table_of([](std::uint8_t y, std::uint8_t u, std::uint8_t v) {
    return Triple{static_cast<std::uint8_t>(255 - y), u, v};
  });
  struct Case {
    std::size_t bytes;
    const char* error;
    std::size_t frames;
  };
  // A 4×2 frame holds 8 luma bytes plus 2 U and 2 V.
  const std::size_t frame_bytes = yuv420p_frame_bytes(4, 2);
  ASSERT_EQ(frame_bytes, 12u);
  // Empty input yields 0 frames and no error. 30 bytes is two whole frames plus 6 bytes, which is
  // refused with an error naming frame 3.
  for (const Case& c : {Case{0, "", 0}, Case{24, "", 2}, Case{30, "the input ended inside frame 3 (6 of 12 bytes)", 0}}) {
    int in[2];
    int out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    const std::string input(c.bytes, '\x05');
    ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
    auto graded = grade_yuv420p_stream(in[0], out[1], invert, 4, 2);
    ::close(in[0]);
    ::close(out[1]);
    // A single read of up to 64 bytes collects all the output, at most 24 bytes here.
    std::string written(64, '\0');
    const ssize_t got = ::read(out[0], written.data(), written.size());
    ::close(out[0]);
    if (*c.error != '\0') {
      EXPECT_EQ(graded.error(), c.error);
      continue;
    }
    ASSERT_TRUE(graded.ok()) << graded.error();
    EXPECT_EQ(*graded, c.frames);
    std::string expected;
    // Luma 5 inverts to 250 (0xfa), and the chroma stays 5.
    for (std::size_t f = 0; f < c.frames; ++f) expected += std::string(8, '\xfa') + std::string(4, '\x05');
    EXPECT_EQ(written.substr(0, got < 0 ? 0 : static_cast<std::size_t>(got)), expected);
  }
}

TEST(YuvTableHeader, NamesTheFilterTheMatrixAndTheFfmpegThatBakedIt) {
  // The header is four lines each starting with '#': a title, the filter, the colorspace and the
  // FFmpeg version line.
  EXPECT_EQ(yuv_table_header("eq=saturation=0", "bt709", "ffmpeg version 5.1"),
            "# Quarlo YUV look\n# filter: eq=saturation=0\n# colorspace: bt709\n# ffmpeg version 5.1\n");
  for (const char* name : {"bt709", "smpte170m", "bt470bg", "unknown"}) EXPECT_TRUE(yuv_table_colorspace_known(name)) << name;
  // Empty names, names with extra text after a comma, and "rgb" are refused.
  for (const char* name : {"", "bt709,movie=x", "rgb"}) EXPECT_FALSE(yuv_table_colorspace_known(name)) << name;
}

}  // namespace
}  // namespace quarlo
