/*
 * Builds the decision card and the member selection block of the review screen and keeps both in
 * step with the review model. The constructors make the controls with no wording; refresh then
 * writes texts, visibility and enabled states for one group, and may run any number of times.
 * Clicks go to the model with the group id of the last refresh, so refresh has to run before a
 * click can mean anything. Both blocks keep their past entries in a disclosure that reuses rows by
 * id. The album outcome label belongs to the selection block but moves next to the control that
 * was last used, even into a slot outside the block.
 */
#include "Lumasift_Direct/Screens/DecisionPanels.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "Lumasift_Direct/Screens/DestinationControls.h"
#include "Lumasift_Direct/Screens/Theme.h"
#include "StoreCore/Localization/ReviewLocalization.h"
#include "StoreCore/Localization/SystemFormatter.h"
#include "StoreCore/ReviewModel/ReviewModel.h"

namespace lumasift::screens {

namespace {

using L = ReviewLocalization;

constexpr int kHistoryMaximumHeight = 180;
// Set once, when the row is made, to the same id that keys the row in byID_.
constexpr char kHistoryIDProperty[] = "history-id";

// The parent owns the button. It has no title yet: the owner's refresh or update writes it, so a
// language change needs no rebuild.
QPushButton* button(const char* name, QWidget* parent) {
    auto* made = new QPushButton(parent);
    made->setObjectName(name);
    return made;
}

// Gives the English text that callers pass through tr. An absent decision is a state of its own,
// used for the time before the first save; a present one that is not reviewLater reads as "Keep
// both".
std::string_view decisionLabel(const std::optional<LocalReviewDecision>& decision) {
    if (!decision) return "Not decided";
    return *decision == LocalReviewDecision::reviewLater ? "Review later" : "Keep both";
}

std::string_view kindLabel(LocalDecisionHistoryKind kind) {
    return kind == LocalDecisionHistoryKind::save ? "Saved" : "Undo";
}

// An absent count is not zero: zero prints as a number, absence as "Not queued". The result is
// already localized, so callers put it into their line as it is.
std::string countLabel(const Localizer& tr, const std::optional<std::int64_t>& count) {
    return count ? L::decimal(*count) : tr("Not queued").toStdString();
}

// The ledger counts seconds from 2001 and the formatter takes them from 1970, so the offset is
// added first. A date the formatter cannot write becomes an empty string and the rest of the row
// still shows.
std::string formattedDate(const SystemFormatter& formatter, LedgerDate at) {
    return formatter
        .dateTime(at + kSecondsFrom1970To2001, SystemFormatter::DateStyle::abbreviatedDate,
                  SystemFormatter::TimeStyle::standardTime)
        .value_or(std::string());
}

// The scroll view of a history: as tall as its rows at its width, up to the limit; beyond it they scroll.
class HistoryScroll final : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    // Asks for the height the rows need at the present width. Without a frame, rows of 60 give a
    // hint of 60, while rows of 400 give 180 and the remaining 220 are reached by scrolling.
    QSize sizeHint() const override {
        const QWidget* rows = widget();
        if (!rows) return QScrollArea::sizeHint();
        // A viewport without width cannot tell how the text wraps, so the rows' preferred width
        // stands in until there is one.
        const int width = viewport()->width() > 0 ? viewport()->width() : rows->sizeHint().width();
        // The rows never shrink below their minimum, so the view never asks for less.
        const int height = std::max(rows->minimumSizeHint().height(),
                                    rows->hasHeightForWidth() ? rows->heightForWidth(width) : rows->sizeHint().height());
        return {QScrollArea::sizeHint().width(), std::min(kHistoryMaximumHeight, height + 2 * frameWidth())};
    }
    // The minimum height equals the preferred one, so a crowded layout cannot squeeze the history
    // below the height computed above.
    QSize minimumSizeHint() const override { return {QScrollArea::minimumSizeHint().width(), sizeHint().height()}; }

protected:
    // Only a width change asks for a new layout. The hint does not depend on the view's height, so
    // answering height changes would only request layouts again for the height just given.
    void resizeEvent(QResizeEvent* event) override {
        QScrollArea::resizeEvent(event);
        // Wrapped rows take another height at another width.
        if (event->size().width() != event->oldSize().width()) updateGeometry();
    }
};

}  // namespace

