/*
 * Turns audio into timed English words with the pocketsphinx recogniser, using FFmpeg to decode
 * the audio into 16 kHz mono 16-bit samples. Frame loudness picks out stretches of speech; each
 * stretch is recognised as a separate utterance, and its word times are shifted back onto the
 * recording's timeline. `transcribe_file` runs FFmpeg twice: first to measure loudness and total
 * length against the limits, then to stream only the speech stretches into the recogniser,
 * optionally gathering language evidence and reporting progress. The decoder is loaded lazily once
 * and is used only while `mutex_` is held.
 */
#include "transcriber.hpp"

#include <fcntl.h>
#include <pocketsphinx.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include "base/temp_folder.hpp"
#include "spawn.hpp"

namespace localcloud {

namespace {

constexpr int kSampleRate = 16000;
// 160 samples per frame; all stretch boundaries below are frame multiples of this.
constexpr std::size_t kFrame = kSampleRate / 100;  // 10 ms, the recogniser's frame

// Returns the first non-blank line of FFmpeg's error output, or an empty string when there is
// none, for use in a user-facing message.
std::string first_line(const std::string& text) {
  const auto start = text.find_first_not_of(" \n\r\t");
  if (start == std::string::npos) return {};
  const auto end = text.find('\n', start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

struct DecoderFree {
  void operator()(ps_decoder_t* ps) const { ps_free(ps); }
};

}  // namespace

struct Transcriber::Decoder {
  std::unique_ptr<ps_decoder_t, DecoderFree> ps;
};

std::string clean_word(const std::string& raw) {
  // Tokens beginning with '<', '[' or '+' are recogniser markers rather than words; an empty
  // result tells callers to drop them.
  if (raw.empty() || raw[0] == '<' || raw[0] == '[' || raw[0] == '+') return {};
  std::string word = raw;
  // Alternate pronunciations come back as "word(2)".
  if (const auto paren = word.find('('); paren != std::string::npos && word.back() == ')') word.erase(paren);
  return word;
}

bool is_filler_word(const std::string& word) {
  // The fillers of the recogniser's noise dictionary that come back as words.
  static const std::set<std::string> kFillers = {"um", "uh", "er", "ah", "hmm", "erm"};
  return kFillers.count(word) > 0;
}

std::vector<bool> filler_marks(const std::vector<Word>& words) {
  // A break in the speech this long sets a word off, as a comma would.
  constexpr std::int64_t kPauseMs = 150;
  std::vector<bool> marks(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) marks[i] = is_filler_word(words[i].text);
  auto is_like = [&](std::size_t i) { return words[i].text == "like"; };
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!is_like(i)) continue;
    // The earlier of two in a row is a stumble.
    if (i + 1 < words.size() && is_like(i + 1)) {
      marks[i] = true;
      continue;
    }
    // `marks[i - 1]` is already final here, so a "like" right after a filler counts as set apart.
    const bool apart_before = i == 0 || marks[i - 1] || words[i].start_ms - words[i - 1].end_ms >= kPauseMs;
    const bool apart_after =
        i + 1 == words.size() || marks[i + 1] || words[i + 1].start_ms - words[i].end_ms >= kPauseMs;
    // A "like" ending what was said ("the one I like.") is the verb.
    marks[i] = apart_before && apart_after && i + 1 < words.size();
  }
  return marks;
}

// Mean square energy of one frame in decibels; the 1e-9 keeps the logarithm finite for a silent
// frame.
float frame_level_db(const std::int16_t* frame) {
  double sum = 0;
  for (std::size_t i = 0; i < kFrame; ++i) sum += double(frame[i]) * frame[i];
  return static_cast<float>(10 * std::log10(sum / kFrame + 1e-9) - 90.3);  // dB relative to full scale
}

std::vector<std::pair<std::size_t, std::size_t>> speech_stretches(const std::vector<std::int16_t>& samples) {
  // A trailing part-frame (fewer than 160 samples) is not measured.
  const std::size_t frames = samples.size() / kFrame;
  std::vector<float> db(frames);
  for (std::size_t f = 0; f < frames; ++f) db[f] = frame_level_db(samples.data() + f * kFrame);
  return speech_stretches_of_levels(db);
}

// Returns speech stretches as sample ranges. The noise floor is the 10th-percentile frame level.
// With floor -60 dB and peak -10 dB the threshold is min(-48, -35) = -48 dB. With hardly any pause
// (floor -20, peak -10) it is -35 dB. It never goes below -55 dB.
std::vector<std::pair<std::size_t, std::size_t>> speech_stretches_of_levels(const std::vector<float>& db) {
  const std::size_t frames = db.size();
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (frames == 0) return out;
  std::vector<float> sorted = db;
  // `nth_element` finds the 10th-percentile level without a full sort; only that position in
  // `sorted` is meaningful.
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(frames / 10), sorted.end());
  const double floor = sorted[frames / 10];
  const double peak = *std::max_element(db.begin(), db.end());
  // Above the noise floor, but never above most of the speech when the
  // recording has hardly any pause to measure the floor from.
  const double threshold = std::max(std::min(floor + 12.0, peak - 25.0), -55.0);

