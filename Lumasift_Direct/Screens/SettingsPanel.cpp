/*
 * Builds the preference, draft and session controls once and then keeps them in step with the
 * review model. A user's change copies the model's preferences, alters one field and goes through
 * savePreferences(); refresh() and showPreferences() carry values the other way without setting
 * off another save. The typed session name is held by the ReviewView, and startPending_ links a
 * start request to the later refresh that may clear that name. History rows are kept by session id
 * and reused, and HistoryArea must be told to measure itself again when their text or order
 * changes.
 */
#include "Lumasift_Direct/Screens/SettingsPanel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>
#include <set>
#include <string_view>

#include "Lumasift_Direct/Screens/ReviewView.h"
#include "Lumasift_Direct/Screens/Theme.h"
#include "StoreCore/Localization/ReviewLocalization.h"
#include "StoreCore/ReviewModel/ReviewModel.h"

namespace lumasift::screens {

namespace {

// The pickers' options, in the order they are listed.
template <typename Value>
struct Option {
    // What is stored in the preferences when the option at this position is picked.
    Value value;
    std::string_view title;
};
// A position in these tables is also the item index in the picker, both when a choice is read and
// when it is shown. The signal handlers keep references to the tables, which works because they
// have static storage.
constexpr Option<ReviewLanguage> kLanguageOptions[] = {
    {ReviewLanguage::system, "System"}, {ReviewLanguage::english, "English"}, {ReviewLanguage::thai, "ไทย"}};
constexpr Option<ReviewAutoMode> kModeOptions[] = {{ReviewAutoMode::manual, "Manual"},
                                                   {ReviewAutoMode::safeExact, "Safe Exact"},
                                                   {ReviewAutoMode::rules, "My protection rules"}};

// Gives the position of the value in its table, or N, one past the last item, when the value is
// not listed.
template <typename Value, std::size_t N>
int optionIndex(const Option<Value> (&options)[N], Value value) {
    const auto* found =
        std::find_if(std::begin(options), std::end(options), [&](const auto& option) { return option.value == value; });
    return static_cast<int>(found - std::begin(options));
}

constexpr int kSettingsHistoryMaximumHeight = 140;

// The widget's own enabled flag, whatever its parents say. The whole panel is disabled while work runs;
// comparing with isEnabled() then would skip the write that a control needs once the panel is enabled again.
void updateOwnEnabled(QWidget* widget, bool enabled) {
    // The attribute is the inverse of the wanted flag, so equal values mean a change is due. A
    // widget with WA_ForceDisabled set and enabled == true is switched on; with enabled == false
    // it is left alone.
    if (widget->testAttribute(Qt::WA_ForceDisabled) == enabled) widget->setEnabled(enabled);
}

// Renames the items in place. Clearing and refilling the picker would lose the current index and
// emit currentIndexChanged, which the constructor connects to a save. The picker must already hold
// one item per option.
void updateOptionTitles(QComboBox* picker, const Localizer& tr, const auto& options) {
    for (int i = 0; i < static_cast<int>(std::size(options)); ++i) {
        const QString title = tr(options[i].title);
        if (picker->itemText(i) != title) picker->setItemText(i, title);
    }
}

void showOption(QComboBox* picker, int index) {
    // Without the blocker, showing the model's value would run the picker's handler as if the user
    // had chosen it.
    const QSignalBlocker quiet(picker);
    if (picker->currentIndex() != index) picker->setCurrentIndex(index);
}

}  // namespace

// The history scrolls inside at most 140 points and is no taller than its rows need. Its column of
// wrapping rows is sized here to the height its width needs: a resizable scroll area would hold it at the
// rows' unwrapped heights instead.
class HistoryArea final : public QScrollArea {
public:
    explicit HistoryArea(QWidget* parent) : QScrollArea(parent) {
        setFrameShape(QFrame::NoFrame);
        setWidgetResizable(false);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // With the bar always present the viewport's width does not depend on the content. A bar
        // that came and went would rewrap the rows and so change the very height that decided
        // whether it was needed.
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        viewport()->setAutoFillBackground(false);
    }
    // Makes the surrounding layout ask heightForWidth(), so the area follows its wrapped rows when
    // the panel is made narrower or wider.
    bool hasHeightForWidth() const override { return true; }
    // The rows get the width left beside the scroll bar. With a width of 300 and a bar of 15 the
    // column is measured at 285: a result of 90 is used as it is, while 200 is cut to 140 and
    // scrolls. The lower bound of 0 covers an area narrower than its bar.
    int heightForWidth(int width) const override {
        return std::min(kSettingsHistoryMaximumHeight,
                        columnHeight(std::max(0, width - verticalScrollBar()->sizeHint().width())));
    }
    // The height is measured at the current width when there is one, and otherwise at the width
    // the base class suggests.
    QSize sizeHint() const override {
        const int width = QScrollArea::sizeHint().width();
        return {width, heightForWidth(this->width() > 0 ? this->width() : width)};
    }
    // Lets a layout squeeze the area below its preferred height; the rows can still be reached by
    // scrolling.
    QSize minimumSizeHint() const override { return {0, 0}; }
    // Gives the column the viewport's width and the height its rows need at that width.
    void fit() {
        // Needed because setWidgetResizable(false) leaves the size of the column to this class.
        // Skipping an unchanged size avoids a needless layout pass.
        QWidget* column = widget();
        if (!column) return;
        const QSize size(viewport()->width(), columnHeight(viewport()->width()));
        if (column->size() != size) column->resize(size);
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QScrollArea::resizeEvent(event);
        // A new viewport width can wrap the rows differently, so the column is measured again
        // after the base class has handled the resize.
        fit();
    }

private:
    // Shared by heightForWidth() and fit(), so the height asked of the layout and the height given
    // to the column come from one rule. A column without wrapping content falls back to its size
    // hint.
    int columnHeight(int width) const {
        const QWidget* column = widget();
        if (!column) return 0;
        return column->hasHeightForWidth() ? column->heightForWidth(width) : column->sizeHint().height();
    }
};

// The window is kept by reference and must outlive the panel. The controls get their translated
// texts and model values only in refresh().
SettingsPanel::SettingsPanel(std::shared_ptr<ReviewModel> model, ReviewView& window, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), window_(window) {
    const QFont font = textFont(12);
    const QColor primary = color(SemanticColor::primaryText);
    setFont(font);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 4, 0, 4);
    column->setSpacing(10);
    column->setAlignment(Qt::AlignTop | Qt::AlignLeft);

