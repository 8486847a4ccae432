/*
 * Checks the rules a preview report must meet, its JSON form and the access to its groups. The
 * validation tests build a small report that passes, change one aspect per table row and ask
 * accepted() whether validate() still lets it through. The JSON test encodes a report, decodes it
 * again and then edits the parsed document to separate optional keys from required ones. The last
 * test reads groups across the exact and similar lists as one sequence.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "ReportFixtures.h"
#include "StoreCore/Shared/JsonDecode.h"

namespace lumasift {
namespace {

using namespace lumasift::testing;

// Turns validate() into a yes or no. A ReviewFailure with another code still gives false but also
// records a test failure, and an exception of another type escapes, so a rejected row cannot pass
// for an unrelated reason.
bool accepted(const PreviewReport& report) {
    try {
        report.validate();
        return true;
    } catch (const Failure<ReviewFailure>& failure) {
        EXPECT_EQ(failure.code(), ReviewFailure::engineRejected);
        return false;
    }
}

// The valid starting point: 6 resources, and one exact and one similar group of two members each.
// Member s2 sits at distance 10, the largest that passes, so going to 11 is enough to cross the
// bound.
PreviewReport base() {
    return report(6, {exactGroup(hexOf("A"), {exactMember("a1"), exactMember("a2")})},
                  std::vector<PreviewGroup>{similarGroup("S", {similarMember("s1", 0), similarMember("s2", 10)})});
}

// One row of the rule table. Neighbouring rows often share a rule and differ in passes, which pins
// the limit from both sides.
struct Case {
    const char* name;
    std::function<void(PreviewReport&)> change;
    bool passes;
};

TEST(PreviewReportValidation, AcceptsAndRejectsByRule) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // For the similarity rows, s2 at distance 10 centres on 100 × (64 - 10) / 64 = 84.375. The
    // values 84.3241 and 84.4259 are 0.0509 away and pass, while 84.32 and 84.43 are 0.055 away
    // and fail, so the tolerance lies between those two gaps.
    const Case cases[] = {
        {"valid", [](PreviewReport&) {}, true},
        {"schema 2", [](PreviewReport& r) { r.schemaVersion = 2; }, false},
        {"not ok", [](PreviewReport& r) { r.ok = false; }, false},
        {"assets equal resources", [](PreviewReport& r) { r.assetCount = 6; }, true},
        {"assets above resources", [](PreviewReport& r) { r.assetCount = 7; }, false},
        {"negative resources",
         [](PreviewReport& r) {
             // Both counts go to -1 so that assets do not exceed resources. That leaves the
             // negative value itself as the reason for the refusal.
             r.resourceCount = -1;
             r.assetCount = -1;
         },
         false},
        {"mutation flag", [](PreviewReport& r) { r.photosMutationPerformed = true; }, false},
        {"store flag", [](PreviewReport& r) { r.storeKitInvoked = true; }, false},
        {"network flag", [](PreviewReport& r) { r.networkRequests = true; }, false},
        {"exact and similar share an id", [](PreviewReport& r) { (*r.similarGroups)[0].sha256 = hexOf("A"); }, false},
        {"two exact groups share an id",
         [](PreviewReport& r) {
             // The new group has other members, so the shared id is the sole clash, this time
             // within the exact list rather than between the two lists.
             r.exactResourceGroups.push_back(exactGroup(hexOf("A"), {exactMember("b1"), exactMember("b2")}));
         },
         false},
        {"an id repeated after another group",
         [](PreviewReport& r) {
             // The ids now run A, B, A. A check that compares a group just with its neighbour
             // would miss the repeat, so ids have to be remembered over both lists.
             r.exactResourceGroups.push_back(exactGroup(hexOf("B"), {exactMember("b1"), exactMember("b2")}));
             (*r.similarGroups)[0].sha256 = hexOf("A");
         },
         false},
        {"exact group of one asset", [](PreviewReport& r) { r.exactResourceGroups[0].members[1].assetID = "a1"; }, false},
        {"exact group of three, two sharing an asset",
         [](PreviewReport& r) {
             // The members are now a1, a2 and a1 again with a different resource id. Two distinct
             // assets remain, which is enough for an exact group; the same arrangement is refused
             // in a similar group.
             auto extra = exactMember("a1");
             extra.resourceID = "r-a1-second";
             r.exactResourceGroups[0].members.push_back(extra);
         },
         true},
        {"exact member of zero bytes", [](PreviewReport& r) { r.exactResourceGroups[0].members[0].byteCount = 0; }, false},
        {"exact group wrong scope", [](PreviewReport& r) { r.exactResourceGroups[0].matchScope = "other"; }, false},
        {"exact group auto queue", [](PreviewReport& r) { r.exactResourceGroups[0].decision.can_auto_queue = true; },
         false},
        {"verified duplicates", [](PreviewReport& r) { r.exactResourceGroups[0].assetDuplicatesVerified = true; }, false},
        {"quality NaN in exact group", [nan](PreviewReport& r) { r.exactResourceGroups[0].members[0].qualityScore = nan; },
         false},
        {"similarity infinite in exact group",
         [inf](PreviewReport& r) { r.exactResourceGroups[0].members[0].similarity = inf; }, false},
        {"missing metadata with other risk",
         [](PreviewReport& r) { r.exactResourceGroups[0].members[0].missingMetadata = {"title"}; }, false},
        {"missing metadata with unknown and keep_both",
         [](PreviewReport& r) {
             // A member with missing metadata ties the decision of its whole group: the risk must
             // be unknown and the action keep_both. The rows around this one break one half of
             // that pair at a time.
             r.exactResourceGroups[0].members[0].missingMetadata = {"title"};
             r.exactResourceGroups[0].decision = {"unknown", false, "keep_both"};
         },
         true},
        {"missing metadata with unknown and other action",
         [](PreviewReport& r) {
             // The risk is right but the action is not, which shows that unknown alone does not
             // satisfy the rule.
             r.exactResourceGroups[0].members[0].missingMetadata = {"title"};
             r.exactResourceGroups[0].decision = {"unknown", false, "delete"};
         },
         false},
        {"near skipped zero",
         [](PreviewReport& r) {
             // A reason may be listed with a count of zero. The count can run from 0 up to the
             // resource count, and both ends are accepted.
             r.nearSkipped = {{{"capture_time_unknown", 0}}};
         },
         true},
        {"near skipped equal to resources",
         [](PreviewReport& r) {
             r.nearSkipped = {{{"image_decode_or_pixel_budget", 6}}};
         },
         true},
        {"near skipped above resources",
         [](PreviewReport& r) {
             // One more than the 6 resources of the base report. More items cannot have been
             // skipped than exist.
             r.nearSkipped = {{{"capture_time_unknown", 7}}};
         },
         false},
        {"near skipped other key",
         [](PreviewReport& r) {
             // The count of 1 would be in range, so the key alone is refused: reasons come from a
             // fixed set, of which two appear in this table.
             r.nearSkipped = {{{"other", 1}}};
         },
         false},
        {"near skipped negative",
         [](PreviewReport& r) {
             r.nearSkipped = {{{"capture_time_unknown", -1}}};
         },
         false},
        {"settings out of bounds without similar groups",
         [](PreviewReport& r) {
             // Window 0 and threshold 65 are both refused when similar groups exist. With an empty
             // list the settings are not checked, so a report without similar groups may carry
             // values that are out of bounds.
             r.similarGroups = std::vector<PreviewGroup>{};
             r.nearSettings = NearSettings{0, 65};
         },
         true},
        {"similar without report settings", [](PreviewReport& r) { r.nearSettings.reset(); }, false},
        {"window 0",
         [](PreviewReport& r) {
             r.nearSettings = NearSettings{0, 10};
         },
         false},
        {"window 3601",
         [](PreviewReport& r) {
             // The longest window that passes is 3600, as the row with threshold 64 shows, so this
             // is the first value above it.
             r.nearSettings = NearSettings{3601, 10};
         },
         false},
        {"group settings differ",
         [](PreviewReport& r) {
             (*r.similarGroups)[0].nearSettings = NearSettings{120, 10};
         },
         false},
        {"threshold 64 in both",
         [](PreviewReport& r) {
             // Both upper bounds at once. The report and the group must hold equal settings, so
             // the two are changed together; otherwise the mismatch would be refused whatever the
             // values. Distances 0 and 10 remain under the new threshold.
             r.nearSettings = NearSettings{3600, 64};
             (*r.similarGroups)[0].nearSettings = NearSettings{3600, 64};
         },
         true},
        {"window 1 in both",
         [](PreviewReport& r) {
             // The lowest window that passes; a window of 0 is refused.
             r.nearSettings = NearSettings{1, 10};
             (*r.similarGroups)[0].nearSettings = NearSettings{1, 10};
         },
         true},
        {"threshold 65 in both",
         [](PreviewReport& r) {
             // Changed in both places, so the copies agree and the distances still fit. What
             // remains to refuse is the threshold being above 64.
             r.nearSettings = NearSettings{180, 65};
             (*r.similarGroups)[0].nearSettings = NearSettings{180, 65};
         },
         false},
        {"similar group of one asset", [](PreviewReport& r) { (*r.similarGroups)[0].members[1].assetID = "s1"; }, false},
        {"threshold -1 in both",
         [](PreviewReport& r) {
             r.nearSettings = NearSettings{180, -1};
             (*r.similarGroups)[0].nearSettings = NearSettings{180, -1};
         },
         false},
        {"similar group wrong scope",
         [](PreviewReport& r) { (*r.similarGroups)[0].matchScope = std::string(kExactMatchScope); }, false},
        {"similar group auto queue", [](PreviewReport& r) { (*r.similarGroups)[0].decision.can_auto_queue = true; },
         false},
        {"similar group verified duplicates",
         [](PreviewReport& r) { (*r.similarGroups)[0].assetDuplicatesVerified = true; }, false},
        {"similar group without its settings", [](PreviewReport& r) { (*r.similarGroups)[0].nearSettings.reset(); },
         false},
        {"similar group of one member", [](PreviewReport& r) { (*r.similarGroups)[0].members.pop_back(); }, false},
        {"similar group of three, two sharing an asset",
         [](PreviewReport& r) {
             // Similar groups are stricter than exact ones: no asset may appear twice, even when
             // two distinct assets remain. The copy uses distance 0 and its own resource id, so
             // neither the distance nor a repeated resource is the cause.
             auto extra = similarMember("s1", 0);
             extra.resourceID = "r-s1-second";
             (*r.similarGroups)[0].members.push_back(extra);
         },
         false},
        {"similar member of zero bytes", [](PreviewReport& r) { (*r.similarGroups)[0].members[0].byteCount = 0; }, false},
        // Each distance row carries the similarity of its own distance, so only the distance bound refuses it.
        {"distance 11 with its similarity",
         [](PreviewReport& r) { (*r.similarGroups)[0].members[1] = similarMember("s2", 11); }, false},
        {"distance -1 with its similarity",
         [](PreviewReport& r) { (*r.similarGroups)[0].members[1] = similarMember("s2", -1); }, false},
        {"distance 11 with the similarity of 10", [](PreviewReport& r) { (*r.similarGroups)[0].members[1].distance = 11; },
         false},
        {"similar without similarity", [](PreviewReport& r) { (*r.similarGroups)[0].members[1].similarity.reset(); },
         false},
        {"similarity 84.4259", [](PreviewReport& r) { (*r.similarGroups)[0].members[1].similarity = 84.4259; }, true},
        {"similarity 84.3241", [](PreviewReport& r) { (*r.similarGroups)[0].members[1].similarity = 84.3241; }, true},
        {"similar missing metadata with other risk",
         [](PreviewReport& r) { (*r.similarGroups)[0].members[1].missingMetadata = {"keywords"}; }, false},
        {"similar missing metadata with unknown and keep_both",
         [](PreviewReport& r) {
             (*r.similarGroups)[0].members[1].missingMetadata = {"keywords"};
             (*r.similarGroups)[0].decision = {"unknown", false, "keep_both"};
         },
         true},
        {"similarity 84.425", [](PreviewReport& r) { (*r.similarGroups)[0].members[1].similarity = 84.425; }, true},
        {"similarity 84.43", [](PreviewReport& r) { (*r.similarGroups)[0].members[1].similarity = 84.43; }, false},
        {"similarity 84.32", [](PreviewReport& r) { (*r.similarGroups)[0].members[1].similarity = 84.32; }, false},
        {"similar member without digest",
         [](PreviewReport& r) { (*r.similarGroups)[0].members[0].resourceSHA256.reset(); }, false},
        {"upper-case digest",
         [](PreviewReport& r) {
             // Changes the digest in place through the optional, keeping its 64 characters, so
             // letter case is the one thing left to refuse. The cast to unsigned char matters
             // because std::toupper is undefined for negative values other than EOF.
             auto& digest = *(*r.similarGroups)[0].members[0].resourceSHA256;
             for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         },
         false},
        {"63-digit digest", [](PreviewReport& r) { (*r.similarGroups)[0].members[0].resourceSHA256->pop_back(); }, false},
        {"similar without distance", [](PreviewReport& r) { (*r.similarGroups)[0].members[0].distance.reset(); }, false},
    };
    for (const auto& c : cases) {
        // Starting again from base() keeps changes from adding up, so a verdict belongs to its own
        // row.
        PreviewReport r = base();
        c.change(r);
        EXPECT_EQ(accepted(r), c.passes) << c.name;
    }
}

// A report with no resources is valid. An absent similar list means that no such result was given
// and an empty one that nothing was found, and validation treats both alike.
TEST(PreviewReportValidation, EmptyReportPassesAndAbsentSimilarEqualsEmpty) {
    PreviewReport empty = report(0, {});
    EXPECT_TRUE(accepted(empty));
    empty.similarGroups = std::vector<PreviewGroup>{};
    EXPECT_TRUE(accepted(empty));
}

TEST(PreviewReportJson, DecodesRequiredAndOptionalKeysAndNamesTheBrokenField) {
    PreviewReport original = base();
    // Fills optional fields so that the round trip below proves they survive encoding and
    // decoding.
    original.nearSkipped = {{{"capture_time_unknown", 1}}};
    original.exactResourceGroups[0].members[0].qualityScore = 0.5;
    const std::string text = encodeJson(original);
    EXPECT_EQ(PreviewReport::fromJsonData(text), original);
    // The key is written in snake case, unlike its camel-case neighbours. Renaming it in one
    // direction alone would break the exchange, and a round trip could not show a change made to
    // both.
    EXPECT_NE(text.find("can_auto_queue"), std::string::npos);
    // Unset optional fields are left out of the text instead of being written as null. Decoding
    // accepts either form, as the null distance below shows.
    EXPECT_EQ(text.find("\"similarity\":null"), std::string::npos);

    json::Json extended = json::parse(text);
    // Unknown keys at the top level and inside a member must be ignored, and an explicit null must
    // read as absent. The decoded report therefore equals the original despite three additions.
    extended["engineBuild"] = "x";
    extended["exactResourceGroups"][0]["members"][0]["orientation"] = 6;
    extended["exactResourceGroups"][0]["members"][1]["distance"] = nullptr;
    EXPECT_EQ(previewReportFromJson(extended), original);

    json::Json value = json::parse(text);
    // These two keys are optional. Without them decoding succeeds and the similar list stays unset
    // rather than becoming an empty list.
    value.erase("similarGroups");
    value.erase("nearSettings");
    EXPECT_FALSE(previewReportFromJson(value).similarGroups.has_value());

    json::Json broken = json::parse(text);
    broken["exactResourceGroups"][0]["members"][1]["byteCount"] = "10";
    // Uses try and catch because the message matters too: it must give the full path with both
    // indexes, so that a bad value can be found in a long report.
    try {
        previewReportFromJson(broken);
        FAIL() << "a string byte count decoded";
    } catch (const json::JsonDecodeError& error) {
        EXPECT_NE(std::string(error.what()).find("exactResourceGroups[0].members[1].byteCount"), std::string::npos);
    }
    json::Json missing = json::parse(text);
    // A missing safety flag must be an error. If it defaulted to false, a report that says nothing
    // about network use would look like one that denies it.
    missing.erase("networkRequests");
    EXPECT_THROW(previewReportFromJson(missing), json::JsonDecodeError);
    // Text that is cut off gives the same error type as a wrong field, so callers can handle both
    // in one place.
    EXPECT_THROW(decodePreviewReport("{\"schemaVersion\":1"), json::JsonDecodeError);
}

TEST(PreviewReportGroups, SlicesAcrossBothListsAndKeysMembers) {
    PreviewReport r = base();
    r.exactResourceGroups.push_back(exactGroup(hexOf("B"), {exactMember("b1"), exactMember("b2")}));
    ASSERT_EQ(r.groupCount(), 3u);
    // The range is half-open and counts through the exact list first. With A, B and S in order, 1
    // to 3 gives B and S and so crosses from one list into the other.
    auto slice = r.groups(1, 3);
    ASSERT_EQ(slice.size(), 2u);
    EXPECT_EQ(slice[0].sha256, hexOf("B"));
    EXPECT_EQ(slice[1].sha256, "S");
    // A range that leaves 0 to 3 yields nothing at all rather than the part that exists: -1 to 2
    // does not return A and B, and 0 to 4 does not return all three.
    EXPECT_TRUE(r.groups(-1, 2).empty());
    EXPECT_TRUE(r.groups(0, 4).empty());
    EXPECT_EQ(r.allGroups().size(), 3u);
    PreviewMember member = exactMember("A");
    // Replaces the resource id set by the fixture, so the key can be predicted: asset id, a bar,
    // then resource id. Two resources of one asset thus get different keys.
    member.resourceID = "R";
    EXPECT_EQ(member.id(), "A|R");
}

}  // namespace
}  // namespace lumasift
