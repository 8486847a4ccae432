#pragma once
// The application's one reader of the photo library: pages the library's non-hidden assets oldest first
// through a selection cursor (over a fixed snapshot of the library, never held in memory whole), snapshots one asset's original into the cache, remembers what it read (the last few reads) for
// the identity check, and re-checks revisions for the catalog. Every library read first re-validates
// the live session's lease (when there is a session) and the read-write authorization.
//
// Threads: the operations block the calling worker thread. The access check reads the live-session
// coordinator's lease on the calling thread (it never waits for the main thread, so a caller holding a
// store lock cannot deadlock with a main thread waiting for that lock); the source's own maps are guarded
// by its mutex, and a cursor by its own, so source and cursors may be used from any thread.
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Lumasift_Direct/Library/PhotoKitSnapshotProvider.h"
#include "platform/photos/ImageManager.h"
#include "platform/photos/PhotoLibrary.h"
#include "StoreCore/LiveSession/LibrarySource.h"
#include "StoreCore/LiveSession/LiveSessionCoordinator.h"
#include "StoreCore/Shared/PhotosScriptMetadata.h"

namespace lumasift {

// The titles-and-keywords hook: optional, blocking, cancellable through its token. It reads the library in the
// folder it is given: the one the scan reads.
using ScriptedMetadataHook = std::function<std::optional<PhotosScriptMetadata>(const std::filesystem::path& library,
                                                                               concurrency::CancellationToken)>;

// A hook gives nothing when its token was cancelled, and throws DirectPhotosScripting::ReadFailure when the
// read failed. The default hook: DirectPhotosScripting::read of that library with its default time-out of 600
// seconds.
ScriptedMetadataHook defaultScriptedMetadataHook();

// The descriptor of one asset: kind by media type, Live Photo bit, adjustments, favorite, and RAW from
// the resources' type identifiers (unknown when one is unknown to the type table).
LibraryAssetDescriptor libraryAssetDescriptor(const photos::PhotoLibrary& library, const photos::Asset& asset);

// The notice of a scan stopped because the titles and keywords could not be read, composed with the library's
// folder; the read's own line (DirectPhotosScripting::ReadFailure) and the way out follow it, a line each.
inline constexpr std::string_view kScriptedMetadataUnreadableNotice =
    "The titles and keywords of the photo library at {0} could not be read, so this scan stopped without a result: "
    "its photos would have been compared without them.";
inline constexpr std::string_view kScriptedMetadataWayOutLine =
    "Check that the library opens with the library tool's list command, mend what it names, then scan again. "
    "No photo was changed.";

class PhotoKitLibrarySource final : public LibraryPagedSource,
                                    public LocalRevisionPresentationProvider,
                                    public LocalComparisonImageProvider {
public:
    // Copies read and hashed side by side: a copy costs a few milliseconds of one core, so a scan of
    // large photos otherwise waits on them one at a time while the engine's batches run. With three the
    // engine still waited on the copies of 12-megapixel photos on eight cores; each further copy at once
    // costs a few megabytes of memory while the scan runs.
    static constexpr std::size_t kSnapshotsAtOnce = 5;

    struct Options {
        // The live session whose current lease the access check re-validates; none in harnesses that
        // read without a live session.
        std::shared_ptr<LiveSessionCoordinator> session;
        std::optional<ScriptedMetadataHook> scripted = defaultScriptedMetadataHook();
        std::shared_ptr<photos::PhotoLibrary> library = photos::sharedPhotoLibrary();
        concurrency::TimerService* timers = nullptr;  // the stream's time-out; default the shared service
        // Serves thumbnails and comparison images; default: a manager of its own over `library`.
        std::shared_ptr<photos::ImageManager> images;
        // How many originals a scan copies at once (see snapshotsAtOnce()).
        std::size_t snapshotsAtOnce = kSnapshotsAtOnce;
        // The command that turns Photos access to `library` back on (libraryAccessCommand()); none by default.
        std::string accessCommand;
    };

    explicit PhotoKitLibrarySource(Options options);

    // Throws the session's Failure<LiveSessionError>, or Failure<LibraryScanError>(permissionDenied)
    // unless read-write access is authorized or limited.
    void checkAccess();

    // LibraryPagedSource / LocalLibrarySource. openSelection throws ScanRefusedError (kScriptedMetadataUnreadableNotice)
    // when the scripting hook's read failed, and Failure<photos::PhotoLibraryError>
    // (notFound, with the library's reason) while the library is unavailable (moved away, unreadable).
    std::unique_ptr<LibrarySelectionCursor> openSelection(concurrency::CancellationToken cancellation) override;
    std::vector<LibraryAssetDescriptor> descriptors(concurrency::CancellationToken cancellation) override;
    PhotoResourceSnapshot snapshot(const LibraryAssetDescriptor& descriptor, const std::filesystem::path& cacheDirectory,
                                   std::int64_t byteLimit, concurrency::CancellationToken cancellation) override;
    NativeAssetSource identity(const std::string& nativeID) override;
    // The record is the one this read made, taken under the lock that made it.
    RecordedSnapshot recordedSnapshot(const LibraryAssetDescriptor& descriptor,
                                      const std::filesystem::path& cacheDirectory, std::int64_t byteLimit,
                                      concurrency::CancellationToken cancellation) override;
    std::optional<AlbumLibraryBinding> albumLibraryBinding() override;
    std::optional<StoreFileCause> libraryCause() const override;
    std::string libraryAccessCommand() const override { return accessCommand_; }
    bool libraryAccessLimited() const override;
    std::size_t snapshotsAtOnce() const override { return snapshotsAtOnce_; }

    // LocalRevisionPresentationProvider: revision checks (NativeReviewError::stale, as a
    // LibraryPhotoChangedFailure, for a missing or changed asset; a capture failure passes on).
    void verifyUnchanged(const NativeAssetSource& source) override;
    void verifyAllUnchanged(const std::vector<NativeAssetSource>& sources) override;

    // The recorded source after a revision check (stale for an unknown ID or another role; for a missing or
    // changed asset as a LibraryPhotoChangedFailure).
    NativeAssetSource source(const std::string& nativeID, const std::string& resourceRole) override;
    // The thumbnail and stored metadata of the asset read last, after a revision check; unavailable for
    // any other asset. The metadata is stored as a catalog keeps it (a list or title over its bounds is
    // unknown), while the read itself gave its caller everything.
    NativePresentation presentation(const std::string& nativeID) override;
    // A PNG of the asset's photo reduced to fit 512 × 512, orientation applied, from the image manager's
    // synchronous request (a cached rendition, or a reduced decode of the original); the asset only needs
    // to exist. unavailable when it does not, when its original is not on this device or cannot be
    // decoded, and for a PNG over 2 MiB.
    Bytes thumbnailPNG(const std::string& nativeID) override;

    // LocalComparisonImageProvider: the asset's photo decoded to at most limits.maximumDimension a side by
    // an asynchronous image request, between two revision checks (stale). budgetExceeded from the asset's
    // stated pixel size before anything is read, and for an original over limits.maximumEncodedBytes;
    // the original is read with network access off (the library's error passes on); the token cancels
    // the request (CancellationError).
    bool comparisonImagesAvailable() const override { return true; }
    ComparisonImage comparisonImage(const NativeAssetSource& source, const ComparisonImageLimits& limits,
                                    concurrency::CancellationToken cancellation) override;

    // What the last opening of the selection read from the scripting hook.
    std::optional<PhotosScriptMetadata> scriptMetadata() const;
    const std::shared_ptr<photos::PhotoLibrary>& library() const { return library_; }

    // Tests: runs between the provider's read and the source's second revision capture.
    void setAfterProviderSnapshotForTesting(std::function<void()> hook) { afterProviderSnapshot_ = std::move(hook); }

    static constexpr std::size_t kRevisionChunk = 500;
    static constexpr std::int64_t kThumbnailSide = 512;
    static constexpr std::int64_t kMaximumThumbnailBytes = 2'097'152;
    // The largest original read into memory for a thumbnail.
    static constexpr std::int64_t kMaximumDisplayedOriginalBytes = 256LL << 20;
    static constexpr std::int64_t kDescriptorBatch = 256;

private:
    std::optional<photos::Asset> fetchOne(const std::string& nativeID) const;
    std::string currentRevision(const photos::Asset& asset) const;
    // A photo read before is gone from the library or was edited since: stale, naming the library.
    [[noreturn]] void failPhotoChanged(const char* detail) const;

    std::shared_ptr<LiveSessionCoordinator> session_;
    std::optional<ScriptedMetadataHook> scripted_;
    std::shared_ptr<photos::PhotoLibrary> library_;
    std::shared_ptr<photos::ImageManager> images_;
    PhotoKitSnapshotProvider provider_;

    mutable std::mutex mutex_;
    // Shared with the reads under way, which take it once and use it without the lock.
    std::shared_ptr<const PhotosScriptMetadata> scriptMetadata_;
    std::map<std::string, NativeAssetSource> identities_;
    std::map<std::string, PhotoSafetyMetadata> metadata_;
    std::deque<std::string> recentReads_;  // the IDs in the two maps, oldest read first
    std::function<void()> afterProviderSnapshot_;
    // snapshot(), also giving the record it made when `record` is set.
    PhotoResourceSnapshot read(const LibraryAssetDescriptor& descriptor, const std::filesystem::path& cacheDirectory,
                               std::int64_t byteLimit, concurrency::CancellationToken cancellation,
                               NativeAssetSource* record);
    std::size_t snapshotsAtOnce_ = kSnapshotsAtOnce;
    std::string accessCommand_;
};

}  // namespace lumasift
