/*
 * Ties one photo client to one review model and the window that shows it. The client is made at
 * construction, the model on first use, and both are shared with the window. Closing down goes
 * through the model, so it has work to do only if a model was ever made.
 */
#include "Lumasift_Direct/BoundedApp/BoundedPhotosApp.h"

#include <QString>

#include <utility>

#include "Lumasift_Direct/BoundedApp/BoundedPhotosView.h"
#include "Lumasift_Direct/Screens/WindowApplication.h"
#include "StoreCore/Decisions/TrialDecisionStore.h"
#include "StoreCore/ReviewModel/ReviewModel.h"
#include "StoreCore/SavedReview/ReviewResultStore.h"

namespace lumasift::screens {

using concurrency::TaskContext;

BoundedPhotosApp::BoundedPhotosApp(TaskContext context, BoundedPhotosOptions options)
    : context_(context), client_(std::make_shared<BoundedPhotosClient>(std::move(options))) {}

BoundedPhotosApp::~BoundedPhotosApp() = default;

std::shared_ptr<ReviewModel> BoundedPhotosApp::makeModel(TaskContext context, std::shared_ptr<BoundedPhotosClient> client,
                                                         const std::filesystem::path& stateFolder) {
    // Decisions go into a folder beside the state folder, not inside it, so the path passed in
    // must have a parent that may hold both.
    auto store = std::make_shared<ReviewResultStore>(stateFolder, ReviewScope::boundedPhotos);
    auto decisions =
        std::make_shared<TrialDecisionStore>(stateFolder.parent_path() / kDecisionFolderName, ReviewScope::boundedPhotos);
    return ReviewModel::create(context, std::move(client), std::move(store), ReviewScope::boundedPhotos,
                               std::move(decisions));
}

std::filesystem::path BoundedPhotosApp::stateFolder() const { return client_->testDirectory() / kStateFolderName; }

const std::shared_ptr<ReviewModel>& BoundedPhotosApp::model() {
    if (!model_) model_ = makeModel(context_, client_, stateFolder());
    return model_;
}

std::unique_ptr<BoundedPhotosView> BoundedPhotosApp::makeWindow(ReviewView::Options options) {
    auto window = std::make_unique<BoundedPhotosView>(client_, model(), std::move(options));
    window->setWindowTitle(QString::fromUtf8(kWindowTitle));
    // model() in the call above has already filled model_. The weak pointer keeps the window's
    // callback from extending the model's life; once the model is gone, the callback does nothing.
    std::weak_ptr<ReviewModel> weak = model_;
    window->setOnDisappear([weak] {
        if (auto model = weak.lock()) model->cancelScan();
    });
    return window;
}

void BoundedPhotosApp::shutDown(std::function<void()> done) {
    // A repeated call returns here without running its own callback. Without a model nothing is
    // stored, so the callback runs at once and a later call starts afresh.
    if (shutdown_) return;
    if (!model_) {
        if (done) done();
        return;
    }
    shutdown_ = shutDownModel(context_, model_, std::move(done));
}

}  // namespace lumasift::screens
