// The settings and sessions panel over a real review model: pickers and toggles that show and save the
// model's preferences (a refused save puts the control back), the language switch of the whole window,
// the disabled rules, the drafts rows, starting and ending sessions with their history rows kept by session
// id, the typed session name that outlives refreshes, and the renders in English and Thai.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

#include <stdexcept>

#include "Lumasift_Direct/Screens/ScreenRender.h"
#include "Lumasift_Direct/Screens/Widgets.h"
#include "tests/screens/ScreensFixture.h"

namespace lumasift {
namespace {

using testing::expectNoClippedLabels;
using testing::find;
using testing::inLanguage;
using testing::shown;
using testing::text;
using testing::thai;
using testing::waitFor;

// Every control of the panel.
constexpr const char* kControls[] = {
    "review-language",    "review-mode",  "protect-album-membership", "prefer-higher-resolution", "discard-unsaved-drafts",
    "end-review-session", "session-name", "start-review-session"};

// The history rows in the order they stand.
std::vector<QWidget*> historyRows(QWidget& view) {
    std::vector<QWidget*> rows;
    // The rows are read from the layout and not with findChildren, because the layout's item order
    // is the order on screen. A row that is moved keeps its place in the child list but changes
    // its place here.
    QLayout* column = find(view, "session-history-column")->layout();
    for (int i = 0; i < column->count(); ++i) {
        // A layout can also hold items without a widget, such as stretches; widget() is null for
        // those and they are no rows.
        if (QWidget* row = column->itemAt(i)->widget()) rows.push_back(row);
    }
    return rows;
}

// The label names repeat from row to row, so the search has to start at the row. From the window
// it would stop at the first row that matches.
std::string line(QWidget* row, const char* name) { return text(*row, name); }

// The usual path is readyWithSessions(), then start() or a direct call on the model, then
// settleSessions(). Session changes and the reads after them finish later than the call that asks
// for them, so a test that looks at the history without settling first may see the earlier state.
// Expected texts go through tr() and so follow the language of the run.
class SettingsPanelTest : public testing::LanguageTest {
protected:
    std::string tr(std::string_view english) const { return inLanguage(english, GetParam()); }

    // The window with the settings disclosure open.
    screens::ReviewView& openSettings(const std::shared_ptr<ReviewModel>& model) {
        screens::ReviewView& view = makeView(model);
        // The click toggles the disclosure, and a new window starts with it closed. A second click
        // on the same window would hide the panel again.
        find<QToolButton>(view, "review-settings-disclosure")->click();
        return view;
    }

    // A ready synthetic result bound to a decision ledger, shown with the settings open.
    std::pair<std::shared_ptr<ReviewModel>, screens::ReviewView*> readyWithSessions() {
        // The second argument gives the model a TrialDecisionStore, which makeModel() otherwise
        // leaves null.
        auto model = makeModel(GetParam(), true);
        screens::ReviewView& view = openSettings(model);
        scanToEnd(model, view);
        EXPECT_EQ(model->phase(), ReviewPhase::ready());
        // A ready phase is not enough here: the decision index can become available after the scan
        // has ended. It is awaited before a test starts sessions or saves decisions, and the
        // window is refreshed again because scanToEnd() may have refreshed it too early.
        EXPECT_TRUE(waitFor([&] { return model->decisionIndexAvailable(); }));
        view.refreshNow();
        // views_ owns the window, so the pointer holds until the model is retired or the test is
        // torn down.
        return {model, &view};
    }

