// The planner on generated clips with known pauses and shot changes, measured
// by the real FFmpeg.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "plan_stages.hpp"
#include "planner.hpp"
#include "spawn.hpp"
#include "util.hpp"

namespace localcloud {
namespace {

using nlohmann::json;

// 7.3 s: tone 0–2 s, pause 2–3 s, tone 3–5 s, pause 5–5.3 s, tone 5.3–7.3 s;
// the picture turns from red to blue at 3.5 s.
class GeneratedClip : public ::testing::Test {
 protected:
  // Runs once for the whole suite, before any test. The random six-hex suffix gives each run its
  // own folder under the system temporary directory.
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("localcloud-clips-" + random_hex(6));
    std::filesystem::create_directories(dir_);
    clip_ = (dir_ / "talk.mp4").string();
    // The space in the name means every later use of this path must carry it as one argument. This
    // clip is picture only: a 3 s test pattern with no sound.
    silent_ = (dir_ / "silent film.mp4").string();
    // The five audio pieces last 2 + 1 + 2 + 0.3 + 2 = 7.3 s. The two colour pieces last 3.5 + 3.8
    // = 7.3 s, so sound and picture end together and the red-to-blue change falls at 3.5 s.
    auto made = run_process(
        {ffmpeg_program(), "-hide_banner", "-loglevel", "error", "-y", "-filter_complex",
         "sine=f=440:d=2[a1];anullsrc=r=44100:cl=mono,atrim=duration=1[s1];sine=f=440:d=2[a2];"
         "anullsrc=r=44100:cl=mono,atrim=duration=0.3[s2];sine=f=440:d=2[a3];"
         "[a1][s1][a2][s2][a3]concat=n=5:v=0:a=1[a];"
         "color=c=red:s=320x240:r=25:d=3.5[v1];color=c=blue:s=320x240:r=25:d=3.8[v2];[v1][v2]concat=n=2:v=1:a=0[v]",
         "-map", "[v]", "-map", "[a]", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", clip_});
    // If the launch itself fails, the message comes from the result's error. Otherwise it is
    // FFmpeg's stderr.
    ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error());
    // Only a video input is given, so the output has no audio stream at all.
    auto film = run_process({ffmpeg_program(), "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                             "testsrc=s=160x120:r=25:d=3", "-c:v", "libx264", "-preset", "ultrafast", silent_});
    ASSERT_TRUE(film && film->exit_code == 0);
  }
  // Deletes the folder and both clips in it after the last test of the suite.
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  // Wraps a single planner call. Locale is fixed to "en", and the default 7.3 s matches the
  // generated clip. A PlanFailure is recorded as a non-fatal failure naming the command, and the
  // helper returns an empty object in place of a plan.
  static json plan_of(const std::string& command, const std::string& media, double seconds = 7.3,
                      std::optional<std::string> project = std::nullopt) {
    PlanRequest request{command, media, seconds, std::move(project), "en", std::nullopt};
    auto answer = Planner().plan(request);
    if (auto* failure = std::get_if<PlanFailure>(&answer)) {
      ADD_FAILURE() << command << ": " << failure->message;
      return json::object();
    }
    return std::get<json>(answer);
  }

  // Collects the [startMs, endMs) range of every "keep" step, in the order the plan lists them.
  static std::vector<std::pair<double, double>> keeps(const json& plan) {
    std::vector<std::pair<double, double>> out;
    for (const auto& s : plan["steps"])
      if (s["type"] == "keep") out.emplace_back(s["range"]["startMs"], s["range"]["endMs"]);
    return out;
  }

  // Uses half-open ranges: a keep of 0–2000 contains 1999 but not 2000.
  static bool kept(const json& plan, double ms) {
    for (const auto& [a, b] : keeps(plan))
      if (ms >= a && ms < b) return true;
    return false;
  }

  // These members are shared by every test in the suite. They are set only in SetUpTestSuite.
  static inline std::filesystem::path dir_;
  static inline std::string clip_, silent_;
};

TEST_F(GeneratedClip, AnalysisFindsThePausesAndTheShotChange) {
  auto facts = analyse_media(clip_);
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_TRUE(facts->has_audio && facts->has_video);
  EXPECT_NEAR(facts->duration_ms, 7300, 60);
  // The count is asserted first so that indexing silences[1] below stays in range.
  ASSERT_EQ(facts->silences.size(), 2u);
  EXPECT_NEAR(facts->silences[0].start_ms, 2000, 60);
  EXPECT_NEAR(facts->silences[0].end_ms, 3000, 60);
  EXPECT_NEAR(facts->silences[1].start_ms, 5000, 60);
  EXPECT_NEAR(facts->silences[1].end_ms, 5300, 60);
  ASSERT_EQ(facts->scene_changes.size(), 1u);
  // The 45 ms tolerance is a little more than one frame at 25 fps, which is 40 ms.
  EXPECT_NEAR(facts->scene_changes[0], 3500, 45);
}

TEST_F(GeneratedClip, TemplatePromptsFollowTheirRules) {
  const json vlog = plan_of(
      "Edit as a fast-paced story vlog: punchy jump cuts, punch-in zooms on my reactions, heavy b-roll, and kinetic "
      "captions.",
      clip_);
  const json trailer = plan_of(
      "Cut a cinematic trailer: dramatic reveals, fast rhythmic cuts building to a climax, and a cinematic color "
      "grade.",
      clip_);
  const json short_ = plan_of(
      "Make a clean vertical explainer short: calm pacing, minimal purposeful cuts, and clean legible captions.", clip_);
  const json podcast = plan_of(
      "Edit as a long-form podcast: steady pacing, remove silences tightly, minimal zoom, and clean captions.", clip_,
      7.3, "project-7");

  // Each plan's steps are serialised to a string. Four distinct strings means no two templates
  // produced identical step lists.
  std::set<std::string> distinct;
  for (const auto* plan : {&vlog, &trailer, &short_, &podcast}) {
    EXPECT_EQ((*plan)["modelUsed"], kPlannerModel);
    EXPECT_TRUE((*plan)["parentVersionId"].is_null());
    // 36 characters is the length of a hyphenated UUID string.
    EXPECT_EQ((*plan)["id"].get<std::string>().size(), 36u);
    EXPECT_FALSE((*plan)["steps"].empty());
    distinct.insert((*plan)["steps"].dump());
  }
  EXPECT_EQ(distinct.size(), 4u);
  // With no project given, the plan's projectId is "desktop".
  EXPECT_EQ(vlog["projectId"], "desktop");
  EXPECT_EQ(podcast["projectId"], "project-7");
  EXPECT_EQ(short_["renderPreset"], "shorts_9_16");
  EXPECT_EQ(podcast["renderPreset"], "youtube_16_9");

  // The 1 s pause goes everywhere; the 0.3 s one nowhere: with 120 ms kept before the
  // speech and 200 ms after it, nothing would be left to cut.
  for (const auto* plan : {&vlog, &short_, &podcast}) EXPECT_FALSE(kept(*plan, 2500));
  for (const auto* plan : {&vlog, &short_, &podcast}) EXPECT_TRUE(kept(*plan, 5150));
  // The trailer cuts at the shot change and grades the whole source.
  bool cut_at_shot = false;
  // True if any keep starts within one frame of the red-to-blue change.
  for (const auto& [a, b] : keeps(trailer)) cut_at_shot |= std::abs(a - 3500) <= 45;
  EXPECT_TRUE(cut_at_shot);
  EXPECT_EQ(trailer["steps"].back()["type"], "grade");
  EXPECT_EQ(trailer["steps"].back()["lut"], "cinematic");
}

TEST_F(GeneratedClip, TransitionsLandOnTheOutputBoundaries) {
  const json plan = plan_of("remove silences and crossfade between cuts, warm look", clip_);
  const auto ks = keeps(plan);
  // Only the 1 s pause is cut, which leaves one keep before it and one after.
  ASSERT_EQ(ks.size(), 2u);
  std::vector<double> at;
  for (const auto& s : plan["steps"])
    if (s["type"] == "transition") at.push_back(s["atMs"]);
  ASSERT_EQ(at.size(), 1u);
  // The single transition sits where the second keep begins in the output. For example, a first
  // keep of 0–2200 ms puts it at 2200 ms.
  EXPECT_EQ(at[0], ks[0].second - ks[0].first);
}

TEST_F(GeneratedClip, AnImpossibleLengthFallsBackToTheMeasuredOne) {
  // Asks for 10^12 seconds. The plan must still end at the clip's measured length, in fewer than
  // ten pieces.
  const json plan = plan_of("fast jump cuts", clip_, 1e12);
  const auto ks = keeps(plan);
  ASSERT_FALSE(ks.empty());
  EXPECT_LT(ks.size(), 10u);
  EXPECT_NEAR(ks.back().second, 7300, 60);
}

TEST_F(GeneratedClip, FilesWithoutSoundOrWithoutMeaningAreHandled) {
  const json silent = plan_of("remove silences, punch-in zoom", silent_, 3);
  // With no audio stream there are no silences to cut, so the whole 3000 ms is one keep.
  EXPECT_EQ(keeps(silent), (std::vector<std::pair<double, double>>{{0, 3000}}));

  // The four paths are a missing file, a value that looks like a command-line option, a
  // protocol-prefixed path naming the clip twice, and a directory. Each must be refused with 422.
  for (const std::string& path : {std::string("/no/such/file.mp4"), std::string("-i"),
                                 std::string("concat:") + clip_ + "|" + clip_, dir_.string()}) {
    // The braces fill PlanRequest in the same field order that plan_of uses.
    auto answer = Planner().plan({"zoom in", path, 3, std::nullopt, "en", std::nullopt});
    ASSERT_TRUE(std::holds_alternative<PlanFailure>(answer)) << path;
    EXPECT_EQ(std::get<PlanFailure>(answer).status, 422) << path;
  }
}

}  // namespace
}  // namespace localcloud

namespace localcloud {
namespace {

// A 6-minute still shot with stereo sound, loudest from 200 s to 210 s, and
// a 2-hour recording: small pictures and few frames keep them cheap.
class StillAndLongMedia : public ::testing::Test {
 protected:
  // The gray picture runs 360 s at 5 fps. The 300 Hz sine plays at full volume between 200 and 210
  // s and at 0.05 elsewhere. The pan copies the single channel into both stereo channels.
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("localcloud-long-" + random_hex(6));
    std::filesystem::create_directories(dir_);
    still_ = (dir_ / "still.mp4").string();
    auto still = run_process({ffmpeg_program(), "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                              "color=c=gray:s=64x36:r=5:d=360", "-f", "lavfi", "-i", "sine=f=300:r=22050:d=360",
                              "-filter_complex",
                              "[1:a]volume='if(between(t,200,210),1,0.05)':eval=frame,pan=stereo|c0=c0|c1=c0[a]",
                              "-map", "0:v", "-map", "[a]", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                              still_});
    ASSERT_TRUE(still && still->exit_code == 0) << (still ? still->err : still.error());
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  // The length is fixed at the still file's 360 s, and only the command and locale vary.
  static json plan_of(const std::string& command, const std::string& locale) {
    auto answer = Planner().plan({command, still_, 360, std::nullopt, locale, std::nullopt});
    if (auto* failure = std::get_if<PlanFailure>(&answer)) {
      ADD_FAILURE() << command << ": " << failure->message;
      return json::object();
    }
    return std::get<json>(answer);
  }

