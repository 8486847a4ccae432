#include "Lumasift_Direct/Screens/ReviewView.h"

#include <QApplication>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

#include "Lumasift_Direct/Screens/GroupDetail.h"
#include "Lumasift_Direct/Screens/ResultsOverview.h"
#include "Lumasift_Direct/Screens/ScanScreen.h"
#include "Lumasift_Direct/Screens/ScopePanel.h"
#include "Lumasift_Direct/Screens/SettingsPanel.h"
#include "Lumasift_Direct/Screens/Symbols.h"
#include "Lumasift_Direct/Screens/Theme.h"
#include "Lumasift_Direct/Screens/Widgets.h"
#include "StoreCore/Localization/ReviewLocalization.h"
#include "StoreCore/Localization/SystemFormatter.h"
#include "StoreCore/ReviewModel/ReviewModel.h"

namespace lumasift::screens {

// A sidebar entry: a flat button of symbol and title, leading-aligned, whose colour marks the current route.
class NavigationButton final : public QPushButton {
public:
    NavigationButton(const QString& symbol, QWidget* parent) : QPushButton(parent), symbol_(symbol) {
        setFlat(true);
        setCursor(Qt::PointingHandCursor);
        setProperty(kSymbolProperty, symbol_);
        setIconSize(QSize(18, 18));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFont(textFont(14, QFont::Medium));
        setTint(color(SemanticColor::primaryText));
    }
    QColor tint() const { return tint_; }
    void setTint(const QColor& tint) {
        if (tint == tint_) return;
        tint_ = tint;
        setIcon(symbolIcon(symbol_, tint_, 18));
        setStyleSheet(QString("QPushButton { text-align: left; border: none; padding: 6px 0px; color: %1; }"
                              "QPushButton:disabled { color: %2; }")
                          .arg(tint_.name(QColor::HexArgb),
                               reviewPalette().color(QPalette::Disabled, QPalette::WindowText).name(QColor::HexArgb)));
    }

private:
    QString symbol_;
    QColor tint_;
};

namespace {

// The scrolled content column, whose height is its height for the viewport's width. Its minimum size hint
// would add up every wrapping label's height at a narrow width, which is taller, and the scroller keeps
// the column at least as tall as that hint, leaving empty space below a long list.
//
// It never gets shorter than the bottom edge of the view, though: a line hidden near the foot of a page
// scrolled to its end would otherwise pull the view back by its height and move every control in sight
// under the pointer. The room this keeps below the content goes as the view is scrolled up.
class ScrolledColumn final : public QWidget {
public:
    using QWidget::QWidget;
    QSize minimumSizeHint() const override { return {QWidget::minimumSizeHint().width(), viewBottom_}; }
    int viewBottom() const { return viewBottom_; }
    void keepDownTo(int viewBottom) {
        if (viewBottom == viewBottom_) return;
        viewBottom_ = viewBottom;
        updateGeometry();
    }

private:
    int viewBottom_ = 0;
};

// The content's scroller. Tab moves the view to the control it reaches; a control that loses focus because
// it was disabled or hidden (a button that disables itself while its work runs, a screen giving way to
// another) passes focus on without moving the view, so the page stays where the user was looking.
class ContentScroll final : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    std::function<void()> viewResized;

protected:
    bool viewportEvent(QEvent* event) override {
        const bool handled = QScrollArea::viewportEvent(event);
        if (event->type() == QEvent::Resize && viewResized) viewResized();
        return handled;
    }