// A collapsed disclosure of history rows: the toggle, then a scroll view of at most 180 points holding
// one row per entry, and a closing note. Rows are kept by entry id: a refresh updates the rows it finds,
// makes the missing ones, drops the vanished ones and puts them in the model's order.
class HistoryDisclosure final : public QWidget {
public:
    // Builds the disclosure closed and without rows. The name is the toggle's object name and the
    // stem of the others: "x" gives "x-content", "x-scroll", "x-rows" and "x-note".
    HistoryDisclosure(const QString& name, QWidget* parent) : QWidget(parent) {
        setObjectName(name + "-disclosure");
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(8);
        toggle_ = new QToolButton(this);
        toggle_->setObjectName(name);
        toggle_->setCheckable(true);
        toggle_->setArrowType(Qt::RightArrow);
        toggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        toggle_->setAutoRaise(true);
        toggle_->setFont(textFont(12));
        column->addWidget(toggle_, 0, Qt::AlignLeft);

        content_ = new QWidget(this);
        content_->setObjectName(name + "-content");
        auto* inner = new QVBoxLayout(content_);
        inner->setContentsMargins(0, 0, 0, 0);
        inner->setSpacing(8);
        scroll_ = new HistoryScroll(content_);
        scroll_->setObjectName(name + "-scroll");
        scroll_->setFrameShape(QFrame::NoFrame);
        // The rows take the viewport's width, so long lines wrap instead of running out of sight;
        // with the horizontal bar switched off there would be no way to reach them.
        scroll_->setWidgetResizable(true);
        scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        // Fixed makes the layout use the height from sizeHint exactly, which is why a call to
        // updateGeometry is enough to grow or shrink the view.
        scroll_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        // Made without a parent because setWidget below hands it to the scroll area, which then
        // owns it. Its layout is installed before that call, as QScrollArea requires for the
        // layout to size the widget.
        rows_ = new QWidget;
        rows_->setObjectName(name + "-rows");
        rowsLayout_ = new QVBoxLayout(rows_);
        rowsLayout_->setContentsMargins(0, 0, 0, 0);
        rowsLayout_->setSpacing(8);
        // When the rows are shorter than the viewport they stay together at the top instead of
        // being spread over it.
        rowsLayout_->setAlignment(Qt::AlignTop);
        scroll_->setWidget(rows_);
        inner->addWidget(scroll_);
        note_ = wrappingLabel(textFont(13), color(SemanticColor::primaryText), content_);
        note_->setObjectName(name + "-note");
        inner->addWidget(note_);
        // The toggle starts unchecked and sends no signal for that, so the closed state has to be
        // set by hand here.
        content_->hide();
        column->addWidget(content_);

        // The height is asked for after the content is shown or hidden, so that the layout works
        // with the new state.
        QObject::connect(toggle_, &QToolButton::toggled, this, [this](bool open) {
            toggle_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
            updateShown(content_, open);
            fitHeight();
        });
    }

    void setTexts(const QString& title, const QString& note) {
        updateText(toggle_, title);
        updateAccessibleName(toggle_, title);
        updateText(note_, note);
    }

    // The row of the id, made by `make` when the disclosure has none yet.
    template <typename Row>
    Row* row(const std::string& id, const std::function<Row*(QWidget* parent)>& make) {
        // A known id returns its row without calling `make`, so the callbacks given at its
        // creation stay in use. The cast is unchecked: one disclosure must be asked for one Row
        // type only, as each of the two owners here does.
        auto found = byID_.find(id);
        if (found != byID_.end()) return static_cast<Row*>(found->second);
        // The new row is a child of the rows widget but not yet in its layout. keepInOrder places
        // it, so every round of row calls has to end with that call.
        Row* made = make(rows_);
        made->setProperty(kHistoryIDProperty, QString::fromStdString(id));
        byID_.emplace(id, made);
        return made;
    }

