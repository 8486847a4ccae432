// The scan road over fakes: what is read, skipped, batched, handed over and left behind.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/sqlite/Sqlite.h"
#include "tests/full_scan/ScanFakes.h"
#include "tests/support/FailureOf.h"

namespace lumasift::scantest {
namespace {

constexpr std::int64_t kMiB = 1 << 20;

// One library with one asset of every fate the fakes can produce.
void addMixedLibrary(FakeLibraryState& library) {
    library.assets.push_back(image("A/L0/001", "same bytes"));
    library.assets.push_back(image("A/L0/002", "same bytes"));
    library.assets.push_back(image("A/L0/003", "unique"));
    library.assets.push_back(ofKind("A/L0/004", "videos"));
    library.assets.push_back(ofKind("A/L0/005", "other"));
    library.assets.push_back(image("A/L0/006", ""));  // 0-byte original
    auto cloud = image("A/L0/007", "cloud");
    cloud.onRead = [] { throw Failure<LibraryScanError>(LibraryScanError::nonlocal); };
    library.assets.push_back(cloud);
    auto moved = image("A/L0/008", "moved");
    moved.identityDiffers = true;
    library.assets.push_back(moved);
    auto favorite = image("A/L0/009", "fav");
    favorite.descriptor.favorite = true;  // the read knows it is not a favorite
    library.assets.push_back(favorite);
    auto slow = image("A/L0/010", "slow");
    slow.onRead = [] { throw Failure<OriginalStreamError>(OriginalStreamError::resourceTimeout); };
    library.assets.push_back(slow);
    auto odd = image("A/L0/011", "odd");
    odd.onRead = [] { throw std::runtime_error("decoder said no"); };
    library.assets.push_back(odd);
    auto live = image("A/L0/012", "live");
    live.descriptor.livePhoto = true;
    live.metadata.knownFields = {"favorite"};  // livePhoto unknown to the read: the descriptor's true wins
    library.assets.push_back(live);
}

const CountMap kMixedSkips = {{"unsupported_media", 2}, {"cache_budget", 1},     {"nonlocal_network_required", 1},
                              {"asset_changed", 2},     {"resource_timeout", 1}, {"resource_unavailable", 1}};

TEST(FullLibraryScan, IndexedScanReadsSkipsAndVerifiesEveryAsset) {
    ScanRig rig;
    addMixedLibrary(*rig.library);
    auto client = rig.client();
    const auto report = client->scan(rig.recorder());

    EXPECT_EQ(report.resourceCount, 4);
    ASSERT_EQ(report.exactResourceGroups.size(), 1u);
    const auto coverage = client->currentCoverage();
    EXPECT_EQ(coverage.selectionCount, 12);
    EXPECT_EQ(coverage.visitedCount, 12);
    EXPECT_EQ(coverage.skipped, kMixedSkips);
    EXPECT_EQ(coverage.observedTypes,
              (CountMap{{"images", 10}, {"videos", 1}, {"other", 1}, {"favorites", 1}, {"livePhotos", 1}}));
    // Only the live photo's read left keys undetermined.
    EXPECT_EQ(coverage.unknownMetadata.at("title"), 1);
    EXPECT_EQ(coverage.unknownMetadata.count("favorite"), 0u);
    EXPECT_NO_THROW(coverage.validate(report.resourceCount, report.assetCount, ReviewScope::photosLibrary));
    EXPECT_EQ(client->coverage(report, FixtureScenario::noMatches), coverage);

    // Skips travel with keyed asset tokens, never native identifiers; reads with the catalog's tokens.
    ASSERT_EQ(rig.engine->ingested.size(), 1u);
    const auto& entries = rig.engine->ingested[0];
    ASSERT_EQ(entries.size(), 12u);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(slotOf(entries[i]), static_cast<std::int64_t>(i));
        if (auto* skip = std::get_if<LibraryIndexSkippedEntry>(&entries[i])) {
            EXPECT_TRUE(isLowerHex64(skip->assetToken));
            EXPECT_EQ(skip->assetToken, nativeAssetToken(rig.library->assets[i].descriptor.nativeID, scanKey()));
        } else {
            const auto& ready = std::get<LibraryIndexReadyEntry>(entries[i]);
            EXPECT_TRUE(isLowerHex64(ready.resource.assetID));
            EXPECT_EQ(ready.sourceRevision, "photo-content-v1:r");
            EXPECT_FALSE(ready.resource.completeAssetEvidence.has_value());
        }
    }
    EXPECT_EQ(std::count(rig.engine->filesPresentAtHandOver.begin(), rig.engine->filesPresentAtHandOver.end(), true), 4);
    auto live = std::get<LibraryIndexReadyEntry>(entries[11]).resource;
    EXPECT_EQ(live.metadata.livePhoto, std::optional<bool>(true));

