#pragma once
// What the review benchmarks share: a library held in memory whose every asset is unchanged and fully
// described, a scan client that hands over a made-up report when the benchmark lets it go, and the
// made-up whole-library result of Exact Copy groups (two to five members each, sizes and quality scores
// from a fixed seed) registered in a catalog over that library.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "StoreCore/ReviewModel/ReviewModel.h"

namespace lumasift::bench {

inline double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Every asset is unchanged and shows the same thumbnail and fully known metadata.
class MemoryLibrary final : public LocalRevisionPresentationProvider {
public:
    NativeAssetSource source(const std::string& nativeID, const std::string&) override { return sources.at(nativeID); }
    NativePresentation presentation(const std::string&) override { return shown; }
    void verifyUnchanged(const NativeAssetSource&) override {}
    void verifyAllUnchanged(const std::vector<NativeAssetSource>&) override {}
    Bytes thumbnailPNG(const std::string&) override { return shown.png; }

    std::map<std::string, NativeAssetSource> sources;
    NativePresentation shown;
};

// Reports progressSteps even steps below 1, then waits until the benchmark lets the report go. A
// stepwise client waits for the benchmark before each step.
class BenchScanClient final : public PreviewScanClient {
public:
    explicit BenchScanClient(int progressSteps, bool stepwise = false)
        : progressSteps_(progressSteps), stepwise_(stepwise) {}

    PreviewReport scan(FixtureScenario, const Progress& progress, concurrency::CancellationToken) override {
        // Copied while scanning: the result is ready when the client is released, as a real scan's is.
        PreviewReport result = report;
        for (int i = 1; i <= progressSteps_; ++i) {
            if (stepwise_) {
                std::unique_lock lock(mutex_);
                released_.wait(lock, [&] { return allowedSteps_ >= i || release_; });
            }
            progress(lastProgress() * i / progressSteps_);
        }
        std::unique_lock lock(mutex_);
        released_.wait(lock, [&] { return release_; });
        return result;
    }
    // Lets a stepwise client report its next step.
    void advance() {
        std::lock_guard lock(mutex_);
        ++allowedSteps_;
        released_.notify_all();
    }
    ScanCoverage coverage(const PreviewReport& scanned, FixtureScenario) const override {
        ScanCoverage coverage;
        coverage.selectionCount = coverage.visitedCount = scanned.assetCount;
        coverage.observedTypes = {{"images", scanned.assetCount}};
        return coverage;
    }
    std::shared_ptr<NativeReviewCatalog> catalog() const override { return nativeCatalog; }
    double lastProgress() const { return static_cast<double>(progressSteps_) / (progressSteps_ + 1); }
    void release() {
        std::lock_guard lock(mutex_);
        release_ = true;
        released_.notify_all();
    }

    PreviewReport report;
    std::shared_ptr<NativeReviewCatalog> nativeCatalog;

private:
    int progressSteps_;
    bool stepwise_;
    int allowedSteps_ = 0;
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
};

inline PhotoSafetyMetadata knownMetadata() {
    PhotoSafetyMetadata metadata;
    metadata.knownFields = {"favorite", "edited", "raw",         "livePhoto", "albums",
                            "keywords", "title",  "captureDate", "location",  "dimensions"};
    metadata.favorite = false;
    metadata.edited = false;
    metadata.raw = false;
    metadata.livePhoto = false;
    metadata.albums = std::vector<std::string>{"Holiday", "Family"};
    metadata.keywords = std::vector<std::string>{"beach", "sunset"};
    metadata.title = "";
    metadata.captureDate = "2024-07-01T18:30:00Z";
    metadata.location = PhotoLocation{52.5, 13.4};
    metadata.width = 4032;
    metadata.height = 3024;
    return metadata;
}

struct ReportShape {
    std::size_t groups = 0;
    // Members of every group; 0: two to five, drawn from the seed.
    int membersPerGroup = 0;
    // Members of one more group placed first; 0: none.
    int leadingGroupMembers = 0;
    // Complete-asset evidence of one content signature per group, so that opening a group under a safe
    // review mode prepares an automatic draft (which first asks the decision history).
    bool completeAssetEvidence = false;
};

// Registers every member in catalog over library and returns the report naming them.
inline PreviewReport makeReport(const ReportShape& shape, MemoryLibrary& library, NativeReviewCatalog& catalog) {
    std::mt19937_64 random(42);
    const Bytes key(32, 7);
    PreviewReport report;
    report.exactResourceGroups.reserve(shape.groups + 1);
    std::int64_t assets = 0;
    const auto addGroup = [&](std::size_t number, int members) {
        PreviewGroup group;
        char digest[65];
        std::snprintf(digest, sizeof digest, "%064zx", number);
        group.sha256 = digest;
        group.matchScope = std::string(kExactMatchScope);
        group.decision = {"low", false, "review"};
        const std::int64_t bytes = 100'000 + static_cast<std::int64_t>(random() % 30'000'000);
        for (int m = 0; m < members; ++m) {
            const NativeAssetSource source{"asset-" + std::to_string(++assets), "original-photo-0", group.sha256, bytes,
                                           "rev-1"};
            library.sources[source.nativeID] = source;
            std::optional<CompleteAssetEvidence> evidence;
            if (shape.completeAssetEvidence) {
                evidence = CompleteAssetEvidence{
                    source.nativeID, source.metadataRevision, source.digest, source.resourceRole, bytes, group.sha256};
            }
            const NativeAssetHandle handle = catalog.registerSource(source, key, library.shown.metadata, evidence);
            PreviewMember member;
            member.assetID = handle.assetToken;
            member.resourceID = handle.resourceToken;
            member.cachePath = "cache/" + handle.resourceToken.substr(0, 8);
            member.byteCount = bytes;
            member.resourceSHA256 = source.digest;
            member.qualityScore = static_cast<double>(random() % 1000) / 10.0;
            group.members.push_back(std::move(member));
        }
        report.exactResourceGroups.push_back(std::move(group));
    };
    if (shape.leadingGroupMembers > 0) addGroup(shape.groups + 1, shape.leadingGroupMembers);
    for (std::size_t g = 0; g < shape.groups; ++g) {
        addGroup(g + 1, shape.membersPerGroup > 0 ? shape.membersPerGroup : 2 + static_cast<int>(random() % 4));
    }
    report.resourceCount = report.assetCount = assets;
    return report;
}

}  // namespace lumasift::bench
