#pragma once
// The interfaces between the code that reads a photo library and the code that uses what was read. The
// full-library scan reaches a library only through LocalLibrarySource, LibraryPagedSource and
// LibrarySelectionCursor; the native review catalog only through the three presentation interfaces.
//
// Threads: operations that wait on the library are blocking calls, made from a worker thread and
// cancellable through the token they take; implementations hop to the main thread where
// their own state requires it. Every operation that "may fail" throws (the implementation's error enum
// in a Failure<E>, or CancellationError).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/concurrency/Cancellation.h"
#include "platform/core/Bytes.h"
#include "platform/core/Failure.h"
#include "StoreCore/LiveSession/AlbumLibraryBinding.h"
#include "StoreCore/Shared/LibraryScanTypes.h"
#include "StoreCore/Shared/NativeAsset.h"
#include "StoreCore/Shared/ScanSnapshot.h"
#include "StoreCore/Shared/StoreFileCause.h"

namespace lumasift {

// A decoded comparison image; defined with the image comparison model.
struct ComparisonImage;

// Size limits for a comparison image; the catalog always passes the standard limits.
struct ComparisonImageLimits {
    std::int64_t maximumEncodedBytes = 0;
    std::int64_t maximumSourcePixels = 0;
    std::int64_t maximumDimension = 0;
    std::int64_t maximumDecodedBytes = 0;
    bool operator==(const ComparisonImageLimits&) const = default;

    // 32 MiB encoded, 100,000,000 source pixels, 2048 pixels a side, 16 MiB decoded.
    static constexpr ComparisonImageLimits standard() { return {33'554'432, 100'000'000, 2048, 16'777'216}; }
};

enum class ComparisonImageError { unavailable, budgetExceeded, invalidImage };

// Bytes made once and only read afterwards, held by all their copies at once: a copy shares them instead of
// copying them, so bytes a worker made reach the main thread and the screens without a copy (a fresh copy
// of an image's bytes costs the thread that makes it an allocation and a page fault per page).
class SharedBytes {
public:
    SharedBytes() = default;
    // Implicit, so that code that makes or compares plain bytes reads as before.
    SharedBytes(Bytes bytes)
        : held_(std::make_shared<const Bytes>(std::move(bytes))) {}  // NOLINT(google-explicit-constructor)

    const Bytes& bytes() const { return held_ ? *held_ : none(); }
    operator const Bytes&() const { return bytes(); }  // NOLINT(google-explicit-constructor)
    const std::uint8_t* data() const { return bytes().data(); }
    std::size_t size() const { return bytes().size(); }
    bool empty() const { return bytes().empty(); }
    const std::uint8_t* begin() const { return data(); }
    const std::uint8_t* end() const { return data() + size(); }

    // Equal bytes; the same holder answers without comparing them.
    friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
        return a.held_ == b.held_ || a.bytes() == b.bytes();
    }
    friend bool operator==(const SharedBytes& a, const Bytes& b) { return a.bytes() == b; }

private:
    static const Bytes& none() {
        static const Bytes empty;
        return empty;
    }
    std::shared_ptr<const Bytes> held_;
};

// What a presentation provider returns for one asset: a PNG thumbnail and the asset's safety metadata. The
// thumbnail's bytes are shared by the presentation's copies.
struct NativePresentation {
    SharedBytes png;
    PhotoSafetyMetadata metadata;
};

class LocalReviewPresentationProvider {
public:
    virtual ~LocalReviewPresentationProvider() = default;
    // The source recorded for the asset, after a revision check.
    virtual NativeAssetSource source(const std::string& nativeID, const std::string& resourceRole) = 0;
    virtual NativePresentation presentation(const std::string& nativeID) = 0;
};

class LocalRevisionPresentationProvider : public virtual LocalReviewPresentationProvider {
public:
    // Succeeds when the asset still exists with the same revision.
    virtual void verifyUnchanged(const NativeAssetSource& source) = 0;
    virtual void verifyAllUnchanged(const std::vector<NativeAssetSource>& sources) = 0;
    virtual Bytes thumbnailPNG(const std::string& nativeID) = 0;
};

class LocalComparisonImageProvider : public virtual LocalReviewPresentationProvider {
public:
    virtual bool comparisonImagesAvailable() const = 0;
    virtual ComparisonImage comparisonImage(const NativeAssetSource& source, const ComparisonImageLimits& limits,
                                            concurrency::CancellationToken cancellation) = 0;
};

class LocalLibrarySource : public virtual LocalReviewPresentationProvider {
public:
    // Every descriptor of the selection, in library order.
    virtual std::vector<LibraryAssetDescriptor> descriptors(concurrency::CancellationToken cancellation) = 0;
    // The asset's original read into cacheDirectory under the byte limit.
    virtual PhotoResourceSnapshot snapshot(const LibraryAssetDescriptor& descriptor,
                                           const std::filesystem::path& cacheDirectory, std::int64_t byteLimit,
                                           concurrency::CancellationToken cancellation) = 0;
    // The source recorded when that asset was read.
    virtual NativeAssetSource identity(const std::string& nativeID) = 0;
    // snapshot() with its record (what identity() then gives), taken as the read ends: a source may keep
    // only its last reads' records, and reads beside this one may end before a later identity() call.
    struct RecordedSnapshot {
        PhotoResourceSnapshot read;
        NativeAssetSource identity;
    };
    virtual RecordedSnapshot recordedSnapshot(const LibraryAssetDescriptor& descriptor,
                                              const std::filesystem::path& cacheDirectory, std::int64_t byteLimit,
                                              concurrency::CancellationToken cancellation) {
        PhotoResourceSnapshot read = snapshot(descriptor, cacheDirectory, byteLimit, std::move(cancellation));
        return {std::move(read), identity(descriptor.nativeID)};
    }
    // The binding of the current live session, or nothing without one.
    virtual std::optional<AlbumLibraryBinding> albumLibraryBinding() = 0;
    // How many snapshot() calls the source serves at once from different threads (identity() may run
    // beside them); a scan copies up to that many originals at once, up to twice as many ahead of its walk,
    // and takes each copy's identity() as soon as its read ends. 1: one at a time, on the scan's own thread.
    virtual std::size_t snapshotsAtOnce() const { return 1; }
    // Whether the library read is gone from its folder, another library stands there now, or Photos access
    // to it is off: a libraryMissing, libraryReplaced or libraryAccessOff cause naming the folder, or none.
    // Looks at the library's files.
    virtual std::optional<StoreFileCause> libraryCause() const { return std::nullopt; }
    // The command that turns Photos access to this library back on, as the access screen shows it; empty
    // when there is none to show. Says how to mend a libraryAccessOff cause.
    virtual std::string libraryAccessCommand() const { return {}; }
    // Whether Photos access to this library is limited to selected photos now.
    virtual bool libraryAccessLimited() const { return false; }
};

class LibrarySelectionCursor {
public:
    virtual ~LibrarySelectionCursor() = default;
    virtual std::int64_t selectionCount() const = 0;
    // At most `maximum` next descriptors in order; an empty list means the selection is exhausted.
    virtual std::vector<LibraryAssetDescriptor> next(std::int64_t maximum,
                                                     concurrency::CancellationToken cancellation) = 0;
    // Releases the selection; never fails.
    virtual void close() noexcept = 0;
};

class LibraryPagedSource : public virtual LocalLibrarySource {
public:
    virtual std::unique_ptr<LibrarySelectionCursor> openSelection(concurrency::CancellationToken cancellation) = 0;
};

}  // namespace lumasift
