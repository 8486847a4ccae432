/*
 * Checks how a saved review is turned back into a preview report whose assets, resources and
 * groups carry placeholders such as SAVED-SLOT-001. There are two routes: the call that takes a
 * time builds the report with its members, and the overload that takes a shared pointer holds
 * groups without members and makes them when asked. The tests fix the numbering and rounding, then
 * require both routes to give equal reports and to refuse the same faulty review. They also fix
 * which notice a report gets when several could apply. Each test alters its own copy of a fixture
 * review, so none depends on another.
 */
#include <gtest/gtest.h>

#include "SavedReviewFixture.h"
#include "StoreCore/SavedReview/SavedReviewResult.h"
#include "tests/support/FailureOf.h"

using namespace lumasift;
using namespace lumasift::testing;

TEST(HistoricalReport, GroupsAreNumberedInSavedOrderWithPlaceholdersOnly) {
    SavedReviewResult saved = smallResult();
    // A zero-based index into the saved groups, while placeholder numbers start at 1: index 2
    // becomes SAVED-GROUP-3. Numbers run on across both lists, so that group is third although it
    // is the first Similar Moment group.
    saved.selectedGroup = 2;
    const PreviewReport report = saved.historicalReport(kNow);
    // A wrong size has to end the test here, because the lines below index into the lists.
    ASSERT_EQ(report.exactResourceGroups.size(), 2u);
    ASSERT_EQ(report.similarGroups->size(), 1u);
    EXPECT_EQ(report.exactResourceGroups[0].sha256, "SAVED-GROUP-1");
    EXPECT_EQ(report.exactResourceGroups[1].sha256, "SAVED-GROUP-2");
    EXPECT_EQ((*report.similarGroups)[0].sha256, "SAVED-GROUP-3");
    EXPECT_EQ(saved.historicalSelectedGroupID(), "SAVED-GROUP-3");
    EXPECT_EQ(report.nearSettings, (NearSettings{180, 10}));
    EXPECT_EQ(report.exactResourceGroups[0].matchScope, kExactMatchScope);
    EXPECT_EQ(report.exactResourceGroups[0].decision, (PreviewDecision{"unknown", false, "keep_both"}));

    const PreviewMember& first = report.exactResourceGroups[0].members[0];
    EXPECT_EQ(first.assetID, "SAVED-SLOT-001");
    EXPECT_EQ(first.resourceID, "saved-resource-1");
    EXPECT_EQ(first.cachePath, "no-live-resource-1");
    // The vectors compare element by element, so the order counts: the marker
    // saved_result_not_revalidated comes after the other names.
    EXPECT_EQ(first.missingMetadata, (std::vector<std::string>{"albums", "title", "saved_result_not_revalidated"}));
    EXPECT_FALSE(first.resourceSHA256);
    // The same asset keeps one placeholder across groups.
    EXPECT_EQ(report.exactResourceGroups[0].members[1].assetID, (*report.similarGroups)[0].members[0].assetID);
    const PreviewMember& similar = (*report.similarGroups)[0].members[1];
    // A Similar Moment member has this field filled, with 64 zeros, where the Exact Copy member
    // above leaves it unset.
    EXPECT_EQ(similar.resourceSHA256, std::string(64, '0'));
    EXPECT_EQ(similar.distance, 4);
    EXPECT_EQ(similar.similarity, 93.8);  // 93.75 rounded half away from zero
}

// Slot numbers are padded to at least three digits and never cut: 7 gives 007, 1234 stays 1234.
// The similarity values fit 100 * (1 - distance / 64) rounded to one decimal, so distance 10 gives
// 84.375 and then 84.4, and the ends 0 and 64 give 100 and 0. The flag passed to historicalMember
// selects the Similar Moment form.
TEST(HistoricalReport, MemberPlaceholdersAndSimilarity) {
    EXPECT_EQ(savedMember(7, 1, 1).historicalMember(false).assetID, "SAVED-SLOT-007");
    EXPECT_EQ(savedMember(1234, 1, 1).historicalMember(false).assetID, "SAVED-SLOT-1234");
    EXPECT_EQ(savedMember(1, 1, 1, {}, 10).historicalMember(true).similarity, 84.4);
    EXPECT_EQ(savedMember(1, 1, 1, {}, 0).historicalMember(true).similarity, 100.0);
    EXPECT_EQ(savedMember(1, 1, 1, {}, 64).historicalMember(true).similarity, 0.0);
    // No distance is passed to savedMember here, and the Similar Moment form still reports 0
    // rather than leaving it unset.
    EXPECT_EQ(savedMember(1, 1, 1).historicalMember(true).distance, 0);
    EXPECT_EQ(savedMember(1, 1, 1).historicalMember(false).missingMetadata,
              std::vector<std::string>{"saved_result_not_revalidated"});
}

