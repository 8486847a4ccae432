#include "Lumasift_Direct/Library/PhotoKitLibrarySource.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "album_bridge/Reading/LocalPhotoChunks.h"
#include "album_bridge/Reading/PhotoKitAssetCapture.h"
#include "Lumasift_Direct/Library/DirectPhotosScripting.h"
#include "platform/imaging/ImageDecoding.h"
#include "StoreCore/Catalog/NativeReviewCatalog.h"
#include "StoreCore/Localization/ReviewLocalization.h"
#include "StoreCore/Review/ComparisonImage.h"
#include "StoreCore/SavedReview/PreviewScanClient.h"

namespace lumasift {

namespace fs = std::filesystem;
using concurrency::CancellationToken;

ScriptedMetadataHook defaultScriptedMetadataHook() {
    return [](const fs::path& library, CancellationToken cancellation) {
        DirectPhotosScripting::ReadOptions options;
        options.library = library;
        return DirectPhotosScripting::read(DirectPhotosScripting::defaultTimeout, std::move(cancellation), options);
    };
}

LibraryAssetDescriptor libraryAssetDescriptor(const photos::PhotoLibrary& library, const photos::Asset& asset) {
    LibraryAssetDescriptor descriptor;
    descriptor.nativeID = asset.localIdentifier;
    switch (asset.mediaType) {
        case photos::MediaType::image: descriptor.kind = "images"; break;
        case photos::MediaType::video: descriptor.kind = "videos"; break;
        default: descriptor.kind = "other"; break;
    }
    descriptor.livePhoto = (asset.mediaSubtypes & photos::kSubtypePhotoLive) != 0;
    descriptor.edited = asset.hasAdjustments;
    descriptor.favorite = asset.isFavorite;
    descriptor.raw = rawFlag(library.assetResources(asset));
    return descriptor;
}

namespace {

// A cursor over the fixed snapshot taken when the selection was opened, read a page at a time.
class PhotoKitSelectionCursor final : public LibrarySelectionCursor {
public:
    PhotoKitSelectionCursor(std::shared_ptr<photos::PhotoLibrary> library, photos::AssetFetchPages fetched)
        : library_(std::move(library)),
          fetched_(std::move(fetched)),
          selectionCount_(static_cast<std::int64_t>(fetched_->count())) {}

    std::int64_t selectionCount() const override { return selectionCount_; }

