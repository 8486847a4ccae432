// The bounded run's progress summary and counts-only result: their exact keys and values, the decision
// verdict over the exact groups, the absence of identifiers, and the result file's atomic replacement.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Lumasift_Direct/Bounded/BoundedSummaries.h"
#include "tests/bounded/BoundedTestSupport.h"
#include "tests/support/TempFolder.h"

namespace lumasift {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// An object's keys are unique, so the size of this set is its number of top-level entries; the
// keys of nested maps are not counted.
std::set<std::string> keysOf(const json::Json& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.insert(key);
    return keys;
}

// Only the asset alias and the byte count vary: position 3 gives "TEST-003", while the resource
// ID, cache path and digest are the same for each resource. These fixed strings are what the
// result file test later searches for, so a change here has to be made in its forbidden list too.
PhotoResourceSnapshot aliased(int position, std::int64_t bytes) {
    PhotoResourceSnapshot resource;
    resource.assetID = "TEST-00" + std::to_string(position);
    resource.resourceID = "ASSET-LOCAL-ID/L0/001";
    resource.cachePath = "5F0C9E2A-original.jpg";
    resource.sha256 = testing::kOriginalDigest;
    resource.byteCount = bytes;
    return resource;
}

// Five positions: a video, a deleted asset, two originals read, one over the byte cap.
BoundedRunState midRunState() {
    // The numbers have to agree with each other: 2 resources read plus 3 skipped make the 5
    // visited, and 2 of the 7 selected are still to come.
    BoundedRunState state;
    state.selectionCount = 7;
    state.assetsVisited = 5;
    state.resources = {aliased(3, 1000), aliased(4, 24)};
    // The sum of the two resources above, 1000 + 24, set by hand because nothing here adds it up.
    state.verifiedBytes = 1024;
    state.skipped = {{"unsupported_media", 1}, {"asset_unavailable", 1}, {"resource_budget", 1}};
    // Favorites overlap the media types, so these counts are not meant to add up to the assets
    // visited.
    state.observedSelectedTypes = {{"images", 3}, {"videos", 1}, {"favorites", 2}};
    // Known and unknown counts complement each other over the two resources read: captureDate is
    // known for one and unknown for the other, while favorite is known for both.
    state.metadataKnownCounts = {{"favorite", 2}, {"edited", 2}, {"captureDate", 1}};
    state.metadataUnknownCounts = {{"title", 2}, {"keywords", 2}, {"captureDate", 1}};
    return state;
}

// Sets just the digest, scope and decision; the group's other fields keep their defaults.
PreviewGroup exactGroup(std::string digest, PreviewDecision decision) {
    PreviewGroup group;
    group.sha256 = std::move(digest);
    group.matchScope = std::string(kExactMatchScope);
    group.decision = std::move(decision);
    return group;
}

TEST(BoundedSummaries, TheProgressSummaryHoldsItsNineCountsAndNothingElse) {
    const json::Json summary = BoundedSummaries::progressSummary(midRunState());
    // Comparing whole objects makes an added key fail as surely as a missing or changed one.
    const json::Json expected = json::parse(R"({
        "completed": false, "lockedSelectionCount": 7, "assetsVisited": 5, "localOriginalsRead": 2,
        "verifiedOriginalBytes": 1024, "observedSelectedTypes": {"images": 3, "videos": 1, "favorites": 2},
        "skipped": {"unsupported_media": 1, "asset_unavailable": 1, "resource_budget": 1},
        "networkDownloadsAllowed": false, "photosMutationPerformed": false})");
    EXPECT_EQ(summary, expected);
}

