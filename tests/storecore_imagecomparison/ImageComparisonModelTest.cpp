// The image comparison model on the manual main executor, over a real catalog whose provider decodes
// only when the test releases it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/concurrency/MainTask.h"
#include "platform/concurrency/WorkerPool.h"
#include "StoreCore/ImageComparison/ImageComparisonModel.h"
#include "tests/support/WatchedExecutor.h"

namespace lumasift {
namespace {

using concurrency::TaskContext;
using concurrency::WorkerPool;
using lumasift::testing::WatchedExecutor;

// Revision checks and comparison images of a small library. Every decode waits until the test
// releases it; a decode whose task is cancelled ends with CancellationError unless told to ignore it.
class GatedProvider final : public LocalRevisionPresentationProvider, public LocalComparisonImageProvider {
public:
    NativeAssetSource source(const std::string& nativeID, const std::string& role) override {
        std::lock_guard lock(mutex_);
        auto found = current_.find(nativeID);
        // An unknown ID and a known ID asked for under another role both end as stale.
        if (found == current_.end() || found->second.resourceRole != role) fail(NativeReviewError::stale);
        return found->second;
    }
    NativePresentation presentation(const std::string&) override { fail(NativeReviewError::unavailable); }
    void verifyUnchanged(const NativeAssetSource& source) override {
        std::lock_guard lock(mutex_);
        auto found = current_.find(source.nativeID);
        // The whole source is compared, not just the ID, so a revision altered by change() is
        // refused although the asset is still listed.
        if (found == current_.end() || !(found->second == source)) fail(NativeReviewError::stale);
    }
    void verifyAllUnchanged(const std::vector<NativeAssetSource>& sources) override {
        // Takes no lock itself, because verifyUnchanged() locks mutex_ for each source and a
        // std::mutex must not be locked twice by the same thread.
        for (const auto& each : sources) verifyUnchanged(each);
    }
    Bytes thumbnailPNG(const std::string&) override { fail(NativeReviewError::unavailable); }
    bool comparisonImagesAvailable() const override {
        std::lock_guard lock(mutex_);
        return available_;
    }
    // The image's source width is the asset's byte count, so a test tells the two images apart.
    ComparisonImage comparisonImage(const NativeAssetSource& source, const ComparisonImageLimits& limits,
                                    concurrency::CancellationToken token) override {
        std::unique_lock lock(mutex_);
        // The call is shared between this thread and the queue, so it stays alive for the checks
        // below after release() has popped it.
        auto call = std::make_shared<Call>(Call{source.nativeID});
        pending_.push_back(call);
        changed_.notify_all();
        if (ignoreCancellation_) {
            // Waits without the token, so a cancelled task stays here until release() lets it go.
            // That is how the tests get a result that arrives late.
            changed_.wait(lock, [&] { return call->released; });
        } else {
            // Returns on release or on cancellation. The result is not used, because
            // call->released tells the two apart below.
            changed_.wait(lock, token, [&] { return call->released; });
        }
        // After a release this finds nothing, since release() already popped the call. After a
        // cancellation it takes the abandoned call out, so that a later release() does not go to a
        // decode that has ended.
        std::erase(pending_, call);
        // Counts each decode that leaves the gate, before the throws below, so cancelled and
        // failed ones are included.
        ++decodes_;
        // Looks at the release and not at the token: a decode that was both cancelled and released
        // goes on and delivers its result.
        if (!call->released) throw CancellationError();
        if (call->fails) fail(ComparisonImageError::unavailable);
        return ComparisonImage::make(ComparisonBitmap{1, 1, 4, Bytes(4, 0)}, source.byteCount, 1, limits);
    }