    // Drops the rows whose ids are not listed and orders the rest as listed.
    void keepInOrder(const std::vector<std::string>& ids) {
        // Deleting a widget also takes it out of its layout, so only the map entry is left to
        // erase. With an empty list every row goes.
        for (auto it = byID_.begin(); it != byID_.end();) {
            if (std::find(ids.begin(), ids.end(), it->first) == ids.end()) {
                delete it->second;  // never from the row's own click: refreshes come on a later turn
                it = byID_.erase(it);
            } else {
                ++it;
            }
        }
        // Walks from the front, so the places before i are already right. With rows a, b, c and
        // the list c, a, b, moving c to 0 leaves a and b where they belong. A new row has index
        // -1, never matches, and is inserted.
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // Each listed id must have been passed to row() before; at() throws for one that has
            // no row.
            QWidget* row = byID_.at(ids[i]);
            const int index = static_cast<int>(i);
            if (rowsLayout_->indexOf(row) != index) {
                rowsLayout_->removeWidget(row);
                rowsLayout_->insertWidget(index, row);
            }
        }
        // Runs even when no row moved: the owners rewrite row texts just before this call, and a
        // text that wraps differently changes the height.
        fitHeight();
    }

private:
    void fitHeight() { scroll_->updateGeometry(); }

    QToolButton* toggle_;
    QWidget* content_;
    HistoryScroll* scroll_;
    QWidget* rows_;
    QVBoxLayout* rowsLayout_;
    QLabel* note_;
    // Finds rows by entry id without owning them; the rows widget does. An entry must therefore go
    // together with its widget, as in keepInOrder.
    std::map<std::string, QWidget*> byID_;
};

namespace {

// One entry of the decision history: the change, its date and, for a save, the button that recovers it.
class DecisionHistoryRow final : public QWidget {
public:
    // `recover` is moved into the click handler and lives as long as the connection. It must find
    // the group itself, because the row keeps neither the entry nor its group.
    DecisionHistoryRow(std::function<void()> recover, QWidget* parent) : QWidget(parent) {
        setObjectName("local-decision-history-row");
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(3);
        change_ = wrappingLabel(textFont(13), color(SemanticColor::primaryText), this);
        change_->setObjectName("local-decision-history-change");
        date_ = wrappingLabel(textFont(13), color(SemanticColor::secondaryText), this);
        date_->setObjectName("local-decision-history-date");
        recover_ = button("recover-local-decision", this);
        QObject::connect(recover_, &QPushButton::clicked, this, [this, recover = std::move(recover)] {
            // The button's place is held before the callback runs, since the model's answer can
            // change the content around it.
            holdInView(recover_);
            recover();
        });
        column->addWidget(change_);
        column->addWidget(date_);
        column->addWidget(recover_, 0, Qt::AlignLeft);
    }

    // Each part is translated before it goes into the line. A first save of reviewLater reads
    // "Saved: Not decided → Review later" in English.
    void update(const Localizer& tr, const LocalDecisionHistoryEntry& entry, const QString& date, bool canRecover) {
        updateText(change_, tr(L::compose("{0}: {1} → {2}", {tr(kindLabel(entry.kind)).toStdString(),
                                                             tr(decisionLabel(entry.before)).toStdString(),
                                                             tr(decisionLabel(entry.after)).toStdString()})));
        updateText(date_, date);
        // Only a save can be recovered. For an undo entry the button is hidden, though its title
        // and enabled state are still kept current.
        const bool save = entry.kind == LocalDecisionHistoryKind::save;
        updateShown(recover_, save);
        updateButton(recover_, tr("Recover this decision"));
        updateEnabled(recover_, canRecover);
    }

private:
    QLabel* change_;
    QLabel* date_;
    QPushButton* recover_;
};

// One entry of the member selection history: for a save the button that recovers it, then one line of
// the change with its date.
class SelectionHistoryRow final : public QWidget {
public:
    SelectionHistoryRow(std::function<void()> recover, QWidget* parent) : QWidget(parent) {
        setObjectName("member-selection-history-row");
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(3);
        recover_ = button("recover-member-selection", this);
        QObject::connect(recover_, &QPushButton::clicked, this, [this, recover = std::move(recover)] {
            holdInView(recover_);
            recover();
        });
        change_ = wrappingLabel(textFont(13), color(SemanticColor::primaryText), this);
        change_->setObjectName("member-selection-history-change");
        column->addWidget(recover_, 0, Qt::AlignLeft);
        column->addWidget(change_);
    }

