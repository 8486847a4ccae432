#pragma once
// The full-image comparison sheet: two members of one group side by side, fitted or at one point per
// decoded pixel. The sheet only asks the review model to load the chosen pair and shows what the model's
// image comparison publishes (decoded off the main thread); it never changes a decision or the library.
// Its own state is the view state of one presentation: the two chosen member keys and the 100 % switch.
//
// Dismissing it by any means (Close, Escape, the window's close button) finishes the dialog; the review
// window then forgets the group and resets the comparison.
// Thread rules: main thread only. Its background work runs on the worker pool it is given, which outlives it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QDialog>
#include <QImage>

#include "Lumasift_Direct/Screens/ModelBridge.h"
#include "Lumasift_Direct/Screens/Widgets.h"
#include "StoreCore/Review/ComparisonImage.h"
#include "StoreCore/Review/PreviewReport.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QScrollArea;

namespace lumasift::concurrency {
class WorkerPool;
}

namespace lumasift {
class ReviewModel;
class SystemFormatter;
struct ComparisonImage;
struct NativePresentation;
}  // namespace lumasift

namespace lumasift::screens {

// "Item <position> · <caption>[ · Favorite][ · Edited][ · Albums: n]", localized as a whole; position from 1.
QString comparisonOptionLabel(const Localizer& tr, std::size_t position, const PreviewMember& member,
                              const std::map<std::string, NativePresentation>& presentations,
                              const SystemFormatter& formatter);

// One side of the comparison: the size caption above the image, fitted or at its decoded size in a
// scroller.
class ComparisonPane final : public QWidget {
public:
    explicit ComparisonPane(concurrency::WorkerPool& workers, QWidget* parent = nullptr);
    // Shows the image at `index` of the comparison's images, keeping them alive; the pixels are painted
    // where they are, never copied or converted whole on the main thread (two decoded images are tens of
    // megabytes), and the last hold of them is let go on a worker. A bitmap whose rows do not fit its bytes
    // shows nothing.
    void setImage(const std::shared_ptr<const std::vector<ComparisonImage>>& images, std::size_t index);
    void clear();
    void setActualPixels(bool actualPixels);

private:
    class Fitted;
    class Actual;
    concurrency::WorkerPool& workers_;
    QImage image_;
    QLabel* caption_;
    Fitted* fitted_;
    QScrollArea* scroller_;
    Actual* actual_;
};

class ComparisonSheet final : public QDialog {
public:
    // `workers` runs the sheet's background work (the review window gives the model's pool).
    ComparisonSheet(std::shared_ptr<ReviewModel> model, std::shared_ptr<const SystemFormatter> formatter,
                    concurrency::WorkerPool& workers, QWidget* parent = nullptr);
    ~ComparisonSheet() override;

    // Fits the hidden sheet to the window and makes its own window and the memory its pixels are painted
    // into: the first touch of that memory (a few megabytes, page by page) is done by a worker, not by the
    // first paint on the main thread. Once per sheet; a size change before it opens makes that memory anew.
    void prepareWindow(const QSize& window);
    // Ends that worker's part: waits while it is touching, and calls it off when no pool thread has begun it
    // (the first paint then touches the pages), so the main thread never waits behind the pool's queue.
    // Call before the sheet is touched again (resized, filled, opened).
    void awaitPreparedWindow();

    // Starts a presentation over the group: the first two visible members are chosen, at fit, and their
    // images are asked for. Call before opening the sheet.
    void present(const PreviewGroup& group);
    // Takes its preferred size, or the window's when the window is smaller, so the whole sheet stays on it.
    void fitTo(const QSize& window);
    // Writes what the model and the comparison hold now; also runs on every change of the comparison.
    void refresh(const Localizer& tr);

    const std::string& leftID() const { return leftID_; }
    const std::string& rightID() const { return rightID_; }
    bool actualPixels() const { return actualPixels_; }

private:
    void choose(QComboBox* picker, int index);
    void load();
    void refreshPicker(QComboBox* picker, const std::vector<std::pair<QString, QString>>& options,
                       const std::string& chosen);

    std::shared_ptr<ReviewModel> model_;
    std::shared_ptr<const SystemFormatter> formatter_;
    std::optional<PreviewGroup> group_;
    std::string leftID_;
    std::string rightID_;
    bool actualPixels_ = false;
    // The language of the last refresh, for the refreshes the comparison's changes bring.
    std::optional<Localizer> tr_;
    // The comparison whose images the panes hold.
    std::optional<std::uint64_t> shownGeneration_;
    bool windowPrepared_ = false;
    concurrency::WorkerPool& workers_;
    // The worker touching the window's pixels, and whether it was begun or called off (whoever sets it
    // first decides).
    std::future<void> touching_;
    std::shared_ptr<std::atomic<bool>> touchingClaimed_;

    QLabel* title_;
    QCheckBox* actualToggle_;
    QPushButton* close_;
    QLabel* leftTitle_;
    QComboBox* leftPicker_;
    QLabel* rightTitle_;
    QComboBox* rightPicker_;
    QWidget* loading_;
    QLabel* loadingText_;
    QLabel* unavailable_;
    QLabel* prompt_;
    QWidget* panes_;
    ComparisonPane* leftPane_;
    ComparisonPane* rightPane_;
    QLabel* note_;
    std::unique_ptr<ModelBridge> bridge_;
};

}  // namespace lumasift::screens