    // Every member resolves through the kept catalog.
    auto catalog = client->catalog();
    ASSERT_NE(catalog, nullptr);
    for (const auto& group : report.exactResourceGroups) {
        for (const auto& member : group.members) {
            const auto handle = catalog->handle(member, group);
            EXPECT_EQ(handle.assetToken, member.assetID);
        }
    }

    ASSERT_FALSE(rig.progress.empty());
    EXPECT_NEAR(rig.progress[0], 0.85 / 12, 1e-12);
    EXPECT_EQ(rig.progress[11], 0.85);
    EXPECT_EQ((std::vector<double>(rig.progress.begin() + 12, rig.progress.end())),
              (std::vector<double>{0.85, 0.85 + 0.14 * 0.5, 0.85 + 0.14, 1.0}));
    EXPECT_EQ(rig.engine->sessionsClosed, 1);
    EXPECT_EQ(rig.library->cursorsClosed, 1);
    EXPECT_FALSE(client->scanning());
    EXPECT_TRUE(entriesStartingWith(rig.cacheRoot, "Library-").empty());
    EXPECT_EQ(entriesStartingWith(rig.cacheRoot, "Catalog-").size(), 1u);

    // The next scan drops the previous catalog, and its last holder closes it; releasing closes the new one.
    client->scan(nullptr);
    EXPECT_NE(client->catalog(), catalog);
    EXPECT_TRUE(catalog->active());
    EXPECT_EQ(entriesStartingWith(rig.cacheRoot, "Catalog-").size(), 2u);
    catalog.reset();
    EXPECT_EQ(entriesStartingWith(rig.cacheRoot, "Catalog-").size(), 1u);
    client->releaseCatalog();
    EXPECT_EQ(client->catalog(), nullptr);
    rig.expectNothingLeft();
}

// A reader on another thread that holds the catalog while a rescan starts keeps a usable catalog: the
// rescan never closes it under the reader, and the reader's release is what closes it.
// What a read's metadata holds beyond the catalog's bounds stops at the read: the engine's batch and the
// unknown-metadata count see the field as unknown, as the review will, and never carry the list itself.
TEST(FullLibraryScan, MetadataOverTheBoundsTravelsOnAsUnknown) {
    struct Case {
        const char* id;
        std::size_t keywords;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"A/L0/001", 1'024, true},   // the most a list may hold
        {"A/L0/002", 1'025, false},  // one more
        {"A/L0/003", 200'000, false},
    };
    ScanRig rig;
    for (const Case& c : cases) {
        FakeAsset asset = image(c.id, c.id);
        asset.metadata.keywords = std::vector<std::string>(c.keywords, "k");
        rig.library->assets.push_back(asset);
    }
    auto client = rig.client();
    client->scan(rig.recorder());

    // Each asset's bytes are its identifier, so an entry's digest names it.
    std::map<std::string, PhotoSafetyMetadata> handedOver;
    for (const auto& batch : rig.engine->ingested) {
        for (const auto& entry : batch) {
            const auto& ready = std::get<LibraryIndexReadyEntry>(entry);
            for (const Case& c : cases) {
                if (ready.resource.sha256 == sha256DigestHex(std::string(c.id)))
                    handedOver[c.id] = ready.resource.metadata;
            }
        }
    }
    ASSERT_EQ(handedOver.size(), cases.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const PhotoSafetyMetadata& metadata = handedOver.at(c.id);
        EXPECT_EQ(metadata.knows("keywords"), c.kept);
        EXPECT_EQ(metadata.keywords.has_value(), c.kept);
        if (c.kept) {
            EXPECT_EQ(metadata.keywords->size(), c.keywords);
        }
        EXPECT_TRUE(metadata.knows("title"));  // the other fields as read
    }
    EXPECT_EQ(client->currentCoverage().unknownMetadata.at("keywords"), 2);
}

TEST(FullLibraryScan, AHeldCatalogStaysUsableOnItsThreadWhileARescanRuns) {
    ScanRig rig;
    rig.library->assets = {image("A", "same"), image("B", "same")};
    std::function<void()> duringRescan;
    rig.prepare = [&] {
        if (duringRescan) duringRescan();
    };
    auto client = rig.client();
    const auto report = client->scan(nullptr);
    ASSERT_EQ(report.exactResourceGroups.size(), 1u);
    const PreviewGroup group = report.exactResourceGroups[0];
    auto held = client->catalog();
    ASSERT_NE(held, nullptr);
    const auto heldFolder = held->storeRoot();
    ASSERT_TRUE(heldFolder);

    int resolved = 0;
    duringRescan = [&] {
        EXPECT_EQ(client->catalog(), nullptr);
        // The reader works on its own thread while the scanning thread waits here, past the point where
        // the client let go of the catalog.
        std::thread reader([&] {
            for (const auto& member : group.members) {
                try {
                    EXPECT_EQ(held->handle(member, group).assetToken, member.assetID);
                    ++resolved;
                } catch (const std::exception& error) {
                    ADD_FAILURE() << error.what();
                }
            }
        });
        reader.join();
    };
    client->scan(nullptr);
    EXPECT_EQ(resolved, 2);
    EXPECT_TRUE(held->active());
    EXPECT_TRUE(fs::exists(*heldFolder));
    ASSERT_NE(client->catalog(), nullptr);
    EXPECT_NE(client->catalog(), held);

    held.reset();
    EXPECT_FALSE(fs::exists(*heldFolder));
    client->releaseCatalog();
    rig.expectNothingLeft();
}

TEST(FullLibraryScan, SnapshotScanOfAnUnpagedSourceHandsOverEveryCopyAtTheEnd) {
    ScanRig rig;
    rig.paged = false;
    rig.indexed = false;
    rig.pageSize = 5;
    addMixedLibrary(*rig.library);
    auto client = rig.client();
    const auto report = client->scan(rig.recorder());

    EXPECT_EQ(report.resourceCount, 4);
    EXPECT_EQ(client->currentCoverage().skipped, kMixedSkips);
    ASSERT_EQ(rig.engine->snapshots.size(), 1u);
    const auto& snapshot = rig.engine->snapshots[0];
    EXPECT_EQ(snapshot.nearSettings, std::optional<NearSettings>(NearSettings{180, 10}));
    ASSERT_EQ(snapshot.resources.size(), 4u);
    EXPECT_EQ(rig.engine->filesPresentAtHandOver, std::vector<bool>(4, true));
    // The snapshot road's reads are capped by what is left of the cache budget.
    EXPECT_EQ(rig.library->readCaps.front(), std::min<std::int64_t>(rig.cacheBudget, 128 * kMiB));
    EXPECT_EQ(rig.progress.back(), 1.0);
    EXPECT_EQ(rig.progress[11], 0.85);
    EXPECT_EQ(rig.progress.size(), 13u);
    EXPECT_EQ(entriesStartingWith(rig.cacheRoot, "Library-").size(), 0u);
    EXPECT_NE(client->catalog(), nullptr);
}

TEST(FullLibraryScan, EmptyLibraryGoesStraightToTheEngineAndReturnsAnEmptyReport) {
    for (bool indexed : {true, false}) {
        SCOPED_TRACE(indexed);
        ScanRig rig;
        rig.indexed = indexed;
        rig.engine->engineFractions = {};
        auto client = rig.client();
        const auto report = client->scan(rig.recorder());
        EXPECT_EQ(report.resourceCount, 0);
        EXPECT_EQ(rig.progress, std::vector<double>{1.0});
        EXPECT_EQ(client->currentCoverage(), ScanCoverage{});
        EXPECT_EQ(rig.library->pageRequests.size(), 1u);
        EXPECT_NE(client->catalog(), nullptr);
    }
}

TEST(FullLibraryScan, LastPageOfExactlyThePageSizeEndsWithOneMoreRequest) {
    ScanRig rig;
    rig.pageSize = 2;
    for (int i = 0; i < 4; ++i) rig.library->assets.push_back(image("A/" + std::to_string(i), "b" + std::to_string(i)));
    rig.client()->scan(nullptr);
    EXPECT_EQ(rig.library->pageRequests, (std::vector<std::int64_t>{2, 2, 2}));
}

TEST(FullLibraryScan, BrokenEnumerationEndsTheScanAndLeavesNothing) {
    using Page = std::vector<LibraryAssetDescriptor>;
    struct Case {
        const char* name;
        std::function<Page(std::size_t, Page)> hook;
        std::optional<std::int64_t> count;
    };
    const Case cases[] = {
        {"more than requested",
         [](std::size_t, Page p) {
             for (auto id : {"X", "Y"}) p.push_back(image(id, id).descriptor);
             return p;
         },
         5},
        {"more than the selection has left",
         [](std::size_t, Page p) {
             p.push_back(image("X", "x").descriptor);
             return p;
         },
         std::nullopt},
        {"empty identifier",
         [](std::size_t, Page p) {
             p[0].nativeID.clear();
             return p;
         },
         std::nullopt},
        {"unknown kind",
         [](std::size_t, Page p) {
             p[0].kind = "audio";
             return p;
         },
         std::nullopt},
        {"ends before the count", [](std::size_t call, Page p) { return call == 0 ? p : Page{}; }, 5},
        {"negative count", nullptr, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScanRig rig;
        rig.pageSize = 3;
        rig.library->assets = {image("A", "a"), image("B", "b")};
        rig.library->pageHook = c.hook;
        rig.library->selectionCountOverride = c.count;
        auto client = rig.client();
        EXPECT_EQ(testing::failureOf<LibraryScanError>([&] { client->scan(nullptr); }),
                  LibraryScanError::invalidEnumeration);
        EXPECT_FALSE(client->scanning());
        EXPECT_EQ(client->catalog(), nullptr);
        EXPECT_EQ(rig.library->cursorsClosed, 1);
        rig.expectNothingLeft();
    }
}

TEST(FullLibraryScan, BatchesCloseAtTheEntryLimitAndTheirCopiesAreDeleted) {
    ScanRig rig;
    rig.batch.maximumEntries = 3;
    for (int i = 0; i < 7; ++i) rig.library->assets.push_back(image("A/" + std::to_string(i), "b" + std::to_string(i)));
    std::vector<std::size_t> assetFoldersAtIngest;
    rig.engine->onIngest = [&] {
        auto work = entriesStartingWith(rig.cacheRoot, "Library-");
        // Private whatever the umask: the work folder and the cache root made for it.
        EXPECT_EQ(fs::status(rig.cacheRoot / work.at(0)).permissions(), fs::perms::owner_all);
        EXPECT_EQ(fs::status(rig.cacheRoot).permissions(), fs::perms::owner_all);
        std::size_t folders = 0;
        for (const auto& entry : fs::directory_iterator(rig.cacheRoot / work.at(0))) {
            if (entry.is_directory() && entry.path().filename() != "DiskProbe") ++folders;
        }
        assetFoldersAtIngest.push_back(folders);
    };
    rig.client()->scan(nullptr);
    std::vector<std::size_t> sizes;
    for (const auto& batch : rig.engine->ingested) sizes.push_back(batch.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 3, 1}));
    // Each ingest sees only its own batch's copies: the earlier ones were deleted after their flush.
    EXPECT_EQ(assetFoldersAtIngest, (std::vector<std::size_t>{3, 3, 1}));
}

// A session that overlaps reads gets each batch while the next one is read: every photo once, in
// slot order, each batch's copies on disk until it was ingested and gone before the next one is.
TEST(FullLibraryScan, OverlappingSessionGetsEveryPhotoOnceWhileTheNextBatchIsRead) {
    ScanRig rig;
    rig.engine->overlapsReads = true;
    rig.batch.maximumEntries = 3;
    for (int i = 0; i < 7; ++i) rig.library->assets.push_back(image("A/" + std::to_string(i), "b" + std::to_string(i)));
    std::mutex lock;
    std::condition_variable changed;
    bool nextBatchRead = false;
    rig.library->assets[3].onRead = [&] {
        std::lock_guard guard(lock);
        nextBatchRead = true;
        changed.notify_all();
    };
    std::vector<bool> previousBatchGone;
    rig.engine->onIngest = [&] {
        // The first batch is held until the walk has read the first photo of the second.
        if (rig.engine->ingested.empty()) {
            std::unique_lock guard(lock);
            changed.wait(guard, [&] { return nextBatchRead; });
            return;
        }
        bool gone = true;
        for (const auto& entry : rig.engine->ingested.back()) {
            gone = gone && !fs::exists(rig.engine->cacheRoot / std::get<LibraryIndexReadyEntry>(entry).resource.cachePath);
        }
        previousBatchGone.push_back(gone);
    };
    const auto report = rig.client()->scan(nullptr);
    EXPECT_EQ(report.resourceCount, 7);
    std::vector<std::int64_t> slots;
    std::vector<std::size_t> sizes;
    for (const auto& batch : rig.engine->ingested) {
        sizes.push_back(batch.size());
        for (const auto& entry : batch) slots.push_back(std::get<LibraryIndexReadyEntry>(entry).slot);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 3, 1}));
    EXPECT_EQ(slots, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(rig.engine->filesPresentAtHandOver, std::vector<bool>(7, true));
    EXPECT_EQ(previousBatchGone, (std::vector<bool>{true, true}));
    rig.expectNothingLeft();
}

// An ingest still with the engine when the scan is cancelled, or that fails meanwhile, ends the scan:
// it is stopped and awaited, and nothing of the scan is left.
TEST(FullLibraryScan, OverlappedIngestIsStoppedByCancellationAndItsFailureEndsTheScan) {
    for (bool cancelled : {true, false}) {
        SCOPED_TRACE(cancelled);
        ScanRig rig;
        rig.engine->overlapsReads = true;
        rig.batch.maximumEntries = 2;
        for (int i = 0; i < 6; ++i)
            rig.library->assets.push_back(image("A/" + std::to_string(i), "b" + std::to_string(i)));
        concurrency::CancellationSource source;
        std::atomic<bool> stoppedInFlight{false};
        rig.engine->duringIngest = [&](concurrency::CancellationToken token) {
            if (!cancelled) throw std::runtime_error("engine refused");
            // Held until the scan is cancelled.
            std::mutex lock;
            std::unique_lock guard(lock);
            std::condition_variable_any().wait(guard, token, [] { return false; });
            stoppedInFlight = true;
            throw CancellationError();
        };
        // Cancelled once the second batch is read: the walk then waits for the first, still with the engine.
        int reports = 0;
        rig.onProgress = [&](double) {
            if (++reports == 4) source.cancel();
        };
        auto client = rig.client();
        if (cancelled) {
            EXPECT_THROW(client->scan(rig.recorder(), source.token()), CancellationError);
            EXPECT_TRUE(stoppedInFlight);
        } else {
            EXPECT_EQ(testing::failureOf<LibraryIndexFailure>([&] { client->scan(nullptr); }),
                      LibraryIndexFailure::operationFailed);
        }
        EXPECT_FALSE(client->scanning());
        EXPECT_EQ(client->catalog(), nullptr);
        EXPECT_EQ(rig.engine->sessionsClosed, 1);
        rig.expectNothingLeft();
    }
}

// A session that overlaps batches gets the next two batches while the one before is still with it:
// three at once, never four, each committed once and in slot order. When a batch fails while the next
// ones are with the engine, the scan reports that failure rather than the refusal of the batches after
// it, and nothing of the scan is left.
TEST(FullLibraryScan, OverlappingBatchesGoThreeAtATimeAndTheFirstFailureIsTheOneReported) {
    for (bool firstFails : {false, true}) {
        SCOPED_TRACE(firstFails);
        ScanRig rig;
        rig.engine->overlapsReads = true;
        rig.engine->overlapsBatches = true;
        rig.batch.maximumEntries = 2;
        for (int i = 0; i < 7; ++i)
            rig.library->assets.push_back(image("A/" + std::to_string(i), "b" + std::to_string(i)));
        rig.engine->duringIngest = [&](concurrency::CancellationToken) {
            if (runningQueuedBatch != 0) return;
            // The first batch is held until the second and third are with the engine too (a scan that
            // sends fewer at a time would never get there: it is let go after a long while and fails the
            // count below).
            std::unique_lock guard(rig.engine->lock);
            rig.engine->changed.wait_for(guard, std::chrono::seconds(30), [&] { return rig.engine->withEngine >= 3; });
            if (firstFails) throw std::runtime_error("first batch lost");
        };
        auto client = rig.client();
        if (firstFails) {
            try {
                client->scan(nullptr);
                ADD_FAILURE() << "the scan succeeded";
            } catch (const Failure<LibraryIndexFailure>& failure) {
                EXPECT_EQ(failure.code(), LibraryIndexFailure::operationFailed);
                EXPECT_EQ(failure.detail(), "first batch lost");
            }
            EXPECT_TRUE(rig.engine->ingested.empty());
            EXPECT_EQ(client->catalog(), nullptr);
        } else {
            EXPECT_EQ(client->scan(nullptr).resourceCount, 7);
            std::vector<std::int64_t> slots;
            for (const auto& batch : rig.engine->ingested) {
                for (const auto& entry : batch) slots.push_back(std::get<LibraryIndexReadyEntry>(entry).slot);
            }
            EXPECT_EQ(slots, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6}));
            EXPECT_EQ(rig.engine->filesPresentAtHandOver, std::vector<bool>(7, true));
        }
        EXPECT_EQ(rig.engine->mostWithEngine, 3);
        EXPECT_FALSE(client->scanning());
        EXPECT_EQ(rig.engine->sessionsClosed, 1);
        client.reset();  // a successful scan's catalog goes with its client
        rig.expectNothingLeft();
    }
}

