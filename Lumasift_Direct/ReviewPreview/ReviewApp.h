#pragma once
// The preview application: one review window, "Lumasift · Review Preview", over a review model that scans
// fixture scenarios. It never reads a photo library. The model keeps its saved review and decisions in
// Application Support, below "LumasiftReviewFixtures".
//
// Ownership: the application owns its one model, made on first use, and the window it opens.
// Thread rules: main thread only; the executor given must be the Qt main executor (or a test's).
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/concurrency/MainTask.h"
#include "StoreCore/SavedReview/PreviewScanClient.h"

namespace lumasift {
class ReviewModel;
}

namespace lumasift::screens {

class ReviewView;

class ReviewApp {
public:
    static constexpr char kWindowTitle[] = "Lumasift · Review Preview";

    // client: the scan client; none means a FixtureScanClient with its defaults.
    explicit ReviewApp(concurrency::TaskContext context, std::shared_ptr<PreviewScanClient> client = nullptr);
    ~ReviewApp();

    // Application Support, then "LumasiftReviewFixtures/SavedReview".
    static std::filesystem::path fixtureFolder();

    // Made on the first call: the saved review store in the fixture folder and the decision store in
    // "DecisionPolicy-v1" beside it, both of the synthetic scope.
    const std::shared_ptr<ReviewModel>& model();
    // The window over the model (fixtures, scanning allowed); hiding it cancels a running scan.
    std::unique_ptr<ReviewView> makeWindow();
    // Cancels the scan, shuts the model down and calls done once every task of the model has ended.
    void shutDown(std::function<void()> done);

private:
    concurrency::TaskContext context_;
    std::shared_ptr<PreviewScanClient> client_;
    std::shared_ptr<ReviewModel> model_;
    concurrency::TaskHandle shutdown_;
};

}  // namespace lumasift::screens
