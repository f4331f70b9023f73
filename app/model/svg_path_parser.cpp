/*
 * Reads path text in one left-to-right pass and builds move, line, cubic and close elements in
 * absolute coordinates. run() picks a command, new or repeated, and apply() reads its operands,
 * appends elements and updates the shared state: current point, subpath start, command to repeat
 * and last control point. Horizontal, vertical and smooth forms are resolved against that state,
 * and arcs become cubics or a line. The first failure ends the parse with a byte offset, and the
 * partial path is dropped.
 */
#include "app/model/svg_path_parser.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <numbers>
#include <optional>
#include <string>

namespace nolt_app {

namespace {

using nolt_shared::err;
using Failure = SVGPathParser::Failure;

constexpr std::string_view kCommandLetters = "MmLlHhVvCcSsAaZz";
constexpr double kQuarterTurn = std::numbers::pi / 2;
// Keeps an arc of exactly a quarter turn from counting as two segments.
constexpr double kSegmentSlack = 1e-9;

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ','; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

PathPoint operator+(PathPoint a, PathPoint b) { return {a.x + b.x, a.y + b.y}; }
PathPoint operator-(PathPoint a, PathPoint b) { return {a.x - b.x, a.y - b.y}; }
PathPoint operator*(double k, PathPoint a) { return {k * a.x, k * a.y}; }

// The C locale, so that a decimal point is "." whatever the process's locale.
locale_t cLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

class Parser {
 public:
  explicit Parser(std::string_view data) : data_(data) {}

  nolt_shared::Result<ElementPath, Failure> run() {
    while (true) {
      skipSeparators();
      if (pos_ == data_.size()) return std::move(path_);
      const std::size_t commandOffset = pos_;
      char command = data_[pos_];
      if (kCommandLetters.find(command) != std::string_view::npos) {
        ++pos_;
      } else if (previous_) {
        // A number where a command could stand repeats the previous command. pos_ stays put, so
        // that byte is read again as the first operand, and commandOffset points at it.
        command = *previous_;
      } else {
        return err(Failure{offset(pos_)});
      }
      if (auto failed = apply(command, commandOffset)) return err(*failed);
    }
  }

 private:
  static std::int64_t offset(std::size_t at) { return static_cast<std::int64_t>(at); }

  void skipSeparators() {
    while (pos_ < data_.size() && isSeparator(data_[pos_])) ++pos_;
  }

  // Reads one number, advancing past it.
  nolt_shared::Result<double, Failure> readNumber() {
    skipSeparators();
    const std::size_t start = pos_;
    std::size_t i = pos_;
    if (i < data_.size() && (data_[i] == '+' || data_[i] == '-')) ++i;
    // Counted on both sides of the point, so "1." and ".5" are numbers and "." is not.
    std::size_t digits = 0;
    while (i < data_.size() && isDigit(data_[i])) ++i, ++digits;
    if (i < data_.size() && data_[i] == '.') {
      ++i;
      while (i < data_.size() && isDigit(data_[i])) ++i, ++digits;
    }
    if (digits == 0) return err(Failure{offset(start)});
    if (i < data_.size() && (data_[i] == 'e' || data_[i] == 'E')) {
      ++i;
      if (i < data_.size() && (data_[i] == '+' || data_[i] == '-')) ++i;
      std::size_t exponentDigits = 0;
      while (i < data_.size() && isDigit(data_[i])) ++i, ++exponentDigits;
      if (exponentDigits == 0) return err(Failure{offset(start)});
    }
    const std::string token(data_.substr(start, i - start));
    char* end = nullptr;
    const double value = strtod_l(token.c_str(), &end, cLocale());
    if (end != token.c_str() + token.size()) return err(Failure{offset(start)});
    pos_ = i;
    return value;
  }

  // Takes exactly one character, so flags may touch what follows: "011.5" reads as 0, 1 and then
  // the number 1.5.
  nolt_shared::Result<bool, Failure> readFlag() {
    skipSeparators();
    if (pos_ == data_.size()) return err(Failure{offset(pos_)});
    const char c = data_[pos_];
    if (c != '0' && c != '1') return err(Failure{offset(pos_)});
    ++pos_;
    return c == '1';
  }

