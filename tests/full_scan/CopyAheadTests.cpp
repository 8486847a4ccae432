// The scan road with a source that serves several reads at once: originals copied ahead of the walk on
// threads of their own, ending in any order, taken in selection order under the same budgets and with
// the same outcome as one read at a time.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <variant>

#include "tests/full_scan/ScanFakes.h"
#include "tests/support/FailureOf.h"

namespace lumasift::scantest {
namespace {

constexpr std::int64_t kCopyMiB = 1 << 20;

// The fake library served by up to `atOnce` reads at once (the fake itself one at a time behind a lock).
// With a budget, it counts the reads that start while the copies held in folders still there (a running
// read holding its cap, a finished one its size) and this read's cap pass the budget. Gates, by mode:
// - reverse: the read of asset i waits until the read of asset i + 1 ended, unless i is the last of its
//   group of three or of the library, so each group's copies end last first;
// - holdFourth: the read of asset 3 waits until the read of asset 8 ended (for at most 30 s);
// - holdUntilCancelled: every read (but the first with holdAfterFirst) waits for its token, then leaves a
//   file in its folder and fails as cancelled.
class ParallelSource final : public LibraryPagedSource {
public:
    enum class Mode { free, reverse, holdFourth, holdUntilCancelled, holdAfterFirst };

    ParallelSource(std::shared_ptr<FakeLibraryState> state, std::size_t atOnce, Mode mode, std::int64_t budget = 0)
        : state_(state), base_(std::make_shared<FakePagedSource>(state)), atOnce_(atOnce), mode_(mode), budget_(budget) {}

    std::size_t snapshotsAtOnce() const override { return atOnce_; }
    std::unique_ptr<LibrarySelectionCursor> openSelection(concurrency::CancellationToken cancel) override {
        return base_->openSelection(std::move(cancel));
    }
    std::vector<LibraryAssetDescriptor> descriptors(concurrency::CancellationToken cancel) override {
        return base_->descriptors(std::move(cancel));
    }
    PhotoResourceSnapshot snapshot(const LibraryAssetDescriptor& d, const fs::path& folder, std::int64_t cap,
                                   concurrency::CancellationToken cancel) override {
        return readAsset(d, folder, cap, std::move(cancel), nullptr);
    }
    // As the library's source: the record is taken when the read ends, under the lock that ends it, so that
    // reads ending meanwhile on other threads cannot push it out of the remembered ones.
    RecordedSnapshot recordedSnapshot(const LibraryAssetDescriptor& d, const fs::path& folder, std::int64_t cap,
                                      concurrency::CancellationToken cancel) override {
        RecordedSnapshot recorded;
        recorded.read = readAsset(d, folder, cap, std::move(cancel), &recorded.identity);
        return recorded;
    }
    NativeAssetSource identity(const std::string& id) override {
        std::lock_guard guard(mutex_);
        // Like the library's source, it may keep the records of its last reads only.
        const auto ended = std::find(endOrder.rbegin(), endOrder.rend(), indexOf(id));
        if (rememberedReads > 0 && ended != endOrder.rend() && ended - endOrder.rbegin() >= rememberedReads) {
            fail(NativeReviewError::unavailable);
        }
        return base_->identity(id);
    }
    std::optional<AlbumLibraryBinding> albumLibraryBinding() override { return base_->albumLibraryBinding(); }
    NativeAssetSource source(const std::string& id, const std::string& role) override {
        std::lock_guard guard(mutex_);
        return base_->source(id, role);
    }
    NativePresentation presentation(const std::string& id) override { return base_->presentation(id); }

    // Waits until `count` reads run at once.
    void awaitRunning(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return running >= count; });
    }
    // Waits until the read of asset `index` ended, for at most `limit`; false when it did not.
    bool awaitEnded(int index, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return ended.count(index) > 0; });
    }
    int runningNow() {
        std::lock_guard guard(mutex_);
        return running;
    }

    // Guarded by the source's lock while a scan runs.
    std::set<int> ended;
    std::vector<int> endOrder;
    int running = 0;
    int mostRunning = 0;
    int overBudgetStarts = 0;
    int endedAfterTheirFolder = 0;  // reads that ended once their folder was gone
    bool fourthReleasedByNinth = false;
    int rememberedReads = 0;  // identity() answers for the reads among the last this many to end (0: all)