    // Types a name and presses "Start review session".
    void start(const std::shared_ptr<ReviewModel>& model, screens::ReviewView& view, const QString& name) {
        // Goes through the widgets and not through model->startSession(), so the link from the
        // field and the button to the model is tested too.
        find<QLineEdit>(view, "session-name")->setText(name);
        find<QPushButton>(view, "start-review-session")->click();
        settleSessions(model, view);
    }
    // Waits until the session change and the session reads have ended, then shows them.
    void settleSessions(const std::shared_ptr<ReviewModel>& model, screens::ReviewView& view) {
        // Both conditions are needed. The first covers the change itself, the second the reads
        // that bring the session list up to date; after the first alone, the rows could still show
        // the state before the change.
        EXPECT_TRUE(waitFor([&] { return !model->decisionSaveInProgress() && model->sessionsSettled(); }));
        view.refreshNow();
    }
};

// Preferences need no scan result and no ledger, so the model stays idle throughout. Each change
// is compared with a complete ReviewPreferences value in which one field was altered, so a save
// that touched another field would fail.
TEST_P(SettingsPanelTest, PickersAndTogglesShowTheModelAndSaveOneFieldAtATime) {
    auto model = makeModel(GetParam());
    screens::ReviewView& view = openSettings(model);
    // These pointers are used to the end of the test, through saves and refreshes, so the panel
    // has to update its controls in place and not build new ones.
    auto* language = find<QComboBox>(view, "review-language");
    auto* mode = find<QComboBox>(view, "review-mode");
    auto* albums = find<QCheckBox>(view, "protect-album-membership");
    auto* resolution = find<QCheckBox>(view, "prefer-higher-resolution");

    EXPECT_EQ(text(view, "review-language-label"), tr("Language"));
    EXPECT_EQ(text(view, "review-mode-label"), tr("Review mode"));
    ASSERT_EQ(language->count(), 3);
    EXPECT_EQ(language->itemText(0).toStdString(), tr("System"));
    EXPECT_EQ(language->itemText(1).toStdString(), tr("English"));
    // Written as a literal because the Thai entry keeps its own script in both languages.
    EXPECT_EQ(language->itemText(2).toStdString(), "ไทย");
    ASSERT_EQ(mode->count(), 3);
    EXPECT_EQ(mode->itemText(0).toStdString(), tr("Manual"));
    EXPECT_EQ(mode->itemText(1).toStdString(), tr("Safe Exact"));
    EXPECT_EQ(mode->itemText(2).toStdString(), tr("My protection rules"));
    EXPECT_EQ(albums->text().toStdString(), tr("Protect album membership"));
    EXPECT_EQ(resolution->text().toStdString(), tr("Prefer higher resolution"));
    EXPECT_EQ(text(view, "protection-note"),
              tr("Favorite, Edited and RAW protection stays on. Auto drafts require complete asset verification; "
                 "original-resource previews remain manual. Similar Moment is never Auto."));
    EXPECT_EQ(text(view, "session-counts-note"),
              tr("Session counts describe recorded choice activity, not current queue size or space recovered. "
                 "Recovery and Undo change local review state only."));
    EXPECT_FALSE(shown(view, "preferences-notice"));

    // The stored mode is Safe Exact: both toggles are off limits but show the stored values.
    EXPECT_EQ(language->currentIndex(), GetParam() == ReviewLanguage::thai ? 2 : 1);
    // The entries stand in the order Manual, Safe Exact, My protection rules, so 1 is Safe Exact.
    // makeModel() stores only a language, so the mode and both toggles show the defaults of
    // ReviewPreferences.
    EXPECT_EQ(mode->currentIndex(), 1);
    EXPECT_TRUE(albums->isChecked());
    EXPECT_TRUE(resolution->isChecked());
    EXPECT_FALSE(albums->isEnabled());
    EXPECT_FALSE(resolution->isEnabled());

    // Choosing the rules saves only the mode and frees the toggles at once.
    mode->setCurrentIndex(2);
    // Starts from the defaults and follows the controls step by step from here on, so it describes
    // the whole expected state after each change.
    ReviewPreferences expected;
    expected.language = GetParam();
    expected.mode = ReviewAutoMode::rules;
    EXPECT_EQ(model->preferences(), expected);
    // The store is loaded again as well, since a change kept only in the model would pass the line
    // above.
    EXPECT_EQ(model->preferencesStore()->load(), expected);
    // The preferences have changed by the time setCurrentIndex() returns, but the enabled state
    // may follow on a later turn of the event loop.
    ASSERT_TRUE(waitFor([&] { return albums->isEnabled(); }));
    EXPECT_TRUE(resolution->isEnabled());

    // The box starts checked, so one click means false.
    albums->click();
    expected.protectAlbums = false;
    EXPECT_EQ(model->preferences(), expected);

    // A save the store refuses: the toggle goes back to the model's value and the notice says why.
    model->preferencesStore()->beforeCommit = [] { throw std::runtime_error("disk full"); };
    // The click first unchecks the box. The refused save then has to check it again before click()
    // returns, since no events are processed before the next line.
    resolution->click();
    EXPECT_TRUE(resolution->isChecked());
    EXPECT_EQ(model->preferences(), expected);
    // The picker has to return to 2, the rules saved earlier, and not to the default 1.
    mode->setCurrentIndex(0);
    EXPECT_EQ(mode->currentIndex(), 2);
    view.refreshNow();
    EXPECT_TRUE(shown(view, "preferences-notice"));
    // A NoticeLabel carries its text in an inner label, so the text is read through label() and
    // not with text().
    EXPECT_EQ(find<screens::NoticeLabel>(view, "preferences-notice")->label()->text().toStdString(),
              tr("Preferences were not saved. Existing settings remain unchanged."));
    // Checked once more because the refresh writes the controls again, and has to write the
    // model's values and not the refused ones.
    EXPECT_TRUE(resolution->isChecked());
    EXPECT_EQ(mode->currentIndex(), 2);

    // The next save that works clears the notice; Manual locks the toggles again.
    model->preferencesStore()->beforeCommit = nullptr;
    mode->setCurrentIndex(0);
    expected.mode = ReviewAutoMode::manual;
    EXPECT_EQ(model->preferences(), expected);
    view.refreshNow();
    EXPECT_FALSE(shown(view, "preferences-notice"));
    // Locking a toggle does not change what it shows: albums still displays the false that was
    // saved while the rules were in force.
    EXPECT_FALSE(albums->isEnabled());
    EXPECT_FALSE(albums->isChecked());
}

// Goes through two busy states in turn, a decision save and a scan, and looks at the controls
// again after each. A control's own rule still applies once the panel is free, so not everything
// is enabled again.
TEST_P(SettingsPanelTest, EveryControlIsDisabledWhileAScanOrADecisionSaveRuns) {
    auto [model, viewPointer] = readyWithSessions();
    screens::ReviewView& view = *viewPointer;
    // An open session puts the end button on screen in place of the start row.
    start(model, view, "Evening");
    ASSERT_TRUE(model->activeSession());
    const std::string groupID = model->report()->allGroups().front().id();
    // The draft is what saveDecision() stores below, and it also brings up the discard button,
    // which the loop expects to see.
    model->setDecisionDraft(LocalReviewDecision::reviewLater, groupID);
    view.refreshNow();
    for (const char* control : kControls) {
        // The conversion to string_view makes this a comparison of characters; two const char
        // pointers would be compared by address.
        if (std::string_view(control) == "session-name" || std::string_view(control) == "start-review-session") {
            continue;  // the start row stands in for the end button only while no session is open
        }
        EXPECT_TRUE(shown(view, control)) << control;
    }

    // A decision save in flight: every control, the end button included, until it is done.
    ASSERT_TRUE(model->saveDecision(groupID));
    // No wait comes between the start of the save and these checks, so the panel is seen while the
    // save is still under way.
    view.refreshNow();
    EXPECT_FALSE(find(view, "review-settings-panel")->isEnabled());
    // find() also returns hidden widgets, so the start row is included here although it is not on
    // screen. A widget inside a disabled parent reports itself as disabled, so disabling the panel
    // covers its children.
    for (const char* control : kControls) EXPECT_FALSE(find(view, control)->isEnabled()) << control;
    ASSERT_TRUE(waitFor([&] { return !model->decisionSaveInProgress(); }));
    view.refreshNow();
    EXPECT_TRUE(find(view, "review-settings-panel")->isEnabled());
    EXPECT_TRUE(find(view, "review-language")->isEnabled());
    EXPECT_TRUE(find(view, "end-review-session")->isEnabled());
    // The toggles follow the mode, not the panel.
    EXPECT_FALSE(find(view, "protect-album-membership")->isEnabled());

    // A scan: the field too, and the open session was closed by the new scan.
    client_->hold = true;
    // With hold set, the scan runs until it is cancelled, so the busy state cannot end by itself
    // during the checks. The flag has to be set before the start because the scan reads it.
    ASSERT_TRUE(model->startScan(true));
    // The session is closed as part of starting the scan but may still be open when startScan()
    // returns.
    ASSERT_TRUE(waitFor([&] { return !model->activeSession(); }));
    view.refreshNow();
    EXPECT_FALSE(find(view, "review-settings-panel")->isEnabled());
    for (const char* control : kControls) EXPECT_FALSE(find(view, control)->isEnabled()) << control;
    // With the session gone the start row is back, so the field is visible although it is
    // disabled.
    EXPECT_TRUE(shown(view, "session-name"));
    // The controls are expected to be free right after this call and a refresh, without waiting
    // for the client to leave its scan. Teardown drains whatever is left.
    model->cancelScan();
    view.refreshNow();
    EXPECT_TRUE(find(view, "session-name")->isEnabled());
    EXPECT_TRUE(find(view, "review-mode")->isEnabled());
    EXPECT_FALSE(find(view, "prefer-higher-resolution")->isEnabled());
    // Cancelled is not ready: no session can start, but the name can still be typed.
    EXPECT_FALSE(find(view, "start-review-session")->isEnabled());
}

// Follows one row widget through the life of its session: created open, counting a saved choice,
// closed, and pushed down by a newer session.
TEST_P(SettingsPanelTest, SessionsStartAndEndWithTheirHistoryRowsKeptBySessionID) {
    auto [model, viewPointer] = readyWithSessions();
    screens::ReviewView& view = *viewPointer;
    EXPECT_FALSE(shown(view, "session-history"));
    EXPECT_FALSE(shown(view, "active-session"));
    EXPECT_FALSE(shown(view, "end-review-session"));
    auto* name = find<QLineEdit>(view, "session-name");
    auto* startButton = find<QPushButton>(view, "start-review-session");
    EXPECT_EQ(name->placeholderText().toStdString(), tr("Session name"));
    EXPECT_EQ(startButton->text().toStdString(), tr("Start review session"));
    EXPECT_TRUE(startButton->isEnabled());

    start(model, view, "Evening");
    ASSERT_TRUE(model->activeSession());
    EXPECT_EQ(model->activeSession()->session.title, "Evening");
    // An accepted start clears both the field and the view's own copy of the name. The test of a
    // refused start below expects both to be kept.
    EXPECT_TRUE(name->text().isEmpty());
    EXPECT_TRUE(view.sessionTitle().isEmpty());
    EXPECT_FALSE(shown(view, "session-start-row"));
    EXPECT_EQ(text(view, "active-session"), tr("Active session: Evening"));
    EXPECT_EQ(find<QPushButton>(view, "end-review-session")->text().toStdString(), tr("End review session"));
    std::vector<QWidget*> rows = historyRows(view);
    ASSERT_EQ(rows.size(), 1u);
    // Kept for the rest of the test. Comparing later rows with this pointer shows that the row is
    // reused and not rebuilt with the same text.
    QWidget* evening = rows[0];
    EXPECT_EQ(evening->property("session-id").toString().toStdString(), model->activeSession()->session.id);
    EXPECT_EQ(line(evening, "session-history-counts"), tr("Evening · 0 saved choices · 0 groups · 0 recoveries · 0 undo"));
    EXPECT_EQ(line(evening, "session-history-selections"), tr("Member selections: 0 saved · 0 recovered · 0 undone"));
    EXPECT_EQ(line(evening, "session-history-state"), tr("Open session"));

    // A saved choice is counted in the same row.
    const std::string groupID = model->report()->allGroups().front().id();
    // A draft alone is not counted; the row goes from 0 to 1 saved choices only after
    // saveDecision() has finished.
    model->setDecisionDraft(LocalReviewDecision::reviewLater, groupID);
    ASSERT_TRUE(model->saveDecision(groupID));
    ASSERT_TRUE(waitFor([&] { return !model->decisionSaveInProgress(); }));
    view.refreshNow();
    // Compares the complete list by pointer, so a second row fails as surely as a replaced one.
    ASSERT_EQ(historyRows(view), std::vector<QWidget*>{evening});
    EXPECT_EQ(line(evening, "session-history-counts"), tr("Evening · 1 saved choices · 1 groups · 0 recoveries · 0 undo"));

    find<QPushButton>(view, "end-review-session")->click();
    settleSessions(model, view);
    EXPECT_FALSE(model->activeSession());
    EXPECT_TRUE(shown(view, "session-start-row"));
    EXPECT_FALSE(shown(view, "active-session"));
    EXPECT_EQ(line(evening, "session-history-state"), tr("Closed session"));

    // The newer session goes first; the earlier row is the same widget, moved below it.
    start(model, view, "Night");
    // Read again because the vector from before describes the old layout, with one row.
    rows = historyRows(view);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1], evening);
    for (QWidget* row : rows) EXPECT_TRUE(row->isVisibleTo(&view));
    EXPECT_EQ(line(rows[0], "session-history-counts"), tr("Night · 0 saved choices · 0 groups · 0 recoveries · 0 undo"));
    EXPECT_EQ(line(rows[0], "session-history-state"), tr("Open session"));
    // A refresh that filled the rows by position and not by session id could have written Night's
    // state into this widget.
    EXPECT_EQ(line(evening, "session-history-state"), tr("Closed session"));
    EXPECT_EQ(text(view, "active-session"), tr("Active session: Night"));
}

