/*
 * Splits core error strings into a code and a detail, and reduces the bridge's error values to one
 * code and one text. The factories fill either the failure or the text of an error according to
 * its kind, and the readers branch on that same kind, so the two must stay in step. Descriptions
 * are looked up at each call and follow the current interface language.
 */
#include "app/bridge/app_error.h"

#include "app/model/ui_language.h"

namespace nolt_app {

namespace {

constexpr std::string_view kUnstructured = "core.unstructured";
constexpr std::string_view kInvalidSnapshot = "app.invalid_snapshot";

// Joins one lambda per alternative into a single visitor, so an alternative added to AppError with
// no lambda that accepts it stops the visits below from compiling.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

CoreFailure splitCoreErrorString(std::string_view text) {
  const auto colon = text.find(": ");
  // For "two words: message" the separator is at 9 but a blank stands at 3, so the whole text
  // becomes the detail.
  if (colon == std::string_view::npos || colon == 0 || text.substr(0, colon).find(' ') != std::string_view::npos) {
    return {std::string(kUnstructured), std::string(text)};
  }
  // For "core.empty: " the colon is at 10 and the text is 12 long; substr accepts a start equal to
  // the length and gives an empty detail.
  return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 2))};
}

NoltCoreClientError NoltCoreClientError::initialization(CoreFailure failure) {
  return {Kind::initialization, std::move(failure), {}};
}
NoltCoreClientError NoltCoreClientError::operation(CoreFailure failure) {
  return {Kind::operation, std::move(failure), {}};
}
NoltCoreClientError NoltCoreClientError::invalidSnapshot(std::string text) {
  return {Kind::invalidSnapshot, {}, std::move(text)};
}

std::string NoltCoreClientError::errorDescription() const {
  switch (kind_) {
    case Kind::initialization:
      return fillPlaceholders(localizedText("无法启动本地 Nolt Core：%@（%@）"), {failure_.detail, failure_.code});
    case Kind::operation:
      return fillPlaceholders(localizedText("Nolt Core 操作失败：%@（%@）"), {failure_.detail, failure_.code});
    case Kind::invalidSnapshot: return fillPlaceholders(localizedText("Nolt Core 返回了无效数据：%@"), {text_});
  }
  return {};
}

PlatformError PlatformError::fromErrorCode(const std::error_code& error) {
  return {error.category().name(), error.value(), error.message()};
}

PlatformError PlatformError::protobuf(std::string description) {
  return {"google.protobuf", 1, std::move(description)};
}

std::string errorCode(const AppError& error) {
  return std::visit(Overloaded{
                        [](const NoltCoreClientError& e) {
                          return e.kind() == NoltCoreClientError::Kind::invalidSnapshot ? std::string(kInvalidSnapshot)
                                                                                        : e.failure().code;
                        },
                        [](const CoreFailure& f) { return f.code; },
                        [](const PlatformError& p) { return p.domain + "#" + std::to_string(p.code); },
                    },
                    error);
}

std::string errorDetail(const AppError& error) {
  return std::visit(Overloaded{
                        [](const NoltCoreClientError& e) {
                          // The lambda returns by value, so the text outlives the error.
                          return e.kind() == NoltCoreClientError::Kind::invalidSnapshot ? e.text() : e.failure().detail;
                        },
                        [](const CoreFailure& f) { return f.detail; },
                        [](const PlatformError& p) { return p.description; },
                    },
                    error);
}

}  // namespace nolt_app
