#pragma once
// The photo library layer: our own stand-in for a system photo framework. A library is a folder that
// holds "library.sqlite3" and its originals (copied into "originals/" or referenced in place; originals
// are never modified). Its state (authorization, availability, fault knobs) lives in the database, so
// the control tool `lumasift-library` can change it while an application runs.
//
// Ownership: a PhotoLibrary is shared by reference (std::shared_ptr). It owns a watcher thread (started
// by the first availability observer), one worker thread per running data request, and a change thread
// with a completion thread. Destroying it drops queued work, cancels running requests and waits for
// their workers and its threads (a callback already running completes first, so callbacks must not
// block on anything the destroying thread holds); when the last reference is dropped on one of its
// own threads, that thread ends after its callback and is joined later: at the next such hand-over,
// and at the latest when the process exits. No thread of the library layer is left running at exit
// unless a library is still referenced then; the shared library's reference is released at exit.
// Thread rules: every member function may be called from any thread. Callbacks (availability, data
// chunks, completions, change blocks) run on the library's own threads, never the caller's, except in
// the synchronous-callback fault mode of requestData. No lock of the library is held while it calls out.
// Errors: operations that cannot complete throw Failure<PhotoLibraryError>; data requests and change
// requests report PhotosError values to their completion instead.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Bytes.h"
#include "platform/core/Failure.h"
#include "platform/photos/PhotoTypes.h"

namespace lumasift::photos {

enum class PhotoLibraryError {
    notFound,       // no library at the path, or an unknown asset, resource or collection
    alreadyExists,  // a library (or something else) already exists where one would be created
    invalid,        // bad arguments or a damaged database
    unreadable,     // a photo or file could not be read
    ioFailure,      // the file system or the database refused a write
};

}  // namespace lumasift::photos

namespace lumasift {
template <>
const char* failureName(photos::PhotoLibraryError error);
}

namespace lumasift::photos {

class PhotoLibrary;

// The library's location: $LUMASIFT_PHOTO_LIBRARY, else "~/Pictures/Lumasift Photos Library".
std::filesystem::path defaultLibraryPath();

// The one library of this process, opened at defaultLibraryPath() on first use. It always exists: a
// missing or damaged library reports an unavailability reason and authorization notDetermined.
std::shared_ptr<PhotoLibrary> sharedPhotoLibrary();
// Tests: the next sharedPhotoLibrary() opens the library anew (at the current defaultLibraryPath()).
void resetSharedPhotoLibraryForTesting();

// Notified when the library becomes unavailable (once per unavailability; a change to another reason
// while unavailable counts as a new one). The call comes on the library's watcher thread (never the
// main thread). `library` is the library that became unavailable: usually the observed one, but a
// DIFFERENT instance when the folder now holds another library (its identity changed).
class AvailabilityObserver {
public:
    virtual ~AvailabilityObserver() = default;
    virtual void libraryDidBecomeUnavailable(const std::shared_ptr<PhotoLibrary>& library) = 0;
};

// Fault knobs, set by tests through setFaultKnobs() or by the control tool's `fault` command; stored in
// the library's database, so they reach a running application. Every field has a harmless default.
struct FaultKnobs {
    // Data requests.
    std::size_t chunkSize = 64 * 1024;             // bytes per chunk (at least 1)
    std::chrono::milliseconds chunkDelay{0};       // before each chunk
    std::chrono::milliseconds completionDelay{0};  // before the completion
    bool synchronousCallbacks = false;             // deliver everything inside requestData, before it returns
    std::optional<int> failAfterChunks;            // complete with kErrorInjectedFault after this many chunks
    bool zeroByteResources = false;                // every resource reads as zero bytes, successfully
    // Change requests.
    std::chrono::milliseconds changeCompletionDelay{0};  // the completion comes late
    bool dropChangeCompletion = false;                   // the completion never comes (the change still commits)
    bool failChangeWithoutError = false;                 // completion(false, none) without committing
    std::chrono::milliseconds changeCommitDelay{0};      // the commit itself comes late (after the block ran)
    bool failChangeAfterCommit = false;                  // commits, then completes (false, kErrorInjectedFault)
    // The change's database work fails with this SQLite result code (13 a full disk, 10 an I/O error, ...):
    // before its COMMIT, or with changeFailsAtCommit as the COMMIT's own. Nothing is committed either way.
    std::optional<int> changeFailsWithSqliteCode;
    bool changeFailsAtCommit = false;
    // The scripting helper (photos-script).
    int scriptExitCode = 0;                    // non-zero: print nothing useful and exit with it
    std::chrono::milliseconds scriptDelay{0};  // sleep before printing (to pass a reader's time-out)
    bool scriptStderrNoise = false;            // write noise on standard error
    bool scriptMalformedJson = false;          // print text that is not JSON
    bool scriptMismatchedLengths = false;      // "names" one shorter than "ids"
    bool scriptDuplicateIds = false;           // the first id printed twice

