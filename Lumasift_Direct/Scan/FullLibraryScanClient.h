#pragma once
// FullLibraryScanClient: the live session's scan back end. One scan walks the library's selection page by
// page, streams each photo's original into a private work folder below the runtime cache, registers it in
// a new sealed native review catalog, records it in a keyed expected-resource manifest and hands it to
// the engine under the catalog's tokens (never a native identifier); then it checks the engine's answer
// against the manifest and returns the report. An asset that cannot be read is skipped with a reason;
// only cancellation, engine and storage failures (the catalog store's included), a refused disk
// admission, a lost live session, a denied permission and a broken enumeration end the whole scan, and then nothing of it is left behind
// (no work folder, no catalog). Memory stays bounded by one page and one engine batch when the source
// pages and the engine indexes in batches. A session that overlaps reads ingests each batch on a thread
// of its own while the next one is read, and deletes its copies there once ingested; one that also
// overlaps batches gets the next batch while the one before is still with it (two with the engine at
// most; those and the batch being read together within one batch's budgets). Batches are awaited in
// order, so the first failure is the one reported; a scan that ends stops and awaits them all first.
// The whole cache is measured at every batch and page; before each read only the free space is.
// Nothing decoded is kept in the catalog while the library is read. With an index session and a source
// that serves several reads at once, the page's next originals are copied that many at a time on threads
// of their own ahead of the walk, each admitted before it starts under its share of what the budgets
// leave (counted as staged until the walk takes it); the walk takes them in selection order, so batches,
// skips, progress and the first error are those of one read at a time, and a scan that ends stops and
// awaits them before its folder goes.
//
// Two forms, chosen per scan by the engine: an engine that offers LibraryIndexedEngine gets batches
// during the walk and each batch's copies are deleted after it was ingested; a plain LibraryScanEngine
// gets one snapshot of every copy at the end.
//
// Threads: scan() blocks the calling thread and is cancelled through its token; the progress closure is
// called synchronously on that thread. The client's own state (scanning flag, coverage, catalog) is
// behind a lock, so coverage() and catalog() may be read from another thread at any time, and a second
// scan() while one runs fails at once with LibraryScanError::scanInProgress. A catalog's own thread rules
// are in NativeReviewCatalog.h; releaseCatalog() (the owner's shutdown) is the only call of the client
// that closes one it handed out.
// Errors: see scan().
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Lumasift_Direct/Engine/LibraryEngineBridge.h"
#include "Lumasift_Direct/Engine/LibraryIndexSession.h"
#include "platform/core/Bytes.h"
#include "StoreCore/Cache/LibraryDiskAdmission.h"
#include "StoreCore/LiveSession/LibrarySource.h"
#include "StoreCore/SavedReview/PreviewScanClient.h"
#include "StoreCore/SavedReview/ScanCoverage.h"
#include "StoreCore/Shared/LibraryScanTypes.h"

namespace lumasift {

class NativeReviewCatalog;

class FullLibraryScanClient final : public PreviewScanClient {
public:
    using PrepareFreshScan = std::function<void()>;

    // The library context every catalog of this client is made for; a source binding of another
    // context fails the scan.
    static constexpr std::string_view kLibraryContext = "local-photos-library-v1";
    static constexpr std::int64_t kMaximumPageSize = 2000;
    static constexpr std::int64_t kPerAssetCap = 134'217'728;  // 128 MiB: no original is read past this
    static constexpr NearSettings kNearSettings{180, 10};

    // Throws Failure<LibraryScanError>(resourceBudget) when the key is shorter than 32 bytes, cacheBudget
    // < 1, pageSize or indexBatch.maximumEntries outside 1...2000 or indexBatch.maximumOriginalBytes < 1.
    // The disk policy is examined by every admission, not here. Without an inspector the client measures
    // the local file system (LocalLibraryDiskInspector).
    FullLibraryScanClient(std::shared_ptr<LocalLibrarySource> source, std::shared_ptr<LibraryScanEngine> engine,
                          std::filesystem::path cacheRoot, Bytes key, std::int64_t cacheBudget, std::int64_t pageSize,
                          LibraryDiskPolicy diskPolicy, std::shared_ptr<const LibraryDiskInspector> diskInspector,
                          LibraryIndexBatchPolicy indexBatch, PrepareFreshScan prepareFreshScan);
    ~FullLibraryScanClient() override;

    FullLibraryScanClient(const FullLibraryScanClient&) = delete;
    FullLibraryScanClient& operator=(const FullLibraryScanClient&) = delete;

