#pragma once

// The pseudonymized AI case: the only description of this machine that may
// leave it. Plain values with their strict JSON form: unknown, repeated and
// missing members are refused, a record may also be given as an array of its
// member values, and the writer is compact and deterministic, so one payload
// always gives the same bytes.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/schema/enums.h"
#include "core/json/json_error.h"
#include "core/json/json_reader.h"
#include "core/json/json_value.h"

namespace nolt_ai::wire {

enum class CaseKind : std::uint8_t { explain, clues };
enum class EntityKind : std::uint8_t { app, host, ip, path, process, team, launch_item };
enum class EventKind : std::uint8_t {
  connect,
  file_read,
  spawn,
  launch_item_added,
  launch_item_changed,
  dns_config_changed,
  proxy_config_changed,
};
enum class Quality : std::uint8_t { exact, correlated, inferred, unavailable };

// One fact about an entity: text, unsigned integer or flag, written bare.
using Attribute = std::variant<std::string, std::uint64_t, bool>;
// Ordered by the names' bytes, which is also the written order.
using Attributes = std::map<std::string, Attribute>;

// The refusal of a reader: a short message that no caller shows or sends.
using ReadError = nolt_store::json::JsonError;
template <typename T>
using ReadResult = nolt_store::json::JsonResult<T>;

struct Entity {
  std::string id;
  EntityKind type = EntityKind::app;
  std::string label;
  Attributes attrs;

  void serialize(std::string& out) const;
  static ReadResult<Entity> deserialize(nolt_store::json::Reader& r);
  friend bool operator==(const Entity&, const Entity&) = default;
};

struct Event {
  std::string id;
  EventKind kind = EventKind::connect;
  std::string subject;
  std::optional<std::string> object;
  std::uint64_t t_rel_s = 0;
  std::optional<std::uint8_t> bytes_bucket;
  std::optional<std::uint16_t> port;
  std::optional<nolt_schema::domain::TransportProtocol> protocol;
  Quality quality = Quality::exact;

  void serialize(std::string& out) const;
  static ReadResult<Event> deserialize(nolt_store::json::Reader& r);
  friend bool operator==(const Event&, const Event&) = default;
};

struct Finding {
  std::string id;
  std::string rule_id;
  std::vector<std::string> event_ids;

  void serialize(std::string& out) const;
  static ReadResult<Finding> deserialize(nolt_store::json::Reader& r);
  friend bool operator==(const Finding&, const Finding&) = default;
};

// The version of the case form this build writes and accepts.
inline constexpr std::uint32_t kSchemaVersion = 2;

struct Payload {
  std::uint32_t schema_version = kSchemaVersion;
  bool contains_payload = false;
  bool contains_credentials = false;
  std::string allowlist_version;
  CaseKind mode = CaseKind::explain;
  std::vector<Entity> entities;
  std::vector<Event> events;
  std::vector<Finding> findings;

  // Reads one whole document (valid UTF-8, one value, then only white
  // space). Checks shapes and widths only; the outbound gate checks values.
  static ReadResult<Payload> from_json(std::string_view bytes);
  static ReadResult<Payload> from_json(std::span<const std::uint8_t> bytes) {
    return from_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  static ReadResult<Payload> deserialize(nolt_store::json::Reader& r);
  // Appends the compact written form.
  void serialize(std::string& out) const;
  // Returns the same members as a generic value (members sorted by name).
  nolt_store::json::JsonValue to_json_value() const;

  friend bool operator==(const Payload&, const Payload&) = default;
};

// Appends one attribute in its bare form.
void serialize_attribute(std::string& out, const Attribute& a);

std::string_view spelling(CaseKind v);
std::string_view spelling(EntityKind v);
std::string_view spelling(EventKind v);
std::string_view spelling(Quality v);

}  // namespace nolt_ai::wire
