// The customer review session: which pieces belong together, and a shutdown that begins once, waits for
// the review model's tasks, cleans up once and completes even when the clean-up fails.
#include <stdexcept>
#include <string>
#include <vector>

#include "Lumasift_Direct/App/CustomerReviewSession.h"
#include "platform/core/Identifiers.h"
#include "StoreCore/Cache/OwnedCacheDirectory.h"
#include "tests/storecore_album/WorkflowFixture.h"
#include "tests/storecore_reviewmodel/ReviewModelFixture.h"
#include "tests/support/FailureOf.h"

namespace lumasift::apptest {
namespace {

namespace fs = std::filesystem;
using concurrency::MainTask;
using concurrency::TaskContext;
using testing::failureOf;
using testing::FakeScanClient;
using State = CustomerReviewSession::ShutdownState;

// Checks the session's shutdown and the rules for its dependencies without a window, using a fake
// scan client and an executor the test runs by hand. Sessions made by the fixture carry two hooks,
// one run when the shutdown begins and one when the drain reaches the clean-up, and both count
// their calls. A test starts a shutdown, runs the executor until the task is done, and then
// compares the state with the counters. A running scan stays open until the test answers it, which
// makes the draining state observable.
class SessionTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Sessions a test left open are shut down here while the executor still exists, so their
        // tasks can finish on it.
        for (auto& session : sessions_) {
            if (!session->shutdownComplete()) runShutdown(session);
        }
    }

    std::shared_ptr<CustomerReviewSession> makeSession(CustomerReviewDependencies::Hook drained = nullptr) {
        auto dependencies = CustomerReviewDependencies::make(
            CustomerReviewDataMode::fixtureTest, folder_.path(), client_, nullptr, std::nullopt, nullptr,
            [this] {
                ++began_;
                // Reads the newest session, so the session must already be in sessions_ when its
                // shutdown begins, and an older one must be shut down before another is made if
                // this value matters.
                modelShutAtBegin_ = sessions_.back()->review()->isShutdown();
            },
            [this, drained] {
                // Counted before the test's own hook runs, so a hook that throws is still counted
                // as a clean-up attempt.
                ++drained_;
                if (drained) drained();
            });
        auto session = CustomerReviewSession::create(TaskContext(executor_), std::move(dependencies));
        sessions_.push_back(session);
        return session;
    }

    void runShutdown(const std::shared_ptr<CustomerReviewSession>& session) {
        // The task is held while the executor runs; nothing moves on the main thread unless the
        // test runs it.
        MainTask<void> done = session->shutdown();
        ASSERT_TRUE(executor_.runUntil([&] { return done.done(); }));
    }

    testing::TempFolder folder_;
    // Declared before sessions_, so it is destroyed after them.
    testing::WatchedExecutor executor_;
    std::shared_ptr<FakeScanClient> client_ = std::make_shared<FakeScanClient>();
    std::vector<std::shared_ptr<CustomerReviewSession>> sessions_;
    // Both counters add up over the sessions of one test; they are not reset between sessions.
    int began_ = 0;
    int drained_ = 0;
    bool modelShutAtBegin_ = false;
};

TEST_F(SessionTest, AnIdleSessionShutsDownOnceAndLaterRequestsChangeNothing) {
    auto session = makeSession();
    EXPECT_EQ(session->shutdownState(), State::active);
    EXPECT_EQ(session->review()->scope(), ReviewScope::synthetic);
    std::vector<State> announced;
    // Records the state as seen at the moment of the announcement, which also shows that the state
    // is changed before listeners are told.
    auto subscription = session->changed().subscribe([&] { announced.push_back(session->shutdownState()); });

    runShutdown(session);
    EXPECT_EQ(session->shutdownState(), State::complete);
    EXPECT_TRUE(session->shutdownComplete());
    EXPECT_FALSE(session->cleanupFailed());
    EXPECT_EQ(announced, (std::vector<State>{State::draining, State::complete}));
    // Kept to compare later: an equal handle means that no second shutdown task was created.
    const concurrency::TaskHandle task = session->shutdownTask();

    // A completed session: shutdown returns after the finished task, with nothing run again.
    session->beginShutdown();
    runShutdown(session);
    EXPECT_EQ(session->shutdownTask(), task);
    EXPECT_EQ(began_, 1);
    EXPECT_EQ(drained_, 1);
    // The scan client too is released once, however often shutdown is requested.
    EXPECT_EQ(client_->releases, 1);
    EXPECT_EQ(session->shutdownState(), State::complete);
}

