#pragma once
// Where a review stands and what the user sees about it: the phase of the review, the route of the
// content column, the decision filter of the results list and the one-line status text under the
// header. Plain values; thread-safe.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "StoreCore/Shared/ReviewTypes.h"

namespace lumasift {

// The stage of the review. Two phases are equal when they are the same kind and, for failed, carry the
// same failure.
class ReviewPhase {
public:
    enum class Kind { failed, idle, scanning, ready, cancelled };

    static ReviewPhase failed(ReviewFailure failure) { return ReviewPhase(Kind::failed, failure); }
    static ReviewPhase idle() { return ReviewPhase(Kind::idle, std::nullopt); }
    static ReviewPhase scanning() { return ReviewPhase(Kind::scanning, std::nullopt); }
    static ReviewPhase ready() { return ReviewPhase(Kind::ready, std::nullopt); }
    static ReviewPhase cancelled() { return ReviewPhase(Kind::cancelled, std::nullopt); }

    Kind kind() const { return kind_; }
    // The failure of a failed phase; nothing for every other kind.
    std::optional<ReviewFailure> failure() const { return failure_; }
    bool operator==(const ReviewPhase&) const = default;

private:
    ReviewPhase(Kind kind, std::optional<ReviewFailure> failure) : kind_(kind), failure_(failure) {}
    Kind kind_;
    std::optional<ReviewFailure> failure_;
};

// The screen of the content column. Two routes are equal when they are the same kind and, for group,
// their group ids are equal as text.
class ReviewRoute {
public:
    enum class Kind { group, scan, results };

    static ReviewRoute group(std::string groupID) { return ReviewRoute(Kind::group, std::move(groupID)); }
    static ReviewRoute scan() { return ReviewRoute(Kind::scan, {}); }
    static ReviewRoute results() { return ReviewRoute(Kind::results, {}); }

    Kind kind() const { return kind_; }
    // The group id of a group route; empty for the other kinds.
    const std::string& groupID() const { return groupID_; }
    bool operator==(const ReviewRoute&) const = default;

private:
    ReviewRoute(Kind kind, std::string groupID) : kind_(kind), groupID_(std::move(groupID)) {}
    Kind kind_;
    std::string groupID_;
};

// The filter of the results list; raw values are the case names.
enum class ResultDecisionFilter { all, undecided, keepBoth, reviewLater };
inline constexpr ResultDecisionFilter kAllResultDecisionFilters[] = {
    ResultDecisionFilter::all, ResultDecisionFilter::undecided, ResultDecisionFilter::keepBoth,
    ResultDecisionFilter::reviewLater};
std::string_view resultDecisionFilterName(ResultDecisionFilter filter);
// The filter whose raw value equals text exactly (letter case included); nothing for any other text.
std::optional<ResultDecisionFilter> resultDecisionFilterFromName(std::string_view text);
// The English title the results overview shows ("All", "Not decided", "Keep both", "Review later").
std::string_view resultDecisionFilterTitle(ResultDecisionFilter filter);

// The full-library scan reports progress up to this point while it reads originals and above it while it
// reads the engine's result pages.
inline constexpr double kOriginalsReadProgress = 0.85;

// The English status line of a review in the given state: the failure's text for a failed phase, and
// otherwise a text chosen by phase, scope, scan progress and the kind of result shown.
std::string_view reviewStatusText(const ReviewPhase& phase, ReviewScope scope, double progress, bool restoredResult,
                                  bool resultPreparationInProgress);

}  // namespace lumasift
