#pragma once

// Which location database a file must be, and why opening, reading or
// installing one failed. Errors are values with a dotted code and a message;
// the core's C interface shows them as "code: message".

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace nolt_geoip {

enum class GeoIpKind : std::uint32_t { city = 0, asn = 1 };

// Returns "city" or "ASN", the name the messages use.
std::string_view display_name(GeoIpKind kind);
// Returns what the file's database type must contain: "City" or "ASN".
std::string_view type_marker(GeoIpKind kind);

// The most bytes an installed database may unpack to.
inline constexpr std::uint64_t kMaxUnpackedBytes = 1073741824;

class GeoIpError {
 public:
  enum class Kind : std::uint8_t { OpenFailed, WrongDatabaseType, InvalidArchive, TooLarge, InstallFailed };

  // `reader_error`: the MaxMind DB reader's error text.
  static GeoIpError open_failed(GeoIpKind kind, std::string reader_error);
  // `database_type`: the type the file's metadata names.
  static GeoIpError wrong_database_type(GeoIpKind kind, std::string database_type);
  // `detail`: the I/O or decompression error text.
  static GeoIpError invalid_archive(GeoIpKind kind, std::string detail);
  // `limit`: the cap that was exceeded (kMaxUnpackedBytes outside tests).
  static GeoIpError too_large(GeoIpKind kind, std::uint64_t limit = kMaxUnpackedBytes);
  // `detail`: the file system error text.
  static GeoIpError install_failed(GeoIpKind kind, std::string detail);

  Kind kind() const { return kind_; }
  GeoIpKind database() const { return database_; }

  // Returns the dotted code, e.g. "geoip.open_failed".
  std::string_view code() const;
  // Returns the message, e.g. "failed to open city database: …".
  const std::string& message() const { return message_; }
  std::string to_string() const { return std::string(code()) + ": " + message_; }

  friend bool operator==(const GeoIpError&, const GeoIpError&) = default;

 private:
  GeoIpError(Kind kind, GeoIpKind database, std::string message)
      : kind_(kind), database_(database), message_(std::move(message)) {}
  Kind kind_;
  GeoIpKind database_;
  std::string message_;
};

}  // namespace nolt_geoip