// The catalog keeps nothing decoded while the library is read, so the scan's memory does not grow with
// it; the review then gets the usual budget: a member is read from the store once, then kept.
TEST(FullLibraryScan, TheCatalogKeepsNoDecodedEntryWhileReadingAndTheUsualBudgetAfter) {
    ScanRig rig;
    rig.library->assets = {image("A", "same"), image("B", "same")};
    auto client = rig.client();
    const auto report = client->scan(nullptr);
    ASSERT_EQ(report.exactResourceGroups.size(), 1u);
    const auto catalog = client->catalog();
    ASSERT_NE(catalog, nullptr);
    EXPECT_EQ(catalog->safetyMetadata(report.exactResourceGroups[0]).size(), 2u);
    EXPECT_EQ(catalog->storeReads(), 2u);
    catalog->safetyMetadata(report.exactResourceGroups[0]);
    EXPECT_EQ(catalog->storeReads(), 2u);
}

TEST(FullLibraryScan, FoldersOfTheScanArePrivateUnderAnOpenUmask) {
    struct OpenUmask {
        mode_t previous = ::umask(0);
        ~OpenUmask() { ::umask(previous); }
    } openUmask;
    ScanRig rig;
    rig.library->assets = {image("A", "a"), image("B", "b")};
    std::map<std::string, unsigned> modes;
    rig.engine->onIngest = [&] {
        const fs::path work = rig.cacheRoot / entriesStartingWith(rig.cacheRoot, "Library-").at(0);
        modes[work.filename().string()] = static_cast<unsigned>(fs::status(work).permissions());
        for (const auto& entry : fs::directory_iterator(work)) {
            if (entry.is_directory())
                modes[entry.path().filename().string()] = static_cast<unsigned>(entry.status().permissions());
        }
    };
    rig.client()->scan(nullptr);
    // The work folder, its "DiskProbe" and one folder per asset.
    ASSERT_EQ(modes.size(), 4u);
    EXPECT_EQ(modes.count("DiskProbe"), 1u);
    for (const auto& [name, mode] : modes) EXPECT_EQ(mode, 0700u) << name;
}

