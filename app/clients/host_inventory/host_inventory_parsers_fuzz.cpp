/*
 * Feeds one arbitrary byte string to several parsers in turn and discards what they return, so a
 * run fails only when one of them crashes or trips a sanitizer.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/clients/host_inventory/host_inventory_collector.h"
#include "app/clients/host_inventory/host_process.h"
#include "app/clients/host_inventory/inventory_helper_client.h"
#include "platform/process/proc_files.h"

// The /proc parsers, the address, lockdown and desktop-entry readers and the
// checks of the helper's replies.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The view is not null-terminated and may be empty, so each parser has to go by its length.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)nolt_platform::ProcStatLine::parse(text);
  (void)nolt_platform::parseStatusUids(text);
  (void)nolt_app::parseBootTime(text);
  (void)nolt_app::normalizedIPAddress(text);
  (void)nolt_app::parseLockdown(text);
  (void)nolt_app::parseDesktopApplication(text, "x.desktop");
  (void)nolt_app::checkInventoryReply(text, nolt_inspector::InventoryKind::launchItems);
  (void)nolt_app::checkFingerprintReply(text, 1);
  // Zero tells libFuzzer the input was handled normally, whether or not it parsed.
  return 0;
}