    // The date is part of the composed line here, not a label of its own. A save that takes an
    // absent count to 3 reads "Saved: Not queued → 3 selected · " followed by the date.
    void update(const Localizer& tr, const SelectionHistoryEntry& entry, const std::string& date, bool canRecover) {
        updateShown(recover_, entry.kind == LocalDecisionHistoryKind::save);
        updateButton(recover_, tr("Recover this member selection"));
        updateEnabled(recover_, canRecover);
        updateText(change_, tr(L::compose("{0}: {1} → {2} selected · {3}",
                                          {tr(kindLabel(entry.kind)).toStdString(), countLabel(tr, entry.beforeCount),
                                           countLabel(tr, entry.afterCount), date})));
    }

private:
    QPushButton* recover_;
    QLabel* change_;
};

}  // namespace

// ---- the local decision card ----

DecisionCard::DecisionCard(std::shared_ptr<ReviewModel> model, std::shared_ptr<const SystemFormatter> formatter,
                           QWidget* parent)
    : PanelCard(PanelCard::Look{.padding = 18, .spacing = 14, .radius = 0, .stroke = false}, parent),
      model_(std::move(model)),
      formatter_(std::move(formatter)) {
    setObjectName("local-decision-card");
    QVBoxLayout* column = content();

    choiceRow_ = new QWidget(this);
    auto* choiceRow = new QHBoxLayout(choiceRow_);
    choiceRow->setContentsMargins(0, 0, 0, 0);
    choiceRow->setSpacing(8);
    choiceTitle_ = new QLabel(choiceRow_);
    choiceTitle_->setObjectName("local-decision-choice-title");
    choice_ = new QComboBox(choiceRow_);
    choice_->setObjectName("local-decision-choice");
    choice_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // The order is the mapping between box and model: index 0 is keepBoth and 1 is reviewLater, in
    // the handler below and in refresh. The items are added before the handler is connected, so
    // the index change caused by the first one reaches nobody.
    choice_->addItem(QString());  // keepBoth
    choice_->addItem(QString());  // reviewLater
    QObject::connect(choice_, &QComboBox::currentIndexChanged, this, [this](int index) {
        // Index -1 is the blank box of an unknown decision and carries no choice. Before the first
        // refresh there is no group to write a draft for.
        if (index < 0 || groupID_.empty()) return;
        // A new choice clears the last outcome below; the box and the buttons stay under the pointer.
        holdInView(choice_);
        model_->setDecisionDraft(index == 1 ? LocalReviewDecision::reviewLater : LocalReviewDecision::keepBoth, groupID_);
        // The box shows the model's draft, also when the model refused the change.
        const int shown = model_->decisionDraft(groupID_) == LocalReviewDecision::reviewLater ? 1 : 0;
        // If the user picks index 1 and the model keeps keepBoth, the box goes back to 0. Signals
        // are blocked for that, or the correction would enter this handler again as if it were
        // another choice.
        if (choice_->currentIndex() != shown) {
            const QSignalBlocker quiet(choice_);
            choice_->setCurrentIndex(shown);
        }
    });
    choiceRow->addWidget(choiceTitle_);
    choiceRow->addWidget(choice_);
    choiceRow->addStretch(1);
    column->addWidget(choiceRow_);

    saved_ = wrappingLabel(textFont(12), color(SemanticColor::primaryText), this);
    saved_->setObjectName("saved-local-decision");
    column->addWidget(saved_);

    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    // "Saving…" takes the save button's place while a save runs: the send button beside it stays put.
    save_ = new SteadyButton(this);
    save_->setObjectName("save-local-decision");
    // The group id is read at the click, not when the handler is connected, so one connection
    // serves each group the card is refreshed with.
    QObject::connect(save_, &QPushButton::clicked, this, [this] {
        holdInView(save_);
        model_->saveDecision(groupID_);
    });
    send_ = button("send-prepared-album", this);
    // No group is passed: the model knows what is prepared. refresh ties the button to this card
    // by enabling it only when the shown group is the prepared one.
    QObject::connect(send_, &QPushButton::clicked, this, [this] {
        holdInView(send_);
        model_->sendPreparedAlbum();
    });
    cancelAlbum_ = button("cancel-album-operation", this);
    QObject::connect(cancelAlbum_, &QPushButton::clicked, this, [this] {
        holdInView(cancelAlbum_);
        model_->cancelAlbumOperation();
    });
    actions->addWidget(save_);
    actions->addWidget(send_);
    actions->addWidget(cancelAlbum_);
    actions->addStretch(1);
    column->addLayout(actions);
    // An empty slot with its own layout, ready to take a widget between the action row and the
    // undo button. It stays hidden while empty, so it adds no gap.
    sendOutcome_ = new QWidget(this);
    sendOutcome_->setObjectName("album-send-outcome");
    (new QVBoxLayout(sendOutcome_))->setContentsMargins(0, 0, 0, 0);
    sendOutcome_->hide();
    column->addWidget(sendOutcome_);

    undo_ = button("undo-local-decision", this);
    QObject::connect(undo_, &QPushButton::clicked, this, [this] {
        holdInView(undo_);
        model_->undoDecision(groupID_);
    });
    column->addWidget(undo_, 0, Qt::AlignLeft);

    message_ = wrappingLabel(textFont(12), color(SemanticColor::warning), this);
    // Cause lines name folders and commands: selectable, so they can be copied.
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    message_->setObjectName("local-decision-message");
    column->addWidget(message_);

    // Its rows call back into this card and read the group id at the click, as the buttons do.
    history_ = new HistoryDisclosure("local-decision-history", this);
    column->addWidget(history_);

    note_ = wrappingLabel(textFont(12), color(SemanticColor::secondaryText), this);
    note_->setObjectName("local-decision-note");
    column->addWidget(note_);
}