// The counterpart of an accepted start: nothing the user typed may be lost, and the reason has to
// come from the model.
TEST_P(SettingsPanelTest, ARefusedStartKeepsTheTypedNameAndShowsTheModelsNotice) {
    auto [model, viewPointer] = readyWithSessions();
    screens::ReviewView& view = *viewPointer;
    auto* name = find<QLineEdit>(view, "session-name");
    // A blank name is not the panel's to refuse: the button stays enabled and the model says no.
    name->setText("   ");
    EXPECT_TRUE(find(view, "start-review-session")->isEnabled());
    find<QPushButton>(view, "start-review-session")->click();
    // The click gives no result back, so the refusal is awaited like any other session change
    // before the notice is looked for.
    settleSessions(model, view);
    EXPECT_FALSE(model->activeSession());
    // Compared with the three spaces as typed: the name is neither cleared nor trimmed, in the
    // field or in the view's copy.
    EXPECT_EQ(name->text(), "   ");
    EXPECT_EQ(view.sessionTitle(), "   ");
    EXPECT_TRUE(shown(view, "session-notice"));
    EXPECT_EQ(find<screens::NoticeLabel>(view, "session-notice")->label()->text().toStdString(),
              tr("Session could not be started. Close the current session or check local storage."));
    EXPECT_TRUE(shown(view, "session-start-row"));
}

