#pragma once

// The errors of the core bridge and how any of them reduces to a machine code
// and a user text. Everything here is a value; safe on any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "shared/base/result.h"

namespace nolt_app {

// A core error as the application keeps it: a dotted code and the user text
// (the core's English message, or a looked-up default of the application).
struct CoreFailure {
  std::string code;
  std::string detail;

  friend bool operator==(const CoreFailure&, const CoreFailure&) = default;
};

// Splits a core error string "code: message" at its first ": ". The code
// must be non-empty and hold no blank; otherwise the code is
// "core.unstructured" and the detail is the whole string.
CoreFailure splitCoreErrorString(std::string_view text);

class NoltCoreClientError {
 public:
  enum class Kind { initialization, operation, invalidSnapshot };

  static NoltCoreClientError initialization(CoreFailure failure);
  static NoltCoreClientError operation(CoreFailure failure);
  static NoltCoreClientError invalidSnapshot(std::string text);

  Kind kind() const { return kind_; }
  // The failure of initialization and operation; empty for invalidSnapshot.
  const CoreFailure& failure() const { return failure_; }
  // The text of invalidSnapshot; empty otherwise.
  const std::string& text() const { return text_; }

  // Returns the looked-up description in the current interface language.
  std::string errorDescription() const;

  friend bool operator==(const NoltCoreClientError&, const NoltCoreClientError&) = default;

 private:
  NoltCoreClientError(Kind kind, CoreFailure failure, std::string text)
      : kind_(kind), failure_(std::move(failure)), text_(std::move(text)) {}
  Kind kind_;
  CoreFailure failure_;
  std::string text_;
};

// An error of the platform or of a library: a domain, a number and the
// description to show.
struct PlatformError {
  std::string domain;
  std::int64_t code = 0;
  std::string description;

  static PlatformError fromErrorCode(const std::error_code& error);
  // A message that could not be encoded or decoded.
  static PlatformError protobuf(std::string description);

  friend bool operator==(const PlatformError&, const PlatformError&) = default;
};

using AppError = std::variant<NoltCoreClientError, CoreFailure, PlatformError>;

template <typename T>
using AppResult = nolt_shared::Result<T, AppError>;

// Returns the machine code: the failure's code, "app.invalid_snapshot", or
// for a platform error its domain, "#" and its number.
std::string errorCode(const AppError& error);
// Returns the user text: the failure's detail, the invalid-snapshot text, or
// a platform error's description.
std::string errorDetail(const AppError& error);

}  // namespace nolt_app
