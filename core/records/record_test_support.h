#pragma once

// Shared checks of the records tests: golden text, write → read → write, an
// independent JSON parser's opinion, and tables of texts with their outcome.

#include <gtest/gtest.h>

#include <concepts>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <string_view>

#include "core/records/records.h"

namespace nolt_store::records::testing {

// True when nlohmann-json accepts `text` as one JSON value.
inline bool is_valid_json(const std::string& text) { return nlohmann::json::accept(text); }

// The message without its " at line L column C" suffix.
inline std::string without_position(const std::string& message) {
  static const std::regex kSuffix(" at line [0-9]+ column [0-9]+$");
  return std::regex_replace(message, kSuffix, "");
}

// Writes `value`, expects `golden`, reads it back and writes again.
template <typename T>
void expect_golden(const T& value, const std::string& golden) {
  auto written = serialize(value);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, golden);
  EXPECT_TRUE(is_valid_json(*written)) << *written;
  auto back = deserialize<T>(golden);
  ASSERT_TRUE(back.ok()) << back.error().message;
  if constexpr (std::equality_comparable<T>) {
    EXPECT_TRUE(*back == value);
  }
  auto again = serialize(*back);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, golden);
}

// One text given to a reader: `error` is the expected message without its
// position, or nullptr when the text must read and then write as `rewritten`
// (empty: no check of the rewritten text).
struct ReadCase {
  const char* name;
  std::string text;
  const char* error;
  std::string rewritten = {};
};

template <typename T>
void expect_reads(const ReadCase& c) {
  SCOPED_TRACE(c.name);
  auto r = deserialize<T>(c.text);
  if (c.error == nullptr) {
    ASSERT_TRUE(r.ok()) << c.text << " -> " << r.error().message;
    auto w = serialize(*r);
    ASSERT_TRUE(w.ok());
    EXPECT_TRUE(is_valid_json(*w)) << *w;
    if (!c.rewritten.empty()) {
      EXPECT_EQ(*w, c.rewritten);
    }
    return;
  }
  ASSERT_FALSE(r.ok()) << c.text << " read unexpectedly";
  EXPECT_EQ(without_position(r.error().message), c.error) << c.text;
  EXPECT_NE(r.error().message, without_position(r.error().message))
      << "straight reads carry a position: " << r.error().message;
}

template <typename T, std::size_t N>
void expect_reads(const ReadCase (&cases)[N]) {
  for (const auto& c : cases) expect_reads<T>(c);
}

// Edits of a record text through nlohmann-json's order-keeping value, to
// derive variants of a golden text without copying it.
using Ordered = nlohmann::ordered_json;

// The text with `keys` removed (nested keys as "outer/inner").
inline std::string drop(const std::string& text, std::initializer_list<std::string> keys) {
  Ordered j = Ordered::parse(text);
  for (const auto& k : keys) {
    const auto slash = k.find('/');
    if (slash == std::string::npos) {
      j.erase(k);
    } else {
      j[k.substr(0, slash)].erase(k.substr(slash + 1));
    }
  }
  return j.dump();
}

// The text with `key` set to the raw JSON `value` (appended when new).
inline std::string put(const std::string& text, const std::string& key, const std::string& value) {
  Ordered j = Ordered::parse(text);
  j[key] = Ordered::parse(value);
  return j.dump();
}

// The object text as the array of its values, cut to the first `n`.
inline std::string array_form(const std::string& text, std::size_t n = ~std::size_t{0}) {
  Ordered j = Ordered::parse(text);
  Ordered a = Ordered::array();
  for (auto& [k, v] : j.items()) {
    if (a.size() == n) break;
    a.push_back(v);
  }
  return a.dump();
}

}  // namespace nolt_store::records::testing
