#include "app/model/archive_names.h"

#include <utility>

#include "shared/base/utf8.h"

namespace nolt_app {

namespace {
ArchiveNameLookup& lookup() {
  static ArchiveNameLookup current;
  return current;
}
}  // namespace

void setArchiveNameLookup(ArchiveNameLookup next) { lookup() = std::move(next); }

std::string archiveName(std::string_view team) {
  if (const auto& find = lookup()) {
    // A maintainer's name is anyone's text: only valid UTF-8 is shown.
    if (auto name = find(team); name && !name->empty() && nolt_shared::is_valid_utf8(*name)) return *name;
  }
  return std::string(team);
}

}  // namespace nolt_app
