/*
 * Shows one group as a single column: protection advice, pager, member cards, keeper lines and the
 * two decision panels. The constructor builds the widgets, refresh fills them from the model, and
 * the click handlers find the group again by its stored id. Member cards are spread over turns of
 * the event loop: refreshMemberCards does a limited share, scheduleMoreCards carries on while some
 * wait, and fillAllCards finishes them at once. Cards are reused by passing between the map of
 * shown members, the free list of one pass and the spares.
 */
#include "Lumasift_Direct/Screens/GroupDetail.h"

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>
#include <set>
#include <vector>

#include "Lumasift_Direct/Screens/DecisionPanels.h"
#include "Lumasift_Direct/Screens/FieldLabels.h"
#include "Lumasift_Direct/Screens/MemberCards.h"
#include "Lumasift_Direct/Screens/Symbols.h"
#include "Lumasift_Direct/Screens/Theme.h"
#include "StoreCore/Localization/ReviewLocalization.h"
#include "StoreCore/ReviewModel/ReviewModel.h"

namespace lumasift::screens {

namespace {

using L = ReviewLocalization;

// One member page.
constexpr std::size_t kSpareCards = 16;
// Members given a card in one turn of the event loop: about a window's height of cards, so the first turn
// of an opened group shows its top and every turn lays out a few cards only.
constexpr std::size_t kCardsPerTurn = 4;

constexpr std::string_view kVerifiedDraftText =
    "Verified resource content supports a draft. Review and save explicitly; no automatic Photos changes.";

// A panel gets a slot of its own so that the slot can be hidden as a whole; the outer column then
// gives it neither room nor spacing.
QWidget* slotBox(const char* name, QWidget* parent) {
    auto* box = new QWidget(parent);
    box->setObjectName(name);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);
    return box;
}

// The order of the tests ranks the cases: an available draft wins even if some fields are unknown,
// and the last title is left for advice with neither a draft nor unknown fields.
std::string_view adviceTitle(const ProtectionReviewAdvice& advice) {
    if (advice.automaticDraftAvailable) return "Safe draft available";
    if (!advice.unknownFields.empty()) return "Keep both · Metadata incomplete";
    return "Review protections and keeper";
}

std::string_view adviceExplanation(const ProtectionReviewAdvice& advice) {
    if (advice.automaticDraftAvailable) return kVerifiedDraftText;
    // Among the unknown fields just "title" changes the wording. With "title" unknown the text
    // names photo titles and companion resources; with other fields unknown, or none, it names the
    // companion resources alone.
    if (std::find(advice.unknownFields.begin(), advice.unknownFields.end(), "title") != advice.unknownFields.end()) {
        return "No keeper is selected automatically. Photo titles and companion resources are not verified; check "
               "them before any removal decision.";
    }
    return "No keeper is selected automatically. Companion resources are not verified; check them before any removal "
           "decision.";
}

std::string_view draftStatus(const ProtectionReviewAdvice& advice) {
    if (advice.automaticDraftAvailable) return kVerifiedDraftText;
    // Tested before the general line, so when a draft is missing and verification is also
    // required, the status gives the missing verification as the reason.
    if (advice.requiresCompleteAssetVerification)
        return "Auto draft unavailable: complete Photos assets are not verified.";
    return "Auto draft stopped by metadata, protection rules or Manual mode.";
}

// The 1-based position of the suggested keeper in the whole group; 1 when no member matches.
std::int64_t keeperPosition(const PreviewGroup& group, const std::string& keeper) {
    for (std::size_t i = 0; i < group.members.size(); ++i) {
        if (group.members[i].id() == keeper) return static_cast<std::int64_t>(i + 1);
    }
    return 1;
}

}  // namespace

