/*
 * Turns the raw bytes of a DNS response into addresses tied to the name that was asked for.
 * parseDnsAnswer() walks the message once with a single offset, which readName() moves past each
 * name, and collects the usable records. Then chainOf() works out which owner names count, and a
 * second pass over the records emits their addresses. Lengths are checked before the bytes they
 * cover are read, and fixed limits bound the pointers, names, records and chain.
 */
#include "extension/netfilter/dns_answer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace nolt_extension {
namespace {

using Bytes = std::span<const std::uint8_t>;
using nolt_shared::err;

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeCname = 5;
constexpr std::uint16_t kTypeAaaa = 28;
constexpr std::uint16_t kClassIn = 1;
constexpr std::size_t kMaxLabelBytes = 63;

// Does not check bounds: callers make sure first that `at` and the byte after it lie inside the
// message.
std::uint16_t be16(Bytes b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }
std::uint32_t be32(Bytes b, std::size_t at) { return static_cast<std::uint32_t>(be16(b, at)) << 16 | be16(b, at + 2); }

// Expects a byte already folded to lower case; 'A' would fail here.
bool isHostNameByte(std::uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

struct Name {
  std::string text;   // lower case, dotted; empty for the root
  bool plain = true;  // only host-name bytes
};

// Reads the name at `at`; advances `at` past its in-place part. Returns
// nothing on a malformed name (bad label, loop, too long, out of bounds).
std::optional<Name> readName(Bytes msg, std::size_t& at) {
  Name name;
  std::size_t pos = at;
  bool jumped = false;
  // Pointers may lead anywhere in the message, even to themselves, so counting them is what ends a
  // loop: the 17th jump fails.
  int jumps = 0;
  while (true) {
    if (pos >= msg.size()) return std::nullopt;
    const std::uint8_t len = msg[pos];
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= msg.size() || ++jumps > kMaxDnsPointerJumps) return std::nullopt;
      // The low six bits and the next byte form the offset: 0xC0 0x0C gives 12, the first byte
      // after the header.
      const std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | msg[pos + 1];
      // Only the first jump sets `at`: the name's in-place part ends with that two-byte pointer,
      // wherever the rest is read from.
      if (!jumped) at = pos + 2;
      jumped = true;
      pos = target;
      continue;
    }
    // Top bits 01 or 10 mark neither a label nor a pointer.
    if ((len & 0xC0) != 0) return std::nullopt;
    if (len == 0) {
      if (!jumped) at = pos + 1;
      return name;
    }
    if (len > kMaxLabelBytes || pos + 1 + len > msg.size()) return std::nullopt;
    if (!name.text.empty()) name.text.push_back('.');
    for (std::size_t i = 0; i < len; ++i) {
      std::uint8_t c = msg[pos + 1 + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<std::uint8_t>(c - 'A' + 'a');
      // A dot inside a label also clears `plain`, so one label "a.b" cannot pass for the two
      // labels "a" and "b".
      name.plain = name.plain && isHostNameByte(c);
      name.text.push_back(static_cast<char>(c));
    }
    // Checked after each label, so the text never grows past 253 + 1 + 63 = 317 bytes before a
    // name is refused.
    if (name.text.size() > kMaxDnsNameBytes) return std::nullopt;
    pos += 1 + len;
  }
}

// `rdata` is a view into the message, not a copy, so a Record must not outlive the message. A
// CNAME target is read while parsing, because its pointers refer to the whole message.
struct Record {
  Name owner;
  std::uint16_t type = 0;
  std::uint32_t ttl = 0;
  Bytes rdata;
  std::optional<Name> target;  // CNAME
};

// Returns the names that answer `question`: itself and the CNAME chain from
// it. A record owned by any other name is something the server added; taken
// as an answer, it would let any server name any address.
std::vector<std::string> chainOf(const std::string& question, const std::vector<Record>& records) {
  std::vector<std::string> chain{question};
  // Each round searches all records again, so their order in the message does not matter. Eight
  // rounds give at most nine names, the question included.
  for (int i = 0; i < kMaxCnameChain; ++i) {
    const auto it = std::find_if(records.begin(), records.end(), [&](const Record& r) {
      return r.type == kTypeCname && r.target && r.target->plain && r.owner.text == chain.back();
    });
    // A target already in the chain ends it: with a to b and b to a, the chain stays {a, b}.
    if (it == records.end() || std::find(chain.begin(), chain.end(), it->target->text) != chain.end()) break;
    chain.push_back(it->target->text);
  }
  return chain;
}

}  // namespace