TEST(FullLibraryScan, LiveLimitsFlushBeforeTheAssetThatWouldPassABudget) {
    struct Case {
        const char* name;
        int images;
        std::int64_t bytes;
        std::vector<std::size_t> batches;
    };
    const Case cases[] = {
        {"65 images of 1 MiB: 64 entries", 65, kMiB, {64, 1}},
        {"100 MiB originals: 4 x 100 MiB + 128 MiB passes 512 MiB", 6, 100 * kMiB, {4, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScanRig rig;
        rig.cacheBudget = 536'870'912;
        for (int i = 0; i < c.images; ++i) {
            auto asset = image("A/" + std::to_string(i), "b" + std::to_string(i));
            asset.claimedBytes = c.bytes;
            rig.library->assets.push_back(asset);
        }
        rig.client()->scan(nullptr);
        std::vector<std::size_t> sizes;
        for (const auto& batch : rig.engine->ingested) sizes.push_back(batch.size());
        EXPECT_EQ(sizes, c.batches);
        EXPECT_EQ(rig.library->readCaps.front(), 128 * kMiB);
    }
}

TEST(FullLibraryScan, NonImagesNeverFlushByBytes) {
    ScanRig rig;
    rig.batch.maximumOriginalBytes = 10;  // perAssetCap 10: every image after the first flushes first
    rig.library->assets = {image("A", "12345"), ofKind("V1", "videos"), ofKind("V2", "videos"), image("B", "67890")};
    rig.client()->scan(nullptr);
    std::vector<std::size_t> sizes;
    for (const auto& batch : rig.engine->ingested) sizes.push_back(batch.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 1}));
}

