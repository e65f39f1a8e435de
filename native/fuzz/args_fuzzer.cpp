// Arbitrary bytes as a command's argument value: parsing and argument
// decoding must never throw or crash, and every rejection must be an
// argument error. Only decoding runs; no command body starts a process.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridge/command_registry.hpp"

namespace {

void check(const quarlo::Json& args) {
  for (const quarlo::CommandEntry& command : quarlo::command_registry()) {
    const auto decoded = command.decode(command.name, args);
    if (!decoded.ok() && decoded.error().rfind("invalid args `", 0) != 0) std::abort();
  }
  // The second name of run_plan decodes exactly alike.
  const auto plan = quarlo::decode_command_args("run_plan", args);
  const auto exported = quarlo::decode_command_args("export_file", args);
  if (!plan || !exported || plan->ok() != exported->ok()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const quarlo::Json args = quarlo::Json::parse(text, nullptr, false);
  if (args.is_discarded()) return 0;
  check(args);
  // Nested values as argument objects too, so decoding sees many shapes.
  if (args.is_structured()) {
    for (const auto& item : args) check(item);
  }
  return 0;
}
