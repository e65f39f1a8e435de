/*
 * Tests for the smart-render planner. analyse_packets turns decode-order packets into per-frame
 * facts: display-order times, GOP lengths, and where a copy may stop and at which decode time.
 * plan_pieces and plan_reencode both take that result. plan_pieces splits a list of wanted frame
 * slots into copied and re-encoded pieces. plan_reencode turns the re-encoded pieces into decode
 * stretches, an FFmpeg filter chain and a key-frame expression. Other tests read x264 settings
 * back from its options message, check concat demuxer text, time and rational parsing, and the
 * frame-index pictures.
 */
#include "ffmpeg/smart_render.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarlo {
namespace {

// Two closed GOPs of four frames with B-frames, as x264 writes them (decode
// order, one frame = 512 ticks, decoding two frames ahead).
std::vector<VideoPacket> closed_gops() {
  // Each entry is {pts, dts, key}. Within a GOP the key frame comes first, then the frame shown
  // last (1536), then the two frames shown between them.
  return {{0, -1024, true},    {1536, -512, false}, {512, 0, false},    {1024, 512, false},
          {2048, 1024, true},  {3584, 1536, false}, {2560, 2048, false}, {3072, 2560, false}};
}

TEST(SmartRenderPackets, FindsClosedGopsAndWhereACopyMayEnd) {
  // 512 is the one-frame step these packets use.
  auto frames = analyse_packets(closed_gops(), 512);
  ASSERT_TRUE(frames) << frames.error();
  // Times come back in display order: decode order 0, 1536, 512, 1024 becomes 0, 512, 1024, 1536.
  // Each key frame carries the length of its GOP, and every other frame carries 0.
  EXPECT_EQ(frames->pts, (std::vector<std::int64_t>{0, 512, 1024, 1536, 2048, 2560, 3072, 3584}));
  EXPECT_EQ(frames->gop_length, (std::vector<std::int64_t>{4, 0, 0, 0, 4, 0, 0, 0}));
  // A copy may end with a key frame or where its B-frames are all shown.
  EXPECT_EQ(frames->copy_can_end, (std::vector<bool>{true, false, false, true, true, false, false, true}));
  // Frame 0 needs only its own packet (dts -1024), so the copy stops at the next packet's dts,
  // -512. Frame 3 needs the whole first GOP, so the stop is 1024, the second key frame. Frame 7
  // has no later packet, so there is no stop time.
  EXPECT_EQ(frames->copy_end_dts[0], -512);
  EXPECT_EQ(frames->copy_end_dts[3], 1024);
  EXPECT_EQ(frames->copy_end_dts[7], std::nullopt);
}

TEST(SmartRenderPackets, RefusesWhatCannotBeJoinedSafely) {
  struct Case {
    const char* name;
    std::vector<VideoPacket> packets;
    const char* reason;
  };
  // The picture decoded after the second key frame is shown before it.
  const std::vector<VideoPacket> open = {{0, -1024, true}, {1024, -512, false}, {512, 0, false}, {2048, 512, true}, {1536, 1024, false},
          {2560, 1536, false}};
  // 3100 breaks the 512-tick step from 3072.
  auto uneven = closed_gops();
  uneven[7].pts = 3100;
  auto late_key = closed_gops();
  late_key[0].key = false;
  auto backwards = closed_gops();
  // -600 is below the previous packet's dts of 0.
  backwards[3].dts = -600;
  const std::vector<Case> cases = {
      {"open GOP", open, "open GOPs"},
      {"variable frame rate", uneven, "frame rate varies"},
      {"no key frame first", late_key, "does not start with a key frame"},
      {"decode times fall", backwards, "decoding times do not rise"},
  };
  for (const Case& c : cases) {
    auto frames = analyse_packets(c.packets, 512);
    ASSERT_FALSE(frames) << c.name;
    // Only a substring of the error is matched, so the message may grow but must keep these
    // phrases.
    EXPECT_NE(frames.error().find(c.reason), std::string::npos) << c.name << ": " << frames.error();
  }
}

// Pieces are written {copy, first, last, repeats}. A size mismatch stops this helper before it
// indexes past the end.
void expect_pieces(const std::vector<SmartPiece>& pieces, const std::vector<SmartPiece>& expected, const char* name) {
  ASSERT_EQ(pieces.size(), expected.size()) << name;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i].copy, expected[i].copy) << name << " piece " << i;
    EXPECT_EQ(pieces[i].first, expected[i].first) << name << " piece " << i;
    EXPECT_EQ(pieces[i].last, expected[i].last) << name << " piece " << i;
    EXPECT_EQ(pieces[i].repeats, expected[i].repeats) << name << " piece " << i;
  }
}