// Uses two models in turn over the same folder. The first scans and saves; the second finds that
// review and starts as restored. Both are ready, but only the live result allows a session.
TEST_P(SettingsPanelTest, StartWaitsForALiveReadyResultWhileTheNameStaysEditable) {
    {
        // Idle, before any scan.
        auto first = makeModel(GetParam(), true);
        ASSERT_EQ(first->phase(), ReviewPhase::idle());
        screens::ReviewView& view = openSettings(first);
        EXPECT_FALSE(find(view, "start-review-session")->isEnabled());
        EXPECT_TRUE(find(view, "session-name")->isEnabled());
        scanToEnd(first, view);
        // This saved review is what the second model restores, so the rest of the test depends on
        // it.
        ASSERT_TRUE(first->savedSnapshot());
        EXPECT_TRUE(find(view, "start-review-session")->isEnabled());
        // Closes the first window and drains its model before a second model opens the same
        // stores. The view reference in this block is dangling from here on.
        retire(first);
    }
    // Restored from the saved review: ready, but historical.
    auto restored = makeModel(GetParam(), true);
    ASSERT_TRUE(restored->restoredResult());
    ASSERT_EQ(restored->phase(), ReviewPhase::ready());
    screens::ReviewView& view = openSettings(restored);
    // The phase is ready, as it was when the button was enabled above, so the phase alone must not
    // decide.
    EXPECT_FALSE(find(view, "start-review-session")->isEnabled());
    EXPECT_TRUE(find(view, "session-name")->isEnabled());
    EXPECT_TRUE(find(view, "review-language")->isEnabled());
}

