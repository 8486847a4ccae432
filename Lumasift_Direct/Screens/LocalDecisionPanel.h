#pragma once
// One group's local decision card alone ("Keep both" / "Review later", save, undo, history) in a padded
// dark panel that fills the width it is given: the decision controls without the rest of the window, for
// headless renders of a group's decision state.
//
// The panel keeps no review state: it shows the group it was made for and follows the model's changes
// like the window does (one coalesced refresh per burst of announcements).
// Ownership: the panel shares the model with its host.
// Thread rules: main thread only.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "Lumasift_Direct/Screens/ModelBridge.h"
#include "StoreCore/Review/PreviewReport.h"

namespace lumasift {
class ReviewModel;
class SystemFormatter;
}  // namespace lumasift

namespace lumasift::screens {

class DecisionCard;

class LocalDecisionPanel final : public QWidget {
public:
    struct Options {
        // The system's preferred languages; none: read from the environment.
        std::optional<std::vector<std::string>> preferredLanguages;
        // Dates of the history rows; none: the system locale's formatter.
        std::shared_ptr<const SystemFormatter> formatter;
    };

    LocalDecisionPanel(std::shared_ptr<ReviewModel> model, PreviewGroup group, Options options = {},
                       QWidget* parent = nullptr);
    ~LocalDecisionPanel() override;

    // Refreshes at once instead of on the next turn of the event loop (renders and tests).
    void refreshNow();

private:
    void refresh();

    std::shared_ptr<ReviewModel> model_;
    PreviewGroup group_;
    std::vector<std::string> preferredLanguages_;
    DecisionCard* card_;
    std::unique_ptr<ModelBridge> bridge_;
};

}  // namespace lumasift::screens
