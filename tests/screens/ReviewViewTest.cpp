// The review window frame over a real review model: the sidebar's entries and status line, the caption of
// each context, the notices in their order, the validate button, the snapshot scope panel and the route's
// screen, and the comparison sheet, in English and in Thai.
#include <gtest/gtest.h>

#include <QDialog>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

#include "Lumasift_Direct/Screens/ReviewView.h"
#include "Lumasift_Direct/Screens/Symbols.h"
#include "Lumasift_Direct/Screens/Theme.h"
#include "Lumasift_Direct/Screens/Widgets.h"
#include "tests/screens/ScreensFixture.h"

namespace lumasift {
namespace {

using screens::ReviewContext;
using testing::find;
using testing::inLanguage;
using testing::shown;
using testing::text;
using testing::thai;
using testing::waitFor;

// The navigation entry's tint: its stylesheet names the colour of its title.
bool tinted(QPushButton* button, const QColor& colour) {
    // The match is on text, so the stylesheet has to spell the colour as Qt's HexArgb name does:
    // lower case with the alpha first, such as "#ff0a84ff", after "color: " and directly before a
    // semicolon. An equal colour written another way counts as not tinted.
    return button->styleSheet().contains("color: " + colour.name(QColor::HexArgb) + ";");
}

// The results list scrolled until its last group's card is in sight, and where it then stands.
struct ScrolledList {
    // The three pointers are borrowed from the view's widget tree and stay null until
    // scrollResultsToTheLastGroup fills them, so a list must not be used after its view is gone.
    QScrollArea* scroll = nullptr;
    QScrollBar* bar = nullptr;
    QPushButton* lastOpen = nullptr;
    // In the vertical scroll bar's units; above zero once the helper has succeeded.
    int position = 0;
};

// Each TEST_P body runs once per language, and GetParam() names the one in use. Expected texts go
// through inLanguage, so a test is written once with the English wording as its key.
class ReviewViewTest : public testing::LanguageTest {
protected:
    // A scanned fixture's results at the minimum window size, scrolled down to the last group's card.
    void scrollResultsToTheLastGroup(const std::shared_ptr<ReviewModel>& model, screens::ReviewView& view,
                                     ScrolledList& list) {
        // The scroll tests depend on a window too small for the whole list: in a taller one the
        // last card could be in sight at position 0, and the wait below would never see the bar
        // move.
        view.resize(900, 660);
        scanToEnd(model, view);
        model->navigate(ReviewRoute::results());
        // Navigating changes the model's route; refreshing at once brings the view up to it before
        // the cards are looked up.
        view.refreshNow();
        list.scroll = find<QScrollArea>(view, "content-scroll");
        list.bar = list.scroll->verticalScrollBar();
        // Spare cards, built ahead on idle turns, stand hidden after the shown ones.
        QList<QPushButton*> opens = find(view, "results-overview")->findChildren<QPushButton*>("review-group");
        // isVisibleTo asks whether the button would show if the view did, so a hidden spare is
        // dropped without the answer depending on the window itself being on screen.
        opens.removeIf([&](QPushButton* open) { return !open->isVisibleTo(&view); });
        // A fatal assertion leaves just this helper, not the test that called it. Callers
        // therefore wrap the call in ASSERT_NO_FATAL_FAILURE, without which they would go on with
        // a null lastOpen. The check also protects back(), which must not be called on an empty
        // list.
        ASSERT_FALSE(opens.isEmpty());
        list.lastOpen = opens.back();
        // The scroll range is known only after layout, which runs from the event loop, so the
        // scroll request is repeated on each poll until it takes effect. Demanding a value above
        // zero gives the later "starts at the top" checks something to disprove.
        ASSERT_TRUE(waitFor([&] {
            list.scroll->ensureWidgetVisible(list.lastOpen, 0, 0);
            return list.bar->value() > 0;
        }));
        list.position = list.bar->value();
    }
};

// Before any scan the model has no report, so this pins the starting state: one enabled entry, one
// visible screen and no notices.
TEST_P(ReviewViewTest, WithoutAReportOnlyTheScanScreenIsOpen) {
    const ReviewLanguage language = GetParam();
    auto model = makeModel(language);
    screens::ReviewView& view = makeView(model);
    auto tr = [&](std::string_view english) { return inLanguage(english, language); };

    auto* scan = find<QPushButton>(view, "nav-scan");
    auto* results = find<QPushButton>(view, "nav-results");
    EXPECT_EQ(scan->text().toStdString(), tr("Scan"));
    EXPECT_EQ(scan->accessibleName().toStdString(), tr("Scan"));
    EXPECT_EQ(scan->property(screens::kSymbolProperty).toString(), "viewfinder");
    EXPECT_EQ(results->text().toStdString(), tr("Results"));
    EXPECT_EQ(results->property(screens::kSymbolProperty).toString(), "square.grid.2x2");
    EXPECT_TRUE(scan->isEnabled());
    EXPECT_FALSE(results->isEnabled());
    EXPECT_TRUE(tinted(scan, screens::color(screens::SemanticColor::accent)));
    EXPECT_FALSE(tinted(results, screens::color(screens::SemanticColor::accent)));

    EXPECT_EQ(text(view, "sidebar-status"), tr("Ready for a fixture scan"));
    EXPECT_EQ(text(view, "header-title"), "Lumasift");
    EXPECT_EQ(text(view, "header-subtitle"), tr("Find matches. Review what matters."));
    EXPECT_EQ(text(view, "context-caption"), tr("Synthetic fixtures only · Your Photos library is not accessed"));
    EXPECT_EQ(find<QToolButton>(view, "review-settings-disclosure")->text().toStdString(),
              tr("Review settings and sessions"));

    EXPECT_TRUE(shown(view, "scan-screen"));
    EXPECT_FALSE(shown(view, "results-overview"));
    EXPECT_FALSE(shown(view, "group-detail"));
    EXPECT_FALSE(shown(view, "snapshot-scope-panel"));
    // These widgets must exist even while hidden or absent from sight; the streamed name tells
    // which one failed, since the loop shares a single expectation.
    for (const char* notice : {"saved-review-notice", "recovery-notice", "decision-binding-notice",
                               "validate-saved-fixture", "recovery-progress"}) {
        EXPECT_FALSE(shown(view, notice)) << notice;
    }
    // The settings disclosure starts collapsed and opens in place.
    EXPECT_FALSE(shown(view, "review-settings-panel"));
    find<QToolButton>(view, "review-settings-disclosure")->click();
    EXPECT_TRUE(shown(view, "review-settings-panel"));
}

// The second pass gives the client a default-constructed report with no groups. Results must open
// all the same, because having a report is what enables the entry, not what the report holds.
TEST_P(ReviewViewTest, AReportEnablesResultsEvenWithoutGroupsAndTheEntryOpensTheResults) {
    const ReviewLanguage language = GetParam();
    for (bool withGroups : {true, false}) {
        SCOPED_TRACE(withGroups);
        client_->report = withGroups ? testing::smallReport() : PreviewReport{};
        auto model = makeModel(language);
        screens::ReviewView& view = makeView(model);
        scanToEnd(model, view);
        ASSERT_EQ(model->phase(), ReviewPhase::ready());
        EXPECT_TRUE(find<QPushButton>(view, "nav-results")->isEnabled());
        EXPECT_TRUE(shown(view, "snapshot-scope-panel"));
        EXPECT_EQ(text(view, "sidebar-status"), inLanguage("Preview ready", language));

        find<QPushButton>(view, "nav-results")->click();
        // The click alone must have changed the route, as nothing is refreshed in between; the
        // refresh that follows is for the widgets.
        ASSERT_EQ(model->route(), ReviewRoute::results());
        view.refreshNow();
        EXPECT_TRUE(shown(view, "results-overview"));
        EXPECT_FALSE(shown(view, "scan-screen"));
        EXPECT_TRUE(tinted(find<QPushButton>(view, "nav-results"), screens::color(screens::SemanticColor::accent)));
        EXPECT_FALSE(tinted(find<QPushButton>(view, "nav-scan"), screens::color(screens::SemanticColor::accent)));

        find<QPushButton>(view, "nav-scan")->click();
        view.refreshNow();
        EXPECT_TRUE(shown(view, "scan-screen"));
        EXPECT_FALSE(shown(view, "results-overview"));
    }
}

TEST_P(ReviewViewTest, AGroupOpensAtItsTopWhereverTheListStood) {
    auto model = makeModel(GetParam());
    screens::ReviewView& view = makeView(model);
    // The last card scrolled into sight, its button pressed as a pointer does (it takes the focus).
    ScrolledList list;
    ASSERT_NO_FATAL_FAILURE(scrollResultsToTheLastGroup(model, view, list));
    QScrollArea* scroll = list.scroll;
    QScrollBar* bar = list.bar;
    const int listPosition = list.position;
    // click() does not move the focus as a real press would, so it is set by hand first. The page
    // change then hides the focused button, which is the case where a moving focus could scroll
    // the area.
    list.lastOpen->setFocus(Qt::MouseFocusReason);
    list.lastOpen->click();
    // Both conditions are needed, since the test must not measure while the old page is still
    // showing.
    ASSERT_TRUE(waitFor([&] { return shown(view, "group-detail") && !shown(view, "results-overview"); }));
    // Laid out, the page is long enough to have kept the list's position.
    ASSERT_TRUE(waitFor([&] { return bar->maximum() >= listPosition; }));
    EXPECT_EQ(bar->value(), 0);
    QWidget* back = find(view, "back-results");
    // The button's rectangle is mapped into the viewport's coordinates and must lie wholly inside
    // it; a partly cut button fails.
    EXPECT_TRUE(scroll->viewport()->rect().contains(QRect(back->mapTo(scroll->viewport(), QPoint()), back->size())));
}

TEST_P(ReviewViewTest, BackFromAGroupReturnsToWhereTheListStoodAndAnotherScreenStartsAtItsTop) {
    auto model = makeModel(GetParam());
    screens::ReviewView& view = makeView(model);
    ScrolledList list;
    ASSERT_NO_FATAL_FAILURE(scrollResultsToTheLastGroup(model, view, list));
    QScrollBar* bar = list.bar;
    const int listPosition = list.position;
    list.lastOpen->click();
    ASSERT_TRUE(waitFor([&] { return shown(view, "group-detail") && !shown(view, "results-overview"); }));
    // "Back to results" stands at the top of the group's page.
    ASSERT_EQ(bar->value(), 0);
    find<QPushButton>(view, "back-results")->click();
    // A scroll bar cannot hold a value above its maximum, so the old position can return only once
    // the results page has been laid out to at least that range.
    ASSERT_TRUE(waitFor([&] { return shown(view, "results-overview") && bar->maximum() >= listPosition; }));
    EXPECT_EQ(bar->value(), listPosition);

    // The sidebar's Scan, long enough to keep some of the list's position, starts at its top.
    find<QPushButton>(view, "nav-scan")->click();
    ASSERT_TRUE(waitFor([&] { return shown(view, "scan-screen") && !shown(view, "results-overview"); }));
    // With a maximum of 0 the bar could stand nowhere but at 0, so the wait makes sure that the
    // scan page can really scroll.
    ASSERT_TRUE(waitFor([&] { return bar->maximum() > 0; }));
    EXPECT_EQ(bar->value(), 0);
}

TEST_P(ReviewViewTest, SeveralNoticesStandInTheirFixedOrder) {
    const ReviewLanguage language = GetParam();
    // An incomplete publication, a recovery journal that cannot be read and a decision store of another
    // scope: the saved review, recovery and decision binding notices at once.
    client_->publicationIncomplete = true;
    client_->checkpointFails = true;
    auto model = makeModel(language, true, ReviewScope::photosLibrary);
    screens::ReviewView& view = makeView(model);
    scanToEnd(model, view);
    // All three must be present before the order is measured; the binding notice is also
    // dereferenced below, which needs it to hold a value.
    ASSERT_TRUE(model->persistenceNotice() && model->recoveryNotice() && model->decisionBindingNotice());

    auto* saved = find<screens::NoticeLabel>(view, "saved-review-notice");
    auto* recovery = find<screens::NoticeLabel>(view, "recovery-notice");
    // This notice is a plain QLabel, whereas the other two pair a label with a symbol, so its text
    // is read directly.
    auto* binding = find<QLabel>(view, "decision-binding-notice");
    EXPECT_EQ(saved->label()->text().toStdString(), inLanguage(kPublicationIncompleteNotice, language));
    EXPECT_EQ(saved->symbol()->symbol(), "exclamationmark.triangle");
    EXPECT_EQ(recovery->label()->text().toStdString(), inLanguage(kRecoveryUnopenedNotice, language));
    EXPECT_EQ(binding->text().toStdString(), inLanguage(*model->decisionBindingNotice(), language));
    EXPECT_FALSE(shown(view, "validate-saved-fixture"));

    view.refreshNow();
    // Positions are stale until pending layout requests are delivered; sending them now settles
    // the geometry that mapTo reads.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // Mapping to the view gives widgets with different parents a common origin, where a smaller y
    // stands higher. The five comparisons form a chain, so together they fix the order of all six
    // widgets.
    const auto top = [&](QWidget* widget) { return widget->mapTo(&view, QPoint(0, 0)).y(); };
    EXPECT_LT(top(saved), top(recovery));
    EXPECT_LT(top(recovery), top(binding));
    EXPECT_LT(top(binding), top(find(view, "review-settings-disclosure")));
    EXPECT_LT(top(find(view, "review-settings-disclosure")), top(find(view, "snapshot-scope-panel")));
    EXPECT_LT(top(find(view, "snapshot-scope-panel")), top(find(view, "scan-screen")));
}

TEST_P(ReviewViewTest, ARestoredFixtureOffersValidationOnlyInTheFixturesContext) {
    const ReviewLanguage language = GetParam();
    {
        // The first model scans so that a snapshot is saved, then is retired before its successor
        // is built. The second gets its result from that snapshot without scanning.
        auto first = makeModel(language, true);
        scanToEnd(first, makeView(first));
        ASSERT_TRUE(first->savedSnapshot());
        retire(first);
    }
    auto restored = makeModel(language, true);
    ASSERT_TRUE(restored->restoredResult());
    ASSERT_TRUE(restored->canValidateSavedFixture());
    // Both views share the one restored model. Fixtures comes first because the click after the
    // loop goes to views_.front(), which has to be the view that offers validation.
    for (ReviewContext context : {ReviewContext::fixtures, ReviewContext::photosLibrary}) {
        screens::ReviewView& view = makeView(restored, context);
        EXPECT_EQ(text(view, "decision-binding-notice"), inLanguage(kSavedFixtureHistoricalNotice, language));
        // The button exists with its text in both contexts, and the context decides its visibility
        // alone; that is why the lookup of its text below needs no branch.
        EXPECT_EQ(shown(view, "validate-saved-fixture"), context == ReviewContext::fixtures);
        EXPECT_EQ(find<QPushButton>(view, "validate-saved-fixture")->text().toStdString(),
                  inLanguage("Validate saved fixture before editing", language));
        EXPECT_TRUE(find<QPushButton>(view, "nav-results")->isEnabled());
        EXPECT_EQ(text(view, "sidebar-status"), inLanguage("Saved review · historical snapshot", language));
    }
    // The button scans the same fixture again.
    find<QPushButton>(*views_.front(), "validate-saved-fixture")->click();
    EXPECT_EQ(restored->phase(), ReviewPhase::scanning());
}

TEST_P(ReviewViewTest, ClosingTheComparisonSheetForgetsTheGroupAndResetsTheComparison) {
    auto model = makeModel(GetParam());
    screens::ReviewView& view = makeView(model);
    const PreviewGroup group = testing::smallReport().allGroups().front();
    // The two ways of closing must end in the same state. The second pass also shows that a sheet
    // can be opened again after it was dismissed.
    for (bool byUser : {true, false}) {
        view.showComparison(group);
        ASSERT_TRUE(view.comparisonGroup());
        ASSERT_TRUE(view.comparisonSheet()->isVisible());
        EXPECT_EQ(view.comparisonSheet()->objectName(), "full-image-comparison");
        // A comparison that went nowhere: the model shows it as unavailable until it is reset.
        model->imageComparison()->load(nullptr, {});
        // Without a state other than idle here, the reset checked after closing could pass without
        // having happened.
        ASSERT_EQ(model->imageComparison()->state(), ImageComparisonState::unavailable);
        if (byUser) {
            view.comparisonSheet()->reject();  // Escape or the window's close button
        } else {
            view.closeComparison();
        }
        EXPECT_FALSE(view.comparisonGroup());
        EXPECT_FALSE(view.comparisonSheet()->isVisible());
        EXPECT_EQ(model->imageComparison()->state(), ImageComparisonState::idle);
        EXPECT_TRUE(model->imageComparison()->images().empty());
    }
}

// Parameterized tests run only through an instantiation, which this macro supplies for the suite
// above.
LUMASIFT_IN_BOTH_LANGUAGES(ReviewViewTest);

// Not parameterized: these tests pick the language themselves, one because it switches language
// midway.
class FrameContextTest : public testing::ScreensTest {};

TEST_F(FrameContextTest, ALanguageSwitchRewritesTheTextsInPlace) {
    client_->checkpoint = testing::checkpointAt(300, 1000, RecoveryStage::paused);
    auto model = makeModel(ReviewLanguage::english);
    screens::ReviewView& view = makeView(model);
    auto* disclosure = find<QToolButton>(view, "review-settings-disclosure");
    disclosure->click();
    // The pointers are taken before the switch so that a second lookup can be compared with them,
    // which would expose widgets being rebuilt.
    QLabel* title = find<QLabel>(view, "scan-title");
    QLabel* counts = find<QLabel>(view, "recovery-progress-counts");
    auto* start = find<QPushButton>(view, "start-scan");
    ASSERT_EQ(title->text().toStdString(), "Scan a sample selection");

    // A copy with one field changed, so the switch carries the other preferences over as they
    // were.
    ReviewPreferences preferences = model->preferences();
    preferences.language = ReviewLanguage::thai;
    ASSERT_TRUE(model->savePreferences(preferences));
    // The new texts arrive through the event loop. Only the title is waited for; the checks after
    // it expect the other texts to have changed by then.
    ASSERT_TRUE(waitFor([&] { return title->text().toStdString() == thai("Scan a sample selection"); }));
    // The same widgets carry the new texts; the open disclosure stays open.
    EXPECT_EQ(find<QLabel>(view, "scan-title"), title);
    EXPECT_EQ(find<QPushButton>(view, "start-scan"), start);
    EXPECT_EQ(start->text().toStdString(), thai("Scan sample"));
    // The checkpoint's 300 of 1000 items split into 283 usable and 17 skipped, which add up to
    // 300.
    EXPECT_EQ(counts->text().toStdString(), "300 จาก 1000 รายการที่กำหนด · ใช้ได้: 283 · ข้าม: 17");
    EXPECT_EQ(text(view, "sidebar-status"), thai("Ready for a fixture scan"));
    EXPECT_TRUE(disclosure->isChecked());
    EXPECT_TRUE(shown(view, "review-settings-panel"));
}

TEST_F(FrameContextTest, TheCaptionAndTheSidebarStatusFollowTheContext) {
    struct Case {
        ReviewContext context;
        // Both texts are the English keys; the expected Thai is looked up from them.
        const char* caption;
        const char* idleStatus;
    };
    client_->failure = ReviewFailure::permissionDenied;
    for (const Case& c :
         {Case{ReviewContext::fixtures, "Synthetic fixtures only · Your Photos library is not accessed",
               "Ready for a fixture scan"},
          Case{ReviewContext::boundedPhotos,
               "Read-only local Photos test · At most 100 locked assets · Unavailable resources skipped",
               "Ready for the bounded Photos scan"},
          Case{ReviewContext::photosLibrary, "Read-only visible Photos selection · Local originals only · Skips reported",
               "Ready for a fixture scan"}}) {
        // A fresh model for each context, because the failed scan at the end of a pass changes the
        // status that the next pass expects to be idle.
        auto model = makeModel(ReviewLanguage::thai);
        screens::ReviewView& view = makeView(model, c.context);
        EXPECT_EQ(text(view, "context-caption"), thai(c.caption));
        // Guards the check above: if the Thai lookup handed back the English key, both sides would
        // agree and a missing translation would go unnoticed.
        EXPECT_NE(text(view, "context-caption"), c.caption);
        EXPECT_EQ(text(view, "sidebar-status"), thai(c.idleStatus));
        // A failure shows its own text in every context.
        scanToEnd(model, view);
        EXPECT_EQ(text(view, "sidebar-status"),
                  thai("Photos access is denied in this fixture. No permission dialog was requested."));
    }
}

}  // namespace
}  // namespace lumasift
