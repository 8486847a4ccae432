// The snapshot scope panel over a real review model: the title and completion line of a fresh and of a
// restored result, the scope line of each scope, and the coverage rows (counts, observed kinds, skip
// reasons, unreadable metadata and the notes they bring) for the coverages that decide them, in English
// and in Thai.
#include <gtest/gtest.h>

#include <QLabel>

#include <string>
#include <vector>

#include "Lumasift_Direct/Screens/ReviewView.h"
#include "Lumasift_Direct/Screens/ScreenRender.h"
#include "tests/screens/ScreensFixture.h"
#include "tests/support/MakeReviewModel.h"

namespace lumasift {
namespace {

using testing::find;
using testing::inLanguage;
using testing::shown;
using testing::text;
using testing::waitFor;

// Returns the report it is given with the coverage it is given; the coverage is never checked on screen.
class CoverageClient final : public PreviewScanClient {
public:
    // Completes at once with the same small report for any scenario and never looks at the
    // cancellation token. Tests that need a scan that holds or fails use ScriptedClient from the
    // fixture.
    PreviewReport scan(FixtureScenario, const Progress& progress, concurrency::CancellationToken) override {
        progress(1.0);
        return testing::smallReport();
    }
    // The coverage does not depend on the report passed in, so a test can pair the one fixed
    // report with counts that have nothing to do with it, such as 2400 selected.
    ScanCoverage coverage(const PreviewReport&, FixtureScenario) const override { return shown; }
    std::shared_ptr<NativeReviewCatalog> catalog() const override { return nullptr; }

