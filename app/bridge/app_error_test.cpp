/*
 * Checks how core error strings are split, how each form of AppError reduces to a code and a text,
 * and how descriptions follow the interface language. The first two tests are tables whose rows
 * run independently; the last one changes the language shared with other tests and has to put it
 * back.
 */
#include "app/bridge/app_error.h"

#include <gtest/gtest.h>

#include <cstring>

#include "app/model/ui_language.h"

namespace nolt_app {
namespace {

TEST(CoreErrorString, SplitsAtTheFirstColonBlank) {
  struct Case {
    const char* text;
    const char* code;
    const char* detail;
  };
  // A rejected text shows up as core.unstructured with nothing cut from the detail. The rows reach
  // that by a blank before the separator, a separator at index 0, and no separator at all.
  const Case cases[] = {
      {"ffi.null_handle: Nolt Core handle is null", "ffi.null_handle", "Nolt Core handle is null"},
      {"two words: message", "core.unstructured", "two words: message"},
      {": starts with the separator", "core.unstructured", ": starts with the separator"},
      {"code:no blank after the colon", "core.unstructured", "code:no blank after the colon"},
      {"core.empty: ", "core.empty", ""},
      {"ai.budget: first: second", "ai.budget", "first: second"},
      {"tab\tin.code: other white space is no blank", "tab\tin.code", "other white space is no blank"},
      {"", "core.unstructured", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const CoreFailure f = splitCoreErrorString(c.text);
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.detail, c.detail);
  }
}

TEST(AppErrors, ReduceToACodeAndAText) {
  // Expected values come from EINTR and strerror rather than literals, since the number and
  // wording belong to the system.
  const AppError fileError = PlatformError::fromErrorCode(std::make_error_code(std::errc::interrupted));
  struct Case {
    const char* name;
    AppError error;
    std::string code;
    std::string detail;
  };
  const Case cases[] = {
      {"operation", NoltCoreClientError::operation({"core.unknown_rule", "no such rule"}), "core.unknown_rule",
       "no such rule"},
      {"invalid snapshot", NoltCoreClientError::invalidSnapshot("anything"), "app.invalid_snapshot", "anything"},
      {"failure alone", CoreFailure{"geoip.open_failed", "cannot open"}, "geoip.open_failed", "cannot open"},
      {"file system", fileError, "generic#" + std::to_string(EINTR), std::strerror(EINTR)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorCode(c.error), c.code);
    EXPECT_EQ(errorDetail(c.error), c.detail);
  }
}

TEST(AppErrors, DescriptionsFollowTheInterfaceLanguage) {
  const auto init = NoltCoreClientError::initialization({"store.unsupported_version", "too new"});
  const auto op = NoltCoreClientError::operation({"core.x", "failed"});
  const auto bad = NoltCoreClientError::invalidSnapshot("flow.id");
  EXPECT_EQ(init.errorDescription(), "无法启动本地 Nolt Core：too new（store.unsupported_version）");
  setCurrentUILanguage(UILanguage::english);
  EXPECT_EQ(init.errorDescription(), "Couldn't start the local Nolt Core: too new (store.unsupported_version)");
  EXPECT_EQ(op.errorDescription(), "Nolt Core operation failed: failed (core.x)");
  EXPECT_EQ(bad.errorDescription(), "Nolt Core returned invalid data: flow.id");
  // Later tests may rely on the language this one started with. The checks above are EXPECT, which
  // go on after a failure, so this line is reached.
  setCurrentUILanguage(UILanguage::simplifiedChinese);
}

}  // namespace
}  // namespace nolt_app