// Discarding acts on the model at once, while the rows of the panel follow with the next refresh.
// That is why the draft is checked before refreshNow() and the rows after it.
TEST_P(SettingsPanelTest, TheDraftRowsFollowUnsavedDraftsAndDiscardPutsThemBack) {
    auto [model, viewPointer] = readyWithSessions();
    screens::ReviewView& view = *viewPointer;
    EXPECT_FALSE(shown(view, "unsaved-drafts-note"));
    EXPECT_FALSE(shown(view, "discard-unsaved-drafts"));
    const std::string groupID = model->report()->allGroups().front().id();
    model->setDecisionDraft(LocalReviewDecision::reviewLater, groupID);
    view.refreshNow();
    EXPECT_TRUE(shown(view, "unsaved-drafts-note"));
    EXPECT_EQ(text(view, "unsaved-drafts-note"),
              tr("Drafts stay while navigating. Save or discard before a new scan; unsaved drafts do not survive Quit."));
    auto* discard = find<QPushButton>(view, "discard-unsaved-drafts");
    EXPECT_EQ(discard->text().toStdString(), tr("Discard unsaved review drafts"));
    discard->click();
    // No decision was saved for this group, so without the draft it reads keepBoth again.
    EXPECT_EQ(model->decisionDraft(groupID), LocalReviewDecision::keepBoth);
    view.refreshNow();
    EXPECT_FALSE(shown(view, "unsaved-drafts-note"));
    EXPECT_FALSE(shown(view, "discard-unsaved-drafts"));
}

