// Device identity: key handling, the request screen and signatures, each
// signature verified against the public key sent at registration.

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <cmath>

#include "app/ai/ai_test_crypto.h"
#include "app/ai/device_authentication.h"

namespace nolt_app {
namespace {

using Kind = AiDeviceAuthenticationError::Kind;
using testing::base64UrlDecode;
using testing::verifyP256Signature;
using nolt_platform::FakeKeychain;
namespace ks = nolt_platform::keychain_status;

const std::string kOrigin = "https://ai.nolt.invalid";
const std::string kInstallation = "0b6c3f4e-9d2a-4c1b-8e7f-123456789abc";
const std::string kEvaluation = "5e1f0a2b-3c4d-4e5f-9a6b-7c8d9e0f1a2b";

// A missing header turns into a visible marker, so a comparison fails with a readable text instead
// of reading an empty optional.
std::string header(const AiServiceRequest& r, const std::string& name) { return r.header(name).value_or("<none>"); }

// Members are built in the order they are declared, and later ones hold references to earlier
// ones: auth uses store, and store uses keychain. Keep that order.
struct Device : ::testing::Test {
  FakeKeychain keychain;
  AiDeviceKeychain store{keychain, kOrigin};
  // The half second shows up as the last three digits, 500, of the millisecond timestamp.
  double now = 1'767'000'000.5;
  std::string nonce = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
  // The two lambdas read the fixture's fields at each call, so a test can set now or nonce between
  // requests and the same auth object picks up the change.
  AiDeviceAuthentication auth{*AiInstallationMetadata::make(kInstallation, "1.2.3-beta.1"), store, kOrigin,
                              [this] { return now; }, [this] { return nonce; }};

  // Registers and returns the raw 65-byte point taken from the request body, not from the stored
  // key, so later checks use the very key the service would receive. The last two characters cut
  // off are the closing quote and brace.
  std::string registeredKey() {
    auto r = auth.registerIfNeeded();
    EXPECT_TRUE(r.ok());
    if (!r) return {};
    const std::string body = r->body.value_or("");
    const std::string prefix = "{\"public_key\":\"";
    EXPECT_EQ(body.rfind(prefix, 0), 0u);
    return base64UrlDecode(body.substr(prefix.size(), body.size() - prefix.size() - 2));
  }

  // The canonical text the service rebuilds from what it received.
  std::string rebuilt(const AiServiceRequest& r, const std::string& path) {
    std::string lines[] = {"NOLT-AI-DEVICE-V2",
                           kOrigin,
                           r.method.empty() ? "GET" : r.method,
                           path,
                           header(r, "Nolt-Device"),
                           header(r, "Nolt-Timestamp"),
                           header(r, "Nolt-Nonce"),
                           r.header("Idempotency-Key").value_or(""),
                           AiDeviceAuthentication::hexString(AiDeviceAuthentication::sha256(r.body.value_or(""))),
                           header(r, "Nolt-Installation"),
                           header(r, "Nolt-Client-Version")};
    std::string text;
    // The separator goes before each line but the first. This works because the first line is not
    // empty; later empty lines still get their newline.
    for (const auto& l : lines) text += (text.empty() ? "" : "\n") + l;
    return text;
  }
};

TEST_F(Device, RegistrationCarriesAVerifiablePublicKey) {
  auto r = auth.registerIfNeeded();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->url, kOrigin + "/v2/devices");
  EXPECT_EQ(r->method, "POST");
  const std::string body = *r->body;
  // The opening {"public_key":" is 15 characters and the closing quote and brace are 2, so 17 come
  // off the length in all.
  const std::string text = body.substr(15, body.size() - 17);
  // Unpadded base64url turns 65 bytes into 87 characters: 21 groups of three bytes give 84, and
  // the two bytes left over give 3.
  EXPECT_EQ(text.size(), 87u);
  EXPECT_EQ(text.find('='), std::string::npos);
  EXPECT_EQ(body, "{\"public_key\":\"" + text + "\"}");
  const std::string point = base64UrlDecode(text);
  ASSERT_EQ(point.size(), 65u);
  // The leading byte 4 marks an uncompressed point, with x and y following in full.
  EXPECT_EQ(point[0], '\x04');
  // The device id is the hash of the raw point, not of its base64url text.
  EXPECT_EQ(header(*r, "Nolt-Device"), AiDeviceAuthentication::hexString(AiDeviceAuthentication::sha256(point)));
  EXPECT_EQ(header(*r, "Nolt-Timestamp"), "1767000000500");
  EXPECT_TRUE(verifyP256Signature(point, rebuilt(*r, "/v2/devices"), base64UrlDecode(header(*r, "Nolt-Signature"))));
  // A raw signature is 64 bytes, so 21 groups give 84 characters and the last byte gives 2. A DER
  // signature would vary in length.
  EXPECT_EQ(header(*r, "Nolt-Signature").size(), 86u);
  EXPECT_FALSE(r->handleCookies);
  EXPECT_EQ(r->timeoutSeconds, 30);