// The order of the addWidget calls on the column is the order on screen. Most texts stay empty
// until the first refresh, which brings the localizer. The parameters are moved into the members
// by the initialiser list, so the body must use model_ and formatter_, not the emptied arguments.
GroupDetail::GroupDetail(std::shared_ptr<ReviewModel> model, std::shared_ptr<const SystemFormatter> formatter,
                         std::function<void(const PreviewGroup&)> compare, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), formatter_(std::move(formatter)), compare_(std::move(compare)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);
    const QColor primary = color(SemanticColor::primaryText);
    const QColor secondary = color(SemanticColor::secondaryText);
    const QColor warning = color(SemanticColor::warning);

    back_ = new QPushButton(this);
    back_->setObjectName("back-results");
    back_->setIcon(symbolIcon("chevron.left", color(SemanticColor::accent), 14));
    back_->setProperty(kSymbolProperty, "chevron.left");
    QObject::connect(back_, &QPushButton::clicked, this, [this] { model_->navigate(ReviewRoute::results()); });
    column->addWidget(back_, 0, Qt::AlignLeft);

    title_ = wrappingLabel(
        [] {
            QFont font = textFont(TextStyle::title2);
            font.setBold(true);
            return font;
        }(),
        primary, this);
    title_->setObjectName("group-title");
    column->addWidget(title_);

    auto* advice = new PanelCard(PanelCard::Look{.spacing = 10}, this);
    advice->setObjectName("protection-advice-header");
    auto* adviceRow = new QHBoxLayout;
    adviceRow->setSpacing(8);
    adviceSymbol_ = new SymbolView("exclamationmark.shield", warning, 18, advice);
    adviceTitle_ = wrappingLabel(textFont(TextStyle::headline), warning, advice);
    adviceTitle_->setObjectName("protection-advice-title");
    adviceRow->addWidget(adviceSymbol_, 0, Qt::AlignTop);
    adviceRow->addWidget(adviceTitle_, 1);
    advice->content()->addLayout(adviceRow);
    adviceText_ = wrappingLabel(textFont(TextStyle::body), secondary, advice);
    adviceText_->setObjectName("protection-advice-text");
    differences_ = wrappingLabel(textFont(13), primary, advice);
    differences_->setObjectName("protected-differences");
    matchLine_ = wrappingLabel(textFont(13), primary, advice);
    matchLine_->setObjectName("match-basis");
    advice->content()->addWidget(adviceText_);
    advice->content()->addWidget(differences_);
    advice->content()->addWidget(matchLine_);
    column->addWidget(advice);

    pager_ = new QWidget(this);
    pager_->setObjectName("member-pager");
    auto* pagerRow = new QHBoxLayout(pager_);
    pagerRow->setContentsMargins(0, 0, 0, 0);
    previous_ = new QPushButton(pager_);
    previous_->setObjectName("previous-members");
    pageText_ = new QLabel(pager_);
    pageText_->setObjectName("member-page");
    next_ = new QPushButton(pager_);
    next_->setObjectName("next-members");
    // The page moves from the page the model shows now, so a click never acts on a stale page.
    QObject::connect(previous_, &QPushButton::clicked, this, [this] {
        // The page number is not checked here: refresh disables this button on page 0 and the next
        // button on the last page. If the group has left the report, the click does nothing.
        if (const PreviewGroup* group = shownGroup()) model_->showMemberPage(model_->memberPage() - 1, *group);
    });
    QObject::connect(next_, &QPushButton::clicked, this, [this] {
        if (const PreviewGroup* group = shownGroup()) model_->showMemberPage(model_->memberPage() + 1, *group);
    });
    pagerRow->addWidget(previous_);
    pagerRow->addWidget(pageText_);
    pagerRow->addWidget(next_);
    pagerRow->addStretch(1);
    column->addWidget(pager_);

    compareImages_ = new QPushButton(this);
    compareImages_->setObjectName("compare-full-images");
    QObject::connect(compareImages_, &QPushButton::clicked, this, [this] {
        if (const PreviewGroup* group = shownGroup()) compare_(*group);
    });
    column->addWidget(compareImages_, 0, Qt::AlignLeft);
    unavailable_ = wrappingLabel(textFont(12), secondary, this);
    unavailable_->setObjectName("full-image-comparison-unavailable");
    column->addWidget(unavailable_);

    comparisonToggle_ = new QToolButton(this);
    comparisonToggle_->setObjectName("compare-visible-members");
    comparisonToggle_->setCheckable(true);
    comparisonToggle_->setChecked(false);
    comparisonToggle_->setArrowType(Qt::RightArrow);
    comparisonToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    comparisonToggle_->setAutoRaise(true);
    comparison_ = new MetadataComparison(formatter_, this);
    comparison_->hide();
    // refresh passes over the table while it is closed, so its contents may be out of date.
    // Opening therefore fills it first and shows it afterwards.
    QObject::connect(comparisonToggle_, &QToolButton::toggled, this, [this](bool open) {
        comparisonToggle_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        if (open) refreshComparison();
        updateShown(comparison_, open);
    });
    column->addWidget(comparisonToggle_, 0, Qt::AlignLeft);
    column->addWidget(comparison_);

    cardsBox_ = new QWidget(this);
    cardsBox_->setObjectName("member-cards");
    cards_ = new QVBoxLayout(cardsBox_);
    cards_->setContentsMargins(0, 0, 0, 0);
    cards_->setSpacing(18);
    column->addWidget(cardsBox_);

    keeper_ = wrappingLabel(textFont(TextStyle::body), primary, this);
    keeper_->setObjectName("suggested-keeper");
    titleWarning_ = wrappingLabel(textFont(12), warning, this);
    titleWarning_->setObjectName("photo-title-warning");
    ignored_ = wrappingLabel(textFont(TextStyle::body), primary, this);
    ignored_->setObjectName("ignored-differences");
    draftStatus_ = wrappingLabel(textFont(12), secondary, this);
    draftStatus_->setObjectName("automatic-draft-status");
    column->addWidget(keeper_);
    column->addWidget(titleWarning_);
    column->addWidget(ignored_);
    column->addWidget(draftStatus_);

    reasonBox_ = new QWidget(this);
    reasonBox_->setObjectName("keeper-override-reason");
    auto* reasonRow = new QHBoxLayout(reasonBox_);
    reasonRow->setContentsMargins(0, 0, 0, 0);
    reasonTitle_ = new QLabel(reasonBox_);
    reasonTitle_->setObjectName("keeper-override-reason-title");
    reasonPicker_ = new QComboBox(reasonBox_);
    reasonPicker_->setObjectName("keeper-override-reason-picker");
    reasonPicker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // Row 0 is the prompt and the reasons follow in array order, so reason i stands in row i + 1.
    // refresh relies on this when it writes the labels and picks the current row, so a row added
    // elsewhere would shift both.
    reasonPicker_->addItem(QString(), QString());
    for (KeeperOverrideReason reason : kAllKeeperOverrideReasons) {
        const std::string_view name = keeperOverrideReasonName(reason);
        reasonPicker_->addItem(QString(), QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
    }
    // Only a choice of the user writes the reason; a refresh that shows the model's reason writes nothing.
    QObject::connect(reasonPicker_, &QComboBox::activated, this, [this](int index) {
        // The reason is read from the row's data, the name stored at construction, because the
        // visible label changes with the language.
        const std::string name = reasonPicker_->itemData(index).toString().toStdString();
        model_->setOverrideReason(groupID_, keeperOverrideReasonFromName(name));
    });
    reasonRow->addWidget(reasonTitle_);
    reasonRow->addWidget(reasonPicker_);
    reasonRow->addStretch(1);
    column->addWidget(reasonBox_);

    decisionSlot_ = slotBox("decision-card-slot", this);
    selectionSlot_ = slotBox("selection-block-slot", this);
    column->addWidget(decisionSlot_);
    column->addWidget(selectionSlot_);
    // The panels are built here even for a group whose selection block will not show; refresh
    // decides later whether that slot is visible.
    decisionCard_ = new DecisionCard(model_, formatter_, decisionSlot_);
    decisionSlot_->layout()->addWidget(decisionCard_);
    selectionBlock_ = new SelectionBlock(model_, formatter_, selectionSlot_);
    selectionSlot_->layout()->addWidget(selectionBlock_);
    // The two panels do not know each other, so this screen joins them: a click on the card's send
    // button moves the block's outcome into the slot the card offers.
    QObject::connect(decisionCard_->sendButton(), &QPushButton::clicked, selectionBlock_,
                     [this] { selectionBlock_->placeOutcomeIn(decisionCard_->sendOutcomeSlot()); });
    // Building spares starts on a later turn of the event loop, so the constructor returns without
    // paying for them. With this screen as the timer's context, nothing runs if it is destroyed
    // first.
    QTimer::singleShot(0, this, [this] { buildSpareCard(); });
}

