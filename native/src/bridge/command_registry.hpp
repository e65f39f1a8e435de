#pragma once
// The native command registry: every command the page may invoke, with its
// argument decoder, its body, the thread it runs on and what it may touch.
// Dispatch, quarlo-cmd, the fuzzer and the machine-readable description the
// page's wrappers are checked against all read this one table.
// Toolkit-free, so it is tested and scripted (quarlo-cmd) without a window.
#include <optional>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "bridge/command_context.hpp"
#include "protocol/args.hpp"
#include "protocol/events.hpp"

namespace quarlo {

// Where a windowed shell runs a command's body. A worker keeps the window
// responsive while the body waits on a child process or the disk.
enum class CommandThread { main, worker };

// One argument key as the description names it. `type` is one of "path",
// "string", "integer", "string list"; an optional key may be absent or null.
struct CommandArgKey {
  std::string_view key;
  std::string_view type;
  bool required = true;
};

struct CommandEntry {
  std::string_view name;
  Result<CommandArgs> (*decode)(std::string_view name, const Json& args);
  Result<Json> (*run)(CommandContext& context, CommandArgs& args);
  CommandThread thread = CommandThread::main;
  // What the body may read or change, for the description and for review:
  // "media file", "output file", "render state", "temporary files",
  // "media server", "desktop", "proxy cache".
  std::span<const std::string_view> touches;
  std::span<const CommandArgKey> keys;
};

std::span<const CommandEntry> command_registry();

// A stable code an error may carry across the bridge, beside its message.
// The page decides by the code and shows the message.
struct CommandErrorCode {
  std::string_view code;
  std::string_view meaning;
};

// Every code a command or the bridge answers an error with.
std::span<const CommandErrorCode> command_error_codes();
bool is_command_error_code(std::string_view code);
const CommandEntry* find_command(std::string_view name);

bool is_command(std::string_view name);

// Commands a windowed shell runs on a worker thread of their own.
bool runs_in_background(std::string_view name);

// Decodes the argument object of command `name`; the first bad key fails the
// call. nullopt when `name` is not a command. Runs no body.
std::optional<Result<CommandArgs>> decode_command_args(std::string_view name, const Json& args);

// Runs command `name` with its argument object (`args` may be null: no
// object was given). Never throws. Returns nullopt when `name` is not a
// command of the table. Every error carries a code: "bad_args" for the
// decoder's, "failed" for a body's error that names none.
std::optional<Result<Json>> run_command(CommandContext& context, std::string_view name, const Json& args);

// The registry as data: {"commands": [{"name", "thread", "touches", "args":
// [{"key", "type", "required"}]}], "errors": [{"code", "meaning"}]}, in
// table order.
Json describe_commands();

}  // namespace quarlo