DecisionCard::~DecisionCard() = default;

void DecisionCard::refresh(const Localizer& tr, const PreviewGroup& group) {
    // Set before anything else, because the queries below and the row callbacks all work on this
    // id.
    groupID_ = group.id();
    ReviewModel& model = *model_;

    const bool local = model.localActionsAvailable();
    updateShown(choiceRow_, local);
    if (local) {
        updateText(choiceTitle_, tr("Local decision"));
        updateAccessibleName(choice_, tr("Local decision"));
        // Writing the model's draft into the box must not come back as a user's choice. Without
        // the block, the handler would store a draft and hold the view on every such change.
        const QSignalBlocker quiet(choice_);
        if (choice_->itemText(0) != tr("Keep both")) choice_->setItemText(0, tr("Keep both"));
        if (choice_->itemText(1) != tr("Review later")) choice_->setItemText(1, tr("Review later"));
        // A restored review whose decisions could not be read shows no choice: what was saved is unknown. So does
        // a group waiting to be bound until the user chooses one.
        const bool unknown = (model.restoredResult() && !model.decisionIndexAvailable()) ||
                             (model.waitsToBind(groupID_) && !model.decisionDrafts().contains(groupID_));
        // -1 leaves the box blank when the decision is unknown; otherwise reviewLater gives 1 and
        // anything else 0. The box is only touched when its index differs.
        const int draft = unknown ? -1 : model.decisionDraft(groupID_) == LocalReviewDecision::reviewLater ? 1 : 0;
        if (choice_->currentIndex() != draft) choice_->setCurrentIndex(draft);
        updateEnabled(choice_, !model.restoredResult() && !model.decisionSaveInProgress());
    }
    const auto saved = model.savedDecisions().find(groupID_);
    const bool showSaved = local && saved != model.savedDecisions().end();
    updateShown(saved_, showSaved);
    if (showSaved) {
        updateText(saved_, tr(L::compose("Saved local selection: {0}", {tr(decisionLabel(saved->second)).toStdString()})));
    }

    // Kept for the rows further down too: recovering an old decision is allowed exactly when
    // saving one is.
    const bool canSave = model.canSaveDecision(groupID_);
    // Both titles are reserved again on each refresh, since their widths change with the language.
    save_->reserveTitles({tr("Save local decision"), tr("Saving…")});
    updateButton(save_, tr(model.decisionSaveInProgress() ? "Saving…" : "Save local decision"));
    updateEnabled(save_, canSave);
    // While the album result is indeterminate, the same button offers to reconcile it. Only the
    // title changes; the click still calls sendPreparedAlbum.
    const bool uncertain = model.albumActionState().kind() == AlbumActionState::Kind::indeterminate;
    updateButton(send_, tr(uncertain ? "Reconcile album result" : "Send prepared selection to review album"));
    updateEnabled(send_, model.isPreparedAlbumGroup(groupID_));
    // One button covers planning and execution, so it stays visible while either of them runs.
    updateShown(cancelAlbum_, model.albumExecutionInProgress() || model.albumPlanningInProgress());
    updateButton(cancelAlbum_, tr("Cancel album operation"));

    updateButton(undo_, tr("Undo local decision"));
    updateEnabled(undo_, model.canUndoDecision(groupID_));

    // Without a message the label is hidden and keeps its old text, which cannot be seen and is
    // overwritten before it shows again.
    updateShown(message_, model.decisionMessage().has_value());
    if (model.decisionMessage()) updateText(message_, tr(*model.decisionMessage()));

    const std::vector<LocalDecisionHistoryEntry> entries = model.decisionHistory(groupID_);
    // With no entries the disclosure is hidden, but the steps below still run: the empty id list
    // is what removes the rows of the group shown before.
    updateShown(history_, !entries.empty());
    history_->setTexts(
        tr(L::compose("Local decision history ({0})", {L::decimal(static_cast<std::int64_t>(entries.size()))})),
        tr("Undo changes the local choice only. Photos changes cannot be undone here."));
    std::vector<std::string> ids;
    for (const LocalDecisionHistoryEntry& entry : entries) {
        ids.push_back(entry.id);
        // Runs only for an id without a row. The id is copied because the entry ends with this
        // refresh, while the group is read at the click; rows whose ids this group does not list
        // are gone by then.
        auto* row = history_->row<DecisionHistoryRow>(entry.id, [this, id = entry.id](QWidget* parent) {
            return new DecisionHistoryRow([this, id] { model_->recoverDecision(id, groupID_); }, parent);
        });
        // Written for old and new rows alike, so a reused row follows changes of language and of
        // what is allowed.
        row->update(tr, entry, QString::fromStdString(formattedDate(*formatter_, entry.at)), canSave);
    }
    history_->keepInOrder(ids);

    // A restored review can be looked at, not edited: its way on is a fresh scan, not the steps.
    updateText(note_, tr(model.restoredResult()
                             ? "Saved local choices only. Current Photos data is unverified; editing requires a fresh "
                               "scan."
                             : "Choose Keep both or Review later. Send Review later photos to a review album, then "
                               "delete photos yourself in Photos."));
}

