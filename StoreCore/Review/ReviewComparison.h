#pragma once
// The metadata comparison of one group: one row per field, one cell per member, and each row's status
// (same, different or unknown). The protection review decides on these rows; the comparison table shows
// them. Pure functions of their inputs; thread-safe.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "StoreCore/LiveSession/LibrarySource.h"
#include "StoreCore/Review/PreviewReport.h"
#include "StoreCore/Shared/ScanSnapshot.h"

namespace lumasift {

enum class ComparisonStatus { same, different, unknown };
std::string_view comparisonStatusName(ComparisonStatus status);
std::optional<ComparisonStatus> comparisonStatusFromName(std::string_view name);

struct ComparisonCell {
    std::string text;                     // what the screen shows
    std::optional<std::string> identity;  // what is compared; absent when the value is unknown
    bool operator==(const ComparisonCell&) const = default;
};

struct ComparisonRow {
    std::string id;                     // the field key, also the row's identity in lists
    std::string title;                  // the English row label
    std::vector<ComparisonCell> cells;  // one per member, in member order
    bool operator==(const ComparisonRow&) const = default;

    // Unknown with fewer than two cells or any cell without identity; same when all identities are
    // canonically equal; else different.
    ComparisonStatus status() const;
};

// Member metadata keyed by member key ("assetID|resourceID"), as the native catalog reads it.
using MemberMetadataMap = std::map<std::string, PhotoSafetyMetadata>;
// Member presentations keyed by member key, as the review holds them; only their metadata is read.
using MemberPresentationMap = std::map<std::string, NativePresentation>;

struct ReviewComparison {
    // The twelve rows in table order ("favorite", "edited", "raw", "livePhoto", "albums", "title",
    // "keywords", "captureDate", "location", "dimensions", "byteCount", "quality"), each with one cell
    // per member.
    static std::vector<ComparisonRow> rows(const std::vector<PreviewMember>& members, const MemberMetadataMap& metadata);
    static std::vector<ComparisonRow> rows(const std::vector<PreviewMember>& members,
                                           const MemberPresentationMap& presentations);
};

// The metadata of the member key in either map; nothing when the map holds no entry for it.
const PhotoSafetyMetadata* memberMetadata(const MemberMetadataMap& metadata, const std::string& memberKey);
const PhotoSafetyMetadata* memberMetadata(const MemberPresentationMap& presentations, const std::string& memberKey);

// Text helpers shared with the protection review.
// The shortest text that reads back as the same double, always with a fraction or an exponent
// (87 -> "87.0", 0.00001 -> "1e-05"), whatever the locale.
std::string roundTripDoubleText(double value);
// Canonically composed (NFC) form of UTF-8 text, so that canonically equivalent texts compare equal and
// sort by code point; text that is not valid UTF-8 is returned unchanged.
std::string canonicalText(std::string_view text);
// Sorted by canonical text; each written as its UTF-8 byte length, ":" and itself, concatenated.
std::string listIdentity(const std::vector<std::string>& values);
// "latitude,longitude" in round-trip texts, or nothing unless both are finite and within +-90 / +-180.
std::optional<std::string> locationIdentity(const PhotoLocation& location);

}  // namespace lumasift
