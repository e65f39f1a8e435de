#pragma once
// Offline speech recognition of an uploaded soundtrack: FFmpeg decodes it to
// 16 kHz mono 16-bit samples through a pipe, PocketSphinx (US English model)
// finds the words and their frames (100 a second).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "result.hpp"

namespace localcloud {

struct Word {
  std::string text;
  std::int64_t start_ms;
  std::int64_t end_ms;
};

// A recogniser's raw word, e.g. "<sil>", "[NOISE]", "read(2)"; answers the
// word as shown to the user, or empty for silences and fillers.
std::string clean_word(const std::string& raw);

// Splits samples into stretches of speech separated by pauses, so each is
// recognised as one utterance; answers [start, end) sample indexes.
std::vector<std::pair<std::size_t, std::size_t>> speech_stretches(const std::vector<std::int16_t>& samples);

class Transcriber {
 public:
  explicit Transcriber(std::string model_dir);
  ~Transcriber();
  Transcriber(const Transcriber&) = delete;
  Transcriber& operator=(const Transcriber&) = delete;

  // Decodes any audio FFmpeg reads (MP3 from the editor) to 16 kHz PCM.
  static Result<std::vector<std::int16_t>> decode_audio(const std::string& bytes);
  // The soundtrack of a local media file, decoded the same way.
  static Result<std::vector<std::int16_t>> decode_file(const std::string& path);
  Result<std::vector<Word>> recognise(const std::vector<std::int16_t>& samples);
  Result<std::vector<Word>> transcribe(const std::string& audio_bytes);

 private:
  struct Decoder;
  Result<Decoder*> decoder();
  std::string model_dir_;
  std::unique_ptr<Decoder> decoder_;
  std::mutex mutex_;  // one recognition at a time: the decoder is not shareable
};

}  // namespace localcloud