// ---- the member and keeper selection block ----

SelectionBlock::SelectionBlock(std::shared_ptr<ReviewModel> model, std::shared_ptr<const SystemFormatter> formatter,
                               QWidget* parent)
    : QWidget(parent), model_(std::move(model)), formatter_(std::move(formatter)) {
    // Stacks the steps from top to bottom, with the outcome label last. That end of the column is
    // its home, to which returnOutcomeToItsPlace brings it back.
    setObjectName("member-selection-block");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    save_ = button("save-local-album-selection", this);
    // The label is moved before the model is called, so the outcome of this click appears where
    // the user is looking. A save reports below the undo button, in the same place as an undo.
    QObject::connect(save_, &QPushButton::clicked, this, [this] {
        holdInView(save_);
        placeOutcomeAfter(undo_);
        model_->saveAlbumSelection(groupID_);
    });
    // Right under the save it explains: why this group's selection can never be saved.
    blocked_ = wrappingLabel(textFont(12), color(SemanticColor::warning), this);
    blocked_->setObjectName("album-selection-blocked");
    undo_ = button("undo-local-album-selection", this);
    QObject::connect(undo_, &QPushButton::clicked, this, [this] {
        holdInView(undo_);
        placeOutcomeAfter(undo_);
        model_->undoAlbumSelection(groupID_);
    });
    column->addWidget(save_, 0, Qt::AlignLeft);
    column->addWidget(blocked_);
    column->addWidget(undo_, 0, Qt::AlignLeft);

    history_ = new HistoryDisclosure("member-selection-history", this);
    column->addWidget(history_);

    destination_ = new DestinationControls(model_, this);
    // Only prepares the place for the outcome and calls no model method of its own.
    QObject::connect(destination_->prepareButton(), &QPushButton::clicked, this, [this] {
        holdInView(destination_->prepareButton());
        placeOutcomeAfter(destination_);
    });
    column->addWidget(destination_);
    planRow_ = new QWidget(this);
    planRow_->setObjectName("album-plan-buttons");
    auto* planRow = new QHBoxLayout(planRow_);
    planRow->setContentsMargins(0, 0, 0, 0);
    planRow->setSpacing(8);
    planNew_ = button("plan-new-review-album", planRow_);
    // Both plan buttons put the outcome below their whole row, not beside themselves:
    // placeOutcomeAfter counts positions in the block's column, where the row is one item.
    QObject::connect(planNew_, &QPushButton::clicked, this, [this] {
        holdInView(planNew_);
        placeOutcomeAfter(planRow_);
        model_->planReviewAlbum(groupID_);
    });
    planExisting_ = button("plan-existing-review-album", planRow_);
    QObject::connect(planExisting_, &QPushButton::clicked, this, [this] {
        holdInView(planExisting_);
        placeOutcomeAfter(planRow_);
        model_->saveAlbumPlan(groupID_, ReviewAlbumTarget::existingReviewAlbum);
    });
    planRow->addWidget(planNew_);
    planRow->addWidget(planExisting_);
    planRow->addStretch(1);
    column->addWidget(planRow_);

    note_ = wrappingLabel(textFont(12), color(SemanticColor::secondaryText), this);
    note_->setObjectName("member-selection-note");
    savedQueue_ = wrappingLabel(textFont(12), color(SemanticColor::secondaryText), this);
    savedQueue_->setObjectName("saved-album-queue");
    gate_ = wrappingLabel(textFont(13), color(SemanticColor::warning), this);
    gate_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    gate_->setObjectName("album-gate-message");
    column->addWidget(note_);
    column->addWidget(savedQueue_);
    column->addWidget(gate_);
}

