#include "platform/inspector/system_extensions.h"

#include <cerrno>

#include "shared/base/utf8.h"
#include "platform/inspector/bounded_file.h"
#include "platform/inspector/inventory_results.h"
#include "platform/inspector/text_fields.h"

namespace nolt_inspector {

namespace {
// Taint letters of /proc/modules: out of tree, unsigned, proprietary, forced.
constexpr std::string_view kForeignModuleTaints = "OEPF";
}  // namespace

std::optional<std::vector<SystemExtensionRow>> parseModulesTable(std::string_view text) {
  std::vector<SystemExtensionRow> rows;
  for (const auto line : splitLines(text)) {
    const auto fields = splitFields(line);
    if (fields.empty()) continue;
    // name size refcount dependencies state address [taints]
    if (fields.size() < 5) return std::nullopt;
    if (!nolt_shared::is_valid_utf8(fields[0])) return std::nullopt;
    // The kernel's own modules come with its package and are part of the
    // system, as the operating system's own extensions are; only a module
    // the kernel marks as built outside it, unsigned, proprietary or forced
    // in stands for a third-party system extension.
    const bool foreign = fields.size() > 6 && fields[6].starts_with('(') &&
                         fields[6].find_first_of(kForeignModuleTaints) != std::string_view::npos;
    if (!foreign) continue;
    SystemExtensionRow row;
    row.identifier = std::string(fields[0]);
    row.state = fields[4] == "Live" ? nolt::v1::SYSTEM_EXTENSION_STATE_ENABLED : nolt::v1::SYSTEM_EXTENSION_STATE_OTHER;
    rows.push_back(std::move(row));
  }
  return rows;
}

nolt::v1::HostInventory systemExtensionInventory(const std::string& procRoot) {
  constexpr auto kKind = nolt::v1::HostInventory::kSystemExtensions;
  const auto text = readBoundedFile(procRoot + "/modules", kMaxModulesTableBytes);
  if (!text) {
    if (text.error() == ENOENT) return completeInventory(emptySection(kKind));
    return unavailableInventory(kKind, "systemextensionsctl_failed");
  }
  const auto rows = parseModulesTable(*text);
  if (!rows) return unavailableInventory(kKind, "systemextensionsctl_output_unparsable");
  nolt::v1::HostInventory out;
  auto* section = out.mutable_system_extensions();
  for (const auto& row : *rows) {
    auto* e = section->add_extensions();
    e->set_identifier(row.identifier);
    if (row.teamIdentifier) e->set_team_identifier(*row.teamIdentifier);
    e->set_state(row.state);
  }
  return completeInventory(std::move(out));
}

}  // namespace nolt_inspector
