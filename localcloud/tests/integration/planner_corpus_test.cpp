// The planner on spoken talks made with espeak-ng, phrase by phrase, with
// pauses and shot changes placed at known times: those times are the truth
// every plan is measured against. Each talk has one phrase, spoken louder
// and higher, that says it is the most important moment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "plan_stages.hpp"
#include "planner.hpp"
#include "spawn.hpp"
#include "util.hpp"

namespace localcloud {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// All PCM here is mono signed 16-bit at 16 kHz, so samples × 1000 / kRate gives milliseconds: 8000
// samples is 500 ms.
constexpr int kRate = 16000;

// A stretch of a talk, in milliseconds from its start.
struct Span {
  double start_ms;
  double end_ms;
};

// Ground truth for one generated talk. An empty `path` means make_talk failed. `scene_changes`
// holds milliseconds rounded to 40 ms frames, the frame length at 25 fps.
struct Talk {
  std::string path;
  bool arabic = false;
  std::vector<Span> phrases;  // where each phrase's sound is
  std::vector<Span> pauses;   // the quiet between phrases
  std::size_t important = 0;  // the phrase that says it matters
  std::vector<double> scene_changes;
  double duration_ms = 0;
};

// Phrase pools. make_talk picks from them by (phrase + talk index), so different talks begin on
// different sentences.
const char* const kEnglish[] = {
    "Welcome back to the channel, it is good to see you.",
    "Today we are looking at the new camera from start to finish.",
    "First, the build quality feels solid in the hand.",
    "The battery lasted a full day of shooting outdoors.",
    "Next, let us talk about the price and what you get for it.",
    "The menus are simple once you learn where things are.",
    "Low light footage was cleaner than I expected.",
    "The autofocus kept up with people walking toward the lens.",
    "Sound from the built in microphone is only average.",
    "Thanks for watching, and see you in the next video.",
};
const char* const kArabic[] = {
    "مرحبا بكم من جديد في القناة.",
    "اليوم نتحدث عن الكاميرا الجديدة من البداية إلى النهاية.",
    "أولا، جودة التصنيع ممتازة وثابتة في اليد.",
    "البطارية استمرت يوما كاملا من التصوير.",
    "بعد ذلك، لنتحدث عن السعر وما تحصل عليه.",
    "القوائم بسيطة بعد أن تتعلم أماكن الأشياء.",
    "التصوير في الإضاءة المنخفضة كان أنظف مما توقعت.",
    "الصوت من الميكروفون المدمج متوسط فقط.",
    "شكرا على المشاهدة، ونراكم في الفيديو القادم.",
};
const char* const kImportantEnglish = "Listen closely, this is the most important moment of the whole review.";
const char* const kImportantArabic = "استمعوا جيدا، هذه أهم لحظة في المراجعة كلها.";
// Pause lengths in seconds. The ones over 1 s are the pauses the silence test expects to be
// removed.
const double kPauses[] = {0.3, 1.2, 0.5, 2.3, 0.8, 4.0, 1.5, 0.4, 3.0, 1.1, 0.6, 2.0};

// `pitch`: espeak-ng's 0–99 (50 by default), for a phrase spoken higher only.
std::vector<std::int16_t> spoken(const fs::path& dir, const std::string& text, bool arabic, bool emphasised,
                                 int pitch = -1) {
  // Every call writes the same phrase.wav in `dir`, so calls for one folder must not overlap.
  const fs::path wav = dir / "phrase.wav";
  std::vector<std::string> say = {"espeak-ng", "-v", arabic ? "ar" : "en-us", "-s", "160", "-w", wav.string()};
  if (emphasised) say.insert(say.end(), {"-a", "190", "-p", "75"});
  if (pitch >= 0) say.insert(say.end(), {"-p", std::to_string(pitch)});
  say.push_back(text);
  auto made = run_process(say);
  // An empty vector tells the caller that espeak-ng or FFmpeg failed.
  if (!made || made->exit_code != 0) return {};
  auto pcm = run_process({ffmpeg_program(), "-hide_banner", "-loglevel", "error", "-i", wav.string(), "-ac", "1", "-ar",
                          std::to_string(kRate), "-f", "s16le", "pipe:1"});
  if (!pcm || pcm->exit_code != 0) return {};
  // FFmpeg's output is raw s16le bytes, two per sample; an odd trailing byte is dropped.
  std::vector<std::int16_t> samples(pcm->out.size() / 2);
  std::memcpy(samples.data(), pcm->out.data(), samples.size() * 2);
  // Only the sound itself: the truth is where the voice starts and stops.
  std::size_t first = 0, last = samples.size();
  while (first < last && std::abs(samples[first]) < 200) ++first;
  while (last > first && std::abs(samples[last - 1]) < 200) --last;
  // Samples below 200 in magnitude at either end are trimmed. An all-quiet result is empty, which
  // callers treat as failure.
  return {samples.begin() + static_cast<long>(first), samples.begin() + static_cast<long>(last)};
}

// Lays out 0.5 s of silence, then nine phrases with pauses between them, then 1 s of silence. It
// records where every phrase, pause and shot change falls, and encodes the result as an MP4. Any
// tool failure returns a default Talk with an empty path.
Talk make_talk(const fs::path& dir, int index, bool arabic) {
  Talk talk;
  talk.arabic = arabic;
  talk.path = (dir / ("talk-" + std::to_string(index) + ".mp4")).string();
  const std::size_t pool = arabic ? std::size(kArabic) : std::size(kEnglish);
  const std::size_t count = 9;
  // The important phrase is always 3 to 6: index 5 gives 3 + 5 % 4 = 4.
  talk.important = 3 + static_cast<std::size_t>(index) % 4;
  std::vector<std::int16_t> sound(static_cast<std::size_t>(0.5 * kRate), 0);
  for (std::size_t p = 0; p < count; ++p) {
    if (p > 0) {
      // For index 1 and p = 1, (1 + 5) % 12 = 6 selects 1.5 s; shifting by index × 5 gives each
      // talk its own pause sequence.
      const double pause = kPauses[(p + static_cast<std::size_t>(index) * 5) % std::size(kPauses)];
      // The pause span starts where the sound currently ends, because it is recorded before the
      // silence is appended.
      talk.pauses.push_back({sound.size() * 1000.0 / kRate, sound.size() * 1000.0 / kRate + pause * 1000});
      sound.resize(sound.size() + static_cast<std::size_t>(pause * kRate), 0);
    }
    const bool important = p == talk.important;
    const std::string text = important ? (arabic ? kImportantArabic : kImportantEnglish)
                                       : (arabic ? kArabic : kEnglish)[(p + static_cast<std::size_t>(index)) % pool];
    const auto voice = spoken(dir, text, arabic, important);
    if (voice.empty()) return {};
    // A shot change where phrases 2, 5 and 7 begin, on a frame boundary.
    if (p == 2 || p == 5 || p == 7)
      talk.scene_changes.push_back(std::round(sound.size() * 1000.0 / kRate / 40) * 40);
    // Like the pause spans, the phrase span starts at the current end of the sound and lasts as
    // long as the trimmed voice.
    talk.phrases.push_back({sound.size() * 1000.0 / kRate, (sound.size() + voice.size()) * 1000.0 / kRate});
    sound.insert(sound.end(), voice.begin(), voice.end());
  }
  sound.resize(sound.size() + kRate, 0);
  talk.duration_ms = sound.size() * 1000.0 / kRate;
  const fs::path raw = dir / "talk.raw";
  // talk.raw is overwritten for every talk; only the MP4 has a per-talk name.
  std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(sound.data()),
                                              static_cast<std::streamsize>(sound.size() * 2));
  // Four shots of different colours.
  std::string graph;
  // Four colours cover the three shot changes plus the opening shot, since the loop below runs to
  // scene_changes.size().
  const char* colours[] = {"red", "blue", "green", "white"};
  double from = 0;
  for (std::size_t s = 0; s <= talk.scene_changes.size(); ++s) {
    // The last shot runs to the duration rounded up to a whole frame, so the video is never
    // shorter than the sound; -shortest then trims to the shorter stream.
    const double to = s < talk.scene_changes.size() ? talk.scene_changes[s] : std::ceil(talk.duration_ms / 40) * 40;
    graph += "color=c=" + std::string(colours[s]) + ":s=160x120:r=25:d=" + std::to_string((to - from) / 1000) + "[v" +
             std::to_string(s) + "];";
    from = to;
  }
  for (std::size_t s = 0; s <= talk.scene_changes.size(); ++s) graph += "[v" + std::to_string(s) + "]";
  graph += "concat=n=" + std::to_string(talk.scene_changes.size() + 1) + ":v=1:a=0[v]";
  // The sound comes from the raw input and the picture from the concatenated colour shots.
  auto encoded = run_process({ffmpeg_program(), "-hide_banner", "-loglevel", "error", "-y", "-f", "s16le", "-ar",
                              std::to_string(kRate), "-ac", "1", "-i", raw.string(), "-filter_complex", graph, "-map",
                              "[v]", "-map", "0:a", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest",
                              talk.path});
  if (!encoded || encoded->exit_code != 0) return {};
  return talk;
}

