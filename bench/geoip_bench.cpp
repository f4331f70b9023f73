// IP location: our lookup beside a bare libmaxminddb lookup of the same
// address in the same files, reading the same fields. The "ratio" counter is
// our time over the bare time, measured in interleaved batches.

#include <benchmark/benchmark.h>
#include <maxminddb.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <string>

#include "core/geoip/geoip_database.h"

namespace {

using nolt_geoip::GeoIpDatabase;
using nolt_geoip::NameLanguage;

// The macro must expand to a string literal, since it is joined to the path at compile time. Both
// sides open these same two files.
const std::string kCity = NOLT_SOURCE_DIR "/core/geoip/testdata/mmdb/GeoIP2-City-Test.mmdb";
const std::string kAsn = NOLT_SOURCE_DIR "/core/geoip/testdata/mmdb/GeoLite2-ASN-Test.mmdb";
constexpr const char* kAddress = "89.160.20.112";
constexpr int kBatch = 1000;

// Holds both databases open for the object's lifetime, so opening is never part of a timed lookup.
// Callers check ok() before the first lookup().
class BareFiles {
 public:
  BareFiles() {
    ok_ = MMDB_open(kCity.c_str(), MMDB_MODE_MMAP, &city_) == MMDB_SUCCESS;
    // The && skips the second open once the first has failed, so ok_ ends true only with both
    // files open, which is what the destructor relies on.
    ok_ = ok_ && MMDB_open(kAsn.c_str(), MMDB_MODE_MMAP, &asn_) == MMDB_SUCCESS;
    // The address is parsed once here, so lookup() starts from a ready binary form. The port stays
    // zero, as the search goes by address alone.
    sin_.sin_family = AF_INET;
    inet_pton(AF_INET, kAddress, &sin_.sin_addr);
  }
  ~BareFiles() {
    if (ok_) {
      MMDB_close(&city_);
      MMDB_close(&asn_);
    }
  }
  bool ok() const { return ok_; }

  // The same lookups and fields as the location lookup, English names.
  std::size_t lookup() {
    std::size_t found = 0;
    int error = 0;
    MMDB_lookup_result_s city = MMDB_lookup_sockaddr(&city_, reinterpret_cast<const sockaddr*>(&sin_), &error);
    // Both tests are needed: an address the file doesn't hold is no error, it just leaves
    // found_entry false.
    if (error == MMDB_SUCCESS && city.found_entry) {
      MMDB_entry_data_s d{};
      found += get(city.entry, d, {"location", "latitude", nullptr});
      found += get(city.entry, d, {"location", "longitude", nullptr});
      found += get(city.entry, d, {"country", "iso_code", nullptr});
      found += get(city.entry, d, {"country", "names", "en", nullptr});
      // Without an index this stops at the array itself. The next path steps into its first
      // element, with the index written as the string "0".
      found += get(city.entry, d, {"subdivisions", nullptr});
      found += get(city.entry, d, {"subdivisions", "0", "names", "en", nullptr});
      found += get(city.entry, d, {"city", "names", "en", nullptr});
    }
    MMDB_lookup_result_s asn = MMDB_lookup_sockaddr(&asn_, reinterpret_cast<const sockaddr*>(&sin_), &error);
    if (error == MMDB_SUCCESS && asn.found_entry) {
      MMDB_entry_data_s d{};
      found += get(asn.entry, d, {"autonomous_system_number", nullptr});
      found += get(asn.entry, d, {"autonomous_system_organization", nullptr});
    }
    // At most 9, seven city fields and two from the ASN file. Returning the count gives the caller
    // a result that depends on every read.
    return found;
  }

 private:
  // N is deduced from the braced list at the call. Each list must end in nullptr, because the
  // library walks the path until it meets one.
  template <std::size_t N>
  static std::size_t get(MMDB_entry_s& entry, MMDB_entry_data_s& d, const char* const (&path)[N]) {
    return MMDB_aget_value(&entry, &d, path) == MMDB_SUCCESS && d.has_data ? 1 : 0;
  }

  MMDB_s city_{};
  MMDB_s asn_{};
  sockaddr_in sin_{};
  bool ok_ = false;
};

// Each iteration runs 1000 lookups of ours, then 1000 bare ones, so a slow spell of the machine
// tends to fall on both, and the cost of reading the clock is spread thin.
void BM_LocateBesideBareLookup(benchmark::State& state) {
  auto db = GeoIpDatabase::open(kCity, kAsn);
  BareFiles bare;
  if (!db || !bare.ok()) {
    state.SkipWithError("fixtures unavailable");
    return;
  }
  const auto address = *nolt_shared::IpAddress::parse(kAddress);
  using Clock = std::chrono::steady_clock;
  Clock::duration ours{}, theirs{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(db->locate(address, NameLanguage::english));
    auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(bare.lookup());
    auto t2 = Clock::now();
    ours += t1 - t0;
    theirs += t2 - t1;
  }
  // Lookups per side, not both together. With 500 iterations that is 500,000, so 400 ms in total
  // comes out as 800 ns each.
  const double lookups = static_cast<double>(state.iterations()) * kBatch;
  state.counters["locate_ns"] = std::chrono::duration<double, std::nano>(ours).count() / lookups;
  state.counters["bare_ns"] = std::chrono::duration<double, std::nano>(theirs).count() / lookups;
  state.counters["ratio"] =
      theirs.count() > 0 ? static_cast<double>(ours.count()) / static_cast<double>(theirs.count()) : 0.0;
}
// The time the library itself prints covers both batches of an iteration; the per-lookup figures
// are in the counters.
BENCHMARK(BM_LocateBesideBareLookup)->Unit(benchmark::kMicrosecond);

void BM_Locate(benchmark::State& state) {
  auto db = GeoIpDatabase::open(kCity, kAsn);
  if (!db) {
    state.SkipWithError("fixtures unavailable");
    return;
  }
  const auto address = *nolt_shared::IpAddress::parse(kAddress);
  // Asks for Chinese names, while the bare lookup reads the "en" ones; the ratio above has English
  // on both sides.
  for (auto _ : state) benchmark::DoNotOptimize(db->locate(address, NameLanguage::chinese));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Locate);

void BM_BareLookup(benchmark::State& state) {
  BareFiles bare;
  if (!bare.ok()) {
    state.SkipWithError("fixtures unavailable");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(bare.lookup());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_BareLookup);

}  // namespace
BENCHMARK_MAIN();
