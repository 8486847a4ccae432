#pragma once
// The one look of the review screens: the Fusion style with one dark palette, the four colours of the
// review palette with the two label colours, and the text styles. Screens take every colour and font from
// here; sizes are in device-independent pixels, which are points on the design's screens.
//
// Thread rules: main thread only (fonts and palettes belong to the GUI thread).
#include <QColor>
#include <QFont>
#include <QPalette>

class QApplication;

namespace lumasift::screens {

enum class SemanticColor {
    background,     // window background
    panel,          // sidebar (at 0.6 opacity), caption strip, cards
    accent,         // control tint, selected navigation entry, symbols
    warning,        // notices
    primaryText,    // the primary label colour
    secondaryText,  // the secondary label colour
    cardStroke,     // the hairline around a card
};

QColor color(SemanticColor which);

// Named styles; a plain size stands for "the system font at size N".
enum class TextStyle { largeTitle, title2, headline, body };
QFont textFont(TextStyle style);
QFont textFont(int pixelSize, QFont::Weight weight = QFont::Normal);

// The dark palette: every role in every colour group is set.
QPalette reviewPalette();
// Fusion with the dark palette; call once after the QApplication exists.
void applyTheme(QApplication& application);

}  // namespace lumasift::screens
