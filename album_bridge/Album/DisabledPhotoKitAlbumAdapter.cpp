/*
 * Reads and changes the albums of one photo library through a captured live session. Apart from
 * currentBinding, the operations run guardAccess before they fetch anything, then look objects up
 * by local identifier and check their kind. The two changing methods go through changeLibrary,
 * which runs their block as one transaction and turns the library's refusals into failures that
 * carry a cause. Their blocks begin with refuseInsideChange, because the lease or the access may
 * have moved since the guard ran. What a block refuses is recorded in ChangeState instead of being
 * thrown out of the block.
 */
#include "album_bridge/Album/DisabledPhotoKitAlbumAdapter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <unordered_set>

#include "album_bridge/Reading/LocalOriginalStream.h"
#include "album_bridge/Reading/LocalPhotoChunks.h"
#include "album_bridge/Reading/PhotoKitAssetCapture.h"
#include "platform/core/Identifiers.h"
#include "platform/core/Paths.h"
#include "platform/core/ProgrammingError.h"
#include "platform/photos/LibraryDatabase.h"
#include "StoreCore/Shared/ContentIdentity.h"

namespace lumasift {

namespace fs = std::filesystem;
using photos::AccessLevel;
using photos::AuthorizationStatus;

namespace {

// weakly_canonical follows the symbolic links of the part that exists and tidies the rest by text
// alone, so a folder that has not been made yet can still be compared by prefix.
fs::path resolved(const fs::path& path) {
    std::error_code error;
    fs::path result = fs::weakly_canonical(fs::absolute(path, error), error);
    if (error) fail(AlbumWorkflowError::invalid, "path cannot be resolved");
    return result;
}

// Removes the re-read copy on every way out: the album cache never keeps an original.
class PartialFile {
public:
    // Takes the name only: the file need not exist yet, and the stream creates it later.
    explicit PartialFile(fs::path path) : path_(std::move(path)) {}
    ~PartialFile() {
        std::error_code ignored;
        // The error_code form does not throw on a file system error, which matters in a destructor
        // that may run while another exception unwinds. A file that was never created is no error
        // either.
        fs::remove(path_, ignored);
    }
    // A copy would remove the file while the other holder still used it.
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// What a change of the library at folder writes and this account may not write (the folder, the database,
// its log and its shared index, those that refuse); every one of the database's files that exists when none
// refuses (what refused cannot be told then).
std::vector<fs::path> unwritableLibraryFiles(const fs::path& folder) {
    // A refusal already lists the paths that cannot be written, so the files are looked up one by
    // one only without it.
    if (auto refusal = photos::db::writeRefusal(folder)) return std::move(refusal->paths);
    const fs::path database = photos::db::databasePath(folder);
    std::vector<fs::path> existing;
    // The suffix goes after the whole file name and replaces no extension: "a.db" gives "a.db-wal"
    // and "a.db-shm".
    for (const fs::path& path : {database, fs::path(database.native() + "-wal"), fs::path(database.native() + "-shm")}) {
        // F_OK asks for existence alone, so a file that stands but cannot be written is still
        // listed.
        if (::faccessat(AT_FDCWD, path.c_str(), F_OK, AT_EACCESS) == 0) existing.push_back(path);
    }
    return existing;
}

// A library that was not there to take a change, for `reason`: gone from its folder, another library standing
// there, or one that cannot be read. Asked for before any change was: nothing of it was committed. Nothing
// for any other reason.
std::optional<LibraryChangeRefusedFailure> libraryGone(const photos::PhotoLibrary& library,
                                                       const photos::PhotosError& reason) {
    using Cause = LibraryChangeRefusedFailure::Cause;
    // Stays empty for any other reason; the caller then gets nullopt and keeps its own failure.
    std::optional<Cause> cause;
    if (reason.is(photos::kPhotosErrorDomain, photos::kErrorLibrarySwitched)) {
        cause = Cause::libraryReplaced;
    } else if (reason.is(photos::kPhotosErrorDomain, photos::kErrorLibraryMissing)) {
        // The library answers "missing" for a database that stands but cannot be read too: the folder tells.
        cause = library.openFailure() == photos::PhotoLibrary::OpenFailure::missing ? Cause::libraryMissing
                                                                                    : Cause::libraryUnreadable;
    }
    if (!cause) return std::nullopt;
    return LibraryChangeRefusedFailure(AlbumWorkflowError::unavailable, *cause, library.folder(), {}, reason.message);
}

// One album change; a refusal of the library that committed nothing is told as such, with its cause.
void changeLibrary(photos::PhotoLibrary& library, concurrency::TimerService& timers, const std::string& name,
                   std::function<void(photos::ChangeTransaction&, ChangeState&)> block,
                   concurrency::CancellationToken cancellation) {
    using Cause = LibraryChangeRefusedFailure::Cause;
    // Only PhotosRequestError is translated here. Other exception types from performAlbumChange
    // pass through untouched.
    try {
        performAlbumChange(library, timers, name, std::move(block), cancellation);
    } catch (const PhotosRequestError& failure) {
        // Domain and code are passed together, since a code number has a meaning only within its
        // domain.
        const auto refused = [&](int code) { return failure.error.is(photos::kPhotosErrorDomain, code); };
        if (refused(photos::kErrorLibraryReadOnly)) {
            // The paths are gathered after the refusal, so they tell which files cannot be written
            // now, not at the moment the change failed.
            throw LibraryReadOnlyFailure(AlbumWorkflowError::unavailable, library.folder(),
                                         unwritableLibraryFiles(library.folder()), failure.what());
        }
        if (refused(photos::kErrorLibraryFull)) {
            throw LibraryChangeRefusedFailure(AlbumWorkflowError::unavailable, Cause::diskFull, library.folder(), {},
                                              failure.what());
        }
        if (refused(photos::kErrorChangeNotCommitted)) {
            throw LibraryChangeRefusedFailure(AlbumWorkflowError::unavailable, Cause::notSaved, library.folder(), {},
                                              failure.what());
        }
        // The library checks that it stands in its folder before its transaction begins.
        if (auto gone = libraryGone(library, failure.error)) throw *gone;
        // A request error without a known cause leaves as it came, so callers must still expect
        // PhotosRequestError.
        throw;
    }
}

}  // namespace

std::shared_ptr<DisabledPhotoKitAlbumAdapter> DisabledPhotoKitAlbumAdapter::make(
    std::shared_ptr<CapturedPhotoKitSession> session, std::shared_ptr<OwnedCacheDirectory> cacheOwner, Options options) {
    // Tested before the two pointers are used below. The constructor tests them again because it
    // can also be called directly.
    if (!session || !cacheOwner) fail(AlbumWorkflowError::invalid, "adapter needs a session and a cache owner");
    fs::path folder = cacheOwner->makeSubdirectory("Album");
    // The context is read into a local before the session is moved: the order in which arguments
    // are evaluated is not fixed, so reading and moving in one call could use an emptied pointer.
    std::string context = session->coordinator()->libraryContext();
    return std::make_shared<DisabledPhotoKitAlbumAdapter>(std::move(context), std::move(folder), std::move(session),
                                                          std::move(cacheOwner), std::move(options));
}

DisabledPhotoKitAlbumAdapter::DisabledPhotoKitAlbumAdapter(std::string isolatedEnvironmentID, fs::path cacheDirectory,
                                                           std::shared_ptr<CapturedPhotoKitSession> capturedSession,
                                                           std::shared_ptr<OwnedCacheDirectory> cacheOwner,
                                                           Options options)
    : isolatedEnvironmentID_(std::move(isolatedEnvironmentID)),
      cacheDirectory_(std::move(cacheDirectory)),
      capturedSession_(std::move(capturedSession)),
      cacheOwner_(std::move(cacheOwner)),
      options_(std::move(options)) {
    if (isolatedEnvironmentID_.empty()) fail(AlbumWorkflowError::invalid, "empty environment identifier");
    if (!capturedSession_ || !cacheOwner_) fail(AlbumWorkflowError::invalid, "adapter needs a session and a cache owner");
    const fs::path support = resolved(paths::applicationSupport());
    // Both sides are resolved, so a link or a ".." in either path cannot make the prefix test
    // below pass or fail wrongly.
    const fs::path cache = resolved(cacheDirectory_);
    if (!cacheOwner_->contains(cacheDirectory_)) fail(AlbumWorkflowError::invalid, "cache folder outside its owner");
    const std::string prefix = (support / "LumasiftStoreProbe").native() + "/";
    // The slash at the end of the prefix keeps out sibling folders. With support at "/S" the
    // prefix is "/S/LumasiftStoreProbe/": "/S/LumasiftStoreProbe/run/Album" passes, while
    // "/S/LumasiftStoreProbe2/Album" fails at the "2", and the probe folder itself is too short to
    // match.
    if (cache.native().compare(0, prefix.size(), prefix) != 0 || cache.native().size() <= prefix.size()) {
        fail(AlbumWorkflowError::invalid, "cache folder outside the runtime caches");
    }
    // Holds by itself when make built the adapter, which takes the identifier from this same
    // coordinator; the test matters for direct construction.
    if (capturedSession_->coordinator()->libraryContext() != isolatedEnvironmentID_) {
        fail(AlbumWorkflowError::invalid, "session of another library context");
    }
}

concurrency::TimerService& DisabledPhotoKitAlbumAdapter::timers() const {
    // The pointer in the options is not owned, so a service passed in must outlive the adapter's
    // use of it.
    return options_.timers ? *options_.timers : concurrency::TimerService::shared();
}

// Nothing is stored here: each caller gets the lease the coordinator gives at that moment.
LiveSessionLease DisabledPhotoKitAlbumAdapter::currentLease() { return capturedSession_->coordinator()->currentLease(); }

void DisabledPhotoKitAlbumAdapter::guardAccess() {
    if (!cacheOwner_->contains(cacheDirectory_)) fail(AlbumWorkflowError::invalid, "album cache no longer owned");
    // The binding is dropped; the call stands here for the check of context and lease that it
    // makes.
    AlbumLibraryBinding::make(capturedSession_->coordinator()->libraryContext(), currentLease());
    const auto& library = *capturedSession_->library();
    // Stricter than CapturedPhotoKitSession::create, which also accepts limited access: such a
    // session can carry an adapter, but each guarded operation then ends in permissionRequired.
    if (library.authorizationStatus(AccessLevel::readWrite) != AuthorizationStatus::authorized) {
        fail(AlbumWorkflowError::permissionRequired);
    }
    // Comes after the access test, so a library that is both unauthorized and unavailable is
    // reported as permissionRequired.
    if (library.unavailabilityReason()) fail(AlbumWorkflowError::unavailable);
}

photos::Asset DisabledPhotoKitAlbumAdapter::fetchImageAsset(const std::string& localIdentifier) const {
    auto asset = capturedSession_->library()->fetchAssets(std::vector<std::string>{localIdentifier}).firstObject();
    // An asset that is not found and one that is no image give the same error; the caller cannot
    // tell them apart.
    if (!asset || asset->mediaType != photos::MediaType::image) fail(AlbumWorkflowError::unavailable);
    return *asset;
}

photos::AssetCollection DisabledPhotoKitAlbumAdapter::fetchRegularAlbum(const std::string& localIdentifier) const {
    auto album =
        capturedSession_->library()->fetchAssetCollections(std::vector<std::string>{localIdentifier}).firstObject();
    // Other kinds of collection are treated like a missing album, so an identifier of one can
    // never reach a change.
    if (!album || album->assetCollectionType != photos::AssetCollectionType::album ||
        album->assetCollectionSubtype != photos::AssetCollectionSubtype::albumRegular) {
        fail(AlbumWorkflowError::collectionUnavailable);
    }
    return *album;
}

AlbumEnvironment DisabledPhotoKitAlbumAdapter::environment(concurrency::CancellationToken) {
    guardAccess();
    // The constants hold because guardAccess has just thrown for anything less than full access to
    // an available library.
    return AlbumEnvironment{isolatedEnvironmentID_, AlbumPermission::authorized, true};
}

NativeAssetSource DisabledPhotoKitAlbumAdapter::currentSource(const NativeAssetSource& recorded,
                                                              concurrency::CancellationToken cancellation) {
    guardAccess();
    concurrency::throwIfCancelled(cancellation);
    const auto library = capturedSession_->library();
    // The first of two captures that enclose the read; the second one, after it, must show the
    // same revision.
    const auto first = PhotoKitAssetCapture::capture(*library, fetchImageAsset(recorded.nativeID));
    // Compared before the read, so a mismatch does not cost reading up to 128 MiB.
    PhotoResourceContract::verifyContentIdentity(recorded.metadataRevision, first.input);
    const std::int64_t index = PhotoResourceContract::originalResourceIndex(first.input.resources, recorded.resourceRole);
    // The index was found in first.input.resources but is used on first.resources, so the two
    // lists must keep the same order. at() throws for an index out of range, and a negative one
    // becomes a huge unsigned value that it refuses too.
    const photos::AssetResource& resource = first.resources.at(static_cast<std::size_t>(index));

    // The folder is made again if it has gone since construction. errno is read at once, before
    // another call can change it.
    if (!paths::makeDirectories(cacheDirectory_)) {
        throw std::system_error(errno, std::generic_category(), "create album cache folder");
    }
    // A new name for each call keeps two re-reads at the same time from sharing a file. Declared
    // before the stream, it is destroyed after it, so the file is removed once the stream has been
    // let go.
    PartialFile partial(cacheDirectory_ / (newUuid() + ".partial"));
    auto stream = LocalOriginalStream::create(partial.path(), kReadBudgetBytes, timers());
    LocalOriginalBytes bytes;
    try {
        bytes = stream->read(std::make_shared<LocalPhotoChunks>(library, resource), kReadTimeoutSeconds, cancellation);
    } catch (const PhotosRequestError& failure) {
        // An original removed or unreadable since it was queued is said as such; the rest stays the library's.
        if (failure.error.is(photos::kPhotosErrorDomain, photos::kErrorResourceUnreadable) ||
            failure.error.is(photos::kPhotosErrorDomain, photos::kErrorAssetMissing)) {
            fail(OriginalStreamError::resourceUnavailable, failure.what());
        }
        throw;
    }

    // The read may have blocked for up to 20 seconds, so access, lease and cancellation are
    // checked again before its bytes count.
    guardAccess();
    concurrency::throwIfCancelled(cancellation);
    if (bytes.byteCount < 1) fail(AlbumWorkflowError::resourceChanged, "empty original");
    const auto second = PhotoKitAssetCapture::capture(*library, fetchImageAsset(recorded.nativeID));
    // Without this, an original edited during the read could be returned with a hash that belongs
    // to neither revision.
    if (second.revision != first.revision) fail(AlbumWorkflowError::resourceChanged, "revision moved during the read");
    // Hash and size come from the bytes just read, not from the record; only the identifier and
    // the role are carried over.
    return NativeAssetSource{recorded.nativeID, recorded.resourceRole, bytes.sha256, bytes.byteCount, first.revision};
}

std::optional<AlbumCollection> DisabledPhotoKitAlbumAdapter::collection(const std::string& id,
                                                                        concurrency::CancellationToken) {
    // Stands outside the try: a lost permission or session must reach the caller as an error and
    // not look like a missing album.
    guardAccess();
    try {
        const auto album = fetchRegularAlbum(id);
        return AlbumCollection{album.localIdentifier, true,
                               album.canPerformEditOperation(photos::CollectionEditOperation::addContent)};
    } catch (const Failure<AlbumWorkflowError>&) {
        // Covers an album that is gone and a collection of another kind alike.
        return std::nullopt;
    }
}

std::set<std::string> DisabledPhotoKitAlbumAdapter::assetIDs(const std::string& collectionID,
                                                             concurrency::CancellationToken) {
    guardAccess();
    const auto album = fetchRegularAlbum(collectionID);
    std::set<std::string> ids;
    // The set sorts by identifier, so the order of the assets in the album is lost.
    for (const auto& asset : capturedSession_->library()->fetchAssets(album)) ids.insert(asset.localIdentifier);
    return ids;
}

bool DisabledPhotoKitAlbumAdapter::refuseInsideChange(const LiveSessionLease& lease, ChangeState& state) const {
    // Kept in a variable instead of recorded at once, so that a more exact cause found further
    // down can replace it.
    std::exception_ptr refusal;
    try {
        lease.validate();
    } catch (const Failure<LiveSessionError>&) {
        refusal = std::make_exception_ptr(Failure<AlbumWorkflowError>(AlbumWorkflowError::sessionNeedsRevalidation));
    }
    const auto& library = *capturedSession_->library();
    // Read once, so the test and the naming of the cause below judge the same reason.
    const std::optional<photos::PhotosError> reason = library.unavailabilityReason();
    // Skipped when the lease has already failed, so that failure keeps its own error.
    if (!refusal && (library.authorizationStatus(AccessLevel::readWrite) != AuthorizationStatus::authorized || reason)) {
        refusal = std::make_exception_ptr(Failure<AlbumWorkflowError>(AlbumWorkflowError::permissionRequired));
    }
    if (!refusal) return false;
    // Nothing is asked of the library then: one gone from its folder (which ends the session too) refused the
    // whole change, and is named.
    if (reason) {
        // Example: the library was switched and the lease has ended. The refusal is first
        // sessionNeedsRevalidation, then becomes a LibraryChangeRefusedFailure with the cause
        // libraryReplaced.
        if (auto gone = libraryGone(library, *reason)) refusal = std::make_exception_ptr(*gone);
    }
    state.record(refusal);
    return true;
}

void DisabledPhotoKitAlbumAdapter::refuseIfLibraryGone() const {
    const auto& library = *capturedSession_->library();
    const std::optional<photos::PhotosError> reason = library.unavailabilityReason();
    // Returning normally means only that no such cause was found, so a caller handling a failure
    // must still rethrow its own.
    if (!reason) return;
    if (auto gone = libraryGone(library, *reason)) throw *gone;
}

void DisabledPhotoKitAlbumAdapter::createAlbum(const std::string& title, const ReserveIdentity& reserveIdentity,
                                               concurrency::CancellationToken cancellation) {
    // Optional because the lease is obtained inside the try but used after it; past the catch it
    // always has a value.
    std::optional<LiveSessionLease> checked;
    try {
        guardAccess();
        concurrency::throwIfCancelled(cancellation);
        checked = currentLease();
        AlbumLibraryBinding::make(capturedSession_->coordinator()->libraryContext(), *checked);
    } catch (...) {
        // Comes first, so that a programming error is not replaced by a library cause.
        rethrowProgrammingError();
        // Nothing was asked of the library: one gone from its folder (which ends the session too) is what
        // refused the album, and the send did not start.
        refuseIfLibraryGone();
        throw;
    }
    const LiveSessionLease lease = *checked;
    // The title and the callback are copied into the block, which therefore does not refer to the
    // caller's arguments.
    changeLibrary(
        *capturedSession_->library(), timers(), "createAlbum(title:reserveIdentity:)",
        [this, lease, title, reserveIdentity](photos::ChangeTransaction& changes, ChangeState& state) {
            if (refuseInsideChange(lease, state)) return;
            const std::string id = changes.createAssetCollection(title);
            // The album stands only with its identity on record: a new album that nobody recorded could not
            // be told from one that was never made, and the next send would make another.
            if (id.empty()) {
                changes.discard();
                state.record(
                    std::make_exception_ptr(Failure<AlbumWorkflowError>(AlbumWorkflowError::completionUncertain)));
                return;
            }
            try {
                // Runs inside the transaction, before the album is committed. If it throws, the
                // album is discarded and the callback's own exception is recorded.
                reserveIdentity(id);
            } catch (...) {
                changes.discard();
                state.record(std::current_exception());
            }
        },
        cancellation);
}

void DisabledPhotoKitAlbumAdapter::addAssets(const std::vector<std::string>& assetIDs, const std::string& collectionID,
                                             concurrency::CancellationToken cancellation) {
    guardAccess();
    concurrency::throwIfCancelled(cancellation);
    // 0 and 101 assets are refused, 1 and 100 pass.
    if (assetIDs.empty() || assetIDs.size() > kMaximumAdditions) fail(AlbumWorkflowError::invalid, "1 to 100 assets");
    // A set keeps one of each: {a, b, a} gives 2 against 3 and is refused.
    if (std::unordered_set<std::string>(assetIDs.begin(), assetIDs.end()).size() != assetIDs.size()) {
        fail(AlbumWorkflowError::invalid, "repeated asset");
    }
    const auto album = fetchRegularAlbum(collectionID);
    if (!album.canPerformEditOperation(photos::CollectionEditOperation::addContent)) {
        fail(AlbumWorkflowError::collectionReadOnly);
    }
    const auto library = capturedSession_->library();
    // Comparing counts works because repeats were refused above: of 3 different identifiers with
    // one missing, 2 are found and the call fails before any change.
    if (library->fetchAssets(assetIDs).count() != assetIDs.size()) fail(AlbumWorkflowError::unavailable, "asset missing");
    // Taken after the slower lookups, and validated once more inside the block.
    const LiveSessionLease lease = currentLease();
    AlbumLibraryBinding::make(capturedSession_->coordinator()->libraryContext(), lease);
    changeLibrary(
        *library, timers(), "addAssets(_:collectionID:)",
        [this, lease, assetIDs, collectionID](photos::ChangeTransaction& changes, ChangeState& state) {
            if (refuseInsideChange(lease, state)) return;
            // The transaction refuses an album that no longer exists or no longer takes additions.
            if (!changes.addAssets(collectionID, assetIDs)) {
                // A false result does not say which of the two it was, so both are recorded as
                // collectionReadOnly.
                state.record(std::make_exception_ptr(Failure<AlbumWorkflowError>(AlbumWorkflowError::collectionReadOnly)));
            }
        },
        cancellation);
}

AlbumLibraryBinding DisabledPhotoKitAlbumAdapter::currentBinding(concurrency::CancellationToken) {
    if (!capturedSession_) fail(AlbumWorkflowError::libraryContextUnverified);
    // Checks context and lease only; neither the access nor the cache folder is looked at here.
    return AlbumLibraryBinding::make(capturedSession_->coordinator()->libraryContext(), currentLease());
}

std::vector<AlbumPickerCollection> DisabledPhotoKitAlbumAdapter::collections(concurrency::CancellationToken cancellation) {
    // The result is dropped. Called first, it lets a binding failure come before those of the
    // guard.
    currentBinding(cancellation);
    guardAccess();
    concurrency::throwIfCancelled(cancellation);
    std::vector<AlbumPickerCollection> result;
    for (const auto& album : capturedSession_->library()->fetchAssetCollections(
             photos::AssetCollectionType::album, photos::AssetCollectionSubtype::albumRegular)) {
        // Albums that take no additions are listed too, with the flag false, and an album without
        // a title gets an empty one instead of being left out.
        result.push_back({AlbumCollection{album.localIdentifier, true,
                                          album.canPerformEditOperation(photos::CollectionEditOperation::addContent)},
                          album.localizedTitle.value_or("")});
    }
    return result;
}

}  // namespace lumasift
