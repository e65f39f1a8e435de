#pragma once
// bake_look_lut: the RGB stage of a colour look (curves, colorbalance)
// rendered by this machine's FFmpeg through an identity Hald CLUT into a
// 64×64×64 .cube file, kept in the user's cache folder so a render can run
// one lut3d instead of the filters themselves.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "ffmpeg/yuv_look.hpp"
#include "protocol/args.hpp"
#include "protocol/events.hpp"

namespace quarlo {

// Why a filter text may not be baked, or nullopt. Only per-pixel RGB
// filters with their colour options pass: the text becomes part of an
// FFmpeg filter graph, so nothing that reads or writes files or adds
// graph links gets through.
std::optional<std::string> look_filter_problem(std::string_view filter);

// The same for a preview table: eq's colour options pass too.
std::optional<std::string> look_preview_filter_problem(std::string_view filter);

// The .cube text for Hald CLUT pixels in rgb48le (6 bytes a pixel, red
// varying fastest, as .cube lists them). The header names the filter and
// the FFmpeg version it was baked with; a cached file is reused only when
// both match.
std::string cube_text(std::string_view filter, std::string_view ffmpeg_version, std::string_view rgb48_pixels);

// The first lines of `cube_text` for these inputs, which identify it.
std::string cube_header(std::string_view filter, std::string_view ffmpeg_version);

// Where baked looks live: $XDG_CACHE_HOME/quarlo/looks when that is an
// absolute path, else $HOME/.cache/quarlo/looks; nullopt without either.
std::optional<std::string> look_cache_dir();

// The absolute path of the .cube for `filter`, baked now or found in the
// cache. Errors read "could not bake the look: {reason}".
Result<Json> bake_look_lut(const LookLutArgs& args);

// Hald CLUT pixels in rgb48le as 8-bit RGB, each value the nearest.
std::string preview_table_bytes(std::string_view rgb48_pixels);

// look_preview_lut: the per-pixel part of a look (its RGB stages and its eq)
// through the same identity Hald CLUT and the same FFmpeg as bake_look_lut,
// so the preview can draw the colours a render gives them. Answers
// {"size": 64, "rgb": base64 of size³ RGB triples, red varying fastest}.
// Nothing is cached: it takes a fraction of a second and is asked once per
// look and run.
Result<Json> look_preview_lut(const LookLutArgs& args);

// Whether `name` is a colour matrix a YUV table can be baked for, as
// FFmpeg's setparams names it ("unknown": the source does not say, and
// FFmpeg converts as BT.601).
bool yuv_table_colorspace_known(std::string_view name);

// The first lines of a cached YUV table, which identify it: the filter, the
// source's colour matrix and the FFmpeg version it was baked with.
std::string yuv_table_header(std::string_view filter, std::string_view colorspace, std::string_view ffmpeg_version);

// The YUV table of a look's per-pixel filters (curves, colorbalance, eq)
// for 8-bit limited-range pictures in `colorspace`: read from the cache, or
// baked by running the filters over `identity_yuv444p()` and cached. Errors
// read "could not bake the look: {reason}".
Result<YuvLookTable> yuv_look_table(const std::string& filter, const std::string& colorspace);

}  // namespace quarlo
