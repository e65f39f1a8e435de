/*
 * Tests the look LUT helpers. look_filter_problem decides whether a filter string may be baked: it
 * accepts curves and colorbalance with plain options and otherwise returns a text reason.
 * cube_text turns 16-bit RGB pixels into .cube text under a comment header. look_cache_dir picks
 * the cache folder from the environment.
 */
#include "ffmpeg/look_lut.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace quarlo {
namespace {

TEST(LookFilterProblem, AcceptsTheRgbStagesOfEveryLook) {
  for (const char* filter : {
           "curves=r='0/0 0.3/0.25 0.7/0.75 1/1':b='0/0.05 0.5/0.48 1/0.92',colorbalance=rs=-0.08:gs=0.02:bs=0.10:"
           "rm=0.04:gm=0.0:bm=-0.02:rh=0.10:gh=0.0:bh=-0.08",
           "curves=all='0/0.07 0.5/0.5 1/0.93'",
           "colorbalance=rs=0.06:gs=0.02:bs=-0.06:rm=0.04:gm=0.0:bm=-0.04",
           "curves=preset=vintage",
       }) {
    EXPECT_EQ(look_filter_problem(filter), std::nullopt) << filter;
  }
}

TEST(LookFilterProblem, RefusesWhatCouldReachBeyondThePicture) {
  struct Case {
    const char* filter;
    const char* problem;
  };
  for (const Case& c : {
           Case{"", "the filter text is empty"},
           Case{"movie=/etc/passwd", "only curves and colorbalance can be baked, not \"movie\""},
           Case{"curves=psfile=/home/u/x.acv", "the option \"psfile\" of curves cannot be baked"},
           Case{"curves=plot=/tmp/out", "the option \"plot\" of curves cannot be baked"},
           Case{"curves=all='0/0 1/1'[x];[x]null", "the filter text holds a character a look never uses"},
           Case{"curves=all='0/0 1/1", "the filter text has an unbalanced quote"},
           Case{"colorbalance=rs=0.1:0.2", "the option \"0.2\" of colorbalance cannot be baked"},
           Case{"curves=all='0/0\\' 1/1'", "the filter text holds a character a look never uses"},
       }) {
    // value_or("accepted") turns an unexpected acceptance into a readable string mismatch.
    EXPECT_EQ(look_filter_problem(c.filter).value_or("accepted"), c.problem) << c.filter;
  }
  // 2001 characters is one past the limit the message names, so this probes that boundary from
  // above.
  EXPECT_EQ(look_filter_problem(std::string(2001, 'r')).value_or(""), "the filter text is longer than 2000 characters");
}

TEST(CubeText, ListsPixelsRedFastestAsFractionsUnderAHeader) {
  // Two pixels: (65535, 0, 32768) and (0, 65535, 1), little-endian.
  const std::string pixels("\xff\xff\x00\x00\x00\x80" "\x00\x00\xff\xff\x01\x00", 12);
  // Each 16-bit channel is divided by 65535 and printed to six places, so 32768 gives 0.500008 and
  // 1 gives 0.000015. LUT_3D_SIZE reads 64 although only two pixels are passed, so it does not
  // come from the input length.
  EXPECT_EQ(cube_text("curves=all='0/0 1/1'", "ffmpeg version 5.1", pixels),
            "# Quarlo look\n# filter: curves=all='0/0 1/1'\n# ffmpeg version 5.1\nLUT_3D_SIZE 64\n"
            "1.000000 0.000000 0.500008\n0.000000 1.000000 0.000015\n");
}

// XDG_CACHE_HOME is used only when it is absolute. Otherwise HOME/.cache is the base, and with
// neither variable set there is no folder. Both variables are saved first and restored at the end,
// because setenv changes the whole process's environment.
TEST(LookCacheDir, PrefersAnAbsoluteXdgCacheHome) {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const std::string saved_xdg = xdg ? xdg : "";
  const char* home = std::getenv("HOME");
  const std::string saved_home = home ? home : "";

  ::setenv("XDG_CACHE_HOME", "/c", 1);
  ::setenv("HOME", "/h", 1);
  EXPECT_EQ(look_cache_dir(), "/c/quarlo/looks");
  ::setenv("XDG_CACHE_HOME", "relative", 1);
  EXPECT_EQ(look_cache_dir(), "/h/.cache/quarlo/looks");
  ::unsetenv("XDG_CACHE_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(look_cache_dir(), std::nullopt);

  // A variable that was unset at the start stays unset, since the unsetenv calls above already
  // cleared both.
  if (xdg) ::setenv("XDG_CACHE_HOME", saved_xdg.c_str(), 1);
  if (home) ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace quarlo
