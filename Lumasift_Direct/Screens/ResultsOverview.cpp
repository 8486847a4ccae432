#include "Lumasift_Direct/Screens/ResultsOverview.h"

#include <QButtonGroup>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "Lumasift_Direct/Screens/MemberCards.h"
#include "Lumasift_Direct/Screens/Symbols.h"
#include "Lumasift_Direct/Screens/Theme.h"
#include "StoreCore/Localization/ReviewLocalization.h"
#include "StoreCore/Localization/SystemFormatter.h"
#include "StoreCore/ReviewModel/ReviewModel.h"

namespace lumasift::screens {

namespace {

using L = ReviewLocalization;

// Spare cards kept hidden for the next page beyond those the current page shows.
constexpr std::size_t kSpareOverviewCards = 16;
// Cards at the top of a list that a refresh fills before the cards box is laid out (enough to cover a
// window); the others are filled once their place is known and lies near the viewport. Also the cards a
// long list starts with and gets at a time as it is scrolled.
constexpr std::size_t kEagerCards = 12;
// Thumbnails a whole-library result's card shows, built beforehand in a spare card.
constexpr std::size_t kSpareCardThumbnails = 2;
// Space between group cards.
constexpr int kCardSpacing = 18;
// The height a card is taken to have until cards are laid out.
constexpr int kEstimatedCardHeight = 170;
// Space between thumbnails and between their rows.
constexpr int kThumbnailSpacing = 8;
// A member thumbnail's fixed size.
constexpr QSize kThumbnail{100, 78};

QLabel* plainLabel(const QFont& font, const QColor& colour, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setFont(font);
    label->setTextFormat(Qt::PlainText);
    updateTextColor(label, colour);
    return label;
}

std::string_view emptyTitle(const PreviewReport& report, ReviewContext context) {
    if (report.resourceCount != 0) return "No resource matches";
    return context == ReviewContext::fixtures ? "Nothing selected" : "No locally available image originals";
}

std::string_view emptyText(const PreviewReport& report, ReviewContext context) {
    if (report.resourceCount != 0) {
        return "The checked resources have different bytes. No duplicate recommendation was made.";
    }
    if (context == ReviewContext::fixtures) return "This sample selection is empty. Choose another scenario to scan.";
    return "Unavailable or unsupported originals were skipped. Nothing was downloaded; this is an incomplete "
           "selection preview.";
}

std::string_view emptyAction(ReviewContext context) {
    switch (context) {
        case ReviewContext::fixtures: return "Choose another sample";
        case ReviewContext::boundedPhotos: return "Back to locked selection";
        case ReviewContext::photosLibrary: return "Back to visible selection";
    }
    return {};
}

}  // namespace

// The thumbnails of a card in rows that wrap at the card's width, so a group of many members never widens
// the window.
class ThumbnailStrip final : public QWidget {
public:
    ThumbnailStrip(ThumbnailCache& cache, QWidget* parent) : QWidget(parent), cache_(cache) {
        setObjectName("member-thumbnails");
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    void refresh(const Localizer& tr, const std::vector<PreviewMember>& members, std::size_t count,
                 const PresentationMap& presentations, const SystemFormatter& formatter) {
        while (thumbnails_.size() < count) {
            thumbnails_.push_back(new MemberThumbnail(this, &cache_));
            thumbnails_.back()->show();
        }
        for (std::size_t i = 0; i < thumbnails_.size(); ++i) {
            updateShown(thumbnails_[i], i < count);
            if (i < count) thumbnails_[i]->refresh(tr, members[i], presentations, formatter);
        }
        reserve(count);
    }

    // Builds thumbnails, hidden, until there are count of them, so a first fill only fills them.
    void prepare(std::size_t count) {
        while (thumbnails_.size() < count) {
            thumbnails_.push_back(new MemberThumbnail(this, &cache_));
            thumbnails_.back()->hide();
        }
    }

    // Takes the room of count thumbnails before they are filled, so a card waiting to be filled already has
    // about its height.
    void reserve(std::size_t count) {
        if (count == shown_) return;
        shown_ = count;
        updateGeometry();
        place();
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        const int rows = static_cast<int>((shown_ + perRow(width) - 1) / perRow(width));
        return std::max(rows, 1) * (kThumbnail.height() + kThumbnailSpacing) - kThumbnailSpacing;
    }
    QSize sizeHint() const override {
        const int count = static_cast<int>(std::max<std::size_t>(shown_, 1));
        return {count * (kThumbnail.width() + kThumbnailSpacing) - kThumbnailSpacing, kThumbnail.height()};
    }
    // One thumbnail: the height at the strip's width comes from heightForWidth. A minimum of one thumbnail
    // a row would add every card's extra rows to the scrolled column's minimum, leaving empty space below
    // a long list.
    QSize minimumSizeHint() const override { return kThumbnail; }

protected:
    void resizeEvent(QResizeEvent*) override { place(); }

private:
    static std::size_t perRow(int width) {
        const int step = kThumbnail.width() + kThumbnailSpacing;
        return static_cast<std::size_t>(std::max(1, (width + kThumbnailSpacing) / step));
    }
    void place() {
        const std::size_t columns = perRow(width());
        for (std::size_t i = 0; i < std::min(shown_, thumbnails_.size()); ++i) {
            const auto column = static_cast<int>(i % columns);
            const auto row = static_cast<int>(i / columns);
            thumbnails_[i]->move(column * (kThumbnail.width() + kThumbnailSpacing),
                                 row * (kThumbnail.height() + kThumbnailSpacing));
        }
    }

    ThumbnailCache& cache_;
    std::vector<MemberThumbnail*> thumbnails_;
    std::size_t shown_ = 0;
};

// One group of the page: its header, the advice line, its thumbnails and the button that opens it.
class GroupCard final : public PanelCard {
public:
    GroupCard(std::shared_ptr<ReviewModel> model, ThumbnailCache& cache, QWidget* parent)
        : PanelCard(Look{.spacing = 12}, parent), model_(std::move(model)) {
        setObjectName("group-card");
        auto* header = new QHBoxLayout;
        header->setSpacing(8);
        header->addWidget(new SymbolView("photo.on.rectangle.angled", color(SemanticColor::primaryText), 18, this));
        title_ = wrappingLabel(textFont(TextStyle::headline), color(SemanticColor::primaryText), this);
        title_->setObjectName("group-card-title");
        tag_ = plainLabel(textFont(13, QFont::DemiBold), color(SemanticColor::warning), this);
        tag_->setObjectName("group-card-tag");
        header->addWidget(title_, 1);
        header->addWidget(tag_);
        content()->addLayout(header);

        note_ = wrappingLabel(textFont(TextStyle::body), color(SemanticColor::secondaryText), this);
        note_->setObjectName("group-card-note");
        content()->addWidget(note_);

        auto* row = new QHBoxLayout;
        strip_ = new ThumbnailStrip(cache, this);
        open_ = new QPushButton(this);
        open_->setObjectName("review-group");
        QObject::connect(open_, &QPushButton::clicked, this, [this] {
            if (!groupID_.empty()) model_->navigate(ReviewRoute::group(groupID_));
        });
        row->addWidget(strip_, 1);
        row->addWidget(open_, 0, Qt::AlignVCenter);
        content()->addLayout(row);
        // The rows span the card's width.
        content()->setAlignment(Qt::AlignTop);
    }

