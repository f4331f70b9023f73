/*
 * Converts a case and its parts to JSON and back. The serialize and deserialize methods hand the
 * work to the shared JSON store, while to_json_value builds a tree of JsonValue objects from the
 * helpers at the top. Both take the words for kinds and modes from the store's spelling functions.
 * AttributeForm handles the one value without a fixed type, a string, an unsigned integer or a
 * bool, which is told apart by its JSON type because no tag is stored with it.
 */
#include "core/ai/wire.h"

#include "core/ai/wire_codecs.h"

namespace nolt_ai::wire {
namespace json = nolt_store::json;
using json::JsonValue;

namespace {

JsonValue attribute_value(const Attribute& a) {
  if (const auto* s = std::get_if<std::string>(&a)) return JsonValue::string(*s);
  if (const auto* u = std::get_if<std::uint64_t>(&a)) return JsonValue::unsigned_int(*u);
  // std::get throws when the variant holds something else, so a further alternative needs its own
  // branch here, in AttributeForm::write and in both of its readers.
  return JsonValue::boolean(std::get<bool>(a));
}

JsonValue text_or_null(const std::optional<std::string>& v) { return v ? JsonValue::string(*v) : JsonValue(); }

template <typename U>
JsonValue unsigned_or_null(const std::optional<U>& v) {
  return v ? JsonValue::unsigned_int(*v) : JsonValue();
}

JsonValue strings(const std::vector<std::string>& items) {
  JsonValue::Array out;
  out.reserve(items.size());
  for (const auto& s : items) out.push_back(JsonValue::string(s));
  return JsonValue::array(std::move(out));
}

JsonValue entity_value(const Entity& e) {
  JsonValue::Object attrs;
  for (const auto& [name, a] : e.attrs) attrs.emplace(name, attribute_value(a));
  JsonValue v = JsonValue::object();
  v.set("id", JsonValue::string(e.id));
  v.set("type", JsonValue::string(std::string(spelling(e.type))));
  v.set("label", JsonValue::string(e.label));
  v.set("attrs", JsonValue::object(std::move(attrs)));
  return v;
}

// Sets all nine keys on each event. An absent object, bucket, port or protocol becomes an empty
// JsonValue, and its key is still set.
JsonValue event_value(const Event& e) {
  JsonValue v = JsonValue::object();
  v.set("id", JsonValue::string(e.id));
  v.set("kind", JsonValue::string(std::string(spelling(e.kind))));
  v.set("subject", JsonValue::string(e.subject));
  v.set("object", text_or_null(e.object));
  v.set("t_rel_s", JsonValue::unsigned_int(e.t_rel_s));
  v.set("bytes_bucket", unsigned_or_null(e.bytes_bucket));
  v.set("port", unsigned_or_null(e.port));
  v.set("protocol", e.protocol ? JsonValue::string(std::string(json::spelling(*e.protocol))) : JsonValue());
  v.set("quality", JsonValue::string(std::string(spelling(e.quality))));
  return v;
}

JsonValue finding_value(const Finding& f) {
  JsonValue v = JsonValue::object();
  v.set("id", JsonValue::string(f.id));
  v.set("rule_id", JsonValue::string(f.rule_id));
  v.set("event_ids", strings(f.event_ids));
  return v;
}

template <typename T, typename Each>
JsonValue list_value(const std::vector<T>& items, Each each) {
  JsonValue::Array out;
  out.reserve(items.size());
  // Keeps the order of the vector, so entities, events and findings appear in the tree as they do
  // in the payload.
  for (const auto& item : items) out.push_back(each(item));
  return JsonValue::array(std::move(out));
}

}  // namespace

// These forward to the store's spellings, so a word is defined in one place for the tree and for
// other callers.
std::string_view spelling(CaseKind v) { return json::spelling(v); }
std::string_view spelling(EntityKind v) { return json::spelling(v); }
std::string_view spelling(EventKind v) { return json::spelling(v); }
std::string_view spelling(Quality v) { return json::spelling(v); }

void serialize_attribute(std::string& out, const Attribute& a) { json::append_stored(out, a); }

void Entity::serialize(std::string& out) const { json::append_stored(out, *this); }
void Event::serialize(std::string& out) const { json::append_stored(out, *this); }
void Finding::serialize(std::string& out) const { json::append_stored(out, *this); }
void Payload::serialize(std::string& out) const { json::append_stored(out, *this); }

// These read one value from a reader that is already at work, whereas from_json starts from the
// bytes of a whole case.
ReadResult<Entity> Entity::deserialize(json::Reader& r) { return json::read_value<Entity>(r); }
ReadResult<Event> Event::deserialize(json::Reader& r) { return json::read_value<Event>(r); }
ReadResult<Finding> Finding::deserialize(json::Reader& r) { return json::read_value<Finding>(r); }
ReadResult<Payload> Payload::deserialize(json::Reader& r) { return json::read_value<Payload>(r); }

// Does not apply the rules of the gate: a case with schema_version 3 still reads, and
// encode_payload refuses it later.
ReadResult<Payload> Payload::from_json(std::string_view bytes) { return json::read_stored<Payload>(bytes); }

// Copies the fields as they are and checks no rule, so an invalid payload yields a tree too.
JsonValue Payload::to_json_value() const {
  JsonValue v = JsonValue::object();
  v.set("schema_version", JsonValue::unsigned_int(schema_version));
  v.set("contains_payload", JsonValue::boolean(contains_payload));
  v.set("contains_credentials", JsonValue::boolean(contains_credentials));
  v.set("allowlist_version", JsonValue::string(allowlist_version));
  v.set("mode", JsonValue::string(std::string(spelling(mode))));
  v.set("entities", list_value(entities, entity_value));
  v.set("events", list_value(events, event_value));
  v.set("findings", list_value(findings, finding_value));
  return v;
}

}  // namespace nolt_ai::wire

