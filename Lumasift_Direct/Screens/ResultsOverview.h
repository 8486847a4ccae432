#pragma once
// The results overview (what the window shows on the results route): the title, the preparing line, the
// summary tiles, the decision index counts with the filter, the group pager and one card per group of the
// model's current results page, each with member thumbnails and a button that opens the group.
//
// The overview keeps no review state: each refresh reads the model's paged accessors (never the whole
// list of groups) and writes only what differs. Group cards are keyed by group id: a card stays with its
// group across refreshes, and a card whose group left the page is hidden and given to the next group that
// needs one, so a page change builds no widgets once the first page is built. A card's thumbnails follow
// its group's member order and take their images from one cache keyed by member key, so a presentation is
// decoded and scaled once, not on every refresh or page change. Only the cards near the scroll viewport are
// filled by a refresh; the others keep their group and are filled when scrolling or layout brings them
// near it. An unpaged list of hundreds of groups gets cards for its first groups only: the rest stand as
// one empty space of about their height below the cards, and are given cards a few at a time as that
// space comes near the viewport, so opening the list and every refresh cost about a window's worth of
// cards, not one per group. A page of cards is built while the application is idle, so the first results
// fill cards instead of building them.
//
// Thread rules: main thread only.
#include <memory>
#include <optional>
#include <vector>

#include <QWidget>

#include "Lumasift_Direct/Screens/ReviewContext.h"
#include "Lumasift_Direct/Screens/ThumbnailCache.h"
#include "Lumasift_Direct/Screens/Widgets.h"
#include "StoreCore/Review/PreviewReport.h"

class QButtonGroup;
class QLabel;
class QPushButton;
class QScrollBar;

namespace lumasift {
class ReviewModel;
class SystemFormatter;
}  // namespace lumasift

namespace lumasift::screens {

class GroupCard;
class ThumbnailStrip;

class ResultsOverview final : public QWidget {
public:
    ResultsOverview(std::shared_ptr<ReviewModel> model, ReviewContext context,
                    std::shared_ptr<const SystemFormatter> formatter, QWidget* parent = nullptr);
    ~ResultsOverview() override;
    void refresh(const Localizer& tr);

    ThumbnailCache& thumbnails() { return thumbnails_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The part of the cards box within a viewport's height of the scroll viewport, or without the margin
    // the part in it (all of it outside a scroller, none while hidden).
    QRect nearArea(bool margin = true);
    void scheduleFill();
    // Builds one hidden card per turn while fewer than a page of them exist.
    void buildSpareCard();
    void fillNear();
    void refreshReport(const Localizer& tr, const PreviewReport& report);
    void refreshCards(const Localizer& tr);
    // Gives cards to the next few groups without one, below the last card.
    void extendCards();
    // Sizes the space that stands for the groups without a card.
    void sizeRest();
    void showFilter();

    std::shared_ptr<ReviewModel> model_;
    ReviewContext context_;
    std::shared_ptr<const SystemFormatter> formatter_;
    ThumbnailCache thumbnails_;

    QLabel* title_;
    QWidget* preparing_;
    QProgressBar* preparingBar_;
    QLabel* preparingText_;
    QWidget* tiles_;
    std::vector<QLabel*> tileValues_;
    std::vector<QLabel*> tileLabels_;
    QLabel* matchScope_;
    QLabel* counts_;
    QWidget* filter_;
    QLabel* filterTitle_;
    QButtonGroup* filterButtons_;
    QLabel* restoredNote_;
    QLabel* noMatches_;
    PanelCard* empty_;
    QLabel* emptyTitle_;
    QLabel* emptyText_;
    QPushButton* emptyAction_;
    QWidget* pager_;
    QPushButton* previous_;
    QLabel* pageText_;
    QPushButton* next_;
    QWidget* cardsBox_;
    // Every card made so far; the shown ones come first, in the page's order.
    std::vector<GroupCard*> cards_;
    std::size_t shownCards_ = 0;
    // How many of the list's first groups have a card; grows as the list is scrolled.
    std::size_t cardLimit_ = 0;
    // The groups of the list beyond the cards, in order, and the space that stands for them.
    std::vector<PreviewGroup> rest_;
    std::size_t restStart_ = 0;
    bool firstTwoOnly_ = false;
    QWidget* restSpace_;
    std::optional<Localizer> tr_;  // the last refresh's, for the cards filled after it
    QScrollBar* scrolling_ = nullptr;
    bool fillScheduled_ = false;
    // Whether the cards stand where the layout put them: false from a change of cards until the layout ran.
    bool placesKnown_ = false;
};

}  // namespace lumasift::screens
