// Argument decoding of the command table: which calls are accepted, and the
// exact text of the first argument error.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "bridge/command_registry.hpp"
#include "protocol/args.hpp"

namespace quarlo {
namespace {

// Each row is one refused call: the command name, the raw JSON text of its arguments, and the
// exact error expected.
struct RejectedCall {
  const char* command;
  const char* args;  // JSON text; "" stands for no argument object at all
  const char* error;
};

// Empty text gives a default Json, which stands for a call sent with no argument object. The rows
// expect that call to fail with the same missing-key error as {}.
Json parse_args(const char* text) { return *text == '\0' ? Json() : Json::parse(text); }

class RejectedCalls : public testing::TestWithParam<RejectedCall> {};

// Every row names a known command, so the optional must be set, and the result must carry exactly
// the row's error text.
TEST_P(RejectedCalls, FailWithTheFirstBadKeyInTableOrder) {
  const RejectedCall& call = GetParam();
  const auto decoded = decode_command_args(call.command, parse_args(call.args));
  ASSERT_TRUE(decoded.has_value());
  ASSERT_FALSE(decoded->ok());
  EXPECT_EQ(decoded->error(), call.error);
}

// Each message is built as "invalid args `key` for command `name`: " followed by a detail. The
// rows show that an array, a bare string or a wrongly cased key counts as missing the key. totalMs
// must be a u64: whole floats such as 12300.0, negatives, strings, null and 2^64 (read as a float)
// are all refused. Paths must be absolute and free of NUL, and the last render argument is the
// output path.
INSTANTIATE_TEST_SUITE_P(
    EveryCommand, RejectedCalls,
    testing::Values(
        RejectedCall{"import_media", "",
                     "invalid args `path` for command `import_media`: command import_media missing required key path"},
        RejectedCall{"import_media", "{}",
                     "invalid args `path` for command `import_media`: command import_media missing required key path"},
        RejectedCall{"import_media", R"({"path":null})",
                     "invalid args `path` for command `import_media`: invalid type: null, expected a string"},
        RejectedCall{"import_media", R"({"path":7})",
                     "invalid args `path` for command `import_media`: invalid type: integer `7`, expected a string"},
        RejectedCall{"import_media", "[\"a.mp4\"]",
                     "invalid args `path` for command `import_media`: command import_media missing required key path"},
        RejectedCall{"import_media", "\"a.mp4\"",
                     "invalid args `path` for command `import_media`: command import_media missing required key path"},
        RejectedCall{"analyze_media", R"({"path":true})",
                     "invalid args `path` for command `analyze_media`: invalid type: boolean `true`, expected a string"},
        RejectedCall{"extract_audio", R"({"path":["a"]})",
                     "invalid args `path` for command `extract_audio`: invalid type: sequence, expected a string"},
        RejectedCall{"read_and_delete_temp_audio", R"({"path":{}})",
                     "invalid args `path` for command `read_and_delete_temp_audio`: invalid type: map, expected a "
                     "string"},
        RejectedCall{"read_and_delete_temp_audio", R"({"Path":"x"})",
                     "invalid args `path` for command `read_and_delete_temp_audio`: command "
                     "read_and_delete_temp_audio missing required key path"},
        // run_plan: keys are checked in the order args, totalMs, assPath, assContent.
        RejectedCall{"run_plan", "",
                     "invalid args `args` for command `run_plan`: command run_plan missing required key args"},
        RejectedCall{"run_plan", R"({"totalMs":"x"})",
                     "invalid args `args` for command `run_plan`: command run_plan missing required key args"},
        RejectedCall{"run_plan", R"({"args":"-i a.mp4","totalMs":1})",
                     "invalid args `args` for command `run_plan`: invalid type: string \"-i a.mp4\", expected a "
                     "sequence"},
        RejectedCall{"run_plan", R"({"args":["-i",1.5],"totalMs":1})",
                     "invalid args `args` for command `run_plan`: invalid type: floating point `1.5`, expected a "
                     "string"},
        RejectedCall{"run_plan", R"({"args":[]})",
                     "invalid args `totalMs` for command `run_plan`: command run_plan missing required key totalMs"},
        RejectedCall{"run_plan", R"({"args":[],"totalMs":12300.5})",
                     "invalid args `totalMs` for command `run_plan`: invalid type: floating point `12300.5`, expected "
                     "u64"},
        RejectedCall{"run_plan", R"({"args":[],"totalMs":12300.0})",
                     "invalid args `totalMs` for command `run_plan`: invalid type: floating point `12300.0`, expected "
                     "u64"},
        RejectedCall{"run_plan", R"({"args":[],"totalMs":-1})",
                     "invalid args `totalMs` for command `run_plan`: invalid value: integer `-1`, expected u64"},
        RejectedCall{"run_plan", R"({"args":[],"totalMs":"1"})",
                     "invalid args `totalMs` for command `run_plan`: invalid type: string \"1\", expected u64"},
        RejectedCall{"run_plan", R"({"args":[],"totalMs":18446744073709551616})",
                     "invalid args `totalMs` for command `run_plan`: invalid type: floating point "
                     "`1.8446744073709552e19`, expected u64"},
        RejectedCall{"run_plan", R"({"args":[],"totalMs":null})",
                     "invalid args `totalMs` for command `run_plan`: invalid type: null, expected u64"},
        RejectedCall{"run_plan", R"({"args":[],"totalMs":1,"assPath":3})",
                     "invalid args `assPath` for command `run_plan`: invalid type: integer `3`, expected a string"},
        RejectedCall{"export_file", R"({"args":[],"totalMs":1,"assPath":"a.ass","assContent":false})",
                     "invalid args `assContent` for command `export_file`: invalid type: boolean `false`, expected a "
                     "string"},
        RejectedCall{"export_file", R"({"args":[],"totalMs":-0.5})",
                     "invalid args `totalMs` for command `export_file`: invalid type: floating point `-0.5`, expected "
                     "u64"},
        // Paths that FFmpeg would read as an option, a protocol or a shorter name.
        RejectedCall{"import_media", R"({"path":"-version"})",
                     "invalid args `path` for command `import_media`: expected an absolute file path, found "
                     "\"-version\""},
        RejectedCall{"analyze_media", R"({"path":"http://127.0.0.1/a.mp4"})",
                     "invalid args `path` for command `analyze_media`: expected an absolute file path, found "
                     "\"http://127.0.0.1/a.mp4\""},
        RejectedCall{"extract_audio", R"({"path":"concat:/a.mp4|/b.mp4"})",
                     "invalid args `path` for command `extract_audio`: expected an absolute file path, found "
                     "\"concat:/a.mp4|/b.mp4\""},
        RejectedCall{"read_and_delete_temp_audio", R"({"path":""})",
                     "invalid args `path` for command `read_and_delete_temp_audio`: expected an absolute file path, "
                     "found \"\""},
        RejectedCall{"import_media", R"({"path":"/videos/a.mp4\u0000.txt"})",
                     "invalid args `path` for command `import_media`: a file path may not contain a NUL character"},
        RejectedCall{"media_waveform", R"({"path":"/a.mp4","buckets":10,"toMs":-5})",
                     "invalid args `toMs` for command `media_waveform`: invalid value: integer `-5`, expected u64"},
        RejectedCall{"media_waveform", R"({"path":"clip.mp4","buckets":10})",
                     "invalid args `path` for command `media_waveform`: expected an absolute file path, found "
                     "\"clip.mp4\""},
        // The render's output is its last argument; progress is the runner's.
        RejectedCall{"run_plan", R"({"args":["-i","/a.mp4","out.mp4"],"totalMs":1})",
                     "invalid args `args` for command `run_plan`: the last argument is the output: expected an "
                     "absolute file path, found \"out.mp4\""},
        RejectedCall{"run_plan", R"({"args":["-i","/a.mp4","-version"],"totalMs":1})",
                     "invalid args `args` for command `run_plan`: the last argument is the output: expected an "
                     "absolute file path, found \"-version\""},
        RejectedCall{"export_file", R"({"args":[],"totalMs":1})",
                     "invalid args `args` for command `export_file`: expected the output file as the last argument, "
                     "found none"},
        RejectedCall{"run_plan", R"({"args":["-progress","/tmp/p.txt","/v/o.mp4"],"totalMs":1})",
                     "invalid args `args` for command `run_plan`: the runner reads progress from pipe:1, found "
                     "-progress /tmp/p.txt"},
        RejectedCall{"run_plan", R"({"args":["/v/o.mp4"],"totalMs":1,"assPath":"o.ass","assContent":"x"})",
                     "invalid args `assPath` for command `run_plan`: expected an absolute file path, found "
                     "\"o.ass\""},
        // The graded variant: all three lists, writing the same output.
        RejectedCall{"run_plan",
                     R"({"args":["/v/o.mp4"],"totalMs":1,"stagedArgs":["/v/p.mp4"],"stageDecoder":[],"stageArgs":[]})",
                     "invalid args `stagedArgs` for command `run_plan`: the output must be the one of args"}));

TEST(CommandArgs, AcceptedCallsCarryTheDecodedValues) {
  // The unknown key "extra" is ignored rather than refused, and the escaped quotes reach the path
  // as plain characters.
  const auto path = decode_command_args("import_media", Json::parse(R"({"path":"/dir/clip \"1\".mov","extra":1})"));
  ASSERT_TRUE(path && path->ok());
  EXPECT_EQ(std::get<PathArgs>(path->value()).path, "/dir/clip \"1\".mov");

  // export_file decodes to the same RenderArgs as run_plan. The relative input "in.mp4" is
  // accepted, because only the last argument, the output, must be an absolute path.
  const auto full = decode_command_args(
      "export_file",
      Json::parse(R"({"args":["-i","in.mp4","/v/out.mp4"],"totalMs":12300,"assPath":"/v/o.ass","assContent":"[Script]"})"));
  ASSERT_TRUE(full && full->ok());
  const auto& render = std::get<RenderArgs>(full->value());
  EXPECT_EQ(render.args, (std::vector<std::string>{"-i", "in.mp4", "/v/out.mp4"}));
  EXPECT_EQ(render.total_ms, 12300u);
  EXPECT_EQ(render.ass_path, "/v/o.ass");
  EXPECT_EQ(render.ass_content, "[Script]");

  // Optional keys may be absent or null, independently of each other.
  const auto bare = decode_command_args("run_plan", Json::parse(R"({"args":["-f","null","-"],"totalMs":0,"assContent":null})"));
  ASSERT_TRUE(bare && bare->ok());
  EXPECT_FALSE(std::get<RenderArgs>(bare->value()).ass_path.has_value());
  EXPECT_FALSE(std::get<RenderArgs>(bare->value()).ass_content.has_value());

  // 18446744073709551615 is 2^64 − 1, the largest u64, and it decodes exactly. One more than that
  // is refused as a floating point in the rows above.
  const auto largest = decode_command_args("run_plan", Json::parse(R"({"args":["-"],"totalMs":18446744073709551615})"));
  ASSERT_TRUE(largest && largest->ok());
  EXPECT_EQ(std::get<RenderArgs>(largest->value()).total_ms, 18446744073709551615u);

  // A span appears once a bound is given, and each bound inside it stays optional. A null toMs
  // leaves the end open, and with neither key the span itself is absent.
  const auto stretch =
      decode_command_args("media_waveform", Json::parse(R"({"path":"/a.mp4","buckets":10,"fromMs":1500,"toMs":2500})"));
  ASSERT_TRUE(stretch && stretch->ok());
  const auto& waveform = std::get<WaveformArgs>(stretch->value());
  ASSERT_TRUE(waveform.span.has_value());
  EXPECT_EQ(waveform.span->from_ms, std::optional<std::uint64_t>(1500));
  EXPECT_EQ(waveform.span->to_ms, std::optional<std::uint64_t>(2500));
  const auto tail = decode_command_args("media_thumbnails", Json::parse(R"({"path":"/a.mp4","count":2,"height":90,"fromMs":7000,"toMs":null})"));
  ASSERT_TRUE(tail && tail->ok());
  const auto& tail_span = std::get<ThumbnailArgs>(tail->value()).span;
  ASSERT_TRUE(tail_span.has_value());
  EXPECT_EQ(tail_span->from_ms, std::optional<std::uint64_t>(7000));
  EXPECT_FALSE(tail_span->to_ms.has_value());
  const auto whole = decode_command_args("media_thumbnails", Json::parse(R"({"path":"/a.mp4","count":2,"height":90})"));
  ASSERT_TRUE(whole && whole->ok());
  EXPECT_FALSE(std::get<ThumbnailArgs>(whole->value()).span.has_value());

  // Commands without arguments decode to NoArgs whatever they are sent: no object, an empty
  // object, or an object with unrelated keys.
  for (const char* command : {"cancel_render", "render_progress", "render_log", "import_log", "subtitle_temp_path"}) {
    for (const Json& args : {Json(), Json::object(), Json::parse(R"({"ignored":1})")}) {
      const auto none = decode_command_args(command, args);
      ASSERT_TRUE(none && none->ok()) << command << " " << args;
      EXPECT_TRUE(std::holds_alternative<NoArgs>(none->value()));
    }
  }
}

// Names must match exactly: a different case, a hyphen in place of an underscore, or a trailing
// space makes a name unknown. For such a name decode_command_args returns an empty optional, not
// an error.
TEST(CommandArgs, OnlyTheTableCommandsAreKnown) {
  for (const char* name : {"import_media", "analyze_media", "extract_audio", "read_and_delete_temp_audio", "run_plan",
                           "export_file", "cancel_render", "render_progress", "render_log", "import_log",
                           "subtitle_temp_path"}) {
    EXPECT_TRUE(is_command(name)) << name;
  }
  for (const char* name : {"", "Import_media", "import-media", "import_media ", "render-progress"}) {
    EXPECT_FALSE(is_command(name)) << name;
    EXPECT_FALSE(decode_command_args(name, Json::object()).has_value()) << name;
  }
}

TEST(CommandArgs, DescribesValuesTheWayTheDecoderQuotesThem) {
  const struct {
    Json value;
    const char* text;
  } cases[] = {
      {Json(nullptr), "null"},
      {Json(false), "boolean `false`"},
      {Json(0u), "integer `0`"},
      {Json(-9223372036854775807LL - 1), "integer `-9223372036854775808`"},
      {Json(0.0), "floating point `0.0`"},
      {Json(-0.0), "floating point `-0.0`"},
      {Json(0.1), "floating point `0.1`"},
      {Json(0.0001), "floating point `0.0001`"},
      {Json(1e-7), "floating point `1e-7`"},
      {Json(1.5e-7), "floating point `1.5e-7`"},
      {Json(1e15), "floating point `1000000000000000.0`"},
      {Json(1e16), "floating point `1e16`"},
      {Json(123456.789), "floating point `123456.789`"},
      {Json("tab\there \"q\" back\\slash\nnew"), R"(string "tab\there \"q\" back\\slash\nnew")"},
      {Json(std::string("nul\0bell\x07", 9)), R"(string "nul\0bell\u{7}")"},
      {Json("ملف.mp4"), "string \"ملف.mp4\""},
      {Json::array(), "sequence"},
      {Json::object(), "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_json_value(c.value), c.text) << c.value.dump();
}

// CountingSink counts emitted events. Zero events and no child pid afterwards show that the body
// never ran for a call whose arguments failed to decode.
TEST(CommandArgs, ArgumentErrorsRunNoBody) {
  // A malformed render call must not reach the body, whatever the body does.
  class CountingSink final : public EventSink {
   public:
    int events = 0;
    void emit(std::string_view, const Json&) override { ++events; }
  } sink;
  RenderState state;
  CommandContext context{state, sink};
  // Both keys are wrong here: "-version" is no absolute output, and totalMs is a fraction. The
  // error names totalMs, so every key's type is decoded before the output-path check on args.
  const auto result = run_command(context, "run_plan", Json::parse(R"({"args":["-version"],"totalMs":12300.5})"));
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().rfind("invalid args `totalMs` for command `run_plan`: ", 0), 0u);
  EXPECT_EQ(sink.events, 0);
  EXPECT_FALSE(state.child_pid().has_value());

  // An unknown command yields no result at all rather than an error, even when it is sent a null
  // argument.
  EXPECT_FALSE(run_command(context, "open_window", Json()).has_value());
}

}  // namespace
}  // namespace quarlo
