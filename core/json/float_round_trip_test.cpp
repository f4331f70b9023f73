#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>

#include "core/json/record_codec.h"

namespace nolt_store::json {
namespace {

// Significant digits of the written text (sign, point, exponent and the
// zeros that only place the point do not count).
int significant_digits(const std::string& text) {
  std::string mantissa = text.substr(0, text.find('e'));
  std::string digits;
  for (char c : mantissa) {
    if (c >= '0' && c <= '9') digits += c;
  }
  const auto first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 1;
  digits = digits.substr(first);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return static_cast<int>(digits.size());
}

// A million random bit patterns: each finite float is written with digits that
// read back (through our reader and independently through nlohmann) as the
// same bits, and no shorter digit string would.
TEST(FloatRoundTrip, MillionRandomBitPatterns) {
  std::mt19937 rng(20261221);
  int checked = 0;
  for (int i = 0; i < 1'000'000; ++i) {
    const auto bits = static_cast<std::uint32_t>(rng());
    const float v = std::bit_cast<float>(bits);
    const std::string text = write_stored<float>(v);
    if (!std::isfinite(v)) {
      ASSERT_EQ(text, "null");
      continue;
    }
    auto back = read_stored<float>(text);
    ASSERT_TRUE(back) << text << ": " << back.error().text();
    ASSERT_EQ(std::bit_cast<std::uint32_t>(*back), bits) << text;
    const auto parsed = nlohmann::json::parse(text);
    ASSERT_TRUE(parsed.is_number_float()) << text;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(static_cast<float>(parsed.get<double>())), bits) << text;
    const int n = significant_digits(text);
    if (n > 1 && v != 0) {
      char shorter[64];
      std::snprintf(shorter, sizeof shorter, "%.*e", n - 2, static_cast<double>(v));
      ASSERT_NE(std::strtof(shorter, nullptr), v) << text << " could be " << shorter;
    }
    ++checked;
  }
  EXPECT_GT(checked, 990'000);
}

}  // namespace
}  // namespace nolt_store::json