// An empty review still converts with ok set. Its similar list is present but empty, which is
// different from an absent one, so the optional is asserted before it is dereferenced.
TEST(HistoricalReport, AnEmptyReviewGivesTwoEmptyListsAndNoSelection) {
    SavedReviewResult saved;
    saved.completedAt = kNow;
    const PreviewReport report = saved.historicalReport(kNow);
    EXPECT_TRUE(report.ok);
    EXPECT_TRUE(report.exactResourceGroups.empty());
    ASSERT_TRUE(report.similarGroups);
    EXPECT_TRUE(report.similarGroups->empty());
    EXPECT_FALSE(report.nearSettings);
    EXPECT_EQ(saved.historicalSelectedGroupID(), std::nullopt);
}

TEST(HistoricalReport, AReviewThatFailsValidationIsNotConverted) {
    SavedReviewResult saved = smallResult();
    // A completion time 301 past the time of conversion is refused: the caller gets
    // SavedReviewError::invalid and no report.
    saved.completedAt = kNow + 301;
    EXPECT_EQ(failureOf<SavedReviewError>([&] { saved.historicalReport(kNow); }), SavedReviewError::invalid);
}

TEST(HistoricalReport, SnapshotNoticeFirstRuleWins) {
    const PreviewReport restored = smallResult().historicalReport(kNow);
    PreviewReport empty;
    PreviewReport plain;
    // The resource count is the one field in which plain differs from empty, and it keeps plain
    // from getting the empty-selection notice.
    plain.resourceCount = 3;
    struct Case {
        const char* name;
        ScanCoverage coverage;
        const PreviewReport* report;
        const char* notice;
    };
    // Both skips and unknown metadata are set, and the case pairs them with the restored report,
    // which has near skips as well. Several notices could apply, so the case shows that skipped
    // assets come first.
    ScanCoverage skipped;
    skipped.skipped = {{"asset_changed", 3}};
    skipped.unknownMetadata = {{"title", 1}};
    ScanCoverage unknown;
    unknown.unknownMetadata = {{"title", 1}};
    ScanCoverage favorites;
    favorites.observedTypes = {{"favorites", 2}, {"videos", 1}};
    ScanCoverage edited;
    edited.observedTypes = {{"edited", 1}};
    // Two cases keep a pointer into this string, so it has to outlive the table.
    const std::string preview = "Original-resource preview · Metadata or companion resources unverified";
    const std::vector<Case> cases = {
        {"skipped", skipped, &restored, "Incomplete original-resource preview · 3 selected assets skipped"},
        {"empty beats unknown", unknown, &empty, "Empty visible selection · Complete-library coverage unverified"},
        {"near skipped", favorites, &restored,
         "Similar Moment checks incomplete · Some checked originals could not be compared"},
        {"favorites and videos change nothing", favorites, &plain,
         "Original-resource snapshot · Complete Photos asset duplication unverified"},
        {"edited", edited, &plain, preview.c_str()},
        {"unknown metadata", unknown, &plain, preview.c_str()},
    };
    for (const auto& c : cases) EXPECT_EQ(c.coverage.snapshotNotice(*c.report), c.notice) << c.name;

    // A restored review with groups carries the marker on every member, so never gets the last notice.
    PreviewReport restoredWithoutSkips = restored;
    // Clearing the near skips takes away the notice that outranks the next one. Favorites and
    // videos alone change nothing, as the plain case shows, so the preview notice here must come
    // from the restored members.
    restoredWithoutSkips.nearSkipped.reset();
    EXPECT_EQ(favorites.snapshotNotice(restoredWithoutSkips), preview);
}

namespace {

// The report whose members are made when asked, over a copy of saved.
PreviewReport onDemand(const SavedReviewResult& saved) {
    // Shared ownership lets the report make members after the argument is gone, which matters for
    // calls such as onDemand(smallResult()) that pass a temporary.
    return SavedReviewResult::historicalReport(std::make_shared<const SavedReviewResult>(saved));
}

}  // namespace