void GroupDetail::buildSpareCard() {
    // Cards in use count along with the spares: 4 shown and 12 spare make 16 and end the chain.
    // One card is built per turn, so input and painting get their chance in between.
    if (spareCards_.size() + cardsByKey_.size() >= kSpareCards) return;
    auto* card = new MemberCard(model_, formatter_, cardsBox_);
    card->hide();
    // A widget is normally styled when it is first shown. Doing it while the card is hidden takes
    // that cost out of the moment a group opens.
    card->ensurePolished();
    spareCards_.push_back(card);
    QTimer::singleShot(0, this, [this] { buildSpareCard(); });
}

GroupDetail::~GroupDetail() = default;

// Gives null when there is no report or the group is no longer in it. The pointer leads into the
// model's report, so callers use it at once and do not store it.
const PreviewGroup* GroupDetail::shownGroup() const {
    if (!model_->report()) return nullptr;
    const std::optional<std::size_t> index = model_->groupIndex(groupID_);
    return index ? &model_->report()->groupAt(*index) : nullptr;
}

void GroupDetail::refresh(const Localizer& tr, const PreviewGroup& group, const ProtectionReviewAdvice& advice) {
    const ReviewModel& model = *model_;
    // Language and group id are stored before the rest because the click handlers and the later
    // card turns run outside this call and have just these members to go by.
    tr_ = tr;
    groupID_ = group.id();
    if (property("group-id").toString() != QString::fromStdString(groupID_)) {
        setProperty("group-id", QString::fromStdString(groupID_));
    }
    const bool similar = group.matchScope == kSimilarMatchScope;

    updateButton(back_, tr("Back to results"));
    updateText(title_, tr(similar ? "Review Similar Moment" : "Review matching resources"));

    updateText(adviceTitle_, tr(adviceTitle(advice)));
    updateText(adviceText_, tr(adviceExplanation(advice)));
    // An empty list hides the line and leaves its old text in place, which does not matter as the
    // text is written again before the line can reappear with content.
    updateShown(differences_, !advice.protectedDifferences.empty());
    if (!advice.protectedDifferences.empty()) {
        std::string labels;
        for (const std::string& key : advice.protectedDifferences) {
            if (!labels.empty()) labels += ", ";
            labels += tr(metadataFieldLabel(key)).toStdString();
        }
        updateText(differences_, tr(L::compose("Differs between copies: {0}", {labels})));
    }
    updateText(matchLine_, tr(similar ? "Candidate: pHash + capture-time window · Never Auto"
                                      : "Match: original resource bytes only"));

    const std::int64_t page = model.memberPage();
    const std::int64_t pages = model.memberPageCount(group);
    // Pages count from 0 in the model and from 1 on screen. With three pages, page 0 reads as 1 of
    // 3 with the previous button off; page 2 reads as 3 of 3 and the next button is off, because 2
    // + 1 < 3 fails.
    updateShown(pager_, pages >= 2);
    if (pages >= 2) {
        updateButton(previous_, tr("Previous members"));
        updateEnabled(previous_, page > 0);
        updateText(pageText_, tr(L::compose("Member page {0} of {1}", {L::decimal(page + 1), L::decimal(pages)})));
        updateButton(next_, tr("Next members"));
        updateEnabled(next_, page + 1 < pages);
    }

    const std::vector<PreviewMember> members = model.visibleMembers(group);
    updateButton(compareImages_, tr("Compare full images"));
    // Comparing takes two members on the visible page, so a last page with a single member turns
    // the button off. The line below depends on the source alone and stays hidden in that case.
    updateEnabled(compareImages_, model.canCompareFullImages() && members.size() >= 2);
    updateShown(unavailable_, !model.canCompareFullImages());
    updateText(unavailable_, tr("Full-image comparison is unavailable for this source. Saved results contain no images."));

    updateButton(comparisonToggle_, tr("Compare visible members"));
    // A closed table is skipped to save the work; the toggle's handler fills it when it opens.
    if (comparisonToggle_->isChecked()) comparison_->refresh(tr, members, model.presentations());

    // A page that needs more than one turn is left in waitingCards_. Emplacing replaces what an
    // earlier refresh left there, so a timer already pending goes on with the newest page and not
    // the old one; a page finished at once clears it for the same reason.
    if (refreshMemberCards(tr, group, members, kCardsPerTurn)) {
        waitingCards_.reset();
    } else {
        waitingCards_.emplace(group, members);
        scheduleMoreCards();
    }

    updateShown(keeper_, advice.suggestedKeeper.has_value());
    updateShown(titleWarning_, advice.suggestedKeeper.has_value() && !advice.uncheckedFields.empty());
    if (advice.suggestedKeeper) {
        // The number counts through the whole group, so a keeper at index 20 reads as item 21 on
        // whichever page is shown.
        updateText(keeper_, tr(L::compose("Suggested keeper: item {0}",
                                          {L::decimal(keeperPosition(group, *advice.suggestedKeeper))})));
        updateText(titleWarning_, tr("Photo titles aren't checked. Look at them in Photos before deleting."));
    }
    updateShown(ignored_, !advice.ignoredDifferences.empty());
    if (!advice.ignoredDifferences.empty()) {
        std::string keys;
        for (const std::string& key : advice.ignoredDifferences) {
            if (!keys.empty()) keys += ", ";
            keys += key;
        }
        updateText(ignored_, tr(L::compose("Not blocking the configured rule: {0}", {keys})));
    }
    updateText(draftStatus_, tr(draftStatus(advice)));

    // A reason is asked for when the suggested keeper is itself among the members selected for the
    // album, since that selection goes against the suggestion. The tests run from left to right:
    // the suggestion and the map entry must exist before either is dereferenced.
    auto selection = model.selectedAlbumMembers().find(groupID_);
    const bool overriding = advice.suggestedKeeper && selection != model.selectedAlbumMembers().end() &&
                            selection->second.contains(*advice.suggestedKeeper);
    updateShown(reasonBox_, overriding);
    if (overriding) {
        updateText(reasonTitle_, tr("Reason for choosing another keeper"));
        updateAccessibleName(reasonPicker_, tr("Reason for choosing another keeper"));
        const QSignalBlocker quiet(reasonPicker_);
        if (reasonPicker_->itemText(0) != tr("Choose a reason")) reasonPicker_->setItemText(0, tr("Choose a reason"));
        for (std::size_t i = 0; i < std::size(kAllKeeperOverrideReasons); ++i) {
            const QString label = tr(keeperOverrideReasonLabel(kAllKeeperOverrideReasons[i]));
            const int index = static_cast<int>(i + 1);
            if (reasonPicker_->itemText(index) != label) reasonPicker_->setItemText(index, label);
        }
        // Without a stored reason the box returns to row 0. The third reason in the array has
        // index 2 and so selects row 3.
        auto reason = model.overrideReasons().find(groupID_);
        int chosen = 0;
        if (reason != model.overrideReasons().end()) {
            const auto* found =
                std::find(std::begin(kAllKeeperOverrideReasons), std::end(kAllKeeperOverrideReasons), reason->second);
            chosen = static_cast<int>(found - std::begin(kAllKeeperOverrideReasons)) + 1;
        }
        if (reasonPicker_->currentIndex() != chosen) reasonPicker_->setCurrentIndex(chosen);
    }

    // The first member of the whole group, not of the page, decides whether the block can show.
    const bool selectionBlock = SelectionBlock::shownFor(model, group);
    // The decision card is refreshed for any group, the selection block just when it can show.
    // Otherwise its contents stay as they were behind the hidden slot.
    decisionCard_->refresh(tr, group);
    updateShown(selectionSlot_, selectionBlock);
    if (selectionBlock) selectionBlock_->refresh(tr, group);
}

