// The provider key store over the in-memory keychain.

#include <gtest/gtest.h>

#include "app/ai/ai_transport.h"

namespace nolt_app {
namespace {

namespace ks = nolt_platform::keychain_status;
using nolt_platform::FakeKeychain;

// Takes two accounts through one keychain to show that an empty key means delete, and that saving,
// replacing and deleting under `a` leaves the entry of `b` as it was.
TEST(KeyStore, SaveReplaceDeleteAndRead) {
  FakeKeychain keychain;
  const std::string a = "https://a.example/v1/chat/completions";
  const std::string b = "https://b.example/v1/chat/completions";

  // Deleting what is not there succeeds; reading it finds nothing.
  ASSERT_TRUE(AiTransport::saveKey(keychain, "", a).ok());
  // A missing key is a successful read that holds no value, so a caller can tell it from a failed
  // read.
  auto read = AiTransport::readKey(keychain, a);
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read->has_value());

  ASSERT_TRUE(AiTransport::saveKey(keychain, "first", a).ok());
  ASSERT_TRUE(AiTransport::saveKey(keychain, "other", b).ok());
  ASSERT_TRUE(AiTransport::saveKey(keychain, "second", a).ok());  // through update
  EXPECT_EQ(AiTransport::readKey(keychain, a)->value_or(""), "second");
  EXPECT_EQ(AiTransport::readKey(keychain, b)->value_or(""), "other");
  // Looks into the fake directly, which pins the service and account the key is filed under;
  // readKey alone would agree with saveKey even if both used a wrong service.
  EXPECT_EQ(keychain.stored(kAiKeyService, a).value_or(""), "second");

  ASSERT_TRUE(AiTransport::saveKey(keychain, "", a).ok());
  EXPECT_FALSE(keychain.stored(kAiKeyService, a));
  EXPECT_EQ(AiTransport::readKey(keychain, b)->value_or(""), "other");
}

TEST(KeyStore, UnusableKeysLeaveTheStoredOneAlone) {
  // 4097 is one byte past the longest accepted key, and the others hold control characters. The
  // NUL case passes its length, 3, because a string built from the bare literal would end at "a".
  const std::string keys[] = {std::string(4097, 'k'), "a\rb", "a\nb", std::string("a\0b", 3), "a\x1f", "a\x7f"};
  for (const auto& key : keys) {
    FakeKeychain keychain;
    ASSERT_TRUE(AiTransport::saveKey(keychain, "kept", "acct").ok());
    // Counted after the first save, so a single call made for the rejected key would show as a
    // difference.
    const int calls = keychain.calls;
    auto saved = AiTransport::saveKey(keychain, key, "acct");
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), AiTransportError::keychain);
    EXPECT_EQ(keychain.calls, calls);  // the keychain was never asked
    EXPECT_EQ(keychain.stored(kAiKeyService, "acct").value_or(""), "kept");
  }
  FakeKeychain keychain;
  EXPECT_TRUE(AiTransport::saveKey(keychain, std::string(4096, 'k'), "acct").ok());
}

TEST(KeyStore, KeychainStatusesMapToErrors) {
  struct Case {
    const char* name;
    void (*arrange)(FakeKeychain&);
    const char* key;  // saved before; nullptr reads instead
    bool ok;
  };
  // clang-format off
  const Case cases[] = {
      {"add fails", [](FakeKeychain& k) { k.forceAdd = ks::kFailed; }, "x", false},
      {"update after duplicate fails", [](FakeKeychain& k) {
         // A duplicate from add sends saveKey on to update, whose status then decides the result:
         // kFailed here gives an error, kOk in the next row gives success.
         k.forceAdd = ks::kDuplicateItem;
         k.forceUpdate = ks::kFailed;
       }, "x", false},
      {"update after duplicate works", [](FakeKeychain& k) {
         k.forceAdd = ks::kDuplicateItem;
         k.forceUpdate = ks::kOk;
       }, "x", true},
      {"delete missing", [](FakeKeychain& k) { k.forceRemove = ks::kItemNotFound; }, "", true},
      {"delete fails", [](FakeKeychain& k) { k.forceRemove = ks::kFailed; }, "", false},
      {"read fails", [](FakeKeychain& k) { k.forceRead = ks::kFailed; }, nullptr, false},
      {"read not UTF-8", [](FakeKeychain& k) {
         k.forceRead = ks::kOk;
         k.forceReadData = std::string("\xff\xfe");
       }, nullptr, false},
      {"read missing", [](FakeKeychain& k) { k.forceRead = ks::kItemNotFound; }, nullptr, true},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKeychain keychain;
    c.arrange(keychain);
    // Tests the pointer, not the text: the delete rows hold "", which is not null, and so go
    // through saveKey.
    if (c.key) {
      auto r = AiTransport::saveKey(keychain, c.key, "acct");
      EXPECT_EQ(r.ok(), c.ok);
      if (!r.ok()) {
        EXPECT_EQ(r.error(), AiTransportError::keychain);
      }
    } else {
      auto r = AiTransport::readKey(keychain, "acct");
      EXPECT_EQ(r.ok(), c.ok);
      if (!r.ok()) {
        EXPECT_EQ(r.error(), AiTransportError::keychain);
      }
    }
  }
}

}  // namespace
}  // namespace nolt_app