  constexpr std::size_t kJoinGap = 30;    // pauses under 300 ms stay inside a stretch
  constexpr std::size_t kPad = 20;        // 200 ms of context either side
  constexpr std::size_t kLongest = 2500;  // 25 s: longer utterances recognise worse
  std::vector<std::pair<std::size_t, std::size_t>> voiced;
  for (std::size_t f = 0; f < frames;) {
    if (db[f] < threshold) {
      ++f;
      continue;
    }
    std::size_t end = f;
    while (end < frames && db[end] >= threshold) ++end;
    // A run starting fewer than 30 frames after the previous run ended joins it.
    if (!voiced.empty() && f - voiced.back().second < kJoinGap) voiced.back().second = end;
    else voiced.emplace_back(f, end);
    f = end;
  }
  for (auto [start, end] : voiced) {
    // Runs under 5 frames (50 ms) are dropped before padding is added.
    if (end - start < 5) continue;  // clicks, not speech
    start = start > kPad ? start - kPad : 0;
    end = std::min(frames, end + kPad);
    // For example, a padded stretch of 4000 frames starting at 0 is cut at the quietest frame
    // between 1500 and 2499. The rest is split again until it is at most 2500 frames.
    while (end - start > kLongest) {
      // Split a very long stretch at its quietest frame in the last 10 s.
      const auto from = db.begin() + static_cast<long>(start + kLongest - 1000);
      const auto to = db.begin() + static_cast<long>(start + kLongest);
      const std::size_t cut = static_cast<std::size_t>(std::min_element(from, to) - db.begin());
      out.emplace_back(start * kFrame, cut * kFrame);
      start = cut;
    }
    // Padding can reach back into the previous stretch; the previous stretch's end is pulled back
    // so no samples are recognised twice.
    if (!out.empty() && out.back().second > start * kFrame) out.back().second = start * kFrame;
    out.emplace_back(start * kFrame, end * kFrame);
  }
  return out;
}

Transcriber::Transcriber(std::string model_dir, AudioLimits limits)
    : model_dir_(std::move(model_dir)), limits_(limits) {}
Transcriber::~Transcriber() = default;

// Loads and caches the decoder on first use. Both callers hold `mutex_`, so it is never built
// twice. Later calls return the cached one.
Result<Transcriber::Decoder*> Transcriber::decoder() {
  if (decoder_) return decoder_.get();
  const std::string hmm = model_dir_ + "/en-us";
  const std::string lm = model_dir_ + "/en-us.lm.bin";
  const std::string dict = model_dir_ + "/cmudict-en-us.dict";
  std::vector<std::string> args = {"-hmm",    hmm,         "-lm",    lm, "-dict", dict, "-logfn", "/dev/null",
                                    "-remove_silence", "no"};
  // Extra decoder settings (e.g. "-fwdflat no"), for tuning speed against accuracy.
  if (const char* extra = std::getenv("QUARLO_POCKETSPHINX_ARGS"); extra && *extra) {
    std::istringstream words(extra);
    for (std::string w; words >> w;) args.push_back(w);
  }
  // `argv` points into the strings in `args`, which must outlive the parse call.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  cmd_ln_t* config = cmd_ln_parse_r(nullptr, ps_args(), static_cast<int>(argv.size()), argv.data(), TRUE);
  if (!config) return fail("the speech model at " + model_dir_ + " could not be loaded");
  ps_decoder_t* ps = ps_init(config);
  cmd_ln_free_r(config);
  if (!ps) return fail("the speech model at " + model_dir_ + " could not be loaded");
  decoder_ = std::make_unique<Decoder>();
  decoder_->ps.reset(ps);
  return decoder_.get();
}