  // Reads n numbers into values; returns the failure, if any.
  std::optional<Failure> readNumbers(double* values, int n) {
    for (int i = 0; i < n; ++i) {
      auto number = readNumber();
      if (!number) return number.error();
      values[i] = *number;
    }
    return std::nullopt;
  }

  void lineTo(PathPoint p) {
    path_.push_back({PathElement::Kind::lineTo, {}, {}, p});
    current_ = p;
  }

  void cubicTo(PathPoint c1, PathPoint c2, PathPoint p) {
    path_.push_back({PathElement::Kind::cubicTo, c1, c2, p});
    current_ = p;
  }

  // Runs one command and returns nothing on success. Move and close return early because they set
  // previous_ and control_ themselves; the others reach the shared ending.
  std::optional<Failure> apply(char command, std::size_t commandOffset) {
    const bool relative = command >= 'a' && command <= 'z';
    // Absolute operands are added to the origin, so both forms share the same code below.
    const PathPoint base = relative ? current_ : PathPoint{};
    const char lower = static_cast<char>(relative ? command : command + ('a' - 'A'));
    double v[7] = {};
    std::optional<PathPoint> remembered;
    switch (lower) {
      case 'm': {
        if (auto f = readNumbers(v, 2)) return f;
        const PathPoint p = base + PathPoint{v[0], v[1]};
        path_.push_back({PathElement::Kind::moveTo, {}, {}, p});
        current_ = start_ = p;
        // Further pairs after a move are lines: "m1 2 3 4" moves to (1,2), then draws to (4,6).
        previous_ = relative ? 'l' : 'L';
        control_.reset();
        return std::nullopt;
      }
      case 'l':
        if (auto f = readNumbers(v, 2)) return f;
        lineTo(base + PathPoint{v[0], v[1]});
        break;
      case 'h':
        if (auto f = readNumbers(v, 1)) return f;
        lineTo({base.x + v[0], current_.y});
        break;
      case 'v':
        if (auto f = readNumbers(v, 1)) return f;
        lineTo({current_.x, base.y + v[0]});
        break;
      case 'c': {
        if (auto f = readNumbers(v, 6)) return f;
        const PathPoint c2 = base + PathPoint{v[2], v[3]};
        cubicTo(base + PathPoint{v[0], v[1]}, c2, base + PathPoint{v[4], v[5]});
        remembered = c2;
        break;
      }
      case 's': {
        if (auto f = readNumbers(v, 4)) return f;
        // Mirrors the last control point through the current point: at (3,0) with (2,1)
        // remembered, c1 is (4,-1).
        const PathPoint c1 = control_ ? 2.0 * current_ - *control_ : current_;
        const PathPoint c2 = base + PathPoint{v[0], v[1]};
        cubicTo(c1, c2, base + PathPoint{v[2], v[3]});
        remembered = c2;
        break;
      }
      case 'a': {
        if (auto f = readNumbers(v, 3)) return f;
        const auto large = readFlag();
        if (!large) return large.error();
        const auto sweep = readFlag();
        if (!sweep) return sweep.error();
        if (auto f = readNumbers(v + 3, 2)) return f;
        if (!arcTo(v[0], v[1], v[2], *large, *sweep, base + PathPoint{v[3], v[4]}))
          return Failure{offset(commandOffset)};
        break;
      }
      case 'z':
        path_.push_back({PathElement::Kind::closeSubpath, {}, {}, {}});
        // Drawing resumes at the subpath's start. Clearing previous_ makes a number right after z
        // fail, as a close has no operands to repeat.
        current_ = start_;
        previous_.reset();
        control_.reset();
        return std::nullopt;
    }
    previous_ = command;
    // Empty unless this was a curve, so a smooth curve after a line or arc starts from the current
    // point.
    control_ = remembered;
    return std::nullopt;
  }