nolt_shared::Result<std::vector<DnsAddress>, std::string> parseDnsAnswer(Bytes msg) {
  if (msg.size() < kDnsHeaderBytes) return err(std::string("message shorter than its header"));
  if ((msg[2] & 0x80) == 0) return err(std::string("not a response"));
  const std::size_t questions = be16(msg, 4);
  const std::size_t answers = be16(msg, 6);
  if (questions > kMaxDnsQuestions) return err(std::string("too many questions"));
  std::size_t at = kDnsHeaderBytes;
  std::string question;
  bool questionPlain = false;
  for (std::size_t i = 0; i < questions; ++i) {
    auto name = readName(msg, at);
    if (!name || at + 4 > msg.size()) return err(std::string("malformed question"));
    if (i == 0) {
      question = name->text;
      questionPlain = name->plain;
    }
    at += 4;
  }
  std::vector<Record> records;
  // Surplus answers are left unread, not refused: of 100, the first 64 are used. Surplus questions
  // are an error instead.
  for (std::size_t i = 0; i < std::min(answers, kMaxDnsAnswers); ++i) {
    Record r;
    auto owner = readName(msg, at);
    // The ten fixed bytes are type (2), class (2), time to live (4) and data length (2).
    if (!owner || at + 10 > msg.size()) return err(std::string("malformed answer"));
    r.owner = std::move(*owner);
    r.type = be16(msg, at);
    const std::uint16_t klass = be16(msg, at + 2);
    r.ttl = be32(msg, at + 4);
    const std::size_t rdlength = be16(msg, at + 8);
    at += 10;
    if (at + rdlength > msg.size()) return err(std::string("answer data past the message"));
    r.rdata = msg.subspan(at, rdlength);
    if (r.type == kTypeCname) {
      std::size_t target_at = at;
      r.target = readName(msg, target_at);
      // readName() is bounded by the message, not by this record, so the end it reached must match
      // the record's length exactly.
      if (!r.target || target_at != at + rdlength) return err(std::string("malformed CNAME"));
    }
    at += rdlength;
    // Filtered after its data is checked, so a malformed CNAME of another class still refuses the
    // message.
    if (klass == kClassIn && r.owner.plain) records.push_back(std::move(r));
  }
  std::vector<DnsAddress> out;
  // With no question, or one that is no plain host name, the result is an empty list and not an
  // error.
  if (question.empty() || !questionPlain) return out;
  const std::vector<std::string> chain = chainOf(question, records);
  for (const Record& r : records) {
    if (r.type != kTypeA && r.type != kTypeAaaa) continue;
    // Tested before the chain, so a wrong length refuses the whole message even when the record's
    // owner would not count.
    if (r.type == kTypeA ? r.rdata.size() != 4 : r.rdata.size() != 16)
      return err(std::string("address record of the wrong length"));
    if (std::find(chain.begin(), chain.end(), r.owner.text) == chain.end()) continue;
    if (r.type == kTypeA) {
      // Carries the question's name, not the record's owner, which may be the far end of the
      // chain.
      out.push_back({question, nolt_shared::IpAddress::v4({r.rdata[0], r.rdata[1], r.rdata[2], r.rdata[3]}), r.ttl});
    } else {
      std::array<std::uint8_t, 16> b{};
      std::memcpy(b.data(), r.rdata.data(), 16);
      out.push_back({question, nolt_shared::IpAddress::v6(b), r.ttl});
    }
  }
  return out;
}

nolt_shared::Result<std::vector<DnsAddress>, std::string> parseDnsTcpAnswer(Bytes segment) {
  if (segment.size() < 2) return err(std::string("segment shorter than its length"));
  const std::size_t length = be16(segment, 0);
  if (length > segment.size() - 2) return err(std::string("message not wholly in the segment"));
  // Bytes after the stated length are ignored. A length of 0 passes here and fails in
  // parseDnsAnswer() as shorter than a header.
  return parseDnsAnswer(segment.subspan(2, length));
}

}  // namespace nolt_extension
