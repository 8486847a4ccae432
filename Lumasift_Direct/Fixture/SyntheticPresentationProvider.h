#pragma once
// SyntheticPresentationProvider: the five painted photos of the near-duplicate fixture and the native
// assets behind them. A generation paints the photos, writes them into a scan folder, registers them in a
// native review catalog of their own (library context "synthetic-native-v1", entries in memory) and hands
// back the engine records under that catalog's tokens; afterwards the provider answers the catalog for
// them (sources, thumbnails, metadata, comparison images), so the fixture mode walks the same native road
// as a library scan without any library.
//
// Assets 2 and 3 are one byte-identical checkerboard (an exact copy); 0 and 1 are two variations of one
// picture captured 10 s apart (a similar moment); 4 is a third variation captured ten minutes later,
// outside a 180-second window. Asset 1 is a favourite in a synthetic album. Pixels, PNG bytes and the
// identity key are fixed, so every process of every build makes the same records and tokens.
//
// Ownership: always held by a shared_ptr (make()). The catalog reaches the provider through a weak
// forwarder, so provider and catalog never keep each other alive.
// Threads: any thread. One lock guards the dictionaries and the catalog reference; it is never held while
// the catalog or the image decoder runs.
// Errors: Failure<NativeReviewError> (unavailable, stale), the catalog's and the decoder's errors,
// std::system_error for the PNG files, CancellationError.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Bytes.h"
#include "platform/imaging/ImageDecoding.h"
#include "StoreCore/Catalog/NativeReviewCatalog.h"
#include "StoreCore/LiveSession/LibrarySource.h"
#include "StoreCore/Shared/NativeAsset.h"
#include "StoreCore/Shared/ScanSnapshot.h"

namespace lumasift {

class SyntheticPresentationProvider final : public LocalComparisonImageProvider,
                                            public std::enable_shared_from_this<SyntheticPresentationProvider> {
    struct Private {};

public:
    static constexpr int kAssetCount = 5;
    static constexpr std::int64_t kWidth = 128;
    static constexpr std::int64_t kHeight = 96;
    static constexpr std::string_view kLibraryContext = "synthetic-native-v1";
    static constexpr std::string_view kResourceRole = "photo-original-v1";
    static constexpr std::string_view kMetadataRevision = "fixture-v1";
    static constexpr std::string_view kAlbum = "private-synthetic-album";
    // The registration key of every synthetic asset: one constant of 35 ASCII characters, so that a
    // synthetic image has the same tokens (and saved decisions find it again) in every process.
    static constexpr std::string_view kIdentityKey = "lumasift-synthetic-fixture-key-v1:0";

    static std::shared_ptr<SyntheticPresentationProvider> make();
    explicit SyntheticPresentationProvider(Private) {}

    // --- The five assets, t = 0...4; pure ---
    static std::string nativeID(int t);      // "private-synthetic-asset-<t>"
    static std::string fileName(int t);      // "native-<t>.png"
    static imaging::RgbPixels paint(int t);  // 128 x 96, the pattern of asset t
    static Bytes png(int t);                 // paint(t) as a reproducible PNG
    static PhotoSafetyMetadata metadata(int t);

    // Closes the catalog if there is one, then forgets it and every generated asset.
    void reset();
    // Closes the catalog if there is one; keeps it (closed) and the assets until the next reset.
    void closeCatalog();
    // Paints the five assets, registers them in a new catalog, writes each PNG into scanFolder (which must
    // exist; an existing file of the same name fails the write) and returns the engine records in asset
    // order. A generation that fails part-way keeps the new catalog and the assets made so far.
    std::vector<PhotoResourceSnapshot> makeSyntheticAssets(const std::filesystem::path& scanFolder);

    std::shared_ptr<NativeReviewCatalog> catalog() const;

    // LocalReviewPresentationProvider: unavailable for an unknown ID or another role.
    NativeAssetSource source(const std::string& nativeID, const std::string& resourceRole) override;
    NativePresentation presentation(const std::string& nativeID) override;
    // LocalComparisonImageProvider: stale unless the source is the one registered (same revision and
    // digest); decoder errors pass through.
    bool comparisonImagesAvailable() const override { return true; }
    ComparisonImage comparisonImage(const NativeAssetSource& source, const ComparisonImageLimits& limits,
                                    concurrency::CancellationToken cancellation) override;

private:
    mutable std::mutex mutex_;
    std::map<std::string, NativeAssetSource> sources_;
    std::map<std::string, NativePresentation> values_;
    std::shared_ptr<NativeReviewCatalog> catalog_;
};

}  // namespace lumasift