// Source points where playback jumps: a keep that does not run straight on.
std::vector<double> cut_points(const TypedPlan& plan) {
  std::vector<double> cuts;
  for (std::size_t i = 0; i < plan.keeps.size(); ++i) {
    // A keep's start is a cut unless the previous keep ends exactly there, and its end likewise.
    // Keeps [0,1000], [1000,2000] and [3000,4000] give cuts 0, 2000, 3000 and 4000.
    if (i == 0 || plan.keeps[i - 1].end_ms != plan.keeps[i].start_ms) cuts.push_back(plan.keeps[i].start_ms);
    if (i + 1 == plan.keeps.size() || plan.keeps[i + 1].start_ms != plan.keeps[i].end_ms)
      cuts.push_back(plan.keeps[i].end_ms);
  }
  return cuts;
}

int cuts_inside_speech(const TypedPlan& plan, const Talk& talk) {
  int inside = 0;
  for (double at : cut_points(plan))
    for (const auto& p : talk.phrases)
      if (at > p.start_ms + 20 && at < p.end_ms - 20) ++inside;
  return inside;
}

double kept_of(const TypedPlan& plan, Span span) {
  double kept = 0;
  for (const auto& k : plan.keeps)
    kept += std::max(0.0, std::min(k.end_ms, span.end_ms) - std::max(k.start_ms, span.start_ms));
  return kept;
}