    const std::string& groupID() const { return groupID_; }
    bool waiting() const { return waiting_.has_value(); }
    ThumbnailStrip* strip() const { return strip_; }

    // Gives the card its group without filling it: the card keeps what it shows until fill.
    void bind(PreviewGroup group, bool firstTwoOnly) {
        if (group.id() != groupID_) {
            groupID_ = group.id();
            setProperty("group-id", QString::fromStdString(groupID_));
        }
        strip_->reserve(thumbnailCount(group, firstTwoOnly));
        firstTwoOnly_ = firstTwoOnly;
        waiting_ = std::move(group);
    }

    void fill(const Localizer& tr, const PresentationMap& presentations, const SystemFormatter& formatter) {
        if (!waiting_) return;
        const PreviewGroup group = std::move(*waiting_);
        waiting_.reset();
        refresh(tr, group, firstTwoOnly_, presentations, formatter);
    }

    void refresh(const Localizer& tr, const PreviewGroup& group, bool firstTwoOnly, const PresentationMap& presentations,
                 const SystemFormatter& formatter) {
        waiting_.reset();
        if (group.id() != groupID_) {
            groupID_ = group.id();
            setProperty("group-id", QString::fromStdString(groupID_));
        }
        updateText(title_, tr(L::compose("{0} matching resources",
                                         {L::decimal(static_cast<std::int64_t>(group.members.size()))})));
        updateText(tag_, tr("Keep both"));
        updateText(note_, tr("Review metadata and resource evidence before saving."));
        strip_->refresh(tr, group.members, thumbnailCount(group, firstTwoOnly), presentations, formatter);
        updateButton(open_, tr("Review group"));
    }

private:
    static std::size_t thumbnailCount(const PreviewGroup& group, bool firstTwoOnly) {
        return firstTwoOnly ? std::min<std::size_t>(group.members.size(), 2) : group.members.size();
    }

