// The bounded window: the permission card until Photos may be read or a review is shown, its buttons,
// the review screen in the bounded context with its counts line, a restored review without access, and
// a running scan cancelled when the window goes away.
#include <QLabel>
#include <QPushButton>

#include "Lumasift_Direct/BoundedApp/BoundedPhotosApp.h"
#include "Lumasift_Direct/BoundedApp/BoundedPhotosView.h"
#include "Lumasift_Direct/Screens/ScreenRender.h"
#include "StoreCore/ReviewModel/ReviewModel.h"
#include "tests/bounded_app/BoundedAppFixture.h"

namespace lumasift::testing {
namespace {

using photos::AuthorizationStatus;
using screens::BoundedPhotosApp;
using screens::BoundedPhotosView;

class BoundedPhotosViewTest : public BoundedAppTest {
protected:
    // The applications are drained here, while the executor and the temporary folder of the base
    // fixture still exist. The flag is captured by reference, so the wait has to end before the
    // loop moves on.
    void TearDown() override {
        for (auto& app : apps_) {
            bool drained = false;
            app->shutDown([&] { drained = true; });
            EXPECT_TRUE(waitFor([&] { return drained; }));
        }
    }
    // The vector holds pointers, so a returned reference stays valid when further applications are
    // added.
    BoundedPhotosApp& makeApp(Run run = Run::report) {
        apps_.push_back(std::make_unique<BoundedPhotosApp>(concurrency::TaskContext(*main_), options(run)));
        return *apps_.back();
    }
    std::unique_ptr<BoundedPhotosView> makeWindow(BoundedPhotosApp& app) {
        // The language is fixed because the tests compare visible texts, which would otherwise
        // depend on the machine's settings.
        screens::ReviewView::Options english;
        english.preferredLanguages = std::vector<std::string>{"en-US"};
        auto window = app.makeWindow(english);
        window->resize(1200, 780);
        window->show();
        return window;
    }
    // Searches all levels below the view by object name and yields null when there is no such
    // button.
    static QPushButton* button(QWidget& view, const char* name) {
        return view.findChild<QPushButton*>(QString::fromLatin1(name));
    }

