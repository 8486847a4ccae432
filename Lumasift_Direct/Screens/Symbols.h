#pragma once
// The symbols the review screens name ("viewfinder", "exclamationmark.triangle", ...), drawn by us with
// QPainter from a few strokes each. A widget showing a symbol keeps its name in the "symbol" property, so
// headless checks can read which symbol is shown.
//
// Thread rules: main thread only.
#include <QColor>
#include <QIcon>
#include <QString>
#include <QWidget>

class QPainter;

namespace lumasift::screens {

inline constexpr char kSymbolProperty[] = "symbol";

// Whether the set draws the symbol; any other name is drawn as a plain circle.
bool isKnownSymbol(const QString& name);
// Draws the symbol into the square of the given side at the origin of the painter.
void paintSymbol(QPainter& painter, const QString& name, const QColor& color, qreal side);
// The symbol as an icon of the given side, for buttons; the disabled mode is derived by the style.
QIcon symbolIcon(const QString& name, const QColor& color, int side);

// A square showing one symbol in one colour.
class SymbolView final : public QWidget {
    Q_OBJECT

public:
    SymbolView(const QString& name, const QColor& color, int side, QWidget* parent = nullptr);

    QString symbol() const { return name_; }
    QColor symbolColor() const { return color_; }
    // Both repaint only when the value changes.
    void setSymbol(const QString& name);
    void setSymbolColor(const QColor& color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString name_;
    QColor color_;
};

}  // namespace lumasift::screens
