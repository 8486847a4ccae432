/*
 * Checks the bookkeeping of a scan's coverage: which combinations of counts, skip reasons and
 * scope are accepted, and how coverage is derived from a report. The validation test starts from
 * one good coverage and changes it per case, keeping the other numbers consistent where it can so
 * that the rule under test decides the outcome. The second test covers derivation, saturating
 * addition and the JSON round trip.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "ReportFixtures.h"
#include "StoreCore/SavedReview/ScanCoverage.h"

namespace lumasift {
namespace {

// Turns validation into a yes or no. A refusal must carry the code invalid, and an exception of
// another type is not caught, so it fails the test instead of passing as a refusal.
bool valid(const ScanCoverage& coverage, std::int64_t resources, std::int64_t assets, ReviewScope scope) {
    try {
        coverage.validate(resources, assets, scope);
        return true;
    } catch (const Failure<SavedReviewError>& failure) {
        EXPECT_EQ(failure.code(), SavedReviewError::invalid);
        return false;
    }
}

TEST(ScanCoverageCheck, AddsUpOrIsRefused) {
    // 10 selected, 7 read (8 resources), 3 skipped.
    const ScanCoverage good{10, 10, {{"asset_changed", 2}, {"resource_timeout", 1}}, {{"images", 10}}, {{"title", 8}}};
    struct Case {
        const char* name;
        // Receives the case's own copies by reference and edits them in place; parameters a case
        // leaves alone are declared auto.
        std::function<void(ScanCoverage&, std::int64_t& resources, std::int64_t& assets, ReviewScope& scope)> change;
        bool passes;
    };
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const Case cases[] = {
        {"valid", [](auto&, auto&, auto&, auto&) {}, true},
        {"skips one short", [](ScanCoverage& c, auto&, auto&, auto&) { c.skipped["asset_changed"] = 1; }, false},
        {"visited differs", [](ScanCoverage& c, auto&, auto&, auto&) { c.visitedCount = 9; }, false},
        {"unknown skip reason",
         [](ScanCoverage& c, auto&, auto&, auto&) {
             // The count stays at 3, so the sum still fits and only the unknown name can cause the
             // refusal.
             c.skipped = {{"asset_gone", 3}};
         },
         false},
        {"asset_unavailable is a reason",
         [](ScanCoverage& c, auto&, auto&, auto&) {
             c.skipped = {{"asset_unavailable", 3}};
         },
         true},
        {"negative skip",
         [](ScanCoverage& c, auto&, auto&, auto&) {
             // 4 - 1 still adds up to the 3 skips expected, so checking the sum alone would let
             // this through.
             c.skipped = {{"asset_changed", 4}, {"cache_budget", -1}};
         },
         false},
        {"overflowing skips",
         [max](ScanCoverage& c, auto&, auto&, auto&) {
             // Added without care, these two overflow the 64-bit integer, which is undefined
             // behaviour for a signed type.
             c.skipped = {{"asset_changed", max}, {"cache_budget", max}};
         },
         false},
        {"observed kind favorite",
         [](ScanCoverage& c, auto&, auto&, auto&) {
             c.observedTypes = {{"favorite", 1}};
         },
         false},
        {"observed above selection",
         [](ScanCoverage& c, auto&, auto&, auto&) {
             c.observedTypes = {{"images", 11}};
         },
         false},
        {"unknown metadata above resources",
         [](ScanCoverage& c, auto&, auto&, auto&) {
             c.unknownMetadata = {{"title", 9}};
         },
         false},
        {"unknown metadata key",
         [](ScanCoverage& c, auto&, auto&, auto&) {
             // One is well within the 8 resources, leaving the key as the reason for refusal.
             c.unknownMetadata = {{"colour", 1}};
         },
         false},
        {"fewer resources than assets", [](auto&, std::int64_t& r, auto&, auto&) { r = 6; }, false},
        {"more assets than selected",
         [](ScanCoverage& c, auto&, std::int64_t& a, auto&) {
             a = 11;
             c.skipped.clear();
         },
         false},
        {"bounded 101 selected",
         [](ScanCoverage& c, auto&, auto&, ReviewScope& s) {
             s = ReviewScope::boundedPhotos;
             c.selectionCount = c.visitedCount = 101;
             // 94 skips and 7 assets make 101, so the totals agree and the selection size is what
             // the bounded scope refuses.
             c.skipped = {{"asset_changed", 94}};
             c.observedTypes.clear();
         },
         false},
        {"isolated 6 selected",
         [](ScanCoverage& c, std::int64_t& r, std::int64_t& a, ReviewScope& s) {
             s = ReviewScope::isolatedPhotos;
             c.selectionCount = c.visitedCount = 6;
             a = 6;
             r = 8;
             c.skipped.clear();
             // The base coverage observed 10 images, more than the 6 now selected, so that entry
             // has to go for the case to pass.
             c.observedTypes.clear();
         },
         true},
        {"synthetic over 2000 resources",
         [](ScanCoverage& c, std::int64_t& r, auto&, ReviewScope& s) {
             s = ReviewScope::synthetic;
             // The next case uses the same 2001 resources under the library scope and passes,
             // which ties the limit to the scope.
             r = 2001;
             c.unknownMetadata.clear();
         },
         false},
        {"library over 2000 resources",
         [](ScanCoverage& c, std::int64_t& r, auto&, auto&) {
             r = 2001;
             c.unknownMetadata.clear();
         },
         true},
    };
    for (const auto& c : cases) {
        // Every case starts from fresh copies, so no change leaks into the next one.
        ScanCoverage coverage = good;
        std::int64_t resources = 8, assets = 7;
        ReviewScope scope = ReviewScope::photosLibrary;
        c.change(coverage, resources, assets, scope);
        EXPECT_EQ(valid(coverage, resources, assets, scope), c.passes) << c.name;
    }
}

TEST(ScanCoverageCheck, FromReportAndSaturatingSum) {
    PreviewReport report = testing::report(5, {});
    // Making assets differ from resources shows which count feeds which field: the selected and
    // visited counts become 4, the unknown metadata counts 5.
    report.assetCount = 4;
    ScanCoverage coverage = ScanCoverage::fromReport(report);
    EXPECT_EQ(coverage, (ScanCoverage{4, 4, {}, {}, {{"title", 5}, {"keywords", 5}}}));
    EXPECT_TRUE(valid(coverage, 5, 4, ReviewScope::photosLibrary));
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // Clamping happens at each step, in key order: max + 5 stays at max, then -10 gives max - 10.
    // Clamping only the final total would give max - 5.
    EXPECT_EQ(saturatingSum({{"a", max}, {"b", 5}, {"c", -10}}), max - 10);
    EXPECT_EQ(scanCoverageFromJson(json::parse(json::canonical(toJson(coverage)))), coverage);
}

}  // namespace
}  // namespace lumasift
