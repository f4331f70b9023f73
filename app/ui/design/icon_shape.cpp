/*
 * Turns icon path data into painter paths and draws them. The first icon asked for parses the
 * whole set into a map, and later requests only look up a path and map it into the target
 * rectangle. noltIconPixmap draws through paintNoltIcon, which gets its shape from noltIconPath.
 */
#include "app/ui/design/icon_shape.h"

#include <algorithm>
#include <map>

namespace nolt_app::ui {

namespace {
QPointF toPoint(const PathPoint& p) { return {p.x, p.y}; }

// Parsed once for the whole process; a failed icon keeps an empty path.
const std::map<NoltIcon, QPainterPath>& pathCache() {
  // The static's initializer runs once, on the first call, so that call bears the parsing of the
  // whole icon set.
  static const std::map<NoltIcon, QPainterPath> cache = [] {
    std::map<NoltIcon, QPainterPath> paths;
    for (NoltIcon icon : allNoltIcons()) paths.emplace(icon, painterPathOfData(pathData(icon)));
    return paths;
  }();
  return cache;
}
}  // namespace

QPainterPath painterPath(const ElementPath& elements) {
  QPainterPath path;
  for (const PathElement& e : elements) {
    switch (e.kind) {
      case PathElement::Kind::moveTo: path.moveTo(toPoint(e.end)); break;
      case PathElement::Kind::lineTo: path.lineTo(toPoint(e.end)); break;
      case PathElement::Kind::cubicTo: path.cubicTo(toPoint(e.control1), toPoint(e.control2), toPoint(e.end)); break;
      case PathElement::Kind::closeSubpath: path.closeSubpath(); break;
    }
  }
  return path;
}

QPainterPath painterPathOfData(std::string_view data) {
  auto parsed = SVGPathParser::parse(data);
  if (!parsed) return {};
  return painterPath(parsed.value());
}

QPainterPath noltIconPath(NoltIcon icon, const QRectF& rect) {
  const auto& cache = pathCache();
  const auto found = cache.find(icon);
  if (found == cache.end()) return {};
  const qreal scale = std::min(rect.width(), rect.height()) / kIconViewBox;
  // Qt applies the call made last to the points first, so a point is scaled and then moved. For a
  // 36 × 48 rectangle at (10, 20) the scale is 36 / 24 = 1.5, and the point (12, 12) lands on (28,
  // 38).
  QTransform transform;
  transform.translate(rect.left(), rect.top());
  transform.scale(scale, scale);
  return transform.map(found->second);
}

bool isFilledIcon(NoltIcon icon) { return icon == NoltIcon::play; }

void paintNoltIcon(QPainter& painter, NoltIcon icon, const QPointF& origin, qreal size, const QColor& color) {
  const QPainterPath path = noltIconPath(icon, QRectF(origin, QSizeF(size, size)));
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  if (isFilledIcon(icon)) {
    painter.fillPath(path, color);
  } else {
    QPen pen(color, iconStrokeWidth(size), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    pen.setMiterLimit(10);
    painter.strokePath(path, pen);
  }
  painter.restore();
}

QPixmap noltIconPixmap(NoltIcon icon, int size, const QColor& color, qreal devicePixelRatio) {
  // The pixmap is allocated in device pixels, 16 at ratio 1.5 giving 24, while the painter works
  // in logical units once the ratio is set. That is why the icon is painted at the plain size.
  QPixmap pixmap(QSize(size, size) * devicePixelRatio);
  pixmap.setDevicePixelRatio(devicePixelRatio);
  // A new pixmap's contents are undefined until it is filled.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  paintNoltIcon(painter, icon, {0, 0}, size, color);
  return pixmap;
}

}  // namespace nolt_app::ui
