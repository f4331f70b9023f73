/*
 * Walks a protobuf message by reflection and stops at the first problem: a string that is not
 * valid UTF-8, or a field the schema does not know. Two recursive functions do the work, each
 * starting with a null path and adding one Path for each field or list element it goes into. On
 * failure render turns that chain into a readable place for the error, which then passes up
 * unchanged through the calls.
 */
#include "schema/message_checks.h"

#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

#include "shared/base/utf8.h"

namespace nolt_wire {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using nolt_shared::err;
using nolt_shared::Result;

// Where the walk stands, as a chain up to the top message; rendered only when a
// check fails, so the walk itself builds no strings.
struct Path {
  // Points into the caller's stack frame, so a Path must not outlive the call it is passed to.
  const Path* parent = nullptr;
  const FieldDescriptor* field = nullptr;
  int index = -1;  // element of a list, or -1
};

// Renders the parents first, so field c in element 2 of list b inside a reads a.b[2].c; the top
// message gives an empty string.
std::string render(const Path* path) {
  if (path == nullptr || path->field == nullptr) return "";
  std::string out = render(path->parent);
  if (!out.empty()) out += '.';
  out += path->field->name();
  if (path->index >= 0) out += "[" + std::to_string(path->index) + "]";
  return out;
}

Result<void, WireError> check_text(const std::string& text, const Path& path) {
  if (auto r = nolt_shared::validate_utf8(text); !r) {
    return err(WireError(WireErrorKind::invalid_utf8, render(&path) + ": " + r.error().message()));
  }
  return {};
}

Result<void, WireError> check_utf8_at(const Message& message, const Path* path) {
  const Reflection& reflection = *message.GetReflection();
  const auto& descriptor = *message.GetDescriptor();
  for (int i = 0; i < descriptor.field_count(); ++i) {
    const FieldDescriptor& field = *descriptor.field(i);
    const bool is_string = field.type() == FieldDescriptor::TYPE_STRING;
    const bool is_message = field.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
    // Bytes fields are skipped here too, as they may hold any content.
    if (!is_string && !is_message) continue;
    if (field.is_repeated()) {
      const int n = reflection.FieldSize(message, &field);
      // GetRepeatedStringReference may return a reference to scratch, so it must live until
      // check_text is done.
      std::string scratch;
      for (int j = 0; j < n; ++j) {
        const Path at{path, &field, j};
        auto r = is_string ? check_text(reflection.GetRepeatedStringReference(message, &field, j, &scratch), at)
                           : check_utf8_at(reflection.GetRepeatedMessage(message, &field, j), &at);
        if (!r) return r;
      }
      continue;
    }
    // GetMessage on an unset field gives the default instance; without this skip, a type that
    // contains itself would be walked without end.
    if (field.has_presence() && !reflection.HasField(message, &field)) continue;
    const Path at{path, &field, -1};
    std::string scratch;
    auto r = is_string ? check_text(reflection.GetStringReference(message, &field, &scratch), at)
                       : check_utf8_at(reflection.GetMessage(message, &field), &at);
    if (!r) return r;
  }
  return {};
}

Result<void, WireError> check_unknown_at(const Message& message, const Path* path) {
  const Reflection& reflection = *message.GetReflection();
  const google::protobuf::UnknownFieldSet& unknown = reflection.GetUnknownFields(message);
  if (!unknown.empty()) {
    // Just the first unknown number is named. At the top there is no path, so the type name takes
    // its place.
    const std::string where = render(path);
    return err(WireError(WireErrorKind::unknown_field, "unknown field " + std::to_string(unknown.field(0).number()) +
                                                           " in " + (where.empty() ? message.GetTypeName() : where)));
  }
  const auto& descriptor = *message.GetDescriptor();
  for (int i = 0; i < descriptor.field_count(); ++i) {
    const FieldDescriptor& field = *descriptor.field(i);
    if (field.cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field.is_repeated()) {
      const int n = reflection.FieldSize(message, &field);
      for (int j = 0; j < n; ++j) {
        const Path at{path, &field, j};
        if (auto r = check_unknown_at(reflection.GetRepeatedMessage(message, &field, j), &at); !r) {
          return r;
        }
      }
    } else if (reflection.HasField(message, &field)) {
      const Path at{path, &field, -1};
      if (auto r = check_unknown_at(reflection.GetMessage(message, &field), &at); !r) return r;
    }
  }
  return {};
}

}  // namespace

Result<void, WireError> check_utf8(const Message& message) { return check_utf8_at(message, nullptr); }

Result<void, WireError> check_no_unknown_fields(const Message& message) { return check_unknown_at(message, nullptr); }

}  // namespace nolt_wire
