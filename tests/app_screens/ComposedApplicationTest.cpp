// The composed application offscreen, as a person runs it: start on a sample library whose access was
// granted earlier, a scan from the window that ends with exact and similar groups, a decision, a quit that
// drains the session and removes the runtime cache, and a restart that restores the saved review and its
// decision read-only without a rescan.
#include <gtest/gtest.h>

#include <QPushButton>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Lumasift_Direct/App/Application.h"
#include "Lumasift_Direct/App/LiveSessionComposition.h"
#include "Lumasift_Direct/Screens/ReviewView.h"
#include "platform/photos/LibraryEditor.h"
#include "platform/photos/PhotoLibrary.h"
#include "StoreCore/ReviewModel/ReviewModel.h"
#include "tests/app_screens/AppScreensFixture.h"

namespace lumasift {
namespace {

namespace fs = std::filesystem;
using testing::waitFor;

class RoomyDisk final : public LibraryDiskInspector {
public:
    LibraryDiskState inspect(const fs::path&) const override { return {1LL << 40, 0}; }
};

// A watchdog on the main thread: its own thread posts a beat to the main executor every 50 ms, and when no
// beat has run for 30 seconds the main thread is stuck (a lock, a wait for a worker): the run ends at once
// with the step it was in, since a stuck main thread would never let the test fail on its own. The bound is
// far above any step's own work on a busy machine with sanitizers; a deadlock never ends.
class MainThreadWatchdog {
public:
    explicit MainThreadWatchdog(concurrency::MainExecutor& main) : main_(main), thread_([this] { watch(); }) {}
    ~MainThreadWatchdog() {
        {
            std::lock_guard lock(state_->mutex);
            state_->stopped = true;
        }
        state_->wake.notify_all();
        thread_.join();
    }
    void step(const char* name) { state_->step = name; }

private:
    using Clock = std::chrono::steady_clock;
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        bool stopped = false;
        std::atomic<Clock::rep> lastBeat{Clock::now().time_since_epoch().count()};
        std::atomic<const char*> step{"start"};
    };
    void watch() {
        std::unique_lock lock(state_->mutex);
        while (!state_->wake.wait_for(lock, std::chrono::milliseconds(50), [&] { return state_->stopped; })) {
            // The beat holds the state, not the watchdog: it may run after the watchdog has gone.
            main_.post([state = state_] { state->lastBeat = Clock::now().time_since_epoch().count(); });
            const Clock::duration silent = Clock::now().time_since_epoch() - Clock::duration(state_->lastBeat.load());
            if (silent > std::chrono::seconds(30)) {
                std::fprintf(stderr, "FAILED: the main thread did not answer for 30 s during the step \"%s\"\n",
                             state_->step.load());
                std::fflush(stderr);
                std::_Exit(1);
            }
        }
    }
    concurrency::MainExecutor& main_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::thread thread_;
};

class ComposedApplicationTest : public testing::AppScreensTest {
protected:
    void SetUp() override {
        // The scan runs the engine of the build's bundle.
        const char* binary = std::getenv("LUMASIFT_BINARY_DIR");
        if (!binary || !*binary) {
            GTEST_FAIL() << "LUMASIFT_BINARY_DIR is not set: run this test through ctest, or set it to the build "
                            "folder that holds Lumasift.app";
        }
        bundle_ = fs::path(binary) / "Lumasift.app";
        ::setenv("LUMASIFT_APP_SUPPORT", (folder_.path() / "Support").c_str(), 1);
        fs::create_directories(folder_.path() / "Support");
        photos::makeSampleLibrary(libraryFolder());
        photos::LibraryEditor::open(libraryFolder()).setAuthorization(photos::AuthorizationStatus::authorized);
    }
    void TearDown() override {
        window_.reset();
        app_.reset();
        testing::AppScreensTest::TearDown();
        ::unsetenv("LUMASIFT_APP_SUPPORT");
    }

    fs::path libraryFolder() const { return folder_.path() / "Library"; }
    fs::path runtimeParent() const { return folder_.path() / "Support" / "LumasiftStoreProbe"; }
    std::vector<fs::path> runtimeFolders() const {
        std::vector<fs::path> found;
        if (!fs::exists(runtimeParent())) return found;
        for (const auto& entry : fs::directory_iterator(runtimeParent())) found.push_back(entry.path());
        return found;
    }

