#pragma once
// A small result type for every fallible boundary: a value or one line of
// user-facing error text with a stable code to decide by ("busy",
// "not_imported", ...; empty where no caller decides). Exceptions never
// cross the bridge; this does.
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quarlo {

struct Error {
  std::string message;
  std::string code;
};

inline Error fail(std::string message) { return Error{std::move(message), {}}; }
inline Error fail(std::string_view code, std::string message) { return Error{std::move(message), std::string(code)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(state_).message; }
  const std::string& error_code() const { return std::get<1>(state_).code; }
  // The whole error, to pass on with its code.
  const Error& failure() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

struct Unit {};

}  // namespace quarlo