TEST_F(SessionTest, ShutdownWaitsForTheRunningScanAndASecondRequestJoinsTheSameDrain) {
    auto session = makeSession();
    ASSERT_TRUE(session->review()->startScan());
    // Waits until the scan has reached the client, so the shutdown below really meets work in
    // progress.
    auto call = client_->waitForCall();

    session->beginShutdown();
    EXPECT_EQ(session->shutdownState(), State::draining);
    EXPECT_EQ(began_, 1);
    EXPECT_TRUE(modelShutAtBegin_);  // the model stopped its tasks before the live work was stopped
    const concurrency::TaskHandle task = session->shutdownTask();
    MainTask<void> first = session->shutdown();
    MainTask<void> second = session->shutdown();
    // Runs what is ready on the main thread. If the drain did not wait for the scan, it would
    // finish here and the checks below would fail.
    executor_.drain();
    // The scan still runs on its worker: the drain waits and the clean-up has not run.
    EXPECT_EQ(session->shutdownState(), State::draining);
    EXPECT_EQ(drained_, 0);
    EXPECT_FALSE(first.done());
    EXPECT_EQ(session->shutdownTask(), task);

    // The scan ends with no result and a cancellation error. Its worker can now stop, which lets
    // the drain go on to the clean-up.
    client_->answer(call, std::nullopt, std::make_exception_ptr(CancellationError()));
    // Both callers must be released by the one drain, not just the first.
    ASSERT_TRUE(executor_.runUntil([&] { return first.done() && second.done(); }));
    EXPECT_EQ(began_, 1);
    EXPECT_EQ(drained_, 1);
    EXPECT_EQ(session->shutdownState(), State::complete);
    EXPECT_TRUE(session->shutdownComplete());
}

TEST_F(SessionTest, AFailedCleanUpIsRecordedAndTheShutdownStillCompletes) {
    testing::TempFolder caches;
    struct Case {
        const char* name;
        bool externalWork;  // a real runtime cache, still marked as in use
        bool throws;        // a hook that fails on its own
        State expected;
    };
    // The three rows cover a close that succeeds, a close refused because of the mark, and a hook
    // that never reaches the close.
    for (const Case& c : {Case{"cache removed", false, false, State::complete},
                          Case{"cache still in use", true, false, State::cleanupFailed},
                          Case{"hook fails", false, true, State::cleanupFailed}}) {
        SCOPED_TRACE(c.name);
        // A new identifier gives each case its own folder, so one left behind by a failed case
        // cannot affect the next.
        auto cache = OwnedCacheDirectory::create(caches.path(), "Runtime-" + newUuid(), true);
        if (c.externalWork) cache->beginExternalWork();
        // The hook shares ownership of the cache, so the cache can still be asked for its folder
        // after the shutdown.
        auto session = makeSession([cache, throws = c.throws] {
            // Thrown before close(), so in this case the folder is left in place.
            if (throws) throw std::runtime_error("clean-up failed");
            cache->close();
        });
        runShutdown(session);
        EXPECT_EQ(session->shutdownState(), c.expected);
        EXPECT_TRUE(session->shutdownComplete());
        EXPECT_EQ(session->cleanupFailed(), c.expected == State::cleanupFailed);
        // The folder remains exactly when the clean-up failed: in the first case both flags are
        // false and it must be gone, in the other two one flag is true and it must still be there.
        EXPECT_EQ(fs::exists(cache->directory()), c.externalWork || c.throws);
    }
}

TEST_F(SessionTest, TheSessionsOwnCatalogIsPreferredToTheScanClients) {
    auto library = std::make_shared<catalogtest::FakeLibrary>();
    auto makeCatalog = [&] {
        return NativeReviewCatalog::make(std::make_shared<catalogtest::LiveProvider>(library),
                                         std::string(NativeReviewCatalog::kLiveLibraryContext), std::nullopt);
    };
    // The client has a catalog in both passes, so the second pass shows a real preference and not
    // merely a fallback.
    client_->nativeCatalog = makeCatalog();
    const std::shared_ptr<NativeReviewCatalog> own = makeCatalog();
    for (const bool withOwn : {false, true}) {
        SCOPED_TRACE(withOwn);
        CustomerReviewDependencies::MetadataCatalog closure;
        // Left null in the first pass, where the client's catalog must then be used.
        if (withOwn) closure = [own] { return own; };
        // Built directly because the fixture's makeSession() passes no catalog closure. The
        // separate roots "A" and "B" keep the two passes from sharing stored results.
        auto session = CustomerReviewSession::create(
            TaskContext(executor_),
            CustomerReviewDependencies::make(CustomerReviewDataMode::fixtureTest, folder_.path() / (withOwn ? "B" : "A"),
                                             client_, closure, std::nullopt, nullptr, nullptr, nullptr));
        sessions_.push_back(session);
        ASSERT_TRUE(session->review()->startScan());
        auto call = client_->waitForCall();
        client_->answer(call, testing::seventeenGroups());
        // The catalog is compared only after the scan has been answered and the review is ready.
        ASSERT_TRUE(executor_.runUntil([&] { return session->review()->phase() == ReviewPhase::ready(); }));
        // Compares pointers, so an equivalent but different catalog would fail.
        EXPECT_EQ(session->review()->nativeCatalog(), withOwn ? own : client_->nativeCatalog);
    }
}