    // Starts the application as main does, over the test's library, engine and disk.
    screens::CustomerReviewWindow& start() {
        app_ = std::make_unique<screens::CustomerReviewApp>(context(), [this](const fs::path& dataRoot) {
            LiveSessionOptions options;
            options.main = std::shared_ptr<concurrency::MainExecutor>(std::shared_ptr<void>(), &executor_);
            options.library = photos::PhotoLibrary::open(libraryFolder());
            options.engineHost.bundle = bundle_;
            options.scripted = std::nullopt;
            options.diskInspector = std::make_shared<RoomyDisk>();
            return CustomerReviewComposition::makeEntry(dataRoot, std::move(options));
        });
        // As the window would, wait for a composed session's review to restore.
        if (const auto* gate = std::get_if<std::shared_ptr<CustomerPhotosAccessModel>>(&app_->entry())) {
            EXPECT_TRUE(waitFor([&] { return (*gate)->phase() != CustomerPhotosAccessModel::Phase::preparing; }));
        }
        screens::AccessScreenOptions options;
        options.preferredLanguages = std::vector<std::string>{"en-US"};
        window_ = app_->makeWindow(options, [this] { ++terminations_; });
        window_->resize(1200, 780);
        window_->show();
        return *window_;
    }

    // Closes the window and waits until the application may end.
    void quit(screens::CustomerReviewWindow& window) {
        const int before = terminations_;
        window.close();
        ASSERT_TRUE(waitFor([&] { return terminations_ > before; }, 120000));
    }