Result<std::vector<std::int16_t>> Transcriber::decode_audio(const std::string& bytes) {
  // FFmpeg reads the audio from stdin and writes raw 16 kHz mono signed 16-bit samples to stdout.
  auto run = run_process({ffmpeg_program(), "-hide_banner", "-nostdin", "-loglevel", "error", "-i", "pipe:0", "-vn",
                          "-ac", "1", "-ar", std::to_string(kSampleRate), "-f", "s16le", "pipe:1"},
                         bytes);
  if (!run) return fail(run.error());
  if (run->exit_code != 0) {
    const std::string why = first_line(run->err);
    return fail("The audio could not be decoded" + (why.empty() ? std::string(".") : ": " + why));
  }
  if (run->out.size() < 2) return fail("The audio could not be decoded: it holds no sound.");
  // An odd trailing byte is dropped; only whole samples are copied.
  std::vector<std::int16_t> samples(run->out.size() / 2);
  std::memcpy(samples.data(), run->out.data(), samples.size() * 2);
  return samples;
}

Result<std::vector<Word>> Transcriber::recognise(const std::vector<std::int16_t>& samples) {
  std::lock_guard lock(mutex_);
  auto d = decoder();
  if (!d) return fail(d.error());
  ps_decoder_t* ps = d.value()->ps.get();
  std::vector<Word> words;
  // Each stretch is recognised as its own utterance, so the decoder starts fresh at every speech
  // boundary.
  for (const auto& [begin, end] : speech_stretches(samples)) {
    if (ps_start_utt(ps) < 0) return fail("the recogniser could not start");
    ps_process_raw(ps, samples.data() + begin, end - begin, FALSE, TRUE);
    ps_end_utt(ps);
    // Recogniser frames are 10 ms from the stretch start. A stretch beginning at sample 160000
    // (1000 ms) with a word on frames 3 to 7 gives the word 1030 to 1080 ms.
    const std::int64_t offset_ms = static_cast<std::int64_t>(begin / kFrame) * 10;
    for (ps_seg_t* seg = ps_seg_iter(ps); seg; seg = ps_seg_next(seg)) {
      const std::string text = clean_word(ps_seg_word(seg));
      if (text.empty()) continue;
      int first = 0, last = 0;
      ps_seg_frames(seg, &first, &last);
      words.push_back(Word{text, offset_ms + first * 10, offset_ms + (last + 1) * 10});
    }
  }
  return words;
}

namespace {

// Collects whole 16-bit samples from FFmpeg's output, however it is split.
class SampleStream {
 public:
  // Keeps an odd trailing byte in `pending_` for the next chunk. `sink` receives the reused
  // `samples_` buffer, which is only valid during that call.
  template <class Sink>
  void feed(std::string_view bytes, Sink&& sink) {
    pending_.append(bytes);
    const std::size_t whole = pending_.size() / 2;
    if (whole == 0) return;
    samples_.resize(whole);
    std::memcpy(samples_.data(), pending_.data(), whole * 2);
    pending_.erase(0, whole * 2);
    sink(samples_);
  }

 private:
  std::string pending_;
  std::vector<std::int16_t> samples_;
};

}  // namespace

bool LanguageEvidence::understood() const {
  // 300 frames is 3 s of segments.
  if (segment_frames < 300) return true;  // under 3 s of speech: too little to tell
  // Measured on synthetic English and Arabic talks and on read English:
  // English speech is placed as words almost throughout (share 0.98–1.0),
  // Arabic a third of it as noise (0.6–0.8). The posteriors overlap, so
  // they do not decide.
  return word_share() >= 0.85;
}

// The "ar" locale gets the message in that language; every other locale gets it in English.
std::string language_refusal(const std::string& locale) {
  return locale == "ar" ? "التفريغ دون اتصال يفهم الإنجليزية فقط؛ اربط خدمة مستضافة للعربية."
                        : "Offline transcription understands English only; connect a hosted service for Arabic.";
}

