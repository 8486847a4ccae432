// The scan screen and the saved synthetic progress card over a real review model: the texts of each
// context, the enabled states while idle, scanning, failed and cancelled, the scenario picker, a scan
// started and cancelled from the screen, and the card for each checkpoint stage.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QFontMetrics>
#include <QImage>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextLayout>

#include <cmath>
#include <stdexcept>

#include "Lumasift_Direct/Screens/ScreenRender.h"
#include "Lumasift_Direct/Screens/Symbols.h"
#include "Lumasift_Direct/Screens/Theme.h"
#include "tests/screens/ScreensFixture.h"

namespace lumasift {
namespace {

using screens::ReviewContext;
using testing::checkpointAt;
using testing::find;
using testing::inLanguage;
using testing::shown;
using testing::text;
using testing::thai;
using testing::waitFor;

screens::SymbolView* statusSymbol(QWidget& view) { return find<screens::SymbolView>(view, "scan-status"); }

using ScanScreenTest = testing::LanguageTest;

TEST_P(ScanScreenTest, TheTextsFollowTheContext) {
    const ReviewLanguage language = GetParam();
    // The English strings serve twice: as the expected text in English and as the key that
    // inLanguage() turns into the other language. A wording changed on the screen has to change
    // here too, character for character.
    struct Case {
        ReviewContext context;
        const char* title;
        const char* subtitle;
        const char* start;
    };
    for (const Case& c : {
             Case{ReviewContext::fixtures, "Scan a sample selection",
                  "Choose a fixture to explore the result and failure states.", "Scan sample"},
             Case{ReviewContext::boundedPhotos, "Scan the bounded selection",
                  "Read at most 100 distinct assets in this locked selection. Reruns use the same assets. No iCloud "
                  "downloads or library changes.",
                  "Scan up to 100 locked assets"},
             Case{ReviewContext::photosLibrary, "Scan the visible Photos selection",
                  "Enumerate the assets visible to existing Photos access. Local image originals are checked within "
                  "the cache budget. Videos and unavailable originals are reported as skipped. No iCloud downloads or "
                  "library changes.",
                  "Scan visible selection"},
         }) {
        // A new model for each context keeps the cases apart. No scan is started in this test, so
        // every text below belongs to the idle state.
        auto model = makeModel(language);
        screens::ReviewView& view = makeView(model, c.context);
        const bool fixtures = c.context == ReviewContext::fixtures;
        EXPECT_EQ(text(view, "scan-title"), inLanguage(c.title, language));
        EXPECT_EQ(text(view, "scan-subtitle"), inLanguage(c.subtitle, language));
        auto* start = find<QPushButton>(view, "start-scan");
        EXPECT_EQ(start->text().toStdString(), inLanguage(c.start, language));
        EXPECT_EQ(start->accessibleName(), start->text());
        // The picker must exist exactly when the context is fixtures, and the skip note on the
        // next line exactly when it is not. findChild() tests that the widget exists at all, where
        // shown() would also accept one that is present but hidden.
        EXPECT_EQ(view.findChild<QComboBox*>("fixture-scenario") != nullptr, fixtures);
        EXPECT_EQ(view.findChild<QLabel*>("scan-skip-note") == nullptr, fixtures);
        if (fixtures) {
            EXPECT_EQ(text(view, "sample-scenario-heading"), inLanguage("Sample scenario", language));
        } else {
            EXPECT_EQ(text(view, "scan-skip-note"),
                      inLanguage("Missing or nonlocal originals are skipped; the preview remains incomplete.", language));
        }
        EXPECT_EQ(text(view, "preserve-first-title"), inLanguage("Preserve first", language));
        // The search starts at the card and not at the view, because an unnamed findChild()
        // returns the first match and the view holds other symbols, such as the one beside the
        // scan status.
        EXPECT_EQ(find(view, "preserve-first-card")->findChild<screens::SymbolView*>()->symbol(), "checkmark.shield");
        EXPECT_EQ(text(view, "preserve-first-text"),
                  inLanguage("Unknown metadata means keep both. Matching resource bytes alone do not prove that "
                             "complete Photos assets are duplicates.",
                             language));
        EXPECT_EQ(text(view, "scan-status"),
                  inLanguage(c.context == ReviewContext::boundedPhotos ? "Ready for the bounded Photos scan"
                                                                       : "Ready for a fixture scan",
                             language));
        EXPECT_FALSE(shown(view, "cancel-scan"));
        EXPECT_FALSE(shown(view, "scan-progress"));
        EXPECT_FALSE(view.findChild<QLabel*>("scan-permission-note"));
    }
}

// Where the button's label lands: the style centres the text's line (as tall as the fonts it is drawn
// from make it) in the button's contents, and the glyphs (Thai's stacked marks included) stand on its
// baseline.
QRect drawnTextRect(const QPushButton& button) {
    // initFrom() copies the widget's state, rectangle, font metrics and palette but knows nothing
    // of a button's label, so the text is set separately before the style is asked for the
    // contents rectangle.
    QStyleOptionButton option;
    option.initFrom(&button);
    option.text = button.text();
    const QRect contents = button.style()->subElementRect(QStyle::SE_PushButtonContents, &option, &button);
    // The layout is needed only for its line: height() and ascent() come from the fonts that
    // really shape the text, which can be taller than the button's own font when a script falls
    // back to another one.
    QTextLayout layout(button.text(), button.font());
    layout.beginLayout();
    const QTextLine line = layout.createLine();
    layout.endLayout();
    const double baseline = contents.top() + (contents.height() - line.height()) / 2 + line.ascent();
    const QRect glyphs = QFontMetrics(button.font()).boundingRect(button.text());
    // boundingRect() measures from an origin on the baseline, so its top is normally negative and
    // moving it down by the baseline puts the glyphs in button coordinates. Across, the two
    // centres are matched, which also cancels any offset of the first glyph from the origin.
    return glyphs.translated(contents.center().x() - glyphs.center().x(), static_cast<int>(std::lround(baseline)));
}

TEST_P(ScanScreenTest, TheScanButtonsTextStaysInsideItsFrameWhenDisabled) {
    // The language, the context number and the width all go into the file name, so the renders of
    // both parameter runs lie side by side in one folder without overwriting each other.
    const QString language = GetParam() == ReviewLanguage::thai ? "th" : "en";
    const QString folder = QDir(QString::fromStdString(::testing::TempDir())).filePath("scan-button-renders");
    ASSERT_TRUE(QDir(folder).mkpath("."));
    for (ReviewContext context : {ReviewContext::fixtures, ReviewContext::boundedPhotos, ReviewContext::photosLibrary}) {
        auto model = makeModel(GetParam());
        // Passing false leaves the start button disabled, which is the state to be drawn here. The
        // assertion on isEnabled() below guards this, since an enabled button would measure
        // something else.
        screens::ReviewView& view = makeView(model, context, false);
        for (const QSize size : screens::kRenderSizes) {
            SCOPED_TRACE(size.width());
            // The window is rendered before the button is measured, so that the picture and the
            // geometry below belong to this size and not to the one before it.
            const QImage window = screens::renderWindow(view, size);
            auto* start = find<QPushButton>(view, "start-scan");
            ASSERT_FALSE(start->isEnabled());
            // The picture is saved before the frame check, so a failing label can be looked at
            // afterwards. The check itself is an EXPECT, which lets the remaining sizes and
            // contexts run too.
            ASSERT_TRUE(start->grab().save(folder + "/start-scan-" + language + "-" +
                                           QString::number(static_cast<int>(context)) + "-" +
                                           QString::number(size.width()) + ".png"));
            // One pixel of the frame on each side and one of space inside it.
            const QRect inside = start->rect().adjusted(2, 2, -2, -2);
            // From here to the end of the block this name hides the text() helper. The rectangle
            // is in the button's own coordinates, as is the one it is compared with.
            const QRect text = drawnTextRect(*start);
            // contains() accepts a rectangle that touches the edge. In a button 32 high the rows
            // run from 0 to 31 and the allowed ones from 2 to 29, so a label starting at row 2
            // passes and one starting at row 1 fails.
            EXPECT_TRUE(inside.contains(text))
                << start->text().toStdString() << ": text " << text.top() << ".." << text.bottom() << " x " << text.left()
                << ".." << text.right() << " in a button of " << start->width() << " x " << start->height();
            EXPECT_FALSE(window.isNull());
        }
    }
}

TEST_P(ScanScreenTest, WithoutPhotosAccessNothingCanBeStartedAndTheNoteSaysWhy) {
    auto model = makeModel(GetParam());
    client_->checkpoint = checkpointAt(300, 1000, RecoveryStage::paused);
    // The checkpoint was set after the model was made, so the model has to be told to read it
    // again. Waiting until that has settled, before the view is built, lets the card be checked
    // below without another wait.
    model->refreshRecovery();
    ASSERT_TRUE(waitFor([&] { return model->recoverySettled(); }));
    screens::ReviewView& view = makeView(model, ReviewContext::fixtures, false);
    EXPECT_FALSE(find<QPushButton>(view, "start-scan")->isEnabled());
    EXPECT_FALSE(shown(view, "cancel-scan"));
    EXPECT_TRUE(shown(view, "recovery-progress"));
    // The card itself stays readable without access, and only its action is locked: saved progress
    // may be looked at, but resuming it counts as a new scan.
    EXPECT_FALSE(find<QPushButton>(view, "resume-synthetic-scan")->isEnabled());
    EXPECT_EQ(text(view, "scan-permission-note"),
              inLanguage("Saved review is available without Photos access. A new scan requires authorization; nothing "
                         "is being checked now.",
                         GetParam()));
}

TEST_P(ScanScreenTest, AScanStartedFromTheScreenRunsAndIsCancelledFromIt) {
    const ReviewLanguage language = GetParam();
    // With hold set the client leaves the scan unfinished at a quarter of its progress. Otherwise
    // it could end before the scanning state had been checked or the cancel button clicked.
    client_->hold = true;
    auto model = makeModel(language);
    screens::ReviewView& view = makeView(model);
    auto* start = find<QPushButton>(view, "start-scan");
    auto* cancel = find<QPushButton>(view, "cancel-scan");
    auto* picker = find<QComboBox>(view, "fixture-scenario");

    start->click();
    // The phase is expected to change within the click itself, so there is no wait. Progress comes
    // later, and the view later still, which is why each of those has its own wait below.
    ASSERT_EQ(model->phase(), ReviewPhase::scanning());
    // Exact comparison works because 0.25 has an exact binary form. The bar counts in thousandths,
    // so the same progress reads 250 there.
    ASSERT_TRUE(waitFor([&] { return model->progress() == 0.25; }));
    ASSERT_TRUE(waitFor([&] { return find<QProgressBar>(view, "scan-progress")->value() == 250; }));
    EXPECT_FALSE(start->isEnabled());
    EXPECT_TRUE(shown(view, "cancel-scan"));
    EXPECT_EQ(cancel->text().toStdString(), inLanguage("Cancel scan", language));
    EXPECT_TRUE(shown(view, "scan-progress"));
    EXPECT_EQ(find<QProgressBar>(view, "scan-progress")->accessibleName().toStdString(),
              inLanguage("Scan progress", language));
    EXPECT_FALSE(picker->isEnabled());
    EXPECT_EQ(statusSymbol(view)->symbol(), "info.circle");
    EXPECT_EQ(statusSymbol(view)->symbolColor(), screens::color(screens::SemanticColor::secondaryText));
    EXPECT_EQ(text(view, "scan-status"), inLanguage("Scanning synthetic resources…", language));
    EXPECT_EQ(text(view, "sidebar-status"), inLanguage("Scanning synthetic resources…", language));

    cancel->click();
    ASSERT_EQ(model->phase(), ReviewPhase::cancelled());
    // isVisibleTo() asks whether the button would be visible if the view were, so the answer does
    // not depend on a window being on the screen. This wait also stands for the assertions after
    // it, which expect the same refresh to have reached the other widgets.
    ASSERT_TRUE(waitFor([&] { return !cancel->isVisibleTo(&view); }));
    EXPECT_TRUE(start->isEnabled());
    EXPECT_FALSE(shown(view, "scan-progress"));
    EXPECT_TRUE(picker->isEnabled());
    EXPECT_EQ(statusSymbol(view)->symbol(), "stop.circle");
    EXPECT_EQ(statusSymbol(view)->symbolColor(), screens::color(screens::SemanticColor::secondaryText));
    EXPECT_EQ(text(view, "scan-status"), inLanguage("Scan cancelled. No results were accepted.", language));
}

TEST_P(ScanScreenTest, ARefusedStartSaysWhyBesideTheButtonWhileTheDraftsRemain) {
    auto model = makeModel(GetParam(), true);
    screens::ReviewView& view = makeView(model);
    scanToEnd(model, view);
    // The draft below is a decision on a group of this result, so the test first waits until the
    // decision index can be used.
    ASSERT_TRUE(waitFor([&] { return model->decisionIndexAvailable(); }));
    model->setDecisionDraft(LocalReviewDecision::reviewLater, model->report()->allGroups().front().id());
    model->navigate(ReviewRoute::scan());
    view.refreshNow();
    EXPECT_FALSE(shown(view, "scan-refusal"));

    // The settings panel, which names the drafts, stays collapsed: the reason stands in the button's row.
    auto* start = find<QPushButton>(view, "start-scan");
    start->click();
    // The refusal leaves the phase at ready: the click neither starts a scan nor drops the result
    // that the draft belongs to.
    EXPECT_EQ(model->phase(), ReviewPhase::ready());
    ASSERT_TRUE(waitFor([&] { return shown(view, "scan-refusal"); }));
    EXPECT_FALSE(shown(view, "review-settings-panel"));
    // With where to discard them, for drafts that can't be saved on this result.
    EXPECT_EQ(text(view, "scan-refusal"),
              inLanguage("Save or discard review drafts before starting a new scan.", GetParam()) + "\n" +
                  inLanguage("To discard them: \"Discard unsaved review drafts\" under \"Review settings and "
                             "sessions\" above.",
                             GetParam()));
    QWidget* reason = find(view, "scan-refusal");
    const QRect button(start->mapTo(&view, QPoint()), start->size());
    // A label that has just been shown gets its place only when the layout next runs, so its
    // position is waited for. The button's rectangle was taken once, in the view's coordinates, to
    // make the two comparable.
    ASSERT_TRUE(waitFor([&] { return reason->mapTo(&view, QPoint()).x() > button.right(); }));
    const QRect beside(reason->mapTo(&view, QPoint()), reason->size());
    // Together the two checks say that the vertical ranges overlap. For a button on rows 100 to
    // 131, a reason on rows 96 to 135 passes, while one starting at row 140 stands below the
    // button and fails.
    EXPECT_LT(beside.top(), button.bottom());
    EXPECT_GT(beside.bottom(), button.top());
    // Its two lines laid out in full.
    auto* reasonLabel = find<QLabel>(view, "scan-refusal");
    ASSERT_TRUE(waitFor([&] { return reasonLabel->height() >= reasonLabel->heightForWidth(reasonLabel->width()); }));
    testing::expectNoClippedLabels(view);

    // Once the drafts are discarded the reason goes, and the next start runs.
    model->discardDrafts();
    ASSERT_TRUE(waitFor([&] { return !shown(view, "scan-refusal"); }));
    start->click();
    EXPECT_EQ(model->phase(), ReviewPhase::scanning());
    EXPECT_FALSE(shown(view, "scan-refusal"));
}

// The open review session is closed before a scan; when the ledger refuses, the result stays and the
// reason stands beside the button until a start goes through.
TEST_P(ScanScreenTest, AStartWhoseSessionCannotCloseSaysWhyBesideTheButton) {
    auto model = makeModel(GetParam(), true);
    screens::ReviewView& view = makeView(model);
    scanToEnd(model, view);
    ASSERT_TRUE(waitFor([&] { return model->decisionIndexAvailable(); }));
    ASSERT_TRUE(model->startSession("Evening"));
    // Both conditions are needed. If the save that opens the session were still running, the
    // throwing hook set below could hit that commit instead of the one that closes the session.
    ASSERT_TRUE(waitFor([&] { return model->activeSession().has_value() && !model->decisionSaveInProgress(); }));
    model->navigate(ReviewRoute::scan());
    // Holding the shared pointer keeps this report alive, so the later comparison proves that the
    // model still has the very same object and not an equal one made again.
    const std::shared_ptr<const PreviewReport> report = model->report();

    model->decisionPolicy()->store().beforeCommit = [] { throw std::runtime_error("disk full"); };
    auto* start = find<QPushButton>(view, "start-scan");
    start->click();
    ASSERT_TRUE(waitFor([&] { return shown(view, "scan-refusal"); }));
    // The hook is removed only once the refusal is showing. Removed earlier, it could miss the
    // closing commit; left in place, it would refuse the second start as well.
    model->decisionPolicy()->store().beforeCommit = nullptr;
    EXPECT_EQ(text(view, "scan-refusal"),
              inLanguage("Session could not be closed. History remains unchanged.", GetParam()));
    EXPECT_EQ(model->phase(), ReviewPhase::ready());
    EXPECT_EQ(model->report(), report);
    EXPECT_TRUE(model->activeSession());

    start->click();
    // The scan run by scanToEnd() was the first and the refused start was not counted, so the
    // start that goes through is number 2.
    ASSERT_TRUE(waitFor([&] { return model->scansStarted() == 2; }));
    ASSERT_TRUE(waitFor([&] { return !shown(view, "scan-refusal"); }));
    EXPECT_FALSE(model->activeSession());
}

TEST_P(ScanScreenTest, AFailedScanShowsTheWarningAndCanBeRetried) {
    const ReviewLanguage language = GetParam();
    client_->failure = ReviewFailure::cloudOnly;
    auto model = makeModel(language);
    screens::ReviewView& view = makeView(model);
    find<QPushButton>(view, "start-scan")->click();
    // Only the kind is compared, and the status text below tells which failure it was.
    ASSERT_TRUE(waitFor([&] { return model->phase().kind() == ReviewPhase::Kind::failed; }));
    view.refreshNow();
    EXPECT_EQ(statusSymbol(view)->symbol(), "exclamationmark.triangle");
    EXPECT_EQ(statusSymbol(view)->symbolColor(), screens::color(screens::SemanticColor::warning));
    // A label draws its text in the WindowText role, so this checks the colour of the words,
    // separately from that of the symbol beside them.
    EXPECT_EQ(find<QLabel>(view, "scan-status")->palette().color(QPalette::WindowText),
              screens::color(screens::SemanticColor::warning));
    EXPECT_EQ(text(view, "scan-status"),
              inLanguage("An original is only in iCloud in this fixture. Nothing was downloaded; no complete result is "
                         "available.",
                         language));
    // A failure's text can carry a folder or a command to run: it can be selected and copied.
    EXPECT_TRUE(find<QLabel>(view, "scan-status")->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
    EXPECT_FALSE(shown(view, "scan-progress"));
    EXPECT_TRUE(find<QPushButton>(view, "start-scan")->isEnabled());

    // A finished scan shows its own symbol.
    client_->failure.reset();
    // The same model and view are used again, which shows that a failed phase does not block a new
    // scan and that the warning colour does not stay behind on the symbol.
    scanToEnd(model, view);
    EXPECT_EQ(statusSymbol(view)->symbol(), "checkmark.circle");
    EXPECT_EQ(statusSymbol(view)->symbolColor(), screens::color(screens::SemanticColor::secondaryText));
}

TEST_P(ScanScreenTest, TheBoundedContextReplacesOnlyTheIdleAndScanningTexts) {
    const ReviewLanguage language = GetParam();
    client_->hold = true;
    auto model = makeModel(language);
    screens::ReviewView& view = makeView(model, ReviewContext::boundedPhotos);
    find<QPushButton>(view, "start-scan")->click();
    // refreshNow() brings the view up to date with the phase at once, so the texts can be read
    // without waiting for the view's own refresh.
    view.refreshNow();
    EXPECT_EQ(text(view, "scan-status"), inLanguage("Reading the locked local selection…", language));
    EXPECT_EQ(text(view, "sidebar-status"), inLanguage("Reading the locked local selection…", language));
    find<QPushButton>(view, "cancel-scan")->click();
    view.refreshNow();
    EXPECT_EQ(text(view, "scan-status"), inLanguage("Scan cancelled. No results were accepted.", language));

    // Released before the second scan, since scanToEnd() needs one that finishes. The ready text
    // it leads to is the general one, as the cancelled text was above.
    client_->hold = false;
    scanToEnd(model, view);
    EXPECT_EQ(text(view, "scan-status"), inLanguage("Preview ready", language));
    EXPECT_EQ(text(view, "sidebar-status"), inLanguage("Preview ready", language));
}

TEST_P(ScanScreenTest, ThePickerOffersEveryScenarioInOrderAndWritesTheModel) {
    const ReviewLanguage language = GetParam();
    auto model = makeModel(language);
    screens::ReviewView& view = makeView(model);
    auto* picker = find<QComboBox>(view, "fixture-scenario");
    // This has to stop the test when it fails, because the loop uses the picker's index on the
    // scenario array and a longer picker would read past its end. A scenario added or moved
    // changes this count and the indices 7 and 14 below.
    ASSERT_EQ(picker->count(), 15);
    for (int i = 0; i < picker->count(); ++i) {
        EXPECT_EQ(picker->itemText(i).toStdString(), inLanguage(fixtureScenarioTitle(kAllFixtureScenarios[i]), language));
    }
    EXPECT_EQ(picker->itemText(7).toStdString(), inLanguage("Slow scan · cancellation demo", language));
    EXPECT_EQ(picker->currentIndex(), 0);
    EXPECT_EQ(picker->accessibleName().toStdString(), inLanguage("Sample scenario", language));

    // The two directions differ: a choice in the picker reaches the model at once, while a change
    // in the model reaches the picker with the next refresh. Index 14 is the last of the 15
    // entries.
    picker->setCurrentIndex(7);
    EXPECT_EQ(model->scenario(), FixtureScenario::slowScan);
    model->setScenario(FixtureScenario::nearDuplicates);
    view.refreshNow();
    EXPECT_EQ(picker->currentIndex(), 14);
}

// A TEST_P body runs only for the values it is instantiated with, so without this line none of the
// tests above would run. The recovery tests below use TEST_F and choose their languages
// themselves.
LUMASIFT_IN_BOTH_LANGUAGES(ScanScreenTest);

class RecoveryCardTest : public testing::ScreensTest {};

TEST_F(RecoveryCardTest, TheProgressCardShowsOnlyAnUnfinishedCheckpointInTheFixturesContext) {
    struct Case {
        RecoveryStage stage;
        ReviewContext context;
        bool card;
    };
    // The card needs an unfinished stage and the fixtures context together. The complete row
    // changes only the stage, and the last two rows keep a paused checkpoint and change only the
    // context, so a failure points to one condition.
    for (const Case& c : {Case{RecoveryStage::processing, ReviewContext::fixtures, true},
                          Case{RecoveryStage::paused, ReviewContext::fixtures, true},
                          Case{RecoveryStage::finalizing, ReviewContext::fixtures, true},
                          Case{RecoveryStage::complete, ReviewContext::fixtures, false},
                          Case{RecoveryStage::paused, ReviewContext::boundedPhotos, false},
                          Case{RecoveryStage::paused, ReviewContext::photosLibrary, false}}) {
        SCOPED_TRACE(std::string(recoveryStageName(c.stage)));
        // The checkpoint is in place before the model is made, so no refreshRecovery() is needed
        // here. The later steps change it under a living model and have to call it.
        client_->checkpoint = checkpointAt(300, 1000, c.stage);
        auto model = makeModel(ReviewLanguage::english);
        screens::ReviewView& view = makeView(model, c.context);
        EXPECT_EQ(shown(view, "recovery-progress"), c.card);
        if (!c.card) continue;
        // The date is formatted here with the styles the card is expected to use, not written out,
        // because its form depends on the system's settings. The number must agree with the save
        // time that checkpointAt() puts in the checkpoint.
        const std::string when = *formatter()->dateTime(1'700'000'600, SystemFormatter::DateStyle::abbreviatedDate,
                                                        SystemFormatter::TimeStyle::standardTime);
        EXPECT_EQ(text(view, "recovery-progress-stage"),
                  "Stage: " + std::string(recoveryStageName(c.stage)) + " · Last checkpoint: " + when);
    }
    // The card leaves by itself when the checkpoint is cleared.
    client_->checkpoint = checkpointAt(300, 1000, RecoveryStage::paused);
    auto model = makeModel(ReviewLanguage::english);
    screens::ReviewView& view = makeView(model);
    ASSERT_TRUE(shown(view, "recovery-progress"));
    client_->checkpoint.reset();
    model->refreshRecovery();
    ASSERT_TRUE(waitFor([&] { return !shown(view, "recovery-progress"); }));
    // A journal that cannot be opened: the notice stands in the card's place.
    client_->checkpointFails = true;
    model->refreshRecovery();
    // The card is already hidden at this point, so waiting for it to go would succeed at once and
    // prove nothing. The test waits for the read to settle instead, and then refreshes the view.
    ASSERT_TRUE(waitFor([&] { return model->recoverySettled(); }));
    view.refreshNow();
    EXPECT_FALSE(shown(view, "recovery-progress"));
    EXPECT_TRUE(shown(view, "recovery-notice"));
}

TEST_F(RecoveryCardTest, TheProgressCardComposesItsCountsInEitherLanguage) {
    // Each row gives the whole counts line, so the order, the separators and the numbers are fixed
    // along with the words. The row at cursor 0 covers a checkpoint that has processed nothing,
    // where every count and the bar are 0.
    struct Case {
        std::int64_t cursor;
        ReviewLanguage language;
        const char* counts;
        int bar;
    };
    // 300 processed with every 17th slot skipped: 17 skipped, 283 available.
    for (const Case& c : {
             Case{300, ReviewLanguage::english, "300 of 1000 locked slots · Available: 283 · Skipped: 17", 300},
             Case{300, ReviewLanguage::thai, "300 จาก 1000 รายการที่กำหนด · ใช้ได้: 283 · ข้าม: 17", 300},
             Case{0, ReviewLanguage::english, "0 of 1000 locked slots · Available: 0 · Skipped: 0", 0},
         }) {
        client_->checkpoint = checkpointAt(c.cursor, 1000, RecoveryStage::processing);
        auto model = makeModel(c.language);
        screens::ReviewView& view = makeView(model);
        EXPECT_EQ(text(view, "recovery-progress-counts"), c.counts);
        EXPECT_EQ(find<QProgressBar>(view, "recovery-progress-bar")->value(), c.bar);
        EXPECT_EQ(text(view, "recovery-progress-heading"), inLanguage("Saved synthetic scan progress", c.language));
        EXPECT_EQ(find<QPushButton>(view, "resume-synthetic-scan")->text().toStdString(),
                  inLanguage("Resume saved synthetic selection", c.language));
        if (c.language == ReviewLanguage::thai) {
            // rfind() with position 0 can match only at the very start, so this is a prefix test
            // that leaves out the date after it. The stage name stays in English inside the Thai
            // sentence.
            EXPECT_EQ(text(view, "recovery-progress-stage").rfind("ขั้นตอน: processing · บันทึกล่าสุด: ", 0), 0u);
        }
    }
}

TEST_F(RecoveryCardTest, ResumingFromTheCardScansAndLocksTheCardMeanwhile) {
    client_->hold = true;
    client_->checkpoint = checkpointAt(300, 1000, RecoveryStage::paused);
    auto model = makeModel(ReviewLanguage::english);
    screens::ReviewView& view = makeView(model);
    auto* resume = find<QPushButton>(view, "resume-synthetic-scan");
    // click() does nothing on a disabled button, so this is asserted first; otherwise the failure
    // would appear only in the phase check below.
    ASSERT_TRUE(resume->isEnabled());
    resume->click();
    ASSERT_EQ(model->phase(), ReviewPhase::scanning());
    // The counter is atomic and is waited for, since the client may be reached after the phase has
    // changed. It shows that the button resumes the checkpoint and does not begin an ordinary
    // scan.
    ASSERT_TRUE(waitFor([&] { return client_->resumes.load() == 1; }));
    view.refreshNow();
    EXPECT_TRUE(shown(view, "recovery-progress"));
    EXPECT_FALSE(resume->isEnabled());
    EXPECT_FALSE(find<QPushButton>(view, "start-scan")->isEnabled());
    find<QPushButton>(view, "cancel-scan")->click();
    view.refreshNow();
    // Cancelling unlocks the card again, so the same saved checkpoint can be resumed another time.
    EXPECT_TRUE(resume->isEnabled());
}

}  // namespace
}  // namespace lumasift