TEST_P(SettingsPanelTest, TheTypedNameOutlivesRefreshesCollapsesAndRoutes) {
    auto [model, viewPointer] = readyWithSessions();
    screens::ReviewView& view = *viewPointer;
    auto* name = find<QLineEdit>(view, "session-name");
    name->setFocus();
    name->setText("Morning pass");
    // setText() leaves the cursor at the end, position 12 of "Morning pass". With the cursor moved
    // to 3, a refresh that set the same text again would put it back to 12, which the last check
    // would catch.
    name->setCursorPosition(3);
    EXPECT_EQ(view.sessionTitle(), "Morning pass");

    model->navigate(ReviewRoute::results());
    ASSERT_TRUE(waitFor([&] { return shown(view, "results-overview"); }));
    auto* disclosure = find<QToolButton>(view, "review-settings-disclosure");
    // openSettings() left the panel open, so this click closes it and the one after the return to
    // the scan page opens it again.
    disclosure->click();
    EXPECT_FALSE(shown(view, "review-settings-panel"));
    model->navigate(ReviewRoute::scan());
    view.refreshNow();
    disclosure->click();
    view.refreshNow();
    // The same widget has to come back. A new field filled with the stored name would show the
    // right text but lose the cursor.
    EXPECT_EQ(find<QLineEdit>(view, "session-name"), name);
    EXPECT_EQ(name->text(), "Morning pass");
    EXPECT_EQ(name->cursorPosition(), 3);
}

TEST_P(SettingsPanelTest, AHistoryLongerThanItsAreaScrollsInside) {
    auto [model, viewPointer] = readyWithSessions();
    screens::ReviewView& view = *viewPointer;
    auto* history = find<QScrollArea>(view, "session-history");
    const auto settle = [&] {
        view.refreshNow();
        // A change in the rows only posts a layout request. Delivering the pending ones here makes
        // the heights and the scroll range below final without waiting for the event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    };
    // One session fits: the area is as tall as its rows and does not scroll.
    ASSERT_TRUE(model->startSession("Pass"));
    settleSessions(model, view);
    settle();
    EXPECT_GT(history->height(), 0);
    EXPECT_EQ(history->widget()->height(), history->viewport()->height());
    EXPECT_EQ(history->verticalScrollBar()->maximum(), 0);
    ASSERT_TRUE(model->endSession());
    settleSessions(model, view);
    // Starts and ends are settled one by one, because a session cannot start while another is
    // open.
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(model->startSession("Pass " + std::to_string(i)));
        settleSessions(model, view);
        ASSERT_TRUE(model->endSession());
        settleSessions(model, view);
    }
    settle();
    // The first "Pass" and "Pass 0" to "Pass 7" make 9 rows.
    EXPECT_EQ(historyRows(view).size(), 9u);
    // The area stops growing at this height while the column inside it goes on, which is what
    // gives the scroll bar a range above 0.
    EXPECT_LE(history->height(), 140);
    EXPECT_GT(history->widget()->height(), history->viewport()->height());
    EXPECT_GT(history->verticalScrollBar()->maximum(), 0);
    // The newest session stands first, and the last one started was number 7.
    EXPECT_EQ(line(historyRows(view).front(), "session-history-counts"),
              tr("Pass 7 · 0 saved choices · 0 groups · 0 recoveries · 0 undo"));
}

