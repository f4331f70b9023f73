// Links the shared schema the way the extension and the helper do; the build
// checks that nothing of the AI messages comes with it.
#include <string>

#include "nolt/macos/v1/macos.pb.h"
#include "nolt/v1/local_api.pb.h"
#include "schema/wire_codec.h"
#include "schema/wire_limits.h"

int main(int argc, char** argv) {
  nolt::macos::v1::EnforcementPolicy policy;
  policy.add_programs()->set_executable_path(argc > 0 ? argv[0] : "");
  auto bytes = nolt_wire::encode_checked(policy, nolt_wire::kMaxMessageBytes);
  if (!bytes) return 1;
  auto decoded = nolt_wire::decode_bounded<nolt::v1::SnapshotResponse>(*bytes, nolt_wire::kMaxMessageBytes);
  return decoded ? 0 : 2;
}
