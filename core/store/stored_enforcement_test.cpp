#include "core/store/stored_enforcement.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Stand-ins with the shape of the domain's blocked programs, so the stored
// form is checked on its own.
namespace enforcement_test {

struct Scope {
  std::optional<std::uint16_t> port;
  bool include_children = false;
  friend bool operator==(const Scope&, const Scope&) = default;
};

struct Program {
  std::string executable_path;
  std::optional<Scope> scope;
  friend bool operator==(const Program&, const Program&) = default;
};

struct State {
  std::vector<Program> blocked_programs;
  std::set<std::string> user_allowed_paths;
  friend bool operator==(const State&, const State&) = default;
};

}  // namespace enforcement_test

namespace nolt_store::json {

template <>
struct RecordCodec<enforcement_test::Scope> {
  using T = enforcement_test::Scope;
  static constexpr std::string_view kName = "Scope";
  static constexpr KeyRule kKeys = KeyRule::kStrict;
  static constexpr FieldDef<T> kFields[] = {
      field<&T::port>("port").left_out_when_absent(),
      field<&T::include_children>("include_children").defaulted(),
  };
};

template <>
struct RecordCodec<enforcement_test::Program> {
  using T = enforcement_test::Program;
  static constexpr std::string_view kName = "Program";
  static constexpr KeyRule kKeys = KeyRule::kLenient;
  static constexpr FieldDef<T> kFields[] = {
      field<&T::executable_path>("executable_path"),
      field<&T::scope>("scope").left_out_when_absent(),
  };
};

}  // namespace nolt_store::json

namespace nolt_store {
namespace {

using enforcement_test::Program;
using enforcement_test::Scope;
using enforcement_test::State;
using Stored = BasicStoredEnforcement<State>;

std::string write(const State& state) {
  std::string out;
  Stored::from(state).write(out);
  return out;
}

// Port 0 is refused; a scope that restricts nothing normalizes to none.
auto validate = [](Scope scope) -> nolt_shared::Result<std::optional<Scope>, std::string> {
  if (scope.port && *scope.port == 0) return nolt_shared::err(std::string("scope.port must be 1..=65535"));
  if (!scope.port && !scope.include_children) return std::optional<Scope>();
  return std::optional<Scope>(scope);
};

// Returns the loaded state, "invalid scope", or the reader's error text.
std::string load(std::string_view text, State* out = nullptr) {
  auto stored = Stored::read(text);
  if (!stored) return stored.error().text();
  auto state = std::move(*stored).rebuild(validate);
  if (!state) return "invalid scope";
  if (out != nullptr) *out = *state;
  return "ok";
}

TEST(StoredEnforcement, WritesScopedProgramsApartAndOnlyWhenThereAreAny) {
  EXPECT_EQ(write(State{}), R"({"blocked_programs":[],"user_allowed_paths":[]})");
  const State state{{{"/a", std::nullopt},
                     {"/s1", Scope{443, false}},
                     {"/b", std::nullopt},
                     {"/s2", Scope{std::nullopt, true}},
                     {"/c", std::nullopt}},
                    {"/z", "/y"}};
  const std::string text = write(state);
  EXPECT_EQ(text, R"({"blocked_programs":[{"executable_path":"/a"},{"executable_path":"/b"},{"executable_path":"/c"}],)"
                  R"("user_allowed_paths":["/y","/z"],)"
                  R"("scoped_programs":[{"executable_path":"/s1","scope":{"port":443,"include_children":false}},)"
                  R"({"executable_path":"/s2","scope":{"include_children":true}}]})");

  // Loading puts the unscoped programs first; saving again gives the same text.
  State loaded;
  ASSERT_EQ(load(text, &loaded), "ok");
  ASSERT_EQ(loaded.blocked_programs.size(), 5u);
  EXPECT_EQ(loaded.blocked_programs[3].executable_path, "/s1");
  EXPECT_EQ(loaded.blocked_programs[4].executable_path, "/s2");
  EXPECT_EQ(write(loaded), text);
}

TEST(StoredEnforcement, ReadsTheStoredFormsAndRefusesTheBrokenOnes) {
  struct Case {
    const char* name;
    const char* text;
    const char* outcome;  // "ok", "invalid scope" or the error's text
  };
  const Case cases[] = {
      {"empty object", "{}", "ok"},
      {"white space around", " \n{\"blocked_programs\":[]}\r\n ", "ok"},
      {"unknown keys are dropped", R"({"later":{"deep":[1,2]},"blocked_programs":[]})", "ok"},
      {"keys in any order", R"({"scoped_programs":[],"user_allowed_paths":["/b","/a","/b"],"blocked_programs":[]})",
       "ok"},
      {"scoped program without scope", R"({"scoped_programs":[{"executable_path":"/x"}]})", "invalid scope"},
      {"scoped program with port 0", R"({"scoped_programs":[{"executable_path":"/x","scope":{"port":0}}]})",
       "invalid scope"},
      {"unscoped list keeps its scope unchecked",
       R"({"blocked_programs":[{"executable_path":"/x","scope":{"port":0}}]})", "ok"},
      {"array", "[[],[]]", "invalid type: sequence, expected struct StoredEnforcement at line 1 column 0"},
      {"nothing", "  ", "EOF while parsing a value at line 1 column 2"},
      {"second value", "{} {}", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load(c.text), c.outcome);
  }
}

TEST(StoredEnforcement, RepeatedKeysFail) {
  // The buffered state fields are read once the object closed: the error
  // stands at its closing brace; a repeated scoped list fails at its key.
  EXPECT_EQ(load(R"({"user_allowed_paths":[],"user_allowed_paths":[]})"),
            "duplicate field `user_allowed_paths` at line 1 column 49");
  EXPECT_EQ(load(R"({"blocked_programs":[],"blocked_programs":[]})"),
            "duplicate field `blocked_programs` at line 1 column 45");
  EXPECT_EQ(load(R"({"scoped_programs":[],"scoped_programs":[]})"),
            "duplicate field `scoped_programs` at line 1 column 39");
}

TEST(StoredEnforcement, PathListBecomesASet) {
  State loaded;
  ASSERT_EQ(load(R"({"user_allowed_paths":["/b","/a","/b"]})", &loaded), "ok");
  EXPECT_EQ(loaded.user_allowed_paths, (std::set<std::string>{"/a", "/b"}));
  EXPECT_EQ(write(loaded), R"({"blocked_programs":[],"user_allowed_paths":["/a","/b"]})");
}

TEST(StoredEnforcement, ScopeThatRestrictsNothingIsDropped) {
  State loaded;
  ASSERT_EQ(load(R"({"scoped_programs":[{"executable_path":"/x","scope":{}}]})", &loaded), "ok");
  ASSERT_EQ(loaded.blocked_programs.size(), 1u);
  EXPECT_EQ(loaded.blocked_programs[0].scope, std::nullopt);
}

}  // namespace
}  // namespace nolt_store
