/*
 * Keeps the colours and fonts of the screens in code and builds the application palette from them.
 * Widgets can ask for a single colour or font, while applyTheme installs the style and palette for
 * everything that draws itself through them. The palette takes its surfaces and accent from the
 * same semantic colours, so a change to one of those reaches both paths. Its text colours are
 * separate opaque values and have to be changed on their own.
 */
#include "Lumasift_Direct/Screens/Theme.h"

#include <QApplication>
#include <QStyleFactory>

namespace lumasift::screens {

namespace {

// Channels and alpha are fractions from 0 to 1, not 0 to 255.
QColor rgb(double red, double green, double blue, double alpha = 1.0) { return QColor::fromRgbF(red, green, blue, alpha); }

}  // namespace

QColor color(SemanticColor which) {
    // There is no default case, so a compiler can warn when a new enumerator has no colour. A
    // value outside the enumeration falls through to an invalid QColor.
    switch (which) {
        case SemanticColor::background: return rgb(0.082, 0.098, 0.094);
        case SemanticColor::panel: return rgb(0.133, 0.157, 0.149);
        case SemanticColor::accent: return rgb(0.184, 0.792, 0.741);
        case SemanticColor::warning: return rgb(0.969, 0.741, 0.384);
        case SemanticColor::primaryText: return rgb(1, 1, 1, 0.88);
        case SemanticColor::secondaryText: return rgb(0.92, 0.92, 0.96, 0.6);
        case SemanticColor::cardStroke: return rgb(1, 1, 1, 0.07);
    }
    return {};
}

QFont textFont(int pixelSize, QFont::Weight weight) {
    // Starts from the application's font, so the family is inherited and only size and weight are
    // replaced. The result is a copy and does not follow a later change of that font.
    QFont result = QApplication::font();
    result.setPixelSize(pixelSize);
    result.setWeight(weight);
    return result;
}

QFont textFont(TextStyle style) {
    // Each larger than the next: the title above the headline above the body text.
    switch (style) {
        case TextStyle::largeTitle: return textFont(25, QFont::DemiBold);
        case TextStyle::title2: return textFont(22, QFont::Bold);
        case TextStyle::headline: return textFont(15, QFont::DemiBold);
        case TextStyle::body: return textFont(13);
    }
    return textFont(13);
}

QPalette reviewPalette() {
    const QColor background = color(SemanticColor::background);
    const QColor panel = color(SemanticColor::panel);
    const QColor accent = color(SemanticColor::accent);
    const QColor text = rgb(0.93, 0.94, 0.93);
    const QColor dimmed = rgb(0.5, 0.53, 0.52);
    QPalette palette;
    // Setting each group by itself lets disabled controls differ: their text and highlight turn
    // grey, while the window and base surfaces stay the same.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool disabled = group == QPalette::Disabled;
        palette.setColor(group, QPalette::Window, background);
        palette.setColor(group, QPalette::WindowText, disabled ? dimmed : text);
        palette.setColor(group, QPalette::Base, background.darker(115));
        palette.setColor(group, QPalette::AlternateBase, panel);
        palette.setColor(group, QPalette::ToolTipBase, panel);
        palette.setColor(group, QPalette::ToolTipText, text);
        palette.setColor(group, QPalette::PlaceholderText, dimmed);
        palette.setColor(group, QPalette::Text, disabled ? dimmed : text);
        // lighter(100) leaves the colour as it is, so a disabled button has the flat panel colour
        // and an enabled one is a quarter brighter.
        palette.setColor(group, QPalette::Button, panel.lighter(disabled ? 100 : 125));
        palette.setColor(group, QPalette::ButtonText, disabled ? dimmed : text);
        palette.setColor(group, QPalette::BrightText, color(SemanticColor::warning));
        palette.setColor(group, QPalette::Light, panel.lighter(160));
        palette.setColor(group, QPalette::Midlight, panel.lighter(130));
        palette.setColor(group, QPalette::Mid, panel.darker(120));
        palette.setColor(group, QPalette::Dark, background.darker(130));
        palette.setColor(group, QPalette::Shadow, QColor(0, 0, 0));
        palette.setColor(group, QPalette::Highlight, disabled ? dimmed : accent);
        // Selected text is dark because the accent behind it is bright.
        palette.setColor(group, QPalette::HighlightedText, background);
        palette.setColor(group, QPalette::Link, accent);
        palette.setColor(group, QPalette::LinkVisited, accent.darker(120));
        palette.setColor(group, QPalette::NoRole, background);
    }
    return palette;
}

void applyTheme(QApplication& application) {
    // The application takes ownership of the style. The palette follows it, so the dark colours
    // are the last ones applied.
    application.setStyle(QStyleFactory::create("Fusion"));
    application.setPalette(reviewPalette());
}

}  // namespace lumasift::screens