TEST(FullLibraryScan, EngineDisagreementIsRejectedAndCleansUp) {
    const std::pair<const char*, std::function<void(LibraryIndexOutput&)>> cases[] = {
        {"skip map off by one", [](LibraryIndexOutput& o) { ++o.skipped["unsupported_media"]; }},
        {"extra skip reason at zero", [](LibraryIndexOutput& o) { o.skipped["resource_budget"] = 0; }},
        {"visited count", [](LibraryIndexOutput& o) { --o.visitedCount; }},
        {"selection count", [](LibraryIndexOutput& o) { ++o.selectionCount; }},
        {"lost resource", [](LibraryIndexOutput& o) { o.report = exactReport({}); }},
        {"member moved",
         [](LibraryIndexOutput& o) { o.report.exactResourceGroups.at(0).members.at(0).cachePath = "elsewhere/x.jpg"; }},
    };
    for (const auto& [name, tamper] : cases) {
        SCOPED_TRACE(name);
        ScanRig rig;
        rig.library->assets = {image("A", "same"), image("B", "same"), ofKind("V", "videos")};
        rig.engine->tamper = tamper;
        auto client = rig.client();
        EXPECT_EQ(testing::failureOf<ReviewFailure>([&] { client->scan(rig.recorder()); }), ReviewFailure::engineRejected);
        EXPECT_FALSE(client->scanning());
        EXPECT_EQ(client->catalog(), nullptr);
        EXPECT_NE(rig.progress.back(), 1.0);
        rig.expectNothingLeft();
    }
}