    std::shared_ptr<ReviewModel> model_;
    std::string groupID_;
    std::optional<PreviewGroup> waiting_;  // the group to show once the card comes near the viewport
    bool firstTwoOnly_ = false;
    QLabel* title_;
    QLabel* tag_;
    QLabel* note_;
    ThumbnailStrip* strip_;
    QPushButton* open_;
};

ResultsOverview::ResultsOverview(std::shared_ptr<ReviewModel> model, ReviewContext context,
                                 std::shared_ptr<const SystemFormatter> formatter, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), context_(context), formatter_(std::move(formatter)) {
    setObjectName("results-overview");
    const QColor primary = color(SemanticColor::primaryText);
    const QColor secondary = color(SemanticColor::secondaryText);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);

    title_ = wrappingLabel(textFont(TextStyle::title2), primary, this);
    title_->setObjectName("results-title");
    column->addWidget(title_);

    preparing_ = new QWidget(this);
    preparing_->setObjectName("preparing-results");
    auto* preparingRow = new QHBoxLayout(preparing_);
    preparingRow->setContentsMargins(0, 0, 0, 0);
    preparingRow->setSpacing(8);
    // How far the preparation is, in thousandths.
    preparingBar_ = new QProgressBar(preparing_);
    preparingBar_->setObjectName("preparing-results-progress");
    preparingBar_->setRange(0, 1000);
    preparingBar_->setTextVisible(false);
    preparingBar_->setFixedSize(60, 6);
    preparingText_ = wrappingLabel(textFont(13), secondary, preparing_);
    preparingText_->setObjectName("preparing-results-text");
    preparingRow->addWidget(preparingBar_, 0, Qt::AlignVCenter);
    preparingRow->addWidget(preparingText_, 1);
    column->addWidget(preparing_);

