// The isolated read-only QA window in its disabled state.
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include "Lumasift_Direct/IsolatedQA/IsolatedReadOnlyQAWindow.h"
#include "Lumasift_Direct/IsolatedQA/ReadOnlyQAModel.h"
#include "StoreCore/IsolatedQA/IsolatedAccountGuard.h"
#include "tests/qa_windows/QAWindowsFixture.h"

namespace lumasift::testing {
namespace {

using screens::IsolatedReadOnlyQAWindow;

TEST(IsolatedQAWindow, ShowsItsDisabledPanelAndBlocksPreparationWhateverTheConfirmations) {
    offscreenApplication();
    auto model = std::make_shared<ReadOnlyQAModel>();
    // A test account whose home is not below /home: the confirmation names the library in that home.
    IsolatedAccountContext account;
    account.realUID = account.effectiveUID = 1234;
    account.consoleUID = 1234;
    account.userName = "test";
    account.home = "/srv/accounts/qa-test";
    account.testAccount = IsolatedTestAccount{1234, account.home};
    IsolatedReadOnlyQAWindow window(model, IsolatedReadOnlyQAWindow::systemLibraryFor(account.testAccount),
                                    std::vector<std::string>{"en"});
    EXPECT_EQ(window.windowTitle().toStdString(), "Lumasift · ISOLATED READ-ONLY QA · DISABLED");
    EXPECT_GE(window.minimumWidth(), 660);
    EXPECT_EQ(child<QLabel>(window, "isolated-qa-banner")->text().toStdString(), "ISOLATED READ-ONLY QA · Runtime disabled");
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
}

}  // namespace
}  // namespace lumasift::testing
