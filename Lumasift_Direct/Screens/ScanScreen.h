#pragma once
// The scan screen (what the window shows on the scan route) and the saved synthetic progress card (a card
// of the window's content column that offers to resume an unfinished synthetic scan). Both keep no review
// state: each refresh reads the model and writes only what changed; their buttons call the model. The scan
// screen remembers only why its last start was refused, to show that reason beside the start button.
//
// Thread rules: main thread only.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QWidget>

#include "Lumasift_Direct/Screens/ReviewContext.h"
#include "Lumasift_Direct/Screens/Widgets.h"

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace lumasift {
class ReviewModel;
class SystemFormatter;
}  // namespace lumasift

namespace lumasift::screens {

class ScanScreen final : public QWidget {
public:
    ScanScreen(std::shared_ptr<ReviewModel> model, ReviewContext context, bool canScan, QWidget* parent = nullptr);
    void refresh(const Localizer& tr);

private:
    void startScan();

    std::shared_ptr<ReviewModel> model_;
    ReviewContext context_;
    bool canScan_;
    // Why the last start from this screen was refused, while the model still says so.
    std::optional<std::string> refusalReason_;
    // A start this screen asked for waits for the open review session to close; its refusal shows here.
    bool awaitingSessionClose_ = false;
    QLabel* title_;
    QLabel* subtitle_;
    QLabel* scenarioHeading_ = nullptr;
    QComboBox* scenarioPicker_ = nullptr;
    QLabel* skipText_ = nullptr;
    QPushButton* start_;
    QPushButton* cancel_;
    QLabel* refusal_;
    QProgressBar* progress_;
    SymbolView* statusSymbol_;
    QLabel* status_;
    QLabel* permission_ = nullptr;
    QLabel* ruleTitle_;
    QLabel* ruleText_;
};

class RecoveryCard final : public PanelCard {
public:
    RecoveryCard(std::shared_ptr<ReviewModel> model, bool canScan, std::shared_ptr<const SystemFormatter> formatter,
                 QWidget* parent = nullptr);
    // Only while the model holds an unfinished checkpoint.
    void refresh(const Localizer& tr);

private:
    std::shared_ptr<ReviewModel> model_;
    bool canScan_;
    std::shared_ptr<const SystemFormatter> formatter_;
    QLabel* heading_;
    QLabel* counts_;
    QProgressBar* progress_;
    QLabel* stage_;
    QLabel* warning_;
    QPushButton* resume_;
    QLabel* supersedes_;
};

}  // namespace lumasift::screens
