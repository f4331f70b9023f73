#pragma once

// One program's identity, shared by every flow of that program: copying a
// flow copies a pointer, not the identity's texts.

#include <cstddef>

#include "app/model/application_identity.h"
#include "app/model/shared_value.h"

namespace nolt_app {

using SharedIdentity = Shared<ApplicationIdentity>;

inline std::size_t hashValue(const SharedIdentity& identity) { return hashValue(*identity); }

}  // namespace nolt_app
