#pragma once

// Routes the protobuf runtime's own log lines (it logs an error for every
// string that fails UTF-8 validation while decoding) to our log instead of
// stderr, under category "Protobuf".

#include <string_view>

namespace nolt_wire {

// Installs the handler; `subsystem` is the executable's log subsystem
// ("org.nolt", "org.nolt.network-filter", "org.nolt.inventory-helper").
// Each executable calls it once at start; decode_bounded installs it with
// "org.nolt" when nobody has. Thread-safe.
void install_protobuf_log_handler(std::string_view subsystem);

// Installs the handler with "org.nolt" unless one is installed already.
void ensure_protobuf_log_handler();

}  // namespace nolt_wire
