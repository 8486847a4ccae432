/*
 * Ties one lazily made review model to its window and its shutdown. The window and the shutdown
 * share that model, and the stores behind it are set up on the first call to model(). A shutdown
 * before that call has nothing to drain and reports done at once.
 */
#include "Lumasift_Direct/ReviewPreview/ReviewApp.h"

#include <QString>

#include <utility>

#include "Lumasift_Direct/Fixture/FixtureScanClient.h"
#include "Lumasift_Direct/Screens/ReviewView.h"
#include "Lumasift_Direct/Screens/WindowApplication.h"
#include "platform/core/Paths.h"
#include "StoreCore/Decisions/TrialDecisionStore.h"
#include "StoreCore/ReviewModel/ReviewModel.h"
#include "StoreCore/SavedReview/ReviewResultStore.h"

namespace lumasift::screens {

using concurrency::TaskContext;

ReviewApp::ReviewApp(TaskContext context, std::shared_ptr<PreviewScanClient> client)
    : context_(context), client_(std::move(client)) {}

ReviewApp::~ReviewApp() = default;

std::filesystem::path ReviewApp::fixtureFolder() {
    return paths::applicationSupport() / FixtureScanClient::kFixturesFolder / "SavedReview";
}

const std::shared_ptr<ReviewModel>& ReviewApp::model() {
    if (model_) return model_;
    if (!client_) client_ = std::make_shared<FixtureScanClient>();
    const std::filesystem::path folder = fixtureFolder();
    auto store = std::make_shared<ReviewResultStore>(folder, ReviewScope::synthetic);
    auto decisions =
        std::make_shared<TrialDecisionStore>(folder.parent_path() / "DecisionPolicy-v1", ReviewScope::synthetic);
    model_ = ReviewModel::create(context_, client_, std::move(store), ReviewScope::synthetic, std::move(decisions));
    return model_;
}

std::unique_ptr<ReviewView> ReviewApp::makeWindow() {
    auto window = std::make_unique<ReviewView>(model(), ReviewContext::fixtures, true);
    window->setWindowTitle(QString::fromUtf8(kWindowTitle));
    // Read after model() above has filled model_. The weak pointer keeps the window's callback
    // from prolonging the model's life, and a callback that outlives the model does nothing.
    std::weak_ptr<ReviewModel> weak = model_;
    window->setOnDisappear([weak] {
        if (auto model = weak.lock()) model->cancelScan();
    });
    return window;
}

void ReviewApp::shutDown(std::function<void()> done) {
    // The done callback of such a second request is dropped, not queued.
    if (shutdown_) return;  // a second request while one is pending does nothing new
    if (!model_) {
        if (done) done();
        return;
    }
    shutdown_ = shutDownModel(context_, model_, std::move(done));
}

}  // namespace lumasift::screens