double kept_total(const TypedPlan& plan) {
  double total = 0;
  for (const auto& k : plan.keeps) total += k.end_ms - k.start_ms;
  return total;
}

// Ten talks are made once per suite and shared by its tests; talks 7 to 9 are Arabic. `talks_[t]`
// and `facts_[t]` describe the same talk.
class SpokenTalks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("localcloud-talks-" + random_hex(6));
    fs::create_directories(dir_);
    for (int i = 0; i < 10; ++i) {
      Talk talk = make_talk(dir_, i, i >= 7);
      ASSERT_FALSE(talk.path.empty()) << "espeak-ng or FFmpeg could not make talk " << i;
      // The media analysis runs once per talk, and every plan built in these tests reuses its
      // facts.
      auto facts = analyse_media(talk.path);
      ASSERT_TRUE(facts) << facts.error();
      talks_.push_back(talk);
      facts_.push_back(facts.value());
    }
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static inline fs::path dir_;
  static inline std::vector<Talk> talks_;
  static inline std::vector<MediaFacts> facts_;
};

TEST_F(SpokenTalks, CutsFallBetweenPhrasesPausesGoAndTheLengthAndBestMomentAreAsAsked) {
  std::ostringstream table;
  table << "| talk | language | cuts inside speech | pauses >1 s removed | removal precision | speech kept | "
           "asked 30 s: kept | best moment on the phrase |\n|---|---|---|---|---|---|---|---|\n";
  int best_hits = 0;
  for (std::size_t t = 0; t < talks_.size(); ++t) {
    const Talk& talk = talks_[t];
    const MediaFacts& facts = facts_[t];
    SCOPED_TRACE("talk " + std::to_string(t));

    // Silence removal is asked for in the talk's own language.
    const TypedPlan tight = build_typed_plan(read_intents(talk.arabic ? "احذف الصمت" : "remove silences"), facts,
                                             talk.duration_ms);
    int long_pauses = 0, removed = 0;
    for (const auto& pause : talk.pauses) {
      // Only pauses over 1 s count toward recall.
      if (pause.end_ms - pause.start_ms <= 1000) continue;
      ++long_pauses;
      // Removed: all but the margins either side (and a little measuring slack).
      const double gone = (pause.end_ms - pause.start_ms) - kept_of(tight, pause);
      // A pause counts as removed if at most 400 ms of it is kept: margins of 120 and 200 ms plus
      // 80 ms of slack. A 2300 ms pause therefore needs at least 1900 ms gone.
      if (gone >= (pause.end_ms - pause.start_ms) - 120 - 200 - 80) ++removed;
    }
    double speech = 0, speech_kept = 0;
    // The comma operator adds to both totals in a single statement.
    for (const auto& p : talk.phrases) speech += p.end_ms - p.start_ms, speech_kept += kept_of(tight, p);
    const double removed_ms = talk.duration_ms - kept_total(tight);
    const double removed_speech = speech - speech_kept;
    // Precision is the share of removed time that was not speech; removing 10000 ms that holds 100
    // ms of speech gives 0.99. It is 1 when nothing was removed.
    const double precision = removed_ms > 0 ? (removed_ms - removed_speech) / removed_ms : 1;
    const double recall = long_pauses ? static_cast<double>(removed) / long_pauses : 1;
    EXPECT_EQ(cuts_inside_speech(tight, talk), 0);
    EXPECT_GE(recall, 0.95);
    EXPECT_GE(precision, 0.95);
    EXPECT_GE(speech_kept / speech, 0.99);

    const char* ask = talk.arabic ? "اجعل فيديو قصير مدته ٣٠ ثانية مع زوم على أفضل لحظة"
                                  : "make a 30 second short with a zoom on the best moment";
    const Intents intents = read_intents(ask);
    // Asking for a short also selects the 9:16 render preset.
    EXPECT_EQ(intents.render_preset, "shorts_9_16");
    const TypedPlan short_plan = build_typed_plan(intents, facts, talk.duration_ms);
    const double length_error = kept_total(short_plan) - 30000;
    EXPECT_LE(std::abs(length_error), 1000);
    EXPECT_EQ(cuts_inside_speech(short_plan, talk), 0);
    ASSERT_EQ(short_plan.zooms.size(), 1u);
    const auto& zoom = short_plan.zooms[0];
    const Span important = talk.phrases[talk.important];
    // The zoom must cover the important phrase, with 50 ms of tolerance at each edge.
    const bool hit = zoom.start_ms <= important.start_ms + 50 && zoom.end_ms >= important.end_ms - 50;
    best_hits += hit;
    EXPECT_TRUE(hit) << "zoom " << zoom.start_ms << "–" << zoom.end_ms << ", phrase " << important.start_ms << "–"
                     << important.end_ms;

    // The table is printed for reading only. snprintf truncates any row longer than 256 bytes.
    char row[256];
    std::snprintf(row, sizeof row, "| %zu | %s | %d + %d | %d/%d | %.3f | %.3f | %.2f s (%+.2f) | %s |\n", t,
                  talk.arabic ? "ar" : "en", cuts_inside_speech(tight, talk), cuts_inside_speech(short_plan, talk),
                  removed, long_pauses, precision, speech_kept / speech, kept_total(short_plan) / 1000,
                  length_error / 1000, hit ? "yes" : "no");
    table << row;
  }
  table << "\nbest moment hit rate: " << best_hits << "/" << talks_.size() << "\n";
  std::printf("%s", table.str().c_str());
}

