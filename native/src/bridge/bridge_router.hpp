#pragma once
// The toolkit-free half of the page bridge: reading a page message, checking
// the run's invocation key, the grants of the window "main", routing shell
// operations to the platform and everything else to the command dispatcher,
// and the registry of page event listeners.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/events.hpp"
#include "base/result.hpp"
#include "protocol/args.hpp"

namespace quarlo {

inline constexpr std::string_view kMainWindowLabel = "main";

// One page message: {key, cmd, args}.
struct BridgeMessage {
  std::string key;
  std::string cmd;
  Json args;  // an object; {} when the page sent none
};

Result<BridgeMessage> parse_bridge_message(const Json& message);

// Shell operations the page can name, and whether the window "main" may use them.
enum class ShellOperationAccess { unknown, granted, refused };
ShellOperationAccess shell_operation_access(std::string_view window_label, std::string_view operation);

// An event message for one page listener: `handler` is the page callback id,
// `message` is {event, id, payload}.
struct EventDelivery {
  std::uint32_t handler = 0;
  Json message;
};

using Reply = std::function<void(Result<Json>)>;

// What the window toolkit does for the bridge. Called on the main thread.
class ShellPlatform {
 public:
  virtual ~ShellPlatform() = default;
  // Dialogs answer later, through `reply`, with a path, a list of paths or null.
  // The option types live with the argument decoder (protocol/args.hpp).
  virtual void show_open_dialog(const OpenDialogOptions& options, Reply reply) = 0;
  virtual void show_save_dialog(const SaveDialogOptions& options, Reply reply) = 0;
  virtual void show_message_dialog(const MessageDialogOptions& options, Reply reply) = 0;
  virtual Result<Json> start_dragging() = 0;
  virtual Result<Json> toggle_maximize() = 0;
  virtual void deliver_events(const std::vector<EventDelivery>& deliveries) = 0;
};

// Page listeners by event name. Main thread only.
class EventListeners {
 public:
  std::uint32_t listen(const std::string& event, std::uint32_t handler);
  bool unlisten(const std::string& event, std::uint32_t listener_id);
  std::vector<EventDelivery> deliveries(std::string_view event, const Json& payload) const;

 private:
  struct Listener {
    std::string event;
    std::uint32_t handler;
  };
  std::uint32_t next_id_ = 1;
  std::map<std::uint32_t, Listener> by_id_;  // ordered: delivery follows subscription order
};

// Events emitted from any thread, waiting for the main thread.
class PendingEvents {
 public:
  struct Event {
    std::string name;
    Json payload;
  };
  // Returns true when the caller must schedule a drain: the queue had no
  // drain pending. Exactly one drain is pending at a time, so order holds.
  bool push(std::string_view name, Json payload);
  std::vector<Event> take_all();

 private:
  std::mutex mutex_;
  std::vector<Event> queue_;
  bool drain_scheduled_ = false;
};

// Runs a program command; nullopt when the name is not one.
using CommandDispatcher = std::function<std::optional<Result<Json>>(std::string_view name, const Json& args)>;

// Takes a program command away from the main thread when it is one that
// runs long: answers through `reply` later and returns true; false leaves
// the command to the (synchronous) dispatcher.
using BackgroundDispatcher = std::function<bool(std::string_view name, const Json& args, Reply& reply)>;

class BridgeRouter {
 public:
  BridgeRouter(std::string invocation_key, ShellPlatform& platform, CommandDispatcher dispatcher);

  void set_background_dispatcher(BackgroundDispatcher dispatcher) { background_ = std::move(dispatcher); }

  // Answers one page message through `reply`, exactly once (dialogs later).
  void handle(std::string_view window_label, const Json& message, Reply reply);

  // Delivers an event to every page listener of its name. Main thread only.
  void deliver(std::string_view event, const Json& payload);

  EventListeners& listeners() { return listeners_; }

 private:
  // Answers now (a value) or later through `reply` (nullopt: a panel is open).
  std::optional<Result<Json>> run_shell_operation(const std::string& name, const Json& args, Reply& reply);

  std::string invocation_key_;
  ShellPlatform& platform_;
  CommandDispatcher dispatcher_;
  BackgroundDispatcher background_;
  EventListeners listeners_;
};

}  // namespace quarlo
