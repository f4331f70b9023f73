/*
 * Carries text and bytes across the C boundary. Incoming strings are copied and checked as UTF-8
 * before use; outgoing errors and replies are copied into malloc blocks that outlive the call.
 * Failures are returned as CoreError values, except that write_output throws when memory runs out.
 */
#include "core/interface/ffi.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "shared/base/utf8.h"

namespace nolt_core::ffi {
namespace {

// The non-null pointer of every empty reply; never read, never freed.
std::uint8_t kEmptyReply = 0;

// Three bytes in UTF-8, so each replaced NUL makes the text two bytes longer.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

CoreError null_handle() { return CoreError("ffi.null_handle", "Nolt Core handle is null"); }
CoreError poisoned() {
  return CoreError("ffi.poisoned", "Nolt Core panicked earlier; destroy this handle and create a new one");
}
CoreError panic(std::string_view activity) {
  return CoreError("ffi.panic", "Nolt Core panicked while " + std::string(activity));
}
CoreError null_pointer(std::string_view what) { return CoreError("ffi.null_pointer", std::string(what) + " is null"); }
CoreError clock_before_epoch() { return CoreError("ffi.clock", "second time provided was later than self"); }
CoreError clock_out_of_range() { return CoreError("ffi.clock", "system time is out of range"); }

std::string error_text(const CoreError& error) { return error.code + ": " + error.message; }

void set_error(char** err, std::string_view text) noexcept {
  if (err == nullptr) return;
  std::size_t length = 0;
  // Measures first so that one allocation fits: "a", NUL, "b" needs 1 + 3 + 1 bytes, plus the
  // terminator.
  for (char c : text) length += c == '\0' ? kReplacement.size() : 1;
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) return;
  char* at = copy;
  for (char c : text) {
    if (c == '\0') {
      std::memcpy(at, kReplacement.data(), kReplacement.size());
      at += kReplacement.size();
    } else {
      *at++ = c;
    }
  }
  *at = '\0';
  *err = copy;
}

FfiResult<std::string> read_c_str(const char* text, std::string_view name) {
  if (text == nullptr) return nolt_shared::err(null_pointer(name));
  std::string copy(text);
  if (auto valid = nolt_shared::validate_utf8(copy); !valid) {
    // The argument's name leads the message, as in "database_path: invalid utf-8 sequence of 1
    // bytes from index 0".
    return nolt_shared::err(CoreError("ffi.invalid_utf8", std::string(name) + ": " + valid.error().message()));
  }
  return copy;
}

void write_output(std::string_view bytes, std::uint8_t** out, std::size_t* out_len) {
  if (bytes.empty()) {
    *out = &kEmptyReply;
    *out_len = 0;
    return;
  }
  auto* block = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
  // Thrown before either output is written, so the caller's values stay as they were. Inside
  // guarded() this poisons the handle.
  if (block == nullptr) throw std::bad_alloc();
  std::memcpy(block, bytes.data(), bytes.size());
  *out = block;
  *out_len = bytes.size();
}

void free_output(std::uint8_t* pointer, std::size_t length) noexcept {
  // The placeholder is a static byte, and passing it to free would be undefined behaviour.
  if (pointer == nullptr || length == 0 || pointer == &kEmptyReply) return;
  std::free(pointer);
}

}  // namespace nolt_core::ffi
