#pragma once
// Library scan types: what the library readers, the full-library scan client, the engine
// index session and the paged-results assembly exchange. Plain values.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/core/Failure.h"
#include "StoreCore/Shared/ScanSnapshot.h"

namespace lumasift {

// One asset of a selection page.
struct LibraryAssetDescriptor {
    std::string nativeID;  // never empty in a valid page
    std::string kind;      // "images", "videos", "other"
    std::optional<bool> livePhoto;
    std::optional<bool> raw;
    std::optional<bool> edited;
    std::optional<bool> favorite;
    bool operator==(const LibraryAssetDescriptor&) const = default;
};

enum class LibraryScanError {
    permissionDenied,
    changed,
    nonlocal,
    unsupported,
    resourceBudget,
    invalidEnumeration,
    scanInProgress
};
template <>
const char* failureName<LibraryScanError>(LibraryScanError code);

struct LibraryIndexBatchPolicy {
    std::int64_t maximumEntries = 0;        // 1...2000
    std::int64_t maximumOriginalBytes = 0;  // at least 1
    bool operator==(const LibraryIndexBatchPolicy&) const = default;
    bool isValid() const;
};

// The seven skip reasons of an index entry.
namespace SkipReason {
inline constexpr std::string_view assetChanged = "asset_changed";
inline constexpr std::string_view nonlocalNetworkRequired = "nonlocal_network_required";
inline constexpr std::string_view unsupportedMedia = "unsupported_media";
inline constexpr std::string_view cacheBudget = "cache_budget";
inline constexpr std::string_view resourceBudget = "resource_budget";
inline constexpr std::string_view resourceTimeout = "resource_timeout";
inline constexpr std::string_view resourceUnavailable = "resource_unavailable";
}  // namespace SkipReason
inline constexpr std::string_view kLibrarySkipReasons[] = {
    SkipReason::assetChanged,       SkipReason::nonlocalNetworkRequired, SkipReason::unsupportedMedia,
    SkipReason::cacheBudget,        SkipReason::resourceBudget,          SkipReason::resourceTimeout,
    SkipReason::resourceUnavailable};
bool isLibrarySkipReason(std::string_view reason);

// One element of an engine batch.
struct LibraryIndexReadyEntry {
    std::int64_t slot = 0;  // 0-based position of the asset in the selection
    PhotoResourceSnapshot resource;
    std::string sourceRevision;  // metadata revision of the asset's NativeAssetSource
};
struct LibraryIndexSkippedEntry {
    std::int64_t slot = 0;
    std::string assetToken;  // nativeAssetToken(nativeID, scan key)
    std::string reason;      // one of kLibrarySkipReasons
};
using LibraryIndexEntry = std::variant<LibraryIndexReadyEntry, LibraryIndexSkippedEntry>;
// The slot of either case.
std::int64_t slotOf(const LibraryIndexEntry& entry);

// The result of an index session's finalize. PreviewReport belongs to the review model; the
// alias `using LibraryIndexOutput = BasicLibraryIndexOutput<PreviewReport>;` is declared beside it.
template <typename Report>
struct BasicLibraryIndexOutput {
    Report report;
    std::int64_t selectionCount = 0;
    std::int64_t visitedCount = 0;
    std::map<std::string, std::int64_t> skipped;  // reason -> count
};

enum class LibraryIndexFailure { operationFailed };
template <>
const char* failureName<LibraryIndexFailure>(LibraryIndexFailure code);

}  // namespace lumasift
