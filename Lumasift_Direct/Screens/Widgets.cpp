#include "Lumasift_Direct/Screens/Widgets.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOptionButton>

#include <algorithm>
#include <cmath>

#include "Lumasift_Direct/Screens/Symbols.h"
#include "Lumasift_Direct/Screens/Theme.h"
#include "StoreCore/Localization/ReviewLocalization.h"

namespace lumasift::screens {

QString Localizer::operator()(std::string_view english) const {
    return QString::fromStdString(ReviewLocalization::localized(english, language_, preferred_));
}

void updateText(QLabel* label, const QString& text) {
    if (label->text() != text) label->setText(text);
}

void updateText(QAbstractButton* button, const QString& text) {
    if (button->text() != text) button->setText(text);
}

void updateButton(QAbstractButton* button, const QString& text) {
    updateText(button, text);
    updateAccessibleName(button, text);
}

void setFraction(QProgressBar* bar, double fraction) {
    const double clamped = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
    const int value = bar->minimum() + static_cast<int>(std::lround(clamped * (bar->maximum() - bar->minimum())));
    if (bar->value() != value) bar->setValue(value);
}

void SteadyButton::reserveTitles(const QStringList& titles) {
    if (titles == titles_) return;
    titles_ = titles;
    updateGeometry();
}

QSize SteadyButton::sizeHint() const {
    QSize hint = QPushButton::sizeHint();
    if (titles_.isEmpty()) return hint;
    // The way the button measures its own title, for each title in turn.
    QStyleOptionButton option;
    initStyleOption(&option);
    const QFontMetrics metrics = fontMetrics();
    for (const QString& title : titles_) {
        option.text = title;
        const QSize contents = metrics.size(Qt::TextShowMnemonic, title);
        option.rect.setSize(contents);
        hint = hint.expandedTo(style()->sizeFromContents(QStyle::CT_PushButton, &option, contents, this));
    }
    return hint;
}

void updateShown(QWidget* widget, bool shown) {
    if (widget->isHidden() == shown) widget->setVisible(shown);
}

void updateEnabled(QWidget* widget, bool enabled) {
    if (widget->isEnabled() != enabled) widget->setEnabled(enabled);
}

void updateAccessibleName(QWidget* widget, const QString& name) {
    if (widget->accessibleName() != name) widget->setAccessibleName(name);
}

void updateTextColor(QWidget* widget, const QColor& color) {
    if (widget->palette().color(QPalette::WindowText) == color) return;
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

QLabel* wrappingLabel(const QFont& font, const QColor& color, QWidget* parent) {
    return wrappingLabel(new QLabel(parent), font, color);
}

QLabel* wrappingLabel(QLabel* label, const QFont& font, const QColor& color) {
    label->setWordWrap(true);
    label->setFont(font);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    updateTextColor(label, color);
    return label;
}

PanelCard::PanelCard(Look look, QWidget* parent) : QFrame(parent), look_(look), content_(new QVBoxLayout(this)) {
    content_->setContentsMargins(look.padding, look.padding, look.padding, look.padding);
    content_->setSpacing(look.spacing);
    content_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
}

void PanelCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(bounds, look_.radius, look_.radius);
    painter.fillPath(path, color(SemanticColor::panel));
    if (look_.stroke) {
        painter.setPen(QPen(color(SemanticColor::cardStroke), 1));
        painter.drawPath(path);
    }
}

NoticeLabel::NoticeLabel(QWidget* parent)
    : QWidget(parent),
      symbol_(new SymbolView("exclamationmark.triangle", color(SemanticColor::warning), 15, this)),
      label_(wrappingLabel(textFont(13), color(SemanticColor::warning), this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(symbol_, 0, Qt::AlignTop);
    row->addWidget(label_, 1);
}

void NoticeLabel::setNotice(const QString& text) {
    updateText(label_, text);
    updateAccessibleName(this, text);
}

}  // namespace lumasift::screens
