/*
 * Encodes DNS messages in wire format: the question and answer calls append records to one body
 * and count them, and bytes() puts the header and those counts before it. Records keep their call
 * order, so questions must be added before answers for the sections to match the counts. tcp()
 * builds on bytes(), and neither changes the object.
 */
#pragma once

// Test support: builds DNS response messages record by record.

#include <cstdint>
#include <string>
#include <vector>

namespace nolt_extension::testing {

class DnsMessage {
 public:
  // A fixed id, then the flags: 0x81 marks a response with recursion desired, 0x01 a query with
  // the same wish.
  explicit DnsMessage(bool response = true)
      : header_{0x12, 0x34, static_cast<std::uint8_t>(response ? 0x81 : 0x01), 0x80} {}

  // Each label gets a length byte and a zero ends the name: "a.bc" becomes 1 'a' 2 'b' 'c' 0. A
  // trailing dot adds no label.
  static std::vector<std::uint8_t> name(const std::string& dotted) {
    std::vector<std::uint8_t> out;
    std::size_t start = 0;
    while (start < dotted.size()) {
      std::size_t dot = dotted.find('.', start);
      if (dot == std::string::npos) dot = dotted.size();
      out.push_back(static_cast<std::uint8_t>(dot - start));
      out.insert(out.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
      start = dot + 1;
    }
    out.push_back(0);
    return out;
  }

  DnsMessage& question(const std::string& n, std::uint16_t type = 1) {
    ++questions_;
    append(body_, name(n));
    append(body_, {hi(type), lo(type), 0, 1});
    return *this;
  }
  // Owner and rdata come already encoded, so a caller can pass bytes that name() would not
  // produce.
  DnsMessage& answer(std::vector<std::uint8_t> owner, std::uint16_t type, std::uint32_t ttl,
                     std::vector<std::uint8_t> rdata, std::uint16_t klass = 1) {
    ++answers_;
    append(body_, owner);
    const auto len = static_cast<std::uint16_t>(rdata.size());
    append(body_, {hi(type), lo(type), hi(klass), lo(klass), static_cast<std::uint8_t>(ttl >> 24),
                   static_cast<std::uint8_t>(ttl >> 16), static_cast<std::uint8_t>(ttl >> 8),
                   static_cast<std::uint8_t>(ttl), hi(len), lo(len)});
    append(body_, rdata);
    return *this;
  }
  DnsMessage& a(const std::string& owner, std::vector<std::uint8_t> v4, std::uint32_t ttl = 300) {
    return answer(name(owner), 1, ttl, std::move(v4));
  }
  DnsMessage& cname(const std::string& owner, const std::string& target, std::uint32_t ttl = 300) {
    return answer(name(owner), 5, ttl, name(target));
  }
  // Makes the header claim n answers whatever the body holds; 0 goes back to the real count.
  DnsMessage& claimAnswers(std::uint16_t n) {
    claimed_answers_ = n;
    return *this;
  }

  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> out = header_;
    const std::uint16_t an = claimed_answers_ ? claimed_answers_ : answers_;
    append(out, {hi(questions_), lo(questions_), hi(an), lo(an), 0, 0, 0, 0});
    append(out, body_);
    return out;
  }
  std::vector<std::uint8_t> tcp() const {
    auto msg = bytes();
    // Taken before the insert: the length prefix of DNS over TCP does not count itself.
    const auto len = static_cast<std::uint16_t>(msg.size());
    msg.insert(msg.begin(), {hi(len), lo(len)});
    return msg;
  }

 private:
  static std::uint8_t hi(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); }
  static std::uint8_t lo(std::uint16_t v) { return static_cast<std::uint8_t>(v); }
  static void append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& more) {
    out.insert(out.end(), more.begin(), more.end());
  }

  std::vector<std::uint8_t> header_;
  std::vector<std::uint8_t> body_;
  std::uint16_t questions_ = 0, answers_ = 0, claimed_answers_ = 0;
};

}  // namespace nolt_extension::testing
