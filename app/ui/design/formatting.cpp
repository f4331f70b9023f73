/*
 * Turns text, sizes, counts and times into the forms the screens show. Byte counts follow the
 * interface language, while grouped counts follow the system locale.
 */
#include "app/ui/design/formatting.h"

#include <QLocale>

#include "app/model/ui_language.h"

namespace nolt_app::ui {

QLocale interfaceLocale() {
  return currentUILanguage() == UILanguage::english ? QLocale(QLocale::English, QLocale::UnitedStates)
                                                    : QLocale(QLocale::Chinese, QLocale::China);
}

QString toQString(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QString localizedQ(std::string_view chinese) { return toQString(localizedText(chinese)); }

QString byteCountText(std::int64_t bytes) {
  // A negative count is shown as zero. SI units step by 1000, so 1500000 bytes read as 1.5 MB in
  // English.
  return interfaceLocale().formattedDataSize(std::max<std::int64_t>(bytes, 0), 1, QLocale::DataSizeSIFormat);
}

namespace {
std::optional<Timestamp> gFixedNow;
}  // namespace

Timestamp uiNow() { return gFixedNow.value_or(std::chrono::system_clock::now()); }
void setUiNowForTesting(std::optional<Timestamp> now) { gFixedNow = now; }

QString groupedCount(std::int64_t count) { return QLocale::system().toString(static_cast<qlonglong>(count)); }

}  // namespace nolt_app::ui
