#pragma once

// The compact, deterministic writer of stored records: no white space outside
// strings, members in the order they are written, one pass straight into the
// caller's output text. The same value always gives the same bytes, because
// the store detects a changed row by comparing texts.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/ip_address.h"
#include "shared/base/uuid.h"

namespace nolt_store::json {

// Appends JSON values to one output text. Objects and arrays track whether a
// member or element was written yet, so callers never write separators.
// Not thread-safe; one writer per record being written.
//
//   std::string out;
//   RecordWriter w(out);
//   w.begin_record();
//   w.key("enabled"); w.boolean(true);
//   w.key("severity_override"); w.null();
//   w.end_record();                       // out == {"enabled":true,"severity_override":null}
class RecordWriter {
 public:
  // Appends to `out`; the writer must not outlive it.
  explicit RecordWriter(std::string& out) : out_(out) {}

  // ---- Objects: begin_record, then key()+value per member, then end_record.
  void begin_record();
  // Appends "," unless first in the object, then the key as a JSON string and ":".
  void key(std::string_view key);
  // The same for a key made once by member_head(): one append.
  void member(std::string_view head);
  // Returns "," then the key as key() writes it, for member().
  static std::string member_head(std::string_view key);
  void end_record();

  // ---- Arrays: begin_array, then element()+value per element, then end_array.
  void begin_array();
  // Appends "," unless first in the array.
  void element();
  void end_array();

  // ---- Values (each appends exactly one JSON value).
  void null();
  void boolean(bool v);
  void text(std::string_view utf8);  // escaped: \" \\ \b \t \n \f \r, other controls \u00xx
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f32(float v);                            // shortest digits, our layout; NaN and infinities as null
  void uuid(const nolt_shared::Uuid& v);        // 36-character lower-case string
  void ip(const nolt_shared::IpAddress& v);     // dotted IPv4 or RFC 5952 IPv6 string
  void bytes(std::span<const std::uint8_t> v);  // [n,n,...], one number per byte

  std::string& out() { return out_; }

 private:
  void separator();

  std::string& out_;
  std::vector<std::uint8_t> has_member_;  // one flag per open object or array; bytes test cheaper than bits
};

// ---- Free text forms, usable without a writer.
// Appends `utf8` as a JSON string with the stored escaping.
void append_json_string(std::string& out, std::string_view utf8);
// Appends the float's text: "0.5", "1.0", "1000000000000.0", "1e+13",
// "0.000001", "1e-7", "-0.0"; NaN and infinities as "null".
void append_f32(std::string& out, float v);
// Appends the shortest round-trip digits of a double in the same layout (used
// to name a floating point value in messages).
void append_f64(std::string& out, double v);

}  // namespace nolt_store::json
