#include "core/geoip/geoip_database.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <maxminddb.h>

namespace nolt_geoip {

namespace {

using nolt_shared::err;
using nolt_shared::IpAddress;

constexpr const char* kEnglish = "en";
constexpr const char* kChinese = "zh-CN";

// Returns the record of `address`, or nothing when it is not in the file or
// the lookup fails.
std::optional<MMDB_entry_s> find(const MMDB_s& db, const IpAddress& address) {
  sockaddr_storage storage{};
  if (address.is_v4()) {
    auto& sin = reinterpret_cast<sockaddr_in&>(storage);
    sin.sin_family = AF_INET;
    const auto octets = address.v4_octets();
    std::memcpy(&sin.sin_addr, octets.data(), octets.size());
  } else {
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(storage);
    sin6.sin6_family = AF_INET6;
    std::memcpy(&sin6.sin6_addr, address.v6_bytes().data(), address.v6_bytes().size());
  }
  int mmdb_error = MMDB_SUCCESS;
  const MMDB_lookup_result_s result =
      MMDB_lookup_sockaddr(&db, reinterpret_cast<const sockaddr*>(&storage), &mmdb_error);
  if (mmdb_error != MMDB_SUCCESS || !result.found_entry) return std::nullopt;
  return result.entry;
}

// Reads values of one record, descending from map to map so that no path is
// walked twice. A value of a shape the record layout does not allow (a text
// where a map belongs, a number where a text belongs) makes the whole record
// undecodable; a missing key is just absent.
class Reader {
 public:
  explicit Reader(MMDB_entry_s root) : root_(root) {}

  bool failed() const { return failed_; }
  MMDB_entry_s root() const { return root_; }

  // Returns the map (or, with another `type`, the list) under `key`.
  std::optional<MMDB_entry_s> child(MMDB_entry_s at, const char* key, std::uint32_t type = MMDB_DATA_TYPE_MAP) {
    const auto data = get(at, key);
    if (!data) return std::nullopt;
    if (data->type != type) return fail(), std::nullopt;
    return MMDB_entry_s{at.mmdb, data->offset};
  }

  std::optional<std::string> text(MMDB_entry_s at, const char* key) {
    const auto data = get(at, key);
    if (!data) return std::nullopt;
    if (data->type != MMDB_DATA_TYPE_UTF8_STRING) return fail(), std::nullopt;
    return std::string(data->utf8_string, data->data_size);
  }

  std::optional<double> number(MMDB_entry_s at, const char* key) {
    const auto data = get(at, key);
    if (!data) return std::nullopt;
    if (data->type == MMDB_DATA_TYPE_DOUBLE) return data->double_value;
    if (data->type == MMDB_DATA_TYPE_FLOAT) return static_cast<double>(data->float_value);
    return fail(), std::nullopt;
  }

  std::optional<std::uint64_t> unsigned_number(MMDB_entry_s at, const char* key) {
    const auto data = get(at, key);
    if (!data) return std::nullopt;
    switch (data->type) {
      case MMDB_DATA_TYPE_UINT16: return data->uint16;
      case MMDB_DATA_TYPE_UINT32: return data->uint32;
      case MMDB_DATA_TYPE_UINT64: return data->uint64;
      default: return fail(), std::nullopt;
    }
  }

  // Returns the first element of the list under `key`, when it is a map.
  std::optional<MMDB_entry_s> first_of(MMDB_entry_s at, const char* key) {
    const auto data = get(at, key);
    if (!data) return std::nullopt;
    if (data->type != MMDB_DATA_TYPE_ARRAY) return fail(), std::nullopt;
    if (data->data_size == 0) return std::nullopt;
    return child(MMDB_entry_s{at.mmdb, data->offset}, "0");
  }

  // Returns the "zh-CN" name of `object` when Chinese is chosen and the
  // record has one, else its "en" name.
  std::optional<std::string> name(std::optional<MMDB_entry_s> object, NameLanguage language) {
    if (!object) return std::nullopt;
    const auto names = child(*object, "names");
    if (!names) return std::nullopt;
    if (language == NameLanguage::chinese) {
      if (auto chinese = text(*names, kChinese)) return chinese;
    }
    return text(*names, kEnglish);
  }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }

  std::optional<MMDB_entry_data_s> get(MMDB_entry_s at, const char* key) {
    if (failed_) return std::nullopt;
    const char* const path[] = {key, nullptr};
    MMDB_entry_data_s data{};
    const int status = MMDB_aget_value(&at, &data, path);
    // The reader answers a missing key with this status too; shapes are
    // checked by the callers instead.
    if (status == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR) return std::nullopt;
    if (status != MMDB_SUCCESS) return fail(), std::nullopt;
    if (!data.has_data) return std::nullopt;
    return data;
  }

  MMDB_entry_s root_;
  bool failed_ = false;
};

void read_city(const MMDB_s& db, const IpAddress& address, NameLanguage language, GeoIpLocation& out) {
  const auto entry = find(db, address);
  if (!entry) return;
  Reader r(*entry);
  GeoIpLocation found;
  if (const auto location = r.child(r.root(), "location")) {
    found.latitude = r.number(*location, "latitude");
    found.longitude = r.number(*location, "longitude");
  }
  if (const auto country = r.child(r.root(), "country")) {
    found.country_code = r.text(*country, "iso_code");
    found.country_name = r.name(country, language);
  }
  found.region = r.name(r.first_of(r.root(), "subdivisions"), language);
  found.city = r.name(r.child(r.root(), "city"), language);
  if (r.failed()) return;
  out.latitude = found.latitude;
  out.longitude = found.longitude;
  out.country_code = std::move(found.country_code);
  out.country_name = std::move(found.country_name);
  out.region = std::move(found.region);
  out.city = std::move(found.city);
}

void read_asn(const MMDB_s& db, const IpAddress& address, GeoIpLocation& out) {
  const auto entry = find(db, address);
  if (!entry) return;
  Reader r(*entry);
  auto number = r.unsigned_number(r.root(), "autonomous_system_number");
  auto organization = r.text(r.root(), "autonomous_system_organization");
  if (r.failed()) return;
  out.autonomous_system_number = number;
  out.organization = std::move(organization);
}

bool empty(const GeoIpLocation& l) { return l == GeoIpLocation{}; }

}  // namespace

nolt_shared::Result<GeoIpDatabase, GeoIpError> GeoIpDatabase::open(const std::string& city_path,
                                                                   const std::string& asn_path) {
  auto city = MmdbFile::open(city_path, GeoIpKind::city);
  if (!city) return err(std::move(city.error()));
  auto asn = MmdbFile::open(asn_path, GeoIpKind::asn);
  if (!asn) return err(std::move(asn.error()));
  return GeoIpDatabase(std::move(*city), std::move(*asn));
}

std::optional<GeoIpLocation> GeoIpDatabase::locate(const IpAddress& address, NameLanguage language) const {
  GeoIpLocation location;
  read_city(city_.db(), address, language, location);
  read_asn(asn_.db(), address, location);
  if (empty(location)) return std::nullopt;
  return location;
}

nolt_shared::Result<std::uint64_t, GeoIpError> build_epoch(const std::string& path, GeoIpKind kind) {
  auto file = MmdbFile::open(path, kind);
  if (!file) return err(std::move(file.error()));
  return file->build_epoch();
}

}  // namespace nolt_geoip
