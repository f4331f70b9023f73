/*
 * Feeds built DNS messages to the parser and compares either the addresses, flattened to one
 * string by describe(), or the exact error text. Tables cover the answers that count and the
 * messages refused; two further tests cover a label cut by the message end and the TCP length
 * prefix. DnsMessage chains calls to assemble the bytes, and its raw answer() lets a case write an
 * owner or data no normal record would have.
 */
#include "extension/netfilter/dns_answer.h"

#include <gtest/gtest.h>

#include "extension/netfilter/dns_message_builder.h"

namespace nolt_extension {
namespace {

using testing::DnsMessage;
using Bytes = std::vector<std::uint8_t>;

// Writes name=address/ttl; for every entry in the order returned, so order and duplicates are
// compared too. An empty list gives an empty string.
std::string describe(const std::vector<DnsAddress>& addresses) {
  std::string out;
  for (const auto& a : addresses)
    out += a.name + "=" + a.address.to_string() + "/" + std::to_string(a.ttl_seconds) + ";";
  return out;
}

// A pointer to offset 12: the question's name.
const Bytes kPointerToQuestion = {0xC0, 0x0C};

// Every message here is well formed, so records that do not count must be skipped without an
// error.
TEST(DnsAnswer, TiesEachAddressToTheNameAskedFor) {
  Bytes aaaa(16, 0);
  aaaa[0] = 0x20;
  aaaa[1] = 0x01;
  aaaa[2] = 0x0d;
  aaaa[3] = 0xb8;
  aaaa[15] = 1;
  struct Case {
    const char* name;
    Bytes message;
    const char* expected;
  };
  // clang-format off
  const Case cases[] = {
      {"one A record", DnsMessage().question("example.org").a("example.org", {93, 184, 216, 34}, 60).bytes(),
       "example.org=93.184.216.34/60;"},
      {"upper case folded, compressed owner",
       DnsMessage().question("WWW.Example.ORG").answer(kPointerToQuestion, 1, 5, {10, 0, 0, 1}).bytes(),
       "www.example.org=10.0.0.1/5;"},
      {"AAAA record", DnsMessage().question("v6.test").answer(DnsMessage::name("v6.test"), 28, 9, aaaa).bytes(),
       "v6.test=2001:db8::1/9;"},
      {"CNAME chain leads back to the question",
       DnsMessage().question("www.shop.test").cname("www.shop.test", "edge.cdn.test").cname("edge.cdn.test", "e1.cdn.test")
           .a("e1.cdn.test", {198, 51, 100, 7}).bytes(),
       "www.shop.test=198.51.100.7/300;"},
      {"two addresses", DnsMessage().question("x.test").a("x.test", {1, 1, 1, 1}).a("x.test", {1, 0, 0, 1}).bytes(),
       "x.test=1.1.1.1/300;x.test=1.0.0.1/300;"},
      {"other types and classes skipped",
       DnsMessage().question("x.test").answer(DnsMessage::name("x.test"), 16, 1, {3, 'a', 'b', 'c'})
           .answer(DnsMessage::name("x.test"), 1, 1, {9, 9, 9, 9}, 3).a("x.test", {2, 2, 2, 2}).bytes(),
       "x.test=2.2.2.2/300;"},
      {"an owner that is no host name is skipped",
       DnsMessage().question("x.test").a("we ird.test", {3, 3, 3, 3}).a("x.test", {4, 4, 4, 4}).bytes(),
       "x.test=4.4.4.4/300;"},
      {"no answers", DnsMessage().question("nx.test").bytes(), ""},
      {"a record of a name not asked about names nothing",
       DnsMessage().question("attacker.test").a("attacker.test", {1, 2, 3, 4}).a("bank.example", {127, 0, 0, 2}).bytes(),
       "attacker.test=1.2.3.4/300;"},
      {"a CNAME chain that does not start at the question names nothing",
       DnsMessage().question("attacker.test").cname("other.test", "bank.example").a("bank.example", {127, 0, 0, 2}).bytes(),
       ""},
      {"a CNAME pointing back at the question ends the chain",
       DnsMessage().question("a.test").cname("a.test", "b.test").cname("b.test", "a.test").a("b.test", {5, 5, 5, 5})
           .a("c.test", {6, 6, 6, 6}).bytes(),
       "a.test=5.5.5.5/300;"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parseDnsAnswer(c.message);
    // Stops before the result is read if the message was refused. An empty answer passes here and
    // is then compared with "".
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(describe(*r), c.expected);
  }
}

// The exact error text is compared because several faults could refuse the same message; it shows
// which check fired.
TEST(DnsAnswer, RefusesMalformedMessages) {
  // The header takes 12 bytes, the name x.test 8, and its type and class 4, so the answer starts
  // at offset 24, which is 0x18. Following it lands on the same pointer until the jump limit ends
  // it.
  const Bytes loop_owner = {0xC0, 0x18};  // points at itself, just after the question
  Bytes cut = DnsMessage().question("x.test").a("x.test", {1, 2, 3, 4}).bytes();
  // Drops the last address byte: the record still claims 4 bytes but 3 remain.
  cut.pop_back();
  struct Case {
    const char* name;
    Bytes message;
    const char* error;
  };
  // The four-byte message has its response bit set, so the length check must come first. Three
  // claimed answers with nothing behind the question fail at the first owner name, which would
  // start at the message's end.
  const Case cases[] = {
      {"shorter than the header", {0, 1, 0x81, 0x80}, "message shorter than its header"},
      {"a query, not a response", DnsMessage(false).question("x.test").bytes(), "not a response"},
      {"answers claimed but absent", DnsMessage().question("x.test").claimAnswers(3).bytes(), "malformed answer"},
      {"address data cut short", cut, "answer data past the message"},
      {"pointer loop", DnsMessage().question("x.test").answer(loop_owner, 1, 1, {1, 2, 3, 4}).bytes(),
       "malformed answer"},
      {"A record of 5 bytes",
       DnsMessage().question("x.test").answer(DnsMessage::name("x.test"), 1, 1, {1, 2, 3, 4, 5}).bytes(),
       "address record of the wrong length"},
      {"label of reserved type", DnsMessage().question("x.test").answer({0x80, 0}, 1, 1, {1, 2, 3, 4}).bytes(),
       "malformed answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parseDnsAnswer(c.message);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

// The message ends inside an answer's owner label: nothing past its last byte
// is read (the copy holds exactly the message, so a sanitizer sees any read
// beyond it).
TEST(DnsAnswer, ALabelCutByTheMessageEndIsNotReadPastIt) {
  Bytes built = DnsMessage().question("x.test").claimAnswers(1).bytes();
  // The label claims 3 bytes and 2 follow, so the check on the label's end must refuse it before
  // the copying loop starts.
  built.insert(built.end(), {3, 'a', 'b'});
  // The insert may have left `built` with spare room behind its last byte, where a read too far
  // could go unnoticed.
  const Bytes exact(built.begin(), built.end());
  const auto r = parseDnsAnswer(exact);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "malformed answer");
}

TEST(DnsAnswer, TcpAnswersCarryTheirLengthAndMustBeWhole) {
  const DnsMessage m = DnsMessage().question("t.test").a("t.test", {5, 6, 7, 8});
  const auto whole = parseDnsTcpAnswer(m.tcp());
  ASSERT_TRUE(whole);
  EXPECT_EQ(describe(*whole), "t.test=5.6.7.8/300;");
  Bytes partial = m.tcp();
  // The prefix still states the full length, so with 3 bytes gone the message no longer fits the
  // segment.
  partial.resize(partial.size() - 3);
  EXPECT_FALSE(parseDnsTcpAnswer(partial));
  // One byte is too short even for the two-byte prefix.
  EXPECT_FALSE(parseDnsTcpAnswer(Bytes{0}));
}

}  // namespace
}  // namespace nolt_extension
