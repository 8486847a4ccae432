// The isolated read-only QA window: its disabled panel, and the review screen of a session its model is
// given, with the quit waiting for that session's drain.
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include "Lumasift_Direct/App/Application.h"
#include "Lumasift_Direct/IsolatedQA/IsolatedReadOnlyQAWindow.h"
#include "Lumasift_Direct/IsolatedQA/ReadOnlyQAModel.h"
#include "Lumasift_Direct/Screens/QtMainExecutor.h"
#include "StoreCore/IsolatedQA/IsolatedAccountGuard.h"
#include "StoreCore/ReviewModel/ReviewModel.h"
#include "tests/app_screens/AppScreensFixture.h"
#include "tests/qa_windows/QAWindowsFixture.h"

namespace lumasift::testing {
namespace {

using screens::IsolatedReadOnlyQAWindow;

TEST(IsolatedQAWindow, ShowsItsDisabledPanelAndBlocksPreparationWhateverTheConfirmations) {
    offscreenApplication();
    screens::QtMainExecutor executor;
    CustomerLifecycleDelegate lifecycle{concurrency::TaskContext(executor)};
    int terminations = 0;
    auto model = std::make_shared<ReadOnlyQAModel>();
    // A test account whose home is not below /home: the confirmation names the library in that home.
    IsolatedAccountContext account;
    account.realUID = account.effectiveUID = 1234;
    account.consoleUID = 1234;
    account.userName = "test";
    account.home = "/srv/accounts/qa-test";
    account.testAccount = IsolatedTestAccount{1234, account.home};
    IsolatedReadOnlyQAWindow window(model, lifecycle, IsolatedReadOnlyQAWindow::systemLibraryFor(account.testAccount),
                                    std::vector<std::string>{"en"}, [&] { ++terminations; });
    EXPECT_EQ(window.windowTitle().toStdString(), "Lumasift · ISOLATED READ-ONLY QA · DISABLED");
    EXPECT_GE(window.minimumWidth(), 660);
    EXPECT_EQ(child<QLabel>(window, "isolated-qa-banner")->text().toStdString(),
              "ISOLATED READ-ONLY QA · Runtime disabled");
    QLabel* message = child<QLabel>(window, "isolated-qa-message");
    EXPECT_EQ(message->text().toStdString(),
              "Runtime disabled. This build cannot access Photos, request permission or register observers.");
    QCheckBox* library = child<QCheckBox>(window, "isolated-qa-system-library-reviewed");
    QCheckBox* cloud = child<QCheckBox>(window, "isolated-qa-no-cloud-reviewed");
    QPushButton* prepare = child<QPushButton>(window, "isolated-qa-prepare");
    EXPECT_EQ(child<QLabel>(window, "isolated-qa-system-library-reviewed-label")->text().toStdString(),
              "I reviewed /srv/accounts/qa-test/Pictures/Lumasift Photos Library as the System Photo Library with "
              "only six synthetic assets");
    // The library the confirmation names is the one the account guard accepts for that account.
    EXPECT_NO_THROW(IsolatedAccountGuard::approve("/srv/accounts/qa-test/Pictures/Lumasift Photos Library", true,
                                                  std::string(64, 'a'), account, std::nullopt));
    EXPECT_EQ(IsolatedReadOnlyQAWindow::systemLibraryFor(std::nullopt), "~test/Pictures/Lumasift Photos Library");
    EXPECT_EQ(cloud->accessibleName().toStdString(), "I reviewed that this test user has no Apple Account/iCloud Photos");
    EXPECT_EQ(prepare->text().toStdString(), "Prepare one read-only scan");
    EXPECT_FALSE(library->isChecked());
    EXPECT_FALSE(cloud->isChecked());
    EXPECT_FALSE(prepare->isEnabled());
    EXPECT_TRUE(renderTo(window, QSize(660, 360), "isolated-qa-disabled"));

    // Both confirmations on: the button stays disabled, the message unchanged.
    library->click();
    cloud->click();
    window.refreshNow();
    EXPECT_TRUE(model->systemLibraryReviewed());
    EXPECT_TRUE(model->noCloudReviewed());
    EXPECT_FALSE(prepare->isEnabled());
    prepare->click();  // a disabled button does not act
    EXPECT_EQ(model->message(), ReadOnlyQAModel::kDisabledMessage);

    // The action run directly only blocks, whatever the confirmations say.
    for (bool confirmed : {true, false}) {
        model->setSystemLibraryReviewed(confirmed);
        model->prepare();
        window.refreshNow();
        EXPECT_EQ(message->text().toStdString(),
                  "QA preparation blocked. No fallback, automatic permission request or scan occurred.");
        EXPECT_EQ(library->isChecked(), confirmed);
        EXPECT_FALSE(prepare->isEnabled());
    }
    EXPECT_TRUE(renderTo(window, QSize(720, 360), "isolated-qa-blocked"));

    // Without a session, closing the window ends the application at once.
    EXPECT_EQ(window.sessionView(), nullptr);
    window.show();
    window.close();
    EXPECT_EQ(terminations, 1);
    EXPECT_FALSE(window.isVisible());
}

using IsolatedQAWindowSessionTest = AppScreensTest;

// Once its model holds a review session the window shows that session's review screen, for the photo
// library with scans allowed, and hands the session to the lifecycle delegate, so quitting waits for it.
TEST_F(IsolatedQAWindowSessionTest, AGivenSessionIsReviewedInThePanelsPlaceAndQuittingWaitsForItsDrain) {
    auto model = std::make_shared<ReadOnlyQAModel>();
    int terminations = 0;
    IsolatedReadOnlyQAWindow window(model, lifecycle_, IsolatedReadOnlyQAWindow::systemLibraryFor(std::nullopt),
                                    std::vector<std::string>{"en"}, [&] { ++terminations; });
    window.resize(1200, 780);
    window.show();
    QWidget* panel = child<QWidget>(window, "isolated-qa-panel");
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(window.sessionView(), nullptr);
    EXPECT_EQ(lifecycle_.session(), nullptr);

    const std::shared_ptr<CustomerReviewSession> first = makeSession();
    model->setSession(first);
    window.refreshNow();
    ASSERT_NE(window.sessionView(), nullptr);
    EXPECT_EQ(window.sessionView()->session(), first);
    EXPECT_TRUE(window.sessionView()->isVisible());
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(window.sessionView()->review()->model(), first->review());
    EXPECT_EQ(window.sessionView()->review()->context(), screens::ReviewContext::photosLibrary);
    EXPECT_TRUE(window.sessionView()->review()->canScan());
    EXPECT_EQ(lifecycle_.session(), first);

    // Another session replaces the first, on the screen and with the delegate.
    int drained = 0;
    const std::shared_ptr<CustomerReviewSession> second = makeSession([&] { ++drained; });
    model->setSession(second);
    window.refreshNow();
    ASSERT_NE(window.sessionView(), nullptr);
    EXPECT_EQ(window.sessionView()->session(), second);
    EXPECT_TRUE(window.sessionView()->isVisible());
    EXPECT_EQ(lifecycle_.session(), second);

    ASSERT_TRUE(second->review()->startScan());  // the drain waits for the scan's worker to stop
    window.close();
    EXPECT_TRUE(window.isVisible()) << "the window stays while the session drains";
    EXPECT_EQ(terminations, 0);
    window.close();  // a second request starts nothing new
    ASSERT_TRUE(waitFor([&] { return terminations > 0; }));
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(second->shutdownState(), CustomerReviewSession::ShutdownState::complete);
    EXPECT_EQ(drained, 1);
    EXPECT_EQ(terminations, 1);
}

}  // namespace
}  // namespace lumasift::testing
