/*
 * Collects the wanted fields through chained setters, and bytes() then lays the packet out:
 * transport header, payload, the IP header in front, and the cut to a shorter length last. Nothing
 * is checked for consistency, so malformed packets can be built on purpose, and checksums are left
 * zero. Some settings count for one IP version only: options and header words for IPv4, the
 * extension chain for IPv6.
 */
#pragma once

// Test support: builds IPv4/IPv6 packets with TCP or UDP headers, so tests
// state the packet they mean rather than spell out its bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/ip_address.h"

namespace nolt_extension::testing {

class Packet {
 public:
  static Packet v4(const std::string& src, const std::string& dst) { return Packet(false, src, dst); }
  static Packet v6(const std::string& src, const std::string& dst) { return Packet(true, src, dst); }

  // Adds `n` bytes of IPv4 options. Use a multiple of 4 up to 40, as the header length is counted
  // in 4-byte words in four bits: 8 gives a 28-byte header, 7 words.
  Packet& options(std::size_t n) {
    options_ = n;
    return *this;
  }
  // Overrides only the length the IPv4 header claims; the real layout and the total length stay. 4
  // claims 16 bytes, 15 claims 60.
  Packet& headerWords(int words) {
    header_words_ = words;
    return *this;
  }
  // Sets the raw IPv4 flags-and-offset field, whose offset counts 8-byte units: 1 means byte 8.
  Packet& fragmentOffset(std::uint16_t units) {
    fragment_ = units;
    return *this;
  }
  // Adds an IPv6 fragment header. The offset must be a multiple of 8, because the field's low
  // three bits are not part of it: 8 is stored as 0x0008, one unit of 8 bytes.
  Packet& fragment(std::uint16_t offset_bytes) {
    extensions_.push_back(44);
    fragment_ = offset_bytes;
    return *this;
  }
  // Headers are chained in the order of the calls.
  Packet& extension(std::uint8_t type) {
    extensions_.push_back(type);
    return *this;
  }
  // For a number other than 6 or 17 no transport header is written, so payload() must supply the
  // whole message, as for ICMP.
  Packet& protocol(std::uint8_t p) {
    protocol_ = p;
    return *this;
  }
  Packet& tcp(std::uint16_t s, std::uint16_t d) {
    protocol_ = 6;
    sport_ = s;
    dport_ = d;
    return *this;
  }
  Packet& udp(std::uint16_t s, std::uint16_t d) {
    protocol_ = 17;
    sport_ = s;
    dport_ = d;
    return *this;
  }
  Packet& payload(std::size_t n) {
    payload_.assign(n, 0xAB);
    return *this;
  }
  Packet& payload(std::vector<std::uint8_t> bytes) {
    payload_ = std::move(bytes);
    return *this;
  }
  // The length fields keep the full size, as in a headers-only copy. A length past the end changes
  // nothing.
  Packet& truncatedTo(std::size_t n) {
    truncate_ = n;
    return *this;
  }

  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> l4;
    if (protocol_ == 6) {
      // 0x50 states a header of 5 words (20 bytes) and 0x02 is the SYN flag.
      l4 = {hi(sport_), lo(sport_), hi(dport_), lo(dport_), 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02, 0xFF, 0xFF, 0, 0, 0, 0};
    } else if (protocol_ == 17) {
      const std::uint16_t len = static_cast<std::uint16_t>(8 + payload_.size());
      l4 = {hi(sport_), lo(sport_), hi(dport_), lo(dport_), hi(len), lo(len), 0, 0};
    }
    l4.insert(l4.end(), payload_.begin(), payload_.end());
    std::vector<std::uint8_t> out = v6_ ? ipv6(l4) : ipv4(l4);
    if (truncate_ && *truncate_ < out.size()) out.resize(*truncate_);
    return out;
  }

 private:
  // Both texts must be valid addresses: the parse results are dereferenced unchecked.
  Packet(bool v6, const std::string& src, const std::string& dst)
      : v6_(v6), src_(*nolt_shared::IpAddress::parse(src)), dst_(*nolt_shared::IpAddress::parse(dst)) {}
  static std::uint8_t hi(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); }
  static std::uint8_t lo(std::uint16_t v) { return static_cast<std::uint8_t>(v); }

  std::vector<std::uint8_t> ipv4(const std::vector<std::uint8_t>& l4) const {
    const std::size_t header = 20 + options_;
    const std::uint16_t total = static_cast<std::uint16_t>(header + l4.size());
    const int words = header_words_ ? *header_words_ : static_cast<int>(header / 4);
    // clang-format off
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(0x40 | (words & 0x0F)), 0, hi(total), lo(total),
                                     0, 0, hi(fragment_), lo(fragment_), 64, protocol_, 0, 0};
    // clang-format on
    for (auto b : src_.bytes()) out.push_back(b);
    for (auto b : dst_.bytes()) out.push_back(b);
    out.insert(out.end(), options_, 1);  // NOP options
    out.insert(out.end(), l4.begin(), l4.end());
    return out;
  }

  std::vector<std::uint8_t> ipv6(const std::vector<std::uint8_t>& l4) const {
    std::vector<std::uint8_t> ext;
    for (std::size_t i = 0; i < extensions_.size(); ++i) {
      // Each header names the one after it and the last names the transport: extensions 0 and 60
      // before UDP give 0, 60, 17.
      const std::uint8_t next = i + 1 < extensions_.size() ? extensions_[i + 1] : protocol_;
      if (extensions_[i] == 44) ext.insert(ext.end(), {next, 0, hi(fragment_), lo(fragment_), 0, 0, 0, 1});
      else ext.insert(ext.end(), {next, 0, 1, 4, 0, 0, 0, 0});  // 8 bytes: PadN
    }
    // The IPv6 length leaves out the 40-byte fixed header but counts the extensions: two of them
    // and a bare UDP header make 16 + 8 = 24.
    const std::uint16_t len = static_cast<std::uint16_t>(ext.size() + l4.size());
    const std::uint8_t first = extensions_.empty() ? protocol_ : extensions_.front();
    std::vector<std::uint8_t> out = {0x60, 0, 0, 0, hi(len), lo(len), first, 64};
    for (auto b : src_.bytes()) out.push_back(b);
    for (auto b : dst_.bytes()) out.push_back(b);
    out.insert(out.end(), ext.begin(), ext.end());
    out.insert(out.end(), l4.begin(), l4.end());
    return out;
  }

  bool v6_;
  nolt_shared::IpAddress src_, dst_;
  std::size_t options_ = 0;
  std::optional<int> header_words_;
  std::uint16_t fragment_ = 0;
  std::vector<std::uint8_t> extensions_;
  std::uint8_t protocol_ = 0;
  std::uint16_t sport_ = 0, dport_ = 0;
  std::vector<std::uint8_t> payload_;
  std::optional<std::size_t> truncate_;
};

}  // namespace nolt_extension::testing
