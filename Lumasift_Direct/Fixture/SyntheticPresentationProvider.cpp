/*
 * Paints five small pictures from integer geometry, encodes them as PNG and serves them as if they
 * came from a photo library. makeSyntheticAssets starts a new catalog, then for each asset stores
 * the source and picture in the maps, registers it with the catalog and writes the file for the
 * engine. Later requests from the catalog return through WeakProvider to source, presentation and
 * comparisonImage, which answer from those maps. mutex_ guards the catalog pointer and both maps,
 * and is released before catalog calls, file writes and image decoding.
 */
#include "Lumasift_Direct/Fixture/SyntheticPresentationProvider.h"

#include <array>
#include <cmath>
#include <cstdio>

#include "Lumasift_Direct/Fixture/FixtureFiles.h"
#include "Lumasift_Direct/Fixture/SyntheticMetadata.h"
#include "platform/concurrency/Cancellation.h"
#include "StoreCore/Review/ComparisonImage.h"
#include "StoreCore/Shared/Hex.h"

namespace lumasift {

namespace {

using Colour = std::array<double, 3>;

constexpr Colour kDark{0.12, 0.21, 0.31};
constexpr Colour kLight{0.78, 0.57, 0.25};

struct DiscPicture {
    std::int64_t centreX;
    Colour light;
    Colour dark;
};

// Assets 0, 1 and 4; asset 1 moves the disc 2 pixels and shifts both colours, asset 4 lifts one
// component of each colour by 0.02.
DiscPicture discPicture(int t) {
    switch (t) {
        case 1: return {50, {0.82, 0.57, 0.25}, {0.12, 0.25, 0.31}};
        case 4: return {48, {0.80, 0.57, 0.25}, {0.12, 0.23, 0.31}};
        default: return {48, kLight, kDark};
    }
}

// Samples are packed row by row, three bytes to a pixel without padding; x and y must lie inside
// the picture, as paint's loops ensure. Rounding keeps small colour shifts visible: 0.78 becomes
// 199 and 0.80 becomes 204.
void put(Bytes& samples, std::int64_t x, std::int64_t y, const Colour& colour) {
    const std::size_t at = static_cast<std::size_t>((y * SyntheticPresentationProvider::kWidth + x) * 3);
    for (std::size_t c = 0; c < 3; ++c) samples[at + c] = static_cast<std::uint8_t>(std::lround(colour[c] * 255.0));
}

void requireAsset(int t) {
    if (t < 0 || t >= SyntheticPresentationProvider::kAssetCount) {
        fail(NativeReviewError::unavailable, "no synthetic asset of that number");
    }
}

// What the catalog holds: a weak way back to the provider, so neither keeps the other alive.
class WeakProvider final : public LocalComparisonImageProvider {
public:
    explicit WeakProvider(std::weak_ptr<SyntheticPresentationProvider> target) : target_(std::move(target)) {}

    // The shared pointer returned by target() lasts until the call ends, so the provider cannot be
    // destroyed in the middle of a request.
    NativeAssetSource source(const std::string& nativeID, const std::string& resourceRole) override {
        return target()->source(nativeID, resourceRole);
    }
    NativePresentation presentation(const std::string& nativeID) override { return target()->presentation(nativeID); }
    // Answers false once the provider is gone, where the other calls fail with unavailable.
    bool comparisonImagesAvailable() const override { return !target_.expired(); }
    ComparisonImage comparisonImage(const NativeAssetSource& source, const ComparisonImageLimits& limits,
                                    concurrency::CancellationToken cancellation) override {
        return target()->comparisonImage(source, limits, std::move(cancellation));
    }

private:
    std::shared_ptr<SyntheticPresentationProvider> target() const {
        auto held = target_.lock();
        if (!held) fail(NativeReviewError::unavailable, "the synthetic presentations are gone");
        return held;
    }

