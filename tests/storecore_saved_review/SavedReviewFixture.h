/*
 * Builds matched test data: a preview report keyed by asset and resource names, and the saved
 * review it becomes, where slot numbers replace the names. The member builders feed smallReport()
 * and smallResult(), which must be edited together because a test compares the review made from
 * the first with the second. paddedLibraryResult() grows smallResult() by more groups, and
 * validReceipt() gives a receipt whose token count the caller has to match to the number of
 * groups. The functions return fresh values, so a test may change what it gets without affecting
 * another.
 */
#pragma once
// A small report with two Exact Copy groups and one Similar Moment group, and the saved review that it
// must give, written out by hand: slots numbered in order of first occurrence.
#include <string>

#include "StoreCore/Review/PreviewReport.h"
#include "StoreCore/SavedReview/SavedReviewResult.h"
#include "tests/support/Hex64.h"

namespace lumasift::testing {

// 2023-11-14T22:13:20Z.
inline constexpr double kNow = 1'700'000'000.0;

inline PreviewMember exactMember(const std::string& asset, const std::string& resource, std::int64_t bytes,
                                 std::vector<std::string> missing = {}) {
    PreviewMember member;
    member.assetID = asset;
    member.resourceID = resource;
    member.cachePath = "/cache/" + resource;
    member.byteCount = bytes;
    member.missingMetadata = std::move(missing);
    return member;
}

inline PreviewMember similarMember(const std::string& asset, const std::string& resource, std::int64_t bytes,
                                   std::int64_t distance) {
    PreviewMember member = exactMember(asset, resource, bytes);
    member.resourceSHA256 = hex64('c');
    member.distance = distance;
    // The distance is taken as a share of 64: distance 4 gives 100 * (1 - 4/64) = 93.75, and
    // distance 0 gives 100.
    member.similarity = 100.0 * (1.0 - static_cast<double>(distance) / 64.0);
    return member;
}

inline PreviewReport smallReport() {
    PreviewReport report;
    report.resourceCount = 6;
    report.assetCount = 5;
    PreviewGroup e1;
    e1.sha256 = hex64('1');
    e1.matchScope = std::string(kExactMatchScope);
    // The missing names stand as title, albums here and as albums, title in smallResult(), so
    // comparing the two also covers their sorting.
    e1.members = {exactMember("A1", "R1", 100, {"title", "albums"}), exactMember("A2", "R2", 100)};
    e1.decision = {"unknown", false, "keep_both"};
    PreviewGroup e2;
    e2.sha256 = hex64('2');
    e2.matchScope = std::string(kExactMatchScope);
    // A3 appears twice, with R3 and R7, so this group has three resources but two assets. With R1,
    // R2, R4 and R5 that makes the six resources and five assets counted above.
    e2.members = {exactMember("A3", "R3", 200), exactMember("A4", "R4", 200), exactMember("A3", "R7", 200)};
    e2.decision = {"low", false, "review"};
    PreviewGroup s1;
    s1.sha256 = hex64('3');
    s1.matchScope = std::string(kSimilarMatchScope);
    // A2 with R2 is also in the first Exact Copy group. Its size and missing names must stay the
    // same in both places, since validation refuses a resource slot whose members disagree.
    s1.members = {similarMember("A2", "R2", 100, 0), similarMember("A5", "R5", 150, 4)};
    s1.decision = {"low", false, "review"};
    s1.nearSettings = NearSettings{180, 10};
    report.exactResourceGroups = {e1, e2};
    report.similarGroups = std::vector<PreviewGroup>{s1};
    report.nearSettings = NearSettings{180, 10};
    report.nearSkipped = std::map<std::string, std::int64_t>{{"capture_time_unknown", 1}};
    return report;
}

// Every one of count photos visited, all images, nothing unknown.
inline ScanCoverage imagesCoverage(std::int64_t count) {
    ScanCoverage coverage;
    coverage.selectionCount = count;
    coverage.visitedCount = count;
    coverage.observedTypes = {{"images", count}};
    return coverage;
}

inline ScanCoverage smallCoverage() {
    ScanCoverage coverage;
    coverage.selectionCount = 5;
    coverage.visitedCount = 5;
    coverage.observedTypes = {{"images", 5}};
    coverage.unknownMetadata = {{"albums", 1}, {"title", 1}};
    return coverage;
}

inline SavedReviewMember savedMember(std::int64_t asset, std::int64_t resource, std::int64_t bytes,
                                     std::vector<std::string> missing = {},
                                     std::optional<std::int64_t> distance = std::nullopt) {
    return {asset, resource, bytes, std::move(missing), distance};
}

// What smallReport() saves as, completed at kNow - 60 (integral, so it survives the whole-second form).
inline SavedReviewResult smallResult() {
    SavedReviewResult result;
    result.scope = ReviewScope::synthetic;
    result.completedAt = kNow - 60;
    result.coverage = smallCoverage();
    result.resourceCount = 6;
    result.assetCount = 5;
    // Resources R1 to R4 take slots 1 to 4, R7 takes 5 because its group comes before the similar
    // one, and R5 takes 6. A2 with R2 keeps slot 2 when it returns in the last group.
    result.groups = {
        {{savedMember(1, 1, 100, {"albums", "title"}), savedMember(2, 2, 100)}, std::nullopt, std::nullopt},
        {{savedMember(3, 3, 200), savedMember(4, 4, 200), savedMember(3, 5, 200)}, std::nullopt, std::nullopt},
        {{savedMember(2, 2, 100, {}, 0), savedMember(5, 6, 150, {}, 4)},
         std::string(kSimilarMatchScope),
         NearSettings{180, 10}},
    };
    result.nearSkipped = CountMap{{"capture_time_unknown", 1}};
    return result;
}

// smallResult() as a whole-library review with extra Exact Copy groups of two fresh members each placed
// before its Similar Moment group, which stays last.
inline SavedReviewResult paddedLibraryResult(std::int64_t extraGroups) {
    SavedReviewResult result = smallResult();
    result.scope = ReviewScope::photosLibrary;
    const SavedReviewGroup similar = result.groups.back();
    result.groups.pop_back();
    for (std::int64_t g = 0; g < extraGroups; ++g) {
        // New slots start just above the five assets and six resources in use: g = 0 gives assets
        // 6 and 7 with resources 7 and 8, and g = 1 gives assets 8 and 9 with resources 9 and 10.
        result.groups.push_back({{savedMember(6 + 2 * g, 7 + 2 * g, 300), savedMember(7 + 2 * g, 8 + 2 * g, 300)},
                                 std::nullopt,
                                 std::nullopt});
    }
    result.groups.push_back(similar);
    result.assetCount = 5 + 2 * extraGroups;
    result.resourceCount = 6 + 2 * extraGroups;
    // Selected and visited equal the asset count, so no asset has to be explained by a skip
    // reason.
    result.coverage.selectionCount = result.coverage.visitedCount = result.assetCount;
    result.coverage.observedTypes = {{"images", result.assetCount}};
    return result;
}

inline DecisionBindingReceipt validReceipt(ReviewScope scope, std::size_t tokens) {
    DecisionBindingReceipt receipt;
    receipt.scope = scope;
    receipt.snapshotID = "1F0C5A2E-7B7D-4C1E-9F00-3A6B2D9E8C41";
    receipt.ledgerID = "00000000-0000-4000-8000-0000000000AB";
    for (std::size_t i = 0; i < tokens; ++i) {
        char buffer[65];
        // Each token is its index plus one as 64 zero-padded hex digits, so tokens are distinct,
        // as the receipt check demands. The buffer's 65th byte holds the terminating null.
        std::snprintf(buffer, sizeof buffer, "%064zx", i + 1);
        receipt.groupTokens.emplace_back(buffer);
    }
    receipt.proof = hex64('f');
    return receipt;
}

}  // namespace lumasift::testing