    void add(const NativeAssetSource& source) {
        std::lock_guard lock(mutex_);
        current_[source.nativeID] = source;
    }
    void change(const std::string& nativeID) {
        std::lock_guard lock(mutex_);
        // The ID must have been added before, since operator[] would otherwise insert an empty
        // source. For a source from sourceOf(), "rev-1" becomes "rev-1-edited", which no longer
        // equals the source that was registered with the catalog.
        current_[nativeID].metadataRevision += "-edited";
    }
    void setAvailable(bool available) {
        std::lock_guard lock(mutex_);
        available_ = available;
    }
    void ignoreCancellation() {
        std::lock_guard lock(mutex_);
        ignoreCancellation_ = true;
    }
    std::vector<std::string> pending() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> ids;
        // Oldest first, the order in which release() serves them.
        for (const auto& call : pending_) ids.push_back(call->nativeID);
        return ids;
    }
    std::size_t pendingCount() {
        std::lock_guard lock(mutex_);
        return pending_.size();
    }
    std::size_t decodes() {
        std::lock_guard lock(mutex_);
        return decodes_;
    }
    // Releases the oldest pending decode, with success or a failure.
    void release(bool fails = false) {
        std::lock_guard lock(mutex_);
        // Calling front() on an empty deque is undefined, so a test that releases too early gets
        // an exception instead. Tests call pendingDecodes() first for this reason.
        if (pending_.empty()) throw std::runtime_error("no pending decode");
        pending_.front()->released = true;
        pending_.front()->fails = fails;
        // Popped here and not by the decoding thread, so pendingCount() drops at once. A
        // pendingDecodes() right after a release then waits for the next decode and cannot report
        // the released one again.
        pending_.pop_front();
        // All waiting decodes share one condition variable, so every one is woken and checks its
        // own flag. Waking a single thread could pick one whose call was not released.
        changed_.notify_all();
    }

private:
    struct Call {
        std::string nativeID;
        bool released = false;
        bool fails = false;
    };
    // Mutable because comparisonImagesAvailable() is const and still has to lock.
    mutable std::mutex mutex_;
    // The _any variant is needed for the wait that takes a token, which std::condition_variable
    // does not offer.
    std::condition_variable_any changed_;
    std::map<std::string, NativeAssetSource> current_;
    std::deque<std::shared_ptr<Call>> pending_;
    std::size_t decodes_ = 0;
    bool available_ = true;
    bool ignoreCancellation_ = false;
};

// Equal arguments give equal sources. SetUp relies on this when it builds one source for the
// provider and another for the catalog, which match until change() is called.
NativeAssetSource sourceOf(const std::string& nativeID, std::int64_t bytes) {
    return {nativeID, "original-photo-0", std::string(64, 'a'), bytes, "rev-1"};
}

class ImageComparisonModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        catalog = NativeReviewCatalog::make(provider, "local-photos-library-v1", std::nullopt);
        // Fixes the order the tests count on: handles[0] is A with width 101, handles[1] is B with
        // 202 and handles[2] is C with 303.
        for (auto [id, bytes] : {std::pair{"A/L0/001", 101}, {"B/L0/001", 202}, {"C/L0/001", 303}}) {
            provider->add(sourceOf(id, bytes));
            handles.push_back(catalog->registerSource(sourceOf(id, bytes), Bytes(32, 7), std::nullopt, std::nullopt));
        }
        model = ImageComparisonModel::create(context);
        subscription = model->changed().subscribe([this] { ++notifications; });
    }
    void TearDown() override {
        // Nothing may outlive the test: the model drains its worker.
        auto drained = model->shutdown();
        provider->ignoreCancellation();
        while (provider->pendingCount() > 0) provider->release();
        ASSERT_TRUE(main.runUntil([&] { return drained.done(); }));
    }

    // Runs the main thread until a decode is pending; the native IDs of the pending ones.
    std::vector<std::string> pendingDecodes() {
        // EXPECT and not ASSERT, because a fatal assertion can only stand in a function that
        // returns void.
        EXPECT_TRUE(main.runUntil([&] { return provider->pendingCount() > 0; }));
        return provider->pending();
    }
    // Runs the main thread until the model's worker has ended.
    void finishWorker() {
        // A failed ASSERT leaves only this helper; the test that called it carries on with its
        // next line.
        ASSERT_TRUE(main.runUntil([&] { return model->worker().done(); }));
    }
    std::vector<std::int64_t> sourceWidths() const {
        std::vector<std::int64_t> widths;
        // Keeps the order of the model's images, so one comparison checks both which images were
        // published and in which order.
        for (const auto& image : model->images()) widths.push_back(image.sourceWidth);
        return widths;
    }

    WatchedExecutor main;
    WorkerPool pool{2, "comparison-test"};
    // Built from main and pool and therefore declared after them. Members are destroyed in reverse
    // order, so the fixture drops its model before the context and the pool go.
    TaskContext context{main, pool};
    std::shared_ptr<GatedProvider> provider = std::make_shared<GatedProvider>();
    std::shared_ptr<NativeReviewCatalog> catalog;
    std::vector<NativeAssetHandle> handles;
    std::shared_ptr<ImageComparisonModel> model;
    ChangeSignal::Subscription subscription;
    int notifications = 0;
};

