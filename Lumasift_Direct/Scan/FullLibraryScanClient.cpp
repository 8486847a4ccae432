#include "Lumasift_Direct/Scan/FullLibraryScanClient.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <system_error>
#include <utility>

#include "Lumasift_Direct/Engine/LibraryExpectedManifest.h"
#include "Lumasift_Direct/Scan/ArrayLibraryCursor.h"
#include "platform/concurrency/Compute.h"
#include "platform/concurrency/WorkerPool.h"
#include "platform/core/Identifiers.h"
#include "platform/core/ProgrammingError.h"
#include "StoreCore/Catalog/NativeReviewCatalog.h"
#include "StoreCore/LiveSession/LiveSessionAuthority.h"
#include "StoreCore/Shared/NativeAsset.h"
#include "StoreCore/Shared/OriginalBytes.h"

namespace lumasift {

namespace fs = std::filesystem;
using concurrency::CancellationToken;
using concurrency::throwIfCancelled;

namespace {

constexpr std::string_view kImages = "images";
constexpr std::string_view kMetadataKeys[] = {"favorite",    "edited",   "raw",        "livePhoto", "albums",
                                              "captureDate", "location", "dimensions", "title",     "keywords"};

struct FlagPair {
    std::string_view observedKey;
    std::optional<bool> LibraryAssetDescriptor::*descriptor;
    std::optional<bool> PhotoSafetyMetadata::*metadata;
    std::string_view metadataName;
};
// The order in which checkFlags compares them.
constexpr FlagPair kCheckedFlags[] = {
    {"rawAssets", &LibraryAssetDescriptor::raw, &PhotoSafetyMetadata::raw, "raw"},
    {"livePhotos", &LibraryAssetDescriptor::livePhoto, &PhotoSafetyMetadata::livePhoto, "livePhoto"},
    {"edited", &LibraryAssetDescriptor::edited, &PhotoSafetyMetadata::edited, "edited"},
    {"favorites", &LibraryAssetDescriptor::favorite, &PhotoSafetyMetadata::favorite, "favorite"},
};
// The order in which the observed types are counted.
constexpr FlagPair kObservedFlags[] = {kCheckedFlags[1], kCheckedFlags[0], kCheckedFlags[2], kCheckedFlags[3]};

[[noreturn]] void refuseStorage() { throw Failure<ReviewFailure>(ReviewFailure::insufficientStorage); }

std::int64_t checkedSum(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) refuseStorage();
    return sum;
}

// The checked sum of bytesOf over every item.
template <typename Items, typename BytesOf>
std::int64_t checkedTotal(const Items& items, BytesOf bytesOf) {
    std::int64_t sum = 0;
    for (const auto& item : items) sum = checkedSum(sum, bytesOf(item));
    return sum;
}

// a + b > limit, counting an overflowing sum as past every limit.
bool exceeds(std::int64_t a, std::int64_t b, std::int64_t limit) {
    std::int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) || sum > limit;
}

[[noreturn]] void throwErrno(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// A new folder with mode 0700 in a parent that exists; an existing one is never adopted.
void makePrivateChild(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0) throwErrno("cannot create folder", folder);
    if (::chmod(folder.c_str(), 0700) != 0) {
        const int code = errno;
        ::rmdir(folder.c_str());
        errno = code;
        throwErrno("cannot set folder mode", folder);
    }
}

// The folder and its missing parents, each made with mode 0700; the folder itself must be new, so an
// existing one (or anything else at that path) is never adopted.
void makePrivateFolder(const fs::path& folder) {
    fs::path partial;
    for (auto it = folder.begin(); it != folder.end(); ++it) {
        partial /= *it;
        if (std::next(it) == folder.end()) break;
        if (::mkdir(partial.c_str(), 0700) != 0) {
            if (errno != EEXIST) throwErrno("cannot create folder", partial);
            struct stat st {};
            if (::stat(partial.c_str(), &st) != 0) throwErrno("cannot inspect folder", partial);
            if (!S_ISDIR(st.st_mode))
                throw fs::filesystem_error("not a folder", partial, std::make_error_code(std::errc::not_a_directory));
            continue;
        }
        if (::chmod(partial.c_str(), 0700) != 0) throwErrno("cannot set folder mode", partial);
    }
    makePrivateChild(folder);
}

bool pathExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Rethrows the errors that end a whole scan; any other error of one asset's read becomes its skip reason.
std::string_view classifyAssetError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        throw;
    } catch (const Failure<LibraryIndexFailure>&) {
        throw;
    } catch (const Failure<ReviewFailure>&) {
        throw;
    } catch (const Failure<LiveSessionError>&) {
        throw;
    } catch (const Failure<LibraryScanError>& failure) {
        switch (failure.code()) {
            case LibraryScanError::permissionDenied: throw;
            case LibraryScanError::changed: return SkipReason::assetChanged;
            case LibraryScanError::nonlocal: return SkipReason::nonlocalNetworkRequired;
            case LibraryScanError::unsupported: return SkipReason::unsupportedMedia;
            case LibraryScanError::resourceBudget: return SkipReason::cacheBudget;
            case LibraryScanError::invalidEnumeration:
            case LibraryScanError::scanInProgress: return SkipReason::resourceUnavailable;
        }
        return SkipReason::resourceUnavailable;
    } catch (const Failure<OriginalStreamError>& failure) {
        switch (failure.code()) {
            case OriginalStreamError::resourceBudget: return SkipReason::resourceBudget;
            case OriginalStreamError::resourceTimeout: return SkipReason::resourceTimeout;
            case OriginalStreamError::resourceUnavailable: return SkipReason::resourceUnavailable;
        }
        return SkipReason::resourceUnavailable;
    } catch (...) {
        rethrowProgrammingError();
        return SkipReason::resourceUnavailable;
    }
}

