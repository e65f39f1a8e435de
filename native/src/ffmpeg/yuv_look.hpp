#pragma once
// A colour look's per-pixel filters as a table from 8-bit (Y, U, V) to
// 8-bit (Y, U, V), applied to 4:2:0 pictures without leaving YUV.
//
// FFmpeg's filters for a look (curves, colorbalance, eq) spend most of their
// time converting every pixel to RGB and back; a 1080p frame cost 55-85 ms of
// CPU through them, 20 ms at best through a baked RGB LUT. The table is
// baked by running the look's own filters once over a picture holding every
// 8-bit (Y, U, V) value, so each entry is what FFmpeg itself makes of that
// pixel; applying it is a few look-ups per pixel.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quarlo {

// 256³ entries, each (Y, U, V) at index (U << 16 | V << 8 | Y): a 4:2:0
// block shares its U and V, so its four luma samples read one 768-byte row.
class YuvLookTable {
 public:
  static constexpr std::size_t kValues = 256;
  static constexpr std::size_t kEntries = kValues * kValues * kValues;
  static constexpr std::size_t kBytes = kEntries * 3;

  // From FFmpeg's answer for `identity_yuv444p()`: three planes of kEntries
  // bytes in that picture's order.
  static Result<YuvLookTable> from_yuv444p_planes(std::string_view planes);
  // From the table's own bytes (`bytes()`), as cached.
  static Result<YuvLookTable> from_bytes(std::string bytes);

  const std::string& bytes() const { return entries_; }

  // Grades one 4:2:0 picture in place. Each luma sample is looked up with
  // the chroma of its block; each chroma sample becomes the mean of the
  // chroma its block's pixels are looked up to, as FFmpeg's conversion back
  // to 4:2:0 averages the pixels it made. Odd sizes have partial blocks.
  void apply_yuv420p(std::uint8_t* y_plane, std::ptrdiff_t y_stride, std::uint8_t* u_plane, std::uint8_t* v_plane,
                     std::ptrdiff_t chroma_stride, int width, int height) const;

  // Convenience for a packed frame: Y, then U, then V, no padding.
  void apply_yuv420p_frame(std::uint8_t* frame, int width, int height) const;

 private:
  explicit YuvLookTable(std::string entries) : entries_(std::move(entries)) {}
  std::string entries_;
};

// A 4096 × 4096 yuv444p picture (three planes, no padding) whose pixel i is
// (Y, U, V) = (i & 255, i >> 16, (i >> 8) & 255): every 8-bit value once.
std::string identity_yuv444p();

// Bytes of one packed yuv420p frame.
std::size_t yuv420p_frame_bytes(int width, int height);

// The stage between a decoding and an encoding FFmpeg: reads packed
// yuv420p frames of `width` × `height` from `in_fd` until it ends, grades
// each and writes it to `out_fd`. Answers the number of frames; fails on a
// read or write error or on input that stops inside a frame. {reason} texts.
Result<std::size_t> grade_yuv420p_stream(int in_fd, int out_fd, const YuvLookTable& table, int width, int height);

}  // namespace quarlo
