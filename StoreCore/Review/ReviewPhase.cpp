/*
 * Turns the review's enums and state into fixed English texts and raw names. Names are read back
 * by comparing the input with the name of each listed filter, so both directions share one set of
 * strings. The status line is chosen by phase first; scope, progress and the two result flags
 * matter only within certain phases.
 */
#include "StoreCore/Review/ReviewPhase.h"

namespace lumasift {

std::string_view resultDecisionFilterName(ResultDecisionFilter filter) {
    switch (filter) {
        case ResultDecisionFilter::all: return "all";
        case ResultDecisionFilter::undecided: return "undecided";
        case ResultDecisionFilter::keepBoth: return "keepBoth";
        case ResultDecisionFilter::reviewLater: return "reviewLater";
    }
    // Reached only for a value outside the enumerators, which is then treated as the unfiltered
    // list.
    return "all";
}

std::optional<ResultDecisionFilter> resultDecisionFilterFromName(std::string_view text) {
    // A filter left out of kAllResultDecisionFilters would still have a name but could not be read
    // back from it.
    for (ResultDecisionFilter filter : kAllResultDecisionFilters)
        if (resultDecisionFilterName(filter) == text) return filter;
    return std::nullopt;
}

std::string_view resultDecisionFilterTitle(ResultDecisionFilter filter) {
    switch (filter) {
        case ResultDecisionFilter::all: return "All";
        case ResultDecisionFilter::undecided: return "Not decided";
        case ResultDecisionFilter::keepBoth: return "Keep both";
        case ResultDecisionFilter::reviewLater: return "Review later";
    }
    return "All";
}

// Progress is read only while scanning outside the synthetic scope, and the two flags only once
// the phase is ready.
std::string_view reviewStatusText(const ReviewPhase& phase, ReviewScope scope, double progress, bool restoredResult,
                                  bool resultPreparationInProgress) {
    const bool synthetic = scope == ReviewScope::synthetic;
    switch (phase.kind()) {
        case ReviewPhase::Kind::failed:
            // ReviewPhase::failed always stores a failure; the fallback is there because the
            // accessor returns an optional.
            return reviewFailureMessage(phase.failure().value_or(ReviewFailure::engineRejected));
        case ReviewPhase::Kind::idle:
            return synthetic ? "Ready for a fixture scan" : "Ready to scan visible Photos assets";
        case ReviewPhase::Kind::scanning:
            if (synthetic) return "Scanning synthetic resources\u2026";
            // Exactly at the threshold the originals are all read and grouping has begun.
            if (progress < kOriginalsReadProgress) return "Reading local Photos originals\u2026";
            return "Grouping matching photos\u2026 Large libraries can take several minutes.";
        case ReviewPhase::Kind::ready:
            // A restored result takes precedence, so the historical notice shows even while
            // results are being prepared.
            if (restoredResult) return "Saved review \u00B7 historical snapshot";
            if (resultPreparationInProgress) return "Preparing review results\u2026";
            return "Preview ready";
        case ReviewPhase::Kind::cancelled: return "Scan cancelled. No results were accepted.";
    }
    return "Preview ready";
}

}  // namespace lumasift
