#pragma once
// The two count dictionaries of a bounded test run, and the result file. The progress summary (9 entries)
// is published after each selection position while a run is under way; the counts-only result (23
// entries) when a run completes, and it is written to "counts-only-result.json" in the bounded test
// folder, replacing the previous run's file atomically (a reader sees the old file or the new one whole;
// a failed write leaves the old one as it was). Neither holds an asset identifier, alias, file name,
// title, date, place or image: only fixed key names, fixed texts, the authorization label, metadata field
// names and skip, type and near-skip reason names. Nothing in the system reads the file back.
//
// A summary is a JSON object (string keys; values are integers, Booleans, strings, objects of integers
// and lists of strings). Pure builders; thread-safe.
// Errors of writeCountsOnlyResult: nlohmann's type_error for a value that is no valid UTF-8 text, and the
// atomic writer's errors (Failure<SavedReviewError>, std::system_error).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/CanonicalJson.h"
#include "StoreCore/Review/PreviewReport.h"
#include "StoreCore/SavedReview/ScanCoverage.h"
#include "StoreCore/Shared/ScanSnapshot.h"

namespace lumasift {

// The client's published summary: a JSON object whose values are 64-bit integers, Booleans, strings, objects
// of integers or arrays of strings.
using BoundedSummary = json::Json;

// What one bounded run has counted so far; discarded with the run.
struct BoundedRunState {
    std::int64_t selectionCount = 0;               // identifiers in the locked selection
    std::vector<PhotoResourceSnapshot> resources;  // one per original read, under its alias, in selection order
    std::int64_t verifiedBytes = 0;                // sum of the resources' byte counts
    std::int64_t assetsVisited = 0;                // selection positions dealt with
    CountMap skipped;                              // skip reason -> positions
    CountMap observedSelectedTypes;                // kind or trait -> assets found
    CountMap metadataKnownCounts;                  // field name -> originals that had it known
    CountMap metadataUnknownCounts;                // one of the ten field names -> originals that had it unknown
};

struct BoundedSummaries {
    static constexpr std::string_view kResultFileName = "counts-only-result.json";
    static constexpr std::int64_t kSelectionLimit = 100;
    static constexpr std::string_view kResultIdentifiers = "selection-slot aliases only";
    // What a bounded run does not cover, in this order.
    static const std::vector<std::string>& untested();
    // The result is a few kilobytes; anything near this is not a result of ours.
    static constexpr std::int64_t kResultFileCap = 1024 * 1024;

    static BoundedSummary progressSummary(const BoundedRunState& state);
    // guardStatus is the controlled-copy guard's status text, authorizationLabel the client's label when
    // the result is built.
    static BoundedSummary countsOnlyResult(const BoundedRunState& state, const PreviewReport& report,
                                           std::string_view guardStatus, std::string_view authorizationLabel);
    // True when every exact group's decision is risk "unknown", "keep_both" and not auto-queued (also when
    // there are none); walks the groups in order and stops at the first that fails.
    static bool realGroupDecisionsKeepBoth(const PreviewReport& report);

    // The result as the file holds it: pretty-printed, keys sorted at every level.
    static std::string resultText(const BoundedSummary& result);
    // Writes resultText into testDirectory / kResultFileName through the atomic writer.
    static void writeCountsOnlyResult(const std::filesystem::path& testDirectory, const BoundedSummary& result);
};

}  // namespace lumasift
