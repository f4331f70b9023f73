// Builds a file-event message from fuzzed bytes and hands it to the sink:
// nothing may crash, and every delivered observation must serialize.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "extension/files/endpoint_security_sink.h"
#include "schema/wire_codec.h"

using namespace nolt_platform;

namespace {

// Cuts typed values from the fuzzed input, moving at_ forward. Once the input is used up, u8()
// gives 0, so even an empty input yields a complete message and no read passes the end.
class Bytes {
 public:
  Bytes(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  std::uint8_t u8() { return at_ < n_ ? d_[at_++] : 0; }
  // The top byte is widened before the shift because a byte promotes to int, where a shift by 24
  // could reach the sign bit.
  std::uint32_t u32() { return u8() | (u8() << 8) | (u8() << 16) | (std::uint32_t{u8()} << 24); }
  std::int64_t i64() { return static_cast<std::int64_t>(std::uint64_t{u32()} | (std::uint64_t{u32()} << 32)); }
  EsString text() {
    const std::size_t len = u8();
    // Length 255 is set aside for an absent text; 0 to 254 give a text, cut short where the input
    // ends.
    if (len == 255) return std::nullopt;
    std::string s;
    for (std::size_t i = 0; i < len && at_ < n_; ++i) s.push_back(static_cast<char>(d_[at_++]));
    return s;
  }
  EsFile file() {
    EsFile f;
    f.path = text();
    f.pathTruncated = u8() & 1;
    // Half of the byte values choose a regular file outright, since random mode bits would seldom
    // form one and the sink would drop the rest early.
    f.mode = (u8() & 1) ? kEsModeRegular : u32();
    f.size = i64();
    return f;
  }
  EsAuditToken token() {
    EsAuditToken t{};
    for (auto& b : t) b = u8();
    // Keep the user and pid small often, so that the deep paths are reached.
    if (t[0] & 1) {
      // The bytes F5 01 00 00 read as 0x1F5, the user the sink is built for. Clearing bytes 6 and
      // 7 keeps the pid below 65536.
      t[0] = 0xF5;
      t[1] = 1;
      t[2] = t[3] = 0;
      t[6] = t[7] = 0;
    }
    return t;
  }
  EsProcess process() {
    EsProcess p;
    p.auditToken = token();
    p.parentAuditToken = token();
    // Only one byte value in 256 sets this, because the sink ignores endpoint clients.
    p.isEsClient = u8() == 0xFF;
    p.executable = file();
    p.signingId = text();
    p.teamId = text();
    p.isPlatformBinary = u8() & 1;
    return p;
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
  std::size_t at_ = 0;
};

// Stays active so that the sink's ancestry code runs, and discards what it is told.
class NoAncestry final : public nolt_extension::AncestryRecorder {
  void beginSession(const nolt_shared::Uuid&) override {}
  void endSession(const nolt_shared::Uuid&) override {}
  bool isActive() const override { return true; }
  void record(const std::string&, const std::string&, const nolt_shared::Uuid&) override {}
  void forget(const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  EsMessage m;
  m.version = in.u8();
  m.time = {in.i64(), in.i64()};
  m.machTime = static_cast<std::uint64_t>(in.i64());
  // Three of four values give notify, as authorisation messages are dropped.
  m.actionType = (in.u8() & 3) ? EsActionType::notify : EsActionType::auth;
  m.process = in.process();
  // The remainders 0 to 6 each pick an event type and 7 falls to the default. Changing this
  // mapping, or the order of the reads, gives saved inputs another meaning.
  switch (in.u8() % 8) {
    case 0: m.event = EsOpenEvent{in.file(), static_cast<std::int32_t>(in.u32())}; break;
    case 1: m.event = EsCloseEvent{(in.u8() & 1) != 0, in.file()}; break;
    case 2:
      m.event = EsCreateEvent{static_cast<EsDestinationType>(in.u8() & 1), in.file(), {in.file(), in.text(), in.u32()}};
      break;
    case 3:
      m.event = EsRenameEvent{
          in.file(), static_cast<EsDestinationType>(in.u8() & 1), in.file(), {in.file(), in.text(), in.u32()}};
      break;
    case 4: m.event = EsWriteEvent{in.file()}; break;
    case 5: m.event = EsExecEvent{in.process()}; break;
    case 6: m.event = EsExitEvent{0}; break;
    default: m.event = EsOtherEvent{in.u32()}; break;
  }
  NoAncestry ancestry;
  nolt_extension::EndpointSecuritySink sink(
      0x1F5, 7,
      [](const nolt::v1::ObservationEnvelope& e) {
        // Aborting turns an observation that cannot be encoded into a crash, which is what the
        // fuzzer detects.
        if (!nolt_wire::encode_checked(e)) std::abort();
      },
      ancestry, nolt_shared::Uuid());
  sink.handle(m);
  return 0;
}