LUMASIFT_IN_BOTH_LANGUAGES(SettingsPanelTest);

// Not run per language, because these tests change the language themselves. viewPreferring() takes
// the place of makeView(), which always passes en-US as the preferred language.
class SettingsLanguageTest : public testing::ScreensTest {
protected:
    screens::ReviewView& viewPreferring(const std::shared_ptr<ReviewModel>& model, std::string preferred) {
        screens::ReviewView::Options options;
        options.preferredLanguages = std::vector<std::string>{std::move(preferred)};
        options.formatter = formatter();
        views_.push_back(std::make_unique<screens::ReviewView>(model, screens::ReviewContext::fixtures, true, options));
        screens::ReviewView& view = *views_.back();
        view.resize(1200, 780);
        view.show();
        find<QToolButton>(view, "review-settings-disclosure")->click();
        return view;
    }
};

TEST_F(SettingsLanguageTest, ChoosingThaiTurnsTheWholeWindowThai) {
    auto model = makeModel(ReviewLanguage::english);
    screens::ReviewView& view = viewPreferring(model, "en-US");
    auto* language = find<QComboBox>(view, "review-language");
    ASSERT_EQ(text(view, "review-language-label"), "Language");
    language->setCurrentIndex(2);
    EXPECT_EQ(model->preferences().language, ReviewLanguage::thai);
    EXPECT_EQ(model->preferencesStore()->load().language, ReviewLanguage::thai);
    // This button lies outside the settings panel, so its text shows that the change reaches the
    // rest of the window. The other texts are read only after this wait.
    ASSERT_TRUE(waitFor([&] { return find<QPushButton>(view, "nav-scan")->text().toStdString() == "สแกน"; }));
    EXPECT_EQ(text(view, "review-language-label"), thai("Language"));
    // thai() uses the same localization as the window. If it gave the English text back unchanged,
    // the line above would still pass; this one would not.
    EXPECT_NE(text(view, "review-language-label"), "Language");
    EXPECT_EQ(find<QCheckBox>(view, "protect-album-membership")->text().toStdString(), thai("Protect album membership"));
    EXPECT_EQ(find<QComboBox>(view, "review-mode")->itemText(2).toStdString(), thai("My protection rules"));
    EXPECT_EQ(text(view, "scan-title"), thai("Scan a sample selection"));
    EXPECT_EQ(find<QToolButton>(view, "review-settings-disclosure")->text().toStdString(), "การตั้งค่าและช่วงการตรวจ");
    // Translating the entries of the picker must not lose the selection.
    EXPECT_EQ(language->currentIndex(), 2);
}

TEST_F(SettingsLanguageTest, SystemFollowsTheFirstPreferredLanguage) {
    struct Case {
        const char* preferred;
        const char* scan;
    };
    // The preferred languages carry a region, so this also shows that th-TH gives Thai and en-GB
    // gives English.
    for (const Case& c : {Case{"th-TH", "สแกน"}, Case{"en-GB", "Scan"}}) {
        SCOPED_TRACE(c.preferred);
        // makeModel() writes English into the preferences again, so the second pass does not begin
        // with the System setting saved by the first.
        auto model = makeModel(ReviewLanguage::english);
        screens::ReviewView& view = viewPreferring(model, c.preferred);
        // Index 0 is System and the stored English is index 1, so this is a real change. A combo
        // box signals nothing when its index stays the same.
        find<QComboBox>(view, "review-language")->setCurrentIndex(0);
        ASSERT_EQ(model->preferences().language, ReviewLanguage::system);
        view.refreshNow();
        EXPECT_EQ(find<QPushButton>(view, "nav-scan")->text().toStdString(), c.scan);
        // Both passes use the same results folder, so the first model is closed and drained before
        // the next one opens it.
        retire(model);
    }
}