    bool focusNextPrevChild(bool next) override {
        const QWidget* leaving = QApplication::focusWidget();
        if (leaving && isAncestorOf(leaving) && (!leaving->isEnabled() || !leaving->isVisible())) {
            return QWidget::focusNextPrevChild(next);
        }
        return QScrollArea::focusNextPrevChild(next);
    }
};

std::string_view captionText(ReviewContext context) {
    switch (context) {
        case ReviewContext::fixtures: return "Synthetic fixtures only · Your Photos library is not accessed";
        case ReviewContext::boundedPhotos:
            return "Read-only local Photos test · At most 100 locked assets · Unavailable resources skipped";
        case ReviewContext::photosLibrary:
            return "Read-only visible Photos selection · Local originals only · Skips reported";
    }
    return {};
}

QColor blend(const QColor& over, const QColor& under, double opacity) {
    return QColor::fromRgbF(over.redF() * opacity + under.redF() * (1 - opacity),
                            over.greenF() * opacity + under.greenF() * (1 - opacity),
                            over.blueF() * opacity + under.blueF() * (1 - opacity));
}

void fillBackground(QWidget* widget, const QColor& fill) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, fill);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

// The group of a group route: the first of the report's groups with that identifier, held by the report.
const PreviewGroup* routeGroup(const ReviewModel& model) {
    if (model.route().kind() != ReviewRoute::Kind::group || !model.report()) return nullptr;
    const std::optional<std::size_t> index = model.groupIndex(model.route().groupID());
    return index ? &model.report()->groupAt(*index) : nullptr;
}

}  // namespace

ReviewView::ReviewView(std::shared_ptr<ReviewModel> model, ReviewContext context, bool canScan, Options options,
                       QWidget* parent)
    : QWidget(parent),
      model_(std::move(model)),
      context_(context),
      canScan_(canScan),
      preferredLanguages_(options.preferredLanguages ? std::move(*options.preferredLanguages)
                                                     : ReviewLocalization::systemPreferredLanguages()),
      formatter_(options.formatter ? std::move(options.formatter) : makeSystemFormatter()) {
    setObjectName("review-window");
    setMinimumSize(900, 660);
    fillBackground(this, color(SemanticColor::background));

    auto* stack = new QHBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    stack->addWidget(buildSidebar());
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::VLine);
    divider->setFixedWidth(1);
    fillBackground(divider, QColor(0, 0, 0));
    stack->addWidget(divider);
    stack->addWidget(buildMainColumn(), 1);

    bridge_ = std::make_unique<ModelBridge>(model_->changed(), [this] { refresh(); });
    refresh();
}

ReviewView::~ReviewView() {
    // The sheet goes with the window; the comparison must not outlive it.
    if (comparisonGroup_) comparisonClosed();
}

QWidget* ReviewView::buildSidebar() {
    auto* sidebar = new QWidget(this);
    sidebar->setObjectName("sidebar");
    sidebar->setFixedWidth(205);
    fillBackground(sidebar, blend(color(SemanticColor::panel), color(SemanticColor::background), 0.6));
    auto* column = new QVBoxLayout(sidebar);
    column->setContentsMargins(23, 23, 23, 23);
    column->setSpacing(18);
    column->addWidget(new SymbolView("square.stack.3d.up.fill", color(SemanticColor::accent), 32, sidebar));

    navScan_ = new NavigationButton("viewfinder", sidebar);
    navScan_->setObjectName("nav-scan");
    QObject::connect(navScan_, &QPushButton::clicked, this, [this] { model_->navigate(ReviewRoute::scan()); });
    navResults_ = new NavigationButton("square.grid.2x2", sidebar);
    navResults_->setObjectName("nav-results");
    QObject::connect(navResults_, &QPushButton::clicked, this, [this] { model_->navigate(ReviewRoute::results()); });
    column->addWidget(navScan_);
    column->addWidget(navResults_);
    column->addStretch(1);

    statusLine_ = wrappingLabel(textFont(12), color(SemanticColor::secondaryText), sidebar);
    statusLine_->setObjectName("sidebar-status");
    column->addWidget(statusLine_);
    return sidebar;
}