    // Each picker and toggle writes its one field of the model's preferences.
    const auto addPicker = [&](const auto& options, const char* name, QLabel*& label, auto field) {
        auto* box = new QComboBox(this);
        box->setObjectName(name);
        box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        // The blank items go in before the signal is connected. Adding the first item to an empty
        // combo box makes it current and emits currentIndexChanged(0), which would otherwise save
        // the first option as the user's choice. updateOptionTitles() fills in the titles.
        for (std::size_t i = 0; i < std::size(options); ++i) box->addItem(QString());
        QObject::connect(box, &QComboBox::currentIndexChanged, this, [this, &options, field](int index) {
            // Qt reports -1 when no item is current, and that must not be used to index the table.
            if (index < 0 || index >= static_cast<int>(std::size(options))) return;
            // Starts from a fresh copy of the model's preferences, so the other fields keep their
            // present values.
            ReviewPreferences preferences = model_->preferences();
            preferences.*field = options[index].value;
            savePreferences(preferences);
        });
        label = new QLabel(this);
        label->setObjectName(QString(name) + "-label");
        label->setFont(font);
        updateTextColor(label, primary);
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        row->addWidget(label);
        row->addWidget(box);
        row->addStretch(1);
        column->addLayout(row);
        return box;
    };
    const auto addToggle = [&](const char* name, bool ReviewPreferences::*field) {
        auto* toggle = new QCheckBox(this);
        toggle->setObjectName(name);
        // clicked is emitted for user actions but not by setChecked(), so showPreferences() can
        // set the box without starting a save. The toggled signal would fire in both cases.
        QObject::connect(toggle, &QCheckBox::clicked, this, [this, field](bool on) {
            ReviewPreferences preferences = model_->preferences();
            preferences.*field = on;
            savePreferences(preferences);
        });
        column->addWidget(toggle);
        return toggle;
    };
    language_ = addPicker(kLanguageOptions, "review-language", languageLabel_, &ReviewPreferences::language);
    mode_ = addPicker(kModeOptions, "review-mode", modeLabel_, &ReviewPreferences::mode);
    protectAlbums_ = addToggle("protect-album-membership", &ReviewPreferences::protectAlbums);
    preferHigherResolution_ = addToggle("prefer-higher-resolution", &ReviewPreferences::preferHigherResolution);
    protectionNote_ = wrappingLabel(font, primary, this);
    protectionNote_->setObjectName("protection-note");
    column->addWidget(protectionNote_);
    preferencesNotice_ = new NoticeLabel(this);
    preferencesNotice_->setObjectName("preferences-notice");
    column->addWidget(preferencesNotice_);

