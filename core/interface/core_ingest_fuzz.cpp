// Feeds every input to one core through the ingest export, as it is and,
// when it parses as an envelope, again with its time moved to now so the
// pipeline behind the time checks is reached. A failed call (−1) or a
// poisoned handle is a crash.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <google/protobuf/stubs/logging.h>

#include "core/interface/include/nolt_core.h"
#include "nolt/v1/observation.pb.h"

namespace {

// Clearing now and then keeps the store small and reaches the clear road.
constexpr unsigned kClearEvery = 512;

std::filesystem::path scratch_dir() {
  return std::filesystem::temp_directory_path() / ("nolt-core-fuzz-" + std::to_string(getpid()));
}

NoltCore* the_core() {
  static NoltCore* core = [] {
    // Malformed strings are the fuzzer's daily bread; their log lines are noise.
    google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
    std::filesystem::create_directories(scratch_dir());
    NoltCore* made = nolt_core_create((scratch_dir() / "core.sqlite3").c_str(), nullptr);
    if (made == nullptr) std::abort();
    std::atexit([] {
      nolt_core_destroy(core);
      std::error_code ignored;
      std::filesystem::remove_all(scratch_dir(), ignored);
    });
    return made;
  }();
  return core;
}

void ingest(NoltCore* core, const std::uint8_t* data, std::size_t size) {
  char* err = nullptr;
  const std::int32_t status = nolt_core_ingest_protobuf(core, data, size, &err);
  nolt_core_string_free(err);
  if (status == -1) std::abort();
}

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static unsigned runs = 0;
  NoltCore* core = the_core();
  ingest(core, data, size);
  nolt::v1::ObservationEnvelope envelope;
  if (envelope.ParseFromArray(data, static_cast<int>(size))) {
    envelope.set_wall_time_unix_ms(now_ms());
    const std::string moved = envelope.SerializeAsString();
    ingest(core, reinterpret_cast<const std::uint8_t*>(moved.data()), moved.size());
  }
  if (++runs % kClearEvery == 0 && !nolt_core_clear(core, nullptr)) std::abort();
  return 0;
}
