#pragma once
// A small fake photo library behind the catalog's provider interfaces, a scratch folder for sealed stores,
// and builders for sources, members and groups.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/Failure.h"
#include "StoreCore/Catalog/NativeReviewCatalog.h"
#include "StoreCore/Shared/Hex.h"
#include "StoreCore/Shared/ScanSnapshot.h"
#include "tests/support/FailureOf.h"
#include "tests/support/TempFolder.h"

namespace lumasift::catalogtest {

namespace fs = std::filesystem;
using lumasift::testing::failureOf;
using lumasift::testing::TempFolder;

inline Bytes scanKey(std::uint8_t fill = 7, std::size_t size = 32) { return Bytes(size, fill); }

inline std::string hex64(char c) { return std::string(64, c); }

inline NativeAssetSource source(const std::string& nativeID, char digest = 'a', std::int64_t bytes = 100,
                                const std::string& role = "original-photo-0", const std::string& revision = "rev-1") {
    return {nativeID, role, hex64(digest), bytes, revision};
}

inline CompleteAssetEvidence evidenceFor(const NativeAssetSource& source, char signature = 'c') {
    return {source.nativeID,
            source.metadataRevision,
            source.digest,
            source.resourceRole == "photo-original-v1" ? std::string("original-photo-0") : source.resourceRole,
            source.byteCount,
            hex64(signature)};
}

inline PreviewMember memberOf(const NativeAssetHandle& handle, const NativeAssetSource& source, bool withDigest = true) {
    PreviewMember member;
    member.assetID = handle.assetToken;
    member.resourceID = handle.resourceToken;
    member.cachePath = "cache/" + handle.resourceToken.substr(0, 8);
    member.byteCount = source.byteCount;
    if (withDigest) member.resourceSHA256 = source.digest;
    return member;
}

inline PreviewGroup groupOf(std::vector<PreviewMember> members, const std::string& sha256 = hex64('a'),
                            std::string_view matchScope = kExactMatchScope) {
    PreviewGroup group;
    group.sha256 = sha256;
    group.matchScope = std::string(matchScope);
    group.members = std::move(members);
    group.decision = {"low", false, "review"};
    return group;
}

inline Bytes pngOfSize(std::size_t size) {
    Bytes png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    png.resize(size, 0);
    return png;
}

inline PhotoSafetyMetadata knownMetadata(bool favorite) {
    PhotoSafetyMetadata metadata;
    metadata.knownFields = {"favorite"};
    metadata.favorite = favorite;
    return metadata;
}

// Every safety field known and plain (a 4000 x 3000 photo of one capture date, no album), only the favorite
// mark as given: the protection review suggests keeping the one favorite of a group.
inline PhotoSafetyMetadata completeMetadata(bool favorite) {
    PhotoSafetyMetadata metadata;
    metadata.knownFields.assign(std::begin(kSafetyMetadataFieldNames), std::end(kSafetyMetadataFieldNames));
    metadata.favorite = favorite;
    metadata.edited = metadata.raw = metadata.livePhoto = false;
    metadata.albums = metadata.keywords = std::vector<std::string>{};
    metadata.title = "";
    metadata.captureDate = "2024-05-01T10:00:00Z";
    metadata.width = 4000;
    metadata.height = 3000;
    return metadata;
}

// The library as the providers see it: the current source of every (asset, role) and a presentation.
struct FakeLibrary {
    std::map<std::pair<std::string, std::string>, NativeAssetSource> current;
    std::map<std::string, NativePresentation> presentations;
    // The model asks from several workers at once (history and selection views read side by side).
    std::atomic<int> bulkChecks = 0;
    std::atomic<int> revisionChecks = 0;  // single-asset checks
    std::mutex bulkSizesMutex;
    std::vector<std::size_t> bulkSizes;
    std::function<void()> onBulkCheck;
    std::function<void()> duringImage;
    bool imagesAvailable = true;
    // Where the revision checks say the library stands when a photo is gone or was edited.
    std::filesystem::path folder = "/Photos/Test Library";

    void add(const NativeAssetSource& source) { current[{source.nativeID, source.resourceRole}] = source; }

    NativeAssetSource lookup(const std::string& nativeID, const std::string& role) const {
        auto found = current.find({nativeID, role});
        if (found == current.end()) fail(NativeReviewError::stale, "asset gone");
        return found->second;
    }
    NativePresentation presentationOf(const std::string& nativeID) const {
        auto found = presentations.find(nativeID);
        if (found == presentations.end()) fail(NativeReviewError::unavailable, "no presentation");
        return found->second;
    }
};

// Only the base interface, as the synthetic presentations offer.
class PlainProvider : public LocalReviewPresentationProvider {
public:
    explicit PlainProvider(std::shared_ptr<FakeLibrary> library) : library_(std::move(library)) {}
    NativeAssetSource source(const std::string& nativeID, const std::string& role) override {
        return library_->lookup(nativeID, role);
    }
    NativePresentation presentation(const std::string& nativeID) override { return library_->presentationOf(nativeID); }

private:
    std::shared_ptr<FakeLibrary> library_;
};

// Revision checks, thumbnails and comparison images, as the live library source offers.
class LiveProvider : public LocalRevisionPresentationProvider, public LocalComparisonImageProvider {
public:
    explicit LiveProvider(std::shared_ptr<FakeLibrary> library) : library_(std::move(library)) {}
    NativeAssetSource source(const std::string& nativeID, const std::string& role) override {
        return library_->lookup(nativeID, role);
    }
    NativePresentation presentation(const std::string& nativeID) override { return library_->presentationOf(nativeID); }
    // A photo gone or edited since it was read fails as the live library source's does.
    void verifyUnchanged(const NativeAssetSource& source) override {
        ++library_->revisionChecks;
        const auto found = library_->current.find({source.nativeID, source.resourceRole});
        if (found == library_->current.end()) throw LibraryPhotoChangedFailure(library_->folder, "asset gone");
        if (!(found->second == source)) throw LibraryPhotoChangedFailure(library_->folder, "changed");
    }
    void verifyAllUnchanged(const std::vector<NativeAssetSource>& sources) override {
        ++library_->bulkChecks;
        {
            const std::lock_guard lock(library_->bulkSizesMutex);
            library_->bulkSizes.push_back(sources.size());
        }
        if (library_->onBulkCheck) library_->onBulkCheck();
        for (const NativeAssetSource& each : sources) verifyUnchanged(each);
    }
    Bytes thumbnailPNG(const std::string& nativeID) override { return library_->presentationOf(nativeID).png; }
    bool comparisonImagesAvailable() const override { return library_->imagesAvailable; }
    ComparisonImage comparisonImage(const NativeAssetSource& source, const ComparisonImageLimits& limits,
                                    concurrency::CancellationToken) override {
        EXPECT_EQ(limits, ComparisonImageLimits::standard());
        if (library_->duringImage) library_->duringImage();
        ComparisonBitmap bitmap{2, 1, 8, Bytes(8, static_cast<std::uint8_t>(source.byteCount))};
        return ComparisonImage::make(std::move(bitmap), 4, 2, limits);
    }

private:
    std::shared_ptr<FakeLibrary> library_;
};

}  // namespace lumasift::catalogtest
