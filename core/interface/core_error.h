#pragma once

// The one error that leaves the core: a stable dotted code for the application
// to key on and an English message for logs, shown as "code: message".

#include <string>
#include <utility>

namespace nolt_core {

struct CoreError {
  std::string code;
  std::string message;

  CoreError() = default;
  CoreError(std::string c, std::string m) : code(std::move(c)), message(std::move(m)) {}

  // Takes over the code and message of a component error (SchemaError,
  // NormalizeError, StoreError, …): anything with code() and message().
  template <typename E, typename = decltype(std::declval<const E&>().code()),
            typename = decltype(std::declval<const E&>().message())>
  static CoreError from(const E& e) {
    return CoreError(std::string(e.code()), std::string(e.message()));
  }

  std::string to_string() const { return code + ": " + message; }
  friend bool operator==(const CoreError&, const CoreError&) = default;
};

}  // namespace nolt_core