    friend bool operator==(const FaultKnobs&, const FaultKnobs&) = default;
};

struct ResourceRequestOptions {
    // Off (as every caller in this program asks): a cloud-only resource fails with kErrorNetworkAccessRequired.
    bool networkAccessAllowed = false;
};

using DataRequestId = std::int32_t;
inline constexpr DataRequestId kInvalidDataRequestId = 0;

// A chunk handler receives the resource's bytes in order; the completion is called exactly once
// afterwards (with an error, or none on success), unless the request was cancelled first.
using DataChunkHandler = std::function<void(ByteView chunk)>;
using DataCompletionHandler = std::function<void(std::optional<PhotosError> error)>;

// The body of a change request: runs on the library's change thread; what it asks for is committed in
// one database transaction after it returns.
class ChangeTransaction {
public:
    virtual ~ChangeTransaction() = default;
    // Asks for a new regular album; returns the placeholder's local identifier (what the album's
    // identifier will be once committed).
    virtual std::string createAssetCollection(const std::string& title) = 0;
    // Asks to append assets (by local identifier) to an album; false when the collection is unknown or
    // does not allow adding content (nothing is asked then). Identifiers already in it are skipped.
    virtual bool addAssets(const std::string& collectionLocalIdentifier,
                           const std::vector<std::string>& assetLocalIdentifiers) = 0;
    // Withdraws the whole change: nothing it asked for, before or after, is committed, and the completion
    // reports kErrorOperationCancelled. For a block that learns it must not let its change stand.
    virtual void discard() = 0;
};
using ChangeBlock = std::function<void(ChangeTransaction& changes)>;
using ChangeCompletionHandler = std::function<void(bool success, std::optional<PhotosError> error)>;

// Identity of one library: the UUID stored in its database when it was created.
struct LibraryIdentity {
    std::string uuid;
    std::filesystem::path folder;
    friend bool operator==(const LibraryIdentity&, const LibraryIdentity&) = default;
};

// An asset fetch that is read page by page. The fetch fixes the count, the order and every asset's
// properties at the moment it ran: it keeps a read snapshot of the library's database, on a connection
// of its own, until it is closed or destroyed. Assets added later are not seen, and assets changed or
// deleted later are listed as they were (reading a deleted one's resources fails); only the page being
// read is in memory. It does not need the library instance that made it.
// Threads: used by one thread at a time.
class AssetFetchPages {
public:
    AssetFetchPages();  // an empty fetch
    ~AssetFetchPages();
    AssetFetchPages(AssetFetchPages&& other) noexcept;
    AssetFetchPages& operator=(AssetFetchPages&& other) noexcept;

    std::size_t count() const { return count_; }
    // Whether the library answered the fetch. An empty fetch that it did not answer (the library was
    // unavailable, showed nothing under the authorization, or could not be read) says nothing about how
    // many assets the library holds.
    bool answered() const { return answered_; }
    // The next at most `maximum` assets in the fetch's order; empty once all were read, for 0 and after
    // close(). Throws Failure<PhotoLibraryError>(unreadable) when the database fails while reading.
    std::vector<Asset> next(std::size_t maximum);
    // Ends the snapshot and frees the connection; harmless twice.
    void close() noexcept;

    // What the library's fetch hands over; opaque outside the library layer.
    struct Snapshot;
    AssetFetchPages(std::unique_ptr<Snapshot> snapshot, std::size_t count);

private:
    std::unique_ptr<Snapshot> snapshot_;
    std::size_t count_ = 0;
    bool answered_ = false;
};

class PhotoLibrary : public std::enable_shared_from_this<PhotoLibrary> {
public:
    // Opens the library in `folder`. Never throws for a missing or damaged library: it then reports an
    // unavailability reason (kErrorLibraryMissing) and answers every fetch with nothing.
    static std::shared_ptr<PhotoLibrary> open(const std::filesystem::path& folder);
    ~PhotoLibrary();
    PhotoLibrary(const PhotoLibrary&) = delete;
    PhotoLibrary& operator=(const PhotoLibrary&) = delete;

