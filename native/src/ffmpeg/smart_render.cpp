/*
 * Checks whether a video can be cut by stream copy, plans the cut, and builds the FFmpeg and x264
 * text the cut needs. analyse_packets turns the packets (in decode order) into per-display-index
 * tables of where a copy may start and stop. plan_pieces splits an output list of source frames
 * into copied and re-encoded pieces, and plan_reencode turns the re-encoded pieces into one filter
 * over the frames decoded for them. Frame indexes are painted into small raw pictures and read
 * back, x264's recorded options are turned into x264-params text, and the last helpers convert
 * between time-base ticks and microseconds.
 */
#include "ffmpeg/smart_render.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <numeric>

namespace quarlo {

namespace {

// Succeeds only when the whole text is one decimal integer that fits in 64 bits; empty text,
// trailing characters, a leading '+' or spaces give nullopt.
std::optional<std::int64_t> parse_int(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// C++ division truncates toward zero, so the quotient is nudged to the ceiling when `up` is set
// and to the floor otherwise: -7/2 gives -3 remainder -1, which becomes -4 when rounding down,
// while 7/2 rounding up gives 4. The denominator must be nonzero.
std::int64_t divide_rounded(std::int64_t numerator, std::int64_t denominator, bool up) {
  std::int64_t quotient = numerator / denominator;
  const std::int64_t remainder = numerator % denominator;
  if (remainder != 0 && ((remainder > 0) == (denominator > 0)) && up) ++quotient;
  if (remainder != 0 && ((remainder > 0) != (denominator > 0)) && !up) --quotient;
  return quotient;
}

}  // namespace

// Accepts "num/den" or a bare "num" (denominator 1); both parts must be positive, and the result
// is reduced, so "50/2" becomes 25/1 and "0/1" is refused.
std::optional<Rational> parse_rational(std::string_view text) {
  const auto slash = text.find('/');
  const auto num = parse_int(text.substr(0, slash));
  const auto den = slash == std::string_view::npos ? std::optional<std::int64_t>(1) : parse_int(text.substr(slash + 1));
  if (!num || !den || *num <= 0 || *den <= 0) return std::nullopt;
  const std::int64_t common = std::gcd(*num, *den);
  return Rational{*num / common, *den / common};
}

// Each table is indexed by display position. gop_length and gop_dts are nonzero only at a GOP's
// first shown frame; copy_can_end marks frames after which a copy may stop, and copy_end_dts holds
// the decode time of the packet that follows, which is absent after the last packet.
Result<SourceFrames> analyse_packets(const std::vector<VideoPacket>& packets, std::int64_t frame_ticks) {
  if (packets.empty()) return fail("the video has no frames");
  if (frame_ticks <= 0) return fail("the frame rate does not fit the video's time base");
  if (!packets.front().key) return fail("the video does not start with a key frame");
  for (std::size_t i = 1; i < packets.size(); ++i) {
    if (packets[i].dts <= packets[i - 1].dts) return fail("the video's decoding times do not rise");
  }
  // Sorting packet indexes by pts gives display order, and display_of maps each decode index to
  // its display index. Duplicate pts values fail the step check below, because frame_ticks is
  // positive.
  std::vector<std::size_t> order(packets.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return packets[a].pts < packets[b].pts; });
  SourceFrames frames;
  frames.frame_ticks = frame_ticks;
  std::vector<std::int64_t> display_of(packets.size());
  for (std::size_t d = 0; d < order.size(); ++d) {
    frames.pts.push_back(packets[order[d]].pts);
    display_of[order[d]] = static_cast<std::int64_t>(d);
    // With frame_ticks 512, pts 0, 512, 1024 pass, but a jump from 512 to 1536 is refused.
    if (d > 0 && frames.pts[d] - frames.pts[d - 1] != frame_ticks) {
      return fail("the video's frame rate varies (or its timestamps jump), so its frames cannot be placed exactly");
    }
  }
  const std::size_t count = packets.size();
  frames.gop_length.assign(count, 0);
  frames.gop_dts.assign(count, 0);
  frames.copy_can_end.assign(count, false);
  frames.copy_end_dts.assign(count, std::nullopt);
  // Each GOP, in decode order, must show exactly the next stretch of frames:
  // a picture shown before its key frame belongs to an open GOP.
  std::int64_t expected_first = 0;
  // A GOP runs from a key packet up to the next key packet in decode order; the first one starts
  // at packet 0, which was checked to be a key frame.
  for (std::size_t start = 0; start < count;) {
    std::size_t end = start + 1;
    while (end < count && !packets[end].key) ++end;
    std::int64_t lowest = display_of[start];
    std::int64_t highest = display_of[start];
    for (std::size_t i = start; i < end; ++i) {
      lowest = std::min(lowest, display_of[i]);
      highest = std::max(highest, display_of[i]);
    }
    const auto length = static_cast<std::int64_t>(end - start);
    // The GOP must show exactly the next unbroken run of frames and must open with its key frame.
    // Decode order showing 0, 3, 1, 2 passes: the lowest is 0, the highest is 3 and the length is
    // 4.
    if (lowest != expected_first || display_of[start] != lowest || highest != lowest + length - 1) {
      return fail("the video has open GOPs (pictures that refer across a key frame), which cannot be cut without re-encoding");
    }
    frames.gop_length[lowest] = length;
    frames.gop_dts[lowest] = packets[start].dts;
    // Display indexes are distinct and none is below `lowest`, so when the highest one decoded so
    // far equals lowest plus the packets decoded minus one, they fill that range with no gaps. For
    // 0, 3, 1, 2 this holds after the first and the fourth packet, so a copy may end at frame 0 or
    // frame 3.
    std::int64_t shown_up_to = lowest;
    for (std::size_t i = start; i < end; ++i) {
      shown_up_to = std::max(shown_up_to, display_of[i]);
      if (shown_up_to == lowest + static_cast<std::int64_t>(i - start)) {
        frames.copy_can_end[shown_up_to] = true;
        if (i + 1 < count) frames.copy_end_dts[shown_up_to] = packets[i + 1].dts;
      }
    }
    expected_first += length;
    start = end;
  }
  return frames;
}

// `slots` lists, in output order, the source display index for each output frame. A copy starts
// only at a slot that names a GOP's first frame; every other slot goes into a re-encoded piece.
std::vector<SmartPiece> plan_pieces(const SourceFrames& frames, const std::vector<std::int64_t>& slots) {
  std::vector<SmartPiece> pieces;
  const auto total = static_cast<std::int64_t>(frames.pts.size());
  std::size_t p = 0;
  while (p < slots.size()) {
    const std::int64_t d = slots[p];
    if (d >= 0 && d < total && frames.gop_length[d] > 0) {
      // Copy from this key frame as far as the frames run on in order, back
      // to the last frame a copy may end with.
      std::int64_t run_end = d;
      // The run grows for as long as the following slots name the following source frames.
      while (p + static_cast<std::size_t>(run_end - d + 1) < slots.size() && run_end + 1 < total &&
             slots[p + static_cast<std::size_t>(run_end - d + 1)] == run_end + 1) {
        ++run_end;
      }
      while (!frames.copy_can_end[run_end]) --run_end;
      SmartPiece* last = pieces.empty() ? nullptr : &pieces.back();
      // A copy that starts right after the previous copy's last frame extends that piece instead
      // of opening a new one.
      if (last != nullptr && last->copy && last->last + 1 == d) {
        last->last = run_end;
      } else {
        pieces.push_back({true, d, run_end, 0});
      }
      p += static_cast<std::size_t>(run_end - d + 1);
      continue;
    }
    SmartPiece* last = pieces.empty() ? nullptr : &pieces.back();
    // A re-encoded piece takes the next source frame only while it has no repeats, and a slot
    // naming its last frame again adds a repeat. Slots 5, 6, 6, 6 give first 5, last 6, repeats 2,
    // and a following 7 opens a new piece.
    if (last != nullptr && !last->copy && last->repeats == 0 && d == last->last + 1) {
      last->last = d;
    } else if (last != nullptr && !last->copy && d == last->last) {
      ++last->repeats;
    } else {
      pieces.push_back({false, d, d, 0});
    }
    ++p;
  }
  return pieces;
}

// `decoded` counts frames in the joined stream decoded for every re-encoded piece, and `output`
// counts frames in the joined re-encoded output; copied pieces are skipped and add to neither.
// key_frames forces a key frame where each re-encoded piece begins in that output.
ReencodeRun plan_reencode(const SourceFrames& frames, const std::vector<SmartPiece>& pieces, Rational rate) {
  ReencodeRun run;
  std::string kept;        // the decoded frames kept, by their index in the decoded stream
  std::string shift;       // how far each kept frame moves on for the repeats before it
  std::int64_t decoded = 0;
  std::int64_t kept_count = 0;
  std::int64_t trailing_repeats = 0;
  std::int64_t output = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const SmartPiece& piece = pieces[i];
    if (piece.copy) continue;
    ReencodeStretch stretch{i, piece.first, piece.last, output};
    while (stretch.key > 0 && frames.gop_length[stretch.key] == 0) --stretch.key;
    // A GOP's last frame always ends a copy, so this stops inside the GOP.
    while (!frames.copy_can_end[stretch.decode_last]) ++stretch.decode_last;
    // Example: a piece showing frames 10 to 12 whose GOP key is 8, with nothing decoded before it,
    // keeps between(n,2,4) of the stretch decoded from 8.
    kept += std::string(kept.empty() ? "" : "+") + "between(n," + std::to_string(decoded + piece.first - stretch.key) + "," +
            std::to_string(decoded + piece.last - stretch.key) + ")";
    run.key_frames += std::string(run.key_frames.empty() ? "expr:" : "+") + "eq(n," + std::to_string(output) + ")";
    // Frames decoded only to reach the piece, or to let decoding end cleanly, still take up places
    // in the decoded stream.
    decoded += stretch.decode_last - stretch.key + 1;
    kept_count += piece.last - piece.first + 1;
    output += piece.frames();
    trailing_repeats = piece.repeats;
    run.stretches.push_back(stretch);
    // Each term delays every later kept frame by the earlier piece's repeats. Example: after a
    // piece keeping 3 frames with 2 repeats, the term is "+gte(N,3)*2", so kept frame 3 is timed
    // at 5 frames; the gap at 3 and 4 is filled by fps with the frame before it.
    if (piece.repeats > 0) shift += "+gte(N," + std::to_string(kept_count) + ")*" + std::to_string(piece.repeats);
  }
  if (run.stretches.empty()) return run;
  run.frames = output;
  // The kept frames are timed one frame apart; a repeat inside the run leaves
  // a gap that fps fills with the frame before it. Repeats at the very end
  // leave no frame after them to make a gap: tpad adds those.
  if (trailing_repeats > 0) shift.resize(shift.rfind("+gte("));
  run.filter = "select='" + kept + "',setpts='(N" + shift + ")*" + std::to_string(frames.frame_ticks) + "'";
  // fps is added only when some term moves frames apart and so leaves gaps to fill.
  if (!shift.empty()) run.filter += ",fps=" + std::to_string(rate.num) + "/" + std::to_string(rate.den);
  if (trailing_repeats > 0) run.filter += ",tpad=stop=" + std::to_string(trailing_repeats) + ":stop_mode=clone";
  return run;
}

