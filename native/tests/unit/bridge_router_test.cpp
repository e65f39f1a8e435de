// Routing of page messages: key check, grants, shell operations vs commands, listeners.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "bridge/bridge_router.hpp"

using quarlo::BridgeRouter;
using quarlo::Json;
using quarlo::Result;

namespace {

// A ShellPlatform that records each operation in calls and keeps the options of the last open or
// save dialog. It holds that dialog's reply for the test to answer later, answers message dialogs
// at once with null, and collects delivered events.
class RecordingPlatform : public quarlo::ShellPlatform {
 public:
  std::vector<std::string> calls;
  std::vector<quarlo::EventDelivery> delivered;
  // Calling this stands in for the user closing the dialog panel.
  quarlo::Reply pending_dialog;
  quarlo::OpenDialogOptions last_open;
  quarlo::SaveDialogOptions last_save;

  void show_open_dialog(const quarlo::OpenDialogOptions& options, quarlo::Reply reply) override {
    calls.push_back("open");
    last_open = options;
    pending_dialog = std::move(reply);
  }
  void show_save_dialog(const quarlo::SaveDialogOptions& options, quarlo::Reply reply) override {
    calls.push_back("save");
    last_save = options;
    pending_dialog = std::move(reply);
  }
  void show_message_dialog(const quarlo::MessageDialogOptions&, quarlo::Reply reply) override {
    calls.push_back("message");
    reply(Json(nullptr));
  }
  Result<Json> start_dragging() override {
    calls.push_back("drag");
    return Json(nullptr);
  }
  Result<Json> toggle_maximize() override {
    calls.push_back("maximize");
    return Json(nullptr);
  }
  void deliver_events(const std::vector<quarlo::EventDelivery>& deliveries) override {
    delivered.insert(delivered.end(), deliveries.begin(), deliveries.end());
  }
};

// The outcome of one call. code holds error_code only when the call failed.
struct Answer {
  bool answered = false;
  bool ok = false;
  Json value;
  std::string error;
  std::string code;
};

class BridgeRouterTest : public ::testing::Test {
 protected:
  // The key every valid message must carry; the tests also send near-misses of it.
  static constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
  RecordingPlatform platform;
  std::vector<std::string> commands_run;
  // The synchronous dispatcher knows only import_media and returns nullopt for any other name. It
  // records each run so tests can prove a command did or did not reach it.
  BridgeRouter router{kKey, platform, [this](std::string_view name, const Json& args) -> std::optional<Result<Json>> {
                        if (name != "import_media") return std::nullopt;
                        commands_run.push_back(std::string(name) + " " + args.dump());
                        // A missing path gives a failure whose text the router must pass on
                        // unchanged.
                        if (!args.contains("path")) return Result<Json>(quarlo::fail("missing path"));
                        return Result<Json>(Json("probe text"));
                      }};

  // The reply may run after call() returns (dialogs answer when the panel
  // closes), so the answer it fills lives on the heap, shared with the caller.
  std::shared_ptr<const Answer> call(const std::string& cmd, Json args = Json::object(), std::string key = kKey,
                                     std::string label = "main") {
    auto answer = std::make_shared<Answer>();
    // A message is an object with key, cmd and args, handled under the given window label.
    router.handle(label, Json{{"key", key}, {"cmd", cmd}, {"args", std::move(args)}}, [answer](Result<Json> result) {
      EXPECT_FALSE(answer->answered) << "answered twice";
      answer->answered = true;
      answer->ok = result.ok();
      if (result.ok()) {
        answer->value = result.value();
      } else {
        answer->error = result.error();
        answer->code = result.error_code();
      }
    });
    return answer;
  }
};

TEST_F(BridgeRouterTest, RefusesMessagesWithoutThisRunsKey) {
  // Empty, wrong, one letter's case changed and one character too long are all refused with code
  // refused. The key must match exactly.
  for (const std::string key : {"", "wrong", "0123456789abcdef0123456789abcdeF", "0123456789abcdef0123456789abcdef0"}) {
    SCOPED_TRACE(key);
    const auto answer = call("import_media", {{"path", "/a.mp4"}}, key);
    EXPECT_TRUE(answer->answered);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->code, "refused");
  }
  // A message that is not an object is still answered with a failure, not dropped, and reaches
  // neither dispatcher nor platform.
  Answer malformed;
  router.handle("main", Json::array({1, 2}), [&](Result<Json> r) { malformed.answered = true; malformed.ok = r.ok(); });
  EXPECT_TRUE(malformed.answered);
  EXPECT_FALSE(malformed.ok);
  EXPECT_TRUE(commands_run.empty());
  EXPECT_TRUE(platform.calls.empty());
}

