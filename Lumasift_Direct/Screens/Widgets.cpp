#include "Lumasift_Direct/Screens/Widgets.h"

#include <QAbstractButton>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPaintEvent>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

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
    if (bar->value() == value) return;
    // A bar paints itself, and with it whatever else of the window waits to be painted, at once when its value
    // changes; held, the change is painted with the window's next paint.
    if (!bar->updatesEnabled()) {
        bar->setValue(value);
        return;
    }
    bar->setUpdatesEnabled(false);
    bar->setValue(value);
    bar->setUpdatesEnabled(true);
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

namespace {

constexpr char kViewHoldName[] = "view-hold";

// The hold of one control in one scroller's view; a child of the scroller, so it goes with it.
class ViewHold final : public QObject {
public:
    ViewHold(QScrollArea* scroller, QWidget* control)
        : QObject(scroller), scroller_(scroller), control_(control), at_(place()) {
        setObjectName(kViewHoldName);
        // A move of the control, or of anything that holds it up to the scrolled widget, moves it in the view.
        for (QWidget* widget = control; widget && widget != scroller->viewport(); widget = widget->parentWidget()) {
            widget->installEventFilter(this);
            watched_.emplace_back(widget);
        }
        QScrollBar* bar = scroller->verticalScrollBar();
        QObject::connect(bar, &QScrollBar::valueChanged, this, [this] {
            if (!scrolling_) release();
        });
        // A scroller grows after what it holds was laid out: a scroll cut short by the old range goes on.
        QObject::connect(bar, &QScrollBar::rangeChanged, this, [this] { follow(); });
    }
    ~ViewHold() override {
        for (const QPointer<QWidget>& widget : watched_) {
            if (widget) widget->removeEventFilter(this);
        }
    }

    void release() {
        if (released_) return;
        released_ = true;
        for (const QPointer<QWidget>& widget : watched_) {
            if (widget) widget->removeEventFilter(this);
        }
        setObjectName(QString());
        deleteLater();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Hide) {
            release();
        } else if (event->type() == QEvent::Move && watched == scroller_->widget()) {
            // The view scrolled: by the hold itself, or by someone else, whose scroll ends the hold.
        } else if (event->type() == QEvent::Move || event->type() == QEvent::Resize) {
            follow();
        }
        return false;
    }

private:
    int place() const { return control_->mapTo(scroller_->viewport(), QPoint()).y(); }

    void follow() {
        if (released_ || !control_ || !scroller_->widget() || !scroller_->widget()->isAncestorOf(control_)) return;
        const int moved = place() - at_;
        if (moved == 0) return;
        QScrollBar* bar = scroller_->verticalScrollBar();
        scrolling_ = true;
        bar->setValue(bar->value() + moved);
        scrolling_ = false;
    }

    QScrollArea* scroller_;
    QPointer<QWidget> control_;
    int at_;
    std::vector<QPointer<QWidget>> watched_;
    bool scrolling_ = false;
    bool released_ = false;
};

QScrollArea* scrollerAround(QWidget* widget) {
    for (QWidget* parent = widget->parentWidget(); parent; parent = parent->parentWidget()) {
        auto* scroller = qobject_cast<QScrollArea*>(parent);
        if (scroller && scroller->widget() && scroller->widget()->isAncestorOf(widget)) return scroller;
    }
    return nullptr;
}

}  // namespace

void releaseViewHold(QWidget* scroller) {
    if (!scroller) return;
    // Only a live hold carries the name.
    for (QObject* hold : scroller->findChildren<QObject*>(kViewHoldName, Qt::FindDirectChildrenOnly)) {
        static_cast<ViewHold*>(hold)->release();
    }
}

void holdInView(QWidget* control) {
    QScrollArea* scroller = scrollerAround(control);
    if (!scroller || !control->isVisible()) return;
    releaseViewHold(scroller);
    new ViewHold(scroller, control);
}

WrappingLabel::Setting WrappingLabel::setting() const {
    return {text(),      font(),     contentsMargins(), frameWidth(),           margin(),         indent(),
            alignment(), wordWrap(), textFormat(),      textInteractionFlags(), layoutDirection()};
}

int WrappingLabel::heightForWidth(int width) const {
    Setting now = setting();
    if (!(now == measuredFor_)) {
        measuredFor_ = std::move(now);
        measured_.fill({-1, 0});
    }
    const auto found = std::find_if(measured_.begin(), measured_.end(),
                                    [width](const std::pair<int, int>& kept) { return kept.first == width; });
    if (found != measured_.end()) return found->second;
    const int height = QLabel::heightForWidth(width);
    std::rotate(measured_.begin(), measured_.end() - 1, measured_.end());
    measured_.front() = {width, height};
    return height;
}

void WrappingLabel::changeEvent(QEvent* event) {
    // A new style or font may measure the same setting differently.
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::FontChange) measured_.fill({-1, 0});
    QLabel::changeEvent(event);
}

QLabel* wrappingLabel(const QFont& font, const QColor& color, QWidget* parent) {
    return wrappingLabel(new WrappingLabel(parent), font, color);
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

void PanelCard::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(bounds, look_.radius, look_.radius);
    painter.setPen(QPen(color(SemanticColor::cardStroke), 1));
    // In bands of a few rows, which give the same pixels: the smoothed edges of a whole tall card come as
    // so many runs of pixels that the painter hands them to helper threads and waits for them, which costs
    // the main thread more than painting them itself.
    constexpr int kBandRows = 24;
    const QRect area = event->rect();
    for (int top = area.top(); top <= area.bottom(); top += kBandRows) {
        painter.setClipRect(QRect(area.left(), top, area.width(), std::min(kBandRows, area.bottom() + 1 - top)));
        painter.fillPath(path, color(SemanticColor::panel));
        if (look_.stroke) painter.drawPath(path);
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
