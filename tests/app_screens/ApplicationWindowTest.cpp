// The application window offscreen: its title and menu, the update command following the updater's flag,
// the updater started once, the window opening on the review screen when access was granted earlier, and
// the quit: at once without a session, after the drain with one (the window staying open meanwhile, a
// second request doing nothing new), and after a failed clean-up too.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Lumasift_Direct/App/Application.h"
#include "Lumasift_Direct/App/SoftwareUpdate.h"
#include "Lumasift_Direct/Screens/ReviewView.h"
#include "StoreCore/ReviewModel/ReviewModel.h"
#include "tests/app_screens/AppScreensFixture.h"

namespace lumasift {
namespace {

using CustomerReviewWindow = screens::CustomerReviewWindow;
using State = CustomerReviewSession::ShutdownState;
using testing::waitFor;

// Drives the application window through a real application object, with the updater, the link
// opener and the act of terminating replaced by test doubles. A test opens a window over either
// the access gate or a ready session, sends it close, quit or key requests, and reads the results
// from the window, the session and two counters. The support folder's variable must be set before
// the application is built. Without a session a quit is checked at once; with one the tests wait
// for the drain. Windows are released before the application that made them.
class ApplicationWindowTest : public testing::AppScreensTest {
protected:
    // Set before open() builds the application, because the data root handed to the entry is
    // derived from it: the folder here plus "Lumasift".
    void SetUp() override { ::setenv("LUMASIFT_APP_SUPPORT", support_.path().c_str(), 1); }
    void TearDown() override {
        // The window goes before the application that made it, and both go before the base fixture
        // takes down what they use.
        window_.reset();
        app_.reset();
        testing::AppScreensTest::TearDown();
        ::unsetenv("LUMASIFT_APP_SUPPORT");
    }

    // The application over the given entry; terminating is counted, not done.
    CustomerReviewWindow& open(const screens::CustomerReviewApp::MakeEntry& makeEntry) {
        // Assigning here destroys any earlier application, so a test that opens a second window
        // must first reset window_ and then app_.
        app_ = std::make_unique<screens::CustomerReviewApp>(context(), makeEntry, controller_);
        screens::AccessScreenOptions options;
        options.preferredLanguages = std::vector<std::string>{"en-US"};
        // Answers false straight away, so a link request opens nothing outside the test.
        options.opener = [](const QUrl&, std::function<void(bool)> done) { done(false); };
        // A count rather than a flag, so that a quit reported twice shows up as 2.
        window_ = app_->makeWindow(options, [this] { ++terminations_; });
        window_->resize(900, 660);
        // Showing the window is what starts the updater, so a test sees one start as soon as
        // open() returns.
        window_->show();
        return *window_;
    }
    CustomerReviewWindow& openGate(PhotosAccessStatus status) {
        // The model must be started before model_ is read for the entry. The root is kept so that
        // a test can check which folder the application chose.
        return open([this, status](const std::filesystem::path& root) {
            dataRoot_ = root;
            startModel(status);
            return CustomerStoreEntry(model_);
        });
    }

    testing::TempFolder support_;
    // Shared with the application, so a test can change the flag and read the start and check
    // counts while the window is using it.
    std::shared_ptr<testing::FlagUpdaterController> controller_ = std::make_shared<testing::FlagUpdaterController>();
    std::unique_ptr<screens::CustomerReviewApp> app_;
    std::unique_ptr<CustomerReviewWindow> window_;
    // Written only through openGate(); it stays empty in tests that call open() with their own
    // entry.
    std::filesystem::path dataRoot_;
    int terminations_ = 0;
};

TEST_F(ApplicationWindowTest, TheWindowIsLumasiftWithTheUpdateCommandFollowingTheUpdater) {
    CustomerReviewWindow& window = openGate(PhotosAccessStatus::notDetermined);
    EXPECT_EQ(dataRoot_, support_.path() / "Lumasift");
    EXPECT_EQ(window.windowTitle(), "Lumasift");
    ASSERT_NE(window.gate(), nullptr);
    EXPECT_EQ(window.centralWidget(), window.gate());
    QMenu* menu = window.menuBar()->findChild<QMenu*>("application-menu");
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->title(), "Lumasift");
    QAction* check = window.checkForUpdates();
    EXPECT_EQ(check->text(), "Check for Updates…");
    EXPECT_TRUE(menu->actions().contains(check));
    EXPECT_TRUE(menu->actions().contains(window.quitAction()));
    EXPECT_EQ(window.quitAction()->text(), "Quit Lumasift");

