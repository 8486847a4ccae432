#pragma once
// The group detail: the screen of a group route. It explains what the protection review found, pages the
// members, opens the full-image comparison, compares the metadata of the visible members, shows a card per
// visible member, asks for a reason when the suggested keeper goes to the review album, and holds the
// local decision card and the member selection block in two slots of their own.
//
// Keeps no review state: each refresh reads the group, its advice and the model and writes only what
// differs. Member cards are keyed by member key and reused across refreshes; the comparison disclosure
// keeps its open state, and the comparison is only filled while it is open. A refresh lays out a few cards
// at a time, in order: the members still without a card get theirs, and cards whose rows change (their
// presentations arrived) show them, on the following turns of the event loop, so opening a group lays
// out the top of the page first. A page of spare cards is built while
// the application is idle, so opening a group fills cards instead of building them.
// Thread rules: main thread only.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QWidget>

#include "Lumasift_Direct/Screens/Widgets.h"
#include "StoreCore/Review/PreviewReport.h"
#include "StoreCore/Review/ProtectionReview.h"

class QComboBox;
class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace lumasift {
class ReviewModel;
class SystemFormatter;
}  // namespace lumasift

namespace lumasift::screens {

class DecisionCard;
class MemberCard;
class MetadataComparison;
class SelectionBlock;
class SymbolView;

class GroupDetail final : public QWidget {
public:
    // compare: opens the full-image comparison of the group (the window's sheet).
    GroupDetail(std::shared_ptr<ReviewModel> model, std::shared_ptr<const SystemFormatter> formatter,
                std::function<void(const PreviewGroup&)> compare, QWidget* parent = nullptr);
    ~GroupDetail() override;

    void refresh(const Localizer& tr, const PreviewGroup& group, const ProtectionReviewAdvice& advice);
    // Gives every member of the shown page its card now instead of over the next turns (renders and tests).
    void fillAllCards();

    // Where the local decision card and the member selection block go; the selection block's slot is shown
    // only while its condition holds.
    QWidget* decisionCardSlot() const { return decisionSlot_; }
    QWidget* selectionBlockSlot() const { return selectionSlot_; }

private:
    void refreshComparison();
    // Gives cards to the members without one and refreshes the cards whose rows change, at most `limit` of
    // them in order, and every other card; true when nothing was left for a later turn.
    bool refreshMemberCards(const Localizer& tr, const PreviewGroup& group, const std::vector<PreviewMember>& members,
                            std::size_t limit);
    // The next turn's cards for the members the last refresh left without one.
    void scheduleMoreCards();
    // Builds one spare card per turn while fewer than a page of them exist.
    void buildSpareCard();
    // The group the screen shows, found in the model's report by its id; null when it is gone.
    const PreviewGroup* shownGroup() const;

    std::shared_ptr<ReviewModel> model_;
    std::shared_ptr<const SystemFormatter> formatter_;
    std::function<void(const PreviewGroup&)> compare_;
    std::string groupID_;
    std::optional<Localizer> tr_;

    QPushButton* back_;
    QLabel* title_;
    QLabel* adviceTitle_;
    SymbolView* adviceSymbol_;
    QLabel* adviceText_;
    QLabel* differences_;
    QLabel* matchLine_;
    QWidget* pager_;
    QPushButton* previous_;
    QLabel* pageText_;
    QPushButton* next_;
    QPushButton* compareImages_;
    QLabel* unavailable_;
    QToolButton* comparisonToggle_;
    MetadataComparison* comparison_;
    QWidget* cardsBox_;
    QVBoxLayout* cards_;
    std::map<std::string, MemberCard*> cardsByKey_;
    std::vector<MemberCard*> spareCards_;
    // The group and page whose members still wait for a card; none when every member has one.
    std::optional<std::pair<PreviewGroup, std::vector<PreviewMember>>> waitingCards_;
    bool moreCardsScheduled_ = false;
    QLabel* keeper_;
    QLabel* titleWarning_;
    QLabel* ignored_;
    QLabel* draftStatus_;
    QWidget* reasonBox_;
    QLabel* reasonTitle_;
    QComboBox* reasonPicker_;
    QWidget* decisionSlot_;
    QWidget* selectionSlot_;
    DecisionCard* decisionCard_;
    SelectionBlock* selectionBlock_;
};

}  // namespace lumasift::screens
