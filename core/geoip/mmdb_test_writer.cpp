/*
 * Serialises test databases in memory: write_mmdb puts each network into a binary tree, appends
 * its record to a data buffer, and then emits tree, separator, data and metadata in that order.
 * Tree records first hold plain node indexes or data offsets, and become file values once the
 * final node count is known. MmdbValue::encode writes records and metadata alike, through
 * put_control and put_unsigned. Input that cannot be represented in the tree, such as overlapping
 * networks, ends in an exception.
 */
#include "core/geoip/mmdb_test_writer.h"

#include <array>
#include <cstring>
#include <stdexcept>

#include "shared/base/ip_address.h"

namespace nolt_geoip::test_support {

namespace {

// Type numbers of the MaxMind DB format. Those above kMap do not fit the three type bits of a
// control byte.
constexpr std::uint8_t kString = 2, kDouble = 3, kUint16 = 5, kUint32 = 6, kMap = 7, kUint64 = 9, kArray = 11;
constexpr std::uint32_t kMaxRecord = (1u << 24) - 1;
constexpr std::size_t kSeparatorBytes = 16;

// Writes the control byte, then the type byte of an extended type, then the extra size bytes;
// readers depend on that order. Sizes below 29 sit in the low five bits, larger ones use 29, 30 or
// 31 plus one, two or three bytes. A 300-byte string gives 0x5E (type 2, code 30) and then 00 0F,
// as 300 - 285 = 15. An array of two gives 02 04, the type byte being 11 - 7.
void put_control(std::string& out, std::uint8_t type, std::size_t size) {
  const bool extended = type > kMap;
  std::uint8_t control = extended ? 0 : static_cast<std::uint8_t>(type << 5);
  std::string size_bytes;
  if (size < 29) {
    control |= static_cast<std::uint8_t>(size);
  } else if (size < 29 + 256) {
    control |= 29;
    size_bytes.push_back(static_cast<char>(size - 29));
  } else if (size < 285 + 65536) {
    control |= 30;
    const std::size_t s = size - 285;
    size_bytes += {static_cast<char>(s >> 8), static_cast<char>(s)};
  } else {
    control |= 31;
    const std::size_t s = size - 65821;
    size_bytes += {static_cast<char>(s >> 16), static_cast<char>(s >> 8), static_cast<char>(s)};
  }
  out.push_back(static_cast<char>(control));
  if (extended) out.push_back(static_cast<char>(type - 7));
  out += size_bytes;
}

// Stores big-endian bytes without leading zeros, with their count as the size: 24 takes one byte,
// 256 takes 01 00, and 0 is a control byte alone.
void put_unsigned(std::string& out, std::uint8_t type, std::uint64_t v) {
  std::string bytes;
  for (; v != 0; v >>= 8) bytes.insert(bytes.begin(), static_cast<char>(v & 0xFF));
  put_control(out, type, bytes.size());
  out += bytes;
}

// A record of the tree: nothing, another node, or a data offset.
struct Record {
  // value is a node index for node, an offset from the start of the data section for data, and
  // unused for empty.
  enum class Kind : std::uint8_t { empty, node, data } kind = Kind::empty;
  std::uint32_t value = 0;
};

std::pair<std::array<std::uint8_t, 16>, int> parse_network(const std::string& cidr) {
  const auto slash = cidr.find('/');
  if (slash == std::string::npos) throw std::invalid_argument("network without prefix: " + cidr);
  auto address = nolt_shared::IpAddress::parse(cidr.substr(0, slash));
  if (!address) throw std::invalid_argument("bad network: " + cidr);
  int prefix = std::stoi(cidr.substr(slash + 1));
  std::array<std::uint8_t, 16> bits{};
  if (address->is_v4()) {
    const auto octets = address->v4_octets();
    std::memcpy(bits.data() + 12, octets.data(), 4);
    prefix += 96;
  } else {
    bits = address->v6_bytes();
  }
  // Zero is refused because the tree walk needs at least one bit to choose a record in the root.
  if (prefix <= 0 || prefix > 128) throw std::invalid_argument("bad prefix: " + cidr);
  return {bits, prefix};
}

}  // namespace

MmdbValue MmdbValue::text(std::string s) {
  MmdbValue v;
  v.type_ = Type::text;
  v.text_ = std::move(s);
  return v;
}
MmdbValue MmdbValue::float64(double d) {
  MmdbValue v;
  v.type_ = Type::float64;
  v.float_ = d;
  return v;
}
MmdbValue MmdbValue::uint16(std::uint16_t n) {
  MmdbValue v;
  v.type_ = Type::uint16;
  v.unsigned_ = n;
  return v;
}
MmdbValue MmdbValue::uint32(std::uint32_t n) {
  MmdbValue v;
  v.type_ = Type::uint32;
  v.unsigned_ = n;
  return v;
}
MmdbValue MmdbValue::uint64(std::uint64_t n) {
  MmdbValue v;
  v.type_ = Type::uint64;
  v.unsigned_ = n;
  return v;
}
MmdbValue MmdbValue::map(std::vector<std::pair<std::string, MmdbValue>> entries) {
  MmdbValue v;
  v.type_ = Type::map;
  v.map_ = std::move(entries);
  return v;
}
MmdbValue MmdbValue::array(std::vector<MmdbValue> elements) {
  MmdbValue v;
  v.type_ = Type::array;
  v.array_ = std::move(elements);
  return v;
}

void MmdbValue::encode(std::string& out) const {
  switch (type_) {
    case Type::text:
      put_control(out, kString, text_.size());
      out += text_;
      return;
    case Type::float64: {
      std::uint64_t bits = 0;
      // Copies the bit pattern so it can be shifted out high byte first, whatever the byte order
      // of the host.
      std::memcpy(&bits, &float_, sizeof bits);
      put_control(out, kDouble, 8);
      for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(bits >> shift));
      return;
    }
    case Type::uint16: put_unsigned(out, kUint16, unsigned_); return;
    case Type::uint32: put_unsigned(out, kUint32, unsigned_); return;
    case Type::uint64: put_unsigned(out, kUint64, unsigned_); return;
    case Type::map:
      // The size of a map or array is its number of entries, not of bytes. Entries keep the order
      // they were given in.
      put_control(out, kMap, map_.size());
      for (const auto& [key, value] : map_) {
        text(key).encode(out);
        value.encode(out);
      }
      return;
    case Type::array:
      put_control(out, kArray, array_.size());
      for (const MmdbValue& e : array_) e.encode(out);
      return;
  }
}

