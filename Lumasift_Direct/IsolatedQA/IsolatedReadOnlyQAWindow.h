#pragma once
// The isolated read-only QA window, in its disabled state: a banner that says the runtime is disabled, the
// model's message (shown verbatim), the operator's two confirmations as check boxes, and a "Prepare one
// read-only scan" button whose enabled state is forced off whatever the confirmations say. Once the model
// holds a review session, the window shows that session's review screen (the photo library context, scans
// allowed) in place of the panel, and the screen hands the session to the lifecycle delegate when it
// appears. Nothing in this build gives the model a session.
//
// Closing the window is the application's quit: it asks the lifecycle delegate, so with a session shown
// the window stays open while the session drains and closes once it has.
//
// Ownership: the window shares the model with the application, which keeps it and the delegate for its
// lifetime; the delegate must outlive the window.
// Thread rules: main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "Lumasift_Direct/App/Application.h"
#include "Lumasift_Direct/Screens/ModelBridge.h"
#include "Lumasift_Direct/Screens/Widgets.h"
#include "StoreCore/IsolatedQA/IsolatedAccountGuard.h"

class QCheckBox;
class QCloseEvent;
class QLabel;
class QPushButton;

namespace lumasift {
class CustomerLifecycleDelegate;
class CustomerReviewSession;
class ReadOnlyQAModel;
}  // namespace lumasift

namespace lumasift::screens {

class CustomerSessionView;

class IsolatedReadOnlyQAWindow final : public QWidget {
public:
    static constexpr char kTitle[] = "Lumasift · ISOLATED READ-ONLY QA · DISABLED";
    static constexpr int kMinimumPanelWidth = 660;

    // The library the first confirmation names: the one the account guard accepts, in the home that the
    // password database gives the test account; without such an account, "~test" stands for that home.
    static std::string systemLibraryFor(const std::optional<IsolatedTestAccount>& testAccount);

    // Ends the application once the window may close; default QCoreApplication::quit().
    using Terminate = std::function<void()>;

    // systemLibrary: the library the first confirmation names. preferredLanguages: none means the system's.
    IsolatedReadOnlyQAWindow(std::shared_ptr<ReadOnlyQAModel> model, CustomerLifecycleDelegate& lifecycle,
                             std::string systemLibrary,
                             std::optional<std::vector<std::string>> preferredLanguages = std::nullopt,
                             Terminate terminate = {}, QWidget* parent = nullptr);
    ~IsolatedReadOnlyQAWindow() override;

    void refreshNow();
    // The review screen of the model's session; none while the panel is shown.
    CustomerSessionView* sessionView() const { return sessionView_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void refresh();

    std::shared_ptr<ReadOnlyQAModel> model_;
    CustomerLifecycleDelegate& lifecycle_;
    std::string systemLibrary_;
    std::optional<std::vector<std::string>> preferredLanguages_;
    QuitOnClose quitOnClose_;
    QWidget* panel_ = nullptr;
    CustomerSessionView* sessionView_ = nullptr;
    Localizer localize_;
    QLabel* banner_ = nullptr;
    QLabel* message_ = nullptr;
    QCheckBox* systemLibraryReviewed_ = nullptr;
    QLabel* systemLibraryLabel_ = nullptr;
    QCheckBox* noCloudReviewed_ = nullptr;
    QLabel* noCloudLabel_ = nullptr;
    QPushButton* prepare_ = nullptr;
    std::unique_ptr<ModelBridge> bridge_;
};

}  // namespace lumasift::screens