    // scanned() fills this before the client reaches a model, so nothing writes it once a scan may
    // be reading it. Inside this class the name hides the testing::shown function that the tests
    // call on widgets.
    ScanCoverage shown;
};

// The texts of the visible skip rows, top to bottom.
std::vector<std::string> skipRows(QWidget& view) {
    std::vector<std::string> rows;
    // findChildren follows the order of the child lists and not positions on screen, so the result
    // is top to bottom only as long as the panel adds its skip labels in that order.
    for (QLabel* label : find(view, "snapshot-scope-skips")->findChildren<QLabel*>("snapshot-scope-skip")) {
        // Hidden labels are left out, so a skip label that exists but is not in use does not count
        // as a row. isVisibleTo asks about the parents up to the view only, not whether the window
        // itself is on screen.
        if (label->isVisibleTo(&view)) rows.push_back(label->text().toStdString());
    }
    return rows;
}

// Builds windows from the two origins a result can have: a scan run by the test, or a saved review
// the model picks up while it is made. Both helpers write the language into the preferences folder
// before they make the model, and both put the model in models_, which the base class drains at
// teardown after it has closed the windows.
class ScopePanelTest : public testing::LanguageTest {
protected:
    // A window whose model holds a fresh result of smallReport() with this coverage.
    screens::ReviewView& scanned(const ScanCoverage& coverage) {
        auto client = std::make_shared<CoverageClient>();
        client->shown = coverage;
        // The number of models made so far gives each window a folder of its own: Results0, then
        // Results1. In a shared folder the next model would find the review saved by the one
        // before and start as a restored result instead of an empty one.
        auto store = std::make_shared<ReviewResultStore>(folder_.path() / ("Results" + std::to_string(models_.size())),
                                                         ReviewScope::synthetic);
        ReviewPreferences preferences;
        preferences.language = GetParam();
        // Has to happen before the model is made, because the model takes its language from this
        // folder. A store on the same path is enough; the model works with its own.
        ReviewPreferencesStore(store->folder() / kPreferencesFolderName).save(preferences);
        auto model = lumasift::testing::makeReviewModel(
            lumasift::testing::runEventsUntil, concurrency::TaskContext(executor_), client, store, ReviewScope::synthetic);
        // Added before the scan starts, so teardown drains the model even when the scan goes
        // wrong. This also moves the folder number on for the next call.
        models_.push_back(model);
        screens::ReviewView& view = makeView(model);
        scanToEnd(model, view);
        // scanToEnd() also returns when a scan ends in another phase, and a failed assertion
        // inside it leaves only that helper. The phase is therefore checked again before a test
        // reads the panel.
        EXPECT_EQ(model->phase(), ReviewPhase::ready());
        return view;
    }
    // A window whose model restored smallReport() saved in this scope at kNow with smallCoverage().
    screens::ReviewView& restored(ReviewScope scope) {
        const auto folder = folder_.path() / ("Saved" + std::to_string(models_.size()));
        auto store = std::make_shared<ReviewResultStore>(folder, scope);
        // The review must be stored before makeReviewModel() runs, since the model is expected to
        // be restored as soon as that call returns. No scan is started on this path, so client_ is
        // never asked for a report.
        store->save(
            SavedReviewResult::fromReport(testing::smallReport(), scope, testing::kNow, testing::smallCoverage(), {}));
        ReviewPreferences preferences;
        preferences.language = GetParam();
        ReviewPreferencesStore(folder / kPreferencesFolderName).save(preferences);
        auto model = lumasift::testing::makeReviewModel(lumasift::testing::runEventsUntil,
                                                        concurrency::TaskContext(executor_), client_, store, scope);
        models_.push_back(model);
        EXPECT_TRUE(model->restoredResult());
        return makeView(model);
    }
    // Uses the same localization as the application. A check through tr() shows that the panel
    // displays the localized form of this English text; the Thai literals in the tests below check
    // the wording itself.
    std::string tr(std::string_view english) const { return inLanguage(english, GetParam()); }
    bool thai() const { return GetParam() == ReviewLanguage::thai; }
};

// Each listed scope gets its own store and window, and the windows stay open together until
// teardown. The time is fixed by the test, so the expected texts can be literal. The space before
// PM in them is a narrow no-break space, written as an escape because it looks like an ordinary
// one; a plain space would not compare equal.
TEST_P(ScopePanelTest, ARestoredReviewIsAHistoricalSnapshotInTheScopeItWasSavedIn) {
    struct Case {
        ReviewScope scope;
        const char* english;
        const char* thai;
    };
    const Case cases[] = {
        {ReviewScope::synthetic, "Scope: synthetic fixtures only", "ขอบเขต: เฉพาะชุดทดสอบจำลอง"},
        {ReviewScope::boundedPhotos, "Scope: locked selection of at most 100 Photos assets",
         "ขอบเขต: ชุดรูป Photos ที่กำหนดไว้ไม่เกิน 100 รายการ"},
        {ReviewScope::isolatedPhotos, "Scope: isolated test Photos selection", "ขอบเขต: ชุดรูป Photos สำหรับทดสอบที่แยกไว้"},
        {ReviewScope::photosLibrary, "Scope: visible authorized Photos selection · Hidden assets excluded",
         "ขอบเขต: รูปใน Photos ที่ได้รับอนุญาตและมองเห็นได้ · ไม่รวมรูปที่ซ่อนไว้"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(reviewScopeName(c.scope)));
        // The scope line follows the model's scope, whatever the window's context.
        screens::ReviewView& view = restored(c.scope);
        // text() reads a label even when it is hidden, so the section is first required to be
        // visible. Otherwise the comparisons below could pass on a panel that does not appear.
        ASSERT_TRUE(shown(view, "snapshot-scope"));
        EXPECT_EQ(text(view, "snapshot-scope-title"),
                  thai() ? "ผลการตรวจที่บันทึกไว้ · snapshot ย้อนหลัง" : "Saved review · Historical snapshot");
        // kNow is 2023-11-14 22:13:20 UTC; the date follows the system locale whatever the language.
        EXPECT_EQ(text(view, "snapshot-scope-completed"), thai()
                                                              ? "เสร็จเมื่อ: Nov 14, 2023, 10:13:20\u202FPM (เวลาท้องถิ่น)"
                                                              : "Completed: Nov 14, 2023, 10:13:20\u202FPM (local time)");
        EXPECT_EQ(text(view, "snapshot-scope-line"), thai() ? c.thai : c.english);
    }
}

// Takes the path through a live scan, where the completion time is not chosen by the test, and
// ends by starting another scan to see the panel go away.
TEST_P(ScopePanelTest, AFreshResultShowsItsCompletionAndTheTwoClosingNotes) {
    screens::ReviewView& view = scanned(testing::smallCoverage());
    const ReviewModel& model = *view.model();
    EXPECT_FALSE(model.restoredResult());
    EXPECT_EQ(text(view, "snapshot-scope-title"), thai() ? "snapshot ของการสแกนที่เสร็จแล้ว" : "Completed scan snapshot");
    // The expected text is built from the model's own completion time with the same kind of en_US,
    // UTC formatter that makeView() gives the window. This checks the chosen date and time styles
    // and the words around them; the exact formatted form is pinned by the restored review above.
    const std::string when = *formatter()->dateTime(*model.completedAt(), SystemFormatter::DateStyle::abbreviatedDate,
                                                    SystemFormatter::TimeStyle::standardTime);
    EXPECT_EQ(text(view, "snapshot-scope-completed"),
              thai() ? "เสร็จเมื่อ: " + when + " (เวลาท้องถิ่น)" : "Completed: " + when + " (local time)");
    EXPECT_EQ(text(view, "snapshot-scope-line"), tr("Scope: synthetic fixtures only"));
    // smallReport() has a similar-moment check that was skipped.
    EXPECT_EQ(text(view, "snapshot-scope-notice"),
              tr("Similar Moment checks incomplete · Some checked originals could not be compared"));
    EXPECT_EQ(text(view, "snapshot-scope-counts"),
              thai() ? "เลือก: 5 · ตรวจ: 5 · ข้าม: 0" : "Selected: 5 · Visited: 5 · Skipped: 0");
    EXPECT_EQ(text(view, "snapshot-scope-library-note"),
              tr("Library changes after this scan have not been checked. This is not a current-library or "
                 "complete-library result."));
    EXPECT_EQ(text(view, "snapshot-scope-originals-note"),
              tr("Original resource bytes only. Live Photo, RAW and edited companion preservation is unverified. "
                 "Unknown metadata means keep both; no automatic selection. Saved results contain no images and "
                 "cannot perform Photos actions."));
    EXPECT_TRUE(shown(view, "snapshot-scope-library-note"));
    EXPECT_TRUE(shown(view, "snapshot-scope-originals-note"));

    // A new scan clears the report, and the panel with it.
    ASSERT_TRUE(view.model()->startScan(true));
    // Neither the event loop nor the end of the second scan is awaited: the report is gone once
    // the scan has been accepted, and refreshNow() brings the window up to date directly. Teardown
    // drains the scan that is still running.
    view.refreshNow();
    EXPECT_FALSE(shown(view, "snapshot-scope-panel"));
}

// The report is the same in each case, so a difference on screen comes from the coverage. A key
// that is present brings its row even with a count of 0, while the iCloud and title notes need a
// count above 0. With title at 0 the row reads "Title (0)" and the title note stays hidden.
TEST_P(ScopePanelTest, CoverageRowsFollowTheirMaps) {
    struct Case {
        const char* name;
        ScanCoverage coverage;
        const char* counts;  // English; the Thai template is checked below
        std::vector<std::string> skips;
        bool cloudNote;
        // An empty optional means that the row must be hidden; a value means that it must be
        // visible with exactly this text. The same holds for the unreadable metadata below.
        std::optional<std::string> observed;
        std::optional<std::string> unknown;
        bool titleNote;
    };
    // The arguments are positional, and skipped, observed and unknown share one type. Two swapped
    // maps would compile and show up only as rows in the wrong place.
    auto coverage = [](std::int64_t selected, std::int64_t visited, CountMap skipped, CountMap observed,
                       CountMap unknown) {
        return ScanCoverage{selected, visited, std::move(skipped), std::move(observed), std::move(unknown)};
    };
    const bool th = thai();
    // In each case the skipped counts add up to selected less visited: 9 - 5 = 4 = 2 + 1 + 1 for
    // the reasons. Two orders are at work. Observed kinds given as rawAssets, images, livePhotos
    // are shown by key as images, livePhotos, rawAssets. Unreadable metadata goes by label, so
    // captureDate (Capture date) comes before adjustment_resources (Edit history).
    const Case cases[] = {
        {"nothing skipped",
         coverage(5, 5, {}, {}, {}),
         "Selected: 5 · Visited: 5 · Skipped: 0",
         {},
         false,
         std::nullopt,
         std::nullopt,
         false},
        {"one iCloud original",
         coverage(5, 4, {{"nonlocal_network_required", 1}}, {}, {}),
         "Selected: 5 · Visited: 4 · Skipped: 1",
         {th ? "ข้าม 1: ต้นฉบับต้องดาวน์โหลด (ปิดอยู่)" : "Skipped 1: original requires a download (disabled)"},
         true,
         std::nullopt,
         std::nullopt,
         false},
        {"no iCloud original",
         coverage(5, 5, {{"nonlocal_network_required", 0}}, {}, {}),
         "Selected: 5 · Visited: 5 · Skipped: 0",
         {th ? "ข้าม 0: ต้นฉบับต้องดาวน์โหลด (ปิดอยู่)" : "Skipped 0: original requires a download (disabled)"},
         false,
         std::nullopt,
         std::nullopt,
         false},
        // Rows in the order of the keys; reasons without a label of their own read "resource unavailable".
        {"reasons", coverage(9, 5, {{"resource_unavailable", 2}, {"asset_changed", 1}, {"unsupported_media", 1}}, {}, {}),
         "Selected: 9 · Visited: 5 · Skipped: 4",
         th ? std::vector<std::string>{"ข้าม 1: รูปเปลี่ยนระหว่างการสแกน", "ข้าม 2: ไฟล์ใช้ไม่ได้", "ข้าม 1: สื่อที่ไม่รองรับ เช่น วิดีโอ"}
            : std::vector<std::string>{"Skipped 1: asset changed during the scan", "Skipped 2: resource unavailable",
                                       "Skipped 1: unsupported media such as video"},
         false, std::nullopt, std::nullopt, false},
        // Albums before Title by label, whatever the language; counts grouped by the system locale.
        {"titles unreadable",
         coverage(5, 5, {}, {}, {{"title", 3}, {"albums", 1}}),
         "Selected: 5 · Visited: 5 · Skipped: 0",
         {},
         false,
         std::nullopt,
         th ? "อ่านจาก Photos ไม่ได้: อัลบั้ม (1) · ชื่อรูป (3)" : "Couldn't read from Photos: Albums (1) · Title (3)",
         true},
        // Ordered by label even where the keys sort the other way.
        {"labels against keys",
         coverage(5, 5, {}, {}, {{"adjustment_resources", 2}, {"captureDate", 1}}),
         "Selected: 5 · Visited: 5 · Skipped: 0",
         {},
         false,
         std::nullopt,
         th ? "อ่านจาก Photos ไม่ได้: วันที่ถ่าย (1) · ประวัติการแก้ไข (2)"
            : "Couldn't read from Photos: Capture date (1) · Edit history (2)",
         false},
        {"no title unreadable",
         coverage(5, 5, {}, {}, {{"title", 0}}),
         "Selected: 5 · Visited: 5 · Skipped: 0",
         {},
         false,
         std::nullopt,
         th ? "อ่านจาก Photos ไม่ได้: ชื่อรูป (0)" : "Couldn't read from Photos: Title (0)",
         false},
        // 1200 is grouped only where the metadata is counted.
        {"large counts",
         coverage(2400, 1200, {{"cache_budget", 1200}}, {}, {{"keywords", 1200}}),
         "Selected: 2400 · Visited: 1200 · Skipped: 1200",
         {th ? "ข้าม 1200: ขีดจำกัดขนาดไฟล์ในเครื่อง" : "Skipped 1200: local resource size limit"},
         false,
         std::nullopt,
         th ? "อ่านจาก Photos ไม่ได้: คำสำคัญ (1,200)" : "Couldn't read from Photos: Keywords (1,200)",
         false},
        // Kinds in the order of their keys whatever the language; the prefix and the labels are translated, a
        // kind shown as its key is not.
        {"observed kinds",
         coverage(7, 7, {}, {{"rawAssets", 2}, {"images", 5}, {"livePhotos", 1}}, {}),
         "Selected: 7 · Visited: 7 · Skipped: 0",
         {},
         false,
         th ? "ที่พบ: images: 5 · รูป Live Photo: 1 · รูป RAW: 2" : "Observed: images: 5 · Live Photos: 1 · RAW assets: 2",
         std::nullopt,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        screens::ReviewView& view = scanned(c.coverage);
        const ReviewModel& model = *view.model();
        EXPECT_TRUE(shown(view, "snapshot-scope-notice"));
        // The notice depends on the report as well as on the coverage, so the expected text is
        // asked of the coverage itself. What is checked is that the panel shows that notice
        // translated, not which notice applies.
        EXPECT_EQ(text(view, "snapshot-scope-notice"), tr(model.coverage()->snapshotNotice(*model.report())));
        // tr() receives the line with its numbers already filled in, not a template, so the Thai
        // line is derived from the same English text.
        EXPECT_EQ(text(view, "snapshot-scope-counts"), tr(c.counts));
        EXPECT_EQ(skipRows(view), c.skips);
        EXPECT_EQ(shown(view, "snapshot-scope-icloud-note"), c.cloudNote);
        EXPECT_EQ(shown(view, "snapshot-scope-observed"), c.observed.has_value());
        if (c.observed) {
            EXPECT_EQ(text(view, "snapshot-scope-observed"), *c.observed);
        }
        EXPECT_EQ(shown(view, "snapshot-scope-unknown-metadata"), c.unknown.has_value());
        if (c.unknown) {
            EXPECT_EQ(text(view, "snapshot-scope-unknown-metadata"), *c.unknown);
        }
        EXPECT_EQ(shown(view, "snapshot-scope-title-note"), c.titleNote);
    }
}

// One coverage turns on all the optional rows together, which makes the panel hold as much text as
// it can have to fit: nonlocal_network_required brings the iCloud note, title brings the title
// note, and the observed and unknown maps bring their rows.
TEST_P(ScopePanelTest, EveryRowRendersWithoutClippingAtBothSizes) {
    const ScanCoverage coverage{2400,
                                1195,
                                {{"nonlocal_network_required", 3}, {"resource_timeout", 2}},
                                {{"images", 1190}, {"rawAssets", 5}},
                                {{"title", 1200}, {"albums", 4}, {"live_photo_companion_resources", 2}}};
    screens::ReviewView& view = scanned(coverage);
    // The clipping check passes over hidden labels and would succeed on an empty panel, so the
    // rows are first shown to be there.
    for (const char* row : {"snapshot-scope-notice", "snapshot-scope-observed", "snapshot-scope-icloud-note",
                            "snapshot-scope-unknown-metadata", "snapshot-scope-title-note"})
        EXPECT_TRUE(shown(view, row)) << row;
    EXPECT_EQ(skipRows(view).size(), 2u);
    // The language is part of the name because both runs write to the same folder; with one name
    // the second run would replace the images of the first.
    const QString name = QString::fromStdString("scope-" + std::string(reviewLanguageName(GetParam())));
    for (const QSize& size : screens::kRenderSizes) {
        SCOPED_TRACE(size.width());
        // Comes before the check because label heights are compared as the layout left them, and
        // wrapped text needs more lines in a narrower window.
        screens::renderWindow(view, size);
        testing::expectNoClippedLabels(*find(view, "snapshot-scope"));
    }
    EXPECT_EQ(screens::renderToFolder(view, renderFolder(), name).size(), 2);
}

// Supplies the values that GetParam() returns. Without it the TEST_P bodies above would have no
// parameter to run with.
LUMASIFT_IN_BOTH_LANGUAGES(ScopePanelTest);

}  // namespace
}  // namespace lumasift