TEST(BoundedSummaries, TheCountsOnlyResultHoldsItsTwentyThreeEntries) {
    PreviewReport report;
    report.resourceCount = 2;
    report.exactResourceGroups = {exactGroup(std::string(64, 'a'), {"unknown", false, "keep_both"})};
    // Default groups are enough here, since the expected result shows nothing of them but their
    // count, 3.
    report.similarGroups = std::vector<PreviewGroup>(3);
    report.nearSkipped = CountMap{{"capture_time_unknown", 1}};

    const json::Json result =
        BoundedSummaries::countsOnlyResult(midRunState(), report, ControlledCopyGuard::kPassed, "limited");
    // The J delimiter is needed because the text itself contains a parenthesis followed by a
    // quote, after "disabled", which would end a plain raw string early. Note that "completed" is
    // true although 5 of 7 assets were visited: the counts-only result does not derive it from
    // those counts.
    const json::Json expected = json::parse(R"J({
        "assetsVisited": 5, "completed": true,
        "controlledCopyGuardCheck": "passed derived-cache fixture; not evidence of actual duplicate assets",
        "exactResourceGroups": 1, "imagesUploaded": false, "localOriginalsRead": 2, "lockedSelectionCount": 7,
        "metadataKnownCounts": {"favorite": 2, "edited": 2, "captureDate": 1},
        "metadataUnknownCounts": {"title": 2, "keywords": 2, "captureDate": 1},
        "nearSkipped": {"capture_time_unknown": 1}, "networkDownloadsAllowed": false,
        "observedSelectedTypes": {"images": 3, "videos": 1, "favorites": 2},
        "permissionAuthorization": "limited", "photosMutationPerformed": false,
        "realGroupDecisionCount": 1, "realGroupDecisionsKeepBoth": true,
        "resultIdentifiers": "selection-slot aliases only", "selectionLimit": 100,
        "selectionLockedForRerun": true, "similarCandidateGroups": 3,
        "skipped": {"unsupported_media": 1, "asset_unavailable": 1, "resource_budget": 1},
        "untested": ["nonlocal download (disabled)", "RAW/Live/edited full companion preservation",
                     "Photos mutation/export/recovery", "ARM macOS12", "asset types absent from observed counts"],
        "verifiedOriginalBytes": 1024})J");
    EXPECT_EQ(result, expected);
    EXPECT_EQ(keysOf(result).size(), 23u);
}

TEST(BoundedSummaries, AnEmptySelectionGivesZerosEmptyMapsAndAnUnexercisedGuard) {
    const json::Json result = BoundedSummaries::countsOnlyResult(BoundedRunState{}, PreviewReport{},
                                                                 ControlledCopyGuard::kNotExercised, "authorized");
    // Looking a key up with at() throws when it is absent, so a zero count must be written out,
    // not left off.
    for (const char* key : {"lockedSelectionCount", "assetsVisited", "localOriginalsRead", "verifiedOriginalBytes",
                            "exactResourceGroups", "realGroupDecisionCount", "similarCandidateGroups"}) {
        EXPECT_EQ(result.at(key), 0) << key;
    }
    // An empty map must appear as {}, neither null nor missing.
    for (const char* key :
         {"skipped", "observedSelectedTypes", "metadataKnownCounts", "metadataUnknownCounts", "nearSkipped"}) {
        EXPECT_EQ(result.at(key), json::Json::object()) << key;
    }
    EXPECT_EQ(result.at("controlledCopyGuardCheck"), "not exercised; no local resource");
    // With no exact groups there is none that breaks the rule, so the verdict is true.
    EXPECT_EQ(result.at("realGroupDecisionsKeepBoth"), true);
}

