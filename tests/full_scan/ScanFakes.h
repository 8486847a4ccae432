#pragma once
// Fakes for the full-library scan: a library source (paged or not) whose assets are byte strings with
// per-asset faults, a steerable disk inspector, and an engine (indexed or snapshot only) that groups
// exact copies the way the real one does and can be told to disagree.
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Lumasift_Direct/Scan/FullLibraryScanClient.h"
#include "platform/core/Identifiers.h"
#include "StoreCore/Catalog/NativeReviewCatalog.h"
#include "StoreCore/Shared/Hex.h"
#include "tests/support/TempFolder.h"

namespace lumasift::scantest {

namespace fs = std::filesystem;
using lumasift::testing::TempFolder;

inline Bytes scanKey(std::size_t size = 32) { return Bytes(size, 0x5A); }

// Names directly below a folder that start with prefix.
inline std::vector<std::string> entriesStartingWith(const fs::path& folder, const std::string& prefix) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        auto name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    return names;
}

inline PhotoSafetyMetadata allKnownMetadata() {
    PhotoSafetyMetadata m;
    m.knownFields = {"favorite", "edited", "raw",         "livePhoto", "albums",
                     "keywords", "title",  "captureDate", "location",  "dimensions"};
    m.favorite = false;
    m.edited = false;
    m.raw = false;
    m.livePhoto = false;
    m.albums = std::vector<std::string>{};
    m.keywords = std::vector<std::string>{};
    m.title = "t";
    m.captureDate = "2021-05-04T12:00:00Z";
    m.width = 4;
    m.height = 3;
    return m;
}

struct FakeAsset {
    LibraryAssetDescriptor descriptor;
    std::string bytes;
    PhotoSafetyMetadata metadata;
    std::optional<std::int64_t> claimedBytes;  // a byte count reported without writing that many bytes
    std::function<void()> onRead;              // thrown errors become the read's failure
    bool identityDiffers = false;              // the recorded identity shows other bytes
};

