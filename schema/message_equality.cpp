/*
 * Compares and hashes protobuf messages of any generated type by walking their descriptors through
 * reflection. Equality runs from messages_equal through field_equal to one value or list element
 * at a time, and comes back to messages_equal for each submessage; hashing recurses the same way
 * through message_hash. Both treat unknown fields last, as serialized bytes. No state is kept
 * between calls. The two walks are bound by one rule: messages that compare equal must feed the
 * hash the same values, so a change to how one side treats a value must be matched on the other.
 */
#include "schema/message_equality.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

namespace nolt_wire {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Covers this message's own unknown fields only; those of nested messages are picked up when the
// recursion reaches them. The set keeps arrival order, so the same fields received in another
// order give other bytes.
std::string unknown_bytes(const Message& message) {
  const auto& unknown = message.GetReflection()->GetUnknownFields(message);
  std::string out;
  if (!unknown.empty()) unknown.SerializeToString(&out);
  return out;
}

bool unknown_equal(const Message& a, const Message& b) {
  const auto& ua = a.GetReflection()->GetUnknownFields(a);
  const auto& ub = b.GetReflection()->GetUnknownFields(b);
  // Spares two serializations when neither side has unknown fields. If just one side is empty, the
  // comparison below sets an empty string against a non-empty one and yields false.
  if (ua.empty() && ub.empty()) return true;
  return unknown_bytes(a) == unknown_bytes(b);
}

// Precondition: `a` and `b` share a descriptor, because `f` is used with the reflection of both.
// The getters return the default for an unset field, so presence must be settled by the caller
// first; otherwise an absent optional 0 would equal a present one.
bool singular_equal(const Message& a, const Message& b, const FieldDescriptor& f) {
  const Reflection& ra = *a.GetReflection();
  const Reflection& rb = *b.GetReflection();
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return ra.GetInt32(a, &f) == rb.GetInt32(b, &f);
    case FieldDescriptor::CPPTYPE_INT64: return ra.GetInt64(a, &f) == rb.GetInt64(b, &f);
    case FieldDescriptor::CPPTYPE_UINT32: return ra.GetUInt32(a, &f) == rb.GetUInt32(b, &f);
    case FieldDescriptor::CPPTYPE_UINT64: return ra.GetUInt64(a, &f) == rb.GetUInt64(b, &f);
    case FieldDescriptor::CPPTYPE_BOOL: return ra.GetBool(a, &f) == rb.GetBool(b, &f);
    // Compares raw numbers, which also works for a value the schema has no name for, such as 9 in
    // an enum that ends earlier.
    case FieldDescriptor::CPPTYPE_ENUM: return ra.GetEnumValue(a, &f) == rb.GetEnumValue(b, &f);
    // Plain == makes -0.0 equal 0.0 and NaN unequal to itself; a bitwise comparison would reverse
    // both. float_bits and double_bits below depend on this choice.
    case FieldDescriptor::CPPTYPE_FLOAT: return ra.GetFloat(a, &f) == rb.GetFloat(b, &f);
    case FieldDescriptor::CPPTYPE_DOUBLE: return ra.GetDouble(a, &f) == rb.GetDouble(b, &f);
    case FieldDescriptor::CPPTYPE_STRING: {
      // The returned references may point into these buffers, so each side needs its own and both
      // must live until the comparison is done. This case serves `bytes` fields as well as
      // `string`.
      std::string sa, sb;
      return ra.GetStringReference(a, &f, &sa) == rb.GetStringReference(b, &f, &sb);
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: return messages_equal(ra.GetMessage(a, &f), rb.GetMessage(b, &f));
  }
  return false;
}

// `i` must be a valid index in both lists; field_equal makes sure of that by comparing sizes
// first. Elements have no presence, so their values alone decide.
bool element_equal(const Message& a, const Message& b, const FieldDescriptor& f, int i) {
  const Reflection& ra = *a.GetReflection();
  const Reflection& rb = *b.GetReflection();
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return ra.GetRepeatedInt32(a, &f, i) == rb.GetRepeatedInt32(b, &f, i);
    case FieldDescriptor::CPPTYPE_INT64: return ra.GetRepeatedInt64(a, &f, i) == rb.GetRepeatedInt64(b, &f, i);
    case FieldDescriptor::CPPTYPE_UINT32: return ra.GetRepeatedUInt32(a, &f, i) == rb.GetRepeatedUInt32(b, &f, i);
    case FieldDescriptor::CPPTYPE_UINT64: return ra.GetRepeatedUInt64(a, &f, i) == rb.GetRepeatedUInt64(b, &f, i);
    case FieldDescriptor::CPPTYPE_BOOL: return ra.GetRepeatedBool(a, &f, i) == rb.GetRepeatedBool(b, &f, i);
    case FieldDescriptor::CPPTYPE_ENUM: return ra.GetRepeatedEnumValue(a, &f, i) == rb.GetRepeatedEnumValue(b, &f, i);
    case FieldDescriptor::CPPTYPE_FLOAT: return ra.GetRepeatedFloat(a, &f, i) == rb.GetRepeatedFloat(b, &f, i);
    case FieldDescriptor::CPPTYPE_DOUBLE: return ra.GetRepeatedDouble(a, &f, i) == rb.GetRepeatedDouble(b, &f, i);
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string sa, sb;
      return ra.GetRepeatedStringReference(a, &f, i, &sa) == rb.GetRepeatedStringReference(b, &f, i, &sb);
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return messages_equal(ra.GetRepeatedMessage(a, &f, i), rb.GetRepeatedMessage(b, &f, i));
  }
  return false;
}

