// The pure parts of the filmstrip and waveform commands.
#include "preview/preview_data.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace quarlo {
namespace {

// Packs the given ints into a byte string, each truncated to a char.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out.push_back(static_cast<char>(value));
  return out;
}

// A minimal picture: start, a frame header (SOF0, 3×2), a scan whose data
// holds a stuffed 0xFF 0x00 and a restart marker, then the end.
std::string tiny_jpeg(int filler) {
  // The filler byte is the only difference between two pictures, so the equality checks below
  // catch a cut in the wrong place.
  return bytes({0xff, 0xd8, 0xff, 0xc0, 0x00, 0x0b, 0x08, 0x00, 0x02, 0x00, 0x03, 0x01, 0x01, 0x11, 0x00,
                0xff, 0xda, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3f, 0x00, filler, 0xff, 0x00, 0x12,
                0xff, 0xd0, 0x34, 0xff, 0xd9});
}

TEST(SplitJpegStream, CutsAtEndMarkersNotAtStuffedOrRestartBytes) {
  const std::string first = tiny_jpeg(0x01);
  const std::string second = tiny_jpeg(0x02);
  // The third copy is cut at 20 bytes, well before its end, so it must be dropped, leaving exactly
  // two pictures.
  const std::string stream = first + second + second.substr(0, 20);  // last one cut short
  const auto pictures = split_jpeg_stream(stream);
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_EQ(pictures[0], first);
  EXPECT_EQ(pictures[1], second);
  // Text that is not a JPEG yields an empty list.
  EXPECT_TRUE(split_jpeg_stream("not a picture").empty());
}

TEST(JpegSize, ReadsTheFrameHeader) {
  const auto size = jpeg_size(tiny_jpeg(0));
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 3);
  EXPECT_EQ(size->height, 2);
  // A start and an end with no frame header between them give no size.
  EXPECT_FALSE(jpeg_size(bytes({0xff, 0xd8, 0xff, 0xd9})));
}

TEST(SliceCentres, CentreOfEachEqualSlice) {
  // 8 s in 4 slices of 2 s centre at 1, 3, 5 and 7. A zero or NaN duration puts every centre at 0.
  EXPECT_EQ(slice_centres(8.0, 4), (std::vector<double>{1.0, 3.0, 5.0, 7.0}));
  EXPECT_EQ(slice_centres(0.0, 2), (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(slice_centres(NAN, 1), (std::vector<double>{0.0}));
}

TEST(SliceCentres, OfAStretchInTheFilesOwnTimes) {
  // The stretch from 2 to 4 in four slices of 0.5 centres at 2.25 to 3.75.
  EXPECT_EQ(slice_centres_between(10.0, 2.0, 4.0, 4), (std::vector<double>{2.25, 2.75, 3.25, 3.75}));
  // The stretch 8–12 is held to the duration of 10, so two 1 s slices centre at 8.5 and 9.5. A
  // start at or past the end, a negative start or a NaN duration gives no centres.
  EXPECT_EQ(slice_centres_between(10.0, 8.0, 12.0, 2), (std::vector<double>{8.5, 9.5}));  // held to the end
  EXPECT_TRUE(slice_centres_between(10.0, 10.0, 12.0, 2).empty());
  EXPECT_TRUE(slice_centres_between(10.0, -1.0, 2.0, 2).empty());
  EXPECT_TRUE(slice_centres_between(NAN, 0.0, 2.0, 2).empty());
}

TEST(ConcatList, QuotesTheNameAndReopensQuicklyAfterTheFirstEntry) {
  // The single quote is written as '\'' inside the quoted name, behind a file: prefix, and each
  // outpoint lies 1 ms after its inpoint. With the flag true, every entry after the first adds the
  // probesize and analyzeduration options.
  const auto list = concat_list("/media/it's:here.mp4", {1.5, 2.0}, true);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list,
            "ffconcat version 1.0\n"
            "file 'file:/media/it'\\''s:here.mp4'\ninpoint 1.500000\noutpoint 1.501000\n"
            "file 'file:/media/it'\\''s:here.mp4'\noption probesize 32\noption analyzeduration 0\n"
            "inpoint 2.000000\noutpoint 2.001000\n");
  EXPECT_EQ(concat_list("/a.mp4", {0.0, 1.0}, false)->find("option"), std::string::npos);
  // A line feed in the path cannot be written into this line-based list, so no list is produced.
  EXPECT_FALSE(concat_list("/line\nbreak.mp4", {0.0}, true));
}

TEST(FfmpegReason, LastLineWithoutTheInputName) {
  // The last non-empty line is used, with the input path (with or without file:) and line endings
  // removed. A line without the path passes as is, and empty input gives empty.
  EXPECT_EQ(ffmpeg_reason("warning\n/x/a.mp4: Invalid data found when processing input\n", "/x/a.mp4"),
            "Invalid data found when processing input");
  EXPECT_EQ(ffmpeg_reason("file:/x/a.mp4: No such file or directory\r\n\n", "/x/a.mp4"), "No such file or directory");
  EXPECT_EQ(ffmpeg_reason("Conversion failed!", "/x/a.mp4"), "Conversion failed!");
  EXPECT_EQ(ffmpeg_reason("", "/x/a.mp4"), "");
}

// The exact peaks, sample by sample, to compare the bounded version with.
std::vector<double> exact_buckets(const std::vector<float>& samples, std::size_t count) {
  // Slice i spans samples total*i/count up to total*(i+1)/count, widened to one sample when empty.
  // For example, 9 samples in 20 slices: slice 0 is [0,0), widened to [0,1). Peaks are clipped to
  // 1 and rounded to four decimals.
  std::vector<double> levels(count, 0.0);
  const std::uint64_t total = samples.size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t start = total * i / count;
    std::uint64_t end = total * (i + 1) / count;
    if (end == start) end = start + 1;
    float peak = 0;
    for (std::uint64_t s = start; s < end && s < total; ++s) peak = std::max(peak, std::fabs(samples[s]));
    levels[i] = std::round(std::min(1.0, static_cast<double>(peak)) * 10000.0) / 10000.0;
  }
  return levels;
}