SelectionBlock::~SelectionBlock() = default;

// Puts the outcome label right below `control`, which must itself be an item of the block's
// column. A label already there is left alone, which avoids a needless relayout.
void SelectionBlock::placeOutcomeAfter(QWidget* control) {
    auto* column = static_cast<QVBoxLayout*>(layout());
    if (gate_->parentWidget() == this && column->indexOf(gate_) == column->indexOf(control) + 1) return;
    // Taken out first, and the control's index read again afterwards, because the removal can
    // shift it. With the label at 3 and the plan row at 6, the row drops to 5 and the label goes
    // in at 6.
    takeOutcome();
    column->insertWidget(column->indexOf(control) + 1, gate_);
}

// Moves the outcome into a slot outside the column. The slot must have a layout, which takes the
// label over and makes it the slot's child.
void SelectionBlock::placeOutcomeIn(QWidget* slot) {
    if (gate_->parentWidget() == slot) return;
    // isHidden gives the label's own state even when a parent is not on screen, which isVisible
    // would not. The slot is then shown only if there is a message to show in it.
    const bool shown = !gate_->isHidden();
    takeOutcome();
    slot->layout()->addWidget(gate_);
    slot->setVisible(shown);
}

// Leaves the label in no layout but still a child of its old holder, so the caller has to add it
// somewhere at once. A slot that loses it is hidden, as it would stand empty; the block itself is
// not.
void SelectionBlock::takeOutcome() {
    QWidget* holder = gate_->parentWidget();
    if (holder != this) holder->hide();
    holder->layout()->removeWidget(gate_);
}

// addWidget appends, so the label ends up below the note and the queue line, wherever it stood
// before.
void SelectionBlock::returnOutcomeToItsPlace() {
    QWidget* holder = gate_->parentWidget();
    if (holder != this) holder->hide();
    holder->layout()->removeWidget(gate_);
    layout()->addWidget(gate_);
}

// The first member stands for the whole group: the block shows once that member has a
// presentation. The empty check comes first because front() needs an element.
bool SelectionBlock::shownFor(const ReviewModel& model, const PreviewGroup& group) {
    return !group.members.empty() && model.presentations().count(group.members.front().id()) != 0;
}

