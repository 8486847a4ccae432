#pragma once
// The bounded Photos test window's content. Until Photos may be read and while the model holds no report
// it shows the permission card, which can only ask for access or refresh the status; otherwise the review
// screen in the bounded context, scanning allowed exactly when Photos may be read, with one line of counts
// beneath it. A review restored from the saved store therefore stays visible after access is withdrawn.
// The card's texts and the counts line are English and pass through no localization; neither button
// starts a scan.
//
// Thread rules: main thread only. The view follows the client's and the model's announcements and holds
// no state of its own beyond the widgets it shows.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QWidget>

#include "Lumasift_Direct/Bounded/BoundedPhotosClient.h"
#include "Lumasift_Direct/Screens/ModelBridge.h"
#include "Lumasift_Direct/Screens/ReviewView.h"

class QLabel;
class QPushButton;

namespace lumasift {
class ReviewModel;
}

namespace lumasift::screens {

class BoundedPhotosView final : public QWidget {
public:
    static constexpr char kTitle[] = "Lumasift · Local Photos Test";
    static constexpr char kExplanation[] =
        "This separate test app needs Photos access before it can read the approved selection of at most 100 "
        "assets. No assets have been enumerated by this view.";
    static constexpr char kAllowButton[] = "Allow this test app to read Photos";
    static constexpr char kButtonNote[] =
        "The button requests permission only. It does not start a scan. If Apple Account sign-in appears, cancel "
        "it and stop this test.";
    static constexpr char kRefreshButton[] = "Refresh permission status";
    static constexpr char kFootnote[] = "The original Photos probe and fixture app are separate and preserved.";

    // options go to the review screen (languages, formatter).
    BoundedPhotosView(std::shared_ptr<BoundedPhotosClient> client, std::shared_ptr<ReviewModel> model,
                      ReviewView::Options options = {}, QWidget* parent = nullptr);
    ~BoundedPhotosView() override;

    // The counts line for a summary: "Locked selection: n · Local originals: m · ...", or nothing unless
    // both counts are integers.
    static std::optional<QString> countsLine(const BoundedSummary& summary);

    // Applies the client's and the model's state at once (renders and tests).
    void refreshNow();
    // Called when the window is hidden or closed (the application cancels a running scan then).
    void setOnDisappear(std::function<void()> handler) { onDisappear_ = std::move(handler); }

    // What is shown: the card (none while the review layout is shown) or the review screen.
    QWidget* permissionCard() const { return card_; }
    ReviewView* reviewView() const { return review_; }
    QLabel* countsLabel() const { return counts_; }

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void refresh();
    void showCard();
    void showReview(bool canScan);
    void clearContent();

    std::shared_ptr<BoundedPhotosClient> client_;
    std::shared_ptr<ReviewModel> model_;
    ReviewView::Options options_;
    ModelBridge bridge_;
    std::function<void()> onDisappear_;

    QWidget* content_ = nullptr;
    QWidget* card_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* notice_ = nullptr;
    QPushButton* allow_ = nullptr;
    ReviewView* review_ = nullptr;
    QLabel* counts_ = nullptr;
};

}  // namespace lumasift::screens
