/*
 * Builds refusal values through named factories and renders them as a code and an English message.
 * A factory fills just the members its kind uses and leaves the rest at their defaults, so two
 * errors of one kind with the same details compare equal. A new kind needs a case in both code()
 * and message().
 */
#include "core/normalize/normalize_error.h"

namespace nolt_normalize {

NormalizeError NormalizeError::unsupported_schema_version(std::uint32_t found, std::uint32_t expected) {
  NormalizeError e(Kind::UnsupportedSchemaVersion);
  e.found_ = found;
  e.expected_ = expected;
  return e;
}

NormalizeError NormalizeError::empty_collector_version() { return NormalizeError(Kind::EmptyCollectorVersion); }

NormalizeError NormalizeError::invalid_timestamp() { return NormalizeError(Kind::InvalidTimestamp); }

NormalizeError NormalizeError::invalid_destination_port() { return NormalizeError(Kind::InvalidDestinationPort); }

NormalizeError NormalizeError::empty_field(std::string_view field) {
  NormalizeError e(Kind::EmptyField);
  // Keeps a view, not a copy, so the name's characters must outlive this error and every copy of
  // it; string literals do.
  e.field_ = field;
  return e;
}

std::string NormalizeError::code() const {
  switch (kind_) {
    case Kind::UnsupportedSchemaVersion: return "normalize.unsupported_schema_version";
    case Kind::EmptyCollectorVersion: return "normalize.empty_collector_version";
    case Kind::InvalidTimestamp: return "normalize.invalid_timestamp";
    case Kind::InvalidDestinationPort: return "normalize.invalid_destination_port";
    case Kind::EmptyField: return "normalize.empty_field:" + std::string(field_);
  }
  // Reached only when kind_ holds none of the listed values.
  return {};
}

std::string NormalizeError::message() const {
  switch (kind_) {
    case Kind::UnsupportedSchemaVersion:
      return "unsupported schema version " + std::to_string(found_) + "; expected " + std::to_string(expected_);
    case Kind::EmptyCollectorVersion: return "collector_version must not be empty";
    case Kind::InvalidTimestamp: return "wall clock timestamp must be positive";
    case Kind::InvalidDestinationPort: return "destination port must not be zero";
    case Kind::EmptyField: return std::string(field_) + " must not be empty";
  }
  return {};
}

}  // namespace nolt_normalize