void count(CountMap& map, std::string_view key) { ++map[std::string(key)]; }

// Whether a copy made ahead was refused for running past its cap.
bool ranPastItsCap(const std::shared_future<PhotoResourceSnapshot>& read) {
    try {
        read.get();
    } catch (const Failure<OriginalStreamError>& failure) {
        return failure.code() == OriginalStreamError::resourceBudget;
    } catch (const Failure<LibraryScanError>& failure) {
        return failure.code() == LibraryScanError::resourceBudget;
    } catch (...) {
    }
    return false;
}

// A registration's failure of the catalog's store itself (its database failed, or it was closed), as
// opposed to a registration the catalog refuses as not fitting (invalid).
bool isCatalogStoreFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Failure<NativeReviewError>& failure) {
        return failure.code() == NativeReviewError::unavailable || failure.code() == NativeReviewError::stale;
    } catch (...) {
        return false;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Set-up and the small operations

FullLibraryScanClient::FullLibraryScanClient(std::shared_ptr<LocalLibrarySource> source,
                                             std::shared_ptr<LibraryScanEngine> engine, fs::path cacheRoot, Bytes key,
                                             std::int64_t cacheBudget, std::int64_t pageSize, LibraryDiskPolicy diskPolicy,
                                             std::shared_ptr<const LibraryDiskInspector> diskInspector,
                                             LibraryIndexBatchPolicy indexBatch, PrepareFreshScan prepareFreshScan) {
    if (key.size() < kMinimumScanKeyBytes || cacheBudget < 1 || pageSize < 1 || pageSize > kMaximumPageSize ||
        indexBatch.maximumEntries < 1 || indexBatch.maximumEntries > kMaximumPageSize ||
        indexBatch.maximumOriginalBytes < 1) {
        throw Failure<LibraryScanError>(LibraryScanError::resourceBudget, "scan limits refused");
    }
    source_ = std::move(source);
    engine_ = std::move(engine);
    cacheRoot_ = std::move(cacheRoot);
    key_ = std::move(key);
    cacheBudget_ = cacheBudget;
    pageSize_ = pageSize;
    diskPolicy_ = diskPolicy;
    diskInspector_ = diskInspector ? std::move(diskInspector) : std::make_shared<LocalLibraryDiskInspector>();
    indexBatch_ = indexBatch;
    prepareFreshScan_ = std::move(prepareFreshScan);
}

FullLibraryScanClient::~FullLibraryScanClient() = default;

bool FullLibraryScanClient::isValidPage(const std::vector<LibraryAssetDescriptor>& page) {
    return std::all_of(page.begin(), page.end(), [](const LibraryAssetDescriptor& d) {
        return !d.nativeID.empty() && (d.kind == "images" || d.kind == "videos" || d.kind == "other");
    });
}

PhotoSafetyMetadata FullLibraryScanClient::checkFlags(PhotoSafetyMetadata metadata,
                                                      const LibraryAssetDescriptor& descriptor) {
    for (const auto& pair : kCheckedFlags) {
        const auto& described = descriptor.*(pair.descriptor);
        auto& read = metadata.*(pair.metadata);
        if (metadata.knows(pair.metadataName) && described && read && *described != *read) {
            throw Failure<LibraryScanError>(LibraryScanError::changed, "flag differs: " + std::string(pair.metadataName));
        }
        if (described == true) read = true;
    }
    return metadata;
}

std::set<std::string> FullLibraryScanClient::gaps(const PhotoSafetyMetadata& metadata) {
    std::set<std::string> names;
    for (auto key : kMetadataKeys) {
        if (!metadata.knows(key)) names.emplace(key);
    }
    if (metadata.raw == true) names.emplace("raw_companion_resources");
    if (metadata.livePhoto == true) names.emplace("live_photo_companion_resources");
    if (metadata.edited == true) names.emplace("adjustment_resources");
    return names;
}

double FullLibraryScanClient::finalizeFraction(double x) {
    if (!(x >= 0)) return 0.85;
    return 0.85 + 0.14 * std::min(x, 1.0);
}

void FullLibraryScanClient::finalizeProgress(double engineFraction, const Progress& progress) {
    if (progress) progress(finalizeFraction(engineFraction));
}

void FullLibraryScanClient::closeSessionQuietly(LibraryIndexSession* session) noexcept {
    if (!session) return;
    try {
        session->close();
    } catch (...) {
        rethrowProgrammingError();
    }
}

std::size_t FullLibraryScanClient::batchesInFlight(const LibraryIndexSession& session) {
    return session.overlapsBatches() ? 3 : session.overlapsReads() ? 1 : 0;
}

void FullLibraryScanClient::admitDisk(std::int64_t available, std::int64_t allocated, std::int64_t staged,
                                      std::int64_t extra, bool indexed, std::int64_t selectionCount) const {
    diskPolicy_.admitDisk(available, allocated, staged, extra, indexed, selectionCount);
}

// ---------------------------------------------------------------------------------------------------------
// The PreviewScanClient answers

PreviewReport FullLibraryScanClient::scan(FixtureScenario, const Progress& progress, CancellationToken cancel) {
    return scan(progress, std::move(cancel));
}

ScanCoverage FullLibraryScanClient::coverage(const PreviewReport&, FixtureScenario) const { return currentCoverage(); }

std::shared_ptr<NativeReviewCatalog> FullLibraryScanClient::catalog() const {
    std::lock_guard lock(mutex_);
    return catalog_;
}

std::optional<StoreFileCause> FullLibraryScanClient::libraryCause() const { return source_->libraryCause(); }

void FullLibraryScanClient::releaseCatalog() {
    std::shared_ptr<NativeReviewCatalog> held;
    {
        std::lock_guard lock(mutex_);
        held = std::move(catalog_);
        catalog_.reset();
    }
    if (held) held->close();
}

ScanCoverage FullLibraryScanClient::currentCoverage() const {
    std::lock_guard lock(mutex_);
    return currentCoverage_;
}

bool FullLibraryScanClient::scanning() const {
    std::lock_guard lock(mutex_);
    return scanning_;
}

// ---------------------------------------------------------------------------------------------------------
// The scan road: one Run per scan holds everything that must not outlive it.

struct FullLibraryScanClient::Run {
    FullLibraryScanClient& client;
    const Progress& progress;
    CancellationToken cancel;

    std::unique_ptr<LibrarySelectionCursor> cursor;
    std::int64_t n = 0;
    fs::path workFolder;
    bool workFolderMade = false;
    fs::path probeFolder;
    LibraryIndexedEngine* indexedEngine = nullptr;
    bool indexed = false;
    std::unique_ptr<LibraryExpectedManifest> manifest;
    std::optional<AlbumLibraryBinding> binding;
    std::shared_ptr<NativeReviewCatalog> catalog;
    std::unique_ptr<LibraryIndexSession> session;
    // The session being made while the first photos are read; taken by awaitSession().
    concurrency::Joinable<std::unique_ptr<LibraryIndexSession>> sessionMade;

    std::vector<LibraryIndexEntry> batch;
    std::vector<fs::path> staged;
    // With a session that overlaps reads, one flushed batch may still be with the engine while the next
    // is read, three when the session also overlaps batches; their copies stay until they were ingested
    // (each batch's task deletes its own), and count against the budgets meanwhile.
    struct InFlight {
        concurrency::Joinable<void> done;
        // Ready once the engine has the batch (or failed it), before its copies are deleted. Handed to the
        // batch's task alone: a task the pool never runs breaks it instead of leaving it unset.
        std::shared_ptr<std::promise<void>> ingestedPromise = std::make_shared<std::promise<void>>();
        std::future<void> ingested = ingestedPromise->get_future();
        std::int64_t cachedBytes = 0;
        std::int64_t stagedBytes = 0;
        // Set before its task starts deleting its copies: from then on they no longer count as staged.
        std::shared_ptr<std::atomic<bool>> deleting = std::make_shared<std::atomic<bool>>(false);
    };
    std::size_t maximumInFlight = 0;
    concurrency::CancellationSource ingestStop;  // the in-flight ingests': the scan's cancel, or cleanUp
    std::optional<concurrency::CancelRegistration> stopWithScan;
    std::deque<InFlight> inFlight;  // oldest first
    // With a source that serves several snapshots at once, the originals of the page's next images are
    // copied on threads of their own ahead of the walk, which takes them in selection order. Each copy
    // was admitted before it started, under a cap of its own that it reserves against the budgets until
    // the walk takes it.
    struct Copy {
        std::int64_t slot = 0;
        std::int64_t cap = 0;
        std::string folderName;
        fs::path folder;
        std::shared_future<PhotoResourceSnapshot> read;
        // What the copy learned once its read was done, for the walk to use in its turn.
        struct After {
            // The source's record of the read, taken with it: a source keeps only its last reads' records,
            // and copies ahead may end many more reads before the walk takes this one.
            std::optional<NativeAssetSource> identity;
            // The asset's catalog registration, prepared (none when it could not be).
            std::optional<NativeReviewCatalog::PreparedSource> registration;
        };
        std::shared_ptr<After> after = std::make_shared<After>();
    };
    std::size_t copiesAtOnce = 1;
    // Threads of their own for the copies, made once per scan: one per photo would cost the walk more
    // than a small photo's read.
    std::unique_ptr<concurrency::WorkerPool> copiers;
    concurrency::CancellationSource copyStop;  // the copies': the scan's cancel, or cleanUp
    std::optional<concurrency::CancelRegistration> stopCopiesWithScan;
    std::deque<Copy> copies;  // started and not yet taken by the walk, in selection order
    const std::vector<LibraryAssetDescriptor>* walkPage = nullptr;
    std::int64_t pageStart = 0;
    std::int64_t nextAhead = 0;  // the page's first slot not yet considered for a copy ahead
    std::vector<PhotoResourceSnapshot> resources;
    std::int64_t seen = 0;
    std::int64_t cachedBytes = 0;
    std::int64_t stagedBytes = 0;
    std::int64_t runningAllocated = 0;
    // Indexed: the cache's allocation besides the staged copies at its last whole measurement.
    std::int64_t metadataAllocated = 0;
    std::int64_t batchCap = 0;
    std::int64_t perAssetCap = 0;
    // The originals read so far, for the size a copy's share should at least have to be worth starting.
    std::int64_t originalsRead = 0;
    std::int64_t originalBytesRead = 0;
    std::int64_t typicalOriginal() const { return originalsRead > 0 ? originalBytesRead / originalsRead : 0; }
    // One copy ahead per thread, or two where the originals read so far are small beside the batch
    // budget: a copy that ends while the walk is busy then leaves its thread the next one to make.
    std::size_t copiesWanted() const {
        const std::int64_t typical = typicalOriginal();
        const auto deep = static_cast<std::int64_t>(2 * copiesAtOnce);
        return typical > 0 && batchCap / deep >= 4 * typical ? 2 * copiesAtOnce : copiesAtOnce;
    }
    // The room left divided among the copies still to start (at least one).
    std::int64_t shareOf(std::int64_t room) const {
        const std::size_t wanted = copiesWanted();
        return room / static_cast<std::int64_t>(wanted > copies.size() ? wanted - copies.size() : 1);
    }
    CountMap skipped;
    CountMap observedTypes;
    CountMap unknownMetadata;

    Run(FullLibraryScanClient& c, const Progress& p, CancellationToken t) : client(c), progress(p), cancel(std::move(t)) {}

    LibraryDiskState inspect(const fs::path& folder) const { return client.diskInspector_->inspect(folder); }
    void admit(const LibraryDiskState& state, std::int64_t staged, std::int64_t extra) const {
        client.admitDisk(state.availableBytes, state.allocatedBytes, staged, extra, indexed, n);
    }
    void report(double fraction) const {
        if (progress) progress(fraction);
    }

    PreviewReport walk();
    PreviewReport walkSelection();
    void awaitSession();
    void asset(const LibraryAssetDescriptor& d, std::int64_t slot);
    Copy startCopy(const LibraryAssetDescriptor& d, std::int64_t slot, std::int64_t cap);
    Copy takeCopy(const LibraryAssetDescriptor& d, std::int64_t slot);
    std::int64_t admitOwnCopy(std::int64_t ranPastCap);
    void copyAhead();
    void dropCopies();
    std::int64_t copiesReserved() const {
        return checkedTotal(copies, [](const Copy& copy) { return copy.cap; });
    }
    // The staged copies: this batch's, those with the engine not yet being deleted, and the caps reserved
    // by the copies not yet taken.
    std::int64_t stagedWithCopies() const { return checkedSum(checkedSum(stagedBytes, flightStaged()), copiesReserved()); }
    // What the budgets leave for one more original beside the batches with the engine, this batch and the
    // copies not yet taken.
    std::int64_t roomLeft() const {
        return std::min(batchCap - checkedSum(checkedSum(cachedBytes, flightCached()), copiesReserved()),
                        client.diskPolicy_.maximumAllocatedBytes - stagedWithCopies());
    }
    // Admits a read of up to `extra` bytes with an index session. Free space as it is now; the cache's
    // other files as at their last whole measurement (at every batch and page), since walking the whole
    // cache for every photo would cost more than its read.
    void admitRead(std::int64_t extra) const {
        const auto state = inspect(probeFolder);
        const std::int64_t staged = stagedWithCopies();
        client.admitDisk(state.availableBytes, checkedSum(metadataAllocated, staged), staged, extra, true, n);
    }
    void stopCopies() noexcept;
    void flushBatch();
    void ingestBatch(const std::vector<LibraryIndexEntry>& entries, CancellationToken token);
    static void runIngest(const std::function<void(CancellationToken)>& ingest, CancellationToken token);
    void settleOldest();
    void awaitRoom();
    void settle();
    void awaitIngested();
    std::int64_t flightCached() const {
        return checkedTotal(inFlight, [](const InFlight& flight) { return flight.cachedBytes; });
    }
    std::int64_t flightStaged() const {
        return checkedTotal(inFlight, [](const InFlight& flight) { return *flight.deleting ? 0 : flight.stagedBytes; });
    }
    LibraryDiskState measureCache(std::int64_t extra);
    void publish(std::int64_t slot);
    PreviewReport finish(PreviewReport report);
    void cleanUp() noexcept;
};

PreviewReport FullLibraryScanClient::Run::walk() {
    try {
        return walkSelection();
    } catch (...) {
        // The session was asked for before anything the walk reads: its failure is the one reported.
        if (sessionMade.valid()) awaitSession();
        throw;
    }
}

// The session made in the background, once the walk needs it (its first batch, or the end).
void FullLibraryScanClient::Run::awaitSession() {
    if (!sessionMade.valid()) return;
    session = sessionMade.get();
    maximumInFlight = batchesInFlight(*session);
    stopWithScan.emplace(concurrency::onCancel(cancel, [this] { ingestStop.cancel(); }));
}

PreviewReport FullLibraryScanClient::Run::walkSelection() {
    n = cursor->selectionCount();
    if (n < 0) throw Failure<LibraryScanError>(LibraryScanError::invalidEnumeration, "negative selection count");

    workFolder = client.cacheRoot_ / ("Library-" + newUuid());
    makePrivateFolder(workFolder);
    workFolderMade = true;

    indexedEngine = dynamic_cast<LibraryIndexedEngine*>(client.engine_.get());
    indexed = indexedEngine != nullptr;

    admit(inspect(client.cacheRoot_), 0, 0);

    manifest = std::make_unique<LibraryExpectedManifest>(workFolder, client.key_);

    binding = client.source_->albumLibraryBinding();
    if (binding && binding->context != kLibraryContext) {
        throw Failure<LibraryScanError>(LibraryScanError::changed, "binding of another library context");
    }

    // Nothing decoded is kept while the library is read: the entries written last are not the ones the
    // review asks for first, and keeping them would grow the scan's memory with the library. The review
    // gets the usual budget once the scan is done.
    catalog = NativeReviewCatalog::make(client.source_, std::string(kLibraryContext), binding,
                                        client.cacheRoot_ / ("Catalog-" + newUuid()), 0);

    if (indexed) {
        // Making the session starts the engine, which takes about as long as reading a few dozen small
        // photos; nothing goes to it before the first batch.
        sessionMade = concurrency::startJoinable(
            [engine = indexedEngine, count = n, folder = workFolder, key = ByteView(client.key_), token = cancel] {
                return engine->makeIndexSession(count, folder, key, token);
            },
            concurrency::WorkerPool::shared());
    }

    probeFolder = workFolder / "DiskProbe";
    makePrivateChild(probeFolder);

    batchCap = std::min(client.indexBatch_.maximumOriginalBytes, client.cacheBudget_);
    perAssetCap = std::min(batchCap, kPerAssetCap);
    if (indexed) {
        copiesAtOnce = std::max<std::size_t>(client.source_->snapshotsAtOnce(), 1);
        if (copiesAtOnce > 1) copiers = std::make_unique<concurrency::WorkerPool>(copiesAtOnce, "lumasift-copy");
        stopCopiesWithScan.emplace(concurrency::onCancel(cancel, [this] { copyStop.cancel(); }));
    }

    throwIfCancelled(cancel);
    runningAllocated = measureCache(0).allocatedBytes;

    for (;;) {
        auto page = cursor->next(client.pageSize_, cancel);
        const auto size = static_cast<std::int64_t>(page.size());
        if (size > client.pageSize_ || size > n - seen || !isValidPage(page)) {
            throw Failure<LibraryScanError>(LibraryScanError::invalidEnumeration, "page refused");
        }
        if (page.empty()) {
            if (seen == n) break;
            throw Failure<LibraryScanError>(LibraryScanError::invalidEnumeration, "selection ended early");
        }
        manifest->recordSeen(page, seen);
        walkPage = &page;
        pageStart = nextAhead = seen;
        std::int64_t slot = seen;
        for (std::int64_t i = 0; i < size; ++i) {
            slot = seen + i;
            asset(page[static_cast<std::size_t>(i)], slot);
        }
        walkPage = nullptr;
        throwIfCancelled(cancel);
        seen = slot + 1;
        const auto state = measureCache(0);
        if (!indexed) runningAllocated = state.allocatedBytes;
    }

    if (indexed) {
        throwIfCancelled(cancel);
        awaitSession();
        flushBatch();
        // The last batches' copies are deleted while the engine finalizes.
        awaitIngested();
        auto output = session->finalize([this](double x) { finalizeProgress(x, progress); }, cancel);
        settle();
        if (output.selectionCount != n || output.visitedCount != n || output.skipped != skipped) {
            throw Failure<ReviewFailure>(ReviewFailure::engineRejected, "engine coverage differs from the scan's");
        }
        session->close();
        session.reset();
        return finish(std::move(output.report));
    }
    throwIfCancelled(cancel);
    PhotoScanSnapshot snapshot(std::move(resources), kNearSettings);
    resources.clear();
    return finish(client.engine_->scan(snapshot, workFolder, cancel));
}

void FullLibraryScanClient::Run::asset(const LibraryAssetDescriptor& d, std::int64_t slot) {
    const bool image = d.kind == kImages;
    const auto& policy = client.diskPolicy_;

    if (indexed && !batch.empty()) {
        const bool full = static_cast<std::int64_t>(batch.size()) >= client.indexBatch_.maximumEntries;
        const bool bytes = image && (exceeds(cachedBytes, perAssetCap, batchCap) ||
                                     exceeds(stagedBytes, perAssetCap, policy.maximumAllocatedBytes));
        if (full || bytes) flushBatch();
    }
    // Where the source serves several reads at once, an image is read by a copy, made ahead or in its turn
    // (takeCopy), admitted when it starts.
    std::optional<Copy> copy;
    if (image && copiesAtOnce > 1) {
        copy = takeCopy(d, slot);
    } else if (indexed) {
        // The batches with the engine and this one together stay within the same budgets as one batch alone.
        while (!inFlight.empty() && image &&
               (exceeds(checkedSum(cachedBytes, flightCached()), perAssetCap, batchCap) ||
                exceeds(checkedSum(stagedBytes, flightStaged()), perAssetCap, policy.maximumAllocatedBytes))) {
            awaitRoom();
        }
        admitRead(image ? perAssetCap : 0);
    } else {
        const auto state = inspect(probeFolder);
        const std::int64_t extra =
            image ? std::min(std::max<std::int64_t>(client.cacheBudget_ - cachedBytes, 0), kPerAssetCap) : 0;
        client.admitDisk(state.availableBytes, runningAllocated, 0, extra, false, n);
    }

    throwIfCancelled(cancel);

    count(observedTypes, d.kind);
    for (const auto& pair : kObservedFlags) {
        if (d.*(pair.descriptor) == true) count(observedTypes, pair.observedKey);
    }

    std::string folderName;
    fs::path assetFolder;
    PhotoResourceSnapshot read;
    NativeAssetSource identity;
    PhotoSafetyMetadata merged;
    NativeAssetHandle handle;
    std::int64_t allocated = 0;
    bool measuring = false;
    bool registering = false;
    if (copy) {
        folderName = copy->folderName;
        assetFolder = copy->folder;
    }
    try {
        if (!image) throw Failure<LibraryScanError>(LibraryScanError::unsupported);
        if (cachedBytes >= client.cacheBudget_) throw Failure<LibraryScanError>(LibraryScanError::resourceBudget);

        if (copy) {
            read = copy->read.get();
        } else {
            folderName = newUuid();
            assetFolder = workFolder / folderName;
            makePrivateChild(assetFolder);

            const std::int64_t cap = indexed ? perAssetCap : std::min(client.cacheBudget_ - cachedBytes, kPerAssetCap);
            read = client.source_->snapshot(d, assetFolder, cap, cancel);
            if (read.byteCount < 1 || read.byteCount > cap) {
                throw Failure<LibraryScanError>(LibraryScanError::resourceBudget, "original size out of range");
            }
        }

        measuring = true;
        const auto state = inspect(assetFolder);
        measuring = false;
        allocated = state.allocatedBytes;
        if (indexed) {
            const std::int64_t total = checkedSum(stagedWithCopies(), allocated);
            client.admitDisk(state.availableBytes, total, total, 0, true, n);
        } else {
            const std::int64_t total = checkedSum(runningAllocated, allocated);
            client.admitDisk(state.availableBytes, total, 0, 0, false, n);
            runningAllocated = total;
        }

        identity = copy ? *copy->after->identity : client.source_->identity(d.nativeID);
        if (identity.nativeID != d.nativeID || identity.digest != read.sha256 || identity.byteCount != read.byteCount) {
            throw Failure<LibraryScanError>(LibraryScanError::changed, "identity differs from the read");
        }

        // Bounded as the catalog keeps it, so metadata of any size is paid for once, at the read: the
        // engine's batch and the manifest carry what the review will show, never a list of megabytes.
        merged = NativeReviewCatalog::boundedMetadata(checkFlags(std::move(read.metadata), d));
        for (const auto& pair : kObservedFlags) {
            if (!(d.*(pair.descriptor)).has_value() && merged.*(pair.metadata) == true) {
                count(observedTypes, pair.observedKey);
            }
        }

        registering = true;
        if (copy && copy->after->registration) {
            handle = catalog->registerPrepared(std::move(*copy->after->registration));
        } else {
            handle = catalog->registerSource(identity, client.key_, merged, read.completeAssetEvidence);
        }
        registering = false;
    } catch (...) {
        const auto error = std::current_exception();
        if (!assetFolder.empty() && pathExists(assetFolder)) fs::remove_all(assetFolder);
        // A disk that cannot be measured cannot be guarded: like every other inspection, its failure ends
        // the scan rather than skipping the asset. So does a catalog store that cannot be used: every
        // later asset would fail the same way.
        if (measuring || (registering && isCatalogStoreFailure(error))) std::rethrow_exception(error);
        const auto reason = classifyAssetError(error);
        if (indexed) {
            batch.emplace_back(
                LibraryIndexSkippedEntry{slot, nativeAssetToken(d.nativeID, client.key_), std::string(reason)});
        }
        count(skipped, reason);
        publish(slot);
        return;
    }

    PhotoResourceSnapshot resource = std::move(read);
    resource.assetID = handle.assetToken;
    resource.resourceID = handle.resourceToken;
    resource.cachePath = folderName + "/" + resource.cachePath;
    resource.metadata = merged;
    resource.completeAssetEvidence.reset();
    const std::int64_t byteCount = resource.byteCount;

    const PhotoResourceSnapshot* handedOver = nullptr;
    if (indexed) {
        batch.emplace_back(LibraryIndexReadyEntry{slot, std::move(resource), identity.metadataRevision});
        handedOver = &std::get<LibraryIndexReadyEntry>(batch.back()).resource;
        staged.push_back(assetFolder);
        stagedBytes += allocated;
    } else {
        resources.push_back(std::move(resource));
        handedOver = &resources.back();
    }

    try {
        manifest->insert(*handedOver, gaps(merged));
    } catch (const CancellationError&) {
        throw;
    } catch (const Failure<LibraryIndexFailure>&) {
        throw;
    } catch (const std::exception& error) {
        rethrowProgrammingError();
        throw Failure<LibraryIndexFailure>(LibraryIndexFailure::operationFailed, error.what());
    } catch (...) {
        throw Failure<LibraryIndexFailure>(LibraryIndexFailure::operationFailed);
    }

    cachedBytes += byteCount;
    ++originalsRead;
    originalBytesRead = checkedSum(originalBytesRead, byteCount);
    for (auto key : kMetadataKeys) {
        if (!merged.knows(key)) count(unknownMetadata, key);
    }
    publish(slot);
}

// Copies the original on a thread of its own into a new folder, with the same checks as a copy made by
// the walk itself; its errors wait in its future until the walk takes it.
FullLibraryScanClient::Run::Copy FullLibraryScanClient::Run::startCopy(const LibraryAssetDescriptor& d, std::int64_t slot,
                                                                       std::int64_t cap) {
    Copy next;
    next.slot = slot;
    next.cap = cap;
    next.folderName = newUuid();
    next.folder = workFolder / next.folderName;
    next.read =
        copiers
            ->submit([source = client.source_, d, folder = next.folder, cap, token = copyStop.token(),
                      catalog = catalog.get(), key = ByteView(client.key_), after = next.after] {
                makePrivateChild(folder);
                auto [read, recorded] = source->recordedSnapshot(d, folder, cap, token);
                if (read.byteCount < 1 || read.byteCount > cap) {
                    throw Failure<LibraryScanError>(LibraryScanError::resourceBudget, "original size out of range");
                }
                const NativeAssetSource& identity = after->identity.emplace(std::move(recorded));
                // Bounded as the walk would bound it, before anything copies it: the registration
                // and the walk each take a copy of the read's metadata.
                read.metadata = NativeReviewCatalog::boundedMetadata(std::move(read.metadata));
                // Sealing the registration costs the walk as much as the rest of its turn.
                if (identity.digest == read.sha256 && identity.byteCount == read.byteCount) {
                    try {
                        after->registration = catalog->prepareSource(identity, key, checkFlags(read.metadata, d),
                                                                     read.completeAssetEvidence);
                    } catch (...) {
                        rethrowProgrammingError();
                        // The walk registers the asset itself, and meets the same refusal in its turn.
                    }
                }
                return std::move(read);
            })
            .share();
    nextAhead = std::max(nextAhead, slot + 1);
    return next;
}

// The image's copy, in its turn: the one made ahead, or one started now, with the next images' copies
// started behind it. A copy that ran past a cap below the per-asset cap goes with those after it and is
// made again with more room, batches with the engine awaited until the budgets leave more than it had;
// the last try has the whole per-asset cap, as a read made one at a time.
FullLibraryScanClient::Run::Copy FullLibraryScanClient::Run::takeCopy(const LibraryAssetDescriptor& d, std::int64_t slot) {
    std::int64_t ranPastCap = 0;
    for (;;) {
        if (copies.empty() || copies.front().slot != slot) copies.push_front(startCopy(d, slot, admitOwnCopy(ranPastCap)));
        copyAhead();
        copies.front().read.wait();
        const std::int64_t cap = copies.front().cap;
        if (cap >= perAssetCap || !ranPastItsCap(copies.front().read)) break;
        dropCopies();
        ranPastCap = cap;
    }
    Copy copy = std::move(copies.front());
    copies.pop_front();
    return copy;
}

// The cap of a copy the walk starts in its turn, admitted like any read. With the budgets' room for the
// whole per-asset cap, or no batch with the engine, it is that cap. Otherwise a small photo need not wait
// for a batch to end: the first try gets a share of the room like a copy ahead, or all of it when a share
// would be less than the originals read so far; a try after one that ran past its cap gets all of the
// room, once that is more than the cap it ran past. Until then the oldest batch is awaited.
std::int64_t FullLibraryScanClient::Run::admitOwnCopy(std::int64_t ranPastCap) {
    std::int64_t cap = perAssetCap;
    while (!inFlight.empty()) {
        const std::int64_t room = roomLeft();
        if (room >= perAssetCap) break;
        std::int64_t share = shareOf(room);
        if (ranPastCap > 0 || share < typicalOriginal()) share = room;
        if (share >= 1 && share > ranPastCap && share >= typicalOriginal()) {
            cap = share;
            break;
        }
        awaitRoom();
    }
    admitRead(cap);
    return cap;
}

// Awaits every copy not yet taken and removes what they made; the walk copies those assets again in turn.
void FullLibraryScanClient::Run::dropCopies() {
    for (auto& copy : copies) copy.read.wait();
    for (auto& copy : copies) {
        if (pathExists(copy.folder)) fs::remove_all(copy.folder);
    }
    nextAhead = copies.front().slot;
    copies.clear();
}

// Starts copies of the page's next images while there is room for them: each gets an equal share of
// what the budgets leave beside the batches, the copies not yet taken and those still to start (at
// most the per-asset cap), and reserves it until the walk takes it. A copy refused here is admitted again
// by the walk in its turn, which ends the scan there if it must, so an error is reported in selection
// order.
void FullLibraryScanClient::Run::copyAhead() {
    const auto pageEnd = pageStart + static_cast<std::int64_t>(walkPage ? walkPage->size() : 0);
    while (copies.size() < copiesWanted() && nextAhead < pageEnd) {
        const auto& d = (*walkPage)[static_cast<std::size_t>(nextAhead - pageStart)];
        if (d.kind != kImages) {
            ++nextAhead;
            continue;
        }
        if (concurrency::isCancelled(cancel)) return;
        std::int64_t cap = 0;
        try {
            cap = std::min(perAssetCap, shareOf(roomLeft()));
            // A share smaller than the originals read so far would most likely be read again in its turn.
            if (cap < 1 || cap < typicalOriginal()) return;
            admitRead(cap);
        } catch (...) {
            rethrowProgrammingError();
            return;
        }
        copies.push_back(startCopy(d, nextAhead, cap));
    }
}

// Stops the copies under way and awaits them all, so none writes into a folder being removed.
void FullLibraryScanClient::Run::stopCopies() noexcept {
    copyStop.cancel();
    for (auto& copy : copies) {
        if (copy.read.valid()) copy.read.wait();
    }
    copies.clear();
}

void FullLibraryScanClient::Run::ingestBatch(const std::vector<LibraryIndexEntry>& entries, CancellationToken token) {
    runIngest([&](CancellationToken t) { session->ingest(entries, std::move(t)); }, std::move(token));
}

// The engine's errors, as the scan reports them.
void FullLibraryScanClient::Run::runIngest(const std::function<void(CancellationToken)>& ingest, CancellationToken token) {
    try {
        ingest(std::move(token));
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        rethrowProgrammingError();
        throw Failure<LibraryIndexFailure>(LibraryIndexFailure::operationFailed, error.what());
    } catch (...) {
        throw Failure<LibraryIndexFailure>(LibraryIndexFailure::operationFailed);
    }
}

namespace {

void removeStaged(const std::vector<fs::path>& staged) {
    for (const auto& folder : staged) {
        std::error_code ec;
        fs::remove_all(folder, ec);
        if (ec) throw Failure<LibraryIndexFailure>(LibraryIndexFailure::operationFailed, "cannot remove a batch folder");
    }
}

}  // namespace

void FullLibraryScanClient::Run::flushBatch() {
    if (batch.empty()) return;
    awaitSession();
    if (maximumInFlight == 0) {
        ingestBatch(batch, cancel);
        throwIfCancelled(cancel);
        removeStaged(staged);
    } else {
        while (inFlight.size() >= maximumInFlight) settleOldest();
        InFlight next;
        next.cachedBytes = cachedBytes;
        next.stagedBytes = stagedBytes;
        // Queued here, in batch order; awaited on a pool thread, which deletes the batch's copies once the
        // engine has them.
        next.done = concurrency::startJoinable(
            [job = session->queueIngest(std::move(batch)), folders = std::move(staged), deleting = next.deleting,
             ingested = std::move(next.ingestedPromise), token = ingestStop.token()] {
                try {
                    runIngest(job, token);
                    throwIfCancelled(token);
                } catch (...) {
                    ingested->set_exception(std::current_exception());
                    throw;
                }
                ingested->set_value();
                *deleting = true;
                removeStaged(folders);
            },
            concurrency::WorkerPool::shared());
        inFlight.push_back(std::move(next));
    }
    batch.clear();
    staged.clear();
    cachedBytes = 0;
    stagedBytes = 0;
    measureCache(0);
}

// Measures the whole cache and admits its state. The staged bytes are read after the walk: copies that
// began to go during it no longer count as staged, so the rest counts as metadata at worst.
LibraryDiskState FullLibraryScanClient::Run::measureCache(std::int64_t extra) {
    const auto state = inspect(client.cacheRoot_);
    const std::int64_t staged = checkedSum(stagedBytes, flightStaged());
    admit(state, staged, extra);
    metadataAllocated = std::max<std::int64_t>(state.allocatedBytes - staged, 0);
    return state;
}

// Awaits the oldest batch with the engine: batches end in the order they were sent, so the first error
// reported is the one that came first (a later batch refused because of it says less).
void FullLibraryScanClient::Run::settleOldest() {
    InFlight done = std::move(inFlight.front());
    inFlight.pop_front();
    done.done.get();
    throwIfCancelled(cancel);
}

// Awaits the oldest batch with the engine, for room to read the next original. The batch being read goes
// to the engine first when it can take one more: it would otherwise wait with the walk.
void FullLibraryScanClient::Run::awaitRoom() {
    if (!batch.empty() && inFlight.size() < maximumInFlight) flushBatch();
    settleOldest();
}

void FullLibraryScanClient::Run::settle() {
    while (!inFlight.empty()) settleOldest();
}

// Awaits the engine's ingest of every batch sent, oldest first, and leaves their copies' deletion running.
void FullLibraryScanClient::Run::awaitIngested() {
    for (auto& flight : inFlight) {
        // A task no pool thread has begun is run here: the wait below does not depend on a free thread.
        flight.done.runHereIfUnbegun();
        if (flight.ingested.valid()) flight.ingested.get();
        throwIfCancelled(cancel);
    }
}

void FullLibraryScanClient::Run::publish(std::int64_t slot) {
    {
        std::lock_guard lock(client.mutex_);
        client.currentCoverage_ = ScanCoverage{n, slot + 1, skipped, observedTypes, unknownMetadata};
    }
    report(static_cast<double>(slot + 1) / static_cast<double>(std::max<std::int64_t>(n, 1)) * 0.85);
}

PreviewReport FullLibraryScanClient::Run::finish(PreviewReport result) {
    const std::int64_t rows = manifest->count();
    if (rows != result.resourceCount || rows != result.assetCount) {
        throw Failure<ReviewFailure>(ReviewFailure::engineRejected, "report counts differ from the manifest");
    }
    admit(inspect(client.cacheRoot_), 0, 0);
    manifest->verify(result, cancel);
    manifest->close();
    catalog->setDecodedEntryBudget(NativeReviewCatalog::kDecodedEntryBudget);
    throwIfCancelled(cancel);
    fs::remove_all(workFolder);
    workFolderMade = false;
    report(1.0);
    throwIfCancelled(cancel);
    return result;
}

void FullLibraryScanClient::Run::cleanUp() noexcept {
    stopCopies();
    if (!inFlight.empty()) {
        // Stopped and awaited before their session closes and their copies go.
        ingestStop.cancel();
        for (auto& flight : inFlight) flight.done.wait();
        inFlight.clear();
    }
    if (catalog) {
        catalog->close();
        catalog.reset();
    }
    if (sessionMade.valid()) {
        try {
            awaitSession();
        } catch (...) {
            rethrowProgrammingError();
        }
    }
    closeSessionQuietly(session.get());
    session.reset();
    binding.reset();
    if (manifest) {
        try {
            manifest->close();
        } catch (...) {
            rethrowProgrammingError();
        }
        manifest.reset();
    }
    if (workFolderMade) {
        std::error_code ec;
        fs::remove_all(workFolder, ec);
        workFolderMade = false;
    }
    if (cursor) cursor->close();
}

PreviewReport FullLibraryScanClient::scan(const Progress& progress, CancellationToken cancel) {
    std::shared_ptr<NativeReviewCatalog> previous;
    {
        std::lock_guard lock(mutex_);
        if (scanning_) throw Failure<LibraryScanError>(LibraryScanError::scanInProgress);
        scanning_ = true;
        previous = std::move(catalog_);
        catalog_.reset();
        currentCoverage_ = ScanCoverage{};
    }
    // Dropped, not closed: a reader on another thread may still be using the previous catalog, which
    // has no lock of its own. Whoever lets go of it last closes it (its store and folder go with it).
    previous.reset();

    auto stopScanning = [this] {
        std::lock_guard lock(mutex_);
        scanning_ = false;
    };

    Run run(*this, progress, cancel);
    try {
        throwIfCancelled(cancel);
        if (prepareFreshScan_) prepareFreshScan_();
        throwIfCancelled(cancel);
        if (auto* paged = dynamic_cast<LibraryPagedSource*>(source_.get())) {
            run.cursor = paged->openSelection(cancel);
            if (!run.cursor) throw Failure<LibraryScanError>(LibraryScanError::invalidEnumeration, "no selection");
        } else {
            run.cursor = std::make_unique<ArrayLibraryCursor>(source_->descriptors(cancel));
        }
    } catch (...) {
        stopScanning();
        throw;
    }

    PreviewReport result;
    try {
        result = run.walk();
    } catch (...) {
        run.cleanUp();
        stopScanning();
        throw;
    }
    {
        std::lock_guard lock(mutex_);
        catalog_ = std::move(run.catalog);
    }
    run.cursor->close();
    stopScanning();
    return result;
}

}  // namespace lumasift
