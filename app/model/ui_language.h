#pragma once

// The interface language and the one text lookup. Every shown text is written
// in Simplified Chinese where it is made and passed through localizedText;
// templates are filled after the lookup, so the English template decides the
// word order. The language cell is read from the main thread and the core
// queue alike.

#include <array>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/value_hash.h"

namespace nolt_app {

// The user's choice, in picker order.
enum class AppLanguage { system, simplifiedChinese, english };
// The language the interface is shown in.
enum class UILanguage { simplifiedChinese, english };

std::string_view toText(AppLanguage language);  // "system", "zh-Hans", "en"
const std::vector<AppLanguage>& allAppLanguages();

// Returns the choice stored under "appLanguage": "zh-Hans" and "en" name
// their language, anything else (or nothing) is system.
AppLanguage appLanguageFromStored(std::optional<std::string_view> stored);

// Returns the interface language of a choice; for system the first preferred
// identifier starting (case-insensitively) with "zh" or "en" decides, and
// English when none does.
UILanguage resolvedUILanguage(AppLanguage choice, const std::vector<std::string>& preferredLanguages);

// The process-wide interface language, Simplified Chinese until set.
UILanguage currentUILanguage();
void setCurrentUILanguage(UILanguage language);

// Returns the text to show for a Chinese source text: its English entry when
// the interface is English, else the text unchanged (also on a miss). Texts
// that name a macOS facility are replaced in both languages by what holds on
// Linux.
std::string localizedText(std::string_view chinese);

// One argument of a template: a text, or a whole number written in decimal.
class TextArg {
 public:
  TextArg(std::string_view text) : text_(text) {}    // NOLINT: implicit by design
  TextArg(const char* text) : text_(text) {}         // NOLINT
  TextArg(const std::string& text) : text_(text) {}  // NOLINT
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) TextArg(T number)
      : text_(std::to_string(number)) {}  // NOLINT
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Fills "%@" in order and "%N$@" (N from 1) by position, in one left-to-right
// pass; a "%" that starts no placeholder stays, and a placeholder beyond the
// arguments writes nothing.
std::string fillPlaceholders(std::string_view templ, std::span<const TextArg> arguments);
std::string fillPlaceholders(std::string_view templ, std::initializer_list<TextArg> arguments);

enum class DateStyle { omitted, numeric, abbreviated, long_ };
enum class TimeStyle { omitted, shortened, standard };

// The locale identifier of the interface language for the window: "en" or "zh-Hans".
std::string_view interfaceLocaleIdentifier();
// The locale the interface language formats dates with: "en" or "zh_CN".
std::string_view dateLocaleName();

// Returns the point in time in the local time zone, in the interface
// language's locale: "M/d/yyyy" (abbreviated "MMM d, yyyy", long
// "MMMM d, yyyy", joined to the time by " at ") with "h:mm AP" or
// "h:mm:ss AP" in English, "yyyy/M/d" (abbreviated and long "yyyy年M月d日")
// with "HH:mm" or "HH:mm:ss" in Chinese.
std::string formattedDate(Timestamp point, DateStyle date, TimeStyle time);

// True for a globally routable unicast IPv4 or IPv6 address text.
bool isPublicAddress(std::string_view address);
// The IPv4 verdict on exactly four bytes; any other length is not public.
bool isPublicIPv4(std::span<const std::uint8_t> bytes);

}  // namespace nolt_app
