#include "transcriber.hpp"

#include <pocketsphinx.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "spawn.hpp"

namespace localcloud {

namespace {

constexpr int kSampleRate = 16000;
constexpr std::size_t kFrame = kSampleRate / 100;  // 10 ms, the recogniser's frame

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
  if (raw.empty() || raw[0] == '<' || raw[0] == '[' || raw[0] == '+') return {};
  std::string word = raw;
  // Alternate pronunciations come back as "word(2)".
  if (const auto paren = word.find('('); paren != std::string::npos && word.back() == ')') word.erase(paren);
  return word;
}

std::vector<std::pair<std::size_t, std::size_t>> speech_stretches(const std::vector<std::int16_t>& samples) {
  const std::size_t frames = samples.size() / kFrame;
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (frames == 0) return out;
  std::vector<double> db(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    double sum = 0;
    for (std::size_t i = f * kFrame; i < (f + 1) * kFrame; ++i) sum += double(samples[i]) * samples[i];
    db[f] = 10 * std::log10(sum / kFrame + 1e-9) - 90.3;  // dB relative to full scale
  }
  std::vector<double> sorted = db;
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
    if (!voiced.empty() && f - voiced.back().second < kJoinGap) voiced.back().second = end;
    else voiced.emplace_back(f, end);
    f = end;
  }
  for (auto [start, end] : voiced) {
    if (end - start < 5) continue;  // clicks, not speech
    start = start > kPad ? start - kPad : 0;
    end = std::min(frames, end + kPad);
    while (end - start > kLongest) {
      // Split a very long stretch at its quietest frame in the last 10 s.
      const auto from = db.begin() + static_cast<long>(start + kLongest - 1000);
      const auto to = db.begin() + static_cast<long>(start + kLongest);
      const std::size_t cut = static_cast<std::size_t>(std::min_element(from, to) - db.begin());
      out.emplace_back(start * kFrame, cut * kFrame);
      start = cut;
    }
    if (!out.empty() && out.back().second > start * kFrame) out.back().second = start * kFrame;
    out.emplace_back(start * kFrame, end * kFrame);
  }
  return out;
}

Transcriber::Transcriber(std::string model_dir) : model_dir_(std::move(model_dir)) {}
Transcriber::~Transcriber() = default;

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
  auto run = run_process({ffmpeg_program(), "-hide_banner", "-nostdin", "-loglevel", "error", "-i", "pipe:0", "-vn",
                          "-ac", "1", "-ar", std::to_string(kSampleRate), "-f", "s16le", "pipe:1"},
                         bytes);
  if (!run) return fail(run.error());
  if (run->exit_code != 0) {
    const std::string why = first_line(run->err);
    return fail("The audio could not be decoded" + (why.empty() ? std::string(".") : ": " + why));
  }
  if (run->out.size() < 2) return fail("The audio could not be decoded: it holds no sound.");
  std::vector<std::int16_t> samples(run->out.size() / 2);
  std::memcpy(samples.data(), run->out.data(), samples.size() * 2);
  return samples;
}

Result<std::vector<std::int16_t>> Transcriber::decode_file(const std::string& path) {
  auto run = run_process({ffmpeg_program(), "-hide_banner", "-nostdin", "-loglevel", "error", "-i", "file:" + path,
                          "-vn", "-ac", "1", "-ar", std::to_string(kSampleRate), "-f", "s16le", "pipe:1"});
  if (!run) return fail(run.error());
  if (run->exit_code != 0 || run->out.size() < 2) return fail("The soundtrack could not be decoded.");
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
  for (const auto& [begin, end] : speech_stretches(samples)) {
    if (ps_start_utt(ps) < 0) return fail("the recogniser could not start");
    ps_process_raw(ps, samples.data() + begin, end - begin, FALSE, TRUE);
    ps_end_utt(ps);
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

Result<std::vector<Word>> Transcriber::transcribe(const std::string& audio_bytes) {
  auto samples = decode_audio(audio_bytes);
  if (!samples) return fail(samples.error());
  return recognise(samples.value());
}

}  // namespace localcloud
