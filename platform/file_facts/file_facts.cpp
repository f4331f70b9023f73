/*
 * Answers nothing for every path, without touching the file itself.
 */
#include "platform/file_facts/file_facts.h"

namespace nolt_platform {

std::optional<bool> quarantineFlag(const std::string&) { return std::nullopt; }

}  // namespace nolt_platform