// Both passes decode the file anew, so the whole recording is never held in memory at once.
Result<std::vector<Word>> Transcriber::transcribe_file(const std::string& path, const std::atomic<bool>* cancel,
                                                      LanguageEvidence* evidence, const Progress& progress) {
  const std::vector<std::string> decode = {ffmpeg_program(), "-hide_banner", "-nostdin", "-loglevel", "error",
                                           "-i", "file:" + path, "-vn", "-ac", "1", "-ar",
                                           std::to_string(kSampleRate), "-f", "s16le", "pipe:1"};
  // The first pass stops once the decoded length passes this many samples.
  const auto longest_samples = static_cast<std::size_t>(limits_.longest_seconds * kSampleRate);
  // Whole hours are spoken as hours: a 7200 s limit reads "2 hours", a 5400 s limit reads "90
  // minutes".
  const auto too_long = [&] {
    const auto minutes = static_cast<long>(limits_.longest_seconds / 60);
    return fail("The recording is longer than " +
                (minutes % 60 == 0 ? std::to_string(minutes / 60) + " hours" : std::to_string(minutes) + " minutes") +
                ", the longest that can be transcribed offline.");
  };
  // Allowed run time for FFmpeg: `decode_base` plus `decode_per_second` for each second of audio.
  const auto time_limit = [&](double seconds) {
    return limits_.decode_base +
           std::chrono::milliseconds(static_cast<long long>(seconds * limits_.decode_per_second * 1000));
  };

  // First pass: the loudness of each 10 ms frame, nothing else kept.
  std::vector<float> levels;
  std::vector<std::int16_t> frame_rest;
  std::size_t total = 0;
  SampleStream first;
  ProcessLimits measuring;
  measuring.cancel = cancel;
  measuring.time_limit = time_limit(limits_.longest_seconds);
  measuring.max_error_bytes = 4096;
  measuring.on_output = [&](std::string_view bytes) {
    bool within = true;
    first.feed(bytes, [&](const std::vector<std::int16_t>& samples) {
      total += samples.size();
      // Answering false asks `run_process` to stop early; that stop is reported below as too long.
      if (total > longest_samples) within = false;
      frame_rest.insert(frame_rest.end(), samples.begin(), samples.end());
      std::size_t at = 0;
      // `frame_rest` carries a part-frame from one chunk into the next, so frame levels match
      // those of `speech_stretches`.
      for (; at + kFrame <= frame_rest.size(); at += kFrame) levels.push_back(frame_level_db(frame_rest.data() + at));
      frame_rest.erase(frame_rest.begin(), frame_rest.begin() + static_cast<long>(at));
    });
    return within;
  };
  auto measured = run_process(decode, {}, measuring);
  if (!measured) return fail("The audio could not be decoded.");
  if (measured->stopped) return too_long();
  if (measured->cancelled) return fail("The transcription was cancelled.");
  if (measured->timed_out) return fail("The audio took too long to decode.");
  if (measured->exit_code != 0) return fail("The audio could not be decoded.");
  if (total == 0) return fail("The audio could not be decoded: it holds no sound.");

  const auto stretches = speech_stretches_of_levels(levels);
  // The per-frame levels are no longer needed once the stretches are found, so their memory is
  // released.
  levels = {};
  std::vector<Word> words;
  const double total_seconds = static_cast<double>(total) / kSampleRate;
  const auto report = [&](double seconds) {
    if (progress) progress(std::min(seconds, total_seconds), total_seconds);
  };
  report(0);
  // A recording with no speech yields no words and reports itself fully done, without loading the
  // decoder.
  if (stretches.empty()) {
    report(total_seconds);
    return words;
  }

  // Second pass: each stretch of speech is recognised as soon as it has
  // arrived; only that stretch is held.
  std::lock_guard lock(mutex_);
  // The lock is held for the whole second pass, so transcriptions take turns on the one decoder.
  auto d = decoder();
  if (!d) return fail("The speech model could not be loaded.");
  ps_decoder_t* ps = d.value()->ps.get();
  std::size_t next = 0;        // the stretch being filled
  std::size_t position = 0;    // sample index of the next sample to arrive
  std::vector<std::int16_t> stretch;
  bool recogniser_failed = false;
  // Recognises the gathered samples of stretch `next`, adds its words with times shifted by the
  // stretch start, then empties the buffer and moves on to the next stretch.
  auto recognise_stretch = [&] {
    const auto [begin, end] = stretches[next];
    if (ps_start_utt(ps) < 0) {
      recogniser_failed = true;
      return;
    }
    ps_process_raw(ps, stretch.data(), stretch.size(), FALSE, TRUE);
    ps_end_utt(ps);
    const std::int64_t offset_ms = static_cast<std::int64_t>(begin / kFrame) * 10;
    for (ps_seg_t* seg = ps_seg_iter(ps); seg; seg = ps_seg_next(seg)) {
      const char* raw = ps_seg_word(seg);
      const std::string text = clean_word(raw);
      int first_frame = 0, last_frame = 0;
      ps_seg_frames(seg, &first_frame, &last_frame);
      // Marker segments starting with '<' are left out. Other non-word segments add to
      // `segment_frames` only. Real words also add frames, posterior-weighted confidence, acoustic
      // score and a word count.
      if (evidence && raw[0] != '<') {
        const double frames = last_frame - first_frame + 1;
        evidence->segment_frames += frames;
        if (!text.empty()) {
          int32 ascr = 0, lscr = 0, lback = 0;
          const int32 posterior = ps_seg_prob(seg, &ascr, &lscr, &lback);
          evidence->word_frames += frames;
          evidence->confidence += frames * logmath_exp(ps_get_logmath(ps), posterior);
          evidence->acoustic += ascr;
          ++evidence->words;
        }
      }
      if (text.empty()) continue;
      words.push_back(Word{text, offset_ms + first_frame * 10, offset_ms + (last_frame + 1) * 10});
    }
    (void)end;
    stretch.clear();
    ++next;
  };
  SampleStream second;
  ProcessLimits recognising;
  recognising.cancel = cancel;
  // This limit is set from the measured length rather than the configured maximum.
  recognising.time_limit = time_limit(static_cast<double>(total) / kSampleRate);
  recognising.max_error_bytes = 4096;
  recognising.on_output = [&](std::string_view bytes) {
    second.feed(bytes, [&](const std::vector<std::int16_t>& samples) {
      // Walks the chunk against the current stretch. Samples before its start are skipped, samples
      // inside it are copied, and several stretches may finish within one chunk.
      for (std::size_t i = 0; i < samples.size() && next < stretches.size() && !recogniser_failed;) {
        const auto [begin, end] = stretches[next];
        const std::size_t at = position + i;
        if (at < begin) {
          // Jumps straight to the stretch start, or to the end of the chunk if the start lies
          // beyond it.
          i += std::min(samples.size() - i, begin - at);
          continue;
        }
        const std::size_t take = std::min(samples.size() - i, end - at);
        stretch.insert(stretch.end(), samples.begin() + static_cast<long>(i), samples.begin() + static_cast<long>(i + take));
        i += take;
        // Once the stretch's end sample has arrived, it is recognised immediately, so only one
        // stretch is buffered at a time.
        if (position + i >= end) recognise_stretch();
      }
      position += samples.size();
    });
    // Recognised so far: all before the stretch still being gathered.
    const std::size_t done = next < stretches.size() ? std::min(position, stretches[next].first) : position;
    // Progress counts only what lies before the stretch still being gathered, so it never runs
    // ahead of recognition.
    report(static_cast<double>(done) / kSampleRate);
    // Enough has been heard once the last stretch is done.
    return next < stretches.size() && !recogniser_failed && !(cancel && cancel->load());
  };
  auto heard = run_process(decode, {}, recognising);
  if (!heard) return fail("The audio could not be decoded.");
  // The cancel flag is checked again because the callback may have stopped FFmpeg on cancellation.
  if (heard->cancelled || (cancel && cancel->load())) return fail("The transcription was cancelled.");
  if (heard->timed_out) return fail("The audio took too long to transcribe.");
  if (recogniser_failed) return fail("The recogniser could not start.");
  // A stretch reaching the very end arrives without its last frame boundary.
  if (next < stretches.size() && !stretch.empty()) recognise_stretch();
  report(total_seconds);
  return words;
}

// Writes the audio to a file in a fresh temporary folder and transcribes it from there, without
// language evidence or progress.
Result<std::vector<Word>> Transcriber::transcribe(const std::string& audio_bytes) {
  // A private folder, so nobody else can plant a link where the audio goes.
  auto folder = quarlo::TempFolder::create("quarlo-transcribe");
  if (!folder) return fail("The audio could not be stored for decoding.");
  const std::string file = folder->file("audio");
  Result<std::vector<Word>> words = fail("The audio could not be stored for decoding.");
  // `O_EXCL` refuses a file that already exists, and mode 0600 keeps it readable by its owner
  // only.
  if (const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) {
    const bool written = ::write(fd, audio_bytes.data(), audio_bytes.size()) == static_cast<ssize_t>(audio_bytes.size());
    ::close(fd);
    // A short write leaves the storage failure in place as the result.
    if (written) words = transcribe_file(file);
  }
  return words;
}

}  // namespace localcloud
