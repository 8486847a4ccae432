/*
 * Turns a symbol name into strokes through one chain of string comparisons, laid out on a fixed
 * 24-unit grid. The icon maker and the widget both go through paintSymbol, which scales the
 * painter to the wanted side and restores its state afterwards, so a symbol has the same shape in
 * a button and in a view. The name table is separate from the drawing code and answers only
 * whether a name is known. A new symbol therefore needs both a table entry and a branch in draw.
 */
#include "Lumasift_Direct/Screens/Symbols.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <array>

namespace lumasift::screens {

namespace {

// Must match the names compared in draw: a name listed here without a branch there would count as
// known and still come out as the plain circle.
constexpr std::array<const char*, 15> kSymbols = {
    "square.stack.3d.up.fill",
    "viewfinder",
    "square.grid.2x2",
    "flask",
    "exclamationmark.triangle",
    "info.circle",
    "checkmark.circle",
    "stop.circle",
    "checkmark.shield",
    "exclamationmark.shield",
    "chevron.left",
    "photo",
    "photo.on.rectangle.angled",
    "photo.stack",
    "photo.on.rectangle",
};

// Every drawing works in a 24 × 24 box; the painter is scaled to the requested side.
void drawCheck(QPainter& p, qreal cx, qreal cy, qreal size) {
    // The corner sits left of and below the centre, with the long arm rising to the right. For
    // centre (12, 12) and size 9 the stroke runs from (7.5, 12) through (10.92, 15.42) to (16.95,
    // 8.4).
    QPainterPath path;
    path.moveTo(cx - size * 0.5, cy);
    path.lineTo(cx - size * 0.12, cy + size * 0.38);
    path.lineTo(cx + size * 0.55, cy - size * 0.4);
    p.drawPath(path);
}

void drawShield(QPainter& p) {
    QPainterPath shield;
    shield.moveTo(12, 2.5);
    shield.lineTo(20, 5.5);
    shield.cubicTo(20, 14, 17, 19, 12, 21.5);
    shield.cubicTo(7, 19, 4, 14, 4, 5.5);
    // Closing draws the upper left edge, from (4, 5.5) back to the tip at (12, 2.5), which mirrors
    // the first line.
    shield.closeSubpath();
    p.drawPath(shield);
}

void draw(QPainter& p, const QString& name, const QColor& color) {
    // The width is in grid units and scales with the painter: at side 48 the 1.8 becomes 3.6
    // pixels. The round cap also makes each drawPoint below a round dot of that width.
    QPen pen(color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    if (name == "square.stack.3d.up.fill") {
        p.setBrush(color);
        p.setPen(QPen(color.darker(160), 1.2));
        // Runs from the lowest layer to the highest, with tops at y = 14, 9 and 4, so each filled
        // face covers part of the one beneath it.
        for (int layer = 2; layer >= 0; --layer) {
            const qreal y = 4 + layer * 5;
            QPolygonF face;
            face << QPointF(12, y) << QPointF(22, y + 4) << QPointF(12, y + 8) << QPointF(2, y + 4);
            p.drawPolygon(face);
        }
    } else if (name == "viewfinder") {
        const qreal a = 3, b = 21, l = 6;
        // Each entry is a corner and the directions pointing inwards from it. The corner (21, 3)
        // with (-1, 1) gets arms to (15, 3) and (21, 9).
        for (auto [x, y, dx, dy] : {std::array<qreal, 4>{a, a, 1, 1}, {b, a, -1, 1}, {a, b, 1, -1}, {b, b, -1, -1}}) {
            p.drawLine(QPointF(x, y), QPointF(x + dx * l, y));
            p.drawLine(QPointF(x, y), QPointF(x, y + dy * l));
        }
    } else if (name == "square.grid.2x2") {
        for (qreal x : {3.0, 13.0})
            for (qreal y : {3.0, 13.0}) p.drawRoundedRect(QRectF(x, y, 8, 8), 1.5, 1.5);
    } else if (name == "flask") {
        QPainterPath path;
        path.moveTo(9, 3);
        path.lineTo(9, 10);
        path.lineTo(3.5, 20);
        path.lineTo(20.5, 20);
        path.lineTo(15, 10);
        path.lineTo(15, 3);
        p.drawPath(path);
        p.drawLine(QPointF(7.5, 3), QPointF(16.5, 3));
        p.drawLine(QPointF(6, 15.5), QPointF(18, 15.5));
    } else if (name == "exclamationmark.triangle") {
        QPolygonF triangle;
        triangle << QPointF(12, 3) << QPointF(22, 20.5) << QPointF(2, 20.5);
        p.drawPolygon(triangle);
        p.drawLine(QPointF(12, 9), QPointF(12, 14));
        p.drawPoint(QPointF(12, 17.3));
    } else if (name == "info.circle" || name == "checkmark.circle" || name == "stop.circle") {
        p.drawEllipse(QRectF(2.5, 2.5, 19, 19));
        if (name == "info.circle") {
            p.drawLine(QPointF(12, 10.5), QPointF(12, 17));
            p.drawPoint(QPointF(12, 7.3));
        } else if (name == "checkmark.circle") {
            drawCheck(p, 12, 12, 9);
        } else {
            // Only the inner square is filled; the brush is set after the ellipse, which stays an
            // outline.
            p.setBrush(color);
            p.drawRect(QRectF(9, 9, 6, 6));
        }
    } else if (name == "checkmark.shield") {
        drawShield(p);
        drawCheck(p, 12, 12, 7);
    } else if (name == "exclamationmark.shield") {
        drawShield(p);
        p.drawLine(QPointF(12, 7), QPointF(12, 12.5));
        p.drawPoint(QPointF(12, 16));
    } else if (name == "chevron.left") {
        QPainterPath chevron;
        chevron.moveTo(15, 4);
        chevron.lineTo(8, 12);
        chevron.lineTo(15, 20);
        p.drawPath(chevron);
    } else if (name == "photo") {
        p.drawRoundedRect(QRectF(2.5, 4.5, 19, 15), 2, 2);
        p.drawEllipse(QRectF(14.5, 7.5, 3.5, 3.5));
        QPainterPath hills;
        hills.moveTo(3, 17.5);
        hills.lineTo(9, 11);
        hills.lineTo(13.5, 15.5);
        hills.lineTo(16, 13);
        hills.lineTo(21, 17.5);
        p.drawPath(hills);
    } else if (name == "photo.on.rectangle.angled") {
        // The photo in front of a second, tilted frame.
        p.save();
        p.translate(12, 12);
        p.rotate(-12);
        p.drawRoundedRect(QRectF(-8.5, -10, 17, 14), 2, 2);
        p.restore();
        p.save();
        p.translate(4, 5.5);
        p.scale(0.8, 0.8);
        // Draws the plain photo through the same function, which sets pen and brush anew; the
        // restore brings back the caller's. The recursion ends there, as the "photo" branch makes
        // no further call. At scale 0.8 the photo's frame spans x from 6 to 21.2, and its pen
        // thins to 1.44 units.
        draw(p, "photo", color);
        p.restore();
    } else if (name == "photo.stack") {
        // The photo below the edges of two more.
        p.drawLine(QPointF(6, 2.5), QPointF(18, 2.5));
        p.drawLine(QPointF(4.5, 5), QPointF(19.5, 5));
        p.save();
        // Moves the photo's top edge from 4.5 to 7.5, clear of the two lines at 2.5 and 5, while
        // its bottom edge at 22.5 stays inside the grid.
        p.translate(0, 3);
        draw(p, "photo", color);
        p.restore();
    } else if (name == "photo.on.rectangle") {
        // The photo in front of a second, upright frame.
        p.drawRoundedRect(QRectF(7, 2.5, 14.5, 12), 2, 2);
        p.save();
        p.translate(1, 6);
        p.scale(0.75, 0.75);
        draw(p, "photo", color);
        p.restore();
    } else {
        p.drawEllipse(QRectF(3, 3, 18, 18));
    }
}

}  // namespace

bool isKnownSymbol(const QString& name) {
    for (const char* known : kSymbols) {
        // The match is exact and case-sensitive, as in draw.
        if (name == QLatin1String(known)) return true;
    }
    return false;
}

void paintSymbol(QPainter& painter, const QString& name, const QColor& color, qreal side) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Maps the 24-unit grid onto the side: 48 gives a factor of 2, 12 a factor of 0.5.
    painter.scale(side / 24.0, side / 24.0);
    draw(painter, name, color);
    painter.restore();
}

QIcon symbolIcon(const QString& name, const QColor& color, int side) {
    QPixmap pixmap(side, side);
    pixmap.setDevicePixelRatio(1);
    // A new pixmap starts with undefined content, so it is cleared before the strokes are laid
    // over it.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paintSymbol(painter, name, color, side);
    // Painting has to finish before the pixmap is handed to the icon.
    painter.end();
    return QIcon(pixmap);
}

SymbolView::SymbolView(const QString& name, const QColor& color, int side, QWidget* parent)
    : QWidget(parent), name_(name), color_(color) {
    setFixedSize(side, side);
    setProperty(kSymbolProperty, name_);
}

void SymbolView::setSymbol(const QString& name) {
    if (name == name_) return;
    name_ = name;
    // The property is written together with the name, so a reader of it never sees the previous
    // symbol.
    setProperty(kSymbolProperty, name_);
    update();
}

void SymbolView::setSymbolColor(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    update();
}

void SymbolView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Uses the shorter side, so the symbol fits even if the widget is not square; it then sits at
    // the top left.
    paintSymbol(painter, name_, color_, qMin(width(), height()));
}

}  // namespace lumasift::screens