private:
    // One read; with `record`, the asset's record taken as the read ends.
    PhotoResourceSnapshot readAsset(const LibraryAssetDescriptor& d, const fs::path& folder, std::int64_t cap,
                               concurrency::CancellationToken cancel, NativeAssetSource* record) {
        const int index = indexOf(d.nativeID);
        auto wake = concurrency::onCancel(cancel, [this] {
            std::lock_guard guard(mutex_);
            changed_.notify_all();
        });
        std::unique_lock lock(mutex_);
        ++running;
        mostRunning = std::max(mostRunning, running);
        if (budget_ > 0) {
            std::int64_t held = cap;
            for (const auto& [heldFolder, bytes] : holding_) held += fs::exists(heldFolder) ? bytes : 0;
            if (held > budget_) ++overBudgetStarts;
            holding_[folder] = cap;
        }
        changed_.notify_all();
        if (mode_ == Mode::reverse) {
            const bool waits = index % 3 != 2 && index + 1 < static_cast<int>(state_->assets.size());
            changed_.wait(lock, [&] { return !waits || ended.count(index + 1) > 0 || cancel.stop_requested(); });
        } else if (mode_ == Mode::holdFourth && index == 3) {
            fourthReleasedByNinth = changed_.wait_for(lock, std::chrono::seconds(30), [&] { return ended.count(8) > 0; });
        } else if (mode_ == Mode::holdUntilCancelled || (mode_ == Mode::holdAfterFirst && index > 0)) {
            changed_.wait(lock, [&] { return cancel.stop_requested(); });
            std::ofstream(folder / "late.jpg") << "late";
        }
        std::exception_ptr error;
        PhotoResourceSnapshot read;
        try {
            concurrency::throwIfCancelled(cancel);
            read = base_->snapshot(d, folder, cap, cancel);
        } catch (...) {
            error = std::current_exception();
        }
        holding_[folder] = error ? 0 : read.byteCount;
        ended.insert(index);
        endOrder.push_back(index);
        if (!fs::exists(folder)) ++endedAfterTheirFolder;
        --running;
        changed_.notify_all();
        if (error) std::rethrow_exception(error);
        if (record != nullptr) *record = base_->identity(d.nativeID);
        return read;
    }

    int indexOf(const std::string& id) const {
        for (std::size_t i = 0; i < state_->assets.size(); ++i) {
            if (state_->assets[i].descriptor.nativeID == id) return static_cast<int>(i);
        }
        return -1;
    }

    std::shared_ptr<FakeLibraryState> state_;
    std::shared_ptr<FakePagedSource> base_;
    std::size_t atOnce_;
    Mode mode_;
    std::int64_t budget_;
    std::map<fs::path, std::int64_t> holding_;
    std::mutex mutex_;
    std::condition_variable changed_;
};

struct Outcome {
    // Per batch, in order: each entry's slot with its copy's digest, or with its skip reason.
    std::vector<std::vector<std::pair<std::int64_t, std::string>>> batches;
    CountMap skipped;
    std::int64_t resources = 0;
};

std::unique_ptr<FullLibraryScanClient> clientOver(ScanRig& rig, std::shared_ptr<LocalLibrarySource> source) {
    return std::make_unique<FullLibraryScanClient>(std::move(source), std::make_shared<FakeIndexedEngine>(rig.engine),
                                                   rig.cacheRoot, scanKey(), rig.cacheBudget, rig.pageSize, rig.policy,
                                                   rig.inspector, rig.batch, nullptr);
}

Outcome outcomeOf(const ScanRig& rig, FullLibraryScanClient& client, const PreviewReport& report) {
    Outcome outcome;
    for (const auto& batch : rig.engine->ingested) {
        auto& out = outcome.batches.emplace_back();
        for (const auto& entry : batch) {
            if (const auto* ready = std::get_if<LibraryIndexReadyEntry>(&entry)) {
                out.emplace_back(ready->slot, ready->resource.sha256);
            } else {
                const auto& skipped = std::get<LibraryIndexSkippedEntry>(entry);
                out.emplace_back(skipped.slot, skipped.reason);
            }
        }
    }
    outcome.skipped = client.currentCoverage().skipped;
    outcome.resources = report.resourceCount;
    return outcome;
}

std::vector<FakeAsset> numberedImages(int count) {
    std::vector<FakeAsset> assets;
    for (int i = 0; i < count; ++i) assets.push_back(image("A/" + std::to_string(i), "bytes of " + std::to_string(i)));
    return assets;
}

// numberedImages' slots with their copies' digests, in batches of the given size, as one read at a time
// would send them.
std::vector<std::vector<std::pair<std::int64_t, std::string>>> numberedBatches(int count, int batchSize) {
    std::vector<std::vector<std::pair<std::int64_t, std::string>>> batches((count + batchSize - 1) / batchSize);
    for (int i = 0; i < count; ++i) {
        batches[static_cast<std::size_t>(i / batchSize)].emplace_back(i, sha256DigestHex("bytes of " + std::to_string(i)));
    }
    return batches;
}