TEST_F(SpokenTalks, ReasonsNameTheEvidenceInTheRequestLanguage) {
  const TypedPlan tight = build_typed_plan(read_intents("remove silences"), facts_[0], talks_[0].duration_ms);
  const json en = plan_json(tight, "/talk.mp4", false);
  // The last argument picks Arabic reasons, which the check below relies on.
  const json ar = plan_json(tight, "/talk.mp4", true);
  int pause_reasons = 0;
  for (const auto& s : en["steps"])
    if (s["reason"].get<std::string>().rfind("pause of ", 0) == 0) ++pause_reasons;
  EXPECT_GE(pause_reasons, 3);
  EXPECT_NE(ar["steps"][1]["reason"].get<std::string>().find("حُذف توقف مدته"), std::string::npos);

  const TypedPlan short_plan =
      build_typed_plan(read_intents("make a 30 second short with a zoom on the best moment"), facts_[0],
                       talks_[0].duration_ms);
  const json steps = plan_json(short_plan, "/talk.mp4", false)["steps"];
  // rfind with position 0 equal to 0 is a starts-with test.
  EXPECT_EQ(steps[0]["reason"].get<std::string>().rfind("you asked for 30 s: ", 0), 0u) << steps[0]["reason"];
  EXPECT_EQ(steps.back()["type"], "zoom");
  EXPECT_EQ(steps.back()["reason"].get<std::string>().rfind("loudest phrase: ", 0), 0u) << steps.back()["reason"];
}