void GroupDetail::refreshComparison() {
    const PreviewGroup* group = shownGroup();
    // Before the first refresh there is no language, and a group may have left the report; in both
    // cases the table keeps what it had.
    if (!group || !tr_) return;
    comparison_->refresh(*tr_, model_->visibleMembers(*group), model_->presentations());
}

void GroupDetail::scheduleMoreCards() {
    // One timer at a time: refresh may ask again while a turn is pending, and a second timer would
    // double the cards laid out per turn.
    if (moreCardsScheduled_) return;
    moreCardsScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the work, or the call at the end of this turn would find the flag still
        // set and the remaining cards would never be scheduled.
        moreCardsScheduled_ = false;
        // A screen hidden meanwhile (its group closed) builds nothing more; a refresh starts again.
        if (!waitingCards_ || !tr_ || isHidden()) {
            waitingCards_.reset();
            return;
        }
        if (refreshMemberCards(*tr_, waitingCards_->first, waitingCards_->second, kCardsPerTurn)) {
            waitingCards_.reset();
        } else {
            scheduleMoreCards();
        }
    });
}

// Finishes the waiting page in one go. With the member count as the limit no card can be put off,
// so nothing is left waiting, and a timer still pending finds waitingCards_ empty and stops.
void GroupDetail::fillAllCards() {
    if (!waitingCards_ || !tr_) return;
    refreshMemberCards(*tr_, waitingCards_->first, waitingCards_->second, waitingCards_->second.size());
    waitingCards_.reset();
}