TEST_F(ImageComparisonModelTest, LoadsBothImagesInHandleOrder) {
    // The handles are passed against their registration order, so the expected widths 202, 101 can
    // only come from the order of the request.
    model->load(catalog, {handles[1], handles[0]});
    EXPECT_EQ(model->state(), ImageComparisonState::loading);
    // Exactly one ID is pending: the second decode does not start while the first is waiting.
    EXPECT_EQ(pendingDecodes(), std::vector<std::string>{"B/L0/001"});
    provider->release();
    EXPECT_EQ(pendingDecodes(), std::vector<std::string>{"A/L0/001"});
    EXPECT_EQ(model->state(), ImageComparisonState::loading);
    // B has been decoded by now, yet nothing is shown: the pair is published together or not at
    // all.
    EXPECT_TRUE(model->images().empty());
    provider->release();
    finishWorker();
    EXPECT_EQ(model->state(), ImageComparisonState::ready);
    EXPECT_EQ(sourceWidths(), (std::vector<std::int64_t>{202, 101}));
    EXPECT_EQ(notifications, 2);  // loading, ready
}

TEST_F(ImageComparisonModelTest, AnythingButTwoDifferentComparableHandlesIsUnavailable) {
    struct Case {
        const char* name;
        std::vector<NativeAssetHandle> handles;
        bool closeCatalog = false;
        bool providerAvailable = true;
        // The last three fields have defaults, so a case names only what differs from an open
        // catalog with images available.
        bool noCatalog = false;
    };
    const std::vector<Case> cases = {
        {"one handle", {handles[0]}},
        {"three handles", {handles[0], handles[1], handles[2]}},
        {"the same handle twice", {handles[0], handles[0]}},
        {"no handles", {}},
        {"provider without images", {handles[0], handles[1]}, false, false},
        {"no catalog", {handles[0], handles[1]}, false, true, true},
        {"closed catalog", {handles[0], handles[1]}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        provider->setAvailable(c.providerAvailable);
        // Closing is not undone in the loop, so this case has to stay last; cases after it would
        // be refused for the closed catalog and not for their own reason.
        if (c.closeCatalog) catalog->close();
        model->load(c.noCatalog ? nullptr : catalog, c.handles);
        // Checked without running the main executor in between: the refusal is already visible
        // when load() returns.
        EXPECT_EQ(model->state(), ImageComparisonState::unavailable);
        EXPECT_TRUE(model->images().empty());
        EXPECT_TRUE(model->worker().done());
        // Back to idle, so that an unavailable state left by one case cannot satisfy the check of
        // the next.
        model->reset();
        EXPECT_EQ(model->state(), ImageComparisonState::idle);
    }
    main.drain();
    EXPECT_EQ(provider->decodes(), 0u);
}

TEST_F(ImageComparisonModelTest, FailuresWhileCurrentEndUnavailable) {
    // A decode that fails.
    model->load(catalog, {handles[0], handles[1]});
    pendingDecodes();
    provider->release(/*fails=*/true);
    finishWorker();
    EXPECT_EQ(model->state(), ImageComparisonState::unavailable);
    EXPECT_TRUE(model->images().empty());

    // Both decoded, but the first asset was edited meanwhile: the revalidation refuses the pair.
    model->load(catalog, {handles[0], handles[1]});
    pendingDecodes();
    provider->release();
    // B can only be pending once A's decode is over, so the edit below reaches A after its image
    // was made. Just a check of both sources at the end can notice it.
    pendingDecodes();
    provider->change("A/L0/001");
    provider->release();
    finishWorker();
    EXPECT_EQ(model->state(), ImageComparisonState::unavailable);
    EXPECT_TRUE(model->images().empty());
}

TEST_F(ImageComparisonModelTest, ACancelledWorkerThatIsStillCurrentReturnsToIdle) {
    model->load(catalog, {handles[0], handles[1]});
    pendingDecodes();
    // Cancels the task directly, not through reset(), so the comparison is still the current one
    // when CancellationError arrives. The expected end is idle, not unavailable: a cancellation
    // does not count as a failure.
    model->worker().cancel();
    finishWorker();
    EXPECT_EQ(model->state(), ImageComparisonState::idle);
    EXPECT_TRUE(model->images().empty());
}

TEST_F(ImageComparisonModelTest, AResetDropsTheLateResultOfItsComparison) {
    provider->ignoreCancellation();  // the decode finishes although its task was cancelled
    model->load(catalog, {handles[0], handles[1]});
    pendingDecodes();
    model->reset();
    EXPECT_EQ(model->state(), ImageComparisonState::idle);
    // Taken after reset(), so that only a notification caused by the late result would change the
    // count.
    const int afterReset = notifications;
    provider->release();
    finishWorker();
    EXPECT_EQ(model->state(), ImageComparisonState::idle);
    EXPECT_TRUE(model->images().empty());
    EXPECT_EQ(notifications, afterReset);
    EXPECT_EQ(provider->decodes(), 1u);  // the worker stopped after the first decode
}

TEST_F(ImageComparisonModelTest, OfTwoQuickLoadsOnlyTheSecondPublishesAndTheyNeverOverlap) {
    provider->ignoreCancellation();
    model->load(catalog, {handles[0], handles[1]});
    pendingDecodes();
    model->load(catalog, {handles[2], handles[1]});
    EXPECT_EQ(model->state(), ImageComparisonState::loading);
    const int afterSecondLoad = notifications;
    // The second worker waits for the first, whose decode is still running.
    main.drain();
    // This is still A's decode from the first load; C from the second load has not been asked for.
    EXPECT_EQ(provider->pendingCount(), 1u);
    provider->release();
    // C and not B comes next: the first worker stopped after A instead of going on to its second
    // image.
    EXPECT_EQ(pendingDecodes(), std::vector<std::string>{"C/L0/001"});
    // The first worker ended without touching the second comparison.
    EXPECT_EQ(model->state(), ImageComparisonState::loading);
    EXPECT_EQ(notifications, afterSecondLoad);
    provider->release();
    pendingDecodes();
    provider->release();
    finishWorker();
    EXPECT_EQ(model->state(), ImageComparisonState::ready);
    EXPECT_EQ(sourceWidths(), (std::vector<std::int64_t>{303, 202}));
    // A from the first load, then C and B from the second. A fourth decode would mean that the
    // first load had also fetched its B.
    EXPECT_EQ(provider->decodes(), 3u);
}

TEST_F(ImageComparisonModelTest, ShutdownWaitsForTheWorkerAndStopsForGood) {
    provider->ignoreCancellation();
    model->load(catalog, {handles[0], handles[1]});
    pendingDecodes();
    auto shutdown = model->shutdown();
    EXPECT_TRUE(model->stopped());
    // The state is idle as soon as shutdown() is called, while the decode still waits at the gate;
    // the task returned by it ends only after the release below.
    EXPECT_EQ(model->state(), ImageComparisonState::idle);
    main.drain();
    EXPECT_FALSE(shutdown.done());
    provider->release();
    ASSERT_TRUE(main.runUntil([&] { return shutdown.done(); }));
    EXPECT_FALSE(model->worker());
    EXPECT_EQ(model->state(), ImageComparisonState::idle);

    // A load after shutdown is ignored: it leaves the state idle, creates no worker and asks the
    // provider for no image.
    model->load(catalog, {handles[0], handles[1]});
    EXPECT_EQ(model->state(), ImageComparisonState::idle);
    EXPECT_FALSE(model->worker());
    main.drain();
    EXPECT_EQ(provider->pendingCount(), 0u);
    // A second shutdown has nothing to wait for.
    auto again = model->shutdown();
    EXPECT_TRUE(main.runUntil([&] { return again.done(); }));
}

}  // namespace
}  // namespace lumasift
