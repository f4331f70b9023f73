/*
 * Pins down the rules for AI settings from the outside: endpoint normalization, validation of a
 * whole configuration, the mask list, the recipient and the stored JSON record. Most tests run a
 * table of inputs through one function and name the current input with SCOPED_TRACE. The byos
 * helper builds an enabled own-provider configuration, which the later tests then change in one
 * respect to reach a single rule. The tests share no state and can run in any order.
 */
#include "core/ai/config.h"

#include <gtest/gtest.h>

#include <string>

#include "core/ai/config_codecs.h"

namespace nolt_ai::config {
namespace {

TEST(EndpointNormalization, GivesTheOneNormalForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  // clang-format off
  const Case cases[] = {
      {"https://api.example.com", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/v1", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/v1/", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/api/v1/chat/completions/", "https://api.example.com/api/v1/chat/completions"},
      {"https://api.example.com/chat/completions", "https://api.example.com/chat/completions"},
      {"https://api.example.com/v1/Chat/Completions", "https://api.example.com/v1/Chat/Completions/chat/completions"},
      {"HTTPS://API.Example.COM:443/v1", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com:8443", "https://api.example.com:8443/v1/chat/completions"},
      {"http://localhost:80/x", "http://localhost/x/chat/completions"},
      {"http://localhost:11434", "http://localhost:11434/v1/chat/completions"},
      {"http://127.1.2.3/", "http://127.1.2.3/v1/chat/completions"},
      {"http://2130706433/", "http://127.0.0.1/v1/chat/completions"},
      {"http://0x7f.1/", "http://127.0.0.1/v1/chat/completions"},
      {"http://0177.0.0.1/", "http://127.0.0.1/v1/chat/completions"},
      {"http://[::1]:8080", "http://[::1]:8080/v1/chat/completions"},
      {"http://[0:0:0:0:0:0:0:1]", "http://[::1]/v1/chat/completions"},
      {"https://[2001:db8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/v1/chat/completions"},
      {"https://[::ffff:192.168.0.1]/", "https://[::ffff:c0a8:1]/v1/chat/completions"},
      {"http://%6c%6fcalhost/", "http://localhost/v1/chat/completions"},
      {"https://b\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example/v1/chat/completions"},
      {"https://example.com/a/./b/../c", "https://example.com/a/c/chat/completions"},
      {"https://example.com/a%zz/\xC3\xA9", "https://example.com/a%zz/%C3%A9/chat/completions"},
      {"https:\\\\example.com\\v1", "https://example.com/v1/chat/completions"},
      {"https://@example.com/", "https://example.com/v1/chat/completions"},
      {"https://example.com:/", "https://example.com/v1/chat/completions"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto out = normalize_endpoint(c.in);
    // ASSERT leaves the test at once, so the dereference below never touches a failed result;
    // later rows are then not run.
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, c.out);
    // The normal form must be a fixed point, because recipient normalizes an endpoint that
    // validated has already normalized.
    auto again = normalize_endpoint(*out);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *out);
  }
}

TEST(EndpointNormalization, RefusesWhatMustNotCarryCases) {
  const std::string too_long = "https://example.com/" + std::string(2049 - 20, 'a');
  const std::string cases[] = {
      "http://example.com/",         // plain http off loopback
      "http://[::ffff:127.0.0.1]/",  // mapped address is not loopback
      "http://localhost./",          // a final dot does not count
      "http://128.0.0.1/",
      "http://10.0.0.1/",
      "https://user@example.com/",
      "https://:@example.com/",
      "https://user:pw@example.com/",
      "https://example.com/?",
      "https://example.com/#",
      "https://example.com/v1?x=1",
      "https://example.com/ v1",
      "https://exa\tmple.com/",
      "https://example.com/\xC2\x85",      // U+0085
      "https://example.com/\xE3\x80\x80",  // U+3000
      "ftp://example.com/",
      "file:///etc/passwd",
      "example.com",
      "https://",
      "https:///",
      "https://user@/",
      "https://exa%mple.com/",
      "https://example.com:65536/",
      "https://example.com:8x/",
      "https://[::1/",
      "https://[1:2:3:4:5:6:7:8:9]/",
      "https://1.2.3.256/",
      "https://1.256.3.4/",  // a part before the last holds one byte
      "https://256.1.2.3/",
      "https://1.2.3.4.5/",
      "https://0x100000000/",
      "https://xn--a.example/",
      too_long,
      "",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    auto out = normalize_endpoint(c);
    ASSERT_FALSE(out.ok());
    // All refusals give the same error, so a caller cannot tell from it which rule was broken.
    EXPECT_EQ(out.error(), AnalysisError::invalid_request());
  }
}

TEST(EndpointNormalization, AcceptsTextsUpToTheLimit) {
  // Exactly 2,048 bytes. The limit applies to the input here; the result is longer, as the path
  // still gains its suffix.
  const std::string at_limit = "https://example.com/" + std::string(2048 - 20, 'a');
  ASSERT_EQ(at_limit.size(), 2048u);
  EXPECT_TRUE(normalize_endpoint(at_limit).ok());
}

// Starts from the defaults, so the limit is 20 and the mask is empty, and just the endpoint and
// the model can make the result invalid.
Configuration byos(std::string endpoint, std::string model) {
  Configuration c = Configuration::defaults();
  c.enabled = true;
  c.provider = Provider::byos;
  c.endpoint = std::move(endpoint);
  c.model_id = std::move(model);
  return c;
}

TEST(ConfigurationValidation, AppliesEveryRule) {
  struct Case {
    const char* name;
    Configuration config;
    bool ok;
  };
  // Endpoint and model are valid here, so the outcome of these rows depends on the limit alone.
  auto with_limit = [](std::uint32_t limit) {
    Configuration c = byos("https://example.com", "m");
    c.daily_case_limit = limit;
    return c;
  };
  // Works like with_limit: the mask is the one thing that can fail.
  auto with_mask = [](std::vector<std::string> mask) {
    Configuration c = byos("https://example.com", "m");
    c.always_mask = std::move(mask);
    return c;
  };
  // Both texts break the own-provider rules. The provider is switched afterwards to show that
  // validation replaces them instead of checking them.
  Configuration nolt_any = byos("not a url", "bad model!");
  nolt_any.provider = Provider::nolt;
  // Being switched off does not excuse a setting from the rules: validated never looks at enabled,
  // so plain http to example.com still fails.
  Configuration disabled_bad = byos("http://example.com", "m");
  disabled_bad.enabled = false;
  const Case cases[] = {
      {"limit 0", with_limit(0), false},
      {"limit 1", with_limit(1), true},
      {"limit 200", with_limit(200), true},
      {"limit 201", with_limit(201), false},
      {"mask of white space", with_mask({" \t"}), false},
      {"mask of 253 bytes", with_mask({std::string(253, 'a')}), true},
      {"mask of 254 bytes", with_mask({std::string(254, 'a')}), false},
      {"mask of 127 two-byte characters", with_mask({[] {
         // 127 characters of two bytes make 254 bytes, one too many, which shows that the mask
         // limit counts bytes and not characters.
         std::string s;
         for (int i = 0; i < 127; ++i) s += "\xC3\xA9";
         return s;
       }()}),
       false},
      {"model of 128 bytes", byos("https://example.com", std::string(128, 'm')), true},
      {"model of 129 bytes", byos("https://example.com", std::string(129, 'm')), false},
      {"empty model", byos("https://example.com", ""), false},
      {"model with a space", byos("https://example.com", "gpt 4"), false},
      {"model with a non-ASCII letter", byos("https://example.com", "mod\xC3\xA9l"), false},
      {"model with every allowed sign", byos("https://example.com", "org/model-1.5:latest_x"), true},
      {"default service ignores endpoint and model", nolt_any, true},
      {"disabled own endpoint still checked", disabled_bad, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Configuration::validated(c.config);
    // EXPECT lets the loop go on after a mismatch, so one run reports every wrong row.
    EXPECT_EQ(v.ok(), c.ok);
    if (!v.ok()) {
      EXPECT_EQ(v.error(), AnalysisError::invalid_request());
    }
  }
  // The table checks acceptance only; here the refused-looking endpoint and model must have been
  // replaced by the service origin and an empty id.
  auto v = Configuration::validated(nolt_any);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->endpoint, default_service_origin());
  EXPECT_EQ(v->model_id, "");
}

// The same text passes normalize_endpoint and fails validated. Its 2,048 bytes grow by the 17 of
// "/chat/completions" to 2,065, which could not be normalized a second time.
TEST(ConfigurationValidation, RefusesAnEndpointWhoseNormalFormOutgrowsTheLimit) {
  const std::string near = "https://example.com/" + std::string(2048 - 20, 'a');
  EXPECT_TRUE(normalize_endpoint(near).ok());
  EXPECT_FALSE(Configuration::validated(byos(near, "m")).ok());
}

TEST(ConfigurationValidation, KeepsTheMaskAsEnteredAndNormalizesTheEndpoint) {
  Configuration c = byos("HTTPS://Example.com", "m");
  // Both entries trim and lower-case to "acme corp", so they are two in the stored list and one in
  // the normalized set.
  c.always_mask = {"  Acme Corp ", "ACME CORP"};
  auto v = Configuration::validated(c);
  ASSERT_TRUE(v.ok());
  // The list must come back unchanged, blanks and capitals included, because validation discards
  // the normalized set.
  EXPECT_EQ(v->always_mask, c.always_mask);
  EXPECT_EQ(v->endpoint, "https://example.com/v1/chat/completions");
  auto set = normalize_always_mask(c.always_mask);
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(*set, (std::set<std::string>{"acme corp"}));
}

TEST(AlwaysMaskNormalization, CountsDistinctEntriesBeforeLookingAtThem) {
  std::vector<std::string> entries;
  // Exactly 1,024 distinct names, name0 to name1023, fill the set to its limit.
  for (int i = 0; i < 1024; ++i) entries.push_back("name" + std::to_string(i));
  EXPECT_TRUE(normalize_always_mask(entries).ok());
  auto with_repeat = entries;
  // The set is already full when this repeat arrives, and the size check comes before the
  // comparison, so it is refused although it would add nothing.
  with_repeat.push_back("name0");
  EXPECT_FALSE(normalize_always_mask(with_repeat).ok());
  auto with_new = entries;
  with_new.push_back("another");
  EXPECT_FALSE(normalize_always_mask(with_new).ok());
  auto case_twins = entries;
  // "NAME0" lower-cases to the name0 at index 0, so the 1,024 entries give 1,023 names and
  // "another" becomes the 1,024th.
  case_twins[1] = "NAME0";  // one entry fewer, so one more fits
  case_twins.push_back("another");
  EXPECT_TRUE(normalize_always_mask(case_twins).ok());
}

TEST(ConfigurationRecipient, AnswersWhereARequestMayGo) {
  Configuration off = byos("https://example.com", "m");
  off.enabled = false;
  // The switch is tested first, so a disabled configuration answers "disabled" even with a valid
  // endpoint.
  EXPECT_EQ(off.recipient().error(), AnalysisError::disabled());
  Configuration nolt = Configuration::defaults();
  nolt.enabled = true;
  EXPECT_EQ(nolt.recipient().error(), AnalysisError::service_unavailable());
  EXPECT_EQ(*byos("https://example.com", "m").recipient(), "https://example.com/v1/chat/completions");
  // This configuration never went through validated; recipient refuses plain http by its own
  // normalization.
  EXPECT_EQ(byos("http://example.com", "m").recipient().error(), AnalysisError::invalid_request());
}

TEST(ConfigurationRecord, WritesEveryKeyAndReadsStrictly) {
  const Configuration c = Configuration::defaults();
  const std::string text = nolt_store::json::write_stored(c);
  // Compares the whole text, so a change in key order, spacing or a default value shows up here.
  EXPECT_EQ(text,
            "{\"enabled\":false,\"provider\":\"nolt\",\"endpoint\":\"https://ai.nolt.invalid\",\"model_id\":\"\","
            "\"daily_case_limit\":20,\"always_mask\":[],\"daily_leads_enabled\":true}");
  auto back = nolt_store::json::read_stored<Configuration>(text);
  ASSERT_TRUE(back.ok());
  // The defaulted equality compares all fields, so a key that was written but not read back would
  // show if its value differed.
  EXPECT_EQ(*back, c);
  // In turn: a missing key, a name in the wrong case, null for a flag, a negative limit, a limit
  // of 2^32 that no longer fits 32 bits, a doubled key and an unknown key.
  const std::string refused[] = {
      "{\"enabled\":false,\"provider\":\"nolt\",\"endpoint\":\"\",\"model_id\":\"\",\"daily_case_limit\":20,"
      "\"always_mask\":[]}",
      "{\"enabled\":false,\"provider\":\"Nolt\",\"endpoint\":\"\",\"model_id\":\"\",\"daily_case_limit\":20,"
      "\"always_mask\":[],\"daily_leads_enabled\":true}",
      "{\"enabled\":null,\"provider\":\"nolt\",\"endpoint\":\"\",\"model_id\":\"\",\"daily_case_limit\":20,"
      "\"always_mask\":[],\"daily_leads_enabled\":true}",
      "{\"enabled\":false,\"provider\":\"nolt\",\"endpoint\":\"\",\"model_id\":\"\",\"daily_case_limit\":-1,"
      "\"always_mask\":[],\"daily_leads_enabled\":true}",
      "{\"enabled\":false,\"provider\":\"nolt\",\"endpoint\":\"\",\"model_id\":\"\",\"daily_case_limit\":4294967296,"
      "\"always_mask\":[],\"daily_leads_enabled\":true}",
      "{\"enabled\":false,\"enabled\":false,\"provider\":\"nolt\",\"endpoint\":\"\",\"model_id\":\"\","
      "\"daily_case_limit\":2,\"always_mask\":[],\"daily_leads_enabled\":true}",
      "{\"enabled\":false,\"provider\":\"nolt\",\"endpoint\":\"\",\"model_id\":\"\",\"daily_case_limit\":2,"
      "\"always_mask\":[],\"daily_leads_enabled\":true,\"extra\":1}",
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r);
    EXPECT_FALSE(nolt_store::json::read_stored<Configuration>(r).ok());
  }
}

}  // namespace
}  // namespace nolt_ai::config