TEST(SmartRenderPieces, CopiesFromEachKeyFrameShownInOrderAndReencodesTheRest) {
  // Three GOPs of four frames, no B-frames: a copy may end anywhere.
  std::vector<VideoPacket> packets;
  // There are no B-frames, so dts is pts minus 1024, and the key frames fall at frames 0, 4 and 8.
  for (int i = 0; i < 12; ++i) packets.push_back({i * 512, i * 512 - 1024, i % 4 == 0});
  auto frames = analyse_packets(packets, 512);
  ASSERT_TRUE(frames) << frames.error();
  struct Case {
    const char* name;
    std::vector<std::int64_t> slots;
    std::vector<SmartPiece> pieces;
  };
  // Frame 9 shown twice becomes its own re-encoded piece after the copy, while 3 shown twice adds
  // a repeat to the re-encoded piece 2-3. A frame shown twice is therefore never folded into a
  // copy. Frames 1 and 2 are not a key frame's GOP, so they are re-encoded.
  const std::vector<Case> cases = {
      {"head, then copied to the end", {2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {{false, 2, 3, 0}, {true, 4, 11, 0}}},
      {"a repeated frame, then a jump back",
       {4, 5, 6, 7, 8, 9, 9, 1, 2},
       {{true, 4, 9, 0}, {false, 9, 9, 0}, {false, 1, 2, 0}}},
      {"head, then part of a GOP", {1, 2, 3, 4, 5}, {{false, 1, 3, 0}, {true, 4, 5, 0}}},
      {"a repeat at the end of a re-encoded run", {2, 3, 3, 8, 9}, {{false, 2, 3, 1}, {true, 8, 9, 0}}},
  };
  for (const Case& c : cases) expect_pieces(plan_pieces(*frames, c.slots), c.pieces, c.name);
}

TEST(SmartRenderPieces, EndsCopiesOfBFrameGopsOnlyWhereEveryFrameDecodedIsShown) {
  auto frames = analyse_packets(closed_gops(), 512);
  ASSERT_TRUE(frames) << frames.error();
  // Frames 0 and 4 are key frames that can end a copy alone. Frames 1-2 and 5-6 sit where
  // copy_can_end is false, so they are re-encoded. Frames 0-7 in order end at frame 7, which can
  // end a copy, so they form one copy.
  expect_pieces(plan_pieces(*frames, {0, 1, 2, 4, 5, 6}),
                {{true, 0, 0, 0}, {false, 1, 2, 0}, {true, 4, 4, 0}, {false, 5, 6, 0}}, "two GOPs cut short");
  expect_pieces(plan_pieces(*frames, {0, 1, 2, 3, 4, 5, 6, 7}), {{true, 0, 7, 0}}, "everything");
}

// This is the options text as x264 writes it, which x264_params_from_options turns back into
// encoder parameters.
constexpr std::string_view kX264Options =
    "cabac=1 ref=3 deblock=1:0:0 analyse=0x3:0x113 me=hex subme=7 psy=1 psy_rd=1.00:0.00 mixed_ref=1 me_range=16 "
    "chroma_me=1 trellis=1 8x8dct=1 cqm=0 deadzone=21,11 fast_pskip=1 chroma_qp_offset=-2 threads=3 "
    "lookahead_threads=1 sliced_threads=0 nr=0 decimate=1 interlaced=0 bluray_compat=0 constrained_intra=0 bframes=3 "
    "b_pyramid=2 b_adapt=1 b_bias=0 direct=1 weightb=1 open_gop=0 weightp=2 keyint=15 keyint_min=8 scenecut=0 "
    "intra_refresh=0 rc_lookahead=15 rc=crf mbtree=1 crf=23.0 qcomp=0.60 qpmin=0 qpmax=69 qpstep=4 ip_ratio=1.40 "
    "aq=1:1.00";

TEST(SmartRenderEncoder, ReadsBackWhatX264WasGivenFromWhatItWrote) {
  // The 16 replaces the written qpmax=69, as the expected qpmax=16 shows.
  auto params = x264_params_from_options(kX264Options, 16);
  ASSERT_TRUE(params) << params.error();
  for (const char* expected :
       {"cabac=1", "ref=3", "bframes=3", "keyint=15", "min-keyint=8", "deblock=0,0", "psy-rd=1.00,0.00",
        "b-pyramid=normal", "direct=spatial", "deadzone-inter=21", "aq-mode=1", "aq-strength=1.00",
        // x264 lowered 0 by 2 for psychovisual rate-distortion and wrote -2.
        "chroma-qp-offset=0", "crf=23", "qpmax=16"}) {
    // Wrapping both sides in colons matches whole entries only, so a match cannot land inside a
    // longer name.
    EXPECT_NE((":" + *params + ":").find(std::string(":") + expected + ":"), std::string::npos) << expected << " in " << *params;
  }
  // The thread count is not carried over.
  EXPECT_EQ((":" + *params).find(":threads="), std::string::npos);
}

TEST(SmartRenderEncoder, RefusesSettingsItCannotReproduce) {
  std::string abr(kX264Options);
  // The replaced lengths, 6 and 12, are the lengths of "rc=crf" and "interlaced=0". Changing these
  // two settings makes parsing fail.
  abr.replace(abr.find("rc=crf"), 6, "rc=abr");
  std::string interlaced(kX264Options);
  interlaced.replace(interlaced.find("interlaced=0"), 12, "interlaced=tff");
  EXPECT_FALSE(x264_params_from_options(abr, 16));
  EXPECT_FALSE(x264_params_from_options(interlaced, 16));
  // The options text is expected to stop at the NUL, so "rest" is left out.
  const std::string sei = std::string("\x05\xff", 2) + "x264 - core 164 - H.264/MPEG-4 AVC codec - options: cabac=1 ref=3" +
                          std::string(1, '\0') + "rest";
  EXPECT_EQ(find_x264_options(sei), "cabac=1 ref=3");
  EXPECT_EQ(find_x264_options("no message here"), std::nullopt);
}

TEST(SmartRenderJoin, WritesTimesAndNamesTheConcatDemuxerReadsBack) {
  // A single quote inside the quoted path is written as '\'' and each line ends with a newline.
  EXPECT_EQ(concat_file_line("/a/it's.mp4"), "file '/a/it'\\''s.mp4'\n");
  EXPECT_EQ(microseconds_text(1500000), "1.500000");
  // Six decimals are printed, and the sign is kept for values under one second.
  EXPECT_EQ(microseconds_text(-21333), "-0.021333");
  // 512 ticks of 1/15360 s are 33333.33 µs: in-points round up, out-points down.
  EXPECT_EQ(ticks_to_microseconds(512, {1, 15360}, true), 33334);
  EXPECT_EQ(ticks_to_microseconds(512, {1, 15360}, false), 33333);
  // Rounding down goes toward minus infinity: -33333.33 becomes -33334.
  EXPECT_EQ(ticks_to_microseconds(-512, {1, 15360}, false), -33334);
  // -21333 µs is -327.67 ticks of 1/15360 s, returned as -328.
  EXPECT_EQ(microseconds_to_ticks(-21333, {1, 15360}), -328);
  EXPECT_EQ(parse_rational("30000/1001")->den, 1001);
  // 30000/1001 keeps its denominator, while 60/2 comes back reduced to 30.
  EXPECT_EQ(parse_rational("60/2")->num, 30);
  // A zero numerator and a non-numeric part are both refused.
  EXPECT_FALSE(parse_rational("0/1"));
  EXPECT_FALSE(parse_rational("30/x"));
}

TEST(SmartRenderReencode, DecodesEachStretchFromItsKeyFrameAndForcesAKeyFrameWhereEachPieceStarts) {
  // Three GOPs of four frames, no B-frames.
  std::vector<VideoPacket> packets;
  // Here dts equals pts.
  for (int i = 0; i < 12; ++i) packets.push_back({i * 512, i * 512, i % 4 == 0});
  auto frames = analyse_packets(packets, 512);
  ASSERT_TRUE(frames) << frames.error();
  // Frames 2-3 shown once more at the end (the sound outlasts them), a copy of
  // 4-7, frames 9-10, and frame 11 three times at the very end.
  const std::vector<SmartPiece> pieces = {{false, 2, 3, 1}, {true, 4, 7, 0}, {false, 9, 11, 2}};
  // {30, 1} is the output rate that shows up as fps=30/1 in the filter.
  const ReencodeRun run = plan_reencode(*frames, pieces, {30, 1});
  // The copied piece 4-7 gets no stretch. Piece 0 decodes from key frame 0 through 3, and piece 2
  // decodes from key frame 8.
  ASSERT_EQ(run.stretches.size(), 2U);
  EXPECT_EQ(run.stretches[0].piece, 0U);
  EXPECT_EQ(run.stretches[0].key, 0);
  EXPECT_EQ(run.stretches[0].decode_last, 3);
  EXPECT_EQ(run.stretches[1].key, 8);
  // Piece 0 outputs frames 2, 3 and one repeat, 3 frames, so piece 2 starts at output 3. Its 9-11
  // plus two repeats makes 5, giving run.frames = 8.
  EXPECT_EQ(run.stretches[1].output_first, 3);
  EXPECT_EQ(run.frames, 8);
  // Decoded: 0-3, then 8-11 as decoded frames 4-7.
  EXPECT_EQ(run.filter,
            "select='between(n,2,3)+between(n,5,7)',setpts='(N+gte(N,2)*1)*512',fps=30/1,"
            "tpad=stop=2:stop_mode=clone");
  // Output frames 0 and 3 are where the two re-encoded pieces begin.
  EXPECT_EQ(run.key_frames, "expr:eq(n,0)+eq(n,3)");
  EXPECT_TRUE(plan_reencode(*frames, {{true, 0, 11, 0}}, {30, 1}).stretches.empty());
}

TEST(SmartRenderReencode, DecodesBFrameStretchesOnToWhereEveryDecodedFrameIsShown) {
  auto frames = analyse_packets(closed_gops(), 512);
  ASSERT_TRUE(frames) << frames.error();
  // Frame 1 cannot be shown unless decoding runs on to frame 3, the first frame after it where a
  // copy may end.
  const ReencodeRun run = plan_reencode(*frames, {{false, 1, 1, 0}, {true, 4, 7, 0}}, {30, 1});
  ASSERT_EQ(run.stretches.size(), 1U);
  EXPECT_EQ(run.stretches[0].decode_last, 3);
  // With no repeats there is no gap, so the chain has no fps or tpad.
  EXPECT_EQ(run.filter, "select='between(n,1,1)',setpts='(N)*512'");
}

TEST(SmartRenderPlanner, ReadsTheFrameIndexTheStandInPictureCarries) {
  EXPECT_EQ(read_frame_indexes(index_pictures(3)), (std::vector<std::int64_t>{0, 1, 2}));
  // Each index picture is 384 bytes, so cutting at 70000 × 384 leaves exactly the last one.
  const std::string far = index_pictures(70001).substr(70000 * 384);
  EXPECT_EQ(read_frame_indexes(far), (std::vector<std::int64_t>{70000}));
  // The picture input is [1:v]. Its times start at -1024 and step 512, and it is split into one
  // labelled output per use.
  EXPECT_EQ(index_picture_source({1, 15360}, -1024, 512, 2), "[1:v]settb=1/15360,setpts=-1024+N*512,split=2[fi0][fi1]");

  // Both pictures start all zero, so frame 0 reads as index 0.
  std::string raw(2 * 384, '\0');
  // Frame 1 carries 70000 = 0x011170: bytes 0x70, 0x11, 0x01 across row 8.
  raw[384 + 128 + 2] = 0x70;
  raw[384 + 128 + 8] = 0x11;
  raw[384 + 128 + 13] = 0x01;
  EXPECT_EQ(read_frame_indexes(raw), (std::vector<std::int64_t>{0, 70000}));
  // 500 bytes hold one whole picture and part of a second, and the partial picture is not read.
  EXPECT_EQ(read_frame_indexes(raw.substr(0, 500)), (std::vector<std::int64_t>{0}));
}

}  // namespace
}  // namespace quarlo