bool field_equal(const Message& a, const Message& b, const FieldDescriptor& f) {
  const Reflection& ra = *a.GetReflection();
  const Reflection& rb = *b.GetReflection();
  // Repeated fields are handled first because the singular getters and HasField may not be used on
  // them.
  if (f.is_repeated()) {
    const int n = ra.FieldSize(a, &f);
    // Besides settling lists of different length, this keeps the loop from indexing past the end
    // of b's list.
    if (n != rb.FieldSize(b, &f)) return false;
    for (int i = 0; i < n; ++i) {
      if (!element_equal(a, b, f, i)) return false;
    }
    return true;
  }
  // This also settles oneofs. With `revoke` set to false on one side and another member set on the
  // other, HasField for `revoke` gives true and false, so the messages differ although both hold
  // zero values.
  if (f.has_presence()) {
    const bool ha = ra.HasField(a, &f);
    if (ha != rb.HasField(b, &f)) return false;
    // Two absent fields are equal without being read. For a message type that contains itself,
    // reading on would descend into default instances without end.
    if (!ha) return true;
  }
  // Fields with implicit presence come straight here, so unset and explicitly set to zero are the
  // same value.
  return singular_equal(a, b, f);
}

// Mixes one value into the running hash (the boost combine, widened).
void mix(std::uint64_t& h, std::uint64_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); }

// std::hash promises equal results only within one run of a program, so hashes built from this
// must not be stored or compared across processes.
void mix_bytes(std::uint64_t& h, std::string_view bytes) {
  mix(h, bytes.size());
  mix(h, std::hash<std::string_view>{}(bytes));
}

// Both zeros hash alike: they compare equal.
std::uint64_t float_bits(float v) { return v == 0.0f ? 0 : std::bit_cast<std::uint32_t>(v); }
std::uint64_t double_bits(double v) { return v == 0.0 ? 0 : std::bit_cast<std::uint64_t>(v); }

// True when the encoding writes this implicit-presence singular field.
bool is_written(const Message& m, const FieldDescriptor& f) {
  const Reflection& r = *m.GetReflection();
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return r.GetInt32(m, &f) != 0;
    case FieldDescriptor::CPPTYPE_INT64: return r.GetInt64(m, &f) != 0;
    case FieldDescriptor::CPPTYPE_UINT32: return r.GetUInt32(m, &f) != 0;
    case FieldDescriptor::CPPTYPE_UINT64: return r.GetUInt64(m, &f) != 0;
    case FieldDescriptor::CPPTYPE_BOOL: return r.GetBool(m, &f);
    case FieldDescriptor::CPPTYPE_ENUM: return r.GetEnumValue(m, &f) != 0;
    // -0.0 is written but equals 0.0; it is left out of the hash like 0.0.
    case FieldDescriptor::CPPTYPE_FLOAT: return r.GetFloat(m, &f) != 0.0f;
    case FieldDescriptor::CPPTYPE_DOUBLE: return r.GetDouble(m, &f) != 0.0;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      // Only emptiness matters here; the content is mixed in later by mix_singular.
      return !r.GetStringReference(m, &f, &scratch).empty();
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: return r.HasField(m, &f);
  }
  return false;
}

// Mixes the value alone. The caller must mix the field number first, or "a" in one string field
// would hash like "a" in another.
void mix_singular(std::uint64_t& h, const Message& m, const FieldDescriptor& f) {
  const Reflection& r = *m.GetReflection();
  switch (f.cpp_type()) {
    // The cast to 32 bits makes -1 enter as 4294967295 instead of being sign-extended to 64 bits.
    case FieldDescriptor::CPPTYPE_INT32: mix(h, static_cast<std::uint32_t>(r.GetInt32(m, &f))); return;
    case FieldDescriptor::CPPTYPE_INT64: mix(h, static_cast<std::uint64_t>(r.GetInt64(m, &f))); return;
    case FieldDescriptor::CPPTYPE_UINT32: mix(h, r.GetUInt32(m, &f)); return;
    case FieldDescriptor::CPPTYPE_UINT64: mix(h, r.GetUInt64(m, &f)); return;
    case FieldDescriptor::CPPTYPE_BOOL: mix(h, r.GetBool(m, &f) ? 1 : 0); return;
    case FieldDescriptor::CPPTYPE_ENUM: mix(h, static_cast<std::uint32_t>(r.GetEnumValue(m, &f))); return;
    case FieldDescriptor::CPPTYPE_FLOAT: mix(h, float_bits(r.GetFloat(m, &f))); return;
    case FieldDescriptor::CPPTYPE_DOUBLE: mix(h, double_bits(r.GetDouble(m, &f))); return;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      mix_bytes(h, r.GetStringReference(m, &f, &scratch));
      return;
    }
    // A submessage is hashed from its own fresh start and enters as one number, so its fields
    // can't run together with those of the parent.
    case FieldDescriptor::CPPTYPE_MESSAGE: mix(h, message_hash(r.GetMessage(m, &f))); return;
  }
}