TEST(FullLibraryScanCopyAhead, CopiesEndingLastFirstAreTakenInSelectionOrder) {
    ScanRig rig;
    rig.batch.maximumEntries = 4;
    rig.library->assets = numberedImages(9);
    auto source = std::make_shared<ParallelSource>(rig.library, 3, ParallelSource::Mode::reverse);
    auto client = clientOver(rig, source);
    const auto report = client->scan(rig.recorder());

    // Each group of three ended last first, so every copy after the first of a group was made ahead.
    EXPECT_EQ(source->endOrder, (std::vector<int>{2, 1, 0, 5, 4, 3, 8, 7, 6}));
    // Slots and copies in selection order, batches of four as one read at a time would make them.
    Outcome outcome = outcomeOf(rig, *client, report);
    EXPECT_EQ(outcome.batches, numberedBatches(9, 4));
    EXPECT_TRUE(outcome.skipped.empty());
    EXPECT_EQ(report.resourceCount, 9);
    EXPECT_EQ(rig.progress.size(), 9u + 4u);  // one per asset, then the engine's three and the end
    EXPECT_TRUE(entriesStartingWith(rig.cacheRoot, "Library-").empty());
}

TEST(FullLibraryScanCopyAhead, SmallPhotosAreCopiedTwoAheadPerThreadSoAThreadNeverWaitsForTheWalk) {
    // Three threads. Once small photos were read, six copies are ahead of the walk: while it waits for the
    // fourth photo's copy, the threads go on to the ninth. The fifth photo's read then ended five reads
    // before the walk takes it, more than a source that keeps its last five reads' records remembers:
    // each copy takes its record when its read ends.
    ScanRig rig;
    rig.batch.maximumEntries = 4;
    rig.library->assets = numberedImages(12);
    auto source = std::make_shared<ParallelSource>(rig.library, 3, ParallelSource::Mode::holdFourth);
    source->rememberedReads = 5;
    auto client = clientOver(rig, source);
    const auto report = client->scan(nullptr);
    EXPECT_TRUE(source->fourthReleasedByNinth);
    EXPECT_EQ(outcomeOf(rig, *client, report).batches, numberedBatches(12, 4));
    EXPECT_EQ(rig.library->readCaps.size(), 12u);
}

TEST(FullLibraryScanCopyAhead, TheFirstErrorInSelectionOrderEndsTheScanWhicheverCopyEndsFirst) {
    // Slots 0 to 2 end 2, 1, 0: the fault at the later slot is met first and must not be the one reported.
    ScanRig rig;
    rig.library->assets = numberedImages(3);
    rig.library->assets[1].onRead = [] { throw Failure<LiveSessionError>(LiveSessionError::needsRevalidation); };
    rig.library->assets[2].onRead = [] { throw Failure<LibraryScanError>(LibraryScanError::permissionDenied); };
    auto source = std::make_shared<ParallelSource>(rig.library, 3, ParallelSource::Mode::reverse);
    auto client = clientOver(rig, source);
    EXPECT_EQ(testing::failureOf<LiveSessionError>([&] { client->scan(rig.recorder()); }),
              LiveSessionError::needsRevalidation);
    EXPECT_EQ(source->endOrder, (std::vector<int>{2, 1, 0}));
    EXPECT_EQ(client->currentCoverage().visitedCount, 1);
    EXPECT_EQ(source->runningNow(), 0);
    rig.expectNothingLeft();
}

