#pragma once
// The bounded Photos test application: one window, "Lumasift · Local Photos Test", over a review model
// whose scan client is a BoundedPhotosClient and whose stores live in the bounded test folder: the saved
// review in "ReviewState" and the decisions in "DecisionPolicy-v1" beside it. A scan started on the review
// screen is the bounded test run. Nothing in the shipped program starts this application.
//
// Ownership: the application owns its client from the start and its one model, made on first use.
// Thread rules: main thread only; the executor given must be the Qt main executor (or a test's).
#include <filesystem>
#include <functional>
#include <memory>

#include "Lumasift_Direct/Bounded/BoundedPhotosClient.h"
#include "Lumasift_Direct/Screens/ReviewView.h"
#include "platform/concurrency/MainTask.h"

namespace lumasift {
class ReviewModel;
}

namespace lumasift::screens {

class BoundedPhotosView;

class BoundedPhotosApp {
public:
    static constexpr char kWindowTitle[] = "Lumasift · Local Photos Test";
    static constexpr char kStateFolderName[] = "ReviewState";
    static constexpr char kDecisionFolderName[] = "DecisionPolicy-v1";

    // Creates the client at once (its main executor is options.main); creates no folder or file.
    BoundedPhotosApp(concurrency::TaskContext context, BoundedPhotosOptions options);
    ~BoundedPhotosApp();

    // The review model over the client: the saved review store on stateFolder and the decision store in
    // "DecisionPolicy-v1" beside it, both of the bounded scope; no native action context, no album provider.
    static std::shared_ptr<ReviewModel> makeModel(concurrency::TaskContext context,
                                                  std::shared_ptr<BoundedPhotosClient> client,
                                                  const std::filesystem::path& stateFolder);

    const std::shared_ptr<BoundedPhotosClient>& client() const { return client_; }
    // The client's test folder, then "ReviewState".
    std::filesystem::path stateFolder() const;
    // Made on the first call.
    const std::shared_ptr<ReviewModel>& model();
    // The window: its title, the view over the client and the model; hiding it cancels a running scan.
    std::unique_ptr<BoundedPhotosView> makeWindow(ReviewView::Options options = {});
    // Cancels the scan, shuts the model down and calls done once every task of the model has ended.
    void shutDown(std::function<void()> done);

private:
    concurrency::TaskContext context_;
    std::shared_ptr<BoundedPhotosClient> client_;
    std::shared_ptr<ReviewModel> model_;
    concurrency::TaskHandle shutdown_;
};

}  // namespace lumasift::screens
