// The preview application over the real fixture scan client and engine: its window, a scenario chosen,
// scanned and cancelled from the screen, a finished scan, and the PNG renders of the frame and the scan
// screen in English and in Thai with every wrapped line given the height it needs.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <QComboBox>
#include <QImage>
#include <QPushButton>

#include "Lumasift_Direct/Engine/EngineHelperRunner.h"
#include "Lumasift_Direct/Fixture/FixtureScanClient.h"
#include "Lumasift_Direct/ReviewPreview/ReviewApp.h"
#include "Lumasift_Direct/Screens/ScreenRender.h"
#include "tests/fixture/FixtureTestSupport.h"
#include "tests/screens/ScreensFixture.h"

namespace lumasift {
namespace {

using testing::builtEngine;
using testing::expectNoClippedLabels;
using testing::find;
using testing::inLanguage;
using testing::shown;
using testing::text;
using testing::waitFor;

// Each test calls open() itself, so the app and window exist only from that point. The base
// fixture supplies executor_, while the scan client here drives the built engine.
class PreviewAppTest : public testing::ScreensTest {
protected:
    // A missing engine fails here; gtest then skips the test body but still runs TearDown. The
    // variable is set before open() so that the app's folders resolve inside support_.
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(builtEngine().helperExecutable())) << "the engine is not built";
        ::setenv("LUMASIFT_APP_SUPPORT", support_.path().c_str(), 1);
    }
    void TearDown() override {
        // The view goes first, while the app that made it is still alive.
        window_.reset();
        // app_ is still null when SetUp failed or the test never reached open().
        if (app_) {
            bool done = false;
            // Shutdown reports its end through the callback, so the test waits up to 60000 ms for
            // it before the base teardown runs and the variable is unset.
            app_->shutDown([&] { done = true; });
            EXPECT_TRUE(waitFor([&] { return done; }, 60000));
        }
        testing::ScreensTest::TearDown();
        ::unsetenv("LUMASIFT_APP_SUPPORT");
    }

    // The returned reference is to the window held by window_ and is valid until TearDown resets
    // it.
    screens::ReviewView& open() {
        app_ = std::make_unique<screens::ReviewApp>(concurrency::TaskContext(executor_),
                                                    std::make_shared<FixtureScanClient>(std::nullopt, builtEngine()));
        window_ = app_->makeWindow();
        window_->resize(1200, 780);
        window_->show();
        return *window_;
    }

    // Members are destroyed in reverse order, so the folder declared first outlives the app and
    // the window.
    testing::TempFolder support_;
    std::unique_ptr<screens::ReviewApp> app_;
    std::unique_ptr<screens::ReviewView> window_;
};

TEST_F(PreviewAppTest, TheWindowScansAChosenScenarioAndCancelsTheSlowOne) {
    screens::ReviewView& window = open();
    EXPECT_EQ(window.windowTitle(), "Lumasift · Review Preview");
    EXPECT_EQ(window.context(), screens::ReviewContext::fixtures);
    EXPECT_TRUE(window.canScan());
    // The path lies under support_, which shows that the variable from SetUp is honoured.
    EXPECT_EQ(screens::ReviewApp::fixtureFolder(), support_.path() / "LumasiftReviewFixtures" / "SavedReview");
    const std::shared_ptr<ReviewModel>& model = app_->model();
    auto* picker = find<QComboBox>(window, "fixture-scenario");
    auto* start = find<QPushButton>(window, "start-scan");

    // findText gives -1 for a label that is not in the list; the scenario check below then stops
    // the test before a wrong scan starts.
    picker->setCurrentIndex(picker->findText("Slow scan · cancellation demo"));
    ASSERT_EQ(model->scenario(), FixtureScenario::slowScan);
    start->click();
    ASSERT_TRUE(waitFor([&] { return shown(window, "cancel-scan"); }));
    find<QPushButton>(window, "cancel-scan")->click();
    ASSERT_TRUE(waitFor([&] { return text(window, "scan-status") == "Scan cancelled. No results were accepted."; }));
    // A cancelled scan leaves no result to open, so navigation to the results stays disabled.
    EXPECT_FALSE(find<QPushButton>(window, "nav-results")->isEnabled());

    picker->setCurrentIndex(picker->findText("Matching resources · incomplete metadata"));
    ASSERT_EQ(model->scenario(), FixtureScenario::matches);
    start->click();
    // Both conditions are needed: leaving the scanning phase alone does not show that a snapshot
    // was saved.
    ASSERT_TRUE(waitFor([&] { return model->phase() != ReviewPhase::scanning() && model->savedSnapshot(); }, 60000));
    // The wait above watches the model, not the widgets, so the view is brought up to date before
    // its texts are read.
    window.refreshNow();
    EXPECT_EQ(text(window, "scan-status"), "Preview ready");
    EXPECT_TRUE(find<QPushButton>(window, "nav-results")->isEnabled());
    EXPECT_TRUE(shown(window, "snapshot-scope-panel"));
}

// No events are awaited between the steps: the click must enter the scanning phase, and close()
// the cancelled one, before each call returns.
TEST_F(PreviewAppTest, ClosingTheWindowCancelsTheRunningScan) {
    screens::ReviewView& window = open();
    const std::shared_ptr<ReviewModel>& model = app_->model();
    model->setScenario(FixtureScenario::slowScan);
    find<QPushButton>(window, "start-scan")->click();
    ASSERT_EQ(model->phase(), ReviewPhase::scanning());
    window.close();
    EXPECT_EQ(model->phase(), ReviewPhase::cancelled());
}

class RenderTest : public testing::ScreensTest {};

// Renders the window in both languages and both sizes into the run's folder.
TEST_F(RenderTest, TheFrameAndScanScreenRenderInEnglishAndThai) {
    const QString folder = renderFolder();
    for (ReviewLanguage language : {ReviewLanguage::english, ReviewLanguage::thai}) {
        const std::string name = std::string(reviewLanguageName(language));
        // The client is set up before the model and view are made, anew for each language.
        client_->checkpoint = testing::checkpointAt(300, 1000, RecoveryStage::paused);
        client_->checkpointFails = false;
        auto model = makeModel(language);
        screens::ReviewView& view = makeView(model);
        for (const QSize& size : screens::kRenderSizes) {
            const QImage image = screens::renderWindow(view, size);
            EXPECT_EQ(image.size(), size);
            // At ratio 1.0 the image's pixel size equals the requested window size.
            EXPECT_EQ(image.devicePixelRatio(), 1.0);
            SCOPED_TRACE(name + " " + std::to_string(size.width()));
            expectNoClippedLabels(view);
        }
        const QStringList written = screens::renderToFolder(view, folder, QString::fromStdString("scan-" + name));
        // Stops before the indexing below if a file is missing from the list.
        ASSERT_EQ(written.size(), 2);
        // Reading the file back proves it was written: an unreadable image would have size 0 × 0.
        // The larger size comes first.
        EXPECT_EQ(QImage(written[0]).size(), QSize(1200, 780));
        EXPECT_EQ(QImage(written[1]).size(), QSize(900, 660));
        EXPECT_EQ(text(view, "scan-title"), inLanguage("Scan a sample selection", language));
    }
}

}  // namespace
}  // namespace lumasift