    // One whole scan. Progress: (i + 1) / max(n, 1) x 0.85 after asset i, 0.85 + 0.14 x the engine's
    // fraction while an index session finalizes, 1.0 once the work folder is gone. On success the new
    // catalog becomes catalog(). The previous one is dropped when the scan begins and closed by its last
    // holder: a reader that still holds it keeps a usable catalog, and the scan never closes a catalog
    // that another thread may be using.
    // Errors: LibraryScanError::scanInProgress while another scan runs (nothing changes);
    // invalidEnumeration for a broken selection; changed for a binding of another library context;
    // permissionDenied; ReviewFailure (insufficientStorage for a refused disk admission, engineRejected
    // when the engine's counts, skips or groups disagree with what was read, the engine's own failures);
    // LibraryIndexFailure::operationFailed for a failed ingest or manifest write; LiveSessionError;
    // CancellationError; errors of prepareFreshScan, the source's selection, the manifest, the catalog
    // store and the file system unchanged.
    PreviewReport scan(const Progress& progress, concurrency::CancellationToken cancel = {});

    // PreviewScanClient.
    PreviewReport scan(FixtureScenario scenario, const Progress& progress,
                       concurrency::CancellationToken cancel = {}) override;
    ScanCoverage coverage(const PreviewReport& report, FixtureScenario scenario) const override;
    std::shared_ptr<NativeReviewCatalog> catalog() const override;
    void releaseCatalog() override;
    bool tellsLibraryCause() const noexcept override { return true; }
    std::optional<StoreFileCause> libraryCause() const override;
    std::string libraryAccessCommand() const override { return source_->libraryAccessCommand(); }
    bool libraryAccessLimited() const override { return source_->libraryAccessLimited(); }

    ScanCoverage currentCoverage() const;
    bool scanning() const;

    const std::filesystem::path& cacheRoot() const { return cacheRoot_; }
    std::int64_t cacheBudget() const { return cacheBudget_; }
    std::int64_t pageSize() const { return pageSize_; }
    const LibraryDiskPolicy& diskPolicy() const { return diskPolicy_; }
    const std::shared_ptr<const LibraryDiskInspector>& diskInspector() const { return diskInspector_; }
    const LibraryIndexBatchPolicy& indexBatch() const { return indexBatch_; }

    // --- Small operations of the scan ---

    // Every descriptor has a non-empty nativeID and the kind "images", "videos" or "other"; an empty
    // page is valid.
    static bool isValidPage(const std::vector<LibraryAssetDescriptor>& page);
    // The read's metadata with every flag the descriptor sets to true set to true. Throws
    // Failure<LibraryScanError>(changed) when the read knows a flag whose two values disagree.
    static PhotoSafetyMetadata checkFlags(PhotoSafetyMetadata metadata, const LibraryAssetDescriptor& descriptor);
    // The metadata keys the read does not know, plus the companion and adjustment resources that a
    // RAW, Live Photo or edited asset has and the scan did not read.
    static std::set<std::string> gaps(const PhotoSafetyMetadata& metadata);
    // 0.85 + 0.14 x min(x, 1) for x >= 0, else (also for NaN) 0.85.
    static double finalizeFraction(double engineFraction);
    static void finalizeProgress(double engineFraction, const Progress& progress);
    // Closes a session when there is one, ignoring its error.
    static void closeSessionQuietly(LibraryIndexSession* session) noexcept;
    // How many batches a scan keeps with the session at once: 3 when it overlaps batches, 1 when it
    // overlaps only reads, else 0 (each ingested on the scan's thread).
    static std::size_t batchesInFlight(const LibraryIndexSession& session);
    // The client's disk policy with the metadata rule when indexed, else the plain rule.
    void admitDisk(std::int64_t available, std::int64_t allocated, std::int64_t staged, std::int64_t extra, bool indexed,
                   std::int64_t selectionCount) const;

private:
    struct Run;
    friend struct Run;

    std::shared_ptr<LocalLibrarySource> source_;
    std::shared_ptr<LibraryScanEngine> engine_;
    std::filesystem::path cacheRoot_;
    Bytes key_;
    std::int64_t cacheBudget_ = 1;
    std::int64_t pageSize_ = 1;
    LibraryDiskPolicy diskPolicy_;
    std::shared_ptr<const LibraryDiskInspector> diskInspector_;
    LibraryIndexBatchPolicy indexBatch_;
    PrepareFreshScan prepareFreshScan_;

    mutable std::mutex mutex_;  // guards the three fields below
    ScanCoverage currentCoverage_;
    std::shared_ptr<NativeReviewCatalog> catalog_;
    bool scanning_ = false;
};

}  // namespace lumasift