    tiles_ = new QWidget(this);
    tiles_->setObjectName("summary-tiles");
    auto* tileRow = new QHBoxLayout(tiles_);
    tileRow->setContentsMargins(0, 0, 0, 0);
    tileRow->setSpacing(12);
    for (const char* name : {"resources-checked", "assets-checked", "exact-resource-groups", "similar-moment-groups"}) {
        auto* tile = new PanelCard(PanelCard::Look{.spacing = 8}, tiles_);
        tile->setObjectName(name);
        // Equal widths: the row alone decides each tile's width.
        tile->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Minimum);
        QLabel* value = plainLabel(textFont(28, QFont::DemiBold), color(SemanticColor::accent), tile);
        value->setObjectName("summary-tile-value");
        QLabel* label = wrappingLabel(textFont(12), secondary, tile);
        label->setObjectName("summary-tile-label");
        // Kept at the top by a stretch, not by the layout's alignment: an aligned layout takes its size hint's
        // height, which counts a label on one line, and squeezes a label that wraps in a narrower window.
        tile->content()->setAlignment(Qt::Alignment());
        tile->content()->addWidget(value);
        tile->content()->addWidget(label);
        tile->content()->addStretch(1);
        tileValues_.push_back(value);
        tileLabels_.push_back(label);
        tileRow->addWidget(tile, 1);
    }
    column->addWidget(tiles_);

    matchScope_ = wrappingLabel(textFont(13), secondary, this);
    matchScope_->setObjectName("match-scope-note");
    column->addWidget(matchScope_);

    counts_ = wrappingLabel(textFont(TextStyle::body), primary, this);
    counts_->setObjectName("decision-index-counts");
    column->addWidget(counts_);

    filter_ = new QWidget(this);
    filter_->setObjectName("decision-index-filter");
    auto* filterRow = new QHBoxLayout(filter_);
    filterRow->setContentsMargins(0, 0, 0, 0);
    filterRow->setSpacing(10);
    filterTitle_ = plainLabel(textFont(TextStyle::body), primary, filter_);
    filterTitle_->setObjectName("decision-index-filter-title");
    filterRow->addWidget(filterTitle_);
    auto* segments = new QHBoxLayout;
    segments->setSpacing(0);
    filterButtons_ = new QButtonGroup(filter_);
    filterButtons_->setExclusive(true);
    const QColor accent = color(SemanticColor::accent);
    const QColor background = color(SemanticColor::background);
    for (int i = 0; i < static_cast<int>(std::size(kAllResultDecisionFilters)); ++i) {
        auto* segment = new QPushButton(filter_);
        segment->setObjectName("decision-index-filter-option");
        segment->setProperty("filter", QString::fromUtf8(resultDecisionFilterName(kAllResultDecisionFilters[i]).data()));
        segment->setCheckable(true);
        // Every state draws the same border, so the chosen segment keeps the others' size.
        segment->setStyleSheet(
            QString("QPushButton { padding: 4px 12px; border: 1px solid %3; background: %4; color: %5; }"
                    "QPushButton:checked { background: %1; color: %2; border-color: %1; }")
                .arg(accent.name(), background.name(), QColor(255, 255, 255, 46).name(QColor::HexArgb),
                     color(SemanticColor::panel).name(), color(SemanticColor::primaryText).name()));
        filterButtons_->addButton(segment, i);
        segments->addWidget(segment);
    }
    QObject::connect(filterButtons_, &QButtonGroup::idClicked, this, [this](int id) {
        model_->setDecisionFilter(kAllResultDecisionFilters[id]);
        // A refused choice changes nothing in the model, so the picker goes back to the model's filter.
        showFilter();
    });
    filterRow->addLayout(segments);
    filterRow->addStretch(1);
    column->addWidget(filter_);

    restoredNote_ = wrappingLabel(textFont(12), secondary, this);
    restoredNote_->setObjectName("restored-result-note");
    column->addWidget(restoredNote_);
    noMatches_ = wrappingLabel(textFont(TextStyle::body), secondary, this);
    noMatches_->setObjectName("no-matching-groups");
    column->addWidget(noMatches_);

