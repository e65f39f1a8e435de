/*
 * Tests how a typed command becomes an edit plan. First read_intents turns an English or Arabic
 * command into an Intents record. The planner then combines those intents with MediaFacts (pauses,
 * shot changes, timed words, loudness and pitch windows) to build keep, zoom, caption, transition
 * and grade steps, either as JSON or as a TypedPlan. Two fixtures give fixed timelines, so every
 * expected range can be worked out by hand from the pauses and margins. The file also covers how
 * an analysis printout fills MediaFacts, how phrases are found, scored and chosen, and how a
 * follow-up command edits a plan in place or needs a rebuild.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "planner.hpp"

namespace localcloud {
namespace {

using nlohmann::json;

// One row of expected intents, compared field by field against Intents below; an empty optional or
// false means the command must not ask for that thing.
struct Expected {
  std::optional<std::string> template_id;
  bool remove_silences;
  bool zoom;
  std::optional<std::string> look;
  std::optional<std::string> caption_style;
  std::optional<std::string> transition;
  std::optional<std::string> render_preset;
};

// The Arabic rows mirror the English ones, so each rule is checked in both languages; the template
// prompts must also set template_id and the template's own flags.
TEST(PlannerIntents, EnglishAndArabicCommands) {
  const std::pair<const char*, Expected> cases[] = {
      {"remove silences", {{}, true, false, {}, {}, {}, {}}},
      {"Add punchy zoom on reactions, glass captions", {{}, false, true, {}, "glass_liquid", {}, {}}},
      {"make it noir (B&W) with wipe transitions for TikTok", {{}, false, false, "noir", {}, "wipe", "tiktok_9_16"}},
      {"Black and white, vertical", {{}, false, false, "noir", {}, {}, "shorts_9_16"}},
      {"warm look, crossfade between cuts, YouTube", {{}, false, false, "warm", {}, "crossfade", "youtube_16_9"}},
      {"vintage grade, slide transitions, reels", {{}, false, false, "vintage", {}, "slide", "shorts_9_16"}},
      {"a cool colour grade", {{}, false, false, "cool", {}, {}, {}}},
      {"vibrant colours and kinetic captions", {{}, false, false, "vibrant", "kinetic", {}, {}}},
      {"أزل الصمت", {{}, true, false, {}, {}, {}, {}}},
      {"أضف زوم قوي على ردود الأفعال، ترجمة زجاجية", {{}, false, true, {}, "glass_liquid", {}, {}}},
      {"لون سينمائي مع انتقال تلاشي", {{}, false, false, "cinematic", {}, "crossfade", {}}},
      {"أبيض وأسود للتيك توك", {{}, false, false, "noir", {}, {}, "tiktok_9_16"}},
      {"نمط دافئ وانزلاق بين المقاطع، ريلز", {{}, false, false, "warm", {}, "slide", "shorts_9_16"}},
      {"ألوان نابضة بالحياة وترجمة متحركة", {{}, false, false, "vibrant", "kinetic", {}, {}}},
      {"Edit as a fast-paced story vlog: punchy jump cuts, punch-in zooms on my reactions, heavy b-roll, and "
       "kinetic captions.",
       {"story_vlog", true, true, {}, "kinetic", {}, {}}},
      {"مونتاج فلوق سريع بحبكة: قطعات سريعة، وتقريب مفاجئ على ردود فعلي، ولقطات إضافية كثيفة، وترجمة متحركة.",
       {"story_vlog", true, true, {}, "kinetic", {}, {}}},
      {"Cut a cinematic trailer: dramatic reveals, fast rhythmic cuts building to a climax, and a cinematic color "
       "grade.",
       {"cinematic_trailer", false, true, "cinematic", {}, {}, {}}},
      {"اصنع تريلر سينمائي: كشوفات درامية، وقطعات إيقاعية سريعة تتصاعد نحو الذروة، وتدرّج لوني سينمائي.",
       {"cinematic_trailer", true, true, "cinematic", {}, {}, {}}},
      {"Make a clean vertical explainer short: calm pacing, minimal purposeful cuts, and clean legible captions.",
       {"clean_short", true, false, {}, "clean", {}, "shorts_9_16"}},
      {"اصنع شورت توضيحي رأسي نظيف: إيقاع هادئ، وقطعات قليلة هادفة، وترجمة واضحة مقروءة.",
       {"clean_short", true, false, {}, "clean", {}, "shorts_9_16"}},
      {"Edit as a long-form podcast: steady pacing, remove silences tightly, minimal zoom, and clean captions.",
       {"podcast_longform", true, true, {}, "clean", {}, {}}},
      {"مونتاج بودكاست طويل: إيقاع ثابت، وإزالة دقيقة للصمت، وتقريب بسيط، وترجمة نظيفة.",
       {"podcast_longform", true, true, {}, "clean", {}, {}}},
  };
  // Each field gets its own check with the command streamed, so a failure names both the command
  // and the field that went wrong.
  for (const auto& [command, want] : cases) {
    const Intents got = read_intents(command);
    EXPECT_EQ(got.template_id, want.template_id) << command;
    EXPECT_EQ(got.remove_silences, want.remove_silences) << command;
    EXPECT_EQ(got.zoom, want.zoom) << command;
    EXPECT_EQ(got.look, want.look) << command;
    EXPECT_EQ(got.caption_style, want.caption_style) << command;
    EXPECT_EQ(got.transition, want.transition) << command;
    EXPECT_EQ(got.render_preset, want.render_preset) << command;
  }
}

// "a cool idea" next to "a cool colour grade" above shows that a look word on its own is not read
// as a look, and empty or blank text must ask for nothing.
TEST(PlannerIntents, UnrelatedTextAsksForNothing) {
  for (const char* command : {"", "   ", "hello there", "مرحبا كيف حالك", "make it shorter", "a cool idea", "the scenery"})
    EXPECT_FALSE(read_intents(command).any()) << command;
}

// The caption text is taken from between straight double quotes or between « and », without the
// quote marks.
TEST(PlannerIntents, QuotedCaptionTextIsKept) {
  EXPECT_EQ(read_intents("captions \"Welcome back\"").caption_text, "Welcome back");
  EXPECT_EQ(read_intents("ترجمة «مرحبا بك»").caption_text, "مرحبا بك");
}

// A 20 s source: pauses of 150, 300 and 600 ms and one of 1.5 s; shot changes at 5 s and 14 s.
MediaFacts sample_facts() {
  // With the 120 ms lead and 200 ms tail, the 600 ms pause at 9000 ms becomes a cut from 9200 to
  // 9480, the 1.5 s one a cut from 12200 to 13380, and the edge pauses leave keeps starting at 280
  // and ending at 19700.
  MediaFacts f;
  f.duration_ms = 20000;
  f.has_audio = f.has_video = true;
  f.silences = {{0, 400}, {3000, 3150}, {6000, 6300}, {9000, 9600}, {12000, 13500}, {19500, 20000}};
  f.scene_changes = {5000, 14000};
  f.words = {{"hello", 500, 900}, {"world", 950, 1400}, {"again", 7000, 7400}};
  return f;
}

// Collects the source range of every "keep" step, in the order the steps appear in the plan.
std::vector<std::pair<double, double>> keeps_of(const json& plan) {
  std::vector<std::pair<double, double>> out;
  for (const auto& s : plan["steps"])
    if (s["type"] == "keep") out.emplace_back(s["range"]["startMs"].get<double>(), s["range"]["endMs"].get<double>());
  return out;
}

// The output time of every boundary, laid out the way the editor's compiler
// lays keeps: sorted by start (stable), back to back, empty ranges dropped.
std::vector<double> boundaries_of(const json& plan) {
  // Example with the keeps 280–9200, 9480–12200 and 13380–19700: lengths 8920, 2720 and 6320 give
  // running ends 8920, 11640 and 17960, and dropping the last leaves the cuts at 8920 and 11640.
  auto keeps = keeps_of(plan);
  // Stable, so keeps with equal starts stay in plan order, as in the editor's layout.
  std::stable_sort(keeps.begin(), keeps.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<double> ends;
  double pos = 0;
  for (const auto& [a, b] : keeps)
    if (b > a) ends.push_back(pos += b - a);
  // The last running end is the end of the output, where no cut follows and no transition can sit.
  if (!ends.empty()) ends.pop_back();
  return ends;
}

TEST(PlannerPlans, SilencesOfAtLeastTheGapAreCutAndTransitionsSitOnTheBoundaries) {
  // The crossfade asks for transitions, so the test also checks where they land.
  Intents in = read_intents("remove silences, crossfade");
  const json plan = build_plan_body(in, sample_facts(), "/m.mp4", 20000);
  // Pauses of 600 ms and more go, and the ones at the edges, less 120 ms before the
  // speech and 200 ms after it; the pauses of 150 and 300 ms are too short to be worth a cut.
  const std::vector<std::pair<double, double>> want = {{280, 9200}, {9480, 12200}, {13380, 19700}};
  // The 150 and 300 ms pauses at 3000 and 6000 ms leave no cut, so the first keep runs unbroken
  // from 280 to 9200.
  EXPECT_EQ(keeps_of(plan), want);

  std::vector<double> at;
  for (const auto& s : plan["steps"])
    if (s["type"] == "transition") {
      at.push_back(s["atMs"].get<double>());
      EXPECT_EQ(s["kind"], "crossfade");
      EXPECT_GT(s["durationMs"].get<double>(), 0);
    }
  // Transitions are placed on the output timeline, after the removed pauses, not at source times;
  // so atMs must equal boundaries_of, here 8920 and 11640.
  EXPECT_EQ(at, boundaries_of(plan));
  // Every step that carries a range must name the asset path passed to build_plan_body.
  for (const auto& s : plan["steps"])
    if (s.contains("range")) {
      EXPECT_EQ(s["range"]["mediaAssetId"], "/m.mp4");
    }
}

// The four template prompts are the ones read_intents maps to story_vlog, cinematic_trailer,
// clean_short and podcast_longform above.
TEST(PlannerPlans, TheFourTemplatesGiveClearlyDifferentPlans) {
  const char* prompts[] = {
      ("Edit as a fast-paced story vlog: punchy jump cuts, punch-in zooms on my reactions, heavy b-roll, and kinetic "
       "captions."),
      "Cut a cinematic trailer: dramatic reveals, fast rhythmic cuts building to a climax, and a cinematic color grade.",
      "Make a clean vertical explainer short: calm pacing, minimal purposeful cuts, and clean legible captions.",
      "Edit as a long-form podcast: steady pacing, remove silences tightly, minimal zoom, and clean captions.",
  };
  std::set<std::string> distinct;
  std::vector<json> plans;
  for (const char* p : prompts) {
    plans.push_back(build_plan_body(read_intents(p), sample_facts(), "/m.mp4", 20000));
    // Only the steps are dumped, so four distinct strings mean the steps themselves differ; the
    // set keeps one copy of any duplicate, and a duplicate would leave fewer than 4.
    distinct.insert(plans.back()["steps"].dump());
  }
  EXPECT_EQ(distinct.size(), 4u);

  auto count = [](const json& plan, const char* type) {
    return std::count_if(plan["steps"].begin(), plan["steps"].end(), [&](const json& s) { return s["type"] == type; });
  };
  auto total_kept = [](const json& plan) {
    double t = 0;
    for (const auto& [a, b] : keeps_of(plan)) t += b - a;
    return t;
  };
  // Template rules: presets, caption styles, zoom strength, shot length.
  EXPECT_EQ(plans[0]["renderPreset"], "youtube_16_9");
  EXPECT_EQ(plans[2]["renderPreset"], "shorts_9_16");
  for (const auto& s : plans[0]["steps"])
    if (s["type"] == "caption") {
      EXPECT_EQ(s["style"], "kinetic");
    }
  for (const auto& s : plans[3]["steps"])
    if (s["type"] == "caption") {
      EXPECT_EQ(s["style"], "clean");
    }
  // The style loops above say nothing unless there are captions to look at.
  EXPECT_GT(count(plans[0], "caption"), 0);
  EXPECT_GT(count(plans[3], "caption"), 0);
  // The trailer prompt names a cinematic grade, so exactly one grade step is expected.
  EXPECT_EQ(count(plans[1], "grade"), 1);
  // The clean short asks for no zoom and must get none at all.
  EXPECT_EQ(count(plans[2], "zoom"), 0);
  double vlog_zoom = 0, podcast_zoom = 0;
  for (const auto& s : plans[0]["steps"])
    if (s["type"] == "zoom") vlog_zoom = std::max(vlog_zoom, s["intensity"].get<double>());
  for (const auto& s : plans[3]["steps"])
    if (s["type"] == "zoom") podcast_zoom = std::max(podcast_zoom, s["intensity"].get<double>());
  EXPECT_GT(vlog_zoom, 1.25);
  // "Minimal zoom" still zooms, gently: some zooms, none above 1.05.
  EXPECT_GT(count(plans[3], "zoom"), 0);
  EXPECT_GT(podcast_zoom, 1.0);
  EXPECT_LE(podcast_zoom, 1.05);
  // The trailer keeps only short shots; the calm short keeps the most.
  EXPECT_LT(total_kept(plans[1]), total_kept(plans[0]));
  ASSERT_FALSE(keeps_of(plans[1]).empty());
  // Every trailer keep must be at most 2800 × 1.3 + 1 = 3641 ms long.
  for (const auto& [a, b] : keeps_of(plans[1])) EXPECT_LE(b - a, 2800 * 1.3 + 1);
  // The clean short is compared only with the podcast plan here.
  EXPECT_GE(total_kept(plans[2]), total_kept(plans[3]));
  // Every plan's ranges stay inside the source and in order.
  for (const auto& plan : plans)
    for (const auto& [a, b] : keeps_of(plan)) {
      EXPECT_GE(a, 0);
      EXPECT_LE(b, 20000);
      EXPECT_LT(a, b);
    }
}

// The whole plan bodies are compared, not only their steps, so the Arabic prompt must also give
// the same preset and other top-level fields.
TEST(PlannerPlans, EnglishAndArabicPromptsOfATemplateGiveTheSamePlan) {
  const std::pair<const char*, const char*> pairs[] = {
      {"Edit as a long-form podcast: steady pacing, remove silences tightly, minimal zoom, and clean captions.",
       "مونتاج بودكاست طويل: إيقاع ثابت، وإزالة دقيقة للصمت، وتقريب بسيط، وترجمة نظيفة."},
      {"Make a clean vertical explainer short: calm pacing, minimal purposeful cuts, and clean legible captions.",
       "اصنع شورت توضيحي رأسي نظيف: إيقاع هادئ، وقطعات قليلة هادفة، وترجمة واضحة مقروءة."},
  };
  for (const auto& [en, ar] : pairs)
    EXPECT_EQ(build_plan_body(read_intents(en), sample_facts(), "/m.mp4", 20000),
              build_plan_body(read_intents(ar), sample_facts(), "/m.mp4", 20000))
        << en;
}

// No pauses are removed here: the keeps are only split at the shot changes, 5000 and 14000 ms, and
// together cover all 20 s.
TEST(PlannerPlans, ShotChangesSplitKeepsAndCaptionsStayInsideTheirStretch) {
  const json plan = build_plan_body(read_intents("cut on every scene change, captions"), sample_facts(), "/m.mp4", 20000);
  const std::vector<std::pair<double, double>> want = {{0, 5000}, {5000, 14000}, {14000, 20000}};
  // Captions come in one per stretch: "hello" and "world" (500–1400 ms) lie in the first keep and
  // are joined, and "again" (7000–7400 ms) lies in the second.
  EXPECT_EQ(keeps_of(plan), want);
  std::vector<std::string> texts;
  for (const auto& s : plan["steps"])
    if (s["type"] == "caption") {
      texts.push_back(s["text"]);
      // The command names no caption style, so "clean" is the one used.
      EXPECT_EQ(s["style"], "clean");
    }
  EXPECT_EQ(texts, (std::vector<std::string>{"hello world", "again"}));
}

// The pause list is still filled, but with has_audio false it must not cause any cut, so one keep
// spans the whole source.
TEST(PlannerPlans, WithoutSoundNothingIsCutForPauses) {
  MediaFacts silent_film = sample_facts();
  silent_film.has_audio = false;
  const json plan = build_plan_body(read_intents("remove silences, noir"), silent_film, "/m.mp4", 20000);
  EXPECT_EQ(keeps_of(plan), (std::vector<std::pair<double, double>>{{0, 20000}}));
  // The noir grade is expected as the last step of the plan.
  EXPECT_EQ(plan["steps"].back()["lut"], "noir");
}

// The loose silence_start=6.5 has no end before the printout ends, so it is closed at
// facts.duration_ms, 7000, which is why duration_ms is set before parsing.
TEST(AnalysisLog, ReadsPausesAndShotChangesFromTheMetadataPrintout) {
  const std::string printout =
      "frame:0    pts:0       pts_time:0\n"
      "lavfi.astats.Overall.RMS_level=-21.5\n"
      "lavfi.silence_start=0\n"
      "frame:1    pts:8000    pts_time:1\n"
      "lavfi.astats.Overall.RMS_level=-inf\n"
      "lavfi.silence_end=0.52\n"
      "lavfi.silence_duration=0.52\n"
      "frame:2    pts:16000   pts_time:2\n"
      "lavfi.astats.Overall.RMS_level=-30\n"
      "lavfi.silence_start=2.00023\n"
      "lavfi.silence_end=3.0\n"
      "frame:0    pts:44800   pts_time:3.5\n"
      "lavfi.scene_score=0.612\n"
      "frame:6    pts:48000   pts_time:6\n"
      "lavfi.silence_start=6.5\n";
  MediaFacts facts;
  facts.duration_ms = 7000;
  // Expected: silences 0–520, 2000.23–3000 and 6500–7000, and the silence_duration line adds
  // nothing. The shot change at 3500 ms comes from the pts_time of the frame line before the
  // score, even though that line's frame counter reads 0.
  parse_analysis_log(printout, facts);
  ASSERT_EQ(facts.silences.size(), 3u);
  EXPECT_DOUBLE_EQ(facts.silences[0].end_ms, 520);
  EXPECT_NEAR(facts.silences[1].start_ms, 2000.23, 1e-6);
  EXPECT_DOUBLE_EQ(facts.silences[2].start_ms, 6500);
  EXPECT_DOUBLE_EQ(facts.silences[2].end_ms, 7000);
  EXPECT_EQ(facts.scene_changes, std::vector<double>{3500});
  // One loudness value per RMS_level line, in order; -inf is stored as -120.
  EXPECT_EQ(facts.loudness_db, (std::vector<double>{-21.5, -120, -30}));
}

// Text a file can carry (its tags, its name) or numbers no double holds
// must never end the service; what is not a number is skipped.
TEST(AnalysisLog, OddTextAndNumbersAreSkipped) {
  // 400 nines is far past the largest double, about 1.8e308.
  const std::string huge(400, '9');
  const std::string printout =
      "    title           : silence_start: .\n"
      "[silencedetect @ 0x1] silence_start: .\n"
      "frame:0 pts:0 pts_time:.\n"
      "lavfi.silence_start=.\n"
      "lavfi.silence_end=" + huge + "\n"
      "lavfi.silence_start=nan\n"
      "lavfi.scene_score=\n"
      "lavfi.astats.Overall.RMS_level=" + huge + "\n"
      "silence_start: 5\n";
  // The colon form, including a well-formed "silence_start: 5", adds no silence; only lines in the
  // lavfi key=value form count.
  MediaFacts facts;
  facts.duration_ms = 7000;
  parse_analysis_log(printout, facts);
  EXPECT_TRUE(facts.silences.empty());
  EXPECT_TRUE(facts.scene_changes.empty());
  // The only RMS_level line holds the huge number, and the single value kept is -120.
  EXPECT_EQ(facts.loudness_db, std::vector<double>{-120});
}

// Each command still contains "zoom", so it is read; only the length must come out empty, because
// 309 nines, 1e999 and 400 nines overflow a double.
TEST(PlannerIntents, AnOverflowingLengthIsNoLength) {
  for (const std::string& command : {"zoom " + std::string(309, '9') + " seconds", std::string("zoom 1e999 seconds"),
                                    "zoom " + std::string(400, '9') + ".5 minutes"})
    EXPECT_EQ(read_intents(command).target_seconds, std::nullopt) << command.size();
}

}  // namespace
}  // namespace localcloud

namespace localcloud {
namespace {

// A length counts only as the length of the output: seconds that qualify a pause or a zoom period,
// and figures like 9:16 or 4k, give none.
TEST(PlannerIntents, RequestedOutputLengthInBothLanguages) {
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"make a 30 second short", 30},
      {"make a 30-second short", 30},
      {"cut it to 45s", 45},
      {"1.5 minutes of highlights", 90},
      {"half a minute, vertical", 30},
      {"thirty seconds please", 30},
      {"اصنع مقطعًا مدته ٣٠ ثانية", 30},
      {"مقطع ٤٥ ثانيه", 45},
      {"اجعله نصف دقيقة", 30},
      {"فيديو مدته دقيقتين", 120},
      {"remove pauses longer than 2 seconds", std::nullopt},
      {"add a zoom every 5 seconds", std::nullopt},
      {"9:16 at 4k", std::nullopt},
  };
  // Half a minute, spelled-out numbers and Arabic-Indic digits must all reach the same 30 s.
  for (const auto& [command, seconds] : cases) {
    const Intents in = read_intents(command);
    EXPECT_EQ(in.target_seconds, seconds) << command;
  }
  // A length on its own is enough to count as asking for something.
  EXPECT_TRUE(read_intents("٣٠ ثانية").any());
}

}  // namespace
}  // namespace localcloud

#include "plan_stages.hpp"

namespace localcloud {
namespace {

// "remove silences" is listed last so that a removing word does not set any drop flag when it is
// not aimed at zoom, captions, transitions or a look.
TEST(PlannerIntents, FollowUpsTakeThingsOutOrChangeOneThing) {
  struct Case {
    const char* command;
    bool drop_zoom, drop_captions, drop_transitions, drop_look, filler;
    std::optional<std::string> transition, caption_style, look, preset;
  };
  const Case cases[] = {
      {"remove the zoom", true, false, false, false, false, {}, {}, {}, {}},
      {"شيل الزوم", true, false, false, false, false, {}, {}, {}, {}},
      {"no captions", false, true, false, false, false, {}, {}, {}, {}},
      {"بدون انتقالات", false, false, true, false, false, {}, {}, {}, {}},
      {"remove the look", false, false, false, true, false, {}, {}, {}, {}},
      {"add a crossfade between cuts", false, false, false, false, false, "crossfade", {}, {}, {}},
      {"أضف انتقالات", false, false, false, false, false, "crossfade", {}, {}, {}},
      {"make the captions kinetic", false, false, false, false, false, {}, "kinetic", {}, {}},
      {"use the noir look", false, false, false, false, false, {}, {}, "noir", {}},
      {"remove filler words", false, false, false, false, true, {}, {}, {}, {}},
      {"احذف كلمات الحشو", false, false, false, false, true, {}, {}, {}, {}},
      {"اجعل فيديو قصير", false, false, false, false, false, {}, {}, {}, "shorts_9_16"},
      {"make it a reel", false, false, false, false, false, {}, {}, {}, "shorts_9_16"},
      {"remove silences", false, false, false, false, false, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    const Intents in = read_intents(c.command);
    EXPECT_TRUE(in.any()) << c.command;
    EXPECT_EQ(in.drop_zoom, c.drop_zoom) << c.command;
    EXPECT_EQ(in.drop_captions, c.drop_captions) << c.command;
    EXPECT_EQ(in.drop_transitions, c.drop_transitions) << c.command;
    EXPECT_EQ(in.drop_look, c.drop_look) << c.command;
    EXPECT_EQ(in.filler_words, c.filler) << c.command;
    EXPECT_EQ(in.transition, c.transition) << c.command;
    EXPECT_EQ(in.caption_style, c.caption_style) << c.command;
    EXPECT_EQ(in.look, c.look) << c.command;
    EXPECT_EQ(in.render_preset, c.preset) << c.command;
  }
  // Dropping the zoom must not also ask for a zoom, even though the word zoom is in the command.
  EXPECT_FALSE(read_intents("remove the zoom").zoom);
  EXPECT_TRUE(read_intents("remove silences").remove_silences);
  // Only the subject word is kept from the topic phrase, without the words around it.
  EXPECT_EQ(read_intents("zoom on the part about the launch").topic_words, std::vector<std::string>{"launch"});
  EXPECT_EQ(read_intents("a 30 second short of when I talk about pricing").topic_words,
            std::vector<std::string>{"pricing"});
}

// Only "um" carries the extra true; the filler test below cuts it.
MediaFacts spoken_facts() {
  // Three phrases: 1.0–2.0 s ("one two"), 2.25–3.0 s after a 250 ms pause
  // ("three"), 5.0–6.5 s after a 2 s pause ("um so four"); 8 s in all.
  MediaFacts f;
  f.duration_ms = 8000;
  f.has_audio = true;
  f.silences = {{0, 1000}, {2000, 2250}, {3000, 5000}, {6500, 8000}};
  f.words = {{"one", 1000, 1400},  {"two", 1500, 2000}, {"three", 2250, 3000},
             {"um", 5000, 5300, true}, {"so", 5600, 5900}, {"four", 6000, 6500}};
  return f;
}

TEST(PlannerStages, PhrasesEndInPausesWithTheirMargins) {
  // Case 2: 120 + 200 = 320 ms of margins do not fit in the 250 ms pause, so it stays inside a
  // phrase. Case 3: 50 + 100 = 150 ms do fit, giving 2000 + 100 = 2100 and 2250 − 50 = 2200. Case
  // 4: the 2 s pause is below 2.5 s, so one keep runs from 880 to 6700.
  const std::tuple<double, double, double, std::vector<std::pair<double, double>>> cases[] = {
      // lead, tail, shortest pause → keep ranges
      {120, 200, 400, {{880, 3200}, {4880, 6700}}},   // the 250 ms pause stays inside a phrase
      {120, 200, 0, {{880, 3200}, {4880, 6700}}},     // 250 ms leaves no room for both margins
      {50, 100, 0, {{950, 2100}, {2200, 3100}, {4950, 6600}}},
      {120, 200, 2500, {{880, 6700}}},                // only pauses of 2.5 s are worth a cut
  };
  for (const auto& [lead, tail, shortest, want] : cases) {
    const auto phrases = find_phrases(spoken_facts(), 8000, shortest, {lead, tail, 0});
    std::vector<std::pair<double, double>> got;
    for (const auto& p : phrases) got.emplace_back(p.keep_start_ms, p.keep_end_ms);
    EXPECT_EQ(got, want) << lead << "/" << tail << " " << shortest;
  }
  // The words of each phrase, for its reasons and its score.
  const auto phrases = find_phrases(spoken_facts(), 8000, 400, {});
  ASSERT_EQ(phrases.size(), 2u);
  // A phrase's quote joins its words with spaces, across the pause that stayed inside it.
  EXPECT_EQ(phrase_quote(phrases[0], spoken_facts()), "one two three");
  EXPECT_EQ(phrase_quote(phrases[1], spoken_facts()), "um so four");
}

TEST(PlannerStages, ChosenPhrasesFillTheLengthAndPreferTheBestScores) {
  // Ten phrases of 2 to 6.5 s; phrase 7 scores highest.
  std::vector<Phrase> phrases;
  std::vector<PhraseScore> scores;
  double at = 0;
  for (int i = 0; i < 10; ++i) {
    const double length = 2000 + 500.0 * (i % 10);
    phrases.push_back({at + 100, at + length - 100, at, at + length, 0, 0});
    scores.push_back({i == 7 ? 2.0 : 0.1 * (i % 3)});
    at += length + 1000;
  }
  // The chosen total must land within 1000 ms of each target, and the indices must come back in
  // source order.
  for (double target : {5000.0, 12000.0, 20000.0, 33000.0}) {
    const auto chosen = choose_phrases(phrases, scores, target);
    double total = 0;
    for (auto i : chosen) total += phrases[i].keep_end_ms - phrases[i].keep_start_ms;
    EXPECT_LE(std::abs(total - target), 1000) << target;
    EXPECT_TRUE(std::is_sorted(chosen.begin(), chosen.end())) << target;
    // Below 5500 ms phrase 7 is longer than the target, so it is required only from there on.
    if (target >= 5500) {
      EXPECT_NE(std::find(chosen.begin(), chosen.end(), 7u), chosen.end()) << target;
    }
  }
  // The words the command named outweigh loudness.
  MediaFacts facts = spoken_facts();
  // With 1000 ms windows, windows 1–3 (1–4 s) at -20 dB cover phrase 0 and windows 5–6 at -40 dB
  // cover phrase 1, so phrase 0 is louder.
  facts.loudness_window_ms = 1000;
  facts.loudness_db = {-90, -20, -20, -20, -90, -40, -40, -90};
  const auto found = find_phrases(facts, 8000, 400, {});
  EXPECT_GT(score_phrases(found, facts, {})[0].value, score_phrases(found, facts, {})[1].value);
  const auto asked = score_phrases(found, facts, {"four"});
  // Naming "four", which only phrase 1 contains, must outrank phrase 0's loudness.
  EXPECT_GT(asked[1].value, asked[0].value);
  EXPECT_EQ(asked[1].strongest, Reason::Kind::asked_words);
}

TEST(PlannerStages, APhraseSpokenHigherScoresAsEmphasisAndTheBestMomentZoomsOnIt) {
  // Two phrases equally loud; the second spoken 6 semitones above the voice's usual 120 Hz.
  MediaFacts facts = spoken_facts();
  // 80 windows of 100 ms cover the 8 s. Windows 10–29 (1–3 s) are phrase 0 at 120 Hz and windows
  // 50–64 (5–6.5 s) are phrase 1 at about 169.7 Hz.
  facts.loudness_window_ms = 100;
  facts.loudness_db.assign(80, -25);
  facts.pitch_hz.assign(80, 0);
  for (std::size_t w = 10; w < 30; ++w) facts.pitch_hz[w] = 120;
  for (std::size_t w = 50; w < 65; ++w) facts.pitch_hz[w] = 120 * std::pow(2.0, 6 / 12.0);
  for (std::size_t w = 65; w < 70; ++w) facts.pitch_hz[w] = 0;  // unvoiced windows do not count
  const auto phrases = find_phrases(facts, 8000, 0, {120, 200, 0});
  ASSERT_EQ(phrases.size(), 2u);
  ASSERT_TRUE(usual_pitch(facts));
  // The usual pitch must be 120 Hz, not the mean of all 35 voiced windows, which is about 141 Hz.
  EXPECT_NEAR(*usual_pitch(facts), 120, 0.01);
  EXPECT_NEAR(raised_semitones(facts, phrases[1].start_ms, phrases[1].end_ms, 120).value(), 6, 0.01);
  EXPECT_NEAR(raised_semitones(facts, phrases[0].start_ms, phrases[0].end_ms, 120).value(), 0, 0.01);
  // Fewer than three voiced windows say nothing.
  EXPECT_FALSE(raised_semitones(facts, 5000, 5150, 120));
  const auto scores = score_phrases(phrases, facts, {});
  EXPECT_GT(scores[1].value, scores[0].value + 0.9);
  EXPECT_EQ(scores[1].strongest, Reason::Kind::raised_pitch);

  // One zoom, on phrase 1, whose keep range the zoom must span exactly.
  const TypedPlan plan = build_typed_plan(read_intents("zoom on the best moment"), facts, 8000);
  ASSERT_EQ(plan.zooms.size(), 1u);
  EXPECT_EQ(plan.zooms[0].start_ms, phrases[1].keep_start_ms);
  EXPECT_EQ(plan.zooms[0].end_ms, phrases[1].keep_end_ms);
  // The zoom step's reason gives the rounded raise and quotes the phrase, in English or in Arabic
  // depending on the flag.
  EXPECT_EQ(plan_json(plan, "/m.mp4", false)["steps"][1]["reason"],
            "phrase spoken higher, 6 semitones above the usual pitch: \u201Cum so four\u201D");
  EXPECT_EQ(plan_json(plan, "/m.mp4", true)["steps"][1]["reason"],
            "عبارة بنبرة أعلى من المعتاد بفارق 6 من أنصاف النغمات: «um so four»");
  // A raise of a semitone or less is how anyone speaks: no emphasis.
  for (std::size_t w = 50; w < 65; ++w) facts.pitch_hz[w] = 120 * std::pow(2.0, 0.8 / 12.0);
  EXPECT_NE(score_phrases(phrases, facts, {})[1].strongest, Reason::Kind::raised_pitch);
}

TEST(PlannerStages, FillerWordsAreCutHalfwayIntoTheQuietAndListed) {
  Intents in = read_intents("remove silences and filler words");
  const TypedPlan plan = build_typed_plan(in, spoken_facts(), 8000);
  std::vector<std::pair<double, double>> got;
  // 5000 ms is written as 0:05, minutes and seconds; halfway from the end of "um" (5300) to "so"
  // (5600) is 5450, and the first keep is left as it was.
  for (const auto& k : plan.keeps) got.emplace_back(k.start_ms, k.end_ms);
  // "um" (5.0–5.3 s) goes from 4.88 s, where the keep starts, to halfway to "so".
  EXPECT_EQ(got, (std::vector<std::pair<double, double>>{{880, 3200}, {5450, 6700}}));
  const json steps = plan_json(plan, "/m.mp4", false)["steps"];
  EXPECT_EQ(steps[1]["reason"], "filler word \u201Cum\u201D removed at 0:05");
  EXPECT_EQ(plan_json(plan, "/m.mp4", true)["steps"][1]["reason"], "حُذفت كلمة الحشو «um» عند 0:05");
}

TEST(PlannerStages, InPlaceEditsAndTheirSummary) {
  // Two keeps and one zoom, so adding a crossfade gives exactly one transition at the single
  // boundary between them.
  const TypedPlan base = build_typed_plan(read_intents("remove silences, zoom on the best moment, warm look"),
                                          spoken_facts(), 8000);
  ASSERT_EQ(base.keeps.size(), 2u);
  ASSERT_EQ(base.zooms.size(), 1u);
  // Each case: the command, whether it can change the plan without rebuilding it, and the expected
  // summary in English and in Arabic.
  const std::tuple<const char*, bool, const char*, const char*> cases[] = {
      {"add a crossfade between cuts", true, "1 transition added", "أُضيف انتقال (1)"},
      {"remove the zoom", true, "1 zoom removed", "حُذف تقريب (1)"},
      {"use the noir look", true, "look: noir", "المظهر: noir"},
      {"remove the look", true, "look warm removed", "حُذف المظهر warm"},
      {"make it vertical", true, "platform: shorts_9_16", "المنصة: shorts_9_16"},
      {"make it 3 seconds", false, "", ""},
      {"remove filler words", false, "", ""},
  };
  for (const auto& [command, in_place, en, ar] : cases) {
    const Intents in = read_intents(command);
    // A new length or a filler cut needs a rebuild, so edits_in_place refuses it and no summary is
    // checked.
    ASSERT_EQ(edits_in_place(in, base), in_place) << command;
    if (!in_place) continue;
    const TypedPlan after = edit_in_place(base, in, 8000);
    EXPECT_EQ(change_summary(base, after, false), en) << command;
    EXPECT_EQ(change_summary(base, after, true), ar) << command;
  }
  // A plan read back from its JSON keeps its steps and their reasons.
  const TypedPlan again = read_plan(plan_json(base, "/m.mp4", false));
  // Round trip: read_plan of the JSON must give back a plan whose JSON is identical, reasons
  // included.
  EXPECT_EQ(plan_json(again, "/m.mp4", false), plan_json(base, "/m.mp4", false));
  EXPECT_EQ(change_summary(base, again, false), "no change");
}

}  // namespace
}  // namespace localcloud