TEST(FullLibraryScanCopyAhead, CopiesAheadAreAdmittedWithinTheBudgetAndChangeNothingOfTheOutcome) {
    // Live limits (per-asset cap 128 MiB, batch 512 MiB): copies made ahead share what the batch leaves,
    // when a share is at least the originals read so far; one that runs past its share is made again in
    // its turn, and one past the whole cap is skipped as one read at a time would.
    struct Case {
        const char* name;
        std::vector<std::int64_t> mebibytes;
        bool remade;  // some copy ran past its share and was made again
    };
    const Case cases[] = {
        {"100 MiB copies: batches of four, no share worth starting", {100, 100, 100, 100, 100, 100, 100, 100, 100}, false},
        {"copies past their share are made again", {100, 100, 1, 1, 1, 1, 1, 1, 127, 60, 10, 128, 1, 120}, true},
        {"a copy past the whole cap is skipped", {40, 200, 40, 129, 40, 100}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t reads = 0;
        auto run = [&](std::size_t atOnce, int* overBudgetStarts) {
            ScanRig rig;
            rig.cacheBudget = 512 * kCopyMiB;
            for (std::size_t i = 0; i < c.mebibytes.size(); ++i) {
                auto asset = image("A/" + std::to_string(i), "b" + std::to_string(i));
                asset.claimedBytes = c.mebibytes[i] * kCopyMiB;
                rig.library->assets.push_back(asset);
            }
            auto source =
                std::make_shared<ParallelSource>(rig.library, atOnce, ParallelSource::Mode::free, 512 * kCopyMiB);
            auto client = clientOver(rig, source);
            const auto report = client->scan(nullptr);
            *overBudgetStarts = source->overBudgetStarts;
            reads = rig.library->readCaps.size();
            EXPECT_TRUE(entriesStartingWith(rig.cacheRoot, "Library-").empty());
            return outcomeOf(rig, *client, report);
        };
        int serialOver = 0;
        int parallelOver = 0;
        const Outcome serial = run(1, &serialOver);
        const Outcome parallel = run(3, &parallelOver);
        EXPECT_EQ(serialOver, 0);
        EXPECT_EQ(parallelOver, 0);
        EXPECT_EQ(parallel.batches, serial.batches);
        EXPECT_EQ(parallel.skipped, serial.skipped);
        EXPECT_EQ(parallel.resources, serial.resources);
        EXPECT_EQ(reads > c.mebibytes.size(), c.remade);
    }
}

// A scan under the live limits, with pages and batches of four, of photos of the given sizes in MiB read
// three at once, whose engine holds every batch until release() (and takes up to three at once when
// batchesOverlap). scan() ends it.
class HeldBatchesScan {
public:
    HeldBatchesScan(const std::vector<std::int64_t>& mebibytes, bool batchesOverlap) {
        rig.cacheBudget = 512 * kCopyMiB;
        rig.pageSize = 4;
        rig.batch.maximumEntries = 4;
        rig.engine->overlapsReads = true;
        rig.engine->overlapsBatches = batchesOverlap;
        for (std::size_t i = 0; i < mebibytes.size(); ++i) {
            auto asset = image("A/" + std::to_string(i), "b" + std::to_string(i));
            asset.claimedBytes = mebibytes[i] * kCopyMiB;
            rig.library->assets.push_back(asset);
        }
        rig.engine->duringIngest = [released = released_](concurrency::CancellationToken) { released.wait(); };
        source = std::make_shared<ParallelSource>(rig.library, 3, ParallelSource::Mode::free, 512 * kCopyMiB);
        client = clientOver(rig, source);
        running_ = std::async(std::launch::async, [this] { return client->scan(nullptr); });
    }
    ~HeldBatchesScan() {
        if (!running_.valid()) return;
        release();
        running_.wait();
    }
    void release() {
        if (!set_) release_.set_value();
        set_ = true;
    }
    PreviewReport scan() {
        release();
        return running_.get();
    }
    // Each photo's slot with its copy's digest, in batches of the given sizes.
    std::vector<std::vector<std::pair<std::int64_t, std::string>>> expectedBatches(const std::vector<int>& sizes) const {
        std::vector<std::vector<std::pair<std::int64_t, std::string>>> batches;
        int slot = 0;
        for (int size : sizes) {
            auto& batch = batches.emplace_back();
            for (int i = 0; i < size; ++i, ++slot) batch.emplace_back(slot, sha256DigestHex("b" + std::to_string(slot)));
        }
        return batches;
    }

    ScanRig rig;
    std::shared_ptr<ParallelSource> source;
    std::unique_ptr<FullLibraryScanClient> client;

private:
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
    bool set_ = false;
    std::future<PreviewReport> running_;
};

TEST(FullLibraryScanCopyAhead, APhotoThatFitsWhatABatchWithTheEngineLeavesIsReadWithoutWaitingForIt) {
    // Four 100 MiB copies go to the engine as one batch, which holds them: 112 MiB of the 512 MiB batch
    // budget are left, less than the 128 MiB per-asset cap. The 10 MiB photo after them (on the next
    // page, so not copied ahead) is read meanwhile. The 120 MiB one after it runs past what is left, waits
    // for the batch and is read again under the whole cap.
    HeldBatchesScan held({100, 100, 100, 100, 10, 120}, false);
    // The time limit only keeps a failing run from hanging: the reads end while the batch is held.
    const bool smallRead = held.source->awaitEnded(4, std::chrono::seconds(60));
    const bool largeTried = smallRead && held.source->awaitEnded(5, std::chrono::seconds(60));
    const bool batchHeld = held.rig.engine->ingested.empty();
    const auto report = held.scan();
    EXPECT_TRUE(smallRead);
    EXPECT_TRUE(largeTried);
    EXPECT_TRUE(batchHeld);

    const Outcome outcome = outcomeOf(held.rig, *held.client, report);
    EXPECT_EQ(outcome.batches, held.expectedBatches({4, 2}));
    EXPECT_TRUE(outcome.skipped.empty());
    EXPECT_EQ(held.source->overBudgetStarts, 0);
    // Seven reads: the large photo's first ran past the 102 MiB left beside the batch and this one.
    const auto& caps = held.rig.library->readCaps;
    ASSERT_EQ(caps.size(), 7u);
    EXPECT_EQ(caps[5], 102 * kCopyMiB);
    EXPECT_EQ(caps[6], 128 * kCopyMiB);
    EXPECT_TRUE(entriesStartingWith(held.rig.cacheRoot, "Library-").empty());
}

TEST(FullLibraryScanCopyAhead, ABatchThatMustWaitForRoomGoesToTheEngineFirstWhenItCanTakeIt) {
    // The engine takes three batches at once and holds the first, four 100 MiB copies: 112 MiB are left.
    // The first 60 MiB photo fits; the second does not, so the walk must wait for the held batch, and
    // sends the one 60 MiB photo it holds first rather than keep it from an engine with room for it.
    HeldBatchesScan held({100, 100, 100, 100, 60, 60}, true);
    // The time limit only keeps a failing run from hanging.
    bool secondBatchSent = false;
    {
        auto& engine = *held.rig.engine;
        std::unique_lock lock(engine.lock);
        secondBatchSent = engine.changed.wait_for(lock, std::chrono::seconds(60), [&] { return engine.withEngine == 2; });
    }
    const bool lastUnread = held.source->runningNow() == 0 && held.rig.library->readCaps.size() == 5;
    const auto report = held.scan();
    EXPECT_TRUE(secondBatchSent);
    EXPECT_TRUE(lastUnread);

    const Outcome outcome = outcomeOf(held.rig, *held.client, report);
    EXPECT_EQ(outcome.batches, held.expectedBatches({4, 1, 1}));
    EXPECT_TRUE(outcome.skipped.empty());
    EXPECT_EQ(held.source->overBudgetStarts, 0);
    EXPECT_TRUE(entriesStartingWith(held.rig.cacheRoot, "Library-").empty());
}

TEST(FullLibraryScanCopyAhead, CancelDuringCopiesStopsThemAllAndLeavesNoFile) {
    ScanRig rig;
    rig.library->assets = numberedImages(6);
    auto source = std::make_shared<ParallelSource>(rig.library, 3, ParallelSource::Mode::holdUntilCancelled);
    auto client = clientOver(rig, source);
    concurrency::CancellationSource cancel;
    auto scan = std::async(std::launch::async, [&] { return client->scan(nullptr, cancel.token()); });
    source->awaitRunning(3);
    cancel.cancel();
    EXPECT_THROW(scan.get(), CancellationError);
    // Every copy under way ended before the scan did and before its folder went, and what they left went
    // with the scan's folder.
    EXPECT_EQ(source->runningNow(), 0);
    EXPECT_EQ(source->endedAfterTheirFolder, 0);
    EXPECT_EQ(source->mostRunning, 3);
    EXPECT_FALSE(client->scanning());
    EXPECT_EQ(client->catalog(), nullptr);
    EXPECT_EQ(rig.engine->sessionsClosed, 1);
    rig.expectNothingLeft();
}

TEST(FullLibraryScanCopyAhead, AScanEndingErrorStopsTheCopiesAheadOfIt) {
    // The first read fails for good while the two after it wait for their token: the scan's own cancel
    // never comes, so the scan must stop them itself.
    ScanRig rig;
    rig.library->assets = numberedImages(3);
    rig.library->assets[0].onRead = [] { throw Failure<LibraryScanError>(LibraryScanError::permissionDenied); };
    auto source = std::make_shared<ParallelSource>(rig.library, 3, ParallelSource::Mode::holdAfterFirst);
    auto client = clientOver(rig, source);
    EXPECT_EQ(testing::failureOf<LibraryScanError>([&] { client->scan(nullptr); }), LibraryScanError::permissionDenied);
    EXPECT_EQ(source->runningNow(), 0);
    EXPECT_EQ(source->endedAfterTheirFolder, 0);
    rig.expectNothingLeft();
}

}  // namespace
}  // namespace lumasift::scantest
