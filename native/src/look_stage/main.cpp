// quarlo-look-stage: grades raw yuv420p frames from stdin to stdout through
// a look's YUV table, between a decoding and an encoding FFmpeg.
//
//   quarlo-look-stage --size WIDTHxHEIGHT --colorspace NAME --filter TEXT
//
// The table is baked from the filter text (or found in the cache) before the
// first frame is read.
//
// A process of its own between two FFmpeg processes rather than a filter
// linked against FFmpeg's libraries: the program runs the system's FFmpeg as
// a child and so has no build or ABI dependency on its libraries, and the
// pipes cost little. Measured on 10 s of 1080p30 (libx264 medium): decode |
// stage | encode used 1.12× the CPU of the plain encode (1.10-1.16, three
// alternated rounds), and less wall time, since decoding, grading and
// encoding overlap; the look's own filters in one FFmpeg cost 1.33×. The
// stage itself takes about 3 ms of CPU per 1080p frame, the filters 51-66.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/process.hpp"
#include "ffmpeg/look_lut.hpp"
#include "ffmpeg/yuv_look.hpp"

namespace {

// The exit code when the reader of the graded frames has gone away.
constexpr int kReaderGone = 3;

int usage(const std::string& problem) {
  std::fprintf(stderr, "quarlo-look-stage: %s\nusage: quarlo-look-stage --size WIDTHxHEIGHT --colorspace NAME --filter TEXT\n",
               problem.c_str());
  return 2;
}

// "1920x1080" as two sizes; false on anything else.
bool parse_size(std::string_view text, int& width, int& height) {
  const std::size_t x = text.find('x');
  if (x == std::string_view::npos) return false;
  auto number = [](std::string_view digits, int& out) {
    if (digits.empty() || digits.size() > 5) return false;
    int value = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    out = value;
    return value > 0;
  };
  return number(text.substr(0, x), width) && number(text.substr(x + 1), height);
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away (the encoder failed) is a write error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::string size;
  std::string colorspace = "unknown";
  std::string filter;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view option = argv[i];
    if (i + 1 >= argc) return usage("missing value for " + std::string(option));
    if (option == "--size") size = argv[i + 1];
    else if (option == "--colorspace") colorspace = argv[i + 1];
    else if (option == "--filter") filter = argv[i + 1];
    else return usage("unknown option " + std::string(option));
  }
  int width = 0;
  int height = 0;
  if (!parse_size(size, width, height)) return usage("--size needs WIDTHxHEIGHT");
  if (filter.empty()) return usage("--filter needs the look's filter text");

  auto table = quarlo::yuv_look_table(filter, colorspace);
  if (!table) {
    std::fprintf(stderr, "quarlo-look-stage: %s\n", table.error().c_str());
    return 1;
  }
  auto graded = quarlo::grade_yuv420p_stream(0, 1, *table, width, height);
  if (!graded) {
    std::fprintf(stderr, "quarlo-look-stage: %s\n", graded.error().c_str());
    // A reader that went away (the encoder ended or failed) is its failure
    // or its success, not this program's: a code of its own says so.
    return graded.error() == quarlo::os_error_text(EPIPE) ? kReaderGone : 1;
  }
  return 0;
}
