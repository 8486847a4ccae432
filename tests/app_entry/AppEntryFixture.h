#pragma once
// The application entry tests' ground: a hand-drained main executor, a scan client that never scans, and
// customer review sessions in a temporary folder whose clean-up hook the test chooses, and an updater
// whose flag the test flips.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "Lumasift_Direct/App/AccessModel.h"
#include "Lumasift_Direct/App/CustomerReviewSession.h"
#include "Lumasift_Direct/App/SoftwareUpdate.h"
#include "platform/concurrency/MainExecutor.h"
#include "tests/support/TempFolder.h"

namespace lumasift::testing {

// An updater whose flag the test flips from any thread.
class FlagUpdaterController final : public UpdaterController {
public:
    void startUpdater() override { ++starts; }
    void checkForUpdates() override { ++checks; }
    bool canCheckForUpdates() const override { return flag; }
    void observeCanCheck(CanCheckObserver observer) override {
        observer_ = std::move(observer);
        observer_(flag);
    }
    void set(bool value) {
        flag = value;
        observer_(value);
    }

    std::atomic<int> starts{0};
    std::atomic<int> checks{0};
    std::atomic<bool> flag{false};

private:
    CanCheckObserver observer_;
};

// A scan holds (on its worker) until it is cancelled, so a session with a running scan drains only
// after its worker has seen the cancellation.
class HoldingScanClient final : public PreviewScanClient {
public:
    PreviewReport scan(FixtureScenario, const Progress&, concurrency::CancellationToken cancel) override {
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        woken.wait(lock, cancel, [] { return false; });
        throw CancellationError();
    }
    ScanCoverage coverage(const PreviewReport& report, FixtureScenario) const override {
        return ScanCoverage::fromReport(report);
    }
    std::shared_ptr<NativeReviewCatalog> catalog() const override { return nullptr; }
};

// The status the test sets; a request is answered on the next turn of the main loop with `answer`.
class FakeAuthorizer final : public PhotosAuthorizing {
public:
    PhotosAccessStatus status() override { return current; }
    concurrency::MainTask<PhotosAccessStatus> requestAccess(concurrency::TaskContext context) override {
        ++requests;
        return answerLater(context, this);
    }

    std::filesystem::path libraryFolder() override { return folder; }
    std::vector<std::filesystem::path> unwritableLibraryFiles() override { return {}; }

    PhotosAccessStatus current = PhotosAccessStatus::notDetermined;
    PhotosAccessStatus answer = PhotosAccessStatus::authorized;
    std::filesystem::path folder = "/home/user/Pictures/Lumasift Photos Library";
    int requests = 0;

private:
    static concurrency::MainTask<PhotosAccessStatus> answerLater(concurrency::TaskContext, FakeAuthorizer* self) {
        co_await concurrency::yieldNow();
        self->current = self->answer;
        co_return self->answer;
    }
};

// A fixture-mode session in root whose drained hook runs `drained` (a throw there is a failed clean-up).
inline std::shared_ptr<CustomerReviewSession> makeFixtureSession(concurrency::TaskContext context,
                                                                 const std::filesystem::path& root,
                                                                 std::function<void()> drained = {}) {
    auto dependencies = CustomerReviewDependencies::make(
        CustomerReviewDataMode::fixtureTest, root, std::make_shared<HoldingScanClient>(), {}, std::nullopt, nullptr, [] {},
        std::move(drained));
    return CustomerReviewSession::create(context, std::move(dependencies));
}

class AppEntryTest : public ::testing::Test {
protected:
    std::shared_ptr<CustomerReviewSession> makeSession(std::function<void()> drained = {}) {
        return makeFixtureSession(context(), folder_.path() / ("session-" + std::to_string(++made_)), std::move(drained));
    }

    concurrency::TaskContext context() { return concurrency::TaskContext(main_); }

    // Lets every session made here finish its shutdown before the executor goes.
    void drainSession(const std::shared_ptr<CustomerReviewSession>& session) {
        concurrency::MainTask<void> shutdown = session->shutdown();
        ASSERT_TRUE(main_.runUntil([&] { return shutdown.done(); }));
    }

    concurrency::ManualMainExecutor main_;
    TempFolder folder_;
    int made_ = 0;
};

}  // namespace lumasift::testing