  std::vector<std::string> names;
  for (const auto& [n, v] : r->headers) names.push_back(n);
  // Pins both the set and the order of headers. Registration has no idempotency key, so the device
  // header comes first.
  EXPECT_EQ(names,
            (std::vector<std::string>{"Nolt-Device", "Nolt-Installation", "Nolt-Client-Version", "Nolt-Timestamp",
                                      "Nolt-Nonce", "Nolt-Signature", "Accept", "Content-Type"}));
  // A second registration reuses the stored key.
  EXPECT_EQ(registeredKey(), point);
  // A tampered text does not verify.
  EXPECT_FALSE(verifyP256Signature(point, rebuilt(*r, "/v2/devicez"), base64UrlDecode(header(*r, "Nolt-Signature"))));
}

// Without a stored key, authorize must fail and leave the keychain empty; only registration may
// add one. The same request then succeeds once the device is registered.
TEST_F(Device, AuthorizeNeverCreatesAKey) {
  AiServiceRequest del{kOrigin + "/v2/devices/self", "DELETE"};
  auto r = auth.authorize(del);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::identityUnavailable);
  EXPECT_FALSE(keychain.stored(kAiDeviceKeyService, kOrigin));

  const std::string point = registeredKey();
  r = auth.authorize(del);
  ASSERT_TRUE(r.ok());
  const std::string text = rebuilt(*r, "/v2/devices/self");
  // Eleven lines joined by newlines hold ten of them, and none may follow the last line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10);
  EXPECT_NE(text.back(), '\n');
  // The two newlines in a row are the empty idempotency line, and the digest after them is that of
  // a request without a body. Leaving the line out would join the nonce to the digest with a
  // single newline.
  EXPECT_NE(text.find("\n\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"), std::string::npos);
  EXPECT_TRUE(verifyP256Signature(point, text, base64UrlDecode(header(*r, "Nolt-Signature"))));
  EXPECT_FALSE(r->header("Content-Type"));
  EXPECT_FALSE(r->header("Idempotency-Key"));

  AiServiceRequest post{
      kOrigin + "/v2/evaluations", "POST", {{"Idempotency-Key", "abcd1234"}, {"X-Other", "1"}}, std::string(100, 'b')};
  r = auth.authorize(post);
  ASSERT_TRUE(r.ok());
  // The caller's key is the one header carried over, and it goes ahead of the device headers.
  EXPECT_EQ(r->headers.front().first, "Idempotency-Key");
  EXPECT_FALSE(r->header("X-Other"));  // nothing else is carried over
  EXPECT_EQ(header(*r, "Content-Type"), "application/json");
  EXPECT_TRUE(
      verifyP256Signature(point, rebuilt(*r, "/v2/evaluations"), base64UrlDecode(header(*r, "Nolt-Signature"))));
}