QWidget* ReviewView::buildMainColumn() {
    auto* main = new QWidget(this);
    main->setObjectName("main-column");
    auto* column = new QVBoxLayout(main);
    column->setContentsMargins(26, 26, 26, 26);
    column->setSpacing(20);

    auto* header = new QVBoxLayout;
    header->setSpacing(5);
    title_ = wrappingLabel(textFont(TextStyle::largeTitle), color(SemanticColor::primaryText), main);
    title_->setObjectName("header-title");
    subtitle_ = wrappingLabel(textFont(TextStyle::body), color(SemanticColor::secondaryText), main);
    subtitle_->setObjectName("header-subtitle");
    header->addWidget(title_);
    header->addWidget(subtitle_);
    column->addLayout(header);

    auto* captionStrip = new PanelCard(PanelCard::Look{.padding = 12, .spacing = 10, .radius = 9, .stroke = false}, main);
    captionStrip->setObjectName("context-caption-strip");
    auto* captionRow = new QHBoxLayout;
    captionRow->setSpacing(10);
    captionRow->addWidget(new SymbolView("flask", color(SemanticColor::accent), 16, captionStrip), 0, Qt::AlignTop);
    caption_ = wrappingLabel(textFont(13), color(SemanticColor::secondaryText), captionStrip);
    caption_->setObjectName("context-caption");
    captionRow->addWidget(caption_, 1);
    captionStrip->content()->addLayout(captionRow);
    column->addWidget(captionStrip);

    auto* scroll = new ContentScroll(main);
    scroll_ = scroll;
    scroll_->setObjectName("content-scroll");
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QObject::connect(scroll_->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int maximum) {
        if (pendingListPosition_ && maximum >= *pendingListPosition_) {
            const int position = *pendingListPosition_;
            pendingListPosition_.reset();
            scroll_->verticalScrollBar()->setValue(position);
        }
    });
    // A scroll of the user's own wins over a position still waiting for the layout.
    QObject::connect(scroll_->verticalScrollBar(), &QScrollBar::actionTriggered, this,
                     [this](int) { pendingListPosition_.reset(); });
    fillBackground(scroll_->viewport(), color(SemanticColor::background));
    column->addWidget(scroll_, 1);

    auto* content = new ScrolledColumn;
    QObject::connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, content,
                     [this, content](int value) { content->keepDownTo(value + scroll_->viewport()->height()); });
    // A shorter view keeps no more below its edge; a taller one shows more of the content above instead.
    scroll->viewResized = [this, content] {
        content->keepDownTo(
            std::min(content->viewBottom(), scroll_->verticalScrollBar()->value() + scroll_->viewport()->height()));
    };
    content->setObjectName("content-column");
    fillBackground(content, color(SemanticColor::background));
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(0, 0, 0, 16);
    stack->setSpacing(18);

    savedNotice_ = new NoticeLabel(content);
    savedNotice_->setObjectName("saved-review-notice");
    recoveryNotice_ = new NoticeLabel(content);
    recoveryNotice_->setObjectName("recovery-notice");
    stack->addWidget(savedNotice_);
    stack->addWidget(recoveryNotice_);

    auto* binding = new QVBoxLayout;
    binding->setSpacing(8);
    bindingNotice_ = wrappingLabel(textFont(12), color(SemanticColor::warning), content);
    // Its cause line names the file and what to do with it: selectable, so it can be copied.
    bindingNotice_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    bindingNotice_->setObjectName("decision-binding-notice");
    validateFixture_ = new QPushButton(content);
    validateFixture_->setObjectName("validate-saved-fixture");
    QObject::connect(validateFixture_, &QPushButton::clicked, this, [this] { model_->validateSavedFixture(); });
    binding->addWidget(bindingNotice_);
    binding->addWidget(validateFixture_, 0, Qt::AlignLeft);
    stack->addLayout(binding);

    recoveryCard_ = new RecoveryCard(model_, canScan_, formatter_, content);
    stack->addWidget(recoveryCard_);

    settingsToggle_ = new QToolButton(content);
    settingsToggle_->setObjectName("review-settings-disclosure");
    settingsToggle_->setCheckable(true);
    settingsToggle_->setChecked(false);
    settingsToggle_->setArrowType(Qt::RightArrow);
    settingsToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    settingsToggle_->setAutoRaise(true);
    settingsPanel_ = new SettingsPanel(model_, *this, content);
    settingsPanel_->setObjectName("review-settings-panel");
    settingsPanel_->hide();
    QObject::connect(settingsToggle_, &QToolButton::toggled, this, [this](bool open) {
        settingsToggle_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        updateShown(settingsPanel_, open);
    });
    stack->addWidget(settingsToggle_, 0, Qt::AlignLeft);
    stack->addWidget(settingsPanel_);

    scopePanel_ = new ScopePanel(model_, formatter_, content);
    scopePanel_->setObjectName("snapshot-scope-panel");
    stack->addWidget(scopePanel_);

    auto* routeBox = new QWidget(content);
    routeBox->setObjectName("route-screen");
    auto* route = new QVBoxLayout(routeBox);
    route->setContentsMargins(0, 0, 0, 0);
    route->setSpacing(18);
    scanScreen_ = new ScanScreen(model_, context_, canScan_, routeBox);
    scanScreen_->setObjectName("scan-screen");
    resultsScreen_ = new ResultsOverview(model_, context_, formatter_, routeBox);
    groupScreen_ = new GroupDetail(
        model_, formatter_, [this](const PreviewGroup& group) { showComparison(group); }, routeBox);
    groupScreen_->setObjectName("group-detail");
    route->addWidget(scanScreen_);
    route->addWidget(resultsScreen_);
    route->addWidget(groupScreen_);
    stack->addWidget(routeBox);
    stack->addStretch(1);

    scroll_->setWidget(content);
    return main;
}

