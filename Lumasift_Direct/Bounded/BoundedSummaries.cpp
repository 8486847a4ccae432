/*
 * Turns the counters of a bounded run into JSON objects and writes the final one to disk. The
 * progress summary needs only the run state, while the completed result also draws on the engine's
 * report, the guard's status and the authorization label. Both take their shared figures from the
 * same state, so a counter must be up to date before either is built. The final object is turned
 * into text first and then handed to the atomic writer.
 */
#include "Lumasift_Direct/Bounded/BoundedSummaries.h"

#include "StoreCore/Shared/AtomicFileWriter.h"

namespace lumasift {

namespace {

// Starts from an explicit object because a default JSON value is null; an empty map thus gives {}
// and readers always find an object.
json::Json countObject(const CountMap& counts) {
    json::Json object = json::Json::object();
    for (const auto& [key, count] : counts) object[key] = count;
    return object;
}

}  // namespace

const std::vector<std::string>& BoundedSummaries::untested() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const std::vector<std::string> list{
        "nonlocal download (disabled)", "RAW/Live/edited full companion preservation", "Photos mutation/export/recovery",
        "ARM macOS12", "asset types absent from observed counts"};
    return list;
}

// Can be built at any point of the run, even before the first position, when the numbers are zero
// and the count objects empty. Completed is false here whatever the counts say; only the other
// builder sets it to true.
BoundedSummary BoundedSummaries::progressSummary(const BoundedRunState& state) {
    BoundedSummary summary = json::Json::object();
    summary["completed"] = false;
    summary["lockedSelectionCount"] = state.selectionCount;
    summary["assetsVisited"] = state.assetsVisited;
    summary["localOriginalsRead"] = static_cast<std::int64_t>(state.resources.size());
    summary["verifiedOriginalBytes"] = state.verifiedBytes;
    summary["observedSelectedTypes"] = countObject(state.observedSelectedTypes);
    summary["skipped"] = countObject(state.skipped);
    summary["networkDownloadsAllowed"] = false;
    summary["photosMutationPerformed"] = false;
    return summary;
}

bool BoundedSummaries::realGroupDecisionsKeepBoth(const PreviewReport& report) {
    for (const PreviewGroup& group : report.exactResourceGroups) {
        const PreviewDecision& decision = group.decision;
        // One differing field in one group is enough to fail: risk "unknown" with "keep_both"
        // still gives false if the group could be queued automatically.
        if (decision.risk != "unknown" || decision.recommended_action != "keep_both" || decision.can_auto_queue) {
            return false;
        }
    }
    return true;
}

BoundedSummary BoundedSummaries::countsOnlyResult(const BoundedRunState& state, const PreviewReport& report,
                                                  std::string_view guardStatus, std::string_view authorizationLabel) {
    // Serves two entries, the number of groups and the number of decisions, because each exact
    // group carries exactly one decision.
    const auto exactGroups = static_cast<std::int64_t>(report.exactResourceGroups.size());
    BoundedSummary result = json::Json::object();
    result["assetsVisited"] = state.assetsVisited;
    result["completed"] = true;
    result["controlledCopyGuardCheck"] = std::string(guardStatus);
    result["exactResourceGroups"] = exactGroups;
    result["imagesUploaded"] = false;
    result["localOriginalsRead"] = static_cast<std::int64_t>(state.resources.size());
    result["lockedSelectionCount"] = state.selectionCount;
    result["metadataKnownCounts"] = countObject(state.metadataKnownCounts);
    result["metadataUnknownCounts"] = countObject(state.metadataUnknownCounts);
    // A report without near-skip counts gives an empty object, so the entry is present either way;
    // similar groups likewise fall back to 0 below.
    result["nearSkipped"] = countObject(report.nearSkipped.value_or(CountMap{}));
    result["networkDownloadsAllowed"] = false;
    result["observedSelectedTypes"] = countObject(state.observedSelectedTypes);
    result["permissionAuthorization"] = std::string(authorizationLabel);
    result["photosMutationPerformed"] = false;
    result["realGroupDecisionCount"] = exactGroups;
    result["realGroupDecisionsKeepBoth"] = realGroupDecisionsKeepBoth(report);
    result["resultIdentifiers"] = std::string(kResultIdentifiers);
    result["selectionLimit"] = kSelectionLimit;
    result["selectionLockedForRerun"] = true;
    result["similarCandidateGroups"] = static_cast<std::int64_t>(report.similarGroups ? report.similarGroups->size() : 0);
    result["skipped"] = countObject(state.skipped);
    result["untested"] = untested();
    result["verifiedOriginalBytes"] = state.verifiedBytes;
    return result;
}

std::string BoundedSummaries::resultText(const BoundedSummary& result) {
    // nlohmann keeps object keys sorted at every level; dump refuses text that is no valid UTF-8.
    return result.dump(2) + "\n";
}

void BoundedSummaries::writeCountsOnlyResult(const std::filesystem::path& testDirectory, const BoundedSummary& result) {
    // The text is complete before the writer is called, so a value that cannot be serialized
    // throws while the existing file is still untouched. The local also keeps the bytes alive
    // until the writer returns.
    const std::string text = resultText(result);
    writeAtomically(testDirectory, testDirectory / kResultFileName, kResultFileCap, nullptr, asBytes(text));
}

}  // namespace lumasift