    // A member of the derived class, so it is destroyed before the base fixture's executor,
    // library editor and folder.
    std::vector<std::unique_ptr<BoundedPhotosApp>> apps_;
};

TEST_F(BoundedPhotosViewTest, TheCardAsksForAccessOnlyWhileNothingIsDecidedAndRefreshesAlways) {
    const struct {
        AuthorizationStatus status;
        const char* label;
        bool allowEnabled;
    } cases[] = {
        {AuthorizationStatus::notDetermined, "notDetermined", true},
        {AuthorizationStatus::denied, "denied", false},
        {AuthorizationStatus::restricted, "restricted", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The status is set before the application is made, so each case starts with it already
        // decided or undecided.
        editor_.setAuthorization(c.status);
        BoundedPhotosApp& app = makeApp();
        auto window = makeWindow(app);
        window->refreshNow();
        EXPECT_EQ(window->windowTitle(), QString::fromUtf8("Lumasift · Local Photos Test"));
        // Fatal because the card is dereferenced next. Card and review view exclude each other, so
        // the other pointer must be null.
        ASSERT_NE(window->permissionCard(), nullptr);
        EXPECT_EQ(window->reviewView(), nullptr);
        EXPECT_TRUE(window->permissionCard()->findChildren<QLabel*>().size() >= 7);
        bool statusShown = false;
        // The status line is found by its text among all labels of the card, for example "Photos
        // permission: denied". One match is enough, and later labels do not clear it.
        for (QLabel* label : window->permissionCard()->findChildren<QLabel*>()) {
            statusShown |= label->text() == QStringLiteral("Photos permission: ") + QString::fromLatin1(c.label);
        }
        EXPECT_TRUE(statusShown);
        // Asking makes sense only in the undecided state; after a denial or a restriction the
        // button is disabled, while the refresh button works in all three cases.
        EXPECT_EQ(button(*window, "boundedAllowPhotos")->isEnabled(), c.allowEnabled);
        EXPECT_TRUE(button(*window, "boundedRefreshPermission")->isEnabled());
        if (const char* keep = std::getenv("LUMASIFT_KEEP_RENDERS")) {
            screens::renderWidget(*window, QSize(900, 660))
                .save(QString::fromUtf8(keep) + QStringLiteral("/bounded-card-") + QString::fromLatin1(c.label) +
                      QStringLiteral(".png"));
        }
    }
}

TEST_F(BoundedPhotosViewTest, TheButtonsChangeOnlyTheAuthorizationAndTheViewFollowsIt) {
    // The answer is stored ahead, so the click below can be answered without a real dialog.
    editor_.setDialogAnswer(AuthorizationStatus::authorized);
    BoundedPhotosApp& app = makeApp();
    auto window = makeWindow(app);
    window->refreshNow();
    // A click on a disabled button has no effect, so this step also relies on the library starting
    // out undecided.
    button(*window, "boundedAllowPhotos")->click();
    // The answer arrives on the main thread and the view switches to the review screen by itself.
    ASSERT_TRUE(waitFor([&] { return window->reviewView() != nullptr; }));
    EXPECT_EQ(window->permissionCard(), nullptr);
    EXPECT_TRUE(window->reviewView()->canScan());
    EXPECT_EQ(window->reviewView()->context(), screens::ReviewContext::boundedPhotos);
    // Getting access only makes a scan possible; none may start until the user asks for it.
    EXPECT_EQ(app.model()->scansStarted(), 0);

    // Access withdrawn outside, then the refresh: back to the card, still without a scan.
    editor_.setAuthorization(AuthorizationStatus::denied);
    app.client()->refreshAuthorization();
    ASSERT_TRUE(waitFor([&] { return window->permissionCard() != nullptr; }));
    EXPECT_EQ(app.model()->scansStarted(), 0);
    // Nothing was selected or copied along the way, so the selection folder must not exist.
    EXPECT_FALSE(std::filesystem::exists(testDirectory() / "Selection"));
}

TEST_F(BoundedPhotosViewTest, AFinishedRunShowsItsCountsAndStaysVisibleWithoutAccessAfterARestart) {
    // Limited access is enough to scan.
    editor_.setAuthorization(AuthorizationStatus::limited);
    {
        BoundedPhotosApp& app = makeApp();
        auto window = makeWindow(app);
        ASSERT_TRUE(app.model()->startScan());
        const std::filesystem::path saved = testDirectory() / "ReviewState" / "saved-review-v1.json";
        // The ready phase alone is not enough to go on: the review file must exist, and both the
        // preparation of the results and the scan task must have ended, or the restart below could
        // find an unfinished state.
        ASSERT_TRUE(waitFor([&] {
            return app.model()->phase() == ReviewPhase::ready() && std::filesystem::exists(saved) &&
                   !app.model()->resultPreparationInProgress() && !app.model()->scanTaskInProgress();
        }));
        window->refreshNow();
        ASSERT_NE(window->countsLabel(), nullptr);
        EXPECT_FALSE(window->countsLabel()->isHidden());
        // The numbers come from smallRunSummary: 5 selected and 6 originals read.
        EXPECT_EQ(
            window->countsLabel()->text(),
            QString::fromUtf8("Locked selection: 5 · Local originals: 6 · Other resources skipped · Preview incomplete"));
        // Quitting drains the model, so its save has ended.
        bool drained = false;
        app.shutDown([&] { drained = true; });
        ASSERT_TRUE(waitFor([&] { return drained; }));
        // Taking the application out keeps TearDown from shutting it down a second time and leaves
        // the saved file as the only link to the next one.
        apps_.pop_back();
    }

    // A new application without access restores the review read-only instead of showing the card.
    editor_.setAuthorization(AuthorizationStatus::denied);
    // The options point to the same test directory again, which is where the saved review is
    // found.
    BoundedPhotosApp& restarted = makeApp();
    auto window = makeWindow(restarted);
    // The review is loaded after construction, so the report has to be waited for.
    ASSERT_TRUE(waitFor([&] { return restarted.model()->report() != nullptr; }));
    window->refreshNow();
    EXPECT_EQ(window->permissionCard(), nullptr);
    ASSERT_NE(window->reviewView(), nullptr);
    // A restored review can be looked at, but a new scan still needs access.
    EXPECT_FALSE(window->reviewView()->canScan());
    // This client has run nothing: no counts line.
    EXPECT_TRUE(window->countsLabel()->isHidden());

    const QImage image = screens::renderWidget(*window, QSize(1200, 780));
    image.save(QString::fromStdString((temp_ / "restored.png").string()));
    if (const char* keep = std::getenv("LUMASIFT_KEEP_RENDERS")) {
        image.save(QString::fromUtf8(keep) + QStringLiteral("/bounded-restored.png"));
    }
}

TEST_F(BoundedPhotosViewTest, TheCountsLineNeedsBothCountsAsIntegers) {
    EXPECT_EQ(
        BoundedPhotosView::countsLine({{"lockedSelectionCount", 100}, {"localOriginalsRead", 97}}),
        QString::fromUtf8("Locked selection: 100 · Local originals: 97 · Other resources skipped · Preview incomplete"));
    // One defect per entry: both counts missing, either one missing, a count given as text, and a
    // count given as 97.0, which is a floating-point number in JSON although its value is whole.
    const BoundedSummary without[] = {
        BoundedSummary::object(),
        {{"lockedSelectionCount", 100}},
        {{"localOriginalsRead", 97}},
        {{"lockedSelectionCount", "100"}, {"localOriginalsRead", 97}},
        {{"lockedSelectionCount", 100}, {"localOriginalsRead", 97.0}},
    };
    for (const BoundedSummary& summary : without) {
        SCOPED_TRACE(summary.dump());
        // The result is no line at all, not one with a gap or a zero, so the label can be hidden.
        EXPECT_FALSE(BoundedPhotosView::countsLine(summary));
    }
}

TEST_F(BoundedPhotosViewTest, ClosingTheWindowCancelsARunningScan) {
    editor_.setAuthorization(AuthorizationStatus::authorized);
    // The held run waits on its cancellation token alone. Without a cancel it would never end, and
    // TearDown would fail to drain the application.
    BoundedPhotosApp& app = makeApp(Run::hold);
    auto window = makeWindow(app);
    ASSERT_TRUE(app.model()->startScan());
    // Starting the scan sets the phase at once, with no turn of the event loop in between.
    EXPECT_EQ(app.model()->phase(), ReviewPhase::scanning());
    window->close();
    // The phase is cancelled as soon as close() returns; the run itself ends later, and TearDown
    // waits for that.
    EXPECT_EQ(app.model()->phase(), ReviewPhase::cancelled());
}

}  // namespace
}  // namespace lumasift::testing
