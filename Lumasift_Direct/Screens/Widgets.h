#pragma once
// The small pieces every review screen is built from: the translator of a refresh, setters that write a
// widget only when the value differs (so a refresh never disturbs what did not change), the panel card, the
// notice and a wrapping text label.
//
// Thread rules: main thread only.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QColor>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QMargins>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QVBoxLayout>

#include "StoreCore/Review/ReviewPreferences.h"

class QAbstractButton;

namespace lumasift::screens {

class SymbolView;

// The language of one refresh: every English text of the screens passes through it.
class Localizer {
public:
    Localizer(ReviewLanguage language, std::vector<std::string> preferredLanguages)
        : language_(language), preferred_(std::move(preferredLanguages)) {}
    QString operator()(std::string_view english) const;

private:
    ReviewLanguage language_;
    std::vector<std::string> preferred_;
};

// Each writes only when the widget's value differs from the new one.
void updateText(QLabel* label, const QString& text);
void updateText(QAbstractButton* button, const QString& text);
// A button's title and its accessible name, which is the same text.
void updateButton(QAbstractButton* button, const QString& text);
void updateShown(QWidget* widget, bool shown);

// Shows the fraction (0 to 1; anything else as 0) on the bar's range.
void setFraction(QProgressBar* bar, double fraction);
void updateEnabled(QWidget* widget, bool enabled);
void updateAccessibleName(QWidget* widget, const QString& name);
// The label's text colour (WindowText of its palette).
void updateTextColor(QWidget* widget, const QColor& color);

// A button that takes turns showing a few titles (a step's name and its running label): it is as wide and as
// tall as the largest of them needs in its font and style (a script's stacked marks may need more height), so
// a swap moves neither it nor what stands beside or below it.
class SteadyButton final : public QPushButton {
    Q_OBJECT

public:
    using QPushButton::QPushButton;
    // Every title the button may show in the current language; the shown one is set as usual.
    void reserveTitles(const QStringList& titles);
    QSize sizeHint() const override;

private:
    QStringList titles_;
};

// Keeps the control where it stands in the view of the scroller around it while the layout moves it: an
// outcome taken from above it, a line hidden above it, photos above it growing as their images arrive. The
// view scrolls by as much as the control moved, so what the pointer is on stays under it. The hold lasts
// until the view is scrolled or put elsewhere by anything else, the control is hidden or another control
// takes the hold. Nothing without a scroller around the control.
void holdInView(QWidget* control);
// Ends the hold of the scroller's view, if any: the view is about to be put somewhere on purpose.
void releaseViewHold(QWidget* scroller);

// A label that keeps the heights it measured for its text at the last few widths. A plain label lays its text
// out anew each time a layout asks how tall it is at a width, and a layout of a page asks every wrapped
// text more than once; this one measures again only when the text, its font or anything else it is laid
// out with changed.
class WrappingLabel : public QLabel {
public:
    using QLabel::QLabel;
    int heightForWidth(int width) const override;

protected:
    void changeEvent(QEvent* event) override;

private:
    // What the measured heights hold for.
    struct Setting {
        QString text;
        QFont font;
        QMargins contents;
        int frame = 0;
        int margin = 0;
        int indent = 0;
        Qt::Alignment alignment;
        bool wrap = false;
        Qt::TextFormat format = Qt::AutoText;
        Qt::TextInteractionFlags interaction;
        Qt::LayoutDirection direction = Qt::LeftToRight;
        bool operator==(const Setting&) const = default;
    };
    Setting setting() const;

    static constexpr std::size_t kKeptWidths = 4;
    mutable Setting measuredFor_;
    // (width, height) pairs, the latest first; a width of -1 marks an empty place.
    mutable std::array<std::pair<int, int>, kKeptWidths> measured_{{{-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}}};
};

// A label in the given font and colour that wraps onto as many lines as its text needs.
QLabel* wrappingLabel(const QFont& font, const QColor& color, QWidget* parent = nullptr);
// The same look given to a label made elsewhere (a subclass); returns it.
QLabel* wrappingLabel(QLabel* label, const QFont& font, const QColor& color);

// The card look: the panel colour, rounded corners and, for cards, a hairline stroke, around a vertical
// layout with the given padding and spacing.
class PanelCard : public QFrame {
    Q_OBJECT

public:
    struct Look {
        int padding = 18;
        int spacing = 10;
        qreal radius = 12;
        bool stroke = true;
    };
    explicit PanelCard(QWidget* parent = nullptr) : PanelCard(Look{}, parent) {}
    PanelCard(Look look, QWidget* parent = nullptr);
    QVBoxLayout* content() const { return content_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Look look_;
    QVBoxLayout* content_;
};

// A warning: the triangle symbol beside a wrapping text, both in the warning colour at size 13.
class NoticeLabel final : public QWidget {
    Q_OBJECT

public:
    explicit NoticeLabel(QWidget* parent = nullptr);
    QLabel* label() const { return label_; }
    SymbolView* symbol() const { return symbol_; }
    void setNotice(const QString& text);

private:
    SymbolView* symbol_;
    QLabel* label_;
};

}  // namespace lumasift::screens
