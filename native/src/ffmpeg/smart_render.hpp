#pragma once
// Smart render: a cut-only edit made by copying the source's untouched
// groups of pictures and re-encoding only the frames around each cut, with
// encoder settings that reproduce the source's parameter sets, so the
// pieces join into one valid H.264 stream that shows the same frames at the
// same times as the exact job. The pure parts (packet analysis, the piece
// plan, encoder settings from the source's own settings, the join list) are
// here and tested on their own; the render runner drives the FFmpeg runs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quarlo {

struct Rational {
  std::int64_t num = 0;
  std::int64_t den = 1;
};

// "30000/1001" or "30"; nullopt when it is not a positive fraction.
std::optional<Rational> parse_rational(std::string_view text);

struct VideoPacket {
  std::int64_t pts = 0;
  std::int64_t dts = 0;
  bool key = false;
};

// The source's pictures in display order, where closed groups of pictures
// (GOPs) start, and where a copy may end. Times are in the stream's time base.
struct SourceFrames {
  std::vector<std::int64_t> pts;  // display order
  std::int64_t frame_ticks = 0;   // one frame's duration
  // Per display index: the length of the closed GOP starting there, 0 where none starts.
  std::vector<std::int64_t> gop_length;
  // Per display index of a GOP start: its key packet's dts.
  std::vector<std::int64_t> gop_dts;
  // Per display index: whether a copy may end with this frame, the packets
  // from its GOP's key frame up to it in decode order being exactly the
  // frames shown up to it (always on a stream without B-frames, at the end
  // of each run of B-frames otherwise) ...
  std::vector<bool> copy_can_end;
  // ... and the dts of the packet that follows such a copy, where the join
  // stops reading (none at the end of the file).
  std::vector<std::optional<std::int64_t>> copy_end_dts;
};

// Checks that the packets (decode order) can be cut and joined safely: every
// timestamp present, decode times rising, one frame every `frame_ticks` in
// display order, and every key frame starting a closed GOP (no picture after
// it in decode order shows before it). The error is the reason, for the log.
Result<SourceFrames> analyse_packets(const std::vector<VideoPacket>& packets, std::int64_t frame_ticks);

// A stretch of the output: source frames [first, last] in display order,
// either copied (from a key frame) or re-encoded, the last frame shown `repeats`
// more times (the exact job repeats a segment's last frame where its sound
// outlasts its picture).
struct SmartPiece {
  bool copy = false;
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t repeats = 0;
  std::int64_t frames() const { return last - first + 1 + repeats; }
};

// Which source frame each output frame shows (`slots`, display indexes) into
// pieces: from every GOP start shown in order the frames are copied as far as
// they run on and a copy may end, everything else is re-encoded in runs of
// consecutive frames.
std::vector<SmartPiece> plan_pieces(const SourceFrames& frames, const std::vector<std::int64_t>& slots);

// One encoder run makes every re-encoded piece. The source is decoded
// through a join list that reads each piece's stretch from the key frame
// before it to the first frame at or after its end where every frame decoded
// is shown; the filter keeps the piece's frames (its last repeated where the
// piece repeats it) and the run forces a key frame at each piece's first
// frame, so its output splits back into the pieces at those key frames.
// One run instead of one per piece saves an FFmpeg and an encoder start per
// piece, and a probe of each piece's file.
struct ReencodeStretch {
  std::size_t piece = 0;         // index into the pieces
  std::int64_t key = 0;          // the key frame decoding starts at (display index)
  std::int64_t decode_last = 0;  // the last frame decoded (display index)
  std::int64_t output_first = 0; // the piece's first frame in the run's output
};
struct ReencodeRun {
  std::vector<ReencodeStretch> stretches;
  std::string filter;      // for -filter:v, on the decoded stretches one after the other
  std::string key_frames;  // for -force_key_frames
  std::int64_t frames = 0; // frames the run writes
};
// Nothing to run (no stretches) when every piece is copied.
ReencodeRun plan_reencode(const SourceFrames& frames, const std::vector<SmartPiece>& pieces, Rational rate);

// The frame index each stand-in picture carries, read from raw 16x16 yuv420p frames.
constexpr int kIndexPictureSize = 16;
std::vector<std::int64_t> read_frame_indexes(std::string_view raw);
// The stand-in pictures, raw 16x16 yuv420p frames 0 to count - 1, each
// carrying its own index (written once to a file: reading them costs FFmpeg
// far less than drawing them with an expression per pixel).
std::string index_pictures(std::int64_t count);
// The graph that shows them (input 1) at the source's own timestamps
// (`first_pts` + N * `frame_ticks`, in `time_base`), split `outputs` ways.
std::string index_picture_source(Rational time_base, std::int64_t first_pts, std::int64_t frame_ticks,
                                 std::uint64_t outputs);

// libx264 options (for -x264-params) that reproduce the parameter sets of a
// stream x264 wrote with `options` (the text of its SEI message after
// "options: "). Quantisers are capped at `qp_max` so the re-encoded frames
// stay close to the source. The error names what cannot be reproduced.
Result<std::string> x264_params_from_options(std::string_view options, int qp_max);
// The options text of the x264 SEI message in the first bytes of a file; nullopt without one.
std::optional<std::string> find_x264_options(std::string_view bytes);

// A ffconcat list line for a file, quoted for the concat demuxer.
std::string concat_file_line(const std::string& path);
// Microseconds as the concat demuxer reads them ("1.500000").
std::string microseconds_text(std::int64_t microseconds);
// `ticks` of `time_base` in microseconds, rounded down or up.
std::int64_t ticks_to_microseconds(std::int64_t ticks, Rational time_base, bool round_up);
// av_rescale_q's nearest rounding (halves away from zero) of microseconds into `time_base`.
std::int64_t microseconds_to_ticks(std::int64_t microseconds, Rational time_base);

}  // namespace quarlo
