#pragma once
// Offline speech recognition of an uploaded soundtrack: FFmpeg decodes it to
// 16 kHz mono 16-bit samples through a pipe, PocketSphinx (US English model)
// finds the words and their frames (100 a second). The sound is read as a
// stream, twice: once for its loudness, to find the stretches of speech, and
// once to hand those stretches to the recogniser; it is never held whole.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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

// Whether a shown word is one the recogniser hears as a filler ("um", "uh").
bool is_filler_word(const std::string& word);

// Which of the words are fillers: those the recogniser hears as such, and
// "like" where it is one: set off by pauses (or by other fillers) on both
// sides, as in "it was, like, huge", or said again straight after itself
// ("like like"), but not in "I like it".
std::vector<bool> filler_marks(const std::vector<Word>& words);

// Splits samples into stretches of speech separated by pauses, so each is
// recognised as one utterance; answers [start, end) sample indexes.
std::vector<std::pair<std::size_t, std::size_t>> speech_stretches(const std::vector<std::int16_t>& samples);
// The same from the loudness of each 10 ms frame (dB relative to full scale);
// the indexes are still sample indexes.
std::vector<std::pair<std::size_t, std::size_t>> speech_stretches_of_levels(const std::vector<float>& frame_db);

// How well a recording fits the recogniser's language, gathered while it
// listens: speech in a language it does not know comes back as noise
// segments and as words it is unsure of.
struct LanguageEvidence {
  double segment_frames = 0;  // frames of words and of noise the recogniser placed
  double word_frames = 0;     // frames of dictionary words
  double confidence = 0;      // each word's posterior, weighted by its frames
  double acoustic = 0;        // acoustic score of the words, summed (log base of the decoder)
  std::size_t words = 0;
  double word_share() const { return segment_frames > 0 ? word_frames / segment_frames : 0; }
  double mean_confidence() const { return word_frames > 0 ? confidence / word_frames : 0; }
  double acoustic_per_frame() const { return word_frames > 0 ? acoustic / word_frames : 0; }
  // Whether the words can be trusted as English; with too little speech to
  // tell, they are.
  bool understood() const;
};

// What to tell the user when the speech is not in a language the offline
// recogniser knows, in "en" or "ar".
std::string language_refusal(const std::string& locale);

// The longest recording transcribed, and how long decoding may take.
struct AudioLimits {
  double longest_seconds = 2 * 3600;
  std::chrono::milliseconds decode_base{60000};
  double decode_per_second = 4.0;  // milliseconds of decoding and recognition allowed per second of sound
};

class Transcriber {
 public:
  explicit Transcriber(std::string model_dir, AudioLimits limits = {});
  ~Transcriber();
  Transcriber(const Transcriber&) = delete;
  Transcriber& operator=(const Transcriber&) = delete;

  // Decodes any audio FFmpeg reads (MP3 from the editor) to 16 kHz PCM.
  static Result<std::vector<std::int16_t>> decode_audio(const std::string& bytes);
  Result<std::vector<Word>> recognise(const std::vector<std::int16_t>& samples);
  // The words of any file FFmpeg reads, decoded as a stream; fails without
  // naming the file, and when it is longer than the limit.
  // `progress` hears how many seconds of the sound the recogniser has gone
  // through, of how many, as it goes.
  using Progress = std::function<void(double done_seconds, double total_seconds)>;
  Result<std::vector<Word>> transcribe_file(const std::string& path, const std::atomic<bool>* cancel = nullptr,
                                            LanguageEvidence* evidence = nullptr, const Progress& progress = {});
  Result<std::vector<Word>> transcribe(const std::string& audio_bytes);
  const AudioLimits& limits() const { return limits_; }

 private:
  struct Decoder;
  Result<Decoder*> decoder();
  std::string model_dir_;
  AudioLimits limits_;
  std::unique_ptr<Decoder> decoder_;
  std::mutex mutex_;  // one recognition at a time: the decoder is not shareable
};

}  // namespace localcloud
