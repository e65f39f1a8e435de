#pragma once
// Native -> page events. Implementations must accept emit() from any thread
// and deliver events of one emitter in the order they were emitted.
#include <nlohmann/json.hpp>
#include <string_view>

namespace quarlo {

using Json = nlohmann::json;

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

}  // namespace quarlo