TEST(FullLibraryScan, SecondScanWhileOneRunsIsRefusedAndChangesNothing) {
    ScanRig rig;
    rig.library->assets = {image("A", "a"), image("B", "b"), image("C", "c")};
    auto client = rig.client();
    bool refused = false;
    int reports = 0;
    rig.onProgress = [&](double) {
        if (++reports != 2) return;
        const auto before = client->currentCoverage();
        EXPECT_EQ(testing::failureOf<LibraryScanError>([&] { client->scan(nullptr); }), LibraryScanError::scanInProgress);
        // Another thread is refused too; its outcome is checked here, so a scan that goes through cannot
        // throw out of the thread.
        std::optional<LibraryScanError> otherCode;
        std::thread other([&] {
            try {
                client->scan(nullptr);
            } catch (const Failure<LibraryScanError>& failure) {
                otherCode = failure.code();
            }
        });
        other.join();
        EXPECT_EQ(otherCode, LibraryScanError::scanInProgress);
        refused = true;
        EXPECT_TRUE(client->scanning());
        EXPECT_EQ(client->currentCoverage(), before);
    };
    const auto report = client->scan(rig.recorder());
    EXPECT_TRUE(refused);
    EXPECT_EQ(client->currentCoverage().visitedCount, 3);
    EXPECT_EQ(rig.library->cursorsClosed, 1);
    EXPECT_NE(client->catalog(), nullptr);
}