void SelectionBlock::refresh(const Localizer& tr, const PreviewGroup& group) {
    // Compared before the id is overwritten. The label's place came from a click on the previous
    // group and says nothing about this one, while a refresh of the same group leaves it where the
    // click put it.
    if (group.id() != groupID_) returnOutcomeToItsPlace();
    groupID_ = group.id();
    ReviewModel& model = *model_;
    const bool shown = shownFor(model, group);
    updateShown(this, shown);
    // An outcome standing in the decision card goes with the block.
    if (gate_->parentWidget() != this) updateShown(gate_->parentWidget(), shown && model.albumGateMessage().has_value());
    // A hidden block keeps its old contents; the next refresh that shows it writes them all again.
    if (!shown) return;

    updateButton(save_, tr("Save member and keeper selection"));
    updateEnabled(save_, model.canSaveAlbumSelection(groupID_));
    // The notice has two effects: it appears under the save button, and it hides the note about
    // the usual steps further down.
    const std::optional<std::string_view> blocked = model.albumSelectionBlockedNotice(groupID_);
    updateShown(blocked_, blocked.has_value());
    if (blocked) updateText(blocked_, tr(*blocked));
    updateButton(undo_, tr("Undo member and keeper selection"));
    updateEnabled(undo_, model.canUndoAlbumSelection(groupID_));

    const std::vector<SelectionHistoryEntry> entries = model.selectionHistory(groupID_);
    updateShown(history_, !entries.empty());
    history_->setTexts(
        tr(L::compose("Member selection history ({0})", {L::decimal(static_cast<std::int64_t>(entries.size()))})),
        tr("Local queue only. Undo does not undo Photos changes."));
    // Recovering writes to the saved selection, so it waits for a running save, plan or execution
    // and is off for a restored review. It holds for all rows, whichever entry they show.
    const bool canRecover = !model.restoredResult() && !model.decisionSaveInProgress() &&
                            !model.albumExecutionInProgress() && !model.albumPlanningInProgress();
    std::vector<std::string> ids;
    for (const SelectionHistoryEntry& entry : entries) {
        ids.push_back(entry.id);
        auto* row = history_->row<SelectionHistoryRow>(entry.id, [this, id = entry.id](QWidget* parent) {
            return new SelectionHistoryRow(
                [this, id] {
                    // The row has already held its button in view, so only the outcome's place is
                    // left to set. Note the argument order: the group comes first here, while
                    // recoverDecision takes the entry id first.
                    placeOutcomeAfter(undo_);
                    model_->recoverAlbumSelection(groupID_, id);
                },
                parent);
        });
        row->update(tr, entry, formattedDate(*formatter_, entry.at), canRecover);
    }
    history_->keepInOrder(ids);

    // Either the destination controls or the two plan buttons are shown, never both. The controls
    // are refreshed only while the model has a picker.
    const bool picker = model.albumPicker() != nullptr;
    updateShown(destination_, picker);
    if (picker) destination_->refresh(tr, groupID_);
    updateShown(planRow_, !picker);
    updateButton(planNew_, tr("Plan selected assets · New album"));
    updateButton(planExisting_, tr("Plan selected assets · Existing album"));

    // A blocked group's steps end at its save: the reason under the save gives its way out instead.
    updateShown(note_, !blocked);
    updateText(note_, tr("Save Review later, then save the member and keeper selection. Then choose a review album, "
                         "prepare and send."));
    // Asked without a group id, so the counts do not follow the group on screen. With 3 members
    // and 1 keeper the line starts "Saved queue: 3 selected · 1 kept."; below 1 it is hidden.
    const std::int64_t queued = model.persistedAlbumMemberCount();
    updateShown(savedQueue_, queued >= 1);
    if (queued >= 1) {
        updateText(savedQueue_,
                   tr(L::compose("Saved queue: {0} selected · {1} kept. Revalidation required before execution.",
                                 {L::decimal(queued), L::decimal(model.persistedAlbumKeeperCount())})));
    }
    // Sets the label's own visibility wherever it currently stands; a slot around it was switched
    // by the same condition near the top of this method.
    updateShown(gate_, model.albumGateMessage().has_value());
    if (model.albumGateMessage()) updateText(gate_, tr(*model.albumGateMessage()));
}

}  // namespace lumasift::screens