std::string write_mmdb(const std::string& database_type, std::uint64_t build_epoch,
                       const std::vector<MmdbNetwork>& networks) {
  // Node 0, the root, exists even when there are no networks.
  std::vector<std::array<Record, 2>> nodes(1);
  std::string data;
  for (const MmdbNetwork& n : networks) {
    const auto [bits, prefix] = parse_network(n.cidr);
    const auto offset = static_cast<std::uint32_t>(data.size());
    n.record.encode(data);
    std::uint32_t node = 0;
    for (int i = 0; i < prefix; ++i) {
      // Takes address bits from the highest down. Bits past the prefix are never read, so host
      // bits in the input have no effect.
      const int bit = (bits[static_cast<std::size_t>(i / 8)] >> (7 - i % 8)) & 1;
      Record& r = nodes[node][static_cast<std::size_t>(bit)];
      if (i == prefix - 1) {
        // The slot is taken by the same network or by a longer one inside it.
        if (r.kind != Record::Kind::empty) throw std::invalid_argument("overlapping network: " + n.cidr);
        r = Record{Record::Kind::data, offset};
        break;
      }
      // A shorter network already covers this one.
      if (r.kind == Record::Kind::data) throw std::invalid_argument("overlapping network: " + n.cidr);
      if (r.kind == Record::Kind::empty) {
        nodes.push_back({});
        // `r` may dangle after the push; index again.
        nodes[node][static_cast<std::size_t>(bit)] =
            Record{Record::Kind::node, static_cast<std::uint32_t>(nodes.size() - 1)};
      }
      node = nodes[node][static_cast<std::size_t>(bit)].value;
    }
  }

  const auto node_count = static_cast<std::uint32_t>(nodes.size());
  std::string out;
  for (const auto& node : nodes) {
    for (const Record& r : node) {
      std::uint32_t v = node_count;
      if (r.kind == Record::Kind::node) v = r.value;
      if (r.kind == Record::Kind::data) v = node_count + static_cast<std::uint32_t>(kSeparatorBytes) + r.value;
      if (v > kMaxRecord) throw std::invalid_argument("database too large for 24-bit records");
      out += {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    }
  }
  out.append(kSeparatorBytes, '\0');
  out += data;
  out += "\xAB\xCD\xEFMaxMind.com";
  // node_count and record_size must match the tree just written, or readers compute wrong
  // positions. database_type and build_epoch are what MmdbFile::open checks and build_epoch()
  // returns.
  MmdbValue::map({
                     {"node_count", MmdbValue::uint32(node_count)},
                     {"record_size", MmdbValue::uint16(24)},
                     {"ip_version", MmdbValue::uint16(6)},
                     {"database_type", MmdbValue::text(database_type)},
                     {"languages", MmdbValue::array({MmdbValue::text("en"), MmdbValue::text("zh-CN")})},
                     {"binary_format_major_version", MmdbValue::uint16(2)},
                     {"binary_format_minor_version", MmdbValue::uint16(0)},
                     {"build_epoch", MmdbValue::uint64(build_epoch)},
                     {"description", MmdbValue::map({{"en", MmdbValue::text("test database")}})},
                 })
      .encode(out);
  return out;
}

}  // namespace nolt_geoip::test_support
