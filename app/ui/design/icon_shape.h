#pragma once

// The icon set drawn from its path data: one process-wide cache of painter
// paths, built once, then only scaled and moved per drawing.

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "app/model/nolt_icon.h"
#include "app/model/svg_path_parser.h"

namespace nolt_app::ui {

inline constexpr qreal kIconViewBox = 24;

// A painter path of parsed elements.
QPainterPath painterPath(const ElementPath& elements);
// The parsed path of path data; empty when the data cannot be parsed.
QPainterPath painterPathOfData(std::string_view data);

// Returns the icon's path with its 24-unit box scaled to the rectangle's
// shorter side and placed at its top-left corner (not centred).
QPainterPath noltIconPath(NoltIcon icon, const QRectF& rect);

// Only play is filled; every other icon is stroked.
bool isFilledIcon(NoltIcon icon);
// One twelfth of the icon's size.
inline qreal iconStrokeWidth(qreal size) { return size * 2 / kIconViewBox; }

// Draws the icon in a size × size square at origin in the given colour.
void paintNoltIcon(QPainter& painter, NoltIcon icon, const QPointF& origin, qreal size, const QColor& color);
// The icon as a pixmap at the device pixel ratio given.
QPixmap noltIconPixmap(NoltIcon icon, int size, const QColor& color, qreal devicePixelRatio = 1);

}  // namespace nolt_app::ui