// Follow-ups, through the planner as the service calls it, each applied to
// the plan a first command made.
TEST_F(SpokenTalks, FollowUpCommandsEditTheCurrentPlan) {
  const Talk& talk = talks_[0];
  const Planner planner;
  // On failure the message is recorded and an empty object is returned, so the remaining
  // follow-ups still run.
  auto ask = [&](const std::string& command, const std::string& locale, std::optional<json> current) {
    // The planner request takes the duration in seconds.
    PlanRequest request{command, talk.path, talk.duration_ms / 1000, std::nullopt, locale, std::move(current)};
    auto answer = planner.plan(request);
    if (auto* failure = std::get_if<PlanFailure>(&answer)) {
      ADD_FAILURE() << command << ": " << failure->message;
      return json::object();
    }
    return std::get<json>(answer);
  };
  const json first = ask("make a 30 second short with a zoom on the best moment and captions \"Camera review\"", "en",
                         std::nullopt);
  const TypedPlan base = read_plan(first);
  ASSERT_FALSE(base.keeps.empty());
  ASSERT_EQ(base.zooms.size(), 1u);
  // Only an edited plan carries a change summary; the first plan must not.
  EXPECT_FALSE(first.contains("changeSummary"));

  struct FollowUp {
    const char* command;
    const char* locale;
    std::function<bool(const TypedPlan&)> applied;
    const char* summary;
  };
  // Every follow-up except the length change must leave the keeps exactly as they were.
  auto same_keeps = [&](const TypedPlan& p) {
    if (p.keeps.size() != base.keeps.size()) return false;
    for (std::size_t i = 0; i < p.keeps.size(); ++i)
      if (p.keeps[i].start_ms != base.keeps[i].start_ms || p.keeps[i].end_ms != base.keeps[i].end_ms) return false;
    return true;
  };
  auto crossfades = [&](const TypedPlan& p) {
    // One transition between each pair of adjacent keeps, with the zoom left in place.
    return same_keeps(p) && p.transitions.size() + 1 == p.keeps.size() && !p.transitions.empty() &&
           p.transitions[0].kind == "crossfade" && p.zooms.size() == 1;
  };
  auto no_zoom = [&](const TypedPlan& p) { return same_keeps(p) && p.zooms.empty() && p.captions.size() == 1; };
  auto kinetic = [&](const TypedPlan& p) {
    return same_keeps(p) && p.captions.size() == 1 && p.captions[0].style == "kinetic";
  };
  auto noir = [&](const TypedPlan& p) { return same_keeps(p) && p.grades.size() == 1 && p.grades[0].lut == "noir"; };
  // Changing the length moves the keeps, so same_keeps is not required here. Zoom, caption, preset
  // and clean cuts must all survive.
  auto longer = [&](const TypedPlan& p) {
    return std::abs(kept_total(p) - 40000) <= 1000 && p.zooms.size() == 1 && p.captions.size() == 1 &&
           p.render_preset == "shorts_9_16" && cuts_inside_speech(p, talk) == 0;
  };
  // The English and Arabic forms of each follow-up share one check. `summary` is text that must
  // appear within changeSummary.
  const FollowUp table[] = {
      {"add a crossfade between cuts", "en", crossfades, "transitions added"},
      {"أضف انتقالات", "ar", crossfades, "أُضيف انتقال"},
      {"remove the zoom", "en", no_zoom, "1 zoom removed"},
      {"شيل الزوم", "ar", no_zoom, "حُذف تقريب (1)"},
      {"make the captions kinetic", "en", kinetic, "caption style: kinetic"},
      {"اجعل الترجمة متحركة", "ar", kinetic, "نمط الترجمة: kinetic"},
      {"use the noir look", "en", noir, "look: noir"},
      {"استخدم الأبيض والأسود", "ar", noir, "المظهر: noir"},
      {"make it 40 seconds", "en", longer, "length "},
      {"اجعله ٤٠ ثانية", "ar", longer, "المدة "},
  };
  std::ostringstream report;
  report << "| follow-up | applied | summary |\n|---|---|---|\n";
  for (const auto& f : table) {
    // Each follow-up edits the first plan, not the previous edit, so the rows do not depend on one
    // another.
    const json edited = ask(f.command, f.locale, first);
    const TypedPlan after = read_plan(edited);
    const bool applied = f.applied(after);
    // A missing changeSummary reads as empty, which fails the find check below.
    const std::string summary = edited.value("changeSummary", "");
    EXPECT_TRUE(applied) << f.command;
    EXPECT_NE(summary.find(f.summary), std::string::npos) << f.command << ": " << summary;
    report << "| " << f.command << " | " << (applied ? "yes" : "NO") << " | " << summary << " |\n";
  }
  std::printf("%s", report.str().c_str());
}