    empty_ = new PanelCard(PanelCard::Look{.spacing = 12}, this);
    empty_->setObjectName("results-empty-state");
    empty_->content()->setAlignment(Qt::AlignTop);
    auto* emptyHeader = new QHBoxLayout;
    emptyHeader->setSpacing(8);
    emptyHeader->addWidget(new SymbolView("checkmark.circle", primary, 18, empty_), 0, Qt::AlignTop);
    emptyTitle_ = wrappingLabel(textFont(TextStyle::headline), primary, empty_);
    emptyTitle_->setObjectName("results-empty-title");
    emptyHeader->addWidget(emptyTitle_, 1);
    empty_->content()->addLayout(emptyHeader);
    emptyText_ = wrappingLabel(textFont(TextStyle::body), secondary, empty_);
    emptyText_->setObjectName("results-empty-text");
    empty_->content()->addWidget(emptyText_);
    emptyAction_ = new QPushButton(empty_);
    emptyAction_->setObjectName("results-empty-action");
    QObject::connect(emptyAction_, &QPushButton::clicked, this, [this] { model_->navigate(ReviewRoute::scan()); });
    empty_->content()->addWidget(emptyAction_, 0, Qt::AlignLeft);
    column->addWidget(empty_);

    pager_ = new QWidget(this);
    pager_->setObjectName("group-pager");
    auto* pagerRow = new QHBoxLayout(pager_);
    pagerRow->setContentsMargins(0, 0, 0, 0);
    previous_ = new QPushButton(pager_);
    previous_->setObjectName("previous-groups");
    pageText_ = plainLabel(textFont(TextStyle::body), primary, pager_);
    pageText_->setObjectName("group-page");
    next_ = new QPushButton(pager_);
    next_->setObjectName("next-groups");
    QObject::connect(previous_, &QPushButton::clicked, this, [this] { model_->showResultPage(model_->resultPage() - 1); });
    QObject::connect(next_, &QPushButton::clicked, this, [this] { model_->showResultPage(model_->resultPage() + 1); });
    pagerRow->addWidget(previous_);
    pagerRow->addWidget(pageText_);
    pagerRow->addWidget(next_);
    pagerRow->addStretch(1);
    column->addWidget(pager_);

    cardsBox_ = new QWidget(this);
    cardsBox_->setObjectName("group-cards");
    auto* cards = new QVBoxLayout(cardsBox_);
    cards->setContentsMargins(0, 0, 0, 0);
    cards->setSpacing(kCardSpacing);
    column->addWidget(cardsBox_);
    // The column's spacing between the box and this space is the cards' own.
    restSpace_ = new QWidget(this);
    restSpace_->setObjectName("group-cards-rest");
    restSpace_->hide();
    column->addWidget(restSpace_);
    // A card's place is known only once the box is laid out again.
    cardsBox_->installEventFilter(this);
    QTimer::singleShot(0, this, [this] { buildSpareCard(); });
}

void ResultsOverview::buildSpareCard() {
    if (cards_.size() >= static_cast<std::size_t>(ReviewModel::kGroupsPerPage)) return;
    auto* card = new GroupCard(model_, thumbnails_, cardsBox_);
    card->hide();
    card->strip()->prepare(kSpareCardThumbnails);
    card->ensurePolished();
    cards_.push_back(card);
    QTimer::singleShot(0, this, [this] { buildSpareCard(); });
}

bool ResultsOverview::eventFilter(QObject* watched, QEvent* event) {
    // The filter sees a layout request before the layout handles it, so the fill comes after the new places.
    // The box also moves once the column above it is laid out after the box's own layout (a list shortened
    // by a filter): a fill judged at the box's old place would miss a card now in view, and nothing else
    // would fill it.
    if (watched == cardsBox_ && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize ||
                                  event->type() == QEvent::Move)) {
        scheduleFill();
    }
    return QWidget::eventFilter(watched, event);
}

