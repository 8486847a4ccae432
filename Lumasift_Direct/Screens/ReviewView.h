#pragma once
// ReviewView: the one window of a review. A fixed-width sidebar (logo, the "Scan" and "Results" entries,
// the status line), a divider and a main column: the header, the caption naming the kind of library, and
// a scrolling content column that stacks the model's notices, the saved synthetic progress card, the
// settings disclosure, the snapshot scope panel and the screen the model's route selects. The window also
// presents the full-image comparison sheet.
//
// The view keeps no review state beyond the typed session title and the group being compared; it reads
// the model on every refresh and calls its operations. Each change the model announces schedules one
// refresh; a refresh writes only what differs, so nothing on screen is rebuilt. A group opened starts at
// the top of the page, and a control that disables itself while its work runs leaves the page where it is.
// Ownership: the view shares the model with its host; the model never calls the view.
// Thread rules: main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QWidget>

#include "Lumasift_Direct/Screens/ComparisonSheet.h"
#include "Lumasift_Direct/Screens/ModelBridge.h"
#include "Lumasift_Direct/Screens/ReviewContext.h"
#include "StoreCore/Review/PreviewReport.h"

class QDialog;
class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;

namespace lumasift {
class ReviewModel;
class SystemFormatter;
}  // namespace lumasift

namespace lumasift::screens {

class GroupDetail;
class NavigationButton;
class NoticeLabel;
class PanelCard;
class RecoveryCard;
class ResultsOverview;
class ScanScreen;
class ScopePanel;
class SettingsPanel;

class ReviewView final : public QWidget {
public:
    struct Options {
        // The system's preferred languages; none: read from the environment.
        std::optional<std::vector<std::string>> preferredLanguages;
        // Dates of the screens; none: the system locale's formatter.
        std::shared_ptr<const SystemFormatter> formatter;
    };

    ReviewView(std::shared_ptr<ReviewModel> model, ReviewContext context, bool canScan, QWidget* parent = nullptr)
        : ReviewView(std::move(model), context, canScan, Options{}, parent) {}
    ReviewView(std::shared_ptr<ReviewModel> model, ReviewContext context, bool canScan, Options options,
               QWidget* parent = nullptr);
    ~ReviewView() override;

    ReviewContext context() const { return context_; }
    bool canScan() const { return canScan_; }
    const std::shared_ptr<ReviewModel>& model() const { return model_; }

    // The session title being typed; read and cleared by the settings and sessions panel.
    const QString& sessionTitle() const { return sessionTitle_; }
    void setSessionTitle(const QString& title) { sessionTitle_ = title; }

    // The group whose full images are compared; the sheet is open while it is set.
    const std::optional<PreviewGroup>& comparisonGroup() const { return comparisonGroup_; }
    void showComparison(const PreviewGroup& group);
    // Closes the sheet; closing it by any means forgets the group and resets the model's comparison.
    void closeComparison();
    ComparisonSheet* comparisonSheet() const { return sheet_; }

    // Refreshes at once instead of on the next turn of the event loop, an open group's member cards all
    // included (renders and tests).
    void refreshNow();
    // Called whenever the window is hidden or closed (the preview application cancels its scan then).
    void setOnDisappear(std::function<void()> handler) { onDisappear_ = std::move(handler); }

protected:
    void hideEvent(QHideEvent* event) override;
    // An open comparison sheet follows the window's size.
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();
    QWidget* buildSidebar();
    QWidget* buildMainColumn();
    void comparisonClosed();
    ComparisonSheet& sheet();

    std::shared_ptr<ReviewModel> model_;
    ReviewContext context_;
    bool canScan_;
    std::vector<std::string> preferredLanguages_;
    std::shared_ptr<const SystemFormatter> formatter_;
    QString sessionTitle_;
    std::optional<PreviewGroup> comparisonGroup_;
    std::function<void()> onDisappear_;
    // The group the last refresh showed, if any: opening another starts at the top of the page.
    std::optional<std::string> shownGroup_;
    // The screen the last refresh showed, and where the results list stood when a group was opened from it:
    // another screen starts at its top, except the list reached back from a group, which returns to where
    // it stood (once it is laid out long enough again, unless the user scrolled first).
    std::optional<ReviewRoute::Kind> shownRoute_;
    int listPosition_ = 0;
    std::optional<int> pendingListPosition_;

    NavigationButton* navScan_ = nullptr;
    NavigationButton* navResults_ = nullptr;
    QLabel* statusLine_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QLabel* caption_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    NoticeLabel* savedNotice_ = nullptr;
    NoticeLabel* recoveryNotice_ = nullptr;
    QLabel* bindingNotice_ = nullptr;
    QPushButton* validateFixture_ = nullptr;
    RecoveryCard* recoveryCard_ = nullptr;
    QToolButton* settingsToggle_ = nullptr;
    SettingsPanel* settingsPanel_ = nullptr;
    ScopePanel* scopePanel_ = nullptr;
    ScanScreen* scanScreen_ = nullptr;
    ResultsOverview* resultsScreen_ = nullptr;
    GroupDetail* groupScreen_ = nullptr;
    ComparisonSheet* sheet_ = nullptr;
    // The album picker's own changes (a typed name, an album list loading) refresh only the destination
    // controls, which follow the picker themselves.
    std::unique_ptr<ModelBridge> bridge_;
};

}  // namespace lumasift::screens
