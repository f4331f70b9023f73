/*
 * Turns JSON text into a JsonValue tree and a tree back into compact text. Reading first buffers
 * the text as Content, then converts that tree recursively, moving strings and keys out of it, so
 * the buffer is spent afterwards. Writing recurses over the value and appends to one shared
 * string.
 */
#include "core/json/json_value.h"

#include "core/json/content.h"
#include "core/json/json_reader.h"
#include "core/json/record_writer.h"

namespace nolt_store::json {
namespace {

// Recursion is bounded by the reader's 127 levels.
JsonValue from_content(Content& c) {
  switch (c.kind()) {
    case Content::Kind::kNull: return JsonValue();
    case Content::Kind::kBool: return JsonValue::boolean(c.as_bool());
    case Content::Kind::kUnsigned: return JsonValue::unsigned_int(c.as_unsigned());
    case Content::Kind::kNegative: return JsonValue::negative_int(c.as_negative());
    case Content::Kind::kFloat: return JsonValue::number(c.as_float());
    case Content::Kind::kString: return JsonValue::string(std::move(c.as_string()));
    case Content::Kind::kArray: {
      JsonValue::Array items;
      items.reserve(c.as_array().size());
      for (Content& e : c.as_array()) items.push_back(from_content(e));
      return JsonValue::array(std::move(items));
    }
    case Content::Kind::kObject: {
      JsonValue::Object members;
      for (ContentMember& m : c.as_object()) {
        // Members arrive in text order, so a later repeat overwrites the earlier one:
        // {"a":1,"a":2} ends with a = 2.
        members.insert_or_assign(std::move(m.key), from_content(m.value));
      }
      return JsonValue::object(std::move(members));
    }
  }
  return JsonValue();
}

}  // namespace

JsonResult<JsonValue> json_value_from_text(std::string_view text) {
  auto content = parse_content(text);
  if (!content) return err(std::move(content).error());
  return from_content(*content);
}

// Adds to whatever `out` already holds, which is what lets nested values share one buffer. For
// example, {"b":[1,-2],"a":null} comes out as {"a":null,"b":[1,-2]}. The last branch takes every
// kind not tested before it, so a new kind needs its own test ahead of it.
void append_json_value(std::string& out, const JsonValue& v) {
  if (v.is_null()) {
    out += "null";
  } else if (v.is_bool()) {
    out += v.as_bool() ? "true" : "false";
  } else if (v.is_unsigned()) {
    out += std::to_string(v.as_unsigned());
  } else if (v.is_negative()) {
    out += std::to_string(v.as_negative());
  } else if (v.is_double()) {
    append_f64(out, v.as_double());
  } else if (v.is_string()) {
    append_json_string(out, v.as_string());
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const JsonValue& e : v.as_array()) {
      if (!first) out += ',';
      first = false;
      append_json_value(out, e);
    }
    out += ']';
  } else {
    out += '{';
    bool first = true;
    for (const auto& [key, e] : v.as_object()) {
      if (!first) out += ',';
      first = false;
      append_json_string(out, key);
      out += ':';
      append_json_value(out, e);
    }
    out += '}';
  }
}

std::string write_json_value(const JsonValue& v) {
  std::string out;
  append_json_value(out, v);
  return out;
}

}  // namespace nolt_store::json