    // The updater started when the window appeared, and only then; showing it again starts nothing.
    EXPECT_EQ(controller_->starts, 1);
    window.hide();
    window.show();
    EXPECT_EQ(controller_->starts, 1);

    // The command begins disabled, and is enabled only once the controller's flag turns true.
    EXPECT_FALSE(check->isEnabled());
    controller_->set(true);
    ASSERT_TRUE(waitFor([&] { return check->isEnabled(); }));
    check->trigger();
    EXPECT_EQ(controller_->checks, 1);
    controller_->set(false);
    ASSERT_TRUE(waitFor([&] { return !check->isEnabled(); }));
    // Withdrawing the flag must not itself run a check, so the count stays at the one the trigger
    // caused.
    EXPECT_EQ(controller_->checks, 1);
}

TEST_F(ApplicationWindowTest, AccessGrantedEarlierOpensTheWindowOnTheReviewScreen) {
    CustomerReviewWindow& window = openGate(PhotosAccessStatus::authorized);
    ASSERT_NE(model_->session(), nullptr) << "the session is composed while the entry is made";
    ASSERT_NE(window.gate()->sessionView(), nullptr);
    EXPECT_TRUE(window.gate()->sessionView()->isVisible());
    EXPECT_FALSE(window.gate()->accessView()->isVisible());
    EXPECT_EQ(lifecycle_.session(), nullptr) << "the window's own delegate holds it, not the fixture's";
    EXPECT_EQ(app_->lifecycle().session(), model_->session());
}

TEST_F(ApplicationWindowTest, ClosingWithoutASessionQuitsAtOnce) {
    CustomerReviewWindow& window = openGate(PhotosAccessStatus::denied);
    // No wait follows: with access denied there is no session to drain, so the termination is
    // already counted when trigger() returns.
    window.quitAction()->trigger();
    EXPECT_EQ(terminations_, 1);
    EXPECT_FALSE(window.isVisible());
}

// Ctrl+Q pressed in the window, as the keyboard delivers it: through the window's shortcuts.
void pressCtrlQ(QWidget& window) {
    window.activateWindow();
    // A failed assertion leaves only this helper, not the calling test, whose own checks then
    // report the missing quit.
    ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == &window; }));
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Q, Qt::ControlModifier);
    // Delivered synchronously, so the caller can check the effect on the next line. With nothing
    // focused, the window itself receives the key.
    QCoreApplication::sendEvent(QApplication::focusWidget() ? QApplication::focusWidget() : &window, &press);
}

TEST_F(ApplicationWindowTest, CtrlQQuitsOnEveryPlatformAndASecondOneWhileTheSessionDrainsStartsNothingNew) {
    // The offscreen platform's keyboard scheme has no standard quit key: Ctrl+Q must quit all the same.
    {
        CustomerReviewWindow& window = openGate(PhotosAccessStatus::denied);
        EXPECT_TRUE(window.quitAction()->shortcuts().contains(QKeySequence(Qt::CTRL | Qt::Key_Q)));
        pressCtrlQ(window);
        EXPECT_EQ(terminations_, 1);
        EXPECT_FALSE(window.isVisible());
    }
    window_.reset();
    app_.reset();
    terminations_ = 0;

    // A window-modal sheet over the window (the image comparison is one) blocks the window's shortcuts.
    {
        CustomerReviewWindow& window = openGate(PhotosAccessStatus::denied);
        // The central widget owns the dialog, so it is deleted together with the window.
        auto* sheet = new QDialog(window.centralWidget(), Qt::Sheet);
        sheet->setWindowModality(Qt::WindowModal);
        sheet->show();
        // The key goes to the sheet, not the window, and must still end the application.
        pressCtrlQ(*sheet);
        EXPECT_EQ(terminations_, 1);
        EXPECT_FALSE(window.isVisible());
    }
    window_.reset();
    app_.reset();
    terminations_ = 0;

    int drained = 0;
    // This entry is a ready session instead of an access model, so the session view is reached
    // from the window and not through a gate.
    CustomerReviewWindow& window =
        open([&](const std::filesystem::path&) { return CustomerStoreEntry(makeSession([&] { ++drained; })); });
    // Holding the session here keeps its state readable after the window has closed.
    std::shared_ptr<CustomerReviewSession> session = window.sessionView()->session();
    ASSERT_TRUE(session->review()->startScan());  // the drain waits for the scan's worker to stop
    pressCtrlQ(window);
    EXPECT_EQ(session->shutdownState(), State::draining);
    EXPECT_TRUE(window.isVisible());
    pressCtrlQ(window);
    ASSERT_TRUE(waitFor([&] { return terminations_ > 0; }));
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(drained, 1);
    // The wait ends at the first termination; the exact count then shows that the second key press
    // added none.
    EXPECT_EQ(terminations_, 1);
}