QRect ResultsOverview::nearArea(bool margin) {
    // Hidden cards have no places yet; they are judged once shown and laid out.
    if (!cardsBox_->isVisible()) return {};
    for (QWidget* ancestor = parentWidget(); ancestor; ancestor = ancestor->parentWidget()) {
        auto* scroll = qobject_cast<QScrollArea*>(ancestor);
        if (!scroll || !scroll->widget() || !scroll->widget()->isAncestorOf(cardsBox_)) continue;
        if (!scrolling_) {
            scrolling_ = scroll->verticalScrollBar();
            QObject::connect(scrolling_, &QScrollBar::valueChanged, this, [this] { fillNear(); });
        }
        // From the scroll position, which the scroller's own move of its content may not have reached yet.
        const int boxTop = cardsBox_->mapTo(scroll->widget(), QPoint(0, 0)).y();
        const QRect seen(0, scrolling_->value() - boxTop, cardsBox_->width(), scroll->viewport()->height());
        // A viewport's height above and below, so a short scroll finds its cards filled.
        return margin ? seen.adjusted(0, -seen.height(), 0, seen.height()) : seen;
    }
    return {QPoint(-QWIDGETSIZE_MAX, -QWIDGETSIZE_MAX), QPoint(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX)};
}

void ResultsOverview::scheduleFill() {
    if (fillScheduled_) return;
    fillScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        fillScheduled_ = false;
        placesKnown_ = true;
        fillNear();
    });
}

void ResultsOverview::fillNear() {
    if (!tr_ || !placesKnown_) return;
    const QRect near = nearArea();
    for (GroupCard* card : cards_) {
        if (card->waiting() && card->geometry().intersects(near)) {
            card->fill(*tr_, model_->presentations(), *formatter_);
        }
    }
    sizeRest();
    // The space of the groups without a card, in the cards box's coordinates as the near area is: once it
    // begins above the near area's end (the list may have been scrolled past it), more groups get cards.
    const int restTop = restSpace_->y() - cardsBox_->y();
    if (!restSpace_->isHidden() && near.isValid() && restTop <= near.bottom()) extendCards();
}

void ResultsOverview::extendCards() {
    auto* layout = static_cast<QVBoxLayout*>(cardsBox_->layout());
    const std::size_t end = std::min(rest_.size(), restStart_ + kEagerCards);
    for (; restStart_ < end; ++restStart_) {
        GroupCard* card = nullptr;
        if (shownCards_ < cards_.size()) {
            card = cards_[shownCards_];  // a spare
        } else {
            card = new GroupCard(model_, thumbnails_, cardsBox_);
            cards_.push_back(card);
        }
        layout->removeWidget(card);
        layout->insertWidget(static_cast<int>(shownCards_), card);
        // Filled once the layout has placed it near the viewport.
        card->bind(std::move(rest_[restStart_]), firstTwoOnly_);
        updateShown(card, true);
        ++shownCards_;
        ++cardLimit_;
    }
    placesKnown_ = false;
    sizeRest();
}

void ResultsOverview::sizeRest() {
    const std::size_t waiting = rest_.size() - restStart_;
    updateShown(restSpace_, waiting > 0);
    if (waiting == 0) return;
    // The filled cards' own heights once they are placed; a guess before.
    std::int64_t measured = 0;
    std::int64_t filled = 0;
    for (std::size_t i = 0; placesKnown_ && i < shownCards_; ++i) {
        if (cards_[i]->waiting()) continue;
        measured += cards_[i]->height();
        ++filled;
    }
    const std::int64_t perCard = (filled > 0 ? measured / filled : kEstimatedCardHeight) + kCardSpacing;
    const std::int64_t height = perCard * static_cast<std::int64_t>(waiting) - kCardSpacing;
    restSpace_->setFixedHeight(static_cast<int>(std::clamp<std::int64_t>(height, 0, QWIDGETSIZE_MAX)));
}

ResultsOverview::~ResultsOverview() = default;