    draftsNote_ = wrappingLabel(font, primary, this);
    draftsNote_->setObjectName("unsaved-drafts-note");
    discardDrafts_ = new QPushButton(this);
    discardDrafts_->setObjectName("discard-unsaved-drafts");
    QObject::connect(discardDrafts_, &QPushButton::clicked, this, [this] { model_->discardDrafts(); });
    column->addWidget(draftsNote_);
    column->addWidget(discardDrafts_, 0, Qt::AlignLeft);

    activeSession_ = wrappingLabel(font, primary, this);
    activeSession_->setObjectName("active-session");
    endSession_ = new QPushButton(this);
    endSession_->setObjectName("end-review-session");
    QObject::connect(endSession_, &QPushButton::clicked, this, [this] { model_->endSession(); });
    column->addWidget(activeSession_);
    column->addWidget(endSession_, 0, Qt::AlignLeft);

    // The name field and the start button share one parent, so refresh() can hide both at once
    // while a session is active.
    startRow_ = new QWidget(this);
    startRow_->setObjectName("session-start-row");
    auto* startRow = new QHBoxLayout(startRow_);
    startRow->setContentsMargins(0, 0, 0, 0);
    sessionName_ = new QLineEdit(startRow_);
    sessionName_->setObjectName("session-name");
    sessionName_->setMinimumWidth(200);
    // The typed name is the window's, so that it survives this panel's refreshes and collapses.
    QObject::connect(sessionName_, &QLineEdit::textChanged, this,
                     [this](const QString& text) { window_.setSessionTitle(text); });
    startSession_ = new QPushButton(startRow_);
    startSession_->setObjectName("start-review-session");
    QObject::connect(startSession_, &QPushButton::clicked, this, [this] { startSession(); });
    startRow->addWidget(sessionName_, 1, Qt::AlignVCenter);
    startRow->addWidget(startSession_, 0, Qt::AlignVCenter);
    column->addWidget(startRow_);
    sessionNotice_ = new NoticeLabel(this);
    sessionNotice_->setObjectName("session-notice");
    column->addWidget(sessionNotice_);

    history_ = new HistoryArea(this);
    history_->setObjectName("session-history");
    historyColumn_ = new QWidget;
    historyColumn_->setObjectName("session-history-column");
    auto* rows = new QVBoxLayout(historyColumn_);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(8);
    // The scroll area takes ownership of the column here, which is why the column was created
    // without a parent. Its layout is already installed, as QScrollArea expects.
    history_->setWidget(historyColumn_);
    column->addWidget(history_);

    countsNote_ = wrappingLabel(font, primary, this);
    countsNote_->setObjectName("session-counts-note");
    column->addWidget(countsNote_);
}

