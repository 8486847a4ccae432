#pragma once
// The application screen tests' ground: the offscreen application of the screen tests, the Qt main
// executor, an access model over a fake authorizer whose session closure makes fixture sessions (failing
// as often as the test asks) and which is waited for while a composed session restores, and the lifecycle
// delegate the windows report to. Every session made is shut down when the test ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Lumasift_Direct/App/AccessModel.h"
#include "Lumasift_Direct/App/ApplicationLifecycle.h"
#include "Lumasift_Direct/App/CustomerReviewSession.h"
#include "Lumasift_Direct/App/LibraryDataFolder.h"
#include "tests/app_entry/AppEntryFixture.h"
#include "tests/screens/ScreensFixture.h"

namespace lumasift::testing {

class AppScreensTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (const auto& session : sessions_) {
            concurrency::MainTask<void> shutdown = session->shutdown();
            EXPECT_TRUE(waitFor([&] { return shutdown.done(); }));
        }
        sessions_.clear();
        model_.reset();
    }

    concurrency::TaskContext context() { return concurrency::TaskContext(executor_); }

    std::shared_ptr<CustomerReviewSession> makeSession(std::function<void()> drained = {}) {
        auto session = makeFixtureSession(context(), folder_.path() / ("session-" + std::to_string(sessions_.size())),
                                          std::move(drained));
        sessions_.push_back(session);
        return session;
    }

    void startModel(PhotosAccessStatus status) {
        authorizer_->current = status;
        startModel(authorizer_);
    }
    void startModel(std::shared_ptr<PhotosAuthorizing> authorizer) {
        model_ = CustomerPhotosAccessModel::create(context(), std::move(authorizer), [this] {
            if (failures_ > 0) {
                --failures_;
                if (unwritableFolder_) throw AppDataFolderError(*unwritableFolder_);
                if (recordFailure_) throw *recordFailure_;
                throw std::runtime_error("the runtime cache was refused");
            }
            return makeSession();
        });
        settle();
    }

    // Runs the event loop until a composed session's review has restored and the model is past `preparing`.
    void settle() {
        EXPECT_TRUE(waitFor([this] { return model_->phase() != CustomerPhotosAccessModel::Phase::preparing; }));
    }

    QApplication& app_ = offscreenApplication();
    screens::QtMainExecutor executor_;
    TempFolder folder_;
    std::shared_ptr<FakeAuthorizer> authorizer_ = std::make_shared<FakeAuthorizer>();
    std::shared_ptr<CustomerPhotosAccessModel> model_;
    int failures_ = 0;
    // Set: the failures are of the app's data folder, this one.
    std::optional<std::filesystem::path> unwritableFolder_;
    // Set: the failures are of the library's data-folder record, this one.
    std::optional<LibraryRecordFailure> recordFailure_;
    CustomerLifecycleDelegate lifecycle_{context()};
    std::vector<std::shared_ptr<CustomerReviewSession>> sessions_;
};

}  // namespace lumasift::testing