namespace nolt_store::json {
namespace {
// The minus counts, so that -5 is parsed as a number before it is refused.
bool starts_number(char c) { return c == '-' || (c >= '0' && c <= '9'); }
}  // namespace

void AttributeForm::write(RecordWriter& w, const value_type& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    w.text(*s);
  } else if (const auto* u = std::get_if<std::uint64_t>(&v)) {
    w.u64(*u);
  } else {
    w.boolean(std::get<bool>(v));
  }
}

// Chooses the form by the first character, which peek leaves in place for the parser that follows.
// `out` is assigned only after a successful parse, so on failure it keeps its old value.
JsonStatus AttributeForm::read(Reader& r, value_type& out) {
  const auto c = r.peek();
  // No character can mean the end of the input or a failed read; peek_error is given the message
  // for the first case.
  if (!c) return err(r.peek_error("EOF while parsing a value"));
  if (*c == '"') {
    std::string s;
    if (auto st = Text::read(r, s); !st) return st;
    out = std::move(s);
    return {};
  }
  if (*c == 't' || *c == 'f') {
    bool b = false;
    if (auto st = Boolean::read(r, b); !st) return st;
    out = b;
    return {};
  }
  if (starts_number(*c)) {
    auto n = r.parse_number();
    if (!n) return err(std::move(n).error());
    // Only a plain unsigned integer fits: 1.5 and -3 are refused. The sign is also looked for in
    // the text, so -0 cannot slip through as 0.
    if (n->kind == Number::Kind::kUnsigned && n->text.front() != '-') {
      out = n->u;
      return {};
    }
    return err(r.error(std::string(kNoVariant)));
  }
  // null, an array or an object: read whole first, so a malformed value
  // reports its own fault.
  if (auto st = r.skip_value(); !st) return st;
  return err(r.error(std::string(kNoVariant)));
}

// The counterpart of read for a value that is already parsed. A string is moved out of `c`, so the
// caller should not use that content afterwards.
JsonStatus AttributeForm::from_content(Content& c, value_type& out) {
  switch (c.kind()) {
    case Content::Kind::kString: out = std::move(c.as_string()); return {};
    case Content::Kind::kUnsigned: out = c.as_unsigned(); return {};
    case Content::Kind::kBool: out = c.as_bool(); return {};
    // Other kinds, such as null or a negative number, get the same message as in read, but without
    // a position because there is no reader to ask.
    default: return err(JsonError(std::string(kNoVariant)));
  }
}

}  // namespace nolt_store::json