void ResultsOverview::refresh(const Localizer& tr) {
    const ReviewModel& model = *model_;
    updateText(title_, tr("Review results"));
    updateShown(preparing_, model.resultPreparationInProgress());
    setFraction(preparingBar_, model.resultPreparationProgress());
    const QString preparing = tr("Preparing review results… Decisions can be saved when this finishes.");
    updateText(preparingText_, preparing);
    updateAccessibleName(preparing_, preparing);

    const PreviewReport* report = model.report() ? &*model.report() : nullptr;
    if (report) {
        refreshReport(tr, *report);
        return;
    }
    for (QWidget* row : std::initializer_list<QWidget*>{tiles_, matchScope_, counts_, filter_, restoredNote_, noMatches_,
                                                        empty_, pager_, cardsBox_, restSpace_}) {
        updateShown(row, false);
    }
}

void ResultsOverview::refreshReport(const Localizer& tr, const PreviewReport& report) {
    const ReviewModel& model = *model_;
    updateShown(tiles_, true);
    const std::int64_t similar = report.similarGroups ? static_cast<std::int64_t>(report.similarGroups->size()) : 0;
    const std::int64_t values[] = {report.resourceCount, report.assetCount,
                                   static_cast<std::int64_t>(report.exactResourceGroups.size()), similar};
    const std::string_view labels[] = {"Resources checked", "Assets checked", "Exact resource groups",
                                       "Similar Moment groups"};
    for (std::size_t i = 0; i < tileValues_.size(); ++i) {
        updateText(tileValues_[i], QString::fromStdString(L::decimal(values[i])));
        updateText(tileLabels_[i], tr(labels[i]));
    }

    updateShown(matchScope_, true);
    updateText(matchScope_, tr("Match scope: original resource bytes · Complete asset duplicates unverified"));

    const bool index = model.decisionIndexAvailable();
    const auto groupCount = static_cast<std::int64_t>(report.groupCount());
    updateShown(counts_, index);
    updateShown(filter_, index);
    updateShown(restoredNote_, index && model.restoredResult());
    updateShown(noMatches_, index && model.visibleGroupCount() == 0 && groupCount >= 1);
    if (index) {
        updateText(counts_,
                   tr(L::compose("Decision index: {0} decided · {1} not decided",
                                 {L::decimal(model.decidedGroupCount()), L::decimal(model.undecidedGroupCount())})));
        const QString title = tr("Show groups");
        updateText(filterTitle_, title);
        updateAccessibleName(filter_, title);
        for (int i = 0; i < static_cast<int>(std::size(kAllResultDecisionFilters)); ++i) {
            updateButton(filterButtons_->button(i), tr(resultDecisionFilterTitle(kAllResultDecisionFilters[i])));
        }
        showFilter();
        updateText(restoredNote_, tr("Saved local choices only. Current Photos data is unverified; editing requires a "
                                     "fresh scan."));
        updateText(noMatches_, tr("No groups match this decision filter."));
    }

    const bool empty = groupCount == 0;
    updateShown(empty_, empty);
    if (empty) {
        updateText(emptyTitle_, tr(emptyTitle(report, context_)));
        updateText(emptyText_, tr(emptyText(report, context_)));
        updateButton(emptyAction_, tr(emptyAction(context_)));
    }

    const std::int64_t pages = model.resultPageCount();
    const std::int64_t page = model.resultPage();
    updateShown(pager_, pages >= 2);
    if (pages >= 2) {
        updateButton(previous_, tr("Previous groups"));
        updateButton(next_, tr("Next groups"));
        updateText(pageText_, tr(L::compose("Group page {0} of {1}", {L::decimal(page + 1), L::decimal(pages)})));
        updateEnabled(previous_, page > 0);
        updateEnabled(next_, page + 1 < pages);
    }

    updateShown(cardsBox_, true);
    refreshCards(tr);
}

void ResultsOverview::showFilter() {
    const auto chosen =
        std::find(std::begin(kAllResultDecisionFilters), std::end(kAllResultDecisionFilters), model_->decisionFilter());
    QAbstractButton* button = filterButtons_->button(static_cast<int>(chosen - std::begin(kAllResultDecisionFilters)));
    if (button && !button->isChecked()) button->setChecked(true);
}