// Borrows the helpers of SettingsPanelTest but counts as a suite of its own. It therefore needs
// its own instantiation, and the tests of the base are not run again under this name.
class SettingsRenderTest : public SettingsPanelTest {};

// The window with the panel open: drafts, a notice, an open and a closed session, in both sizes.
TEST_P(SettingsRenderTest, TheOpenPanelRendersWithEveryLineWhole) {
    auto [model, viewPointer] = readyWithSessions();
    screens::ReviewView& view = *viewPointer;
    ASSERT_TRUE(model->startSession("Evening review of the beach photos"));
    settleSessions(model, view);
    ASSERT_TRUE(model->endSession());
    settleSessions(model, view);
    ASSERT_TRUE(model->startSession("Night"));
    settleSessions(model, view);
    // Another start while Night is open: the session notice.
    ASSERT_TRUE(model->startSession("Refused"));
    // startSession() returned true for a session that is then refused: the result says only that
    // the request was taken. The refusal becomes known once the change has settled, and appears as
    // the session notice.
    settleSessions(model, view);
    model->setDecisionDraft(LocalReviewDecision::reviewLater, model->report()->allGroups().front().id());
    view.refreshNow();
    // These rows are required to be visible because the clipping check ignores hidden labels.
    ASSERT_TRUE(shown(view, "session-notice"));
    ASSERT_TRUE(shown(view, "unsaved-drafts-note"));
    const std::string name = "settings-" + std::string(reviewLanguageName(GetParam()));
    for (const QSize& size : screens::kRenderSizes) {
        SCOPED_TRACE(name + " " + std::to_string(size.width()));
        screens::renderWindow(view, size);
        expectNoClippedLabels(*find(view, "review-settings-panel"));
        // The panel is no wider than the column that holds it.
        QWidget* panel = find(view, "review-settings-panel");
        // Takes the panel's right edge in window coordinates, so an overflow caused by the panel's
        // position counts as well as one caused by its width.
        EXPECT_LE(panel->mapTo(&view, QPoint(panel->width(), 0)).x(), size.width());
    }
    ASSERT_EQ(screens::renderToFolder(view, renderFolder(), QString::fromStdString(name)).size(), 2);

    // No open session: the start row with a name being typed, and a refused preferences save.
    ASSERT_TRUE(model->endSession());
    settleSessions(model, view);
    model->preferencesStore()->beforeCommit = [] { throw std::runtime_error("disk full"); };
    ReviewPreferences rules = model->preferences();
    rules.mode = ReviewAutoMode::rules;
    // The refused save returns false and is wanted only for its notice; the mode in the model
    // stays as it was.
    ASSERT_FALSE(model->savePreferences(rules));
    find<QLineEdit>(view, "session-name")->setText(QString::fromStdString(tr("Evening review of the beach photos")));
    view.refreshNow();
    ASSERT_TRUE(shown(view, "session-start-row"));
    ASSERT_TRUE(shown(view, "preferences-notice"));
    // Measured again because this state has other rows than the first: the start row and the
    // preferences notice have appeared, and the active session is gone.
    for (const QSize& size : screens::kRenderSizes) {
        SCOPED_TRACE(name + " start " + std::to_string(size.width()));
        screens::renderWindow(view, size);
        expectNoClippedLabels(*find(view, "review-settings-panel"));
    }
    // The suffix keeps these images from replacing those of the first state.
    ASSERT_EQ(screens::renderToFolder(view, renderFolder(), QString::fromStdString(name + "-start")).size(), 2);
}

LUMASIFT_IN_BOTH_LANGUAGES(SettingsRenderTest);

}  // namespace
}  // namespace lumasift