inline FakeAsset image(const std::string& id, const std::string& bytes) {
    FakeAsset asset;
    asset.descriptor = {id, "images", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    asset.bytes = bytes;
    asset.metadata = allKnownMetadata();
    return asset;
}

inline FakeAsset ofKind(const std::string& id, const std::string& kind) {
    FakeAsset asset = image(id, "x");
    asset.descriptor.kind = kind;
    return asset;
}

// What the fake library remembers of every read and cursor.
struct FakeLibraryState {
    std::vector<FakeAsset> assets;
    std::map<std::string, NativeAssetSource> identities;
    std::vector<std::int64_t> pageRequests;
    std::vector<std::int64_t> readCaps;
    int cursorsClosed = 0;
    std::optional<std::int64_t> selectionCountOverride;
    // Replaces the page the cursor would return (call index, the page) when it answers.
    std::function<std::vector<LibraryAssetDescriptor>(std::size_t, std::vector<LibraryAssetDescriptor>)> pageHook;
    std::optional<AlbumLibraryBinding> binding;
};

class FakeCursor final : public LibrarySelectionCursor {
public:
    explicit FakeCursor(std::shared_ptr<FakeLibraryState> state) : state_(std::move(state)) {}
    std::int64_t selectionCount() const override {
        return state_->selectionCountOverride.value_or(static_cast<std::int64_t>(state_->assets.size()));
    }
    std::vector<LibraryAssetDescriptor> next(std::int64_t maximum, concurrency::CancellationToken cancel) override {
        concurrency::throwIfCancelled(cancel);
        state_->pageRequests.push_back(maximum);
        std::vector<LibraryAssetDescriptor> page;
        while (static_cast<std::int64_t>(page.size()) < maximum && offset_ < state_->assets.size()) {
            page.push_back(state_->assets[offset_++].descriptor);
        }
        if (state_->pageHook) page = state_->pageHook(state_->pageRequests.size() - 1, std::move(page));
        return page;
    }
    void close() noexcept override { ++state_->cursorsClosed; }

private:
    std::shared_ptr<FakeLibraryState> state_;
    std::size_t offset_ = 0;
};

// Reads write the asset's bytes into the given folder; the identity is what the read saw.
class FakeSource : public virtual LocalLibrarySource {
public:
    explicit FakeSource(std::shared_ptr<FakeLibraryState> state) : state_(std::move(state)) {}

    std::vector<LibraryAssetDescriptor> descriptors(concurrency::CancellationToken cancel) override {
        concurrency::throwIfCancelled(cancel);
        std::vector<LibraryAssetDescriptor> all;
        for (const auto& asset : state_->assets) all.push_back(asset.descriptor);
        return all;
    }
    PhotoResourceSnapshot snapshot(const LibraryAssetDescriptor& descriptor, const fs::path& folder, std::int64_t cap,
                                   concurrency::CancellationToken cancel) override {
        concurrency::throwIfCancelled(cancel);
        state_->readCaps.push_back(cap);
        const FakeAsset& asset = find(descriptor.nativeID);
        if (asset.onRead) asset.onRead();
        const std::int64_t size = asset.claimedBytes.value_or(static_cast<std::int64_t>(asset.bytes.size()));
        if (size > cap) throw Failure<OriginalStreamError>(OriginalStreamError::resourceBudget);
        const std::string name = newUuid() + ".jpg";
        std::ofstream(folder / name, std::ios::binary) << asset.bytes;
        PhotoResourceSnapshot read;
        read.assetID = descriptor.nativeID;
        read.resourceID = "original-photo-0";
        read.cachePath = name;
        read.sha256 = sha256DigestHex(asset.bytes);
        read.byteCount = size;
        read.metadata = asset.metadata;
        NativeAssetSource identity{descriptor.nativeID, "original-photo-0", read.sha256, size, "photo-content-v1:r"};
        if (asset.identityDiffers) identity.digest = sha256DigestHex(std::string("other"));
        state_->identities[descriptor.nativeID] = identity;
        return read;
    }
    NativeAssetSource identity(const std::string& nativeID) override {
        auto found = state_->identities.find(nativeID);
        if (found == state_->identities.end()) throw Failure<LibraryScanError>(LibraryScanError::changed);
        return found->second;
    }
    std::optional<AlbumLibraryBinding> albumLibraryBinding() override { return state_->binding; }
    NativeAssetSource source(const std::string& nativeID, const std::string&) override { return identity(nativeID); }
    NativePresentation presentation(const std::string&) override {
        throw Failure<NativeReviewError>(NativeReviewError::unavailable);
    }

protected:
    const FakeAsset& find(const std::string& id) const {
        for (const auto& asset : state_->assets) {
            if (asset.descriptor.nativeID == id) return asset;
        }
        throw std::runtime_error("unknown asset");
    }
    std::shared_ptr<FakeLibraryState> state_;
};

class FakePagedSource final : public FakeSource, public LibraryPagedSource {
public:
    using FakeSource::FakeSource;
    std::vector<LibraryAssetDescriptor> descriptors(concurrency::CancellationToken cancel) override {
        return FakeSource::descriptors(cancel);
    }
    PhotoResourceSnapshot snapshot(const LibraryAssetDescriptor& d, const fs::path& folder, std::int64_t cap,
                                   concurrency::CancellationToken cancel) override {
        return FakeSource::snapshot(d, folder, cap, cancel);
    }
    NativeAssetSource identity(const std::string& id) override { return FakeSource::identity(id); }
    std::optional<AlbumLibraryBinding> albumLibraryBinding() override { return FakeSource::albumLibraryBinding(); }
    NativeAssetSource source(const std::string& id, const std::string& role) override {
        return FakeSource::source(id, role);
    }
    NativePresentation presentation(const std::string& id) override { return FakeSource::presentation(id); }
    std::unique_ptr<LibrarySelectionCursor> openSelection(concurrency::CancellationToken cancel) override {
        concurrency::throwIfCancelled(cancel);
        return std::make_unique<FakeCursor>(state_);
    }
};

// Plenty of room unless told otherwise; counts its calls.
class FakeInspector final : public LibraryDiskInspector {
public:
    LibraryDiskState inspect(const fs::path& folder) const override {
        ++calls;
        if (refuseAtCall && calls == *refuseAtCall) return {0, 0};
        if (failAtCall && calls == *failAtCall) {
            throw fs::filesystem_error("cannot measure", folder, std::make_error_code(std::errc::permission_denied));
        }
        if (!fs::exists(folder))
            throw fs::filesystem_error("no folder", folder, std::make_error_code(std::errc::no_such_file_or_directory));
        return {std::int64_t{1} << 50, 0};
    }
    mutable int calls = 0;
    std::optional<int> refuseAtCall;
    std::optional<int> failAtCall;  // this call throws the file system's own error
};

// Groups resources by digest into exact groups, as the engine would, with the members' missing
// metadata recomputed from what travelled with them.
inline PreviewReport exactReport(const std::vector<PhotoResourceSnapshot>& resources) {
    PreviewReport report;
    report.resourceCount = static_cast<std::int64_t>(resources.size());
    report.assetCount = report.resourceCount;
    std::map<std::string, std::vector<const PhotoResourceSnapshot*>> byDigest;
    for (const auto& r : resources) byDigest[r.sha256].push_back(&r);
    for (const auto& [digest, members] : byDigest) {
        if (members.size() < 2) continue;
        PreviewGroup group;
        group.sha256 = digest;
        group.matchScope = std::string(kExactMatchScope);
        group.decision = {"low", false, "review"};
        for (const auto* r : members) {
            PreviewMember m;
            m.assetID = r->assetID;
            m.resourceID = r->resourceID;
            m.cachePath = r->cachePath;
            m.byteCount = r->byteCount;
            auto gaps = FullLibraryScanClient::gaps(r->metadata);
            m.missingMetadata.assign(gaps.begin(), gaps.end());
            m.resourceSHA256 = digest;
            if (!m.missingMetadata.empty()) group.decision = {"unknown", false, "keep_both"};
            group.members.push_back(std::move(m));
        }
        report.exactResourceGroups.push_back(std::move(group));
    }
    return report;
}

struct FakeEngineState {
    fs::path cacheRoot;
    std::vector<std::vector<LibraryIndexEntry>> ingested;
    std::vector<PhotoScanSnapshot> snapshots;
    std::vector<bool> filesPresentAtHandOver;  // per ready entry or resource: its copy was on disk
    int sessionsMade = 0;
    int sessionsClosed = 0;
    // Runs on the thread that makes the session, before it is made; may throw.
    std::function<void()> makingSession;
    std::function<void(LibraryIndexOutput&)> tamper;
    std::function<void()> onIngest;
    // Runs on the ingest's thread with the ingest's token; may throw.
    std::function<void(concurrency::CancellationToken)> duringIngest;
    bool overlapsReads = false;  // the session's answer
    // Overlapping batches, as the engine takes them: each commits only after the one before it did,
    // and is refused when that one did not.
    bool overlapsBatches = false;
    std::mutex lock;  // guards the two below
    std::condition_variable changed;
    int withEngine = 0;  // jobs started and not yet ended
    int mostWithEngine = 0;
    std::vector<double> engineFractions = {0.0, 0.5, 1.0};
};

// The place, from 0 in queue order, of the queued batch whose job runs on this thread; -1 outside one. A
// batch's job may start after the next one's on a busy machine, so a test picks a batch by this.
inline thread_local int runningQueuedBatch = -1;

inline void noteFiles(FakeEngineState& state, const PhotoResourceSnapshot& resource) {
    state.filesPresentAtHandOver.push_back(fs::is_regular_file(state.cacheRoot / resource.cachePath));
}

class FakeSession final : public LibraryIndexSession {
public:
    FakeSession(std::shared_ptr<FakeEngineState> state, std::int64_t n) : state_(std::move(state)), n_(n) {}
    void ingest(const std::vector<LibraryIndexEntry>& entries, concurrency::CancellationToken cancel) override {
        if (state_->onIngest) state_->onIngest();
        if (state_->duringIngest) state_->duringIngest(cancel);
        commit(entries);
    }
    IngestJob queueIngest(std::vector<LibraryIndexEntry> entries) override {
        if (!state_->overlapsBatches) return LibraryIndexSession::queueIngest(std::move(entries));
        auto committed = std::make_shared<std::promise<bool>>();
        std::shared_future<bool> previous = std::exchange(lastCommitted_, committed->get_future().share());
        const int place = queued_++;
        return [this, entries = std::move(entries), previous, committed, place](concurrency::CancellationToken cancel) {
            runningQueuedBatch = place;
            struct Left {
                ~Left() { runningQueuedBatch = -1; }
            } left;
            auto changeWithEngine = [this](int by) {
                std::lock_guard guard(state_->lock);
                state_->withEngine += by;
                state_->mostWithEngine = std::max(state_->mostWithEngine, state_->withEngine);
                state_->changed.notify_all();
            };
            changeWithEngine(1);
            try {
                if (state_->duringIngest) state_->duringIngest(cancel);
                if (previous.valid() && !previous.get()) {
                    throw Failure<ReviewFailure>(ReviewFailure::engineRejected,
                                                 "the earlier batch ended without being committed");
                }
                if (state_->onIngest) state_->onIngest();
                commit(entries);
            } catch (...) {
                committed->set_value(false);
                changeWithEngine(-1);
                throw;
            }
            committed->set_value(true);
            changeWithEngine(-1);
        };
    }
    bool overlapsBatches() const override { return state_->overlapsBatches; }
    void commit(const std::vector<LibraryIndexEntry>& entries) {
        for (const auto& entry : entries) {
            if (auto* ready = std::get_if<LibraryIndexReadyEntry>(&entry)) {
                noteFiles(*state_, ready->resource);
                resources_.push_back(ready->resource);
            } else {
                ++skipped_[std::get<LibraryIndexSkippedEntry>(entry).reason];
            }
        }
        visited_ += static_cast<std::int64_t>(entries.size());
        state_->ingested.push_back(entries);
    }
    LibraryIndexOutput finalize(concurrency::CancellationToken cancel) override { return finalize(nullptr, cancel); }
    LibraryIndexOutput finalize(const Progress& progress, concurrency::CancellationToken) override {
        if (progress) {
            for (double x : state_->engineFractions) progress(x);
        }
        LibraryIndexOutput output{exactReport(resources_), n_, visited_, skipped_};
        if (state_->tamper) state_->tamper(output);
        return output;
    }
    void close() override { ++state_->sessionsClosed; }
    bool overlapsReads() const override { return state_->overlapsReads; }

private:
    std::shared_ptr<FakeEngineState> state_;
    std::int64_t n_;
    std::int64_t visited_ = 0;
    std::map<std::string, std::int64_t> skipped_;
    std::vector<PhotoResourceSnapshot> resources_;
    std::shared_future<bool> lastCommitted_;
    int queued_ = 0;
};

class FakeSnapshotEngine final : public LibraryScanEngine {
public:
    explicit FakeSnapshotEngine(std::shared_ptr<FakeEngineState> state) : state_(std::move(state)) {}
    PreviewReport scan(const PhotoScanSnapshot& snapshot, const fs::path& cacheRoot,
                       concurrency::CancellationToken) override {
        state_->cacheRoot = cacheRoot;
        for (const auto& r : snapshot.resources) noteFiles(*state_, r);
        state_->snapshots.push_back(snapshot);
        return exactReport(snapshot.resources);
    }

private:
    std::shared_ptr<FakeEngineState> state_;
};

class FakeIndexedEngine final : public LibraryIndexedEngine {
public:
    explicit FakeIndexedEngine(std::shared_ptr<FakeEngineState> state) : state_(std::move(state)) {}
    PreviewReport scan(const PhotoScanSnapshot&, const fs::path&, concurrency::CancellationToken) override {
        throw std::logic_error("the indexed road never sends a snapshot");
    }
    std::unique_ptr<LibraryIndexSession> makeIndexSession(std::int64_t n, const fs::path& cacheRoot, ByteView,
                                                          concurrency::CancellationToken) override {
        if (state_->makingSession) state_->makingSession();
        ++state_->sessionsMade;
        state_->cacheRoot = cacheRoot;
        return std::make_unique<FakeSession>(state_, n);
    }

private:
    std::shared_ptr<FakeEngineState> state_;
};

// A client over the fakes with roomy limits that tests narrow where they need to.
struct ScanRig {
    TempFolder temp;
    fs::path cacheRoot = temp.path() / "Runtime";
    std::shared_ptr<FakeLibraryState> library = std::make_shared<FakeLibraryState>();
    std::shared_ptr<FakeEngineState> engine = std::make_shared<FakeEngineState>();
    std::shared_ptr<FakeInspector> inspector = std::make_shared<FakeInspector>();
    bool paged = true;
    bool indexed = true;
    std::int64_t cacheBudget = 1 << 30;
    std::int64_t pageSize = 256;
    LibraryDiskPolicy policy = LibraryDiskPolicy::live();
    LibraryIndexBatchPolicy batch{64, 536'870'912};
    std::function<void()> prepare;
    std::vector<double> progress;
    std::function<void(double)> onProgress;

    std::unique_ptr<FullLibraryScanClient> client() {
        std::shared_ptr<LocalLibrarySource> source;
        if (paged) source = std::make_shared<FakePagedSource>(library);
        else source = std::make_shared<FakeSource>(library);
        std::shared_ptr<LibraryScanEngine> scanEngine;
        if (indexed) scanEngine = std::make_shared<FakeIndexedEngine>(engine);
        else scanEngine = std::make_shared<FakeSnapshotEngine>(engine);
        return std::make_unique<FullLibraryScanClient>(source, scanEngine, cacheRoot, scanKey(), cacheBudget, pageSize,
                                                       policy, inspector, batch, prepare);
    }
    PreviewScanClient::Progress recorder() {
        return [this](double x) {
            progress.push_back(x);
            if (onProgress) onProgress(x);
        };
    }
    // Nothing of a scan is left below the cache root.
    void expectNothingLeft() const {
        EXPECT_TRUE(entriesStartingWith(cacheRoot, "Library-").empty());
        EXPECT_TRUE(entriesStartingWith(cacheRoot, "Catalog-").empty());
    }
};

}  // namespace lumasift::scantest