void ReviewView::refresh() {
    const ReviewModel& model = *model_;
    const Localizer tr(model.preferences().language, preferredLanguages_);
    const ReviewRoute::Kind route = model.route().kind();
    const QColor accent = color(SemanticColor::accent);
    const QColor primary = color(SemanticColor::primaryText);

    updateText(navScan_, tr("Scan"));
    updateAccessibleName(navScan_, tr("Scan"));
    navScan_->setTint(route == ReviewRoute::Kind::scan ? accent : primary);
    updateText(navResults_, tr("Results"));
    updateAccessibleName(navResults_, tr("Results"));
    navResults_->setTint(route == ReviewRoute::Kind::results ? accent : primary);
    updateEnabled(navResults_, model.report() != nullptr);
    updateText(statusLine_, tr(reviewStatusLine(context_, model.phase(), model.statusText())));

    updateText(title_, tr("Lumasift"));
    updateText(subtitle_, tr("Find matches. Review what matters."));
    updateText(caption_, tr(captionText(context_)));

    updateShown(savedNotice_, model.persistenceNotice().has_value());
    if (model.persistenceNotice()) savedNotice_->setNotice(tr(*model.persistenceNotice()));
    updateShown(recoveryNotice_, model.recoveryNotice().has_value());
    if (model.recoveryNotice()) recoveryNotice_->setNotice(tr(*model.recoveryNotice()));
    updateShown(bindingNotice_, model.decisionBindingNotice().has_value());
    if (model.decisionBindingNotice()) updateText(bindingNotice_, tr(*model.decisionBindingNotice()));
    const bool validate = model.decisionBindingNotice() && context_ == ReviewContext::fixtures &&
                          model.canValidateSavedFixture();
    updateShown(validateFixture_, validate);
    updateText(validateFixture_, tr("Validate saved fixture before editing"));
    updateAccessibleName(validateFixture_, tr("Validate saved fixture before editing"));

    const bool recoveryCard = context_ == ReviewContext::fixtures && model.recovery() && model.recovery()->isUnfinished();
    updateShown(recoveryCard_, recoveryCard);
    if (recoveryCard) recoveryCard_->refresh(tr);

    updateText(settingsToggle_, tr("Review settings and sessions"));
    updateAccessibleName(settingsToggle_, tr("Review settings and sessions"));
    settingsPanel_->refresh(tr);
    updateShown(scopePanel_, model.report() != nullptr);
    if (model.report()) scopePanel_->refresh(tr);

    const PreviewGroup* group = routeGroup(model);
    // A group opened (or another one) starts at its top, wherever the list it was opened from stood.
    const std::optional<std::string> openGroup = group ? std::optional<std::string>(group->id()) : std::nullopt;
    const bool groupOpened = openGroup && openGroup != shownGroup_;
    shownGroup_ = openGroup;
    QScrollBar* bar = scroll_->verticalScrollBar();
    std::optional<int> position;  // where the page is put once this refresh has filled it
    if (shownRoute_ && route != *shownRoute_) {
        const bool fromList = *shownRoute_ == ReviewRoute::Kind::results;
        const bool backToList = *shownRoute_ == ReviewRoute::Kind::group && route == ReviewRoute::Kind::results;
        if (fromList && route == ReviewRoute::Kind::group) listPosition_ = bar->value();
        position = backToList ? listPosition_ : 0;
    }
    shownRoute_ = route;
    if (groupOpened) {
        position = 0;
        // The comparison sheet of an open group gets its window ready on a turn of its own, so opening it
        // later paints into memory that is already the process's.
        if (!sheet_) {
            QTimer::singleShot(0, this, [this] {
                if (isVisible() && !comparisonGroup_) sheet().prepareWindow(size());
            });
        }
    }
    updateShown(scanScreen_, route == ReviewRoute::Kind::scan);
    updateShown(resultsScreen_, route == ReviewRoute::Kind::results);
    // Filled before it is shown, so showing it lays out the final content once.
    if (group) groupScreen_->refresh(tr, *group, model_->protectionAdvice(*group));
    updateShown(groupScreen_, group != nullptr);
    scanScreen_->refresh(tr);
    if (route == ReviewRoute::Kind::results) resultsScreen_->refresh(tr);
    if (comparisonGroup_ && sheet_) sheet_->refresh(tr);
    if (position) {
        // Another screen, or another group, starts where it is put, not where a control of the last one stood.
        releaseViewHold(scroll_);
        pendingListPosition_ = *position > 0 ? position : std::nullopt;
        bar->setValue(*position);
    }
}

