// Parsers of outside text must never crash, and what they accept must survive
// a round trip through its canonical text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shared/base/ip_address.h"
#include "shared/base/user_dirs.h"
#include "shared/base/utf8.h"
#include "shared/base/uuid.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace nolt_shared;

  const std::string lossy = to_utf8_lossy(text);
  if (!is_valid_utf8(lossy)) std::abort();
  if (is_valid_utf8(text) && lossy != text) std::abort();
  (void)trim_white_space(text);
  (void)decode_utf8_char(text);

  if (auto ip = IpAddress::parse(text)) {
    auto again = IpAddress::parse(ip->to_string());
    if (!again || *again != *ip) std::abort();
  }
  if (auto id = Uuid::parse(text)) {
    auto again = Uuid::parse(id->to_string());
    if (!again || *again != *id) std::abort();
  }
  // A user's own file, read by root: every folder it yields is absolute.
  for (const auto& dir : parse_user_dirs(text, "/home/u"))
    if (dir.path && (dir.path->empty() || dir.path->front() != '/')) std::abort();
  return 0;
}