// Brings the cards in line with the given members and returns whether the page is complete; false
// means the caller must arrange another turn. It works in four steps: release cards of members no
// longer wanted, decide which members get their turn now, place and fill those cards in order,
// then put away what was left over. limit bounds the cards that are new or change their rows, not
// the cards touched.
bool GroupDetail::refreshMemberCards(const Localizer& tr, const PreviewGroup& group,
                                     const std::vector<PreviewMember>& members, std::size_t limit) {
    std::vector<std::string> keys;
    keys.reserve(members.size());
    for (const PreviewMember& member : members) keys.push_back(member.id());
    const std::set<std::string> wanted(keys.begin(), keys.end());
    // Cards of members no longer shown are refilled for the new ones; only what is left over is hidden,
    // and kept for later up to one page of them.
    std::vector<MemberCard*> free;
    for (auto it = cardsByKey_.begin(); it != cardsByKey_.end();) {
        if (wanted.contains(it->first)) {
            ++it;
        } else {
            // A released card is still visible and still in the layout at this point, so refilling
            // it causes neither a show nor a hide.
            free.push_back(it->second);
            it = cardsByKey_.erase(it);
        }
    }
    // The cards laid out anew now, up to the limit, in order: the members without a card get one and the
    // cards whose rows change (presentations arriving reach every card of the page at once) are refreshed;
    // the others wait for the next turn, a waiting card showing what it showed.
    enum class Turn { none, waits, now };
    std::vector<Turn> turns(members.size(), Turn::none);
    std::vector<MemberCardState> states(members.size());
    std::size_t used = 0;
    std::size_t given = 0;
    std::size_t reshaped = 0;
    bool complete = true;
    for (std::size_t i = 0; i < members.size(); ++i) {
        // Worked out once and used both for counting the changing rows and for the refresh below,
        // so the plan and the drawing rest on the same state.
        states[i] = memberCardState(*model_, members[i], group.id());
        auto kept = cardsByKey_.find(keys[i]);
        const std::size_t rows = kept != cardsByKey_.end() ? kept->second->rowsChanging(members[i], states[i]) : 0;
        // A card whose rows stay the same is refreshed whatever the limit, as it does not use up a
        // place. With ten new members and a limit of 4, the first turn gives cards to four; if
        // those then stay unchanged, the next turn reaches four more and the third the last two.
        if (kept != cardsByKey_.end() && rows == 0) {
            turns[i] = Turn::now;
        } else if (used < limit) {
            turns[i] = Turn::now;
            ++used;
            if (kept == cardsByKey_.end()) ++given;
            reshaped += rows;
        } else {
            // A member that already has a card keeps it standing with its old contents, while one
            // without is left out of the column for now. Either way the page is reported as
            // incomplete.
            turns[i] = kept != cardsByKey_.end() ? Turn::waits : Turn::none;
            complete = false;
        }
    }
    // Released cards cover the new members first. With 4 cards given and 6 free, 4 are refilled,
    // none has to be shown and 2 are hidden; the refilled ones are added to the reshaped count
    // below, which makes 6 changes and so a batch.
    const std::size_t refilled = std::min(given, free.size());
    const std::size_t shownNow = given - refilled;
    const std::size_t hiddenNow = free.size() - refilled;
    // Showing or hiding a card, or a row of one, lays out the whole column at once: the column is hidden
    // while more than one comes or goes and shown once afterwards, unless hiding it would take the keyboard
    // focus from one of its cards.
    reshaped += refilled;
    // A column that is not visible on entry is left alone, so the show at the end never reveals
    // one that was hidden before. Without any focus widget the ancestor test is false and does not
    // prevent the batch.
    const bool batch = cardsBox_->isVisible() && shownNow + hiddenNow + reshaped > 1 &&
                       !cardsBox_->isAncestorOf(QApplication::focusWidget());
    if (batch) cardsBox_->hide();

    // Cards stand in their members' order; a member still without one leaves no gap.
    int position = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (turns[i] == Turn::none) continue;
        auto found = cardsByKey_.find(keys[i]);
        if (found == cardsByKey_.end()) {
            MemberCard* card = nullptr;
            // Free cards come first because they are already on screen, then the hidden spares,
            // and a new card is built when both are used up. This order matches the counts above,
            // which assume that free cards are refilled first.
            if (!free.empty()) {
                card = free.back();
                free.pop_back();
            } else if (!spareCards_.empty()) {
                card = spareCards_.back();
                spareCards_.pop_back();
            } else {
                card = new MemberCard(model_, formatter_, cardsBox_);
            }
            found = cardsByKey_.emplace(keys[i], card).first;
        }
        MemberCard* card = found->second;
        // A new card is not in the layout yet and has index -1, so it is inserted too; a spare may
        // still hold an old place and is moved. Since cards are placed from position 0 upwards,
        // the unused ones end up behind them.
        if (cards_->indexOf(card) != position) {
            cards_->removeWidget(card);
            cards_->insertWidget(position, card);
        }
        ++position;
        if (turns[i] == Turn::waits) continue;
        // The contents are written before the card is shown, so a reused card does not appear with
        // its former member.
        card->refresh(tr, members[i], group.id(), model_->presentations(), states[i]);
        updateShown(card, true);
    }
    for (MemberCard* card : free) {
        // Counts the spares alone, unlike buildSpareCard, so cards in use and spares together may
        // exceed 16. Beyond the limit the card is deleted, which also takes it out of the layout.
        if (spareCards_.size() < kSpareCards) {
            updateShown(card, false);
            spareCards_.push_back(card);
        } else {
            delete card;
        }
    }
    // Shown again after the leftovers are put away, so their hiding falls within the same single
    // layout.
    if (batch) cardsBox_->show();
    return complete;
}

}  // namespace lumasift::screens