    std::vector<LibraryAssetDescriptor> next(std::int64_t maximum, CancellationToken cancellation) override {
        std::lock_guard lock(mutex_);
        if (!fetched_) fail(LibraryScanError::invalidEnumeration, "closed cursor");
        const std::int64_t end = maximum <= 0 ? offset_
                                              : std::min(selectionCount_, offset_ + std::min(maximum, selectionCount_));
        const auto wanted = static_cast<std::size_t>(end - offset_);
        // Assets taken from the fetch wait in pending_ until they are handed out, so that a cancelled
        // batch is dropped whole and the next call starts where this one did.
        if (pending_.size() < wanted) {
            auto more = fetched_->next(wanted - pending_.size());
            pending_.insert(pending_.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        }
        std::vector<LibraryAssetDescriptor> batch;
        batch.reserve(std::min(wanted, pending_.size()));
        for (std::size_t i = 0; i < wanted && i < pending_.size(); ++i) {
            concurrency::throwIfCancelled(cancellation);
            batch.push_back(libraryAssetDescriptor(*library_, pending_[i]));
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(batch.size()));
        offset_ += static_cast<std::int64_t>(batch.size());
        return batch;
    }

    void close() noexcept override {
        std::lock_guard lock(mutex_);
        fetched_.reset();
        pending_.clear();
    }

private:
    std::mutex mutex_;
    std::shared_ptr<photos::PhotoLibrary> library_;
    std::optional<photos::AssetFetchPages> fetched_;
    std::vector<photos::Asset> pending_;
    std::int64_t offset_ = 0;
    const std::int64_t selectionCount_;
};

bool isNetworkRequired(const std::exception_ptr& error) { return isNetworkAccessRequired(error); }

// The provider's failures as the scan sees them; applied in this order.
[[noreturn]] void rethrowMapped(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Failure<PhotoSnapshotError>& failure) {
        if (failure.code() == PhotoSnapshotError::permissionRequired) fail(LibraryScanError::permissionDenied);
        if (failure.code() == PhotoSnapshotError::assetUnavailable || failure.code() == PhotoSnapshotError::assetChanged) {
            fail(LibraryScanError::changed);
        }
        throw;
    } catch (const PhotosRequestError&) {
        if (isNetworkRequired(error)) fail(LibraryScanError::nonlocal);
        throw;
    }
}

}  // namespace

PhotoKitLibrarySource::PhotoKitLibrarySource(Options options)
    : session_(std::move(options.session)),
      scripted_(std::move(options.scripted)),
      library_(std::move(options.library)),
      images_(std::move(options.images)) {
    if (!library_) throw std::invalid_argument("PhotoKitLibrarySource needs a library");
    if (!images_) images_ = photos::ImageManager::make(library_);
    provider_.library = library_;
    provider_.timers = options.timers;
    snapshotsAtOnce_ = std::max<std::size_t>(options.snapshotsAtOnce, 1);
    accessCommand_ = std::move(options.accessCommand);
}

void PhotoKitLibrarySource::checkAccess() {
    // The lease only proves that the session is still valid; it is dropped at once.
    if (session_) (void)session_->currentLease();
    const auto status = library_->authorizationStatus(photos::AccessLevel::readWrite);
    if (status != photos::AuthorizationStatus::authorized && status != photos::AuthorizationStatus::limited) {
        fail(LibraryScanError::permissionDenied);
    }
}

std::unique_ptr<LibrarySelectionCursor> PhotoKitLibrarySource::openSelection(CancellationToken cancellation) {
    checkAccess();
    // An unavailable library answers every fetch with nothing; a scan must not take that for an empty one.
    if (const auto reason = library_->unavailabilityReason()) fail(photos::PhotoLibraryError::notFound, reason->message);
    {
        std::lock_guard lock(mutex_);
        identities_.clear();
        metadata_.clear();
        recentReads_.clear();
    }
    // Cancelling the token ends a running script and yields nothing. A read that failed ends the scan, named:
    // the scan would otherwise compare every photo as one without title or keywords.
    std::shared_ptr<const PhotosScriptMetadata> script;
    if (scripted_ && *scripted_) {
        try {
            if (auto read = (*scripted_)(library_->folder(), cancellation))
                script = std::make_shared<const PhotosScriptMetadata>(std::move(*read));
        } catch (const DirectPhotosScripting::ReadFailure& failure) {
            throw ScanRefusedError(
                ReviewLocalization::compose(kScriptedMetadataUnreadableNotice, {library_->folder().string()}) + "\n" +
                failure.what() + "\n" +
                (failure.wayOut().empty() ? std::string(kScriptedMetadataWayOutLine) : failure.wayOut()));
        }
    }
    {
        std::lock_guard lock(mutex_);
        scriptMetadata_ = std::move(script);
    }
    photos::FetchOptions options;
    options.includeHiddenAssets = false;
    options.sortDescriptors = {photos::SortDescriptor{"creationDate", true}};
    return std::make_unique<PhotoKitSelectionCursor>(library_, library_->fetchAssetPages(options));
}

std::vector<LibraryAssetDescriptor> PhotoKitLibrarySource::descriptors(CancellationToken cancellation) {
    auto cursor = openSelection(cancellation);
    std::vector<LibraryAssetDescriptor> all;
    try {
        for (;;) {
            auto batch = cursor->next(kDescriptorBatch, cancellation);
            if (batch.empty()) break;
            all.insert(all.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
        }
    } catch (...) {
        cursor->close();
        throw;
    }
    cursor->close();
    return all;
}

// Fetches here read no keywords: the revision does not cover them, and a list can be megabytes, which
// every check would otherwise read again. The snapshot's metadata reads them, once per read, unless the
// scripting reader already gave them.
std::optional<photos::Asset> PhotoKitLibrarySource::fetchOne(const std::string& nativeID) const {
    return library_->fetchAssets(std::vector<std::string>{nativeID}).firstObject();
}

std::string PhotoKitLibrarySource::currentRevision(const photos::Asset& asset) const {
    return PhotoKitAssetCapture::capture(*library_, asset).revision;
}

PhotoResourceSnapshot PhotoKitLibrarySource::snapshot(const LibraryAssetDescriptor& descriptor,
                                                      const fs::path& cacheDirectory, std::int64_t byteLimit,
                                                      CancellationToken cancellation) {
    return read(descriptor, cacheDirectory, byteLimit, std::move(cancellation), nullptr);
}

LocalLibrarySource::RecordedSnapshot PhotoKitLibrarySource::recordedSnapshot(const LibraryAssetDescriptor& descriptor,
                                                                             const fs::path& cacheDirectory,
                                                                             std::int64_t byteLimit,
                                                                             CancellationToken cancellation) {
    RecordedSnapshot out;
    out.read = read(descriptor, cacheDirectory, byteLimit, std::move(cancellation), &out.identity);
    return out;
}

PhotoResourceSnapshot PhotoKitLibrarySource::read(const LibraryAssetDescriptor& descriptor, const fs::path& cacheDirectory,
                                                  std::int64_t byteLimit, CancellationToken cancellation,
                                                  NativeAssetSource* record) {
    checkAccess();
    const auto before = fetchOne(descriptor.nativeID);
    if (!before) fail(LibraryScanError::changed);
    const std::string revisionBefore = currentRevision(*before);

    std::shared_ptr<const PhotosScriptMetadata> script;
    {
        std::lock_guard lock(mutex_);
        script = scriptMetadata_;
    }
    // The scripting reader's keywords stand for the library's own list, which the read then leaves unread.
    const PhotosScriptMetadata::Value* scripted = script ? script->find(descriptor.nativeID) : nullptr;

    PhotoResourceSnapshot result;
    try {
        result = provider_.snapshot(descriptor.nativeID, cacheDirectory, byteLimit, cancellation,
                                    scripted ? &scripted->keywords : nullptr);
    } catch (...) {
        rethrowMapped(std::current_exception());
    }

    // From here on the finished original is ours to remove: a failure leaves the caller no name to find
    // it by.
    const fs::path finished = cacheDirectory / result.cachePath;
    try {
        if (script) script->apply(result.metadata, descriptor.nativeID);
        if (afterProviderSnapshot_) afterProviderSnapshot_();
        checkAccess();
        const auto after = fetchOne(descriptor.nativeID);
        if (!after) fail(LibraryScanError::changed);
        if (currentRevision(*after) != revisionBefore) fail(LibraryScanError::changed);
    } catch (...) {
        std::error_code ignored;
        fs::remove(finished, ignored);
        rethrowMapped(std::current_exception());
    }

    std::lock_guard lock(mutex_);
    // The last reads: a scan takes the record of a read made ahead with the read (recordedSnapshot), and
    // that of a read made in its walk's turn right after it; later reads of the review ask again.
    std::erase(recentReads_, descriptor.nativeID);
    while (recentReads_.size() >= 2 * snapshotsAtOnce_ - 1) {
        identities_.erase(recentReads_.front());
        metadata_.erase(recentReads_.front());
        recentReads_.pop_front();
    }
    recentReads_.push_back(descriptor.nativeID);
    const auto& recorded = identities_[descriptor.nativeID] =
        NativeAssetSource{descriptor.nativeID, result.resourceID, result.sha256, result.byteCount, revisionBefore};
    if (record) *record = recorded;
    // Kept as a catalog keeps it, which is all a presentation may show: a list of megabytes is left to the
    // read's caller and never copied.
    metadata_[descriptor.nativeID] = NativeReviewCatalog::boundedMetadata(result.metadata);
    return result;
}

NativeAssetSource PhotoKitLibrarySource::identity(const std::string& nativeID) {
    std::lock_guard lock(mutex_);
    const auto found = identities_.find(nativeID);
    if (found == identities_.end()) fail(NativeReviewError::unavailable);
    return found->second;
}

std::optional<StoreFileCause> PhotoKitLibrarySource::libraryCause() const {
    // No library database in the folder: the library was deleted or moved away; or a link stands in the
    // database file's place, which no reader follows.
    const auto failure = library_->openFailure();
    if (failure == photos::PhotoLibrary::OpenFailure::missing) {
        return StoreFileCause(StoreFileProblem::libraryMissing, library_->folder());
    }
    if (failure == photos::PhotoLibrary::OpenFailure::databaseLink) {
        return StoreFileCause(StoreFileProblem::libraryDatabaseLink, library_->folder());
    }
    // A database that is not the one read here, or another library's.
    const std::optional<photos::PhotosError> reason = library_->unavailabilityReason();
    if (reason && reason->domain == photos::kPhotosErrorDomain && reason->code == photos::kErrorLibrarySwitched) {
        return StoreFileCause(StoreFileProblem::libraryReplaced, library_->folder());
    }
    // The library stands as scanned, but this application may no longer read it. Limited access still
    // reads it (a scan then sees the selected photos), so it is no such cause.
    const auto status = library_->authorizationStatus(photos::AccessLevel::readWrite);
    if (status != photos::AuthorizationStatus::authorized && status != photos::AuthorizationStatus::limited) {
        return StoreFileCause(StoreFileProblem::libraryAccessOff, library_->folder());
    }
    return std::nullopt;
}

bool PhotoKitLibrarySource::libraryAccessLimited() const {
    return library_->authorizationStatus(photos::AccessLevel::readWrite) == photos::AuthorizationStatus::limited;
}

std::optional<AlbumLibraryBinding> PhotoKitLibrarySource::albumLibraryBinding() {
    if (!session_) return std::nullopt;
    return AlbumLibraryBinding::make(session_->libraryContext(), session_->currentLease());
}

void PhotoKitLibrarySource::failPhotoChanged(const char* detail) const {
    throw LibraryPhotoChangedFailure(library_->folder(), detail);
}

void PhotoKitLibrarySource::verifyUnchanged(const NativeAssetSource& source) {
    checkAccess();
    const auto asset = fetchOne(source.nativeID);
    if (!asset) failPhotoChanged("asset gone");
    if (currentRevision(*asset) != source.metadataRevision) failPhotoChanged("asset edited");
}

void PhotoKitLibrarySource::verifyAllUnchanged(const std::vector<NativeAssetSource>& sources) {
    for (std::size_t start = 0; start < sources.size(); start += kRevisionChunk) {
        checkAccess();
        const std::size_t end = std::min(sources.size(), start + kRevisionChunk);
        std::vector<std::string> ids;
        ids.reserve(end - start);
        for (std::size_t i = start; i < end; ++i) ids.push_back(sources[i].nativeID);
        // One fetch per chunk; the chunk's assets are released before the next one.
        std::map<std::string, photos::Asset> byID;
        for (const auto& asset : library_->fetchAssets(ids)) byID.emplace(asset.localIdentifier, asset);
        for (std::size_t i = start; i < end; ++i) {
            const auto found = byID.find(sources[i].nativeID);
            if (found == byID.end()) failPhotoChanged("asset gone");
            if (currentRevision(found->second) != sources[i].metadataRevision) failPhotoChanged("asset edited");
        }
    }
}

NativeAssetSource PhotoKitLibrarySource::source(const std::string& nativeID, const std::string& resourceRole) {
    checkAccess();
    NativeAssetSource recorded;
    {
        std::lock_guard lock(mutex_);
        const auto found = identities_.find(nativeID);
        if (found == identities_.end() || found->second.resourceRole != resourceRole) fail(NativeReviewError::stale);
        recorded = found->second;
    }
    const auto asset = fetchOne(nativeID);
    if (!asset) failPhotoChanged("asset gone");
    if (currentRevision(*asset) != recorded.metadataRevision) failPhotoChanged("asset edited");
    return recorded;
}

NativePresentation PhotoKitLibrarySource::presentation(const std::string& nativeID) {
    NativeAssetSource identity;
    PhotoSafetyMetadata metadata;
    {
        std::lock_guard lock(mutex_);
        const auto found = identities_.find(nativeID);
        const auto stored = metadata_.find(nativeID);
        if (found == identities_.end() || stored == metadata_.end()) fail(NativeReviewError::unavailable);
        identity = found->second;
        metadata = stored->second;
    }
    verifyUnchanged(identity);
    return NativePresentation{thumbnailPNG(nativeID), std::move(metadata)};
}

Bytes PhotoKitLibrarySource::thumbnailPNG(const std::string& nativeID) {
    checkAccess();
    const auto asset = fetchOne(nativeID);
    if (!asset) fail(NativeReviewError::unavailable);
    photos::ImageRequestOptions options;
    options.deliveryMode = photos::ImageDeliveryMode::highQualityFormat;
    options.networkAccessAllowed = false;
    options.synchronous = true;
    options.maximumEncodedBytes = kMaximumDisplayedOriginalBytes;
    options.maximumSourcePixels = ComparisonImageLimits::standard().maximumSourcePixels;
    std::shared_ptr<imaging::RgbaBitmap> image;
    images_->requestImage(nativeID, {kThumbnailSide, kThumbnailSide}, photos::ImageContentMode::aspectFit, options,
                          [&](photos::ImageResult result) {
                              if (!result.error && !result.cancelled) image = std::move(result.image);
                          });
    if (!image) fail(NativeReviewError::unavailable, "no thumbnail");
    Bytes png;
    try {
        png = imaging::encodePng(*image);
    } catch (const std::exception&) {
        fail(NativeReviewError::unavailable, "no thumbnail");
    }
    if (static_cast<std::int64_t>(png.size()) > kMaximumThumbnailBytes)
        fail(NativeReviewError::unavailable, "thumbnail too large");
    return png;
}

namespace {

// Joins one asynchronous image request to the thread that waits for it: whichever of the result handler
// and the cancellation runs first under the lock decides, and the waiter wakes exactly once.
struct ComparisonRequest {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    std::shared_ptr<imaging::RgbaBitmap> image;
    std::optional<photos::PhotosError> error;
    bool cancelled = false;
};

}  // namespace

ComparisonImage PhotoKitLibrarySource::comparisonImage(const NativeAssetSource& source,
                                                       const ComparisonImageLimits& limits,
                                                       CancellationToken cancellation) {
    concurrency::throwIfCancelled(cancellation);
    verifyUnchanged(source);
    const auto asset = fetchOne(source.nativeID);
    if (!asset) fail(NativeReviewError::stale);
    const std::int64_t width = asset->pixelWidth;
    const std::int64_t height = asset->pixelHeight;
    // Checked from the stated size before anything is read; a division, so nothing can overflow.
    if (width < 1 || height < 1 || width > limits.maximumSourcePixels / height) {
        fail(ComparisonImageError::budgetExceeded, "the photo is over the pixel budget");
    }
    photos::ImageRequestOptions options;
    options.deliveryMode = photos::ImageDeliveryMode::highQualityFormat;
    options.networkAccessAllowed = false;
    options.maximumEncodedBytes = limits.maximumEncodedBytes;
    options.maximumSourcePixels = limits.maximumSourcePixels;
    auto request = std::make_shared<ComparisonRequest>();
    const photos::ImageRequestId id =
        images_->requestImage(source.nativeID, {limits.maximumDimension, limits.maximumDimension},
                              photos::ImageContentMode::aspectFit, options, [request](photos::ImageResult result) {
                                  if (result.degraded) return;
                                  std::lock_guard lock(request->lock);
                                  if (request->finished) return;
                                  request->finished = true;
                                  request->image = std::move(result.image);
                                  request->error = std::move(result.error);
                                  request->cancelled = result.cancelled;
                                  request->done.notify_all();
                              });
    {
        // The cancellation only asks the manager to stop; its cancelled result still ends the wait.
        std::stop_callback onCancel(cancellation, [this, id] { images_->cancelImageRequest(id); });
        std::unique_lock lock(request->lock);
        request->done.wait(lock, [&] { return request->finished; });
    }
    if (request->cancelled || cancellation.stop_requested()) throw CancellationError();
    if (request->error) {
        if (request->error->is(photos::kPhotosErrorDomain, photos::kErrorImageTooLarge)) {
            fail(ComparisonImageError::budgetExceeded, request->error->message);
        }
        if (request->error->is(photos::kPhotosErrorDomain, photos::kErrorImageUndecodable)) {
            fail(ComparisonImageError::unavailable, request->error->message);
        }
        throw PhotosRequestError(*request->error);
    }
    if (!request->image) fail(ComparisonImageError::unavailable, "no image");
    imaging::RgbaBitmap& decoded = *request->image;
    ComparisonImage image = ComparisonImage::make(
        ComparisonBitmap{decoded.width, decoded.height, decoded.bytesPerRow, std::move(decoded.pixels)}, width, height,
        limits);
    concurrency::throwIfCancelled(cancellation);
    // An asset edited while it was decoded is refused.
    verifyUnchanged(source);
    return image;
}

std::optional<PhotosScriptMetadata> PhotoKitLibrarySource::scriptMetadata() const {
    std::lock_guard lock(mutex_);
    if (!scriptMetadata_) return std::nullopt;
    return *scriptMetadata_;
}

}  // namespace lumasift