TEST_F(ApplicationWindowTest, AMinimisedOrHiddenWindowStillEndsTheApplicationOnceTheSessionHasDrained) {
    for (const bool minimise : {true, false}) {
        SCOPED_TRACE(minimise);
        // Reset on each pass, since the wait below would otherwise be satisfied by the previous
        // pass's count.
        terminations_ = 0;
        int drained = 0;
        CustomerReviewWindow& window =
            open([&](const std::filesystem::path&) { return CustomerStoreEntry(makeSession([&] { ++drained; })); });
        std::shared_ptr<CustomerReviewSession> session = window.sessionView()->session();
        ASSERT_TRUE(session->review()->startScan());
        window.quitAction()->trigger();
        EXPECT_EQ(session->shutdownState(), State::draining);
        // The reply comes while the window is out of sight.
        if (minimise) window.showMinimized();
        else window.hide();
        // The end of the drain must close the window and terminate even though nobody can see the
        // window.
        ASSERT_TRUE(waitFor([&] { return terminations_ > 0; }));
        EXPECT_EQ(terminations_, 1);
        EXPECT_EQ(drained, 1);
        // This tells most in the minimised pass, since Qt still counts a minimised window as
        // visible until it is closed; the hidden one is already invisible.
        EXPECT_FALSE(window.isVisible());
        window_.reset();
        app_.reset();
    }
}

TEST_F(ApplicationWindowTest, ClosingWithASessionWaitsForTheDrainAndASecondRequestDoesNothingNew) {
    int drained = 0;
    CustomerReviewWindow& window =
        open([&](const std::filesystem::path&) { return CustomerStoreEntry(makeSession([&] { ++drained; })); });
    ASSERT_NE(window.sessionView(), nullptr);
    std::shared_ptr<CustomerReviewSession> session = window.sessionView()->session();
    EXPECT_EQ(app_->lifecycle().session(), session);
    ASSERT_TRUE(session->review()->startScan());  // the drain waits for the scan's worker to stop

    // The close is turned down for now: it starts the drain, and the window closes for good once
    // that has finished.
    window.close();
    EXPECT_TRUE(window.isVisible()) << "the window stays while the session drains";
    EXPECT_EQ(session->shutdownState(), State::draining);
    EXPECT_EQ(terminations_, 0);
    window.quitAction()->trigger();  // a second request
    EXPECT_TRUE(window.isVisible());

    ASSERT_TRUE(waitFor([&] { return terminations_ > 0; }));
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(session->shutdownState(), State::complete);
    // Two requests, one by close() and one by the action, share a single drain: one clean-up and
    // one termination.
    EXPECT_EQ(drained, 1);
    EXPECT_EQ(terminations_, 1);
}

TEST_F(ApplicationWindowTest, AFailedCleanUpStillEndsTheApplication) {
    CustomerReviewWindow& window = open([&](const std::filesystem::path&) {
        // The hook throws in place of cleaning up. No scan is running, so the failing clean-up is
        // the only thing that could hold up the quit.
        return CustomerStoreEntry(makeSession([] { throw std::runtime_error("the runtime cache is still marked"); }));
    });
    std::shared_ptr<CustomerReviewSession> session = window.sessionView()->session();
    window.close();
    ASSERT_TRUE(waitFor([&] { return terminations_ > 0; }));
    EXPECT_FALSE(window.isVisible());
    // The failure stays recorded in the session although the application was allowed to end.
    EXPECT_EQ(session->shutdownState(), State::cleanupFailed);
}

// Four scopes map to three contexts: the bounded and the isolated scope share one.
TEST(ReviewContextTest, EachScopeHasItsScreensContext) {
    EXPECT_EQ(screens::reviewContext(ReviewScope::synthetic), screens::ReviewContext::fixtures);
    EXPECT_EQ(screens::reviewContext(ReviewScope::boundedPhotos), screens::ReviewContext::boundedPhotos);
    EXPECT_EQ(screens::reviewContext(ReviewScope::isolatedPhotos), screens::ReviewContext::boundedPhotos);
    EXPECT_EQ(screens::reviewContext(ReviewScope::photosLibrary), screens::ReviewContext::photosLibrary);
}

}  // namespace
}  // namespace lumasift
