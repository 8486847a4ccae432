#pragma once
// Image requests of the photo library layer: an asset's photo reduced to a target size, as the screens
// show it. A request is served from the library's derivative cache (small JPEG renditions, see
// DerivativeCache) when it holds the size asked for, and otherwise decoded from the original at a
// reduced size (JPEG with DCT scaling, HEIF from its embedded thumbnail when that covers the size asked
// for, or half of it for a thumbnail's size); a rendition small enough to cache is then written for the
// next request.
//
// Ownership: shared (std::shared_ptr, make()). The manager owns a small pool of its own threads, started
// by the first asynchronous request; destroying it cancels what is queued or running (each such request
// still gets its one final result) and joins the pool. Never destroy it from inside a result handler
// (should that happen, the handler's thread ends after it and is joined later, like the library's own).
// Thread rules: every member function may be called from any thread. Asynchronous requests run newest
// first; each calls its handler on a pool thread, at most once with a degraded image (opportunistic
// delivery only) and then exactly once with the final result: an image, an error or a cancellation.
// The rendition an asynchronous request makes is written to the cache after its final result is delivered.
// A synchronous request runs the same steps on the calling thread and calls its handler once, with the
// final result, before requestImage returns. No lock is held while a handler runs.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/imaging/ImageDecoding.h"
#include "platform/photos/DerivativeCache.h"
#include "platform/photos/PhotoLibrary.h"

namespace lumasift::photos {

// Errors of image requests, in kPhotosErrorDomain (besides the library's own: unavailable, access
// denied, asset missing, network access required).
inline constexpr int kErrorImageUndecodable = 3205;  // the photo's data is no image this layer reads, or damaged
inline constexpr int kErrorImageTooLarge = 3206;     // the photo is over the request's byte or pixel budget

enum class ImageContentMode { aspectFit, aspectFill };
enum class ImageDeliveryMode { opportunistic, highQualityFormat, fastFormat };

struct ImageRequestOptions {
    ImageDeliveryMode deliveryMode = ImageDeliveryMode::opportunistic;
    // Off (as every caller in this program asks): a cloud-only photo without a cached rendition fails
    // with kErrorNetworkAccessRequired.
    bool networkAccessAllowed = false;
    // requestImage blocks and delivers the final result on the calling thread before it returns.
    bool synchronous = false;
    // The largest original that is read at all, and the largest stored picture that is decoded (width ×
    // height); beyond either the request fails with kErrorImageTooLarge.
    std::int64_t maximumEncodedBytes = 256LL << 20;
    std::int64_t maximumSourcePixels = 100'000'000;
};

struct ImageTargetSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
};

struct ImageResult {
    // The picture as displayed (orientation applied), never larger than the asset; none with an error or a
    // cancellation. The receiver may take the pixels.
    std::shared_ptr<imaging::RgbaBitmap> image;
    bool degraded = false;
    bool cancelled = false;
    std::optional<PhotosError> error;
};

using ImageRequestId = std::int32_t;
inline constexpr ImageRequestId kInvalidImageRequestId = 0;
using ImageResultHandler = std::function<void(ImageResult result)>;

class ImageManager : public std::enable_shared_from_this<ImageManager> {
    struct Private {};

public:
    // Renditions up to this longer side are cached (the comparison's images included); larger requests
    // are decoded each time.
    static constexpr std::int64_t kLargestCachedSide = 2048;
    // The side of the thumbnails the review screens ask for, which the library tool makes at import.
    static constexpr std::int64_t kThumbnailSide = 512;
    static constexpr int kDerivativeQuality = 85;

    struct Options {
        // 0: one per core the process may run on.
        std::size_t threads = 0;
        std::uint64_t cacheBoundBytes = DerivativeCache::kDefaultBoundBytes;
    };

    // The derivative cache is the library folder's "derivatives". A rendition is written there only while
    // that folder holds this library: nothing is made at a folder the library was moved away from.
    static std::shared_ptr<ImageManager> make(std::shared_ptr<PhotoLibrary> library, Options options);
    static std::shared_ptr<ImageManager> make(std::shared_ptr<PhotoLibrary> library) {
        return make(std::move(library), Options{});
    }
    ImageManager(Private, std::shared_ptr<PhotoLibrary> library, Options options);
    ~ImageManager();
    ImageManager(const ImageManager&) = delete;
    ImageManager& operator=(const ImageManager&) = delete;

    // Starts a request and returns its identifier (never kInvalidImageRequestId). The target is in pixels;
    // the picture is reduced to fit it (aspectFit) or to cover it (aspectFill), never enlarged.
    ImageRequestId requestImage(const std::string& assetID, ImageTargetSize targetSize, ImageContentMode contentMode,
                                const ImageRequestOptions& options, ImageResultHandler handler);
    // The request delivers a cancelled result (no image) as its final one, soon, unless its final result
    // was already on its way. Unknown or finished identifiers are ignored. Never waits.
    void cancelImageRequest(ImageRequestId id);

    // What preparing renditions came to: how many assets have one, and every asset that has none with
    // why (in the order asked), so a photo that cannot be shown is named rather than only counted.
    struct PreparedDerivatives {
        std::size_t made = 0;
        std::vector<std::pair<std::string, PhotosError>> failed;
    };
    // Makes the cached rendition of each asset at `side` where there is none yet, on the pool, and waits.
    // This is the library's own work (the library tool's import): it reads every asset whatever the
    // authorization.
    PreparedDerivatives prepareDerivatives(const std::vector<std::string>& assetIDs, std::int64_t side = kThumbnailSide);

    DerivativeCache& derivatives() { return cache_; }
    const std::shared_ptr<PhotoLibrary>& library() const { return library_; }

    // Tests: runs on the pool thread before each queued request starts (a latch holds the pool there).
    void setBeforeEachJobForTesting(std::function<void()> hook);
    // Tests: how many originals were decoded (cache misses that read a photo).
    std::uint64_t originalDecodesForTesting() const;

    struct State;

private:
    std::shared_ptr<PhotoLibrary> library_;
    DerivativeCache cache_;
    std::shared_ptr<State> state_;
};

}  // namespace lumasift::photos