// Runs both routes over reviews with different group orders and mixes, the empty one included, and
// compares them as a whole and through each way of reading a group.
TEST(HistoricalReport, MembersMadeOnDemandEqualTheOnesMadeWhole) {
    SavedReviewResult similarFirst = smallResult();
    std::swap(similarFirst.groups[0], similarFirst.groups[2]);  // a Similar Moment group saved first
    SavedReviewResult exactOnly = smallResult();
    // Drops the closing Similar Moment group, leaving the two Exact Copy groups; the erase below
    // does the opposite and keeps only the last group.
    exactOnly.groups.pop_back();
    SavedReviewResult similarOnly = smallResult();
    similarOnly.groups.erase(similarOnly.groups.begin(), similarOnly.groups.begin() + 2);
    SavedReviewResult empty;
    empty.completedAt = kNow;
    struct Case {
        const char* name;
        SavedReviewResult saved;
    };
    const Case cases[] = {{"exact then similar", smallResult()},
                          {"similar saved first", similarFirst},
                          {"exact only", exactOnly},
                          {"similar only", similarOnly},
                          {"empty", empty}};
    for (const Case& c : cases) {
        const PreviewReport whole = c.saved.historicalReport(kNow);
        const PreviewReport made = onDemand(c.saved);
        // The two reports store their groups differently, yet must compare equal. The check at the
        // end of the loop body shows that the stored groups still have no members even after each
        // one was asked for.
        EXPECT_EQ(made, whole) << c.name;
        EXPECT_EQ(made.allGroups(), whole.allGroups()) << c.name;
        ASSERT_EQ(made.groupCount(), whole.groupCount()) << c.name;
        for (std::size_t i = 0; i < made.groupCount(); ++i) {
            EXPECT_EQ(made.groupAt(i), whole.groupAt(i)) << c.name << " " << i;
            // Compares addresses, not values: asking twice for one index must return the same
            // group object, so a reference a caller took is not replaced by a second copy.
            EXPECT_EQ(&made.groupAt(i), &made.groupAt(i)) << c.name << " " << i;
            // The range is half open, so i to i + 1 yields exactly one group.
            EXPECT_EQ(made.groups(static_cast<std::int64_t>(i), static_cast<std::int64_t>(i) + 1),
                      std::vector<PreviewGroup>{whole.groupAt(i)})
                << c.name << " " << i;
            EXPECT_EQ(made.groupID(i), whole.groupAt(i).sha256) << c.name << " " << i;
        }
        // Held without members: they are made only when asked.
        for (const PreviewGroup& group : made.exactResourceGroups) EXPECT_TRUE(group.members.empty()) << c.name;
    }

    // Exact Copy groups come first whatever the saved order, each keeping its saved number.
    const PreviewReport made = onDemand(similarFirst);
    // After the swap the saved order is Similar Moment, second Exact Copy, first Exact Copy,
    // numbered 1, 2, 3. Putting Exact Copy groups first gives the report order 2, 3, 1.
    EXPECT_EQ(made.groupAt(0).sha256, "SAVED-GROUP-2");
    EXPECT_EQ(made.groupAt(0).members[2].resourceID, "saved-resource-5");
    EXPECT_EQ(made.groupAt(2).sha256, "SAVED-GROUP-1");
    EXPECT_EQ(made.groupAt(2).members[1].distance, 4);

    ScanCoverage favorites;
    favorites.observedTypes = {{"favorites", 2}};
    // Repeats the notice check on a report that stores no members: the marker must count even
    // though the stored groups have none to look through.
    PreviewReport withoutSkips = onDemand(smallResult());
    withoutSkips.nearSkipped.reset();
    EXPECT_EQ(favorites.snapshotNotice(withoutSkips),
              "Original-resource preview · Metadata or companion resources unverified");
}

TEST(HistoricalReport, AReportThatBreaksARuleOfItsOwnIsRefusedEitherWay) {
    // Two assets over three members passes the saved review's check, but not a Similar Moment group's.
    SavedReviewResult repeatedAsset = smallResult();
    // One member leaves the second group and another joins the third, so the total number of
    // members stays the same.
    repeatedAsset.groups[1].members.pop_back();
    repeatedAsset.groups[2].members.push_back(savedMember(5, 5, 150, {}, 2));
    // Shows that the saved review itself is valid, so the engineRejected below comes from the
    // report's own rule. The on-demand route must refuse when the report is made, before any
    // member is asked for.
    ASSERT_NO_THROW(repeatedAsset.validate(ReviewScope::synthetic, kNow));
    EXPECT_EQ(failureOf<ReviewFailure>([&] { repeatedAsset.historicalReport(kNow); }), ReviewFailure::engineRejected);
    EXPECT_EQ(failureOf<ReviewFailure>([&] { onDemand(repeatedAsset); }), ReviewFailure::engineRejected);
}

