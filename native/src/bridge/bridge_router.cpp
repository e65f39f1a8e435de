/*
 * Routes page messages on the main thread. handle parses {key, cmd, args}, compares the key with
 * this run's invocation key in constant time, and looks the name up in the shell-operation table.
 * Granted operations run against the ShellPlatform, and refused ones get the ACL message. Unlisted
 * names from the window "main" go to the background dispatcher and then to the synchronous one.
 * EventListeners keeps page subscriptions for deliver. PendingEvents queues events from other
 * threads under a mutex, so that only one drain is scheduled at a time.
 */
#include "bridge/bridge_router.hpp"

#include <array>
#include <unordered_map>

namespace quarlo {
namespace {

// The shell operations the page may name. The window "main" may use the
// granted ones: the six the page uses (listening, the two file panels, the
// two drag-region window operations) and the event and panel operations the
// grant set names besides. The refused ones exist in the shell but change or
// create windows; naming them is answered with the ACL message.
const std::unordered_map<std::string_view, bool>& shell_operations() {
  // A function-local static, built once on first use. A name mapped to false is refused. A name
  // absent from the map counts as unknown and falls through to the program commands.
  static const std::unordered_map<std::string_view, bool> operations{
      // Events
      {"event.listen", true},
      {"event.unlisten", true},
      {"event.emit", true},
      {"event.emit_to", true},
      // Native dialogs
      {"dialog.open", true},
      {"dialog.save", true},
      {"dialog.message", true},
      // The two window changes behind the drag region
      {"window.start_dragging", true},
      {"window.toggle_maximize", true},
      // Window changes and creation: refused
      {"window.close", false},
      {"window.destroy", false},
      {"window.minimize", false},
      {"window.unminimize", false},
      {"window.maximize", false},
      {"window.unmaximize", false},
      {"window.show", false},
      {"window.hide", false},
      {"window.set_focus", false},
      {"window.set_title", false},
      {"window.set_size", false},
      {"window.set_min_size", false},
      {"window.set_max_size", false},
      {"window.set_position", false},
      {"window.set_fullscreen", false},
      {"window.set_always_on_top", false},
      {"window.set_decorations", false},
      {"window.set_resizable", false},
      {"window.set_icon", false},
      {"window.create", false},
      {"webview.create", false},
      {"webview.close", false},
      {"webview.navigate", false},
  };
  return operations;
}

std::string not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }
std::string not_allowed(std::string_view name) { return "Command " + std::string(name) + " not allowed by ACL"; }

// For example, ("event.listen", "args", "expected an object") gives "invalid args `args` for
// command `event.listen`: expected an object".
std::string invalid_args(std::string_view command, std::string_view key, std::string_view problem) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(problem);
}

// a is the offered key and b the expected one. The loop always runs over b's length and treats
// missing bytes of a as 0. A length mismatch starts difference at 1, so "ab" against "abc" fails.
bool keys_equal(std::string_view a, std::string_view b) {
  // Constant time over the expected key's length, so timing says nothing about a guess.
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < b.size(); ++i) {
    const unsigned char left = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    difference |= static_cast<unsigned char>(left ^ static_cast<unsigned char>(b[i]));
  }
  return difference == 0;
}

}  // namespace

// key and cmd must both be strings. A missing or null args becomes {}, and any other args value is
// kept as is, which is why handle checks it is an object before shell operations.
Result<BridgeMessage> parse_bridge_message(const Json& message) {
  if (!message.is_object()) return fail("malformed", "malformed bridge message");
  const auto key = message.find("key");
  const auto cmd = message.find("cmd");
  if (key == message.end() || !key->is_string() || cmd == message.end() || !cmd->is_string()) {
    return fail("malformed", "malformed bridge message");
  }
  BridgeMessage parsed{key->get<std::string>(), cmd->get<std::string>(), Json::object()};
  if (const auto args = message.find("args"); args != message.end() && !args->is_null()) parsed.args = *args;
  return parsed;
}

// A name marked true is still refused for any window other than "main".
ShellOperationAccess shell_operation_access(std::string_view window_label, std::string_view operation) {
  const auto& operations = shell_operations();
  const auto it = operations.find(operation);
  if (it == operations.end()) return ShellOperationAccess::unknown;
  // The one grant set names the window "main" and no other.
  return it->second && window_label == kMainWindowLabel ? ShellOperationAccess::granted : ShellOperationAccess::refused;
}

// Ids start at 1 and only increase, so a removed id is not handed out again.
std::uint32_t EventListeners::listen(const std::string& event, std::uint32_t handler) {
  const std::uint32_t id = next_id_++;
  by_id_.emplace(id, Listener{event, handler});
  return id;
}

bool EventListeners::unlisten(const std::string& event, std::uint32_t listener_id) {
  const auto it = by_id_.find(listener_id);
  // The event name must match the listener's own, so an id alone cannot remove another event's
  // listener.
  if (it == by_id_.end() || it->second.event != event) return false;
  by_id_.erase(it);
  return true;
}

// by_id_ is ordered by id, so deliveries follow subscription order.
std::vector<EventDelivery> EventListeners::deliveries(std::string_view event, const Json& payload) const {
  std::vector<EventDelivery> result;
  for (const auto& [id, listener] : by_id_) {
    if (listener.event != event) continue;
    result.push_back(EventDelivery{listener.handler, Json{{"event", event}, {"id", id}, {"payload", payload}}});
  }
  return result;
}