// Calls checkRequest directly, so no key or registration is needed and a refusal can only come
// from the screen.
TEST_F(Device, TheRequestScreen) {
  const std::string eval = kOrigin + "/v2/evaluations";
  struct Case {
    const char* name;
    AiServiceRequest request;
    bool ok;
  };
  // Builds an otherwise valid POST, so a case varies just the body size or the key. Zero bytes
  // give a body that is present but empty.
  const auto post = [&](std::size_t bytes, std::string key) {
    return AiServiceRequest{eval, "POST", {{"Idempotency-Key", std::move(key)}}, std::string(bytes, 'x')};
  };
  // Limits are tried from both sides: bodies of 49152 and 49153 bytes, keys of 7, 8, 128 and 129
  // characters. The DELETE with an empty string is refused because its body is present at all. The
  // foreign host shares the whole origin as a prefix and fails only on the '.' that follows. The
  // lower-case "authorization" shows that header names match without case.
  std::vector<Case> cases = {
      {"post, biggest body, shortest key", post(49152, "abcdefgh"), true},
      {"post, longest key", post(10, std::string(128, 'k')), true},
      {"post, body too big", post(49153, "abcdefgh"), false},
      {"post, empty body", post(0, "abcdefgh"), false},
      {"post, key too short", post(10, "abcdefg"), false},
      {"post, key too long", post(10, std::string(129, 'k')), false},
      {"post, key with a space", post(10, "abcd efgh"), false},
      {"post, no key", {eval, "POST", {}, std::string("x")}, false},
      {"lower-case method", {eval, "post", {{"Idempotency-Key", "abcdefgh"}}, std::string("x")}, false},
      {"delete", {kOrigin + "/v2/devices/self", "DELETE"}, true},
      {"delete with a key", {kOrigin + "/v2/devices/self", "DELETE", {{"Idempotency-Key", "abcdefgh"}}}, false},
      {"delete with a body", {kOrigin + "/v2/devices/self", "DELETE", {}, std::string("")}, false},
      {"get v4", {eval + "/" + kEvaluation, "GET"}, true},
      {"get, no method", {eval + "/" + kEvaluation, ""}, true},
      {"get upper-case id", {eval + "/5E1F0A2B-3C4D-4E5F-9A6B-7C8D9E0F1A2B", "GET"}, false},
      {"get v1 id", {eval + "/5e1f0a2b-3c4d-1e5f-9a6b-7c8d9e0f1a2b", "GET"}, false},
      {"query", {kOrigin + "/v2/devices/self?x=1", "DELETE"}, false},
      {"fragment", {kOrigin + "/v2/devices/self#x", "DELETE"}, false},
      {"port", {kOrigin + ":443/v2/devices/self", "DELETE"}, false},
      {"user info", {"https://me@ai.nolt.invalid/v2/devices/self", "DELETE"}, false},
      {"other host", {"https://ai.nolt.invalid.evil/v2/devices/self", "DELETE"}, false},
      {"other scheme", {"http://ai.nolt.invalid/v2/devices/self", "DELETE"}, false},
      {"escaped path", {kOrigin + "/v2/devices/sel%66", "DELETE"}, false},
      {"authorization", {kOrigin + "/v2/devices/self", "DELETE", {{"authorization", "x"}}}, false},
      {"proxy authorization", {kOrigin + "/v2/devices/self", "DELETE", {{"Proxy-Authorization", "x"}}}, false},
      {"cookie", {kOrigin + "/v2/devices/self", "DELETE", {{"Cookie", "a=b"}}}, false},
      {"content encoding", {kOrigin + "/v2/devices/self", "DELETE", {{"Content-Encoding", "gzip"}}}, false},
      {"registration route", {kOrigin + "/v2/devices", "POST", {}, std::string("{}")}, false},
  };
  // Set by name because bodyStream comes after the headers and body in the struct, which the short
  // initialisers above leave at their defaults.
  AiServiceRequest stream{kOrigin + "/v2/devices/self", "DELETE"};
  stream.bodyStream = true;
  cases.push_back({"body stream", stream, false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(auth.checkRequest(c.request).ok(), c.ok);
  }
}

TEST_F(Device, ClockAndNonceBounds) {
  // The key must exist first, or each case would stop at identityUnavailable before the clock or
  // nonce is looked at.
  registeredKey();
  const AiServiceRequest del{kOrigin + "/v2/devices/self", "DELETE"};
  struct Case {
    double seconds;
    const char* nonce;
    bool ok;
  };
  // The valid range is the 13-digit millisecond values: 1'000'000'000.0 seconds is the first of
  // them and 10'000'000'000.0 the first past the end. The nonce with '1' at the start of its third
  // group has the wrong version, and an upper-case one is accepted.
  const Case cases[] = {
      {999'999'999.999, "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d", false},
      {1'000'000'000.0, "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d", true},
      {9'999'999'999.999, "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d", true},
      {10'000'000'000.0, "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d", false},
      {std::nan(""), "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d", false},
      {INFINITY, "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d", false},
      {1'767'000'000.0, "1A2B3C4D-5E6F-4A7B-8C9D-0E1F2A3B4C5D", true},  // lower-cased
      {1'767'000'000.0, "1a2b3c4d-5e6f-1a7b-8c9d-0e1f2a3b4c5d", false},
      {1'767'000'000.0, "not a uuid", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + " " + c.nonce);
    now = c.seconds;
    nonce = c.nonce;
    auto r = auth.authorize(del);
    EXPECT_EQ(r.ok(), c.ok);
    if (!r) {
      // Clock and nonce faults share the kind used for a bad request, not the one for a bad key.
      EXPECT_EQ(r.error().kind, Kind::invalidRequest);
    }
  }
  now = 1'000'000'000.0;
  // Combines the lowest accepted time with an upper-case nonce to show what goes into the headers:
  // all 13 digits, and the nonce in lower case.
  nonce = "1A2B3C4D-5E6F-4A7B-8C9D-0E1F2A3B4C5D";
  auto r = auth.authorize(del);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(header(*r, "Nolt-Timestamp"), "1000000000000");
  EXPECT_EQ(header(*r, "Nolt-Nonce"), "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d");
}

TEST_F(Device, BadStoredItemsAreRefusedAndKept) {
  // One byte below and one above the 32 a key needs. Each size gets its own keychain, because a
  // second add under the same service and origin would meet the first item.
  for (std::size_t size : {31u, 33u}) {
    FakeKeychain k;
    AiDeviceKeychain s{k, kOrigin};
    ASSERT_EQ(k.add(kAiDeviceKeyService, kOrigin, std::string(size, '\x01')), ks::kOk);
    AiDeviceAuthentication a{*AiInstallationMetadata::make(kInstallation, "1.0"), s, kOrigin, [] { return 2e9; },
                             [] { return std::string("1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d"); }};
    // Registration must report the bad item and not treat it as missing, or it would go on to
    // generate a key.
    auto reg = a.registerIfNeeded();
    ASSERT_FALSE(reg.ok());
    EXPECT_EQ(reg.error().kind, Kind::invalidIdentity);
    auto r = a.authorize({kOrigin + "/v2/devices/self", "DELETE"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::invalidIdentity);
    // The item is still there byte for byte, so neither call deleted or replaced it.
    EXPECT_EQ(k.stored(kAiDeviceKeyService, kOrigin), std::string(size, '\x01'));
  }
}

TEST_F(Device, KeychainStatusesAndTheAddRace) {
  // A status that is neither success nor "not found" must come back unchanged in the error, and
  // must not lead to a new key.
  keychain.forceRead = -25308;
  auto r = auth.registerIfNeeded();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (AiDeviceAuthenticationError{Kind::keychain, -25308}));
  keychain.forceRead.reset();

  // Another writer stored its key first: this one is used.
  const std::string theirs = *AiDeviceAuthentication::generateKey();
  auto added = store.add(theirs);
  ASSERT_TRUE(added.ok());
  // The second key meets a duplicate, so the store reads back and returns the first one.
  auto again = store.add(*AiDeviceAuthentication::generateKey());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(std::string(again->begin(), again->end()), theirs);

  // Together these two play an item that exists at the add but is gone at the read that follows.
  // The caller gets the duplicate status as a keychain error.
  keychain.forceAdd = ks::kDuplicateItem;
  keychain.forceRead = ks::kItemNotFound;
  auto lost = store.add(theirs);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error(), (AiDeviceAuthenticationError{Kind::keychain, ks::kDuplicateItem}));
  keychain.forceAdd = -1;
  keychain.forceRead.reset();
  EXPECT_EQ(store.add(theirs).error(), (AiDeviceAuthenticationError{Kind::keychain, -1}));
  // forceAdd is still -1, so getting invalidIdentity here shows that the length is checked before
  // the keychain is called.
  EXPECT_EQ(store.add("short").error().kind, Kind::invalidIdentity);
}

// The count of keychain calls must stay at zero, which shows that both entry points look at the
// stop token before they read the store.
TEST_F(Device, CancellationStopsBeforeAnyKeyIsTouched) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(auth.registerIfNeeded(stop.get_token()).error().kind, Kind::cancelled);
  EXPECT_EQ(keychain.calls, 0);
  EXPECT_EQ(auth.authorize({kOrigin + "/v2/devices/self", "DELETE"}, stop.get_token()).error().kind, Kind::cancelled);
  EXPECT_EQ(keychain.calls, 0);
}

TEST(DeviceKey, ScalarRangeAndCompactForm) {
  std::string n(32, '\0');
  {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    // Takes the group order from the library, so the bounds below are exact. Padding keeps it at
    // 32 bytes, the length privateKey() asks for.
    BN_bn2binpad(EC_GROUP_get0_order(group), reinterpret_cast<unsigned char*>(n.data()), 32);
    EC_GROUP_free(group);
  }
  std::string nMinus1 = n;
  nMinus1[31] = static_cast<char>(nMinus1[31] - 1);  // n ends in 0x51: no borrow
  std::string one(32, '\0');
  one[31] = 1;
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  // One and n - 1 are the ends of the valid range, and zero and n lie just outside. "All ones" is
  // the largest 32-byte number, well above n. The last two have the wrong length, whatever their
  // value.
  const Case cases[] = {{"zero", std::string(32, '\0'), false},
                        {"one", one, true},
                        {"n - 1", nMinus1, true},
                        {"n", n, false},
                        {"all ones", std::string(32, '\xff'), false},
                        {"31 bytes", std::string(31, '\x01'), false},
                        {"33 bytes", std::string(33, '\x01'), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        AiDeviceAuthentication::privateKey(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()).ok(),
        c.ok);
  }

  // Fresh keys take the smaller of the two y for their x.
  BIGNUM* p = BN_new();
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  EC_GROUP_get_curve(group, p, nullptr, nullptr, nullptr);
  // A random point has the larger y about half the time, so without the negation step sixteen keys
  // would all pass only about once in 65536 runs.
  for (int i = 0; i < 16; ++i) {
    const std::string raw = *AiDeviceAuthentication::generateKey();
    auto key = AiDeviceAuthentication::privateKey(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    ASSERT_TRUE(key.ok());
    const std::string point = AiDeviceAuthentication::publicKey(key->get());
    // Offset 33 skips the leading format byte and the 32 bytes of x.
    BIGNUM* y = BN_bin2bn(reinterpret_cast<const unsigned char*>(point.data()) + 33, 32, nullptr);
    BIGNUM* py = BN_new();
    BN_sub(py, p, y);
    EXPECT_LE(BN_cmp(y, py), 0);
    BN_free(y);
    BN_free(py);
  }
  BN_free(p);
  EC_GROUP_free(group);
}

TEST(InstallationMetadata, Rules) {
  struct Case {
    std::string id;
    std::string version;
    bool ok;
  };
  // The suffix after '-' or '+' may have 43 characters, so "1.0-" with 44 fails on the pattern
  // although it is only 48 bytes long. The 64 and 65 byte versions both fit the pattern, so only
  // the length limit separates them. Among the ids, the refused ones have upper-case digits,
  // version 1, variant 7 and a trailing newline, which makes 37 characters.
  const Case cases[] = {
      {kInstallation, "1.0", true},
      {kInstallation, "1.2.3-beta.1", true},
      {kInstallation, "10.20.30.40+build", true},
      {kInstallation, "1", false},
      {kInstallation, "1.2.3.4.5", false},
      {kInstallation, "v1.2", false},
      {kInstallation, "123456.1", false},
      {kInstallation, "12345.12345.12345.12345-" + std::string(40, 'a'), true},  // 64 bytes
      {kInstallation, "12345.12345.12345.12345-" + std::string(41, 'a'), false},
      {kInstallation, "1.0-" + std::string(44, 'a'), false},
      {"0B6C3F4E-9D2A-4C1B-8E7F-123456789ABC", "1.0", false},
      {"0b6c3f4e-9d2a-1c1b-8e7f-123456789abc", "1.0", false},
      {"0b6c3f4e-9d2a-4c1b-7e7f-123456789abc", "1.0", false},
      {kInstallation + "\n", "1.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.version);
    EXPECT_EQ(AiInstallationMetadata::make(c.id, c.version).ok(), c.ok);
  }
}

}  // namespace
}  // namespace nolt_app