// Success and failure both come back as the dispatcher returned them, and each call runs it once.
TEST_F(BridgeRouterTest, CommandsGoToTheDispatcherWithTheirAnswersUnchanged) {
  auto answer = call("import_media", {{"path", "/a.mp4"}});
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->value, "probe text");
  answer = call("import_media");
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->error, "missing path");
  EXPECT_EQ(commands_run.size(), 2u);
}

// The background dispatcher claims import_media by taking the reply and returning true. The router
// must then not run the synchronous dispatcher as well, and the answer arrives only when the held
// reply is called.
TEST_F(BridgeRouterTest, ABackgroundCommandIsAnsweredLaterAndOnlyOnce) {
  quarlo::Reply held;
  router.set_background_dispatcher([&](std::string_view name, const Json&, quarlo::Reply& reply) {
    if (name != "import_media") return false;
    held = std::move(reply);
    return true;
  });
  Answer answer;
  router.handle("main", Json{{"key", kKey}, {"cmd", "import_media"}, {"args", {{"path", "/a.mp4"}}}},
                [&](Result<Json> result) {
                  EXPECT_FALSE(answer.answered) << "answered twice";
                  answer.answered = true;
                  answer.ok = result.ok();
                });
  EXPECT_FALSE(answer.answered);
  EXPECT_TRUE(commands_run.empty()) << "the synchronous dispatcher ran it too";
  held(Result<Json>(Json("done later")));
  EXPECT_TRUE(answer.answered && answer.ok);
  // A refused invocation never reaches the background.
  EXPECT_FALSE(call("import_media", {{"path", "/a.mp4"}}, "wrong")->ok);
}

