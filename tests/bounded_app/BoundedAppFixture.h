#pragma once
// The bounded window's and headless runs' tests: an offscreen application, a library made with the photo
// library layer, and a bounded client whose run is scripted (a report of five assets with counts that
// add up, a failure, or a scan held until it is cancelled), so the review model's road is the real one
// without the engine.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "Lumasift_Direct/Bounded/BoundedPhotosClient.h"
#include "Lumasift_Direct/Screens/QtMainExecutor.h"
#include "platform/photos/LibraryEditor.h"
#include "tests/screens/ScreensFixture.h"
#include "tests/storecore_saved_review/SavedReviewFixture.h"
#include "tests/support/TempFolder.h"

namespace lumasift::testing {

// The counts a finished run of smallReport() publishes: five assets, six originals, nothing skipped.
inline BoundedSummary smallRunSummary() {
    return {{"completed", true},
            {"lockedSelectionCount", 5},
            {"assetsVisited", 5},
            {"localOriginalsRead", 6},
            {"verifiedOriginalBytes", 800},
            {"observedSelectedTypes", {{"images", 5}}},
            {"metadataUnknownCounts", {{"albums", 1}, {"title", 1}}},
            {"skipped", BoundedSummary::object()},
            {"resultIdentifiers", "selection-slot aliases only"}};
}

class BoundedAppTest : public ::testing::Test {
protected:
    BoundedAppTest() : editor_(photos::LibraryEditor::create(temp_ / "Library")) { offscreenApplication(); }

    enum class Run { report, failure, hold };

    BoundedPhotosOptions options(Run run = Run::report) {
        BoundedPhotosOptions options;
        options.library = photos::PhotoLibrary::open(temp_ / "Library");
        options.main = main_;
        options.testDirectory = testDirectory();
        options.host.bundle = temp_ / "Test.app";
        options.run = [run](BoundedPhotosClient& client, const PreviewScanClient::Progress& progress,
                            concurrency::CancellationToken cancel) -> PreviewReport {
            progress(0.5);
            if (run == Run::failure) fail(ReviewFailure::engineRejected);
            if (run == Run::hold) {
                std::mutex mutex;
                std::condition_variable_any woken;
                std::unique_lock lock(mutex);
                woken.wait(lock, cancel, [] { return false; });
                throw CancellationError();
            }
            client.publishSummary(smallRunSummary());
            return smallReport();
        };
        return options;
    }
    std::filesystem::path testDirectory() const { return temp_ / "Support" / "LumasiftStoreProbe" / "BoundedPhotoTest"; }

    TempFolder temp_;
    photos::LibraryEditor editor_;
    std::shared_ptr<screens::QtMainExecutor> main_ = std::make_shared<screens::QtMainExecutor>();
};

}  // namespace lumasift::testing