TEST(FullLibraryScan, CancellationMidWalkLeavesNoWorkNoCatalogAndTheFinishedCounts) {
    for (bool indexed : {true, false}) {
        SCOPED_TRACE(indexed);
        ScanRig rig;
        rig.indexed = indexed;
        rig.batch.maximumEntries = 2;
        for (int i = 0; i < 6; ++i)
            rig.library->assets.push_back(image("A/" + std::to_string(i), "b" + std::to_string(i)));
        concurrency::CancellationSource source;
        int reports = 0;
        rig.onProgress = [&](double) {
            if (++reports == 3) source.cancel();
        };
        auto client = rig.client();
        EXPECT_THROW(client->scan(rig.recorder(), source.token()), CancellationError);
        EXPECT_FALSE(client->scanning());
        EXPECT_EQ(client->catalog(), nullptr);
        EXPECT_EQ(client->currentCoverage().visitedCount, 3);
        EXPECT_EQ(rig.library->cursorsClosed, 1);
        if (indexed) {
            EXPECT_EQ(rig.engine->sessionsClosed, 1);
        }
        rig.expectNothingLeft();
    }
}

TEST(FullLibraryScan, FatalErrorsEndTheScanWhereverTheyArise) {
    struct Case {
        const char* name;
        std::function<void(ScanRig&)> arrange;
        std::function<void(FullLibraryScanClient&)> expect;
    };
    auto failsWith = [](auto code) {
        return std::function<void(FullLibraryScanClient&)>([code](FullLibraryScanClient& c) {
            EXPECT_EQ(testing::failureOf<decltype(code)>([&] { c.scan(nullptr); }), code);
        });
    };
    auto readFails = [](std::function<void()> thrower) {
        return [thrower](ScanRig& rig) {
            rig.library->assets = {image("A", "a"), image("B", "b")};
            rig.library->assets[1].onRead = thrower;
        };
    };
    const Case cases[] = {
        {"permission lost during a read",
         readFails([] { throw Failure<LibraryScanError>(LibraryScanError::permissionDenied); }),
         failsWith(LibraryScanError::permissionDenied)},
        {"live session moved on during a read",
         readFails([] { throw Failure<LiveSessionError>(LiveSessionError::needsRevalidation); }),
         failsWith(LiveSessionError::needsRevalidation)},
        {"helper unavailable during a read",
         readFails([] { throw Failure<ReviewFailure>(ReviewFailure::helperUnavailable); }),
         failsWith(ReviewFailure::helperUnavailable)},
        {"disk refused before the second asset",
         [](ScanRig& rig) {
             rig.library->assets = {image("A", "a"), image("B", "b")};
             rig.inspector->refuseAtCall = 5;  // set-up, start, asset A, A's folder, then B
         },
         failsWith(ReviewFailure::insufficientStorage)},
        {"asset folder cannot be measured",
         [](ScanRig& rig) {
             rig.library->assets = {image("A", "a"), image("B", "b")};
             rig.inspector->failAtCall = 4;  // set-up, start, asset A, then A's folder after its read
         },
         [](FullLibraryScanClient& c) {
             EXPECT_EQ(testing::systemErrorOf([&] { c.scan(nullptr); }), std::errc::permission_denied);
         }},
        {"ingest fails",
         [](ScanRig& rig) {
             rig.library->assets = {image("A", "a")};
             rig.engine->onIngest = [] { throw Failure<ReviewFailure>(ReviewFailure::timedOut); };
         },
         failsWith(LibraryIndexFailure::operationFailed)},
        {"catalog store fails during a registration",
         [](ScanRig& rig) {
             rig.library->assets = {image("A", "a"), image("B", "b"), image("C", "c")};
             // Reading B takes the catalog's table away, so B's registration finds no store to write to.
             rig.library->assets[1].onRead = [&rig] {
                 const auto names = entriesStartingWith(rig.cacheRoot, "Catalog-");
                 ASSERT_EQ(names.size(), 1u);
                 sqlite::Database(rig.cacheRoot / names[0] / SealedCatalogStore::kDatabaseName,
                                  sqlite::OpenOptions{.mode = sqlite::OpenMode::readWrite})
                     .exec("DROP TABLE catalog");
             };
             rig.library->assets[2].onRead = [] { ADD_FAILURE() << "read after the catalog store failed"; };
         },
         failsWith(NativeReviewError::unavailable)},
        {"session cannot be made",
         [](ScanRig& rig) {
             rig.library->assets = {image("A", "a")};
             rig.engine->makingSession = [] { throw Failure<LibraryIndexFailure>(LibraryIndexFailure::operationFailed); };
         },
         failsWith(LibraryIndexFailure::operationFailed)},
        {"session cannot be made while a read fails: the session's failure is reported",
         [](ScanRig& rig) {
             rig.library->assets = {image("A", "a"), image("B", "b")};
             rig.library->assets[1].onRead = [] { throw Failure<LibraryScanError>(LibraryScanError::permissionDenied); };
             rig.engine->makingSession = [] { throw Failure<LibraryIndexFailure>(LibraryIndexFailure::operationFailed); };
         },
         failsWith(LibraryIndexFailure::operationFailed)},
        {"binding of another library",
         [](ScanRig& rig) {
             rig.library->assets = {image("A", "a")};
             rig.library->binding = AlbumLibraryBinding{"another-library", "app-observation-1", std::nullopt};
         },
         failsWith(LibraryScanError::changed)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScanRig rig;
        c.arrange(rig);
        auto client = rig.client();
        c.expect(*client);
        EXPECT_FALSE(client->scanning());
        EXPECT_EQ(client->catalog(), nullptr);
        EXPECT_EQ(rig.library->cursorsClosed, 1);
        EXPECT_EQ(rig.engine->sessionsClosed, rig.engine->sessionsMade);
        rig.expectNothingLeft();
    }
}

// Starting the engine for a session takes as long as reading the first few dozen small photos: the walk
// reads them meanwhile, and the first batch goes to the session once it is there.
TEST(FullLibraryScan, TheSessionIsMadeWhileTheFirstPhotosAreRead) {
    ScanRig rig;
    rig.library->assets = {image("A", "a"), image("B", "a"), image("C", "c")};
    std::promise<void> firstRead;
    rig.library->assets[0].onRead = [&] { firstRead.set_value(); };
    bool readBeforeSession = false;
    rig.engine->makingSession = [&, read = firstRead.get_future().share()] {
        readBeforeSession = read.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    };
    auto client = rig.client();
    const PreviewReport report = client->scan(nullptr);
    EXPECT_TRUE(readBeforeSession);
    ASSERT_EQ(rig.engine->ingested.size(), 1u);
    EXPECT_EQ(rig.engine->ingested[0].size(), 3u);
    EXPECT_EQ(report.exactResourceGroups.size(), 1u);
    EXPECT_EQ(rig.engine->sessionsClosed, 1);
    EXPECT_TRUE(entriesStartingWith(rig.cacheRoot, "Library-").empty());
}

TEST(FullLibraryScan, FailureBeforeTheSelectionOpensCreatesNothing) {
    ScanRig rig;
    rig.library->assets = {image("A", "a")};
    rig.prepare = [] { throw Failure<LiveSessionError>(LiveSessionError::needsRevalidation); };
    auto client = rig.client();
    client->releaseCatalog();
    EXPECT_EQ(testing::failureOf<LiveSessionError>([&] { client->scan(nullptr); }), LiveSessionError::needsRevalidation);
    EXPECT_FALSE(client->scanning());
    EXPECT_FALSE(fs::exists(rig.cacheRoot));
    EXPECT_TRUE(rig.library->pageRequests.empty());

    concurrency::CancellationSource cancelled;
    cancelled.cancel();
    rig.prepare = nullptr;
    auto second = rig.client();
    EXPECT_THROW(second->scan(nullptr, cancelled.token()), CancellationError);
    EXPECT_FALSE(second->scanning());
    EXPECT_FALSE(fs::exists(rig.cacheRoot));
}

}  // namespace
}  // namespace lumasift::scantest