// Emphasis by pitch alone: talks whose phrases are all equally loud (each
// scaled to the same RMS level) and say nothing of mattering, one of them
// spoken higher. The best moment is that phrase, and its reason says why.
TEST(PitchEmphasis, ThePhraseSpokenHigherIsTheBestMoment) {
  const fs::path dir = fs::temp_directory_path() / ("localcloud-pitch-" + random_hex(6));
  fs::create_directories(dir);
  std::ostringstream table;
  table << "| talk | language | raised phrase | semitones of each phrase | zoom on it |\n|---|---|---|---|---|\n";
  for (int t = 0; t < 3; ++t) {
    const bool arabic = t == 2;
    // The raised phrase is 2, 3 or 4 for talks 0, 1 and 2.
    const std::size_t raised = 2 + static_cast<std::size_t>(t);
    std::vector<std::int16_t> sound(kRate / 2, 0);
    std::vector<Span> phrases;
    for (std::size_t p = 0; p < 6; ++p) {
      const std::string text = arabic ? kArabic[(p + 1) % std::size(kArabic)] : kEnglish[(p + 3 * t) % std::size(kEnglish)];
      // The raised phrase is spoken at pitch 85 and every other phrase at 40.
      auto voice = spoken(dir, text, arabic, false, p == raised ? 85 : 40);
      ASSERT_FALSE(voice.empty());
      double square = 0;
      for (auto v : voice) square += static_cast<double>(v) * v;
      // Scales each phrase to an RMS level of 4000: an RMS of 2000 gives a gain of 2. The trimmed
      // voice is never empty and holds samples of at least 200, so the RMS is never zero.
      const double gain = 4000 / std::sqrt(square / static_cast<double>(voice.size()));
      // Clamping keeps loud samples from wrapping around when cast back to 16 bits.
      for (auto& v : voice) v = static_cast<std::int16_t>(std::clamp(v * gain, -32767.0, 32767.0));
      phrases.push_back({sound.size() * 1000.0 / kRate, (sound.size() + voice.size()) * 1000.0 / kRate});
      sound.insert(sound.end(), voice.begin(), voice.end());
      // The silence after phrase p is 0.8, 1.2 or 1.6 s by p % 3: p = 4 gives 8 + 1 × 4 = 12
      // tenths, which is 1.2 s.
      sound.resize(sound.size() + kRate * (8 + p % 3 * 4) / 10, 0);
    }
    const fs::path raw = dir / "talk.raw", wav = dir / ("talk-" + std::to_string(t) + ".wav");
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(sound.data()),
                                                static_cast<std::streamsize>(sound.size() * 2));
    auto made = run_process({ffmpeg_program(), "-hide_banner", "-loglevel", "error", "-y", "-f", "s16le", "-ar",
                             std::to_string(kRate), "-ac", "1", "-i", raw.string(), wav.string()});
    ASSERT_TRUE(made && made->exit_code == 0);
    auto facts = analyse_media(wav.string());
    ASSERT_TRUE(facts) << facts.error();
    // The talk's usual pitch is the baseline each phrase's raise is measured against.
    const auto usual = usual_pitch(facts.value());
    ASSERT_TRUE(usual);
    std::string semitones;
    for (std::size_t p = 0; p < phrases.size(); ++p) {
      const auto raise = raised_semitones(facts.value(), phrases[p].start_ms, phrases[p].end_ms, *usual);
      ASSERT_TRUE(raise) << "talk " << t << " phrase " << p;
      char one[16];
      std::snprintf(one, sizeof one, "%s%+.1f", semitones.empty() ? "" : " ", *raise);
      semitones += one;
      if (p == raised) {
        // The raised phrase must stand at least 3 semitones above the usual pitch, and every other
        // phrase less than 1.5.
        EXPECT_GE(*raise, 3) << "talk " << t;
      } else {
        EXPECT_LT(*raise, 1.5) << "talk " << t << " phrase " << p;
      }
    }
    const TypedPlan plan = build_typed_plan(read_intents(arabic ? "زوم على أفضل لحظة" : "zoom on the best moment"),
                                            facts.value(), facts->duration_ms);
    ASSERT_EQ(plan.zooms.size(), 1u);
    const bool hit = plan.zooms[0].start_ms <= phrases[raised].start_ms + 50 &&
                     plan.zooms[0].end_ms >= phrases[raised].end_ms - 50;
    EXPECT_TRUE(hit) << "talk " << t;
    // With loudness evened out, the zoom's reason has to be the raised pitch.
    EXPECT_EQ(plan.zooms[0].reason.kind, Reason::Kind::raised_pitch) << "talk " << t;
    table << "| " << t << " | " << (arabic ? "ar" : "en") << " | " << raised << " | " << semitones << " | "
          << (hit ? "yes" : "no") << " |\n";
  }
  std::printf("%s", table.str().c_str());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace localcloud