void ReviewView::refreshNow() {
    bridge_->refreshNow();
    groupScreen_->fillAllCards();
}

ComparisonSheet& ReviewView::sheet() {
    if (!sheet_) {
        sheet_ = new ComparisonSheet(model_, formatter_, model_->workerPool(), this);
        QObject::connect(sheet_, &QDialog::finished, this, [this] { comparisonClosed(); });
    }
    return *sheet_;
}

void ReviewView::showComparison(const PreviewGroup& group) {
    comparisonGroup_ = group;
    // Nothing of the sheet's window is touched here while its worker may still be writing to it.
    sheet().awaitPreparedWindow();
    sheet_->present(group);
    sheet_->fitTo(size());
    refreshNow();
    sheet_->open();
}

void ReviewView::closeComparison() {
    if (sheet_ && sheet_->isVisible()) {
        sheet_->reject();  // finishes the sheet, which forgets the comparison
    } else {
        comparisonClosed();
    }
}

void ReviewView::comparisonClosed() {
    comparisonGroup_.reset();
    model_->imageComparison()->reset();
}

void ReviewView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (sheet_ && sheet_->isVisible()) sheet_->fitTo(event->size());
}

void ReviewView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A minimized window is still there; only a close or an explicit hide counts.
    if (event->spontaneous()) return;
    if (comparisonGroup_) closeComparison();
    if (onDisappear_) onDisappear_();
}

}  // namespace lumasift::screens
