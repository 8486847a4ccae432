/*
 * Tests how a saved review is made from a preview report, validated, and matched against its
 * report again, and how the decision binding receipt inside it is checked, compared and read from
 * JSON. Most tests are tables: each case takes a fresh valid object from the fixture, applies a
 * small change, and compares the outcome with the expected one. For reviews that outcome is the
 * text refusal() makes from the thrown failure, so the tables pin down which rule failed and not
 * merely that one did. Several cases also depend on the order in which validation applies its
 * rules, so a change to that order shows up here.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <string>

#include "SavedReviewFixture.h"
#include "StoreCore/Decisions/DecisionBindingRecords.h"
#include "StoreCore/SavedReview/SavedReviewResult.h"
#include "StoreCore/Shared/JsonDecode.h"
#include "tests/support/FailureOf.h"

using namespace lumasift;
using namespace lumasift::testing;

namespace {

// The rule a refusal names, or "" when it passed; anything but the two errors of the check fails the test.
std::string refusal(const SavedReviewResult& result, ReviewScope scope = ReviewScope::synthetic) {
    try {
        // The fixed kNow is passed as the current time, so the completion time rules give the same
        // answer on every run.
        result.validate(scope, kNow);
    } catch (const Failure<SavedReviewError>& failure) {
        // The text is the failure's name, a colon and its detail, such as "invalid:coverage". A
        // receipt failure is a different error type and gets the prefix "binding:" with no detail,
        // which keeps a bad receipt apart from a good one that does not fit its review.
        return std::string(failureName(failure.code())) + ":" + failure.detail();
    } catch (const Failure<DecisionBindingError>& failure) {
        return std::string("binding:") + failureName(failure.code());
    }
    return "";
}

// A distinct lower-case hex digest for each index.
std::string groupDigest(std::int64_t index) {
    char text[65];
    // The cast makes the argument match %llx, and the buffer holds 64 digits and the terminating
    // null.
    std::snprintf(text, sizeof text, "%064llx", static_cast<unsigned long long>(index));
    return text;
}

// One row of a validation table: change edits a fresh smallResult() in place, and expected is the
// exact text refusal() must return.
struct Case {
    const char* name;
    std::function<void(SavedReviewResult&)> change;
    const char* expected;  // "" for accepted
};

}  // namespace

TEST(SavedReviewModel, SlotsNumberAssetsAndResourcesByFirstOccurrenceOverExactThenSimilarGroups) {
    // The completion time is 60 seconds before the current time passed last, matching
    // smallResult(). No open group is given, so the expected review has no selection.
    const auto result = SavedReviewResult::fromReport(smallReport(), ReviewScope::synthetic, kNow - 60, smallCoverage(),
                                                      std::nullopt, kNow);
    EXPECT_EQ(result, smallResult());
}

// A library's worth of keys: group g holds assets A<g>, A<g+1>, A<g> with resources of its own, so asset
// A<k> first appears as slot k + 1 and the j-th member of group g is resource slot 3g + j + 1. The same
// numbering holds when the review and the report claim far fewer resources than they hold. A whole library,
// since other scopes hold far fewer resources. 20,000 groups are numbered in slices side by side, each asset
// but the first appearing first in the group before, so across every slice's start.
TEST(SavedReviewModel, SlotsOfThousandsOfKeysFollowFirstOccurrenceWhateverTheCountsClaim) {
    for (const std::int64_t kGroups : {std::int64_t{5000}, std::int64_t{20000}}) {
        SCOPED_TRACE(kGroups);
        PreviewReport report;
        report.resourceCount = 3 * kGroups;
        // Neighbouring groups share one asset, so the groups together hold just one asset more
        // than there are groups.
        report.assetCount = kGroups + 1;
        for (std::int64_t g = 0; g < kGroups; ++g) {
            PreviewGroup group;
            group.sha256 = groupDigest(g);
            group.matchScope = std::string(kExactMatchScope);
            const std::string n = std::to_string(g);
            group.members = {exactMember("A" + n, "R" + n + "a", 100),
                             exactMember("A" + std::to_string(g + 1), "R" + n + "b", 100),
                             exactMember("A" + n, "R" + n + "c", 100)};
            // Digest, scope and decision complete the report group; the comparison below looks at
            // the slots, sizes and missing names of the saved members.
            group.decision = {"unknown", false, "keep_both"};
            report.exactResourceGroups.push_back(std::move(group));
        }
        SavedReviewResult saved = SavedReviewResult::fromReport(report, ReviewScope::photosLibrary, kNow,
                                                                imagesCoverage(kGroups + 1), std::nullopt, kNow);
        ASSERT_EQ(saved.groups.size(), static_cast<std::size_t>(kGroups));
        for (std::int64_t g = 0; g < kGroups; ++g) {
            // For g = 2 the slots are 7, 8 and 9, and the members' assets are 3, 4 and 3.
            const auto slot = [&](std::int64_t j) { return 3 * g + j + 1; };
            ASSERT_EQ(saved.groups[static_cast<std::size_t>(g)].members,
                      (std::vector<SavedReviewMember>{savedMember(g + 1, slot(0), 100), savedMember(g + 2, slot(1), 100),
                                                      savedMember(g + 1, slot(2), 100)}))
                << "group " << g;
        }
        EXPECT_TRUE(matchesReport(saved, report, ReviewScope::photosLibrary));

        // Both counts drop to 1 together, because matchesReport() refuses counts that differ. The
        // numbering is then still compared over all the groups, although the claimed count is far
        // too small.
        saved.resourceCount = report.resourceCount = 1;
        EXPECT_TRUE(matchesReport(saved, report, ReviewScope::photosLibrary));
        // Swapping two asset slots in the very last group leaves everything before it in
        // agreement, so the mismatch is found only if the comparison reaches the end.
        std::swap(saved.groups[kGroups - 1].members[0].assetSlot, saved.groups[kGroups - 1].members[1].assetSlot);
        EXPECT_FALSE(matchesReport(saved, report, ReviewScope::photosLibrary));
    }
}

// The member key is assetID "|" resourceID: two members whose parts differ but whose keys are spelled alike
// are one resource, here of two assets, which a saved review refuses; parts that hold no "|" stay apart.
TEST(SavedReviewModel, MembersWhoseKeysAreSpelledAlikeAreOneResource) {
    PreviewReport report;
    report.resourceCount = 4;
    report.assetCount = 4;
    PreviewGroup first;
    first.sha256 = hex64('1');
    first.matchScope = std::string(kExactMatchScope);
    // "A|B" with "C" and, in the second group, "A" with "B|C" both give the key "A|B|C".
    first.members = {exactMember("A|B", "C", 100), exactMember("X", "R1", 100)};
    first.decision = {"unknown", false, "keep_both"};
    PreviewGroup second = first;
    second.sha256 = hex64('2');
    second.members = {exactMember("A", "B|C", 100), exactMember("Y", "R2", 100)};
    report.exactResourceGroups = {first, second};
    // The lambda captures the report by reference, so the call after the member is replaced below
    // works on the changed report.
    const auto make = [&] {
        return SavedReviewResult::fromReport(report, ReviewScope::synthetic, kNow, imagesCoverage(4), std::nullopt, kNow);
    };
    EXPECT_EQ(failureOf<SavedReviewError>(make), SavedReviewError::invalid);

    // Without the second "|" the key becomes "A|BC", which differs from "A|B|C", and the same
    // report shape is accepted.
    report.exactResourceGroups[1].members[0] = exactMember("A", "BC", 100);
    const SavedReviewResult apart = make();
    // Assets "A|B" 1, "X" 2, "A" 3, "Y" 4; member keys "A|B|C" 1, "X|R1" 2, "A|BC" 3, "Y|R2" 4.
    EXPECT_EQ(apart.groups[1].members, (std::vector<SavedReviewMember>{savedMember(3, 3, 100), savedMember(4, 4, 100)}));
}

TEST(SavedReviewModel, OpenGroupIdentifierGivesItsIndexAndAnUnknownOneGivesNone) {
    // The open group is named by its digest, and the result is its position in the saved list,
    // which has the exact groups first. A digest found in no group gives no selection and does not
    // throw.
    auto make = [](std::optional<std::string> open) {
        return SavedReviewResult::fromReport(smallReport(), ReviewScope::synthetic, kNow - 60, smallCoverage(), open, kNow)
            .selectedGroup;
    };
    EXPECT_EQ(make(hex64('1')), 0);  // index 0 is a real selection
    EXPECT_EQ(make(hex64('3')), 2);  // the Similar Moment group follows both Exact Copy groups
    EXPECT_EQ(make(hex64('9')), std::nullopt);
    EXPECT_EQ(make(std::nullopt), std::nullopt);
}

TEST(SavedReviewModel, AnExactMatchScopeIsLeftOutAndAnAbsentSimilarListIsEmpty) {
    PreviewReport report = smallReport();
    // The similar list is removed altogether, not emptied, and must be read as holding no groups.
    // The two Exact Copy groups are what remains.
    report.similarGroups.reset();
    report.nearSkipped.reset();
    const auto result =
        SavedReviewResult::fromReport(report, ReviewScope::synthetic, kNow, smallCoverage(), std::nullopt, kNow);
    ASSERT_EQ(result.groups.size(), 2u);
    EXPECT_FALSE(result.groups[0].matchScope);
    // An absent nearSkipped stays absent in the saved review and does not turn into an empty map.
    EXPECT_FALSE(result.nearSkipped);

    // A report with no groups and a default coverage is a valid input: making the review must not
    // throw, and its group list is empty.
    PreviewReport empty;
    ScanCoverage none;
    const auto emptyResult =
        SavedReviewResult::fromReport(empty, ReviewScope::isolatedPhotos, kNow, none, std::nullopt, kNow);
    EXPECT_TRUE(emptyResult.groups.empty());
}

TEST(SavedReviewModel, MakingFromAReportThatBreaksARuleThrows) {
    ScanCoverage coverage = smallCoverage();
    // Six selected less the five assets in the report leaves one asset without a skip reason.
    // Making a review therefore applies the coverage rule itself, without a separate call to
    // validate().
    coverage.selectionCount = 6;  // one selected asset neither read nor skipped
    coverage.visitedCount = 6;
    EXPECT_EQ(failureOf<SavedReviewError>([&] {
                  SavedReviewResult::fromReport(smallReport(), ReviewScope::synthetic, kNow, coverage, std::nullopt, kNow);
              }),
              SavedReviewError::invalid);
}

TEST(SavedReviewModel, ValidationRules) {
    // Rows that sit on a limit come with a neighbour just past it, so a limit moved by one fails a
    // row. Where a change would upset a second rule, the row adjusts the other fields to keep that
    // rule satisfied, or relies on the named rule being checked earlier.
    const std::vector<Case> cases = {
        {"the fixture", [](auto&) {}, ""},
        {"schema 2", [](auto& r) { r.schemaVersion = 2; }, "incompatible:schemaVersion"},
        {"another scope", [](auto& r) { r.scope = ReviewScope::photosLibrary; }, "incompatible:scope"},
        {"skipped one short", [](auto& r) { r.coverage.selectionCount = r.coverage.visitedCount = 6; },
         "invalid:coverage"},
        {"unknown skip reason",
         [](auto& r) {
             // Six selected less five assets leaves one skipped, which the map accounts for. The
             // sum is right, so the refusal is due to the reason's name.
             r.coverage.selectionCount = r.coverage.visitedCount = 6;
             r.coverage.skipped = {{"lost", 1}};
         },
         "invalid:coverage"},
        {"observed favorite",
         [](auto& r) {
             r.coverage.observedTypes = {{"favorite", 1}};
         },
         "invalid:coverage"},
        {"empty nearSkipped", [](auto& r) { r.nearSkipped = CountMap{}; }, ""},
        {"nearSkipped unknown reason",
         [](auto& r) {
             // A count of 1 is well within the six resources, so it is the reason "blurry" that is
             // refused.
             r.nearSkipped = CountMap{{"blurry", 1}};
         },
         "invalid:nearSkipped"},
        {"nearSkipped sum above resources",
         [](auto& r) {
             // Each count fits alone, but 4 + 3 = 7 exceeds the six resources, so the limit
             // applies to the sum.
             r.nearSkipped = CountMap{{"capture_time_unknown", 4}, {"image_decode_or_pixel_budget", 3}};
         },
         "invalid:nearSkipped"},
        {"completed 299 s ahead", [](auto& r) { r.completedAt = kNow + 299; }, ""},
        {"completed 301 s ahead", [](auto& r) { r.completedAt = kNow + 301; }, "invalid:completedAt"},
        {"completed before 1970", [](auto& r) { r.completedAt = -1; }, "invalid:completedAt"},
        {"completed NaN", [](auto& r) { r.completedAt = std::numeric_limits<double>::quiet_NaN(); },
         "invalid:completedAt"},
        {"more groups than resources",
         [](auto& r) {
             // Three groups and four copies make seven, above the six resources. The copies repeat
             // a group as well, but the count is checked before repeats are looked for.
             for (int i = 0; i < 4; ++i) r.groups.push_back(r.groups[0]);
         },
         "invalid:groupCount"},
        {"more asset slots than assets",
         [](auto& r) {
             // The members still use five asset slots. One skipped asset is added so that five
             // selected less four read adds up; otherwise coverage would be refused first.
             r.assetCount = 4;
             r.coverage.skipped = {{"asset_changed", 1}};
         },
         "invalid:slotCount"},
        {"one member", [](auto& r) { r.groups[0].members.pop_back(); }, "invalid:group"},
        {"similar group within one asset", [](auto& r) { r.groups[2].members[1].assetSlot = 2; }, "invalid:group"},
        {"similar group without settings", [](auto& r) { r.groups[2].nearSettings.reset(); }, "invalid:group"},
        {"similar member without distance", [](auto& r) { r.groups[2].members[0].distance.reset(); }, "invalid:group"},
        {"other match scope", [](auto& r) { r.groups[0].matchScope = std::string(kExactMatchScope); }, "invalid:group"},
        {"repeated resource in a group", [](auto& r) { r.groups[1].members[2].resourceSlot = 3; }, "invalid:group"},
        {"128 MiB member",
         [](auto& r) {
             // 134,217,728 is 128 * 1,048,576, the largest size accepted. Slots 3, 4 and 5 occur
             // in this group alone, so no other group disagrees about their sizes.
             r.groups[1].members[0].byteCount = r.groups[1].members[1].byteCount = r.groups[1].members[2].byteCount =
                 134'217'728;
         },
         ""},
        {"128 MiB + 1 member", [](auto& r) { r.groups[1].members[0].byteCount = 134'217'729; }, "invalid:member"},
        {"0-byte member", [](auto& r) { r.groups[1].members[0].byteCount = 0; }, "invalid:member"},
        {"asset slot 0", [](auto& r) { r.groups[1].members[1].assetSlot = 0; }, "invalid:member"},
        {"resource slot above count", [](auto& r) { r.groups[1].members[2].resourceSlot = 7; }, "invalid:member"},
        {"asset slot above count", [](auto& r) { r.groups[1].members[1].assetSlot = 6; }, "invalid:member"},
        {"repeated missing name",
         [](auto& r) {
             r.groups[1].members[1].missingMetadata = {"title", "title"};
         },
         "invalid:member"},
        {"companion marker", [](auto& r) { r.groups[1].members[1].missingMetadata = {"adjustment_resources"}; }, ""},
        {"restore marker stored",
         [](auto& r) { r.groups[1].members[1].missingMetadata = {"saved_result_not_revalidated"}; }, "invalid:member"},
        {"selected 0", [](auto& r) { r.selectedGroup = 0; }, ""},
        {"selected = group count", [](auto& r) { r.selectedGroup = 3; }, "invalid:selectedGroup"},
        {"selected -1", [](auto& r) { r.selectedGroup = -1; }, "invalid:selectedGroup"},
        {"two exact groups over the same resources",
         [](auto& r) {
             // These are the first group's two members in reverse order. They are still refused as
             // a repeat, so the comparison of groups ignores the order of their members.
             r.groups[1].members = {savedMember(2, 2, 100), savedMember(1, 1, 100, {"albums", "title"})};
         },
         "invalid:groupKey"},
        {"exact and similar over the same resources",
         [](auto& r) {
             // Resource slots 2 and 6 are those of the Similar Moment group, with the same sizes,
             // 100 and 150. An exact and a similar group may share their resources; a repeat
             // counts only within one kind. Slot 1 is now used by no member, which validation
             // accepts.
             r.groups[0].members = {savedMember(2, 2, 100), savedMember(5, 6, 150)};
         },
         ""},
        {"resource with two sizes", [](auto& r) { r.groups[2].members[0].byteCount = 101; }, "invalid:resourceSlot"},
        {"resource with two assets", [](auto& r) { r.groups[2].members[0].assetSlot = 4; }, "invalid:resourceSlot"},
        {"resource with other missing names", [](auto& r) { r.groups[2].members[0].missingMetadata = {"title"}; },
         "invalid:resourceSlot"},
        {"distances may differ", [](auto& r) { r.groups[2].members[0].distance = 3; }, ""},
        {"window 3600 threshold 64",
         [](auto& r) {
             // Both values are the largest accepted, and the members' distances of 0 and 4 lie
             // within the threshold. The next three rows step outside the ranges and fail the
             // group check.
             r.groups[2].nearSettings = NearSettings{3600, 64};
         },
         ""},
        {"window 0",
         [](auto& r) {
             r.groups[2].nearSettings = NearSettings{0, 10};
         },
         "invalid:group"},
        {"window 3601",
         [](auto& r) {
             r.groups[2].nearSettings = NearSettings{3601, 10};
         },
         "invalid:group"},
        {"threshold 65",
         [](auto& r) {
             r.groups[2].nearSettings = NearSettings{180, 65};
         },
         "invalid:group"},
        {"distance above threshold", [](auto& r) { r.groups[2].members[1].distance = 11; }, "invalid:nearSettings"},
        {"exact group with settings and no distance",
         [](auto& r) {
             // Settings on a group without a match scope pass the group check and are caught by
             // the later near settings rule, hence the different name from the rows above.
             r.groups[0].nearSettings = NearSettings{180, 10};
         },
         "invalid:nearSettings"},
        {"receipt", [](auto& r) { r.decisionBinding = validReceipt(ReviewScope::synthetic, 3); }, ""},
        {"receipt one token short", [](auto& r) { r.decisionBinding = validReceipt(ReviewScope::synthetic, 2); },
         "invalid:decisionBinding"},
        {"receipt of another scope", [](auto& r) { r.decisionBinding = validReceipt(ReviewScope::boundedPhotos, 3); },
         "invalid:decisionBinding"},
        {"receipt that fails its check",
         [](auto& r) {
             // Three tokens fit the three groups, so the changed proof is the receipt's one fault.
             r.decisionBinding = validReceipt(ReviewScope::synthetic, 3);
             // An upper-case digit makes the receipt's own check throw, so the expected text has
             // the "binding:" prefix.
             r.decisionBinding->proof[0] = 'F';
         },
         "binding:invalid"},
    };
    for (const auto& c : cases) {
        // Every row starts from a new copy, so changes do not build up from one row to the next.
        SavedReviewResult result = smallResult();
        c.change(result);
        EXPECT_EQ(refusal(result), c.expected) << c.name;
    }
}

// The whole library has no count limits, so only the overflow rules stand between counts near the largest
// integer and a sum that wraps around to a total that fits.
TEST(SavedReviewModel, CountSumsThatOverflowAreRefusedForTheWholeLibrary) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const auto wholeLibrary = [](const std::function<void(SavedReviewResult&)>& change) {
        SavedReviewResult result = smallResult();
        // The scope in the result and the scope passed to refusal() must agree, or the scope rule
        // would refuse the result before any sum is taken.
        result.scope = ReviewScope::photosLibrary;
        change(result);
        return refusal(result, ReviewScope::photosLibrary);
    };
    const auto nearSkipped = [](CountMap counts) {
        return [counts](SavedReviewResult& r) {
            // The resource count is raised to the largest integer so that the limit on the sum is
            // as high as it can be, leaving overflow as the thing that can fail.
            r.resourceCount = kMax;
            r.nearSkipped = counts;
        };
    };
    const auto skipped = [](std::int64_t selection, CountMap counts) {
        return [selection, counts](SavedReviewResult& r) {
            // Selected and visited move together; the skipped counts then have to equal this
            // number less the five assets.
            r.coverage.selectionCount = r.coverage.visitedCount = selection;
            r.coverage.skipped = counts;
        };
    };
    // Sums of exactly the largest integer are still counted.
    EXPECT_EQ(wholeLibrary(nearSkipped({{"capture_time_unknown", kMax - 1}, {"image_decode_or_pixel_budget", 1}})), "");
    // The two counts add up to kMax - 5, which is what kMax selected assets leave once the five
    // read ones are taken away.
    EXPECT_EQ(wholeLibrary(skipped(kMax, {{"asset_changed", kMax - 10}, {"asset_unavailable", 5}})), "");
    // One more overflows; wrapped around, the sum would be below the resources.
    EXPECT_EQ(wholeLibrary(nearSkipped({{"capture_time_unknown", kMax}, {"image_decode_or_pixel_budget", 1}})),
              "invalid:nearSkipped");
    // Wrapped around, these three sum to 0, what five selected and five read leave skipped.
    EXPECT_EQ(wholeLibrary(skipped(5, {{"asset_changed", kMax}, {"asset_unavailable", kMax}, {"cache_budget", 2}})),
              "invalid:coverage");
}

TEST(SavedReviewModel, SelectionLimitsFollowTheScope) {
    auto withSelection = [](ReviewScope scope, std::int64_t selection) {
        SavedReviewResult result = smallResult();
        result.scope = scope;
        result.coverage.selectionCount = result.coverage.visitedCount = selection;
        // The skipped count keeps the sum right for any selection: 100 selected gives 95 skipped
        // beside the five assets read. A refusal therefore comes from the scope's limit on the
        // selection.
        result.coverage.skipped = {{"asset_unavailable", selection - 5}};
        return refusal(result, scope);
    };
    // Each limited scope is tried at its largest accepted selection and one above: 100 and 101 for
    // boundedPhotos, 6 and 7 for isolatedPhotos.
    EXPECT_EQ(withSelection(ReviewScope::boundedPhotos, 100), "");
    EXPECT_EQ(withSelection(ReviewScope::boundedPhotos, 101), "invalid:coverage");
    EXPECT_EQ(withSelection(ReviewScope::isolatedPhotos, 6), "");
    EXPECT_EQ(withSelection(ReviewScope::isolatedPhotos, 7), "invalid:coverage");
    EXPECT_EQ(withSelection(ReviewScope::photosLibrary, 5'000'000), "");

    SavedReviewResult many = smallResult();
    // A resource count of 2001 is too high for the synthetic scope and is reported under coverage,
    // while the whole library accepts the same review.
    many.resourceCount = 2001;
    EXPECT_EQ(refusal(many), "invalid:coverage");
    many.scope = ReviewScope::photosLibrary;
    EXPECT_EQ(refusal(many, ReviewScope::photosLibrary), "");
}

// Each case breaks two rules; the one checked first is the one reported.
TEST(SavedReviewModel, TheFirstBrokenRuleWins) {
    // The rows follow the order of the checks, from the schema version to the receipt, and mostly
    // pair one rule with the next. A reordered check in validate() makes the row for that pair
    // fail.
    const std::vector<Case> cases = {
        {"schema before scope",
         [](auto& r) {
             r.schemaVersion = 2;
             r.scope = ReviewScope::photosLibrary;
         },
         "incompatible:schemaVersion"},
        {"scope before coverage",
         [](auto& r) {
             // The scope differs from the synthetic one that refusal() passes by default, and four
             // visited assets no longer agree with five selected.
             r.scope = ReviewScope::boundedPhotos;
             r.coverage.visitedCount = 4;
         },
         "incompatible:scope"},
        {"coverage before nearSkipped",
         [](auto& r) {
             r.coverage.visitedCount = 4;
             r.nearSkipped = CountMap{{"blurry", 1}};
         },
         "invalid:coverage"},
        {"nearSkipped before completedAt",
         [](auto& r) {
             r.nearSkipped = CountMap{{"blurry", 1}};
             r.completedAt = kNow + 301;
         },
         "invalid:nearSkipped"},
        {"completedAt before group count",
         [](auto& r) {
             // Four more copies bring the groups to seven, above the six resources, but the late
             // completion time is met first.
             r.completedAt = kNow + 301;
             r.groups.push_back(r.groups[0]);
             r.groups.push_back(r.groups[0]);
             r.groups.push_back(r.groups[0]);
             r.groups.push_back(r.groups[0]);
         },
         "invalid:completedAt"},
        {"slot count before group check",
         [](auto& r) {
             r.groups[1].members[2].assetSlot = 6;  // a sixth asset where the review read five
             // Asset 2 leaves this group but remains in the Similar Moment group. The slots in use
             // are 1, 2, 3, 4, 5 and 6, six against a count of five, so the slot count fails
             // before the one-member group is looked at.
             r.groups[0].members.pop_back();
         },
         "invalid:slotCount"},
        {"group check before members",
         [](auto& r) {
             r.groups[0].members.pop_back();
             r.groups[1].members[0].byteCount = 0;
         },
         "invalid:group"},
        {"members before selection",
         [](auto& r) {
             r.groups[1].members[0].byteCount = 0;
             // Index 3 is one past the last of the three groups.
             r.selectedGroup = 3;
         },
         "invalid:member"},
        {"selection before group keys",
         [](auto& r) {
             r.selectedGroup = 3;
             // The second group repeats the first one's resources in reverse order, a fault that
             // is met only after the selection.
             r.groups[1].members = {savedMember(2, 2, 100), savedMember(1, 1, 100, {"albums", "title"})};
         },
         "invalid:selectedGroup"},
        {"group keys before resource slots",
         [](auto& r) {
             r.groups[1].members = {savedMember(2, 2, 100), savedMember(1, 1, 100, {"albums", "title"})};
             // Resource slot 2 has 100 bytes in the first two groups and 101 here, so its members
             // disagree as well as the groups repeating.
             r.groups[2].members[0].byteCount = 101;
         },
         "invalid:groupKey"},
        {"resource slots before near settings",
         [](auto& r) {
             r.groups[2].members[0].byteCount = 101;
             // A distance of 11 is above the group's threshold of 10, but the sizes of slot 2 are
             // compared first.
             r.groups[2].members[1].distance = 11;
         },
         "invalid:resourceSlot"},
        {"near settings before the receipt",
         [](auto& r) {
             r.groups[2].members[1].distance = 11;
             r.decisionBinding = validReceipt(ReviewScope::synthetic, 3);
             // Format version 2 makes the receipt fail its own check, yet the near settings are
             // reported.
             r.decisionBinding->formatVersion = 2;
         },
         "invalid:nearSettings"},
        {"receipt check before its scope",
         [](auto& r) {
             r.decisionBinding = validReceipt(ReviewScope::boundedPhotos, 3);
             // The receipt is wrong in itself and also belongs to another scope. "binding:invalid"
             // and not "invalid:decisionBinding" shows that its own check runs before it is
             // compared with the review.
             r.decisionBinding->formatVersion = 2;
         },
         "binding:invalid"},
    };
    for (const auto& c : cases) {
        SavedReviewResult result = smallResult();
        c.change(result);
        EXPECT_EQ(refusal(result), c.expected) << c.name;
    }
}

TEST(DecisionBindingReceiptCheck, Rules) {
    // A receipt is validated here on its own, with no review beside it. The token count is
    // therefore held to a limit that depends on the receipt's scope and not to a number of groups.
    struct ReceiptCase {
        const char* name;
        std::function<void(DecisionBindingReceipt&)> change;
        bool valid;
    };
    // Starting from three tokens, the rows cover the count limit of 1000 outside the whole
    // library, repeats, and the form of tokens and proof: exactly 64 digits in lower case. An
    // empty token list is valid.
    const std::vector<ReceiptCase> cases = {
        {"valid", [](auto&) {}, true},
        {"no tokens", [](auto& r) { r.groupTokens.clear(); }, true},
        {"1000 tokens", [](auto& r) { r = validReceipt(ReviewScope::synthetic, 1000); }, true},
        {"1001 tokens", [](auto& r) { r = validReceipt(ReviewScope::synthetic, 1001); }, false},
        {"1001 tokens in the library", [](auto& r) { r = validReceipt(ReviewScope::photosLibrary, 1001); }, true},
        {"version 2", [](auto& r) { r.formatVersion = 2; }, false},
        {"scope out of range", [](auto& r) { r.scope = static_cast<ReviewScope>(4); }, false},
        {"repeated token", [](auto& r) { r.groupTokens[1] = r.groupTokens[0]; }, false},
        {"upper-case token digit", [](auto& r) { r.groupTokens[0][63] = 'A'; }, false},
        {"63-digit token", [](auto& r) { r.groupTokens[0].pop_back(); }, false},
        {"65-digit token", [](auto& r) { r.groupTokens[0] += "0"; }, false},
        {"upper-case proof digit", [](auto& r) { r.proof[5] = 'E'; }, false},
        {"63-digit proof", [](auto& r) { r.proof.pop_back(); }, false},
        {"65-digit proof", [](auto& r) { r.proof += "f"; }, false},
    };
    for (const auto& c : cases) {
        // A new receipt for each row, since the changes edit or replace it in place.
        DecisionBindingReceipt receipt = validReceipt(ReviewScope::synthetic, 3);
        c.change(receipt);
        if (c.valid) {
            EXPECT_NO_THROW(receipt.validate()) << c.name;
        } else {
            EXPECT_EQ(failureOf<DecisionBindingError>([&] { receipt.validate(); }), DecisionBindingError::invalid)
                << c.name;
        }
    }
}

TEST(DecisionBindingReceiptCheck, EqualityCountsTheOrderOfTokens) {
    DecisionBindingReceipt a = validReceipt(ReviewScope::synthetic, 2);
    DecisionBindingReceipt b = a;
    EXPECT_EQ(a, b);
    // The two receipts now hold the same tokens in a different order. They must compare as
    // unequal.
    std::swap(b.groupTokens[0], b.groupTokens[1]);
    EXPECT_NE(a, b);
}

TEST(DecisionBindingReceiptCheck, JsonRoundTripAndStrictNames) {
    DecisionBindingReceipt receipt = validReceipt(ReviewScope::boundedPhotos, 2);
    // The optional scenario is set so that the round trip covers it too. Both enums are written as
    // names, not numbers, as the next checks show.
    receipt.fixtureScenario = FixtureScenario::nearDuplicates;
    const json::Json tree = toJson(receipt);
    EXPECT_EQ(tree.at("scope"), "boundedPhotos");
    EXPECT_EQ(tree.at("fixtureScenario"), "nearDuplicates");
    EXPECT_EQ(decisionBindingReceiptFromJson(tree), receipt);

    // Each value is close to a good one: the wrong capital letter in the two names, lower-case
    // digits in the identifier, and 1.0, a floating-point number where an integer is required.
    for (const auto& [key, bad] :
         std::vector<std::pair<std::string, json::Json>>{{"scope", "PhotosLibrary"},
                                                         {"fixtureScenario", "Matches"},
                                                         {"snapshotID", "1f0c5a2e-7b7d-4c1e-9f00-3a6b2d9e8c41"},
                                                         {"formatVersion", 1.0}}) {
        // One field is replaced in a copy of the good tree, so the exception can be put down to
        // that field.
        json::Json changed = tree;
        changed[key] = bad;
        EXPECT_THROW(decisionBindingReceiptFromJson(changed), json::JsonDecodeError) << key;
    }
}

// The binding's check that a saved review is the one its report gives, made group by group without building
// that review: every field the report fills must agree, the selection and the binding may differ, and the
// members' missing metadata is compared as the saved review sorts it.
TEST(SavedReviewModel, ASavedReviewMatchesItsReportOnlyWhenEveryFieldFromTheReportAgrees) {
    // The change gets both sides, since a mismatch may start in the report or in the saved review.
    struct MatchCase {
        const char* name;
        std::function<void(PreviewReport&, SavedReviewResult&)> change;
        bool matches;
    };
    // Apart from the three rows that must still match, each row makes one change to one side. A
    // field left out of the comparison would let its row match and fail the test.
    const std::vector<MatchCase> cases = {
        {"as made", [](auto&, auto&) {}, true},
        {"another selection and a binding",
         [](auto&, auto& s) {
             s.selectedGroup = 2;
             // An empty receipt is enough, as matchesReport() does not take the binding into
             // account.
             s.decisionBinding = DecisionBindingReceipt{};
         },
         true},
        {"report metadata in another order",
         [](auto& r, auto&) {
             // The fixture's report lists title before albums. Either order must match the saved,
             // sorted list.
             r.exactResourceGroups[0].members[0].missingMetadata = {"albums", "title"};
         },
         true},
        {"a byte count", [](auto& r, auto&) { r.exactResourceGroups[1].members[2].byteCount = 201; }, false},
        {"a missing field more", [](auto& r, auto&) { r.exactResourceGroups[0].members[1].missingMetadata = {"title"}; },
         false},
        {"another asset, so other slots", [](auto& r, auto&) { r.exactResourceGroups[1].members[2].assetID = "A9"; },
         false},
        {"members swapped",
         [](auto& r, auto&) { std::swap(r.exactResourceGroups[0].members[0], r.exactResourceGroups[0].members[1]); },
         false},
        {"a distance", [](auto& r, auto&) { r.similarGroups->at(0).members[1].distance = 5; }, false},
        {"similar group saved as exact", [](auto&, auto& s) { s.groups[2].matchScope.reset(); }, false},
        {"another match scope", [](auto&, auto& s) { s.groups[2].matchScope = "other"; }, false},
        {"near settings",
         [](auto& r, auto&) {
             // The saved group has threshold 10, so a difference of one in the group's own
             // settings is enough to break the match.
             r.similarGroups->at(0).nearSettings = NearSettings{180, 11};
         },
         false},
        {"a group fewer in the report", [](auto& r, auto&) { r.similarGroups.reset(); }, false},
        {"a group more saved", [](auto&, auto& s) { s.groups.push_back(s.groups[0]); }, false},
        {"resource count", [](auto& r, auto&) { r.resourceCount = 7; }, false},
        {"asset count", [](auto&, auto& s) { s.assetCount = 6; }, false},
        {"near skipped", [](auto& r, auto&) { r.nearSkipped.reset(); }, false},
        {"schema", [](auto&, auto& s) { s.schemaVersion = 2; }, false},
    };
    for (const MatchCase& c : cases) {
        // Both sides are rebuilt for each row, because a row may change either.
        PreviewReport report = smallReport();
        SavedReviewResult saved = smallResult();
        c.change(report, saved);
        EXPECT_EQ(matchesReport(saved, report, ReviewScope::synthetic), c.matches) << c.name;
    }
    // The contents agree, but the scope passed differs from the synthetic one in the saved review,
    // so the answer is false.
    EXPECT_FALSE(matchesReport(smallResult(), smallReport(), ReviewScope::photosLibrary));
}

// A whole library's checks run side by side, yet the failure reported is the one the checks meet first in
// their order (slots, groups and members, repeated groups, slot agreement, similar settings, the receipt),
// wherever in the library each fault sits.
TEST(SavedReviewModel, AWholeLibraryReportsTheFirstFailureInCheckOrderWhereverTheFaultsSit) {
    constexpr std::int64_t kExtra = 12'000;  // 24,000 members and more, over the count checked side by side
    // Groups 0 and 1 come from the fixture and the 12,000 extra ones are 2 to 12,001, so the last
    // exact group has index kExtra + 1. The Similar Moment group follows at 12,002.
    const auto lastExact = static_cast<std::size_t>(kExtra + 1);
    const auto zeroBytes = [](std::size_t group) {
        return [group](SavedReviewResult& r) { r.groups[group].members[1].byteCount = 0; };
    };
    // The second group's members, made again as another Exact Copy group placed last among them.
    const auto repeatSecond = [](SavedReviewResult& r) {
        // Inserting before the last element keeps the similar group at the end. The copy takes
        // index lastExact + 1.
        r.groups.insert(r.groups.end() - 1, r.groups[1]);
        // The added token keeps one token per group, so the repeated group is the only fault this
        // change brings in. Its digest differs from the numbered tokens of validReceipt().
        r.decisionBinding->groupTokens.push_back(hex64('e'));
    };
    // Resource slot 7 was 300 bytes in its first group; the last exact group claims it at another size.
    const auto disagreeingSlot = [&](SavedReviewResult& r) {
        r.groups[lastExact].members[0].resourceSlot = 7;
        // Slot 7 belongs to asset 6 in its first group, so the asset is set to agree and the size
        // is left as the difference.
        r.groups[lastExact].members[0].assetSlot = 6;
        r.groups[lastExact].members[0].byteCount = 999;
    };
    // The receipt stays valid by itself but has one token fewer than there are groups.
    const auto shortReceipt = [](SavedReviewResult& r) { r.decisionBinding->groupTokens.pop_back(); };
    // The similar group's threshold is 10, so a distance of 11 falls outside it.
    const auto similarOutsideItsWindow = [](SavedReviewResult& r) { r.groups.back().members[1].distance = 11; };
    // Unlike the Case above, which this one hides inside the test, a row holds a list of changes
    // so that several faults can be combined. An empty list leaves the review valid.
    struct Case {
        const char* name;
        std::vector<std::function<void(SavedReviewResult&)>> changes;
        std::string expected;
    };
    // Single faults come first, then pairs. In the pairs the fault expected to win is placed at or
    // near the end of the library, or is listed after the other, so neither position nor order of
    // change decides the result. In the first pair lastExact + 1 is the repeated group itself,
    // which has already been inserted by then.
    const std::vector<Case> cases = {
        {"none", {}, ""},
        {"a member in the first group", {zeroBytes(0)}, "invalid:member"},
        {"a member in the last exact group", {zeroBytes(lastExact)}, "invalid:member"},
        {"a repeated group", {repeatSecond}, "invalid:groupKey"},
        {"a slot whose members disagree", {disagreeingSlot}, "invalid:resourceSlot"},
        {"a similar member outside the window", {similarOutsideItsWindow}, "invalid:nearSettings"},
        {"a receipt one token short", {shortReceipt}, "invalid:decisionBinding"},
        {"the last group's member before a repeat", {repeatSecond, zeroBytes(lastExact + 1)}, "invalid:member"},
        {"a repeat before a disagreeing slot", {disagreeingSlot, repeatSecond}, "invalid:groupKey"},
        {"a disagreeing slot before the receipt", {shortReceipt, disagreeingSlot}, "invalid:resourceSlot"},
    };
    for (const Case& c : cases) {
        SavedReviewResult result = paddedLibraryResult(kExtra);
        // The receipt is made before the changes, with one token for each of the 12,003 groups. It
        // needs the whole-library scope, both to fit the review and because other scopes stop at
        // 1000 tokens.
        result.decisionBinding = validReceipt(ReviewScope::photosLibrary, result.groups.size());
        // The changes run in the order listed, which matters where one of them inserts a group and
        // a later one uses an index past it.
        for (const auto& change : c.changes) change(result);
        EXPECT_EQ(refusal(result, ReviewScope::photosLibrary), c.expected) << c.name;
    }
}