    std::weak_ptr<SyntheticPresentationProvider> target_;
};

}  // namespace

// Creation goes through a shared pointer because makeSyntheticAssets uses weak_from_this, which
// yields an empty pointer for an object no shared_ptr owns.
std::shared_ptr<SyntheticPresentationProvider> SyntheticPresentationProvider::make() {
    return std::make_shared<SyntheticPresentationProvider>(Private{});
}

std::string SyntheticPresentationProvider::nativeID(int t) { return "private-synthetic-asset-" + std::to_string(t); }

std::string SyntheticPresentationProvider::fileName(int t) { return "native-" + std::to_string(t) + ".png"; }

// Assets 2 and 3 take the checkerboard branch and come out pixel for pixel the same; 0, 1 and 4
// are variations of one disc picture.
imaging::RgbPixels SyntheticPresentationProvider::paint(int t) {
    requireAsset(t);
    imaging::RgbPixels pixels{kWidth, kHeight, Bytes(static_cast<std::size_t>(kWidth * kHeight * 3))};
    const bool checkerboard = t == 2 || t == 3;
    const DiscPicture disc = discPicture(t);
    for (std::int64_t y = 0; y < kHeight; ++y) {
        for (std::int64_t x = 0; x < kWidth; ++x) {
            if (checkerboard) {
                // Cells are 12 pixels wide and 10 high, starting light: (0, 0) is light, (12, 0)
                // is dark and (12, 10) is light again.
                put(pixels.samples, x, y, (x / 12 + y / 10) % 2 == 1 ? kDark : kLight);
                continue;
            }
            const std::int64_t dx = x - disc.centreX;
            const std::int64_t dy = y - 43;
            // Comparing squares in integers avoids any rounding at the edge. On the centre row the
            // disc reaches 26 pixels to each side, since 26 squared is 676 and 27 squared is 729.
            const bool inDisc = dx * dx + dy * dy <= 699;
            const bool lightCorner = x >= 84 && y >= 66;
            put(pixels.samples, x, y, inDisc || lightCorner ? disc.light : disc.dark);
        }
    }
    return pixels;
}

Bytes SyntheticPresentationProvider::png(int t) {
    try {
        return imaging::encodeReproduciblePng(paint(t));
    } catch (const Failure<imaging::ImageDecodeError>&) {
        // Only the encoder's failure is translated, so callers meet the same error kind as for an
        // unknown asset.
        fail(NativeReviewError::unavailable, "the synthetic photo could not be encoded");
    }
}

// Assets 0 to 3 are taken 10 seconds apart, at 0, 10, 20 and 30 seconds. Asset 4 follows 570
// seconds after asset 3, beyond the 180 seconds of FixtureScanClient::kNearSettings, although its
// picture is close to asset 0. Asset 1 alone is a favourite and in an album.
PhotoSafetyMetadata SyntheticPresentationProvider::metadata(int t) {
    requireAsset(t);
    char date[32];
    if (t == 4) {
        std::snprintf(date, sizeof date, "2026-01-01T00:10:00Z");
    } else {
        std::snprintf(date, sizeof date, "2026-01-01T00:00:%02dZ", t * 10);
    }
    PhotoSafetyMetadata metadata = syntheticMetadata(date, kWidth, kHeight);
    if (t == 1) {
        metadata.favorite = true;
        metadata.albums = std::vector<std::string>{std::string(kAlbum)};
    }
    return metadata;
}

// Moves the catalog out under the lock and closes it after the lock is released, so closing never
// runs with mutex_ held. Sources handed out earlier no longer match anything afterwards.
void SyntheticPresentationProvider::reset() {
    std::shared_ptr<NativeReviewCatalog> old;
    {
        std::lock_guard lock(mutex_);
        old = std::move(catalog_);
        catalog_.reset();
        sources_.clear();
        values_.clear();
    }
    if (old) old->close();
}

// Leaves catalog_ and the maps in place, so unlike reset it ends the catalog's use without
// forgetting the assets.
void SyntheticPresentationProvider::closeCatalog() {
    if (std::shared_ptr<NativeReviewCatalog> held = catalog()) held->close();
}

std::shared_ptr<NativeReviewCatalog> SyntheticPresentationProvider::catalog() const {
    std::lock_guard lock(mutex_);
    return catalog_;
}

// Each call replaces the previous set entirely. If an asset fails partway, the new catalog and the
// assets stored so far remain until the next reset.
std::vector<PhotoResourceSnapshot> SyntheticPresentationProvider::makeSyntheticAssets(
    const std::filesystem::path& scanFolder) {
    reset();
    std::shared_ptr<NativeReviewCatalog> fresh = NativeReviewCatalog::make(
        std::make_shared<WeakProvider>(weak_from_this()), std::string(kLibraryContext), std::nullopt);
    {
        std::lock_guard lock(mutex_);
        catalog_ = fresh;
    }
    const ByteView key = asBytes(kIdentityKey);
    std::vector<PhotoResourceSnapshot> records;
    for (int t = 0; t < kAssetCount; ++t) {
        Bytes bytes = png(t);
        // Digest and size are taken from the same buffer that is kept for presentation and written
        // to the scan folder, so the three agree.
        const NativeAssetSource source{nativeID(t), std::string(kResourceRole), sha256DigestHex(ByteView(bytes)),
                                       static_cast<std::int64_t>(bytes.size()), std::string(kMetadataRevision)};
        {
            std::lock_guard lock(mutex_);
            sources_[source.nativeID] = source;
            // The bytes are copied rather than moved because the file write below still needs
            // them. Storing both entries before registerSource means a lookup that arrives during
            // registration can already be answered.
            values_[source.nativeID] = NativePresentation{bytes, metadata(t)};
        }
        const NativeAssetHandle handle = fresh->registerSource(source, key, std::nullopt, std::nullopt);
        writeNewFile(scanFolder / fileName(t), ByteView(bytes));

        PhotoResourceSnapshot record;
        // The record carries the catalog's tokens instead of the native identifier, so the
        // snapshot given to the engine does not contain that identifier in these fields.
        record.assetID = handle.assetToken;
        record.resourceID = handle.resourceToken;
        record.cachePath = fileName(t);
        record.sha256 = source.digest;
        record.byteCount = source.byteCount;
        record.metadata = metadata(t);
        records.push_back(std::move(record));
    }
    return records;
}

// A known identifier with a different role fails exactly like an unknown one.
NativeAssetSource SyntheticPresentationProvider::source(const std::string& nativeID, const std::string& resourceRole) {
    std::lock_guard lock(mutex_);
    auto found = sources_.find(nativeID);
    if (found == sources_.end() || found->second.resourceRole != resourceRole) {
        fail(NativeReviewError::unavailable, "no synthetic asset of that identifier and role");
    }
    return found->second;
}

NativePresentation SyntheticPresentationProvider::presentation(const std::string& nativeID) {
    std::lock_guard lock(mutex_);
    auto found = values_.find(nativeID);
    if (found == values_.end()) fail(NativeReviewError::unavailable, "no synthetic asset of that identifier");
    return found->second;
}

// Accepts a source only if its identifier, metadata revision and digest still match the registered
// entry. After a reset the entry is absent, which is reported as stale, whereas presentation
// reports unavailable.
ComparisonImage SyntheticPresentationProvider::comparisonImage(const NativeAssetSource& source,
                                                               const ComparisonImageLimits& limits,
                                                               concurrency::CancellationToken cancellation) {
    concurrency::throwIfCancelled(cancellation);
    Bytes encoded;
    {
        std::lock_guard lock(mutex_);
        auto registered = sources_.find(source.nativeID);
        auto value = values_.find(source.nativeID);
        if (registered == sources_.end() || registered->second.metadataRevision != source.metadataRevision ||
            registered->second.digest != source.digest || value == values_.end()) {
            fail(NativeReviewError::stale, "the synthetic asset is not the one registered");
        }
        // Copied under the lock so that decoding, the slow part, can run without it and is
        // unaffected by a reset in the meantime.
        encoded = value->second.png;
    }
    return ComparisonImage::decode(ByteView(encoded), limits, std::move(cancellation));
}

}  // namespace lumasift