TEST(BoundedSummaries, KeepBothHoldsOnlyWhenEveryExactGroupIsCautious) {
    const PreviewDecision cautious{"unknown", false, "keep_both"};
    struct Case {
        std::vector<PreviewDecision> decisions;
        bool keepBoth;
    };
    // Each false case alters one field of the cautious decision: the first string, the last
    // string, then the flag. The odd group comes second, first and second again, so a check that
    // looked at just the first or just the last group would fail.
    const std::vector<Case> cases{
        {{}, true},
        {{cautious, cautious}, true},
        {{cautious, {"low", false, "keep_both"}}, false},
        {{{"unknown", false, "review"}, cautious}, false},
        {{cautious, {"unknown", true, "keep_both"}}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        PreviewReport report;
        for (std::size_t g = 0; g < cases[i].decisions.size(); ++g) {
            // Gives each group its own digest, 64 times 'a' for the first and 64 times 'b' for the
            // second.
            report.exactResourceGroups.push_back(
                exactGroup(std::string(64, static_cast<char>('a' + g)), cases[i].decisions[g]));
        }
        EXPECT_EQ(BoundedSummaries::realGroupDecisionsKeepBoth(report), cases[i].keepBoth) << "case " << i;
        const json::Json result = BoundedSummaries::countsOnlyResult(BoundedRunState{}, report, "", "authorized");
        // The two counts are compared with each other, so this holds for the case without groups
        // as well as for those with two.
        EXPECT_EQ(result.at("realGroupDecisionCount"), result.at("exactResourceGroups")) << "case " << i;
    }
}

TEST(BoundedSummaries, TheResultFileIsSortedAndHoldsNoIdentifierAliasPathOrDigest) {
    TempFolder folder;
    const json::Json result =
        BoundedSummaries::countsOnlyResult(midRunState(), PreviewReport{}, ControlledCopyGuard::kPassed, "authorized");
    BoundedSummaries::writeCountsOnlyResult(folder.path(), result);

    const std::string text = testing::readText(folder / "counts-only-result.json");
    EXPECT_EQ(json::parse(text), result);
    // The state passed in carries two resources holding these strings, so copying any of those
    // fields into the result would show up here.
    for (const char* forbidden : {"TEST-", "ASSET-LOCAL-ID", "5F0C9E2A", ".jpg", testing::kOriginalDigest}) {
        EXPECT_EQ(text.find(forbidden), std::string::npos) << forbidden;
    }
    // Sorted keys at every level and one entry a line.
    EXPECT_LT(text.find("\"assetsVisited\""), text.find("\"completed\""));
    // These keys sit inside the metadata maps, which shows that sorting reaches below the top
    // level.
    EXPECT_LT(text.find("\"captureDate\""), text.find("\"edited\""));
    EXPECT_LT(text.find("\"skipped\""), text.find("\"untested\""));
    // No comma follows the number, so this is the last entry, indented by two spaces.
    EXPECT_NE(text.find("\n  \"verifiedOriginalBytes\": 1024\n"), std::string::npos);
}

TEST(BoundedSummaries, ANewResultReplacesTheFileAndOneThatCannotBeWrittenLeavesItAsItWas) {
    TempFolder folder;
    const fs::path file = folder / "counts-only-result.json";
    testing::writeText(file, "{\"earlier\": true}\n");

    BoundedRunState unwritable = midRunState();
    unwritable.metadataKnownCounts["\xff"] = 1;  // no UTF-8: the serializer refuses it
    // Building the object must succeed even with the bad key; the failure is expected only when it
    // is written out.
    const json::Json bad = BoundedSummaries::countsOnlyResult(unwritable, PreviewReport{}, "", "authorized");
    EXPECT_ANY_THROW(BoundedSummaries::writeCountsOnlyResult(folder.path(), bad));
    // The earlier text must survive unchanged, so a failed write may neither truncate nor remove
    // the file.
    EXPECT_EQ(testing::readText(file), "{\"earlier\": true}\n");

    const json::Json good = BoundedSummaries::countsOnlyResult(midRunState(), PreviewReport{}, "", "authorized");
    BoundedSummaries::writeCountsOnlyResult(folder.path(), good);
    EXPECT_EQ(json::parse(testing::readText(file)), good);
    // Listing the folder after one failed and one successful write proves that neither left a
    // temporary file beside the result.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(folder.path()), fs::directory_iterator()),
              std::vector<fs::path>{file});
}

}  // namespace
}  // namespace lumasift
