/*
 * Checks the design layer through its public calls. Look-ups such as buttonLook and riskBadgeLook
 * are compared with tables of expected values, while widgets are built, clicked or typed into with
 * QTest and then read back through accessors, geometry or grabbed pixels. Where a measurement
 * depends on layout, the widget is shown and events are processed before it is read. Language and
 * appearance are process-wide, so a test that switches one sets it back at its end, to simplified
 * Chinese or to light, and later tests count on that.
 */
#include <QApplication>
#include <cmath>
#include <functional>
#include <memory>
#include <QFontMetricsF>
#include <QGridLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>

#include "app/model/ui_language.h"
#include "app/ui/design/coalesced_refresh.h"
#include "app/ui/design/components.h"
#include "app/ui/design/controls.h"
#include "app/ui/design/fonts.h"
#include "app/ui/design/formatting.h"
#include "app/ui/design/icon_shape.h"
#include "app/ui/design/palette.h"
#include "app/ui/design/style.h"

namespace nolt_app::ui {
namespace {

// QColor::rgb() reports the top byte as 0xFF whatever the alpha is; masking it off lets colours be
// compared with plain 0xRRGGBB numbers. Alpha therefore has to be checked separately.
QRgb rgb(const QColor& c) { return c.rgb() & 0xFFFFFF; }

TEST(CoalescedRefresh, ManyRequestsGiveOneRefreshOnTheNextTurn) {
  QObject owner;
  int runs = 0;
  CoalescedRefresh refresh(&owner, [&] { ++runs; });
  for (int i = 0; i < 5; ++i) refresh.request();
  EXPECT_EQ(runs, 0) << "nothing runs inside the burst";
  // The refresh waits in the event loop, so one pass delivers it; the second pass below shows that
  // the other four requests left nothing queued.
  QCoreApplication::processEvents();
  EXPECT_EQ(runs, 1);
  QCoreApplication::processEvents();
  EXPECT_EQ(runs, 1);
  refresh.request();
  QCoreApplication::processEvents();
  EXPECT_EQ(runs, 2) << "a later request queues a new turn";
}

TEST(CoalescedRefresh, ARefreshRunInBetweenLeavesTheTurnNothingToDo) {
  QObject owner;
  int runs = 0;
  CoalescedRefresh refresh(&owner, [&] { ++runs; });
  refresh.request();
  // settle() drops the pending refresh without running the callback, for an owner that has just
  // refreshed by other means. flush() further down runs the callback instead, and in both cases
  // the turn already queued must find nothing to do.
  refresh.settle();
  QCoreApplication::processEvents();
  EXPECT_EQ(runs, 0);
  refresh.request();
  refresh.flush();
  EXPECT_EQ(runs, 1) << "flush runs the queued refresh at once";
  EXPECT_FALSE(refresh.pending());
  QCoreApplication::processEvents();
  EXPECT_EQ(runs, 1);
}

TEST(CoalescedRefresh, AnOwnerThatGoesAwayTakesItsTurnAlong) {
  // Lives outside the block, so a callback that ran late would be counted here and not write to a
  // dead variable.
  int runs = 0;
  {
    auto owner = std::make_unique<QObject>();
    auto refresh = std::make_unique<CoalescedRefresh>(owner.get(), [&] { ++runs; });
    refresh->request();
    // The owner goes first, while a request is pending: the refresh object must survive its owner,
    // and its own destruction afterwards must not touch it.
    owner.reset();
    refresh.reset();
  }
  QCoreApplication::processEvents();
  EXPECT_EQ(runs, 0);
}

TEST(DesignTokens, ResolveByAppearanceAndIgnoreTheTopByte) {
  using namespace NoltPalette;
  // The two grey tokens are mirrored: the light value of one is the dark value of the other.
  EXPECT_EQ(rgb(textTertiary.color(Appearance::light)), rgb(textSecondary.color(Appearance::dark)));
  EXPECT_EQ(rgb(textTertiary.color(Appearance::dark)), rgb(textSecondary.color(Appearance::light)));
  EXPECT_EQ(rgb(sidebarBackground.color(Appearance::light)), 0xEDEDF0u);
  EXPECT_EQ(rgb(sidebarBackground.color(Appearance::dark)), 0x252528u);

  const QColor light = selectionFill.color(Appearance::light);
  const QColor dark = selectionFill.color(Appearance::dark);
  EXPECT_EQ(rgb(light), 0x007AFFu);
  // QColor keeps alpha in integer steps, so 0.12 does not come back exactly. Even in 8 bits the
  // nearest value is 31/255, about 0.1216, which is within the tolerance.
  EXPECT_NEAR(light.alphaF(), 0.12, 0.005);
  EXPECT_EQ(rgb(dark), 0x0A84FFu);
  EXPECT_NEAR(dark.alphaF(), 0.20, 0.005);

  // selectionFill is left out because it is translucent; a token added here must have full alpha
  // in both appearances.
  const ColorToken opaque[] = {
      textPrimary,       textSecondary, textTertiary, surface, separator, windowBackground, sidebarBackground,
      controlBackground, controlBorder, accent,       success, info,      warning,          danger};
  for (const ColorToken& token : opaque) {
    EXPECT_EQ(token.color(Appearance::light).alpha(), 255);
    EXPECT_EQ(token.color(Appearance::dark).alpha(), 255);
  }

  // The same colours as success, but with differing top bytes. Were 0x7F read as alpha, the dark
  // colour would come out about half transparent; alpha may come only from the token, here 0.12 in
  // light and 0.20 in dark.
  const NoltSwatch noisy{0xFF28A745, 0x7F30D158};
  for (Appearance a : {Appearance::light, Appearance::dark}) {
    EXPECT_EQ(noisy.tint(a), ColorToken({success.swatch, 0.12, 0.20}).color(a));
    EXPECT_EQ(noisy.color(a), success.color(a));
  }
}

TEST(DesignTokens, FontsAreMadeOnceWithTheirSizes) {
  // Compares addresses, not values: both calls must return a reference to one shared font.
  EXPECT_EQ(&noltFont(NoltFont::caption), &noltFont(NoltFont::caption));
  EXPECT_EQ(noltFont(NoltFont::body).pixelSize(), 13);
  EXPECT_EQ(noltFont(NoltFont::title).pixelSize(), 20);
  EXPECT_EQ(noltFont(NoltFont::title).weight(), QFont::Bold);
  EXPECT_EQ(noltFont(NoltFont::metric).pixelSize(), 30);
}

TEST(DesignButton, SizeHintHoldsTheWholeTitle) {
  // Titles whose drawn width has a fraction of a pixel were elided.
  for (const char* title : {"Check for Updates Now", "View logs in the log viewer", "Save service settings",
                            "Test connection", "View sent records", "发送测试提醒"}) {
    for (ButtonKind kind : {ButtonKind::secondary, ButtonKind::primary, ButtonKind::secondaryDestructive}) {
      NoltButton button(QString::fromUtf8(title), kind);
      const QFont font = buttonLook(kind, Appearance::light).font;
      // 24 is the button's horizontal padding, both sides together. The hint has to round up: a
      // title 100.4 pixels wide needs 101, since 100 would already elide it.
      const qreal inner = button.sizeHint().width() - 24;
      EXPECT_GE(inner, QFontMetricsF(font).horizontalAdvance(button.text())) << title;
      EXPECT_EQ(QFontMetrics(font).elidedText(button.text(), Qt::ElideRight, static_cast<int>(inner)), button.text())
          << title;
    }
  }
}

TEST(IconShape, ScalesToTheShorterSideAtTheTopLeft) {
  const QPainterPath unit = noltIconPath(NoltIcon::shield, QRectF(0, 0, 24, 24));
  ASSERT_FALSE(unit.isEmpty());
  const QPainterPath placed = noltIconPath(NoltIcon::shield, QRectF(5, 7, 30, 20));
  // QTransform applies the later call to a point first, so points are scaled and then moved. The
  // shorter side of 30 by 20 gives the factor 20/24, and the unit corner (24, 24) lands on (25,
  // 27).
  QTransform expected;
  expected.translate(5, 7);
  expected.scale(20.0 / 24, 20.0 / 24);
  const QRectF want = expected.map(unit).boundingRect();
  const QRectF got = placed.boundingRect();
  EXPECT_NEAR(got.left(), want.left(), 1e-9);
  EXPECT_NEAR(got.top(), want.top(), 1e-9);
  EXPECT_NEAR(got.width(), want.width(), 1e-9);
  // The 24-unit box ends 10 short of the 30-wide rectangle's right edge.
  EXPECT_LE(got.right(), 5 + 20 + 1e-9);
}

TEST(IconShape, EveryIconHasAPathAndOnlyPlayIsFilled) {
  // Runs over the whole icon list, so a newly listed icon without a path fails here, with its raw
  // value in the trace.
  for (NoltIcon icon : allNoltIcons()) {
    SCOPED_TRACE(std::string(rawValue(icon)));
    EXPECT_FALSE(noltIconPath(icon, QRectF(0, 0, 24, 24)).isEmpty());
    EXPECT_EQ(isFilledIcon(icon), icon == NoltIcon::play);
  }
  // The stroke grows with the icon, at one twelfth of its size.
  EXPECT_DOUBLE_EQ(iconStrokeWidth(24), 2);
  EXPECT_DOUBLE_EQ(iconStrokeWidth(12), 1);
}

TEST(IconShape, UnreadablePathDataGivesAnEmptyPath) {
  // The line lacks its second coordinate, and the next text starts with a curve that has no move
  // before it. Since isEmpty() is also true for a path holding a lone move, the readable
  // counterpart includes a line.
  EXPECT_TRUE(painterPathOfData("M 1 1 L 2").isEmpty());
  EXPECT_TRUE(painterPathOfData("Q 1 1 2 2").isEmpty());
  EXPECT_FALSE(painterPathOfData("M 1 1 L 2 2").isEmpty());
}

TEST(IconShape, IconViewWithoutColourTakesTheForeground) {
  NoltIconView plain(NoltIcon::play, 24);
  QPalette red = plain.palette();
  red.setColor(QPalette::WindowText, Qt::red);
  plain.setPalette(red);
  const QImage image = plain.grab().toImage();
  // Play is the filled icon, and this point lies well inside its shape, so the pixel has the pure
  // colour without blended edges.
  EXPECT_EQ(image.pixelColor(8, 12).rgb() & 0xFFFFFF, 0xFF0000u);

  // An explicit colour wins over the red palette. The expected value is the light accent, so the
  // current appearance has to be light at this point.
  NoltIconView coloured(NoltIcon::play, 24, NoltPalette::accent);
  coloured.setPalette(red);
  EXPECT_EQ(coloured.grab().toImage().pixelColor(8, 12).rgb() & 0xFFFFFF, 0x007AFFu);
}

TEST(DesignControls, ButtonOpacityFollowsEnabledAndPressed) {
  struct Case {
    bool enabled;
    bool pressed;
    double opacity;
  };
  // Being disabled outranks being pressed: the second case stays at 0.45 and does not drop to
  // 0.75.
  const Case cases[] = {{false, false, 0.45}, {false, true, 0.45}, {true, true, 0.75}, {true, false, 1.0}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(buttonOpacity(c.enabled, c.pressed), c.opacity);
}

TEST(DesignControls, ButtonKindsChooseTheirColours) {
  const auto a = Appearance::light;
  EXPECT_EQ(rgb(buttonLook(ButtonKind::block, a).background), 0xFF3B30u);
  EXPECT_EQ(rgb(buttonLook(ButtonKind::trust, a).background), 0x28A745u);
  EXPECT_FALSE(buttonLook(ButtonKind::primary, a).border.has_value());
  EXPECT_EQ(rgb(buttonLook(ButtonKind::secondaryDestructive, a).label), 0xFF3B30u);
  // The border is optional and is dereferenced unchecked; this is valid only for a kind that has
  // one, which primary does not.
  EXPECT_EQ(rgb(*buttonLook(ButtonKind::secondary, Appearance::dark).border), 0x6E6E73u);
}

TEST(DesignControls, SegmentsSelectedByEquality) {
  // The value 2 occurs twice on purpose: selection goes by equality and not by position, so both
  // segments light up.
  const std::vector<QVariant> values{1, 2, 2};
  EXPECT_EQ(selectedSegments(values, 3), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(selectedSegments(values, 2), (std::vector<bool>{false, true, true}));

  NoltSegmentedControl control({{1, "A"}, {2, "B"}});
  // A selection that matches no option is accepted and shows no segment as selected; the click
  // must still replace it.
  control.setSelection(9);
  control.resize(control.sizeHint());
  QVariant chosen;
  // Connected after setSelection, so that what is recorded can only come from the click.
  QObject::connect(&control, &NoltSegmentedControl::selectionChanged, [&](const QVariant& v) { chosen = v; });
  // Three pixels from the right edge falls in the last segment. The control is never shown, so the
  // resize above is what gives the segments their places.
  QTest::mouseClick(&control, Qt::LeftButton, {}, QPoint(control.width() - 3, control.height() / 2));
  EXPECT_EQ(chosen, QVariant(2));
  EXPECT_EQ(control.selection(), QVariant(2));
}

TEST(DesignControls, SearchFieldClearButtonFollowsTheText) {
  NoltSearchField field("搜索");
  // A child of a hidden window is never visible, so without this the check after typing would fail
  // whatever the field did.
  field.show();
  EXPECT_FALSE(field.clearButton()->isVisible());
  QTest::keyClicks(field.lineEdit(), "a");
  EXPECT_TRUE(field.clearButton()->isVisible());
  // Starts as a non-empty text, so that an empty result proves the signal was sent.
  QString last = "unset";
  QObject::connect(&field, &NoltSearchField::textChanged, [&](const QString& t) { last = t; });
  field.clearButton()->click();
  EXPECT_EQ(last, QString());
  EXPECT_FALSE(field.clearButton()->isVisible());
  // Text must come back unaltered: not cut at 10000 characters, no split of an emoji held as two
  // UTF-16 units, and no trimming of blanks.
  for (const QString& odd : {QString(10000, QChar('x')), QString::fromUtf8("😀"), QString("   ")}) {
    field.setText(odd);
    EXPECT_EQ(field.text(), odd);
  }
}

TEST(DesignControls, EmptyStateKeepsAGivenHeight) {
  NoltEmptyState fixed(NoltIcon::info, "标题", QString(40, QChar('x')), 180);
  // The given height is a fixed one, so the resize to 50 is clamped back to 180 and only the width
  // changes.
  fixed.resize(300, 50);
  EXPECT_EQ(fixed.height(), 180);
  NoltEmptyState free(NoltIcon::info, "标题", "说明");
  EXPECT_LT(free.sizeHint().height(), 180);
}

// The grid's labels in row order, keys and values alternating.
std::vector<QLabel*> gridLabels(const NoltKeyValueGrid& grid) {
  std::vector<QLabel*> labels;
  auto* layout = static_cast<QGridLayout*>(grid.layout());
  // QGridLayout does not lower rowCount() when rows are emptied, so cells without an item are
  // skipped. This keeps the result right after a grid has shrunk.
  for (int r = 0; r < layout->rowCount(); ++r)
    for (int c = 0; c < 2; ++c)
      if (QLayoutItem* item = layout->itemAtPosition(r, c)) labels.push_back(qobject_cast<QLabel*>(item->widget()));
  return labels;
}

TEST(DesignControls, LabelsInAClickableRowKeepTheirTone) {
  RowButton row;
  auto* secondary = new ToneLabel("detail", NoltFont::caption, NoltPalette::textSecondary, &row);
  // A label without a role of its own takes one matching its parent's background, which is
  // ButtonText inside a button and not WindowText. The tone has to be set for that role too, or
  // the label would draw in the button's text colour.
  ASSERT_EQ(secondary->foregroundRole(), QPalette::ButtonText) << "a button's child draws in its text role";
  EXPECT_EQ(secondary->palette().color(secondary->foregroundRole()), tokenColor(NoltPalette::textSecondary));
  // Guards the check above: if both tones were equal, a label that had lost its tone would still
  // pass.
  EXPECT_NE(tokenColor(NoltPalette::textSecondary), tokenColor(NoltPalette::textPrimary));
}

TEST(DesignControls, LabelIconsMeetTheTextOnItsBaseline) {
  for (const auto& [iconSize, font] :
       {std::pair{13, NoltFont::caption}, {24, NoltFont::caption}, {12, NoltFont::heading}}) {
    NoltLabel label("text", NoltIcon::info, iconSize, 6, font, NoltPalette::textSecondary);
    label.resize(label.sizeHint());
    label.show();
    QApplication::processEvents();
    // Found by object name, as NoltLabel exposes only its text; renaming the icon object breaks
    // this look-up.
    auto* icon = label.findChild<QWidget*>("noltLabel.icon");
    ASSERT_NE(icon, nullptr);
    QLabel* text = label.textLabel();
    // The icon meets the baseline at 0.8 of its height, rounded: a 24-pixel icon 19 pixels below
    // its top, a 13-pixel one at 10. Rounding on both sides is why one pixel of difference is
    // allowed.
    const int iconMeets = icon->geometry().top() + static_cast<int>(std::lround(0.8 * iconSize));
    const int baseline = text->geometry().top() + text->contentsMargins().top() + text->fontMetrics().ascent();
    EXPECT_NEAR(iconMeets, baseline, 1) << iconSize;
  }
}

TEST(DesignControls, BusyIndicatorTurnsOnlyWhileShown) {
  NoltBusyIndicator indicator;
  indicator.show();
  const QImage first = indicator.grab().toImage();
  // The animation runs on the event loop; qWait keeps that loop going, which a plain sleep would
  // not.
  QTest::qWait(300);
  const int turned = indicator.phase();
  EXPECT_NE(turned, 0) << "indeterminate: it moves";
  EXPECT_NE(indicator.grab().toImage(), first);
  indicator.hide();
  // Read after hiding, so a step taken just before the hide is not mistaken for movement while
  // hidden.
  const int stopped = indicator.phase();
  QTest::qWait(200);
  EXPECT_EQ(indicator.phase(), stopped) << "hidden, it costs nothing";
}

TEST(DesignControls, KeyValueGridKeepsItsLabelsWhileOnlyValuesChange) {
  NoltKeyValueGrid grid({{"上传", "1 KB"}, {"下载", "2 KB", true}}, 80, NoltFont::caption);
  const std::vector<QLabel*> before = gridLabels(grid);
  ASSERT_EQ(before.size(), 4u);

  grid.setRows({{"上传", "5 KB"}, {"下载", "2 KB", true}});
  // Compares pointers: the same four label objects must still be there, so that a frequent update
  // of values does not rebuild the grid.
  EXPECT_EQ(gridLabels(grid), before);
  EXPECT_EQ(before[1]->text(), "5 KB");
  EXPECT_EQ(before[3]->text(), "2 KB");

  struct Case {
    const char* name;
    std::vector<NoltKeyValueGrid::Row> rows;
    std::vector<QString> texts;
  };
  // The cases run in order on one grid, each starting from the rows the previous one left. The
  // second, for example, differs from the first only in the monospaced flag, so reordering them
  // changes what is tested.
  const Case cases[] = {
      {"a key renamed", {{"发送", "5 KB"}, {"下载", "2 KB", true}}, {"发送", "5 KB", "下载", "2 KB"}},
      {"monospace changed", {{"发送", "5 KB", true}, {"下载", "2 KB", true}}, {"发送", "5 KB", "下载", "2 KB"}},
      {"a row fewer", {{"发送", "7 KB", true}}, {"发送", "7 KB"}},
      {"a row more", {{"发送", "7 KB", true}, {"时间", "now"}}, {"发送", "7 KB", "时间", "now"}},
      {"no rows", {}, {}},
  };
  for (const Case& c : cases) {
    grid.setRows(c.rows);
    std::vector<QString> texts;
    // Labels are fetched anew each time, because only unchanged keys are promised to keep theirs;
    // the pointers in `before` are not used past this point.
    for (QLabel* label : gridLabels(grid)) texts.push_back(label->text());
    EXPECT_EQ(texts, c.texts) << c.name;
  }
}

TEST(DesignControls, KeyValueGridShowsALongPathWholeAtAnyWidth) {
  // 323 characters without a space, so wrapping between words alone could not fit it into any of
  // the widths below.
  const QString path = "/home/user/" + QString(300, 'd') + "/archive.tar";
  NoltKeyValueGrid grid({{"文件路径", path, true}, {"位置", "United States · Los Angeles"}}, 96, NoltFont::body);
  const std::vector<QLabel*> labels = gridLabels(grid);
  ASSERT_EQ(labels.size(), 4u);
  QLabel* value = labels[1];
  // The one long word breaks where the line ends: narrower is taller, and
  // the label asks for no more width than a few characters.
  const int line = value->fontMetrics().height();
  EXPECT_GT(value->heightForWidth(200), value->heightForWidth(400) + line);
  EXPECT_GT(value->heightForWidth(200), 8 * line);
  EXPECT_LT(value->minimumSizeHint().width(), 100);
  // Ordinary text still wraps between words, and the text is kept as given.
  EXPECT_LT(labels[3]->heightForWidth(1000), 2 * labels[3]->fontMetrics().height());
  // However the long word is made to break, text() must return the path exactly as it was given.
  EXPECT_EQ(value->text(), path);
  for (int width : {260, 420}) {
    // The height is taken from the grid's own answer for this width, so the checks below show that
    // this answer leaves the value label enough room to draw every line.
    grid.resize(width, grid.heightForWidth(width));
    grid.show();
    QApplication::processEvents();
    EXPECT_LE(value->geometry().right(), grid.width()) << width;
    EXPECT_GE(value->height(), value->heightForWidth(value->width())) << width;
  }
  // A new value is laid out the same way.
  grid.setRows({{"文件路径", path + "/" + QString(200, 'e'), true}, {"位置", "United States · Los Angeles"}});
  // Both keys are unchanged, so `value` still points to the live label. The path now has 524
  // characters, and the height must follow the new text.
  EXPECT_GT(value->heightForWidth(200), 12 * line);
}

TEST(StatusComponents, RiskBadgesPerLevelAndStanding) {
  struct Case {
    std::optional<RiskLevel> level;
    const char* text;
    NoltIcon icon;
    std::uint32_t light;
  };
  // No level at all is a case of its own, not an error: it gets the normal badge, in the same blue
  // as low but with another icon.
  const Case cases[] = {
      {std::nullopt, "正常", NoltIcon::shieldCheck, 0x007AFF},
      {RiskLevel::low, "低", NoltIcon::info, 0x007AFF},
      {RiskLevel::medium, "中", NoltIcon::alert, 0xFF9500},
      {RiskLevel::high, "高", NoltIcon::shieldAlert, 0xFF3B30},
      {RiskLevel::critical, "严重", NoltIcon::shieldBolt, 0xAF52DE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const BadgeLook look = riskBadgeLook(c.level);
    EXPECT_EQ(look.text, c.text);
    EXPECT_EQ(look.icon, c.icon);
    EXPECT_EQ(look.swatch.light, c.light);
  }
  EXPECT_EQ(applicationRiskBadgeLook(std::nullopt).text, "正常");
  EXPECT_EQ(applicationRiskBadgeLook(RiskStanding::severity(RiskLevel::high)).text, "高");
  // An acknowledged risk has a look of its own in place of a severity, and it must carry a help
  // text.
  const BadgeLook approved = applicationRiskBadgeLook(RiskStanding::acknowledged());
  EXPECT_EQ(approved.text, "风险确认");
  EXPECT_EQ(approved.icon, NoltIcon::seal);
  EXPECT_FALSE(approved.helpText.empty());
}

TEST(StatusComponents, DirectionArrowColours) {
  struct Case {
    FlowDirection direction;
    bool blocked;
    NoltIcon icon;
    std::uint32_t light;
  };
  // Blocked changes only the colour: the arrow still tells the direction, while red replaces both
  // blue and green.
  const Case cases[] = {{FlowDirection::outbound, false, NoltIcon::up, 0x007AFF},
                        {FlowDirection::inbound, false, NoltIcon::down, 0x28A745},
                        {FlowDirection::inbound, true, NoltIcon::down, 0xFF3B30},
                        {FlowDirection::outbound, true, NoltIcon::up, 0xFF3B30}};
  for (const Case& c : cases) {
    const DirectionLook look = flowDirectionLook(c.direction, c.blocked);
    EXPECT_EQ(look.icon, c.icon);
    EXPECT_EQ(look.color.swatch.light, c.light);
  }
}

TEST(StatusComponents, MetricShrinksToSixtyPercentThenStops) {
  EXPECT_EQ(fittedMetricFont("12", 400).pixelSize(), 30);
  const QString wide(60, QChar('8'));
  // Sixty digits cannot fit into 40 pixels at any readable size, so the font stops at its floor of
  // 0.6 × 30 = 18 and the text overflows.
  EXPECT_EQ(fittedMetricFont(wide, 40).pixelSize(), 18);
  // Three quarters of the full width calls for roughly 22 pixels, between floor and full size,
  // which shows that the font shrinks by steps and does not jump to 18.
  const QFont mid =
      fittedMetricFont("123456789", QFontMetrics(noltFont(NoltFont::metric)).horizontalAdvance("123456789") * 3 / 4);
  EXPECT_LT(mid.pixelSize(), 30);
  EXPECT_GE(mid.pixelSize(), 18);
}

TEST(StatusComponents, BadgeTextIsTranslatedAndNeverShrinks) {
  setCurrentUILanguage(UILanguage::english);
  NoltBadge badge(riskBadgeLook(RiskLevel::critical));
  EXPECT_EQ(badge.text(), "Critical");
  // With the minimum equal to the hint, a layout that respects minimum sizes cannot squeeze the
  // badge and cut its text.
  EXPECT_EQ(badge.minimumSizeHint(), badge.sizeHint());
  setCurrentUILanguage(UILanguage::simplifiedChinese);
}

// Builds a flow to a public HTTPS service, with or without the context that the explanation needs.
// No protocol is set, so the "TCP" expected below rests on the default of NetworkFlow.
NetworkFlow flowWithContext(bool withContext) {
  NetworkFlow flow;
  flow.destination.ipAddress = "203.0.113.5";
  flow.destination.port = 443;
  if (withContext) {
    DestinationContext context;
    context.addressScope = DestinationContext::AddressScope::publicAddress;
    context.portRole = DestinationContext::PortRole::remoteService;
    context.serviceKey = "https";
    flow.destinationContext = context;
  }
  return flow;
}

TEST(DestinationContextLabelTest, ButtonOnlyWithAnExplanationAndItToggles) {
  DestinationContextLabel bare(flowWithContext(false), false);
  EXPECT_EQ(bare.infoButton(), nullptr);
  // Without a context there is nothing to explain, yet the summary still has to name the port.
  EXPECT_NE(destinationContextSummary(flowWithContext(false), false).find("443"), std::string::npos);

  DestinationContextLabel label(flowWithContext(true), true);
  label.show();
  // Fatal, because the clicks below go through this pointer.
  ASSERT_NE(label.infoButton(), nullptr);
  EXPECT_EQ(destinationContextSummary(flowWithContext(true), true),
            DestinationContextPresentation::portSummary("TCP", 443, flowWithContext(true).destinationContext));
  label.infoButton()->click();
  EXPECT_TRUE(label.showsDetails());
  EXPECT_EQ(label.popover()->width(), 380);
  label.infoButton()->click();
  EXPECT_FALSE(label.showsDetails());
}

TEST(NoltLinkTest, OpensItsAddressOnlyOnALeftReleaseInsideIt) {
  std::vector<QUrl> opened;
  const QUrl url("https://nolt.invalid/licenses");
  // Passing an opener keeps the test from starting a browser and records each address handed over.
  NoltLink link("Licenses", url, [&](const QUrl& u) { opened.push_back(u); });
  link.resize(link.sizeHint());
  EXPECT_EQ(link.toolTip(), url.toString());
  EXPECT_TRUE(link.font().underline());

  QTest::mouseClick(&link, Qt::RightButton);
  EXPECT_TRUE(opened.empty());
  QTest::mousePress(&link, Qt::LeftButton, {}, QPoint(2, 2));
  // The release goes to the pressed widget even though it lies 20 pixels beyond its edge, as when
  // a user drags off the link to cancel.
  QTest::mouseRelease(&link, Qt::LeftButton, {}, QPoint(link.width() + 20, 2));
  EXPECT_TRUE(opened.empty());
  QTest::mouseClick(&link, Qt::LeftButton);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], url);
}

TEST(Formatting, ByteCountsAndNewestFirst) {
  setCurrentUILanguage(UILanguage::english);
  // Units are powers of 1000: 52,428,800 bytes is 50 × 1024 × 1024 and would read 50 MB in binary
  // units.
  EXPECT_EQ(byteCountText(52'428'800), "52.4 MB");
  EXPECT_EQ(byteCountText(52'428'801), "52.4 MB");
  EXPECT_EQ(byteCountText(999), "999 bytes");
  setCurrentUILanguage(UILanguage::simplifiedChinese);

  struct Item {
    int time;
    int id;
  };
  // Two items share time 1. They must keep their given order, 1 before 3, so the sort has to be
  // stable.
  std::vector<Item> items{{1, 1}, {3, 2}, {1, 3}, {2, 4}};
  sortNewestFirst(items, &Item::time);
  std::vector<int> ids;
  for (const Item& i : items) ids.push_back(i.id);
  EXPECT_EQ(ids, (std::vector<int>{2, 4, 1, 3}));
}

// Turns an sRGB colour into linear light, from 0 for black to 1 for white. Each channel is first
// freed of its gamma curve, so grey 128 gives about 0.22 and not 0.5; the weights follow the eye's
// sensitivity and add up to 1. The top byte is ignored.
double relativeLuminance(QRgb rgb) {
  auto channel = [](int v) {
    const double c = v / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(qRed(rgb)) + 0.7152 * channel(qGreen(rgb)) + 0.0722 * channel(qBlue(rgb));
}

// Runs from 1 for equal colours to 21 for black on white (1.05 / 0.05), in either argument order.
// The added 0.05 also keeps the divisor above zero for black.
double contrastRatio(QRgb a, QRgb b) {
  const double la = relativeLuminance(a), lb = relativeLuminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A control that only its outline or indicator shows (an unchecked box, an
// off switch, an empty field) stands out 3:1 from the card or the window it
// sits on: measured on the drawn pixels of its leading edge, about mid-height.
TEST(DesignStyle, ControlOutlinesStandOutFromWhatTheySitOn) {
  struct Control {
    const char* name;
    // A factory and not a widget: each control is built anew for every appearance and ground,
    // after the palette is set, and is then owned by that round's host.
    std::function<QWidget*()> make;
  };
  // clang-format off
  const std::vector<Control> controls{
      {"check box", [] { return new QCheckBox; }},
      {"checked box", [] { auto* box = new QCheckBox; box->setChecked(true); return box; }},
      {"off switch", [] { return new NoltSwitch; }},
      {"on switch", [] { auto* s = new NoltSwitch; s->setOn(true); return s; }},
      {"text field", [] { return new QLineEdit; }},
      {"picker", [] { return new QComboBox; }},
      {"stepper", [] { return new QSpinBox; }},
      {"text area", [] { return new QPlainTextEdit; }},
      {"segmented control", [] { return new NoltSegmentedControl({{1, "一"}, {2, "二"}}); }},
      {"search field", [] { return new NoltSearchField(QString()); }},
  };
  // clang-format on
  for (Appearance appearance : {Appearance::light, Appearance::dark}) {
    // Both calls are needed: the tokens painted by the app's own controls follow the current
    // appearance, while standard Qt controls take their colours from the application palette.
    setCurrentAppearance(appearance);
    applyDesignPalette(appearance);
    for (const ColorToken* ground : {&NoltPalette::surface, &NoltPalette::windowBackground}) {
      for (const Control& c : controls) {
        SCOPED_TRACE(std::string(c.name) + (appearance == Appearance::dark ? " dark" : " light") +
                     (ground == &NoltPalette::surface ? " on a card" : " on the window"));
        QWidget host;
        QPalette p = host.palette();
        p.setColor(QPalette::Window, ground->color(appearance));
        host.setPalette(p);
        host.setAutoFillBackground(true);
        auto* row = new QHBoxLayout(&host);
        row->setContentsMargins(10, 10, 10, 10);
        QWidget* control = c.make();
        row->addWidget(control);
        // Takes up the spare width, so that the control stays at the left margin near its
        // preferred size.
        row->addStretch(1);
        host.resize(240, 60);
        host.show();
        QApplication::processEvents();
        const QImage image = host.grab().toImage();
        const QRgb background = rgb(ground->color(appearance));
        // Geometry is in the host's coordinates and is used directly as image positions, which
        // matches at one image pixel per logical pixel.
        const QRect box = control->geometry();
        // Keeps the strongest contrast among 12 pixels, 4 across and 3 down. One clear pixel is
        // enough, since an outline may be one pixel wide, slightly inset or softened at its edge.
        double best = 0;
        for (int y = box.center().y() - 1; y <= box.center().y() + 1; ++y)
          for (int x = box.left(); x < box.left() + 4; ++x)
            best = std::max(best, contrastRatio(image.pixel(x, y), background));
        EXPECT_GE(best, 3.0);
      }
    }
  }
  // Both are process-wide; tests that expect light colours, such as the icon view's accent, would
  // fail if dark stayed in force.
  setCurrentAppearance(Appearance::light);
  applyDesignPalette(Appearance::light);
}

TEST(DesignStyle, PushButtonsLeaveRoomAroundALongTitle) {
  // Installed before the buttons are made, so that their size hints come from this style.
  installDesignStyle();
  for (const char* title : {"Export records", "Retire Nolt enrollment and delete server data…"}) {
    QPushButton button(title);
    const int text = button.fontMetrics().horizontalAdvance(title);
    // At least 10 pixels on each side of the title, so a long title gets the same room as a short
    // one.
    EXPECT_GE(button.sizeHint().width() - text, 2 * 10) << title;
  }
}

}  // namespace
}  // namespace nolt_app::ui
