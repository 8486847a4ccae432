#pragma once
// The isolated read-only QA window, in its disabled state: a banner that says the runtime is disabled, the
// model's message (shown verbatim), the operator's two confirmations as check boxes, and a "Prepare one
// read-only scan" button whose enabled state is forced off whatever the confirmations say. The window never
// hosts a review screen in this build: nothing gives it a session.
//
// Ownership: the window shares the model with the application, which keeps it for its lifetime.
// Thread rules: main thread only.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "Lumasift_Direct/Screens/ModelBridge.h"
#include "Lumasift_Direct/Screens/Widgets.h"
#include "StoreCore/IsolatedQA/IsolatedAccountGuard.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace lumasift {
class ReadOnlyQAModel;
}

namespace lumasift::screens {

class IsolatedReadOnlyQAWindow final : public QWidget {
public:
    static constexpr char kTitle[] = "Lumasift · ISOLATED READ-ONLY QA · DISABLED";
    static constexpr int kMinimumPanelWidth = 660;

    // The library the first confirmation names: the one the account guard accepts, in the home that the
    // password database gives the test account; without such an account, "~test" stands for that home.
    static std::string systemLibraryFor(const std::optional<IsolatedTestAccount>& testAccount);

    // systemLibrary: the library the first confirmation names. preferredLanguages: none means the system's.
    IsolatedReadOnlyQAWindow(std::shared_ptr<ReadOnlyQAModel> model, std::string systemLibrary,
                             std::optional<std::vector<std::string>> preferredLanguages = std::nullopt,
                             QWidget* parent = nullptr);
    ~IsolatedReadOnlyQAWindow() override;

    void refreshNow();

private:
    void refresh();

    std::shared_ptr<ReadOnlyQAModel> model_;
    std::string systemLibrary_;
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