    std::unique_ptr<screens::CustomerReviewApp> app_;
    std::unique_ptr<screens::CustomerReviewWindow> window_;
    int terminations_ = 0;
    fs::path bundle_;
};

TEST_F(ComposedApplicationTest, StartScanDecideQuitAndRestart) {
    std::string group;
    std::size_t exactGroups = 0;
    std::size_t similarGroups = 0;
    {
        screens::CustomerReviewWindow& window = start();
        screens::CustomerSessionView* view = window.gate()->sessionView();
        ASSERT_NE(view, nullptr) << "access was granted earlier: the window opens on the review screen";
        EXPECT_EQ(runtimeFolders().size(), 1u);
        EXPECT_EQ(view->review()->context(), screens::ReviewContext::photosLibrary);
        const std::shared_ptr<ReviewModel> review = view->session()->review();

        auto* scan = view->findChild<QPushButton*>("start-scan");
        ASSERT_NE(scan, nullptr);
        view->review()->refreshNow();
        ASSERT_TRUE(scan->isEnabled());
        scan->click();
        ASSERT_TRUE(waitFor([&] { return review->phase().kind() != ReviewPhase::Kind::scanning; }, 600000));
        ASSERT_EQ(review->phase(), ReviewPhase::ready());
        ASSERT_TRUE(review->report());
        ASSERT_FALSE(review->report()->exactResourceGroups.empty());
        EXPECT_TRUE(review->report()->similarGroups && !review->report()->similarGroups->empty());
        // Decisions bind to the saved result: wait until it is saved (or says why not).
        ASSERT_TRUE(waitFor(
            [&] {
                return !review->resultPreparationInProgress() && (review->savedSnapshot() || review->persistenceNotice());
            },
            120000));
        ASSERT_TRUE(review->savedSnapshot()) << review->persistenceNotice().value_or("");

        exactGroups = review->report()->exactResourceGroups.size();
        similarGroups = review->report()->similarGroups->size();
        group = review->report()->exactResourceGroups.front().sha256;
        review->setDecisionDraft(LocalReviewDecision::reviewLater, group);
        ASSERT_TRUE(review->saveDecision(group));
        ASSERT_TRUE(waitFor([&] { return !review->decisionSaveInProgress(); }, 60000));
        ASSERT_EQ(review->savedDecisions().count(group), 1u) << review->decisionMessage().value_or("");

        quit(window);
        EXPECT_FALSE(window.isVisible());
        EXPECT_EQ(view->session()->shutdownState(), CustomerReviewSession::ShutdownState::complete);
        EXPECT_TRUE(runtimeFolders().empty()) << "the drain removed the runtime cache";
        const fs::path photosRoot = folder_.path() / "Support" / "Lumasift" / "PhotosLibrary-v1";
        EXPECT_TRUE(fs::is_regular_file(photosRoot / "Results" / "saved-review-v1.json"));
        EXPECT_TRUE(fs::is_regular_file(photosRoot / "Trial" / "decision-trial-v1.json"));
        window_.reset();
        app_.reset();
    }

    screens::CustomerReviewWindow& window = start();
    screens::CustomerSessionView* view = window.gate()->sessionView();
    ASSERT_NE(view, nullptr);
    const std::shared_ptr<ReviewModel> review = view->session()->review();
    ASSERT_TRUE(waitFor([&] { return !review->restoring(); }));
    EXPECT_TRUE(review->restoredResult()) << "the saved review is back without a rescan";
    EXPECT_NE(review->phase().kind(), ReviewPhase::Kind::scanning);
    ASSERT_TRUE(review->report());
    EXPECT_EQ(review->report()->exactResourceGroups.size(), exactGroups);
    ASSERT_TRUE(review->report()->similarGroups);
    EXPECT_EQ(review->report()->similarGroups->size(), similarGroups);
    // The decision comes back on the same group, under the restored review's own group name.
    const std::string restored = review->report()->exactResourceGroups.front().sha256;
    EXPECT_EQ(review->savedDecisions(),
              (std::map<std::string, LocalReviewDecision>{{restored, LocalReviewDecision::reviewLater}}));
    review->setDecisionDraft(LocalReviewDecision::keepBoth, restored);
    EXPECT_FALSE(review->canSaveDecision(restored)) << "a restored review is read-only";
    quit(window);
}

// The window over a live library (the library layer, the real catalog and engine), driven through a
// decision, a member selection and the preparation of a review album while the screens refresh as they
// do, under a watchdog that fails the run naming the step in which the main thread stopped answering.
TEST_F(ComposedApplicationTest, DecideSelectAndPrepareNeverStopTheMainThread) {
    screens::CustomerReviewWindow& window = start();
    MainThreadWatchdog watchdog(executor_);
    screens::CustomerSessionView* view = window.gate()->sessionView();
    ASSERT_NE(view, nullptr);
    const std::shared_ptr<ReviewModel> review = view->session()->review();
    auto refreshing = [&](auto pred) {
        return waitFor(
            [&] {
                view->review()->refreshNow();
                return pred();
            },
            120000);
    };

    watchdog.step("scan");
    auto* scan = view->findChild<QPushButton*>("start-scan");
    ASSERT_NE(scan, nullptr);
    view->review()->refreshNow();
    scan->click();
    ASSERT_TRUE(waitFor([&] { return review->phase().kind() != ReviewPhase::Kind::scanning; }, 600000));
    ASSERT_TRUE(waitFor(
        [&] { return !review->resultPreparationInProgress() && (review->savedSnapshot() || review->persistenceNotice()); },
        120000));
    ASSERT_TRUE(review->savedSnapshot()) << review->persistenceNotice().value_or("");
    const PreviewGroup group = review->report()->exactResourceGroups.front();
    ASSERT_GE(group.members.size(), 2u);

    watchdog.step("open group");
    review->navigate(ReviewRoute::group(group.id()));
    ASSERT_TRUE(refreshing([&] { return review->groupStoreViewCurrent(group.id()); }));

    watchdog.step("decide");
    review->setDecisionDraft(LocalReviewDecision::reviewLater, group.id());
    ASSERT_TRUE(review->saveDecision(group.id()));
    ASSERT_TRUE(refreshing([&] { return !review->decisionSaveInProgress(); }));
    ASSERT_EQ(review->savedDecisions().count(group.id()), 1u) << review->decisionMessage().value_or("");
    ASSERT_TRUE(refreshing([&] { return review->decisionHistory(group.id()).size() == 1; }));

    watchdog.step("select");
    const std::optional<std::string> keeper = review->protectionAdvice(group).suggestedKeeper;
    const std::string sent = group.members[0].id() == keeper ? group.members[1].id() : group.members[0].id();
    review->setAlbumMember(sent, true, group.id());
    ASSERT_TRUE(review->saveAlbumSelection(group.id())) << review->albumGateMessage().value_or("");
    ASSERT_TRUE(refreshing([&] { return !review->decisionSaveInProgress(); }));
    ASSERT_TRUE(refreshing([&] { return review->selectionHistory(group.id()).size() == 1; }))
        << review->albumGateMessage().value_or("");

    watchdog.step("prepare");
    ASSERT_TRUE(review->albumPicker());
    ASSERT_TRUE(refreshing([&] { return review->albumPicker()->isReady(); }));
    review->albumPicker()->setNewTitle("Lumasift watched review");
    ASSERT_TRUE(refreshing([&] { return review->canPrepareAlbum(group.id()); }));
    ASSERT_TRUE(review->prepareAlbum(group.id()));
    ASSERT_TRUE(refreshing([&] { return !review->albumPlanningInProgress(); }));
    EXPECT_EQ(review->albumActionState(), AlbumActionState::of(AlbumActionState::Kind::prepared))
        << review->albumGateMessage().value_or("");

    watchdog.step("quit");
    quit(window);
}

}  // namespace
}  // namespace lumasift
