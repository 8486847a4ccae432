#pragma once
// What a scan selected and how far it got, and the coverage check every saved review and every engine
// summary passes. Plain value; pure functions; thread-safe.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/CanonicalJson.h"
#include "StoreCore/Shared/ReviewTypes.h"

namespace lumasift {

struct PreviewReport;

using CountMap = std::map<std::string, std::int64_t>;

// The fixed key sets of a coverage.
inline constexpr std::string_view kCoverageSkipReasons[] = {
    "unsupported_media", "asset_unavailable", "cache_budget",     "nonlocal_network_required",
    "asset_changed",     "resource_budget",   "resource_timeout", "resource_unavailable"};
inline constexpr std::string_view kObservedKinds[] = {"images",    "videos", "other",    "livePhotos",
                                                      "rawAssets", "edited", "favorites"};
inline constexpr std::string_view kMetadataFieldNames[] = {
    "favorite", "edited", "raw", "livePhoto", "albums", "captureDate", "location", "dimensions", "title", "keywords"};

// The selection limit of a scope; nothing for photosLibrary, which has none.
std::optional<std::int64_t> selectionLimit(ReviewScope scope);

// The sum of the counts in 64-bit signed arithmetic; an overflowing addition gives the largest value and
// the summing goes on from there.
std::int64_t saturatingSum(const CountMap& counts);

struct ScanCoverage {
    std::int64_t selectionCount = 0;
    std::int64_t visitedCount = 0;
    CountMap skipped;          // skip reason -> assets
    CountMap observedTypes;    // observed kind -> assets
    CountMap unknownMetadata;  // metadata field -> resources
    bool operator==(const ScanCoverage&) const = default;

    // Coverage from a report alone: selection and visited = assetCount, no skips or observed types, and
    // titles and keywords unknown for every resource.
    static ScanCoverage fromReport(const PreviewReport& report);

    std::int64_t skippedTotal() const { return saturatingSum(skipped); }

    // The one-line completeness notice shown under the coverage of a live or restored report.
    std::string snapshotNotice(const PreviewReport& report) const;

    // Throws Failure<SavedReviewError>(invalid) unless the coverage adds up for these counts and scope:
    // every selected asset was read or skipped for a known reason, and every key and count is in range.
    void validate(std::int64_t resourceCount, std::int64_t assetCount, ReviewScope scope) const;
};

// JSON keys equal to the field names, all required; reading throws json::JsonDecodeError.
json::OrderedJson toJson(const ScanCoverage& value);
ScanCoverage scanCoverageFromJson(const json::Json& value, std::string_view path = {});

}  // namespace lumasift