// Undoes index_pictures: each raw 4:2:0 frame has its middle luma row read at columns 2, 8 and 13,
// one inside each band, and those three bytes form a 24-bit index. A trailing partial frame is
// ignored.
std::vector<std::int64_t> read_frame_indexes(std::string_view raw) {
  constexpr std::size_t kFrameBytes = kIndexPictureSize * kIndexPictureSize * 3 / 2;
  constexpr std::size_t kRow = kIndexPictureSize * (kIndexPictureSize / 2);
  std::vector<std::int64_t> indexes;
  for (std::size_t at = 0; at + kFrameBytes <= raw.size(); at += kFrameBytes) {
    const auto byte = [&](std::size_t x) { return static_cast<std::int64_t>(static_cast<unsigned char>(raw[at + kRow + x])); };
    indexes.push_back(byte(2) + 256 * byte(8) + 65536 * byte(13));
  }
  return indexes;
}

// Every byte starts at 128, which leaves both chroma planes at their mid value. Luma columns 0–4
// carry the index's low byte, 5–10 its middle byte and the rest its high byte, so indexes above
// 2^24-1 wrap.
std::string index_pictures(std::int64_t count) {
  constexpr std::size_t kLuma = kIndexPictureSize * kIndexPictureSize;
  constexpr std::size_t kFrameBytes = kLuma * 3 / 2;
  std::string raw(static_cast<std::size_t>(count) * kFrameBytes, static_cast<char>(128));
  for (std::int64_t n = 0; n < count; ++n) {
    char* luma = raw.data() + static_cast<std::size_t>(n) * kFrameBytes;
    // Three bytes of the index across the picture's width, each on several
    // pixels, so chroma subsampling and edges never touch the ones read.
    for (int x = 0; x < kIndexPictureSize; ++x) {
      const int shift = x < 5 ? 0 : x < 11 ? 8 : 16;
      const auto value = static_cast<char>((n >> shift) & 0xff);
      for (int y = 0; y < kIndexPictureSize; ++y) luma[y * kIndexPictureSize + x] = value;
    }
  }
  return raw;
}