TEST(PeakLevels, MatchesExactPeaksWhileFewBlocksExist) {
  std::vector<float> samples = {0.1f, -0.5f, 0.2f, 0.0f, 0.9f, -0.3f, 0.05f, -1.5f, 0.25f};
  PeakLevels levels;
  levels.feed(samples.data(), 4);
  levels.feed(samples.data() + 4, samples.size() - 4);  // pieces of any size
  // The counts cover fewer slices than samples, one slice per sample, and more slices than
  // samples.
  for (std::size_t count : {1u, 2u, 3u, 9u, 20u}) {
    EXPECT_EQ(levels.buckets(count), exact_buckets(samples, count)) << count << " buckets";
  }
  // The last of three slices holds -1.5, whose magnitude is clipped to 1.
  EXPECT_EQ(levels.buckets(3).back(), 1.0) << "louder than full scale is clipped";
  // An empty PeakLevels still gives the requested number of slices, all zero.
  EXPECT_EQ(PeakLevels().buckets(3), (std::vector<double>{0, 0, 0}));
}

TEST(PeakLevels, MergedBlocksKeepEveryPeakWithinOneBlockOfItsSlice) {
  // The fixed seed keeps the quiet samples the same on every run.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> quiet(-0.1f, 0.1f);
  std::vector<float> samples(10007);
  for (auto& sample : samples) sample = quiet(random);
  // Isolated loud samples: each must show in the slice that holds it.
  const std::vector<std::size_t> loud = {0, 1234, 5000, 10006};
  for (std::size_t index : loud) samples[index] = 0.9f;

  PeakLevels levels(64);  // forces many merges
  levels.feed(samples.data(), samples.size());
  EXPECT_EQ(levels.samples_seen(), samples.size());
  const std::size_t count = 10;
  const auto buckets = levels.buckets(count);
  for (std::size_t index : loud) {
    // index * count / size maps a sample to its slice. For example, 5000 * 10 / 10007 = 4 and
    // 10006 * 10 / 10007 = 9.
    EXPECT_EQ(buckets[index * count / samples.size()], 0.9) << "sample " << index;
  }
  // With 64 blocks over 10007 samples a block holds 256; a slice (about
  // 1000 samples) may borrow at most a block at each edge.
  for (std::size_t i = 0; i < count; ++i) {
    // Borrowing a neighbouring block can only raise a slice, so the merged level must be at least
    // the exact one.
    EXPECT_GE(buckets[i], exact_buckets(samples, count)[i]);
  }
}

}  // namespace
}  // namespace quarlo