// Writes the model's state into the controls and can be called as often as needed. The panel is
// disabled as a whole during work, while each control's own flag is still kept up to date for when
// the work ends.
void SettingsPanel::refresh(const Localizer& tr) {
    const ReviewModel& model = *model_;
    const ReviewPreferences& preferences = model.preferences();
    const bool ready = model.phase() == ReviewPhase::ready();
    const bool busy = model.phase() == ReviewPhase::scanning() || model.decisionSaveInProgress() ||
                      model.albumExecutionInProgress() || model.albumPlanningInProgress();
    updateOwnEnabled(this, !busy);

    updateText(languageLabel_, tr("Language"));
    updateAccessibleName(language_, tr("Language"));
    updateOptionTitles(language_, tr, kLanguageOptions);
    updateText(modeLabel_, tr("Review mode"));
    updateAccessibleName(mode_, tr("Review mode"));
    updateOptionTitles(mode_, tr, kModeOptions);
    // Runs on each refresh, so a preference changed elsewhere also reaches the pickers and
    // toggles.
    showPreferences();
    const bool rules = preferences.mode == ReviewAutoMode::rules;
    updateText(protectAlbums_, tr("Protect album membership"));
    updateAccessibleName(protectAlbums_, tr("Protect album membership"));
    // The two toggles take effect as choices only in rules mode. In the other modes they stay
    // visible with their stored value but cannot be clicked.
    updateOwnEnabled(protectAlbums_, rules);
    updateText(preferHigherResolution_, tr("Prefer higher resolution"));
    updateAccessibleName(preferHigherResolution_, tr("Prefer higher resolution"));
    updateOwnEnabled(preferHigherResolution_, rules);
    updateText(protectionNote_, tr("Favorite, Edited and RAW protection stays on. Auto drafts require complete asset "
                                   "verification; original-resource previews remain manual. Similar Moment is never "
                                   "Auto."));
    updateShown(preferencesNotice_, model.preferencesNotice().has_value());
    if (model.preferencesNotice()) preferencesNotice_->setNotice(tr(*model.preferencesNotice()));

    const bool drafts = model.hasUnsavedDrafts();
    updateShown(draftsNote_, drafts);
    updateShown(discardDrafts_, drafts);
    updateText(draftsNote_, tr("Drafts stay while navigating. Save or discard before a new scan; unsaved drafts do not "
                               "survive Quit."));
    updateButton(discardDrafts_, tr("Discard unsaved review drafts"));

    const std::optional<ReviewSessionSummary> active = model.activeSession();
    updateShown(activeSession_, active.has_value());
    updateShown(endSession_, active.has_value());
    // The start row and the active session's row with its end button exclude each other: exactly
    // one of the two sets is shown.
    updateShown(startRow_, !active);
    if (active) {
        updateText(activeSession_, tr(ReviewLocalization::compose("Active session: {0}", {active->session.title})));
    }
    updateButton(endSession_, tr("End review session"));
    // The typed name goes once its session is open; a start the ledger refused keeps it for another try.
    if (startPending_ && !model.decisionSaveInProgress()) {
        // The flag is dropped whichever way the save ended, so that a session which becomes active
        // later does not wipe a name typed in the meantime.
        startPending_ = false;
        if (active) window_.setSessionTitle(QString());
    }
    // This must follow the possible clearing above, so that the field empties in the same refresh.
    // Text is set only when it differs, because setText() would move the cursor of someone typing.
    if (sessionName_->text() != window_.sessionTitle()) sessionName_->setText(window_.sessionTitle());
    if (sessionName_->placeholderText() != tr("Session name")) sessionName_->setPlaceholderText(tr("Session name"));
    updateAccessibleName(sessionName_, tr("Session name"));
    updateButton(startSession_, tr("Start review session"));
    // An empty or long name is the model's to refuse, with its notice.
    updateOwnEnabled(startSession_, ready && !model.restoredResult());
    updateShown(sessionNotice_, model.sessionNotice().has_value());
    if (model.sessionNotice()) sessionNotice_->setNotice(tr(*model.sessionNotice()));

    refreshHistory(tr);
    updateText(countsNote_, tr("Session counts describe recorded choice activity, not current queue size or space "
                               "recovered. Recovery and Undo change local review state only."));
}

// Copies the model's preferences into the four controls without triggering a save. It also serves
// savePreferences() as the way to undo a control's move.
void SettingsPanel::showPreferences() {
    const ReviewPreferences& preferences = model_->preferences();
    showOption(language_, optionIndex(kLanguageOptions, preferences.language));
    showOption(mode_, optionIndex(kModeOptions, preferences.mode));
    if (protectAlbums_->isChecked() != preferences.protectAlbums) protectAlbums_->setChecked(preferences.protectAlbums);
    if (preferHigherResolution_->isChecked() != preferences.preferHigherResolution) {
        preferHigherResolution_->setChecked(preferences.preferHigherResolution);
    }
}

void SettingsPanel::savePreferences(const ReviewPreferences& preferences) {
    // Picking the value that is already stored ends here and causes no write.
    if (preferences == model_->preferences()) return;
    // A refusal may announce nothing, so the control that already moved is put back here.
    if (!model_->savePreferences(preferences)) showPreferences();
}

void SettingsPanel::startSession() {
    // The name is not cleared yet, since the model may still be saving. refresh() clears it once
    // no save is running and a session is active.
    if (model_->startSession(window_.sessionTitle().toStdString())) startPending_ = true;
}