  // Adds the arc from the current point as cubic segments of at most a
  // quarter turn each; false when the arc's numbers are not finite.
  bool arcTo(double rx, double ry, double angle, bool large, bool sweep, PathPoint p1) {
    const PathPoint p0 = current_;
    if (p1 == p0) return true;
    if (rx == 0 || ry == 0) {
      lineTo(p1);
      return true;
    }
    rx = std::fabs(rx);
    ry = std::fabs(ry);
    const double phi = angle * std::numbers::pi / 180;
    const double cosPhi = std::cos(phi), sinPhi = std::sin(phi);
    const PathPoint half = 0.5 * (p0 - p1);
    const double x1 = cosPhi * half.x + sinPhi * half.y;
    const double y1 = -sinPhi * half.x + cosPhi * half.y;

    const double lambda = (x1 * x1) / (rx * rx) + (y1 * y1) / (ry * ry);
    // Radii too short to span the chord grow in proportion until they just do: radius 1 over a
    // distance of 4 gives lambda 4, so the radius becomes 2.
    if (lambda > 1) {
      rx *= std::sqrt(lambda);
      ry *= std::sqrt(lambda);
    }
    const double num = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
    const double den = rx * rx * y1 * y1 + ry * ry * x1 * x1;
    // After that scaling num should be 0, but rounding can leave it slightly negative; the clamp
    // keeps the root real.
    double factor = den > 0 ? std::sqrt(std::max(0.0, num / den)) : 0;
    // Two ellipses of these radii can pass through both ends; the sign picks the centre that suits
    // the two flags.
    if (large == sweep) factor = -factor;
    const double cxr = factor * (rx * y1 / ry);
    const double cyr = factor * (-ry * x1 / rx);
    const PathPoint center = PathPoint{cosPhi * cxr - sinPhi * cyr, sinPhi * cxr + cosPhi * cyr} + 0.5 * (p0 + p1);

    const PathPoint u{(x1 - cxr) / rx, (y1 - cyr) / ry};
    const PathPoint w{(-x1 - cxr) / rx, (-y1 - cyr) / ry};
    const double theta1 = std::atan2(u.y, u.x);
    // Signed angle from u to w, from -pi to pi; the next two lines add or take a full turn when
    // its sign disagrees with the sweep flag.
    double delta = std::atan2(u.x * w.y - u.y * w.x, u.x * w.x + u.y * w.y);
    if (sweep && delta < 0) delta += 2 * std::numbers::pi;
    if (!sweep && delta > 0) delta -= 2 * std::numbers::pi;

    const double segments = std::max(1.0, std::ceil(std::fabs(delta) / kQuarterTurn - kSegmentSlack));
    // An operand such as 1e999 parses as infinity and shows up here, before the cast to int, which
    // is undefined for non-finite values.
    if (!std::isfinite(center.x) || !std::isfinite(center.y) || !std::isfinite(segments)) return false;
    const int n = static_cast<int>(segments);
    const double step = delta / n;
    // Handle length for a cubic that approximates an arc of step radians: about 0.5523 for a
    // quarter turn, negative for a negative step, so handles follow the direction of travel.
    const double k = 4.0 / 3.0 * std::tan(step / 4);

    auto pointAt = [&](double t) {
      const double ex = rx * std::cos(t), ey = ry * std::sin(t);
      return center + PathPoint{cosPhi * ex - sinPhi * ey, sinPhi * ex + cosPhi * ey};
    };
    auto tangentAt = [&](double t) {
      const double dx = -rx * std::sin(t), dy = ry * std::cos(t);
      return PathPoint{cosPhi * dx - sinPhi * dy, sinPhi * dx + cosPhi * dy};
    };
    for (int i = 0; i < n; ++i) {
      const double t = theta1 + i * step;
      const double next = t + step;
      // The last segment ends on p1 itself, so rounding does not shift the next command's start.
      const PathPoint end = i == n - 1 ? p1 : pointAt(next);
      cubicTo(pointAt(t) + k * tangentAt(t), pointAt(next) - k * tangentAt(next), end);
    }
    return true;
  }

  std::string_view data_;
  std::size_t pos_ = 0;
  ElementPath path_;
  PathPoint current_;
  PathPoint start_;
  // The command a bare number repeats; empty at the start and after a close.
  std::optional<char> previous_;
  // Second control point of the preceding c or s, in absolute coordinates; empty after other
  // commands.
  std::optional<PathPoint> control_;
};

}  // namespace

nolt_shared::Result<ElementPath, Failure> SVGPathParser::parse(std::string_view data) { return Parser(data).run(); }

}  // namespace nolt_app