// Retimes the second input so picture N sits at first_pts + N*frame_ticks in the source's time
// base, then splits it into outputs labelled fi0, fi1 and so on.
std::string index_picture_source(Rational time_base, std::int64_t first_pts, std::int64_t frame_ticks,
                                 std::uint64_t outputs) {
  std::string text = "[1:v]settb=" + std::to_string(time_base.num) + "/" + std::to_string(time_base.den) + ",setpts=" +
                     std::to_string(first_pts) + "+N*" + std::to_string(frame_ticks) + ",split=" + std::to_string(outputs);
  for (std::uint64_t i = 0; i < outputs; ++i) text += "[fi" + std::to_string(i) + "]";
  return text;
}

namespace {

// Splits words separated by spaces at their first '='; words without one are dropped, and a
// repeated key keeps its first value, because emplace never replaces.
std::map<std::string, std::string, std::less<>> option_map(std::string_view options) {
  std::map<std::string, std::string, std::less<>> map;
  while (!options.empty()) {
    const auto space = options.find(' ');
    const std::string_view word = options.substr(0, space);
    options = space == std::string_view::npos ? std::string_view() : options.substr(space + 1);
    const auto equals = word.find('=');
    if (equals != std::string_view::npos) map.emplace(word.substr(0, equals), word.substr(equals + 1));
  }
  return map;
}

std::string commas(std::string text) {
  std::replace(text.begin(), text.end(), ':', ',');
  return text;
}

// strtod gives 0 for text that does not start with a number.
double number(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

}  // namespace

// Turns the options string x264 writes into its stream, such as the one find_x264_options returns,
// into ':'-joined x264-params. Interlaced video, custom matrices and rate control other than crf
// or cqp are refused, and qp_max is the lowest qpmax written.
Result<std::string> x264_params_from_options(std::string_view options_text, int qp_max) {
  const auto options = option_map(options_text);
  const auto get = [&](std::string_view key) -> std::optional<std::string> {
    const auto found = options.find(key);
    if (found == options.end()) return std::nullopt;
    return found->second;
  };
  if (get("interlaced").value_or("0") != "0") return fail("the video is interlaced");
  if (get("cqm").value_or("0") != "0") return fail("the video uses custom quantiser matrices");
  const std::string rc = get("rc").value_or("");
  std::vector<std::string> params;
  // Same names in x264's own option parser, values as written in the message.
  static constexpr std::pair<std::string_view, std::string_view> kSame[] = {
      {"cabac", "cabac"},          {"ref", "ref"},
      {"me", "me"},                {"subme", "subme"},
      {"psy", "psy"},              {"mixed_ref", "mixed-refs"},
      {"me_range", "merange"},     {"chroma_me", "chroma-me"},
      {"trellis", "trellis"},      {"8x8dct", "8x8dct"},
      {"fast_pskip", "fast-pskip"}, {"nr", "nr"},
      {"decimate", "dct-decimate"}, {"constrained_intra", "constrained-intra"},
      {"bframes", "bframes"},      {"b_adapt", "b-adapt"},
      {"b_bias", "b-bias"},        {"weightb", "weightb"},
      {"open_gop", "open-gop"},    {"weightp", "weightp"},
      {"keyint", "keyint"},        {"keyint_min", "min-keyint"},
      {"scenecut", "scenecut"},    {"intra_refresh", "intra-refresh"},
      {"rc_lookahead", "rc-lookahead"}, {"mbtree", "mbtree"},
      {"qcomp", "qcomp"},          {"qpmin", "qpmin"},
      {"qpstep", "qpstep"},        {"ip_ratio", "ipratio"},
      {"pb_ratio", "pbratio"},     {"bluray_compat", "bluray-compat"},
      {"sliced_threads", "sliced-threads"}, {"vbv_maxrate", "vbv-maxrate"},
      {"vbv_bufsize", "vbv-bufsize"}, {"slices", "slices"},
      {"fgo", "fgo"}};
  for (const auto& [from, to] : kSame) {
    if (const auto value = get(from)) params.push_back(std::string(to) + "=" + *value);
  }
  if (const auto deblock = get("deblock")) {
    // "enabled:alpha:beta"
    const auto first = deblock->find(':');
    // "1:-1:-1" becomes deblock=-1,-1, while "0:0:0" or a value with no ':' turns deblocking off.
    if (deblock->starts_with("0") || first == std::string::npos) {
      params.push_back("no-deblock=1");
    } else {
      params.push_back("deblock=" + commas(deblock->substr(first + 1)));
    }
  }
  // Commas replace colons because ':' separates the joined params; "1.00:0.15" becomes
  // psy-rd=1.00,0.15.
  if (const auto psy_rd = get("psy_rd")) params.push_back("psy-rd=" + commas(*psy_rd));
  if (const auto deadzone = get("deadzone")) {
    // "21,11" gives deadzone-inter=21 and deadzone-intra=11; a value without a comma is dropped.
    const auto comma = deadzone->find(',');
    if (comma != std::string::npos) {
      params.push_back("deadzone-inter=" + deadzone->substr(0, comma));
      params.push_back("deadzone-intra=" + deadzone->substr(comma + 1));
    }
  }
  if (const auto aq = get("aq")) {
    const auto colon = aq->find(':');
    params.push_back("aq-mode=" + aq->substr(0, colon));
    if (colon != std::string::npos) params.push_back("aq-strength=" + aq->substr(colon + 1));
  }
  static constexpr std::string_view kPyramid[] = {"none", "strict", "normal"};
  static constexpr std::string_view kDirect[] = {"none", "spatial", "temporal", "auto"};
  if (const auto pyramid = get("b_pyramid")) {
    const auto index = parse_int(*pyramid);
    // The recorded value is a number used as an index into kPyramid; anything outside 0–2 refuses
    // the video.
    if (!index || *index < 0 || *index > 2) return fail("unknown B-pyramid setting " + *pyramid);
    params.push_back("b-pyramid=" + std::string(kPyramid[*index]));
  }
  if (const auto direct = get("direct")) {
    const auto index = parse_int(*direct);
    if (!index || *index < 0 || *index > 3) return fail("unknown direct prediction setting " + *direct);
    params.push_back("direct=" + std::string(kDirect[*index]));
  }
  // x264 lowers the chroma QP offset it is given for psychovisual
  // optimisation and writes the lowered one: give back what it was given.
  if (const auto chroma = get("chroma_qp_offset")) {
    // Example: with -2 written, psy=1, psy_rd "1.00:0.00" and subme 7, psy-rd adds 2 and
    // psy-trellis adds nothing, so chroma-qp-offset=0 is passed.
    auto offset = parse_int(*chroma).value_or(0);
    const bool psy = get("psy").value_or("0") == "1";
    if (psy) {
      const auto rd = get("psy_rd").value_or("0:0");
      const auto colon = rd.find(':');
      const double psy_rd = number(rd.substr(0, colon));
      const double psy_trellis = colon == std::string::npos ? 0 : number(rd.substr(colon + 1));
      if (psy_rd > 0 && parse_int(get("subme").value_or("0")).value_or(0) >= 6) offset += psy_rd < 0.25 ? 1 : 2;
      if (psy_trellis > 0 && get("trellis").value_or("0") != "0") offset += psy_trellis < 0.25 ? 1 : 2;
    }
    params.push_back("chroma-qp-offset=" + std::to_string(offset));
  }
  // The picture parameter set carries the initial quantiser, which follows
  // the whole-number part of the rate factor (or the constant quantiser).
  int ceiling = qp_max;
  if (rc == "crf") {
    const auto crf = get("crf");
    if (!crf) return fail("the video's rate factor is not recorded");
    // The rate factor is truncated, so "23.5" gives crf=23.
    const int whole = static_cast<int>(number(*crf));
    params.push_back("crf=" + std::to_string(whole));
  } else if (rc == "cqp") {
    const auto qp = get("qp");
    if (!qp) return fail("the video's quantiser is not recorded");
    params.push_back("qp=" + *qp);
    // A constant quantiser above qp_max raises the ceiling, so qpmax never falls below it.
    ceiling = std::max(ceiling, static_cast<int>(number(*qp)));
  } else {
    return fail("the video was encoded with the " + (rc.empty() ? std::string("unknown") : rc) +
                " rate control, whose parameter sets cannot be reproduced");
  }
  const int qp_min = static_cast<int>(number(get("qpmin").value_or("0")));
  // qpmax also never falls below the recorded qpmin.
  params.push_back("qpmax=" + std::to_string(std::max(ceiling, qp_min)));
  std::string joined;
  for (const auto& param : params) joined += (joined.empty() ? "" : ":") + param;
  return joined;
}

// Takes the text after "options: " that follows x264's marker, up to the NUL that ends it; 9 is
// the length of "options: ".
std::optional<std::string> find_x264_options(std::string_view bytes) {
  const auto start = bytes.find("x264 - core ");
  if (start == std::string_view::npos) return std::nullopt;
  const auto options = bytes.find("options: ", start);
  if (options == std::string_view::npos) return std::nullopt;
  const auto end = bytes.find('\0', options);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(bytes.substr(options + 9, end - options - 9));
}

// Builds a line for FFmpeg's concat list: each single quote closes the quoting, is escaped and
// reopens it, so a'b becomes file 'a'\''b'.
std::string concat_file_line(const std::string& path) {
  std::string quoted = "file '";
  for (const char c : path) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'\n";
}

// Writes seconds with six decimals: -1500000 gives "-1.500000" and 250 gives "0.000250".
std::string microseconds_text(std::int64_t microseconds) {
  char text[40];
  const char* sign = microseconds < 0 ? "-" : "";
  const std::int64_t magnitude = microseconds < 0 ? -microseconds : microseconds;
  std::snprintf(text, sizeof text, "%s%lld.%06lld", sign, static_cast<long long>(magnitude / 1000000),
                static_cast<long long>(magnitude % 1000000));
  return text;
}

// Computes ticks*num*1000000/den rounded in the chosen direction; with time base 1/90000, 1 tick
// is 11.1 µs, giving 12 when rounding up and 11 when rounding down.
std::int64_t ticks_to_microseconds(std::int64_t ticks, Rational time_base, bool round_up) {
  return static_cast<std::int64_t>(
      divide_rounded(static_cast<std::int64_t>(ticks) * time_base.num * 1000000, time_base.den, round_up));
}

// Rounds to the nearest tick, with halves going away from zero: 11 µs in 1/90000 is 0.99 ticks,
// and (990000 + 500000) / 1000000 gives 1.
std::int64_t microseconds_to_ticks(std::int64_t microseconds, Rational time_base) {
  const std::int64_t numerator = static_cast<std::int64_t>(microseconds) * time_base.den;
  const std::int64_t denominator = static_cast<std::int64_t>(time_base.num) * 1000000;
  const std::int64_t half = denominator / 2;
  return static_cast<std::int64_t>(numerator >= 0 ? (numerator + half) / denominator : -((-numerator + half) / denominator));
}

}  // namespace quarlo
