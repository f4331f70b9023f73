#pragma once

// Turns SVG path data (M, L, H, V, C, S, A, Z in both forms) into our own
// path elements; the design system makes a painter path of them. Not a
// general SVG reader.

#include <cstdint>
#include <string_view>
#include <vector>

#include "shared/base/result.h"

namespace nolt_app {

struct PathPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const PathPoint&, const PathPoint&) = default;
};

struct PathElement {
  enum class Kind { moveTo, lineTo, cubicTo, closeSubpath };
  Kind kind = Kind::moveTo;
  PathPoint control1;  // cubicTo only
  PathPoint control2;  // cubicTo only
  PathPoint end;       // every kind but closeSubpath
  friend bool operator==(const PathElement&, const PathElement&) = default;
};

using ElementPath = std::vector<PathElement>;

class SVGPathParser {
 public:
  // Where parsing stopped: a byte offset in the path data.
  struct Failure {
    std::int64_t offset = 0;
    friend bool operator==(const Failure&, const Failure&) = default;
  };

  // Returns the whole path, or where it failed: the offending command byte,
  // the start of an unreadable number, or the offending arc flag. An arc whose
  // centre or segment count is not finite fails at its command.
  static nolt_shared::Result<ElementPath, Failure> parse(std::string_view data);
};

}  // namespace nolt_app