// Zero and empty elements are mixed in too, unlike singular fields without presence, because a
// list holding one 0 is not an empty list.
void mix_element(std::uint64_t& h, const Message& m, const FieldDescriptor& f, int i) {
  const Reflection& r = *m.GetReflection();
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: mix(h, static_cast<std::uint32_t>(r.GetRepeatedInt32(m, &f, i))); return;
    case FieldDescriptor::CPPTYPE_INT64: mix(h, static_cast<std::uint64_t>(r.GetRepeatedInt64(m, &f, i))); return;
    case FieldDescriptor::CPPTYPE_UINT32: mix(h, r.GetRepeatedUInt32(m, &f, i)); return;
    case FieldDescriptor::CPPTYPE_UINT64: mix(h, r.GetRepeatedUInt64(m, &f, i)); return;
    case FieldDescriptor::CPPTYPE_BOOL: mix(h, r.GetRepeatedBool(m, &f, i) ? 1 : 0); return;
    case FieldDescriptor::CPPTYPE_ENUM: mix(h, static_cast<std::uint32_t>(r.GetRepeatedEnumValue(m, &f, i))); return;
    case FieldDescriptor::CPPTYPE_FLOAT: mix(h, float_bits(r.GetRepeatedFloat(m, &f, i))); return;
    case FieldDescriptor::CPPTYPE_DOUBLE: mix(h, double_bits(r.GetRepeatedDouble(m, &f, i))); return;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      mix_bytes(h, r.GetRepeatedStringReference(m, &f, i, &scratch));
      return;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: mix(h, message_hash(r.GetRepeatedMessage(m, &f, i))); return;
  }
}

// The fields of `d` in ascending number, the order the encoding writes them.
std::vector<const FieldDescriptor*> fields_by_number(const Descriptor& d) {
  std::vector<const FieldDescriptor*> fields;
  fields.reserve(static_cast<std::size_t>(d.field_count()));
  for (int i = 0; i < d.field_count(); ++i) fields.push_back(d.field(i));
  // Field numbers are unique within a message, so the order is fully determined and an unstable
  // sort is enough.
  std::sort(fields.begin(), fields.end(),
            [](const FieldDescriptor* x, const FieldDescriptor* y) { return x->number() < y->number(); });
  return fields;
}

}  // namespace

bool messages_equal(const Message& a, const Message& b) {
  const Descriptor* d = a.GetDescriptor();
  // Descriptors are compared by address, so two empty messages of different types are unequal.
  // This must come before the loop, whose getters use a's fields on `b`.
  if (d != b.GetDescriptor()) return false;
  for (int i = 0; i < d->field_count(); ++i) {
    if (!field_equal(a, b, *d->field(i))) return false;
  }
  return unknown_equal(a, b);
}

std::size_t message_hash(const Message& message) {
  const Reflection& r = *message.GetReflection();
  std::uint64_t h = 0;
  // Starting with the type name lets empty messages of different types hash differently.
  mix_bytes(h, message.GetDescriptor()->full_name());
  for (const FieldDescriptor* f : fields_by_number(*message.GetDescriptor())) {
    if (f->is_repeated()) {
      const int n = r.FieldSize(message, f);
      // An empty list leaves no trace, not even its number, just as it leaves none in the
      // encoding.
      if (n == 0) continue;
      mix(h, static_cast<std::uint64_t>(f->number()));
      // The count marks where the list ends and the next field begins.
      mix(h, static_cast<std::uint64_t>(n));
      for (int i = 0; i < n; ++i) mix_element(h, message, *f, i);
      continue;
    }
    // An optional string set to "" has presence, so its number and empty value are mixed in; an
    // implicit float left at 0 is skipped, just as the encoding skips it.
    const bool written = f->has_presence() ? r.HasField(message, f) : is_written(message, *f);
    if (!written) continue;
    mix(h, static_cast<std::uint64_t>(f->number()));
    mix_singular(h, message, *f);
  }
  const std::string unknown = unknown_bytes(message);
  // With no unknown fields nothing is mixed, so the hash rests on the type name and known fields
  // alone.
  if (!unknown.empty()) mix_bytes(h, unknown);
  return static_cast<std::size_t>(h);
}

}  // namespace nolt_wire
