/*
 * Holds the process-wide interface language and everything that depends on it: text lookup,
 * template filling and date formatting. A stored choice becomes an AppLanguage, resolvedUILanguage
 * turns that into a UILanguage, and setCurrentUILanguage publishes it in one atomic cell that the
 * lookups and formatters read on each call. A caller normally passes the Chinese source text
 * through localizedText first and fills the returned template afterwards. The address checks at
 * the end are independent of the language and delegate to the shared address code.
 */
#include "app/model/ui_language.h"

#include <atomic>
#include <cctype>
#include <charconv>

#include <QDateTime>
#include <QLocale>
#include <QString>

#include "app/model/text_table.h"
#include "shared/base/ip_address.h"
#include "shared/base/public_address.h"

namespace nolt_app {

namespace {

// A function-local static is initialised on first use, so code running during static
// initialisation of another unit still finds the cell constructed.
std::atomic<UILanguage>& languageCell() {
  static std::atomic<UILanguage> cell{UILanguage::simplifiedChinese};
  return cell;
}

// Only the text is folded, so the prefix must be given in lower case; "ZH-Hant-TW" matches "zh",
// but a prefix of "ZH" would match nothing.
bool startsWithFolded(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view toText(AppLanguage language) {
  switch (language) {
    case AppLanguage::system: return "system";
    case AppLanguage::simplifiedChinese: return "zh-Hans";
    case AppLanguage::english: return "en";
  }
  // Reached only for a value outside the enumerators, such as one cast from a number.
  return "system";
}

const std::vector<AppLanguage>& allAppLanguages() {
  static const std::vector<AppLanguage> all{AppLanguage::system, AppLanguage::simplifiedChinese, AppLanguage::english};
  return all;
}

AppLanguage appLanguageFromStored(std::optional<std::string_view> stored) {
  // An empty optional compares unequal to every text, so a missing setting falls through to system
  // without a separate test. The match is exact: "EN" is system too.
  if (stored == "zh-Hans") return AppLanguage::simplifiedChinese;
  if (stored == "en") return AppLanguage::english;
  return AppLanguage::system;
}

UILanguage resolvedUILanguage(AppLanguage choice, const std::vector<std::string>& preferredLanguages) {
  if (choice == AppLanguage::simplifiedChinese) return UILanguage::simplifiedChinese;
  if (choice == AppLanguage::english) return UILanguage::english;
  // The order of the list decides, not the order of the two tests: {"fr-FR", "en-GB",
  // "zh-Hans-CN"} skips French and stops at English.
  for (const auto& identifier : preferredLanguages) {
    if (startsWithFolded(identifier, "zh")) return UILanguage::simplifiedChinese;
    if (startsWithFolded(identifier, "en")) return UILanguage::english;
  }
  return UILanguage::english;
}

UILanguage currentUILanguage() { return languageCell().load(std::memory_order_acquire); }
void setCurrentUILanguage(UILanguage language) { languageCell().store(language, std::memory_order_release); }

std::string localizedText(std::string_view chinese) {
  // The language is read once, so a concurrent change cannot mix two languages within one lookup.
  const bool english = currentUILanguage() == UILanguage::english;
  // This comes before the language test because the Linux wording replaces the source text in
  // Chinese as well.
  if (const auto* wording = linuxWording(chinese)) return std::string(english ? wording->english : wording->chinese);
  if (!english) return std::string(chinese);
  if (const auto found = englishText(chinese)) return std::string(*found);
  return std::string(chinese);
}

std::string fillPlaceholders(std::string_view templ, std::span<const TextArg> arguments) {
  std::string out;
  out.reserve(templ.size());
  // Counts only "%@" placeholders. Positional ones leave it alone, so "%1$@ %@" with a and b gives
  // "a a".
  std::size_t sequential = 0;
  auto write = [&](std::size_t index) {
    if (index < arguments.size()) out += arguments[index].text();
  };
  std::size_t i = 0;
  while (i < templ.size()) {
    const char c = templ[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < templ.size() && isDigit(templ[j])) ++j;
    if (j == i + 1) {
      if (j < templ.size() && templ[j] == '@') {
        write(sequential++);
        i = j + 1;
        continue;
      }
    } else if (templ.substr(j, 2) == "$@") {
      std::int64_t number = 0;
      const auto [end, ec] = std::from_chars(templ.data() + i + 1, templ.data() + j, number);
      // Zero and numbers too large for 64 bits are rejected here, and the placeholder stays as
      // literal text. The lower bound also keeps number - 1 from wrapping to a huge index.
      if (ec == std::errc() && end == templ.data() + j && number >= 1) {
        write(static_cast<std::size_t>(number - 1));
        i = j + 2;
        continue;
      }
    }
    // Only the percent sign is consumed, so scanning resumes at the very next character: in "%%@"
    // the first "%" is kept and "%@" is then filled.
    out += '%';
    ++i;
  }
  return out;
}

std::string fillPlaceholders(std::string_view templ, std::initializer_list<TextArg> arguments) {
  return fillPlaceholders(templ, std::span<const TextArg>(arguments.begin(), arguments.size()));
}

std::string_view interfaceLocaleIdentifier() { return currentUILanguage() == UILanguage::english ? "en" : "zh-Hans"; }

std::string_view dateLocaleName() { return currentUILanguage() == UILanguage::english ? "en" : "zh_CN"; }

std::string formattedDate(Timestamp point, DateStyle date, TimeStyle time) {
  const bool english = currentUILanguage() == UILanguage::english;
  const QLocale locale(QString::fromLatin1(dateLocaleName().data(), static_cast<qsizetype>(dateLocaleName().size())));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(point.time_since_epoch()).count();
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms);

  QString datePart;
  if (date == DateStyle::numeric) datePart = locale.toString(local, english ? "M/d/yyyy" : "yyyy/M/d");
  // The Chinese pattern is escaped: it is a format, not a text to look up.
  if (date == DateStyle::abbreviated || date == DateStyle::long_) {
    const QString englishPattern =
        date == DateStyle::long_ ? QStringLiteral("MMMM d, yyyy") : QStringLiteral("MMM d, yyyy");
    datePart = locale.toString(local, english ? englishPattern : QStringLiteral("yyyy\u5e74M\u6708d\u65e5"));
  }
  QString timePart;
  if (time == TimeStyle::shortened) timePart = locale.toString(local, english ? "h:mm AP" : "HH:mm");
  if (time == TimeStyle::standard) timePart = locale.toString(local, english ? "h:mm:ss AP" : "HH:mm:ss");

  if (datePart.isEmpty()) return timePart.toStdString();
  if (timePart.isEmpty()) return datePart.toStdString();
  // English long dates alone use " at "; the other English styles take a comma, and Chinese takes
  // a space.
  const char* joint = !english ? " " : date == DateStyle::long_ ? " at " : ", ";
  return (datePart + QString::fromLatin1(joint) + timePart).toStdString();
}

bool isPublicIPv4(std::span<const std::uint8_t> bytes) {
  // The length must be checked before the four bytes are indexed.
  if (bytes.size() != 4) return false;
  return nolt_shared::is_public_address(nolt_shared::IpAddress::v4({bytes[0], bytes[1], bytes[2], bytes[3]}));
}

bool isPublicAddress(std::string_view address) {
  const auto parsed = nolt_shared::IpAddress::parse(address);
  return parsed && nolt_shared::is_public_address(*parsed);
}

}  // namespace nolt_app
