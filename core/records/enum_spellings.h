#pragma once

// The stored spellings of every enumeration that occurs in a stored record,
// as the JSON layer reads and writes them. The one table per enumeration is
// the domain's (nolt_schema::domain::EnumTable, spellings in declaration
// order); this header only hands it to the JSON forms, so a spelling can
// never differ between the records and the rest of the core.

#include <array>
#include <cstddef>
#include <string_view>

#include "core/schema/domain.h"
#include "core/schema/host.h"
#include "core/json/forms.h"

namespace nolt_store::records {

// The spellings of E in enumerator order, taken from its domain table.
template <typename E>
constexpr auto spellings_of() {
  using Table = nolt_schema::domain::EnumTable<E>;
  std::array<std::string_view, std::size(Table::kEntries)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = Table::kEntries[i].spelling;
  return names;
}

template <typename E>
struct StoredSpellings {
  static constexpr auto kNames = spellings_of<E>();
};

}  // namespace nolt_store::records

namespace nolt_store::json {

// Every stored enumeration; the three observation-only kinds (FlowEventKind,
// CounterSemantics, ProcessEventKind) are never stored and stay out.
template <>
struct EnumSpellings<nolt_schema::domain::Severity> : records::StoredSpellings<nolt_schema::domain::Severity> {};
template <>
struct EnumSpellings<nolt_schema::domain::EvidenceQuality>
    : records::StoredSpellings<nolt_schema::domain::EvidenceQuality> {};
template <>
struct EnumSpellings<nolt_schema::domain::FlowState> : records::StoredSpellings<nolt_schema::domain::FlowState> {};
template <>
struct EnumSpellings<nolt_schema::domain::Platform> : records::StoredSpellings<nolt_schema::domain::Platform> {};
template <>
struct EnumSpellings<nolt_schema::domain::TransportProtocol>
    : records::StoredSpellings<nolt_schema::domain::TransportProtocol> {};
template <>
struct EnumSpellings<nolt_schema::domain::FlowDirection>
    : records::StoredSpellings<nolt_schema::domain::FlowDirection> {};
template <>
struct EnumSpellings<nolt_schema::domain::BlockSource> : records::StoredSpellings<nolt_schema::domain::BlockSource> {};
template <>
struct EnumSpellings<nolt_schema::domain::SigningStatus>
    : records::StoredSpellings<nolt_schema::domain::SigningStatus> {};
template <>
struct EnumSpellings<nolt_schema::domain::SignatureKind>
    : records::StoredSpellings<nolt_schema::domain::SignatureKind> {};
template <>
struct EnumSpellings<nolt_schema::domain::FileEventKind>
    : records::StoredSpellings<nolt_schema::domain::FileEventKind> {};
template <>
struct EnumSpellings<nolt_schema::host::InventoryKind> : records::StoredSpellings<nolt_schema::host::InventoryKind> {};
template <>
struct EnumSpellings<nolt_schema::host::InventoryStatus>
    : records::StoredSpellings<nolt_schema::host::InventoryStatus> {};
template <>
struct EnumSpellings<nolt_schema::host::LaunchItemKind> : records::StoredSpellings<nolt_schema::host::LaunchItemKind> {
};
template <>
struct EnumSpellings<nolt_schema::host::SecurityControlKind>
    : records::StoredSpellings<nolt_schema::host::SecurityControlKind> {};
template <>
struct EnumSpellings<nolt_schema::host::SecurityControlState>
    : records::StoredSpellings<nolt_schema::host::SecurityControlState> {};
template <>
struct EnumSpellings<nolt_schema::host::SystemExtensionState>
    : records::StoredSpellings<nolt_schema::host::SystemExtensionState> {};

}  // namespace nolt_store::json