void ResultsOverview::refreshCards(const Localizer& tr) {
    const ReviewModel& model = *model_;
    // Only the current page's groups; a whole-library result never hands over more than one page.
    std::vector<PreviewGroup> groups = model.visibleGroups();
    const bool firstTwoOnly = model.scope() == ReviewScope::photosLibrary;
    firstTwoOnly_ = firstTwoOnly;

    // Cards for the first groups only, as many as the list had before or a window's worth; the others
    // wait below them.
    cardLimit_ = std::min(groups.size(), std::max(kEagerCards, cardLimit_));
    rest_.assign(std::make_move_iterator(groups.begin() + static_cast<std::ptrdiff_t>(cardLimit_)),
                 std::make_move_iterator(groups.end()));
    restStart_ = 0;
    groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(cardLimit_), groups.end());

    // A group keeps its card; the groups new to the page take the cards of groups that left it.
    std::unordered_map<std::string_view, std::size_t> cardOf;
    for (std::size_t i = 0; i < cards_.size(); ++i) cardOf.emplace(cards_[i]->groupID(), i);
    std::vector<GroupCard*> ordered(groups.size(), nullptr);
    std::vector<bool> taken(cards_.size(), false);
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const auto found = cardOf.find(groups[g].id());
        if (found != cardOf.end() && !taken[found->second]) {
            taken[found->second] = true;
            ordered[g] = cards_[found->second];
        }
    }
    std::size_t spare = 0;
    auto* layout = static_cast<QVBoxLayout*>(cardsBox_->layout());
    for (GroupCard*& card : ordered) {
        if (card) continue;
        while (spare < cards_.size() && taken[spare]) ++spare;
        if (spare < cards_.size()) {
            taken[spare] = true;
            card = cards_[spare];
        } else {
            card = new GroupCard(model_, thumbnails_, cardsBox_);
        }
    }
    std::vector<GroupCard*> unused;
    for (std::size_t i = 0; i < cards_.size(); ++i) {
        if (!taken[i]) unused.push_back(cards_[i]);
    }

    // Only the cards in the viewport are filled now (the first ones while no card has its place yet); the
    // others keep their group and are filled on a later turn when near the viewport, so a refresh costs
    // what is seen. A card that changed places is judged after the layout that places it.
    tr_ = tr;
    const bool known = placesKnown_;
    const QRect seen = known ? nearArea(false) : QRect();
    const PresentationMap& presentations = model.presentations();
    for (std::size_t g = 0; g < groups.size(); ++g) {
        GroupCard* card = ordered[g];
        const bool placed = layout->indexOf(card) == static_cast<int>(g) && !card->isHidden();
        if (!placed) {
            layout->removeWidget(card);
            layout->insertWidget(static_cast<int>(g), card);
            placesKnown_ = false;
        }
        if ((!known && g < kEagerCards) || (placed && card->geometry().intersects(seen))) {
            card->refresh(tr, groups[g], firstTwoOnly, presentations, *formatter_);
        } else {
            card->bind(std::move(groups[g]), firstTwoOnly);
        }
        updateShown(card, true);
    }
    for (std::size_t i = 0; i < unused.size(); ++i) {
        if (!unused[i]->isHidden()) placesKnown_ = false;
        if (i < kSpareOverviewCards) {
            updateShown(unused[i], false);
        } else {
            layout->removeWidget(unused[i]);
            delete unused[i];
        }
    }
    unused.resize(std::min(unused.size(), kSpareOverviewCards));
    shownCards_ = ordered.size();
    cards_ = std::move(ordered);
    cards_.insert(cards_.end(), unused.begin(), unused.end());
    sizeRest();
    // The cards near the viewport but out of sight, on the next turn.
    if (placesKnown_) scheduleFill();
}

}  // namespace lumasift::screens