  static inline std::filesystem::path dir_;
  static inline std::string still_;
};

TEST_F(StillAndLongMedia, AStillShotAndATwoHourFileAreAnalysed) {
  auto still = analyse_media(still_);
  ASSERT_TRUE(still) << still.error();
  EXPECT_NEAR(still->duration_ms, 360000, 200);
  // 360 s divided by 0.1 s gives 3600 levels. The tolerance of 2 allows for the edges.
  EXPECT_NEAR(static_cast<double>(still->loudness_db.size()), 3600, 2);  // one level a tenth of a second
  // The pitch, window for window with the levels: the 300 Hz tone wherever it is loud enough to hear.
  ASSERT_NEAR(static_cast<double>(still->pitch_hz.size()), static_cast<double>(still->loudness_db.size()), 1);
  // Window 2050 covers 205 s, the middle of the loud part.
  EXPECT_NEAR(still->pitch_hz[2050], 300, 6);
  // value_or(0) makes a missing usual pitch fail the comparison instead of throwing.
  EXPECT_NEAR(usual_pitch(still.value()).value_or(0), 300, 6);

  // The file is 7200 s of 1 fps picture with a keyframe every 600 frames and uncompressed FLAC.
  // Both choices keep the file cheap to make and to analyse.
  const auto long_file = (dir_ / "long.mkv").string();
  auto made = run_process({ffmpeg_program(), "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                           "color=c=gray:s=32x18:r=1:d=7200", "-f", "lavfi", "-i", "sine=f=300:r=8000:d=7200", "-map",
                           "0:v", "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-g", "600", "-c:a", "flac",
                           "-compression_level", "0", long_file});
  ASSERT_TRUE(made && made->exit_code == 0);
  auto two_hours = analyse_media(long_file);
  ASSERT_TRUE(two_hours) << two_hours.error();
  EXPECT_NEAR(two_hours->duration_ms, 7200000, 1000);
  EXPECT_NEAR(static_cast<double>(two_hours->pitch_hz.size()), static_cast<double>(two_hours->loudness_db.size()), 1);
  // Removed here only if every assertion above passed. Otherwise TearDownTestSuite removes it with
  // the folder.
  std::filesystem::remove(long_file);
}

TEST_F(StillAndLongMedia, ARequestedLengthKeepsTheBestMomentsThatLongInEitherLanguage) {
  // "3:20–3:30" is 200–210 s, the loud part. The first Arabic command gives 30 in Arabic-Indic
  // digits. The second asks for half a minute. Both must produce the same reason.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"make a 30 second short", "en", "you asked for 30 s: 1 phrase kept — \u201C3:20–3:30\u201D"},
      // The time range is isolated left to right inside the Arabic text.
      {"اصنع مقطعًا مدته ٣٠ ثانية", "ar", "طلبت 30 ث: أُبقيت عبارة واحدة — «\u20663:20–3:30\u2069»"},
      {"نصف دقيقة مع زوم على أفضل لحظة", "ar", "طلبت 30 ث: أُبقيت عبارة واحدة — «\u20663:20–3:30\u2069»"},
  };
  for (const auto& [command, locale, loud_reason] : cases) {
    const json plan = plan_of(command, locale);
    // kept totals the length of all keeps. loud_part_kept becomes true if any keep spans 205000
    // ms, the middle of the loud part.
    double kept = 0;
    bool loud_part_kept = false;
    std::set<std::string> reasons;
    for (const auto& step : plan["steps"]) {
      // Every step, not only keeps, must carry a string reason.
      ASSERT_TRUE(step["reason"].is_string()) << command;
      reasons.insert(step["reason"].get<std::string>());
      if (step["type"] != "keep") continue;
      const double a = step["range"]["startMs"], b = step["range"]["endMs"];
      kept += b - a;
      loud_part_kept |= a <= 205000 && b >= 205000;
    }
    // Within 100 ms of the 30000 ms asked for.
    EXPECT_NEAR(kept, 30000, 100) << command;
    EXPECT_TRUE(loud_part_kept) << command;
    EXPECT_TRUE(reasons.count(loud_reason)) << command << " " << plan["steps"].dump();
  }
  // The best-moment zoom sits on the loud part, and says so.
  const json zoomed = plan_of("zoom on the best moment", "en");
  bool placed = false;
  // placed reflects the last zoom step seen. Its range must lie within one second either side of
  // 200–210 s.
  for (const auto& step : zoomed["steps"])
    if (step["type"] == "zoom")
      placed = step["range"]["startMs"] >= 199000 && step["range"]["endMs"] <= 211000 &&
               step["reason"] == "loudest phrase: \u201C3:20–3:30\u201D";
  EXPECT_TRUE(placed) << zoomed["steps"].dump();
}

}  // namespace
}  // namespace localcloud