// Unknown names, including plugin-style ones, get "not found". Window and webview operations other
// than dragging and maximizing get "not allowed by ACL". A label other than main is refused even
// dragging and import_media.
TEST_F(BridgeRouterTest, RejectionTexts) {
  const struct {
    const char* cmd;
    const char* label;
    const char* error;
  } cases[] = {
      {"no_such_command", "main", "Command no_such_command not found"},
      {"plugin:anything|else", "main", "Command plugin:anything|else not found"},
      {"window.close", "main", "Command window.close not allowed by ACL"},
      {"window.set_size", "main", "Command window.set_size not allowed by ACL"},
      {"window.set_position", "main", "Command window.set_position not allowed by ACL"},
      {"window.create", "main", "Command window.create not allowed by ACL"},
      {"webview.create", "main", "Command webview.create not allowed by ACL"},
      // Read-only window queries are not built: nothing asks for them.
      {"window.inner_size", "main", "Command window.inner_size not found"},
      {"window.start_dragging", "other", "Command window.start_dragging not allowed by ACL"},
      {"import_media", "other", "Command import_media not allowed by ACL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    const auto answer = call(c.cmd, {{"path", "/a.mp4"}}, kKey, c.label);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->error, c.error);
    // The page decides by the code beside the text.
    EXPECT_EQ(answer->code, std::string_view(c.error).ends_with("ACL") ? "not_allowed" : "unknown_command");
  }
  // No rejected call reached the dispatcher or the platform.
  EXPECT_TRUE(commands_run.empty());
  EXPECT_TRUE(platform.calls.empty());
}

// Granted operations reach the platform once each, in call order.
TEST_F(BridgeRouterTest, GrantedWindowOperationsReachThePlatform) {
  EXPECT_TRUE(call("window.start_dragging")->ok);
  EXPECT_TRUE(call("window.toggle_maximize")->ok);
  EXPECT_EQ(platform.calls, (std::vector<std::string>{"drag", "maximize"}));
}

// dialog.open returns unanswered with its filters decoded into the options. The answer comes only
// when the stored reply is called, and a null answer (cancel) still counts as success.
TEST_F(BridgeRouterTest, DialogsAnswerWhenThePanelCloses) {
  const auto opened = call("dialog.open", {{"multiple", false},
                                           {"filters", {{{"name", "Video"}, {"extensions", {"mp4", "mov"}}}}}});
  EXPECT_FALSE(opened->answered);
  ASSERT_EQ(platform.last_open.filters.size(), 1u);
  EXPECT_EQ(platform.last_open.filters[0].name, "Video");
  EXPECT_EQ(platform.last_open.filters[0].extensions, (std::vector<std::string>{"mp4", "mov"}));
  platform.pending_dialog(Json(nullptr));  // cancel is an answer, not an error
  EXPECT_TRUE(opened->answered && opened->ok);
  EXPECT_EQ(opened->value, nullptr);

  const auto saved = call("dialog.save", {{"defaultPath", "quarlo-export.mp4"},
                                          {"filters", {{{"name", "Video"}, {"extensions", {"mp4"}}}}}});
  EXPECT_FALSE(saved->answered);
  EXPECT_EQ(platform.last_save.default_path, "quarlo-export.mp4");
  ASSERT_EQ(platform.last_save.filters.size(), 1u);
  EXPECT_EQ(platform.last_save.filters[0].extensions, (std::vector<std::string>{"mp4"}));
  platform.pending_dialog(Json("/home/u/out.mp4"));
  EXPECT_TRUE(saved->answered && saved->ok);
  EXPECT_EQ(saved->value, "/home/u/out.mp4");
  EXPECT_EQ(platform.calls, (std::vector<std::string>{"open", "save"}));
}

// Each bad argument is rejected with a text naming the argument, the command and the expected
// type. handler must fit in u32, so -1 and 4294967296 (2^32) fail, and eventId must be an integer.
TEST_F(BridgeRouterTest, MalformedShellOperationsGetTheArgumentDecodersTexts) {
  const struct {
    const char* cmd;
    Json args;
    const char* error;
  } bad[] = {
      {"dialog.open", {{"multiple", "no"}},
       "invalid args `multiple` for command `dialog.open`: invalid type: string \"no\", expected a boolean"},
      {"dialog.open", {{"filters", {{{"name", "Video"}}}}},
       "invalid args `extensions` for command `dialog.open`: command dialog.open missing required key extensions"},
      {"dialog.save", {{"filters", {{{"name", "Video"}, {"extensions", {"mp4", 4}}}}}},
       "invalid args `extensions` for command `dialog.save`: invalid type: integer `4`, expected a string"},
      {"dialog.save", {{"filters", "mp4"}},
       "invalid args `filters` for command `dialog.save`: invalid type: string \"mp4\", expected a sequence"},
      {"dialog.save", {{"defaultPath", 3}},
       "invalid args `defaultPath` for command `dialog.save`: invalid type: integer `3`, expected a string"},
      {"event.listen", {{"event", "render-done"}},
       "invalid args `handler` for command `event.listen`: command event.listen missing required key handler"},
      {"event.listen", {{"event", "render-done"}, {"handler", -1}},
       "invalid args `handler` for command `event.listen`: invalid value: integer `-1`, expected u32"},
      {"event.listen", {{"event", "render-done"}, {"handler", 4294967296}},
       "invalid args `handler` for command `event.listen`: invalid value: integer `4294967296`, expected u32"},
      {"event.unlisten", {{"event", "render-done"}, {"eventId", 1.5}},
       "invalid args `eventId` for command `event.unlisten`: invalid type: floating point `1.5`, expected u32"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.args.dump());
    const auto rejected = call(c.cmd, c.args);
    EXPECT_TRUE(rejected->answered);
    EXPECT_EQ(rejected->error, c.error);
  }
  EXPECT_TRUE(platform.calls.empty());  // no panel opens for a malformed call
}

// Each listen returns an id, distinct even for listeners of the same event. deliver sends one
// EventDelivery per listener of that name, in listen order, carrying event, id and payload.
TEST_F(BridgeRouterTest, EventsReachEveryListenerOfTheirNameUntilUnlistened) {
  const auto progress_a = call("event.listen", {{"event", "render-progress"}, {"target", {{"kind", "Any"}}}, {"handler", 11}});
  const auto progress_b = call("event.listen", {{"event", "render-progress"}, {"target", {{"kind", "Any"}}}, {"handler", 22}});
  const auto done = call("event.listen", {{"event", "render-done"}, {"target", {{"kind", "Any"}}}, {"handler", 33}});
  ASSERT_TRUE(progress_a->ok && progress_b->ok && done->ok);
  EXPECT_NE(progress_a->value, progress_b->value);

  router.deliver("render-progress", 40);
  ASSERT_EQ(platform.delivered.size(), 2u);
  EXPECT_EQ(platform.delivered[0].handler, 11u);
  EXPECT_EQ(platform.delivered[0].message,
            (Json{{"event", "render-progress"}, {"id", progress_a->value}, {"payload", 40}}));
  EXPECT_EQ(platform.delivered[1].handler, 22u);

  // Unlistening under the wrong event name changes nothing.
  EXPECT_TRUE(call("event.unlisten", {{"event", "render-done"}, {"eventId", progress_a->value}})->ok);
  // This removes only handler 11, so handlers 22 and 33 still receive their events.
  EXPECT_TRUE(call("event.unlisten", {{"event", "render-progress"}, {"eventId", progress_a->value}})->ok);
  platform.delivered.clear();
  router.deliver("render-progress", 41);
  router.deliver("render-done", nullptr);
  router.deliver("render-error", "boom");  // nobody listens
  ASSERT_EQ(platform.delivered.size(), 2u);
  EXPECT_EQ(platform.delivered[0].handler, 22u);
  EXPECT_EQ(platform.delivered[1].handler, 33u);

  platform.delivered.clear();
  // event.emit from the page uses the same delivery, so it reaches only the render-done listener,
  // handler 33.
  EXPECT_TRUE(call("event.emit", {{"event", "render-done"}, {"payload", "from page"}})->ok);
  ASSERT_EQ(platform.delivered.size(), 1u);
  EXPECT_EQ(platform.delivered[0].message["payload"], "from page");
}

// Four threads push 2000 events each while this thread drains. Each thread's events must arrive in
// sequence with no gap, and push asks for a drain only when none is pending.
TEST(PendingEvents, OneDrainAtATimeKeepsEveryEmitterInOrder) {
  quarlo::PendingEvents pending;
  constexpr int kThreads = 4, kPerThread = 2000;
  std::atomic<int> drains_requested = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // A true from push means the caller should schedule a drain.
        if (pending.push("render-progress", Json{{"thread", t}, {"seq", i}})) ++drains_requested;
      }
    });
  }
  std::vector<int> last_seen(kThreads, -1);
  int received = 0;
  int drains = 0;
  // Polls until all 8000 events have arrived; take_all empties the queue and clears the pending
  // drain.
  while (received < kThreads * kPerThread) {
    auto batch = pending.take_all();
    if (!batch.empty()) ++drains;
    for (const auto& event : batch) {
      const int thread = event.payload["thread"], seq = event.payload["seq"];
      // seq must be exactly one past the last seen from that thread: nothing lost, repeated or
      // reordered within a thread.
      EXPECT_EQ(seq, last_seen[thread] + 1);
      last_seen[thread] = seq;
      ++received;
    }
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(pending.take_all().empty());
  // A drain is requested only when none is pending: never more than the drains that happened plus one.
  EXPECT_LE(drains_requested.load(), drains + 1);
  // After the final empty drain, the first push asks for a drain; the second, with one already
  // pending, does not.
  EXPECT_TRUE(pending.push("x", nullptr));
  EXPECT_FALSE(pending.push("y", nullptr));
}

}  // namespace