// A whole library's headers are made, and its report checked, in slices side by side; the numbering is the
// same. Among 12,000 extra groups every third (g = 0, 3, 6, ...) is a Similar Moment group, so with the two
// first groups and the closing Similar Moment group, the k-th extra Exact Copy group is g = k + k / 2 + 1,
// saved at g + 2 and numbered g + 3, and the j-th Similar Moment group is g = 3j, numbered 3j + 3.
TEST(HistoricalReport, AWholeLibraryIsNumberedInSavedOrderAndRefusedForAFaultAtItsFarEnd) {
    constexpr std::int64_t kExtra = 12'000;
    SavedReviewResult saved = paddedLibraryResult(kExtra);
    // Visits g = 0, 3, ... 11,997, which is 4,000 groups. The two first groups stand before the
    // extras, hence the index g + 2.
    for (std::int64_t g = 0; g < kExtra; g += 3) {
        SavedReviewGroup& group = saved.groups[static_cast<std::size_t>(g + 2)];
        group.matchScope = std::string(kSimilarMatchScope);
        group.nearSettings = NearSettings{180, 10};
        group.members[0].distance = 0;
        group.members[1].distance = 3;
    }
    // Adding 2 before dividing by 3 rounds up, to count the multiples of 3 from 0: 12,002 / 3
    // gives 4,000 and leaves 8,000 Exact Copy extras. With the fixture's own groups the lists hold
    // 8,002 and 4,001.
    const std::int64_t exactExtras = kExtra - (kExtra + 2) / 3;
    const PreviewReport report = onDemand(saved);
    ASSERT_EQ(report.exactResourceGroups.size(), static_cast<std::size_t>(2 + exactExtras));
    ASSERT_EQ(report.similarGroups->size(), static_cast<std::size_t>((kExtra + 2) / 3 + 1));
    EXPECT_EQ(report.exactResourceGroups[0].sha256, "SAVED-GROUP-1");
    EXPECT_EQ(report.exactResourceGroups[1].sha256, "SAVED-GROUP-2");
    // Integer division skips each third group: k = 0, 1, 2 are g = 1, 2, 4, numbered 4, 5, 7, and
    // the last, k = 7,999, is g = 11,999, numbered 12,002. ASSERT stops at the first wrong number
    // instead of reporting thousands.
    for (std::int64_t k = 0; k < exactExtras; ++k) {
        const PreviewGroup& group = report.exactResourceGroups[static_cast<std::size_t>(k + 2)];
        ASSERT_EQ(group.sha256, "SAVED-GROUP-" + std::to_string(k + k / 2 + 4)) << k;
        ASSERT_EQ(group.matchScope, kExactMatchScope) << k;
    }
    // Covers the extras only: j = 0 is number 3 and j = 3,999 is number 12,000. The closing group
    // breaks the pattern and is checked after the loop.
    for (std::int64_t j = 0; j < (kExtra + 2) / 3; ++j) {
        const PreviewGroup& group = (*report.similarGroups)[static_cast<std::size_t>(j)];
        ASSERT_EQ(group.sha256, "SAVED-GROUP-" + std::to_string(3 * j + 3)) << j;
        ASSERT_EQ(group.nearSettings, (NearSettings{180, 10})) << j;
    }
    // The closing group is saved last, after 2 + 12,000 others, so its number is 12,003.
    EXPECT_EQ(report.similarGroups->back().sha256, "SAVED-GROUP-" + std::to_string(kExtra + 3));
    // The last extra Exact Copy group (g = 11,999) holds resources 7 + 2g and 8 + 2g.
    const std::size_t lastExact = report.exactResourceGroups.size() - 1;
    // Exact Copy groups come first in groupAt's order, so an index into their list can be used
    // there unchanged.
    EXPECT_EQ(report.groupAt(lastExact).members[1].resourceID, "saved-resource-24006");

    // A member that repeats its group's asset passes the saved review's check but not a Similar Moment
    // group's, here in the last of them made from an extra group (g = 11,997).
    SavedReviewGroup& farSimilar = saved.groups[11'997 + 2];
    // Raised before the member is made, because the next line uses the new count as the member's
    // resource number; the count and the members grow together and the number is a fresh one. Only
    // the asset slot repeats.
    saved.resourceCount += 1;
    farSimilar.members.push_back(savedMember(farSimilar.members[0].assetSlot, saved.resourceCount, 300, {}, 2));
    // Without this check the refusal below could not be laid to the report's rule alone. It uses
    // the photosLibrary scope, where the small review above uses synthetic.
    ASSERT_NO_THROW(saved.validate(ReviewScope::photosLibrary, kNow));
    EXPECT_EQ(failureOf<ReviewFailure>([&] { onDemand(saved); }), ReviewFailure::engineRejected);
}
