#pragma once

// The building blocks of every export of the C interface: the error
// string, C-string arguments, the clock, output buffers and the one guard
// that keeps every failure inside the export. None of them throws.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "core/interface/core_error.h"
#include "shared/base/result.h"

namespace nolt_core::ffi {

template <typename T>
using FfiResult = nolt_shared::Result<T, CoreError>;

// The export layer's own refusals.
CoreError null_handle();
CoreError poisoned();
CoreError panic(std::string_view activity);
CoreError null_pointer(std::string_view what);  // "{} is null"
CoreError clock_before_epoch();
CoreError clock_out_of_range();

// Returns "code: message".
std::string error_text(const CoreError& error);

// Stores a new NUL-terminated copy of `text` through `err`, every NUL inside
// replaced by U+FFFD; does nothing when `err` is null. Never throws: when the
// copy cannot be made, `err` stays null.
void set_error(char** err, std::string_view text) noexcept;
inline void set_error(char** err, const CoreError& error) noexcept {
  try {
    set_error(err, error_text(error));
  } catch (...) {
  }
}

// Returns a copy of the C-string argument, or "ffi.null_pointer" /
// "ffi.invalid_utf8" naming it.
FfiResult<std::string> read_c_str(const char* text, std::string_view name);

// Returns the time as Unix milliseconds: whole seconds × 1000 plus the
// sub-second part in whole milliseconds; "ffi.clock" before the epoch or
// beyond what a signed 64-bit count holds.
template <typename Duration>
FfiResult<std::int64_t> now_unix_ms(std::chrono::time_point<std::chrono::system_clock, Duration> now) {
  using namespace std::chrono;
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch < Duration::zero()) return nolt_shared::err(clock_before_epoch());
  const auto whole = duration_cast<seconds>(since_epoch);
  const auto fraction = duration_cast<nanoseconds>(since_epoch - whole);
  const auto secs = static_cast<std::uint64_t>(whole.count());
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto millis = static_cast<std::uint64_t>(fraction.count()) / 1'000'000;
  if (secs > kMax / 1000 || secs * 1000 > kMax - millis) return nolt_shared::err(clock_out_of_range());
  return static_cast<std::int64_t>(secs * 1000 + millis);
}
inline FfiResult<std::int64_t> now_unix_ms() { return now_unix_ms(std::chrono::system_clock::now()); }

// Copies `bytes` into a new block of exactly their length and stores it
// through `out` and `out_len`; an empty reply gets a non-null placeholder
// that nolt_core_bytes_free ignores. Throws std::bad_alloc.
void write_output(std::string_view bytes, std::uint8_t** out, std::size_t* out_len);
// Frees a block made by write_output.
void free_output(std::uint8_t* pointer, std::size_t length) noexcept;

// Runs one export body. Whatever escapes it, an exception or a failed check,
// poisons the handle (when there is one), writes "ffi.panic: Nolt Core
// panicked while {activity}" and returns `failure`. `Handle` is any type
// with a `poisoned` flag.
template <typename Handle, typename R, typename Body>
R guarded(Handle* handle, std::string_view activity, char** err, R failure, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    if (handle != nullptr) handle->poisoned = true;
    try {
      set_error(err, panic(activity));
    } catch (...) {
    }
    return failure;
  }
}

}  // namespace nolt_core::ffi
