// Review phases, routes, decision filters, fixture scenarios and the status line.
#include <gtest/gtest.h>

#include <tuple>
#include <utility>

#include "StoreCore/Review/FixtureScenario.h"
#include "StoreCore/Review/ReviewPhase.h"

namespace lumasift {
namespace {

// One row of the status table: the five arguments of reviewStatusText in the order it takes them,
// then the text expected.
struct StatusCase {
    ReviewPhase phase;
    ReviewScope scope;
    double progress;
    bool restored;
    bool preparing;
    const char* text;
};

// The rows sit on the boundaries between texts. For Photos scopes the scanning text changes at
// progress 0.85: 0.8499 still reads originals, 0.85 is grouping. The synthetic scope keeps one
// text even at 0.99. When ready, a restored result wins over one being prepared, and a cancelled
// scan ignores both flags.
TEST(ReviewStatusText, FollowsPhaseScopeProgressAndResultKind) {
    const ReviewPhase idle = ReviewPhase::idle(), scanning = ReviewPhase::scanning(), ready = ReviewPhase::ready();
    const StatusCase cases[] = {
        {idle, ReviewScope::synthetic, 0, false, false, "Ready for a fixture scan"},
        {idle, ReviewScope::photosLibrary, 0, false, false, "Ready to scan visible Photos assets"},
        {idle, ReviewScope::boundedPhotos, 0, false, false, "Ready to scan visible Photos assets"},
        {idle, ReviewScope::isolatedPhotos, 0, false, false, "Ready to scan visible Photos assets"},
        {scanning, ReviewScope::synthetic, 0.1, false, false, "Scanning synthetic resources\u2026"},
        {scanning, ReviewScope::synthetic, 0.99, false, false, "Scanning synthetic resources\u2026"},
        {scanning, ReviewScope::photosLibrary, 0, false, false, "Reading local Photos originals\u2026"},
        {scanning, ReviewScope::photosLibrary, 0.8499, false, false, "Reading local Photos originals\u2026"},
        {scanning, ReviewScope::photosLibrary, 0.85, false, false,
         "Grouping matching photos\u2026 Large libraries can take several minutes."},
        {scanning, ReviewScope::boundedPhotos, 0.99, false, false,
         "Grouping matching photos\u2026 Large libraries can take several minutes."},
        {ready, ReviewScope::photosLibrary, 1, true, true, "Saved review \u00B7 historical snapshot"},
        {ready, ReviewScope::photosLibrary, 1, false, true, "Preparing review results\u2026"},
        {ready, ReviewScope::synthetic, 1, false, false, "Preview ready"},
        {ReviewPhase::cancelled(), ReviewScope::photosLibrary, 0.5, true, true,
         "Scan cancelled. No results were accepted."},
    };
    for (const StatusCase& c : cases) {
        // The string_view makes this a comparison of characters and not of pointers. The message
        // adds the progress because several rows expect the same text.
        EXPECT_EQ(reviewStatusText(c.phase, c.scope, c.progress, c.restored, c.preparing), std::string_view(c.text))
            << c.text << " at " << c.progress;
    }
}

// Checks each failure text twice: from the message function itself and through the status line of
// a failed phase.
TEST(ReviewStatusText, AFailedPhaseShowsItsFailure) {
    const std::pair<ReviewFailure, const char*> cases[] = {
        {ReviewFailure::permissionDenied, "Photos access is denied in this fixture. No permission dialog was requested."},
        {ReviewFailure::cloudOnly,
         "An original is only in iCloud in this fixture. Nothing was downloaded; no complete result is available."},
        {ReviewFailure::missingOriginal, "An original is missing in this fixture. No complete result is available."},
        {ReviewFailure::engineRejected,
         "The engine rejected an incomplete or changed snapshot. Keep both and scan again."},
        {ReviewFailure::helperUnavailable, "The bundled preview helper is unavailable. No result was accepted."},
        {ReviewFailure::timedOut, "The preview helper timed out. No result was accepted."},
        {ReviewFailure::recoveryInvalid,
         "Synthetic recovery state is damaged or incompatible. No selection was replaced or rescanned."},
        {ReviewFailure::recoveryUnavailable,
         "The synthetic recovery attempt is unavailable or was superseded. No incomplete result was accepted."},
        {ReviewFailure::resumeRequired, "An unfinished synthetic selection already exists. Resume that same selection."},
        {ReviewFailure::insufficientStorage,
         "Not enough local storage is available for this scan. No partial result was accepted."},
    };
    // A failure added to the list without a row here stops the test, so a new code cannot go in
    // without its text being checked.
    ASSERT_EQ(std::size(cases), std::size(kAllReviewFailures));
    for (const auto& [failure, text] : cases) {
        EXPECT_EQ(reviewFailureMessage(failure), text);
        // The failed row wins over scope, progress and the result flags.
        EXPECT_EQ(reviewStatusText(ReviewPhase::failed(failure), ReviewScope::synthetic, 0.9, true, true), text);
    }
}

// The failure inside a failed phase and the ID inside a group route take part in equality, so
// comparing the kind alone would not be enough.
TEST(ReviewPhaseAndRoute, EqualityGoesByKindAndPayload) {
    EXPECT_NE(ReviewPhase::failed(ReviewFailure::timedOut), ReviewPhase::failed(ReviewFailure::helperUnavailable));
    EXPECT_EQ(ReviewPhase::failed(ReviewFailure::timedOut), ReviewPhase::failed(ReviewFailure::timedOut));
    EXPECT_NE(ReviewPhase::ready(), ReviewPhase::idle());
    // A cancelled phase carries no failure, so a caller must test the result before using it.
    EXPECT_EQ(ReviewPhase::cancelled().failure(), std::nullopt);

    // The second ID is put together at run time, so equal characters must be enough, whatever
    // storage they come from.
    EXPECT_EQ(ReviewRoute::group("SAVED-GROUP-1"), ReviewRoute::group(std::string("SAVED-GROUP-") + "1"));
    EXPECT_NE(ReviewRoute::group("SAVED-GROUP-1"), ReviewRoute::group("SAVED-GROUP-2"));
    // An empty ID still makes a group route; it does not fall back to scan.
    EXPECT_NE(ReviewRoute::group(""), ReviewRoute::scan());
    EXPECT_NE(ReviewRoute::scan(), ReviewRoute::results());
    EXPECT_EQ(ReviewRoute::group("g").groupID(), "g");
}

TEST(ResultDecisionFilter, RawValuesTitlesAndOrder) {
    const std::tuple<ResultDecisionFilter, const char*, const char*> cases[] = {
        {ResultDecisionFilter::all, "all", "All"},
        {ResultDecisionFilter::undecided, "undecided", "Not decided"},
        {ResultDecisionFilter::keepBoth, "keepBoth", "Keep both"},
        {ResultDecisionFilter::reviewLater, "reviewLater", "Review later"},
    };
    // The loop uses one index for both arrays, so a difference in length has to stop the test
    // before either is read past its end.
    ASSERT_EQ(std::size(kAllResultDecisionFilters), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& [filter, raw, title] = cases[i];
        // Compares position as well as value: reordering the list fails here even if all names and
        // titles stay right.
        EXPECT_EQ(kAllResultDecisionFilters[i], filter);
        EXPECT_EQ(resultDecisionFilterName(filter), raw);
        EXPECT_EQ(resultDecisionFilterFromName(raw), filter);
        EXPECT_EQ(resultDecisionFilterTitle(filter), title);
    }
    // Near misses of a valid name: a capital first letter, a missing capital, a trailing space,
    // nothing at all, and the title in place of the name. The lookup is exact and neither trims
    // nor folds case.
    for (const char* text : {"KeepBoth", "keepboth", "keepBoth ", "", "Keep both"}) {
        EXPECT_EQ(resultDecisionFilterFromName(text), std::nullopt) << text;
    }
}

// Ties each scenario's place in the list to its name and title, and reads the name back to the
// same scenario. The null title marks the one row whose full title is not compared; only its
// beginning is checked, after the loop.
TEST(FixtureScenario, FifteenCasesInPickerOrderWithTitles) {
    const std::pair<const char*, const char*> cases[] = {
        {"matches", "Matching resources \u00B7 incomplete metadata"},
        {"noMatches", "Different resources \u00B7 no matches"},
        {"emptyLibrary", "Empty selection"},
        {"deniedPermission", "Photos permission denied (simulated)"},
        {"cloudOnly", "Cloud-only original (simulated)"},
        {"missingOriginal", "Missing original (simulated)"},
        {"changedCache", "Changed resource cache"},
        {"slowScan", "Slow scan \u00B7 cancellation demo"},
        {"livePhoto", "Live Photo \u00B7 companion unverified (synthetic)"},
        {"rawPhoto", "RAW \u00B7 companion unverified (synthetic)"},
        {"editedPhoto", "Edited photo \u00B7 adjustments unverified (synthetic)"},
        {"unavailableResources", "Unavailable resource \u00B7 partial preview (synthetic)"},
        {"largeResumable", "1,000 synthetic assets \u00B7 checkpoint and resume"},
        {"decisionGroups16", nullptr},
        {"nearDuplicates", "Similar Moment \u00B7 native synthetic presentation"},
    };
    // Must hold before the loop, which indexes both arrays up to the length of the table.
    ASSERT_EQ(std::size(kAllFixtureScenarios), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const FixtureScenario scenario = kAllFixtureScenarios[i];
        EXPECT_EQ(fixtureScenarioName(scenario), cases[i].first);
        EXPECT_EQ(fixtureScenarioFromName(cases[i].first), scenario);
        if (cases[i].second) {
            EXPECT_EQ(fixtureScenarioTitle(scenario), cases[i].second);
        }
    }
    EXPECT_EQ(fixtureScenarioFromName("nearDuplicates"), FixtureScenario::nearDuplicates);
    // Pins the number behind the enumerator as well: the last of fifteen, counted from 0, is 14.
    // Inserting a scenario ahead of it would shift this value.
    EXPECT_EQ(static_cast<std::size_t>(FixtureScenario::nearDuplicates), 14u);
    EXPECT_TRUE(fixtureScenarioTitle(FixtureScenario::decisionGroups16).starts_with("16 matching groups \u00B7 "));
    // The lookup respects case, so "Matches" is unknown although "matches" is the first entry.
    EXPECT_EQ(fixtureScenarioFromName("Matches"), std::nullopt);
}

}  // namespace
}  // namespace lumasift