TEST_F(SessionTest, DependenciesOfAnotherScopeOrAnUnboundAlbumProviderAreRefused) {
    const fs::path root = folder_.path();
    // Each store carries its own scope, so a case can give one of them a scope that disagrees with
    // the mode.
    auto results = [&](ReviewScope scope) { return std::make_shared<ReviewResultStore>(root / "Results", scope); };
    auto trial = [&](ReviewScope scope) { return std::make_shared<TrialDecisionStore>(root / "Trial", scope); };
    // Bound to the same context string as the valid live case, so that case differs from the
    // refused one only in having a context.
    auto provider = std::make_shared<testing::FakeAlbumProvider>("local-photos-library-v1");
    const auto library = ReviewScope::photosLibrary;
    const auto live = CustomerReviewDataMode::photosLibraryReadOnly;
    struct Case {
        const char* name;
        CustomerReviewDataMode mode;
        ReviewScope resultScope;
        ReviewScope trialScope;
        std::optional<std::string> context;
        bool album;
        bool valid;
    };
    // The context rules are tried at their edges: absent is accepted without an album provider,
    // empty is refused, 1024 characters pass and 1025 do not. The isolated mode takes no context
    // at all, even one that is valid for the live library.
    const std::vector<Case> cases = {
        {"live session", live, library, library, "local-photos-library-v1", true, true},
        {"no context, no album", live, library, library, std::nullopt, false, true},
        {"saved reviews of another scope", live, ReviewScope::synthetic, library, std::nullopt, false, false},
        {"decisions of another scope", live, library, ReviewScope::boundedPhotos, std::nullopt, false, false},
        {"context in the isolated mode", CustomerReviewDataMode::isolatedPhotosReadOnly, ReviewScope::isolatedPhotos,
         ReviewScope::isolatedPhotos, "local-photos-library-v1", false, false},
        {"isolated mode without context", CustomerReviewDataMode::isolatedPhotosReadOnly, ReviewScope::isolatedPhotos,
         ReviewScope::isolatedPhotos, std::nullopt, false, true},
        {"empty context", live, library, library, "", false, false},
        {"longest context", live, library, library, std::string(1024, 'c'), false, true},
        {"over-long context", live, library, library, std::string(1025, 'c'), false, false},
        {"context with a control character", live, library, library, "local\nlibrary", false, false},
        {"album provider without context", live, library, library, std::nullopt, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Construction is wrapped in a function because the checks happen in the constructor: the
        // same call must either pass or throw.
        auto make = [&] {
            return CustomerReviewDependencies(c.mode, results(c.resultScope), trial(c.trialScope), nullptr, nullptr,
                                              client_, c.context, c.album ? provider : nullptr, nullptr);
        };
        if (c.valid) {
            EXPECT_NO_THROW(make());
        } else {
            // The refused cases share one error, whether the scope, the context or the album
            // provider is at fault.
            EXPECT_EQ(failureOf<CustomerDependencyError>(make), CustomerDependencyError::scopeMismatch);
        }
    }
    // make() puts the stores in "Results" and "Trial" below the root, with the mode's scope.
    auto made = CustomerReviewDependencies::make(live, root, client_, nullptr, std::nullopt, nullptr, nullptr, nullptr);
    // The live mode alone determines this scope; the caller passes only the root folder.
    EXPECT_EQ(made.resultStore->scope(), library);
    EXPECT_EQ(made.resultStore->folder(), root / "Results");
    EXPECT_EQ(made.trialStore->scope(), library);
    EXPECT_EQ(made.trialStore->folder(), root / "Trial");
}

}  // namespace
}  // namespace lumasift::apptest
