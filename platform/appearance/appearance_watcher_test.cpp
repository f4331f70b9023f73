#include <QDBusVariant>
#include <gtest/gtest.h>

#include "platform/appearance/appearance_watcher.h"

namespace nolt_platform {
namespace {

TEST(PortalColorScheme, OnlyOneMeansDark) {
  struct Case {
    std::optional<std::uint32_t> value;
    ColorScheme scheme;
  };
  const Case cases[] = {{0u, ColorScheme::light},
                        {1u, ColorScheme::dark},
                        {2u, ColorScheme::light},
                        {7u, ColorScheme::light},
                        {std::nullopt, ColorScheme::light}};
  for (const Case& c : cases) EXPECT_EQ(colorSchemeFromPortal(c.value), c.scheme);
}

TEST(PortalColorScheme, UnwrapsNestedVariantsAndRefusesOtherShapes) {
  const QVariant once = QVariant::fromValue(QDBusVariant(QVariant::fromValue(std::uint32_t{1})));
  const QVariant twice = QVariant::fromValue(QDBusVariant(once));
  EXPECT_EQ(portalColorSchemeValue(once), 1u);
  EXPECT_EQ(portalColorSchemeValue(twice), 1u);
  EXPECT_EQ(portalColorSchemeValue(QVariant::fromValue(std::uint32_t{2})), 2u);
  EXPECT_EQ(portalColorSchemeValue(QVariant(QString("dark"))), std::nullopt);
  EXPECT_EQ(portalColorSchemeValue(QVariant(-1)), std::nullopt);
  QVariant deep = QVariant::fromValue(std::uint32_t{1});
  for (int i = 0; i < 5; ++i) deep = QVariant::fromValue(QDBusVariant(deep));
  EXPECT_EQ(portalColorSchemeValue(deep), std::nullopt);
}

}  // namespace
}  // namespace nolt_platform
