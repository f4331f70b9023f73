#pragma once

// A tiny MaxMind DB writer for tests: an IPv6 search tree of 24-bit records,
// a data section without pointers and the metadata map. Enough to give tests
// the database types, build epochs and records that the shared fixtures lack.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace nolt_geoip::test_support {

class MmdbValue {
 public:
  enum class Type : std::uint8_t { text, float64, uint16, uint32, uint64, map, array };

  static MmdbValue text(std::string s);
  static MmdbValue float64(double d);
  static MmdbValue uint16(std::uint16_t v);
  static MmdbValue uint32(std::uint32_t v);
  static MmdbValue uint64(std::uint64_t v);
  static MmdbValue map(std::vector<std::pair<std::string, MmdbValue>> entries);
  static MmdbValue array(std::vector<MmdbValue> elements);

  // Appends the encoded value to `out`.
  void encode(std::string& out) const;

 private:
  Type type_ = Type::text;
  std::string text_;
  double float_ = 0.0;
  std::uint64_t unsigned_ = 0;
  std::vector<std::pair<std::string, MmdbValue>> map_;
  std::vector<MmdbValue> array_;
};

struct MmdbNetwork {
  std::string cidr;  // "81.2.69.0/24" or "2001:db8::/32"; IPv4 lands in ::/96
  MmdbValue record;
};

// Returns the bytes of a database with these non-overlapping networks.
std::string write_mmdb(const std::string& database_type, std::uint64_t build_epoch,
                       const std::vector<MmdbNetwork>& networks);

}  // namespace nolt_geoip::test_support