// The column is the parent of the box and owns it. The row is not in the layout yet;
// refreshHistory() puts it in its place.
SettingsPanel::HistoryRow SettingsPanel::makeHistoryRow(const std::string& sessionID) {
    auto* box = new QWidget(historyColumn_);
    box->setObjectName("session-history-row");
    // Ties the widget to its session, since its visible text changes with the language and the
    // counts.
    box->setProperty("session-id", QString::fromStdString(sessionID));
    auto* lines = new QVBoxLayout(box);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(8);
    const QFont font = textFont(12);
    HistoryRow row{box, wrappingLabel(font, color(SemanticColor::primaryText), box),
                   wrappingLabel(font, color(SemanticColor::primaryText), box),
                   wrappingLabel(font, color(SemanticColor::secondaryText), box)};
    row.counts->setObjectName("session-history-counts");
    row.selections->setObjectName("session-history-selections");
    row.state->setObjectName("session-history-state");
    lines->addWidget(row.counts);
    lines->addWidget(row.selections);
    lines->addWidget(row.state);
    return row;
}

// Brings the rows into line with the model's sessions in three steps: create or move, rewrite the
// texts, then remove rows whose session is gone. The area is measured again only if one of these
// steps changed something.
void SettingsPanel::refreshHistory(const Localizer& tr) {
    using L = ReviewLocalization;
    const std::vector<ReviewSessionSummary>& sessions = model_->reviewSessions();
    auto* rows = static_cast<QVBoxLayout*>(historyColumn_->layout());
    // Used twice: to pass over repeated ids in the loop, and afterwards to find the rows that are
    // no longer listed.
    std::set<std::string> listed;
    int position = 0;
    // The area's height follows its rows, which it learns only when told.
    bool reshaped = false;
    const auto write = [&](QLabel* label, const QString& text) {
        // The comparison has to come before updateText(); afterwards the two texts would be equal
        // and the change would go unnoticed.
        reshaped = reshaped || label->text() != text;
        updateText(label, text);
    };
    for (const ReviewSessionSummary& summary : sessions) {
        const std::string& id = summary.session.id;
        // When an id occurs twice the first summary wins. The repeat does not advance position, so
        // the rows that follow leave no gap.
        if (!listed.insert(id).second) continue;
        auto found = historyRows_.find(id);
        if (found == historyRows_.end()) {
            found = historyRows_.emplace(id, makeHistoryRow(id)).first;
            reshaped = true;
        }
        const HistoryRow& row = found->second;
        // Rows keep their widgets; only a row out of place moves.
        if (rows->indexOf(row.box) != position) {
            // Take rows A, B and sessions C, A, B: C is not in the layout, so its index of -1
            // differs from 0 and it is inserted at 0. That pushes A to 1 and B to 2, which are the
            // positions expected for them, and neither is moved.
            rows->removeWidget(row.box);
            rows->insertWidget(position, row.box);
            // A row made while the history is on screen would otherwise stay hidden.
            row.box->show();
            reshaped = true;
        }
        ++position;
        write(row.counts,
              tr(L::compose("{0} · {1} saved choices · {2} groups · {3} recoveries · {4} undo",
                            {summary.session.title, L::decimal(summary.savedChoices), L::decimal(summary.distinctGroups),
                             L::decimal(summary.recoveredChoices), L::decimal(summary.undoCount)})));
        write(row.selections,
              tr(L::compose("Member selections: {0} saved · {1} recovered · {2} undone",
                            {L::decimal(summary.memberSelectionSaves), L::decimal(summary.memberSelectionRecoveries),
                             L::decimal(summary.memberSelectionUndo)})));
        write(row.state, tr(summary.session.endedAt ? "Closed session" : "Open session"));
    }
    // erase() returns the next entry, so the iterator is advanced by hand only for rows that stay.
    for (auto it = historyRows_.begin(); it != historyRows_.end();) {
        if (listed.contains(it->first)) {
            ++it;
            continue;
        }
        rows->removeWidget(it->second.box);
        // Deleting the box deletes its three labels as well, since they are its children. The map
        // entry that points at them goes right after.
        delete it->second.box;
        it = historyRows_.erase(it);
        reshaped = true;
    }
    updateShown(history_, !historyRows_.empty());
    if (reshaped) {
        // updateGeometry() makes the surrounding layout ask for the height again. fit() is still
        // needed, because an area that stays at its 140 limit gets no resize event although its
        // column has grown or shrunk.
        history_->updateGeometry();
        history_->fit();
    }
}

}  // namespace lumasift::screens