    const std::filesystem::path& folder() const;
    // The identity read when the instance was opened (uuid empty when no library was there).
    const LibraryIdentity& identity() const;

    // ---- Authorization (read from the database at every call, so outside changes show at once) ----
    AuthorizationStatus authorizationStatus(AccessLevel level = AccessLevel::readWrite) const;
    // From notDetermined, the stand-in "system dialog" answers with the preset answer stored in the
    // library (authorized, limited or denied; the control tool sets it) and records it. Any other
    // status is answered unchanged (restricted cannot be changed by a request). The handler runs on a
    // library thread, after requestAuthorization has returned.
    void requestAuthorization(AccessLevel level, std::function<void(AuthorizationStatus)> handler);

    // ---- Availability ----
    // None while the library is usable; else why not (the reason stored by the control tool, or
    // kErrorLibraryMissing when the folder holds no readable library).
    std::optional<PhotosError> unavailabilityReason() const;
    // Why the folder's library cannot be opened at all: no library database there, one that cannot be
    // opened or read, or one that reads as it stands but cannot be opened because this account may not
    // write in its folder or to its database (a read-only folder or mount: SQLite writes its shared index
    // and log beside the database even to read it, and the library records access answers and albums), or
    // to the database's file, log or shared index alone (SQLite then opens it for reading alone).
    // None when it opens, whatever else unavailabilityReason() reports.
    // A database file that is a symbolic link is `databaseLink`: no reader of a library follows it. One that
    // this account reads but that is no database, or a database without a library's tables (or damaged), is
    // `notALibrary`: making it readable would change nothing.
    // A path whose symbolic links loop, so that no folder stands at its end, is `linkLoop`.
    enum class OpenFailure { missing, unreadable, unwritable, databaseLink, notALibrary, linkLoop };
    std::optional<OpenFailure> openFailure() const;
    // For a library that is `unwritable`: the files of its database this account may not write (the
    // database, its log, its shared index), the folder first when it may not write that either; empty when
    // the folder alone, or the read-only mount it is on, stands in the way.
    std::vector<std::filesystem::path> unwritableFiles() const;
    // The library keeps a weak reference; an observer that is destroyed is simply dropped. A call that
    // is already under way may complete after unregister returns. Registering starts the watcher.
    void registerAvailabilityObserver(const std::shared_ptr<AvailabilityObserver>& observer);
    void unregisterAvailabilityObserver(const std::shared_ptr<AvailabilityObserver>& observer);
    // How often the watcher re-reads the state (default 200 ms).
    void setWatchInterval(std::chrono::milliseconds interval);
    // Tests: calls every observer with `reported` on a library thread, as the watcher would. Returns
    // after the calls were made.
    void notifyUnavailableForTesting(const std::shared_ptr<PhotoLibrary>& reported);
    // Tests: returns once the watcher has made a whole pass (and called the observers it had to) that
    // began after this call; false when none has after 20 s (nothing is watching, or the watcher hangs).
    bool awaitWatchPassForTesting();

    // ---- Asset fetches (authorization: limited sees only the selected assets; denied, restricted,
    //      notDetermined and unknown see none; an unavailable library returns nothing) ----
    // Without options this fetch uses FetchOptions{} (hidden excluded, the library's order).
    // Throws Failure<PhotoLibraryError>::invalid for a sort key other than the two dates.
    AssetFetchResult fetchAssets(const std::optional<FetchOptions>& options) const;
    // The same assets in the same order, read page by page from a fixed snapshot (AssetFetchPages), so
    // a library of any size is never held in memory whole. The same errors.
    AssetFetchPages fetchAssetPages(const std::optional<FetchOptions>& options) const;
    // Unknown identifiers are simply absent; the result holds each found asset once.
    AssetFetchResult fetchAssets(const std::vector<std::string>& localIdentifiers,
                                 const std::optional<FetchOptions>& options = std::nullopt) const;
    // A failing database read throws Failure<PhotoLibraryError>::invalid here: an album's content that
    // cannot be read is not an empty album.
    AssetFetchResult fetchAssets(const AssetCollection& collection,
                                 const std::optional<FetchOptions>& options = std::nullopt) const;