// Only the first push after a take_all returns true. Later pushes just append until the scheduled
// drain runs.
bool PendingEvents::push(std::string_view name, Json payload) {
  std::lock_guard lock(mutex_);
  queue_.push_back(Event{std::string(name), std::move(payload)});
  if (drain_scheduled_) return false;
  drain_scheduled_ = true;
  return true;
}

std::vector<PendingEvents::Event> PendingEvents::take_all() {
  std::lock_guard lock(mutex_);
  // The flag is cleared under the same lock that empties the queue. A push arriving afterwards
  // therefore schedules a new drain rather than being stranded.
  drain_scheduled_ = false;
  return std::exchange(queue_, {});
}

// platform is held by reference and must outlive the router.
BridgeRouter::BridgeRouter(std::string invocation_key, ShellPlatform& platform, CommandDispatcher dispatcher)
    : invocation_key_(std::move(invocation_key)), platform_(platform), dispatcher_(std::move(dispatcher)) {}

// The checks run in a fixed order: shape, key, shell table, window, background, dispatcher. An
// empty invocation key refuses every message, because the key test comes before any routing.
void BridgeRouter::handle(std::string_view window_label, const Json& raw_message, Reply reply) {
  auto message = parse_bridge_message(raw_message);
  if (!message) return reply(message.failure());
  // Only the application's own page has this run's key.
  if (invocation_key_.empty() || !keys_equal(message->key, invocation_key_)) {
    return reply(fail("refused", "invocation refused: it does not carry this run's invocation key"));
  }
  const std::string& name = message->cmd;
  switch (shell_operation_access(window_label, name)) {
    case ShellOperationAccess::refused:
      return reply(fail("not_allowed", not_allowed(name)));
    case ShellOperationAccess::granted: {
      if (!message->args.is_object()) return reply(fail("bad_args", invalid_args(name, "args", "expected an object")));
      // An empty result means run_shell_operation has moved reply into a dialog, so reply must not
      // be called here.
      if (auto result = run_shell_operation(name, message->args, reply)) reply(std::move(*result));
      return;
    }
    case ShellOperationAccess::unknown:
      break;
  }
  // Program commands run only for the window "main". Other windows reach only unknown-name
  // refusal.
  if (window_label != kMainWindowLabel) return reply(fail("not_allowed", not_allowed(name)));
  // When the background dispatcher returns true, it owns reply and answers later.
  if (background_ && background_(name, message->args, reply)) return;
  if (!dispatcher_) return reply(fail("unknown_command", not_found(name)));
  auto result = dispatcher_(name, message->args);
  // The dispatcher's nullopt means the name is not a command, which is reported the same way as
  // having no dispatcher.
  if (!result) return reply(fail("unknown_command", not_found(name)));
  reply(std::move(*result));
}

void BridgeRouter::deliver(std::string_view event, const Json& payload) {
  auto deliveries = listeners_.deliveries(event, payload);
  // The platform is not called when no listener has subscribed to the event.
  if (!deliveries.empty()) platform_.deliver_events(deliveries);
}

// reply is taken by reference so that the dialog branches can move it to the platform. After that
// move, the caller's copy is empty.
std::optional<Result<Json>> BridgeRouter::run_shell_operation(const std::string& name, const Json& args,
                                                              Reply& reply) {
  if (name == "event.listen") {
    auto event = decode_string_arg(name, args, "event");
    if (!event) return fail("bad_args", event.error());
    auto handler = decode_u32_arg(name, args, "handler");
    if (!handler) return fail("bad_args", handler.error());
    // The only target the page uses is {kind: "Any"}; one window, so every target reaches it.
    return Json(listeners_.listen(*event, *handler));
  }
  if (name == "event.unlisten") {
    auto event = decode_string_arg(name, args, "event");
    if (!event) return fail("bad_args", event.error());
    auto listener_id = decode_u32_arg(name, args, "eventId");
    if (!listener_id) return fail("bad_args", listener_id.error());
    listeners_.unlisten(*event, *listener_id);  // unlistening twice is harmless
    return Json(nullptr);
  }
  if (name == "event.emit" || name == "event.emit_to") {
    auto event = decode_string_arg(name, args, "event");
    if (!event) return fail("bad_args", event.error());
    // A missing payload is delivered as null. emit_to is handled like emit, since every target
    // reaches the one window.
    const auto payload = args.find("payload");
    deliver(*event, payload == args.end() ? Json(nullptr) : *payload);
    return Json(nullptr);
  }
  if (name == "dialog.open") {
    auto options = decode_open_dialog_options(name, args);
    if (!options) return fail("bad_args", options.error());
    platform_.show_open_dialog(*options, std::move(reply));
    return std::nullopt;
  }
  if (name == "dialog.save") {
    auto options = decode_save_dialog_options(name, args);
    if (!options) return fail("bad_args", options.error());
    platform_.show_save_dialog(*options, std::move(reply));
    return std::nullopt;
  }
  if (name == "dialog.message") {
    auto options = decode_message_dialog_options(name, args);
    if (!options) return fail("bad_args", options.error());
    platform_.show_message_dialog(*options, std::move(reply));
    return std::nullopt;
  }
  if (name == "window.start_dragging") return platform_.start_dragging();
  if (name == "window.toggle_maximize") return platform_.toggle_maximize();
  // Reached only by a name that the table grants but that has no branch above.
  return fail("unknown_command", not_found(name));  // granted in the table but not built: a programming error
}

}  // namespace quarlo
