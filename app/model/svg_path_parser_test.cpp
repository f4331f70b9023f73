// The icon set and the path parser.

#include <gtest/gtest.h>

#include <cmath>

#include "app/model/nolt_icon.h"
#include "app/model/svg_path_parser.h"

namespace nolt_app {
namespace {

using Kind = PathElement::Kind;

std::vector<Kind> kinds(const ElementPath& path) {
  std::vector<Kind> out;
  for (const auto& e : path) out.push_back(e.kind);
  return out;
}

// EXPECT, because a fatal assertion cannot be used in a function that returns a value; a failed
// parse yields an empty path.
ElementPath parsed(std::string_view data) {
  auto r = SVGPathParser::parse(data);
  EXPECT_TRUE(r.ok()) << data << " failed at " << (r.ok() ? 0 : r.error().offset);
  return r.ok() ? *r : ElementPath{};
}

TEST(NoltIcon, AllIconsParseAndNameThemselves) {
  // A fixed count, so adding or removing an icon means changing this number too.
  ASSERT_EQ(allNoltIcons().size(), 32u);
  for (const auto icon : allNoltIcons()) {
    SCOPED_TRACE(rawValue(icon));
    EXPECT_EQ(noltIconFromRawValue(rawValue(icon)), icon);
    const auto path = SVGPathParser::parse(pathData(icon));
    ASSERT_TRUE(path.ok()) << "offset " << path.error().offset;
    EXPECT_FALSE(path->empty());
    EXPECT_EQ(path->front().kind, Kind::moveTo);
  }
  EXPECT_EQ(noltIconFromRawValue("Grid"), std::nullopt);
  EXPECT_EQ(rawValue(NoltIcon::shieldCheck), "shieldCheck");
}

TEST(SVGPathParser, MovesLinesAndImplicitRepetition) {
  // The h lines keep y and are relative: 4 + 10 = 14 and 18 + 2 = 20.
  const auto two = parsed("M4 6h10M18 6h2");
  EXPECT_EQ(kinds(two), (std::vector<Kind>{Kind::moveTo, Kind::lineTo, Kind::moveTo, Kind::lineTo}));
  EXPECT_EQ(two[1].end, (PathPoint{14, 6}));
  EXPECT_EQ(two[3].end, (PathPoint{20, 6}));

  // Pairs left over after a move become lines in the same form, so the relative one ends at (1 +
  // 3, 2 + 4).
  const auto absolute = parsed("M1 2 3 4");
  ASSERT_EQ(absolute.size(), 2u);
  EXPECT_EQ(absolute[1].kind, Kind::lineTo);
  EXPECT_EQ(absolute[1].end, (PathPoint{3, 4}));
  const auto relative = parsed("m1 2 3 4");
  EXPECT_EQ(relative[1].end, (PathPoint{4, 6}));

  EXPECT_EQ(parsed("M0 0H1.")[1].end, (PathPoint{1, 0}));
  // A minus sign ends one number and starts the next, with no separator.
  EXPECT_EQ(parsed("M0-5.7")[0].end, (PathPoint{0, -5.7}));
  const auto three = parsed("M0 0l2.9-.2.9 1");  // "2.9-.2.9" is three numbers
  ASSERT_EQ(three.size(), 3u);
  // A tolerance, since the sums 2.9 + 0.9 and -0.2 + 1 are rounded.
  EXPECT_NEAR(three[1].end.y, -0.2, 1e-12);
  EXPECT_NEAR(three[2].end.x, 3.8, 1e-12);
  EXPECT_NEAR(three[2].end.y, 0.8, 1e-12);
}

TEST(SVGPathParser, FailsWhereParsingStopped) {
  struct Case {
    const char* data;
    std::int64_t offset;
  };
  // Offsets count bytes from 0. Q fails at its own byte because, after M, it is taken for an
  // operand of an implied line.
  const Case cases[] = {
      {"M0 0L1 1z 2 2", 10},  // no command after z
      {"M0 0Q1 1 2 2", 4},    // Q is no command
      {"M0 0H.", 5},
      {"M0 0H1e", 5},
      {"M0 0L1", 6},  // y missing: the end of the text
      {"L1 1", 0},    // would be fine
      {"X", 0},
      {"M0 0a1 1 0 2 0 1 1", 11},
      {"M0 0a1 1 0 1", 12},
      {"M0 0 1", 6},
      {"M1e+ 2", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const auto r = SVGPathParser::parse(c.data);
    // No leading move is required: the line starts from the origin, so this entry's offset is
    // unused.
    if (std::string_view(c.data) == "L1 1") {
      EXPECT_TRUE(r.ok());
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), SVGPathParser::Failure{c.offset});
  }
}

TEST(SVGPathParser, SmoothCurveReflectsTheRememberedControlPoint) {
  // (3,0) doubled minus (2,1) gives (4,-1).
  const auto p = parsed("M0 0C1 1 2 1 3 0S5 -1 6 0");
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[2].control1, (PathPoint{4, -1}));
  const auto noPrevious = parsed("M0 0L3 0S5 -1 6 0");
  EXPECT_EQ(noPrevious[2].control1, (PathPoint{3, 0}))
      << "without a preceding curve the first control is the current point";
  // The remembered point is absolute: (1,1) + (2,1) = (3,2), which mirrored through (4,1) gives
  // (5,0).
  const auto relative = parsed("M1 1c1 1 2 1 3 0s2 -1 3 0");
  EXPECT_EQ(relative[1].end, (PathPoint{4, 1}));
  EXPECT_EQ(relative[2].control1, (PathPoint{5, 0}));
  EXPECT_EQ(relative[2].end, (PathPoint{7, 1}));
}

TEST(SVGPathParser, ArcsBecomeCubicSegments) {
  // Two radii span the chord of 18 exactly, so the centre is (12,12) and the half turn splits into
  // two quarters.
  const auto half = parsed("M3 12a9 9 0 1 0 18 0");
  ASSERT_EQ(kinds(half), (std::vector<Kind>{Kind::moveTo, Kind::cubicTo, Kind::cubicTo}));
  EXPECT_EQ(half.back().end, (PathPoint{21, 12})) << "a half circle ends exactly at its end";
  // Sweep 0 from (3,12) to (21,12) with y downwards passes below the centre.
  EXPECT_NEAR(half[1].end.x, 12, 1e-9);
  EXPECT_NEAR(half[1].end.y, 21, 1e-9);

  // Two half circles make four cubics. The element before last is checked because the last is the
  // close, which carries no point.
  const auto full = parsed("M3 12a9 9 0 1 0 18 0a9 9 0 1 0 -18 0z");
  const auto fullKinds = kinds(full);
  EXPECT_EQ(std::count(fullKinds.begin(), fullKinds.end(), Kind::cubicTo), 4);
  EXPECT_EQ(full[full.size() - 2].end, (PathPoint{3, 12}));

  const auto quarter = parsed("M0 0A10 10 0 0 1 10 10");
  EXPECT_EQ(quarter.size(), 2u) << "a quarter turn is one segment";

  EXPECT_EQ(parsed("M5 5a3 3 0 0 1 0 0").size(), 1u) << "an arc to its own start adds nothing";
  // A zero radius turns the arc into a straight line.
  const auto flat = parsed("M0 0a0 3 0 0 1 4 4");
  ASSERT_EQ(flat.size(), 2u);
  EXPECT_EQ(flat[1].kind, Kind::lineTo);

  const auto apart = parsed("M0 0a1.5 1.5 0 0 1 1.5 1.5");
  // Packed flags: 0, 1, then the number 1.5.
  const auto together = parsed("M0 0a1.5 1.5 0 011.5 1.5");
  EXPECT_EQ(apart, together);
  EXPECT_EQ(apart.back().end, (PathPoint{1.5, 1.5}));
}

TEST(SVGPathParser, NonFiniteArcFailsAtItsCommand) {
  // 1e999 overflows to infinity: here as the rotation angle, below as the end's x. The offset is
  // that of the A, not of the number.
  const auto r = SVGPathParser::parse("M0 0L1 1A1 1 1e999 0 1 5 5");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().offset, 8);
  const auto overflow = SVGPathParser::parse("M0 0 A1 1 0 0 1 1e999 0");
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error().offset, 5);
}

}  // namespace
}  // namespace nolt_app