    // ---- Collections (visible under authorized and limited; none otherwise) ----
    // Folders (collection lists) are not asset collections: their identifiers find nothing here. A failing
    // database read throws Failure<PhotoLibraryError>::invalid: a lookup that could not be made finds no
    // "missing" album.
    CollectionFetchResult fetchAssetCollections(const std::vector<std::string>& localIdentifiers) const;
    // In the library's album order (creation order); subtype `any` matches every subtype.
    CollectionFetchResult fetchAssetCollections(AssetCollectionType type, AssetCollectionSubtype subtype) const;
    // Collections of `type` that contain the asset, in the library's album order.
    CollectionFetchResult fetchAssetCollectionsContaining(const Asset& asset, AssetCollectionType type) const;

    // ---- Resources ----
    // The asset's resources as they are now, in a stable order; empty for an asset that no longer exists.
    std::vector<AssetResource> assetResources(const Asset& asset) const;
    // Starts reading a resource and returns its identifier at once (never kInvalidDataRequestId).
    // Chunks and the completion come in order on a worker thread. A cloud-only resource with network
    // access off completes with kErrorNetworkAccessRequired and no chunks; a deleted asset or a missing
    // or unreadable file completes with another error. The knobs in FaultKnobs shape the delivery.
    DataRequestId requestData(const AssetResource& resource, const ResourceRequestOptions& options,
                              DataChunkHandler onChunk, DataCompletionHandler onComplete);
    // Stops delivery: no further chunk is started and the completion is normally not called; a chunk
    // or completion already being handed over when it is called may still arrive (callers ignore
    // it). It never waits for a callback. Unknown or finished identifiers are ignored.
    void cancelDataRequest(DataRequestId id);

    // ---- Changes ----
    // Runs `block` on the change thread, commits what it asked for in one transaction (only under
    // authorized access and while available; otherwise nothing is committed and the completion gets
    // kErrorAccessDenied or the unavailability reason), then calls `completion` on the completion
    // thread. A transaction the database refuses before its commit commits nothing, and neither does a commit
    // refused for a full disk: kErrorLibraryReadOnly when this account may read the database's files but not
    // write them, kErrorLibraryFull for a full disk, kErrorChangeNotCommitted for any other such refusal. A
    // commit that failed otherwise (an I/O error) may have reached the database's log, to stand once the
    // library is opened again: kErrorChangeOutcomeUnknown. Each
    // change writes through a connection opened for it, so a change made once the files may be written
    // again commits, whatever the library's reads opened while they could not be. Returns at once. A slow
    // commit (changeCommitDelay) waits on the change thread's queue, so destroying the library drops it
    // uncommitted; a later change request may commit before it. `block` (and what it holds) is kept until
    // its change has been committed or dropped, never released earlier.
    void performChanges(ChangeBlock block, ChangeCompletionHandler completion);

    // ---- Capabilities and knobs ----
    // Whether assets carry keywords from their extended metadata (off by default).
    bool keywordsAvailable() const;
    FaultKnobs faultKnobs() const;
    // Stores the knobs in the database (seen by every process using the library). Throws
    // Failure<PhotoLibraryError> when the library cannot be written.
    void setFaultKnobs(const FaultKnobs& knobs);

    // Number of data requests that are still delivering (tests wait for zero).
    std::size_t runningDataRequests() const;

    // ---- What image requests read (see ImageManager) ----
    // The asset by local identifier under the current authorization, the file of its photo (the full-size
    // rendition of an edited asset, else the original photo), whether that file is on this device, and a
    // revision that changes whenever the asset's stated size, edits or modification date, or that file,
    // change. `error` instead when the library is unavailable, the asset is not visible or gone, or it has
    // no photo. `ownerAccess` reads as the library's own tools do, whatever the authorization (the
    // library tool makes thumbnails at import).
    struct ImageSource {
        std::optional<PhotosError> error;
        Asset asset;
        std::filesystem::path file;
        bool locallyAvailable = true;
        std::string revision;
    };
    ImageSource imageSource(const std::string& localIdentifier, bool ownerAccess = false) const;

    struct Impl;

private:
    explicit PhotoLibrary(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace lumasift::photos