#include "transcriber.hpp"

namespace localcloud {
namespace {

// The offline recogniser knows US English only: Arabic speech must be told
// apart from English by what the recogniser itself reports.
TEST(SpokenLanguage, EnglishIsUnderstoodAndArabicIsNot) {
  const fs::path dir = fs::temp_directory_path() / ("localcloud-language-" + random_hex(6));
  fs::create_directories(dir);
  Transcriber transcriber(QUARLO_POCKETSPHINX_MODEL_DIR);
  std::ostringstream table;
  table << "| talk | language | words | word frames share | mean confidence | acoustic per frame | understood |\n"
           "|---|---|---|---|---|---|---|\n";
  // Talks 0 to 2 are English and 3 to 5 are Arabic.
  for (int t = 0; t < 6; ++t) {
    const bool arabic = t >= 3;
    std::vector<std::int16_t> sound;
    for (int p = 0; p < 4; ++p) {
      const std::string text = arabic ? kArabic[(p + t * 2) % std::size(kArabic)] : kEnglish[(p + t * 3) % std::size(kEnglish)];
      const auto voice = spoken(dir, text, arabic, false);
      ASSERT_FALSE(voice.empty());
      // 0.6 s of silence goes before each phrase.
      sound.resize(sound.size() + kRate * 6 / 10, 0);
      sound.insert(sound.end(), voice.begin(), voice.end());
    }
    const fs::path raw = dir / "talk.raw", wav = dir / "talk.wav";
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(sound.data()),
                                                static_cast<std::streamsize>(sound.size() * 2));
    auto made = run_process({ffmpeg_program(), "-hide_banner", "-loglevel", "error", "-y", "-f", "s16le", "-ar",
                             std::to_string(kRate), "-ac", "1", "-i", raw.string(), wav.string()});
    ASSERT_TRUE(made && made->exit_code == 0);
    LanguageEvidence evidence;
    auto words = transcriber.transcribe_file(wav.string(), nullptr, &evidence);
    ASSERT_TRUE(words) << words.error();
    // The speech counts as understood exactly when it is English.
    EXPECT_EQ(evidence.understood(), !arabic) << "talk " << t;
    if (t == 3) {
      // Captions of that speech are refused, in the user's language.
      auto answer = Planner(&transcriber).plan({"add captions", wav.string(), 0, std::nullopt, "ar", std::nullopt});
      ASSERT_TRUE(std::holds_alternative<PlanFailure>(answer));
      EXPECT_EQ(std::get<PlanFailure>(answer).message, language_refusal("ar"));
      // The English refusal text is checked word for word.
      EXPECT_EQ(language_refusal("en"), "Offline transcription understands English only; connect a hosted service for Arabic.");
      // Asked for more than captions, the rest comes, saying why the captions did not.
      for (const std::string locale : {"en", "ar"}) {
        auto plan = Planner(&transcriber).plan({"remove silences and add captions", wav.string(), 0, std::nullopt, locale,
                                                std::nullopt});
        ASSERT_TRUE(std::holds_alternative<json>(plan)) << locale;
        const TypedPlan typed = read_plan(std::get<json>(plan));
        EXPECT_GT(typed.keeps.size(), 1u) << locale;
        EXPECT_TRUE(typed.captions.empty()) << locale;
        // The notice is a locale-specific prefix followed by the same refusal text.
        EXPECT_EQ(std::get<json>(plan).value("notice", ""),
                  (locale == "ar" ? "لم تُضف الترجمة. " : "Captions were left out. ") + language_refusal(locale));
      }
    }
    char row[256];
    std::snprintf(row, sizeof row, "| %d | %s | %zu | %.3f | %.3f | %.0f | %s |\n", t, arabic ? "ar" : "en",
                  words->size(), evidence.word_share(), evidence.mean_confidence(), evidence.acoustic_per_frame(),
                  evidence.understood() ? "yes" : "no");
    table << row;
  }
  // Real read English: the recordings that come with the recogniser.
  for (const auto& entry : fs::directory_iterator(QUARLO_POCKETSPHINX_TEST_DATA "/librivox")) {
    if (entry.path().extension() != ".wav") continue;
    LanguageEvidence evidence;
    auto words = transcriber.transcribe_file(entry.path().string(), nullptr, &evidence);
    ASSERT_TRUE(words) << words.error();
    // Each of these recordings of read English must be understood.
    EXPECT_TRUE(evidence.understood()) << entry.path().filename();
    char row[256];
    std::snprintf(row, sizeof row, "| %s | en (read) | %zu | %.3f | %.3f | %.0f | %s |\n",
                  entry.path().filename().string().c_str(), words->size(), evidence.word_share(),
                  evidence.mean_confidence(), evidence.acoustic_per_frame(), evidence.understood() ? "yes" : "no");
    table << row;
  }
  std::printf("%s", table.str().c_str());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace localcloud
