// The protection review: unknown, unchecked, protected and ignored fields, the keeper and the
// automatic draft, as a table of two-member groups.
#include <functional>

#include <gtest/gtest.h>

#include "StoreCore/Review/ProtectionReview.h"

namespace lumasift {
namespace {

// Every compared field known and equal: no favorite, no edits, no albums, keywords or location.
PhotoSafetyMetadata plain() {
    PhotoSafetyMetadata out;
    // These names decide which fields count as known. Setting a value below without its name here
    // would not be enough.
    out.knownFields = {"favorite", "edited", "raw",         "livePhoto", "albums",
                       "keywords", "title",  "captureDate", "location",  "dimensions"};
    out.favorite = out.edited = out.raw = out.livePhoto = false;
    // An empty list is a known value. Left unset, the field would count as unknown and change the
    // advice.
    out.albums = std::vector<std::string>{};
    out.keywords = std::vector<std::string>{};
    out.title = "";
    out.captureDate = "2024-05-01T10:00:00Z";
    out.width = 4000;
    out.height = 3000;
    return out;
}

// One row of the advice table. Rows fill it by position, so a field added in the middle shifts the
// values after it in every row. The defaults at the end let short rows expect no differences, no
// unknown fields and no draft.
struct Case {
    const char* name;
    // Called after the group and both metadata values have their plain contents, so it needs to
    // state only what differs.
    std::function<void(PreviewGroup&, std::vector<PhotoSafetyMetadata>&)> change;
    // The favorite pair in the table shows how the modes part: with a protected difference and a
    // clear keeper, rules offers a draft and safeExact does not.
    ReviewAutoMode mode = ReviewAutoMode::safeExact;
    bool protectAlbums = true;
    bool preferHigherResolution = true;
    // Whether run() supplies evidence naming both members. The advice must ask for complete asset
    // verification exactly when it does not.
    bool evidence = true;
    // Index into the group's members; empty means that no keeper may be suggested.
    std::optional<int> keeper;
    std::vector<std::string> protectedDifferences = {};
    std::vector<std::string> ignoredDifferences = {};
    std::vector<std::string> unknownFields = {};
    // Unlike an unknown field, an unchecked one still allows a keeper but rules out the draft. The
    // unset title shows both: unknown in a similar group, unchecked in an exact one.
    std::vector<std::string> uncheckedFields = {};
    bool draft = false;
};

// Builds a group of two equal members, applies the case's change and asks for advice through both
// overloads, which must agree. The group is handed back through the reference so that the caller
// can turn the expected keeper index into a member id.
ProtectionReviewAdvice run(const Case& c, PreviewGroup& group) {
    group.sha256 = std::string(64, 'a');
    group.matchScope = std::string(kExactMatchScope);
    // The caller may pass a group that was used before; leftover members would shift the indexes.
    group.members.clear();
    for (const char* id : {"a", "b"}) {
        PreviewMember member;
        member.assetID = id;
        member.resourceID = std::string("r") + id;
        member.byteCount = 100;
        group.members.push_back(member);
    }
    std::vector<PhotoSafetyMetadata> data = {plain(), plain()};
    c.change(group, data);
    MemberMetadataMap metadata;
    // Stops at the shorter list, because one case removes the last metadata value. Member b then
    // has no entry in the map at all, which is the state that case tests.
    for (std::size_t i = 0; i < group.members.size() && i < data.size(); ++i) metadata[group.members[i].id()] = data[i];
    std::optional<CompleteAssetGroupEvidence> evidence;
    // The evidence names members by their ids, which join asset and resource as in "a|ra".
    if (c.evidence) evidence = CompleteAssetGroupEvidence{group.sha256, {"a|ra", "b|rb"}};
    ProtectionReviewAdvice advice =
        ProtectionReview::advice(group, metadata, c.mode, c.protectAlbums, c.preferHigherResolution, evidence);
    MemberPresentationMap presentations;
    // Here data is the map's value and hides the vector of the same name above.
    for (const auto& [key, data] : metadata) presentations[key] = NativePresentation{Bytes{}, data};
    const ReviewPreferences preferences{ReviewLanguage::thai, c.mode, c.protectAlbums, c.preferHigherResolution};
    EXPECT_EQ(ProtectionReview::advice(group, presentations, preferences, evidence), advice);
    return advice;
}

using Members = std::vector<PhotoSafetyMetadata>;
const auto kSame = [](PreviewGroup&, Members&) {};
using Strings = std::vector<std::string>;

TEST(ProtectionReview, AdviceTable) {
    const Case cases[] = {
        {"identical members: first wins, safe exact drafts",
         kSame,
         ReviewAutoMode::safeExact,
         true,
         true,
         true,
         0,
         {},
         {},
         {},
         {},
         true},
        {"manual never drafts", kSame, ReviewAutoMode::manual, true, true, true, 0},
        {"rules without album protection: albums ignored, no keeper",
         [](PreviewGroup&, Members& m) {
             // Each member is in an album the other lacks. With protection off the difference
             // moves to the ignored list, yet there is still no keeper and no draft.
             m[0].albums = Strings{"A"};
             m[1].albums = Strings{"B"};
         },
         ReviewAutoMode::rules,
         false,
         true,
         true,
         std::nullopt,
         {},
         {"albums"}},
        {"albums alone differing under protection: no keeper",
         [](PreviewGroup&, Members& m) { m[1].albums = Strings{"B"}; },
         ReviewAutoMode::safeExact,
         true,
         true,
         true,
         std::nullopt,
         {"albums"}},
        {"rules with both toggles off: dimensions ignored, quality decides",
         [](PreviewGroup& g, Members& m) {
             // Member 1 has half the pixels, 2000 × 3000 against 4000 × 3000, but is the only one
             // with a score. With dimensions ignored, the score makes it the keeper.
             m[1].width = 2000;
             g.members[1].qualityScore = 50;
         },
         ReviewAutoMode::rules,
         false,
         false,
         true,
         1,
         {},
         {"dimensions"},
         {},
         {},
         true},
        {"dimensions protected: only the largest can be kept",
         [](PreviewGroup& g, Members& m) {
             // The reverse of the case before: member 0 has the score of 900 but half the pixels.
             // Protected dimensions rule it out before quality is weighed, so member 1 is kept.
             m[0].width = 2000;
             g.members[0].qualityScore = 900;
         },
         ReviewAutoMode::safeExact,
         true,
         true,
         true,
         1,
         {"dimensions"}},
        {"only favorite differs under safe exact: keeper, no draft",
         [](PreviewGroup&, Members& m) { m[1].favorite = true; },
         ReviewAutoMode::safeExact,
         true,
         true,
         true,
         1,
         {"favorite"}},
        {"only favorite differs under rules: draft",
         [](PreviewGroup&, Members& m) { m[1].favorite = true; },
         ReviewAutoMode::rules,
         true,
         true,
         true,
         1,
         {"favorite"},
         {},
         {},
         {},
         true},
        {"live photos: keeper with evidence, never a draft",
         [](PreviewGroup&, Members& m) { m[0].livePhoto = m[1].livePhoto = true; }, ReviewAutoMode::rules, true, true,
         true, 0},
        {"live photos without evidence: no keeper",
         [](PreviewGroup&, Members& m) { m[0].livePhoto = m[1].livePhoto = true; }, ReviewAutoMode::rules, true, true,
         false, std::nullopt},
        {"similar moment: unknown title stays unknown",
         [](PreviewGroup& g, Members& m) {
             // A similar group has no byte equality to lean on, so the unset title blocks the
             // keeper. The same reset in an exact group further down does not.
             g.matchScope = std::string(kSimilarMatchScope);
             m[0].title.reset();
         },
         ReviewAutoMode::rules,
         true,
         true,
         true,
         std::nullopt,
         {},
         {},
         {"title"}},
        {"similar moment with everything known: keeper, no draft",
         [](PreviewGroup& g, Members&) { g.matchScope = std::string(kSimilarMatchScope); }, ReviewAutoMode::rules, true,
         true, true, 0},
        {"exact copy: unknown title is unchecked, keeper but no draft",
         [](PreviewGroup&, Members& m) { m[0].title.reset(); },
         ReviewAutoMode::rules,
         true,
         true,
         true,
         0,
         {},
         {},
         {},
         {"title"}},
        {"companion reasons without evidence block the keeper",
         [](PreviewGroup& g, Members&) { g.members[0].missingMetadata = {"raw_companion_resources"}; },
         ReviewAutoMode::rules,
         true,
         true,
         false,
         std::nullopt,
         {},
         {},
         {"raw_companion_resources"}},
        {"companion reasons with evidence are settled",
         [](PreviewGroup& g, Members&) { g.members[0].missingMetadata = {"live_photo_companion_resources"}; },
         ReviewAutoMode::rules,
         true,
         true,
         true,
         0,
         {},
         {},
         {},
         {},
         true},
        {"quality is capped at 1000",
         [](PreviewGroup& g, Members&) {
             // Capped, 2500 counts as 1000 and the two tie, so the first member wins. Without the
             // cap member 1 would be the keeper.
             g.members[0].qualityScore = 1000;
             g.members[1].qualityScore = 2500;
         },
         ReviewAutoMode::rules,
         true,
         true,
         true,
         0,
         {},
         {},
         {},
         {},
         true},
        {"two different titles: no keeper",
         [](PreviewGroup&, Members& m) {
             // Neither member holds the other's title, so keeping one would lose a title. In the
             // next case one title is empty, nothing is lost and the titled member wins.
             m[0].title = "Beach";
             m[1].title = "Hills";
         },
         ReviewAutoMode::rules,
         true,
         true,
         true,
         std::nullopt,
         {"title"}},
        {"a title against an empty one: only the titled member",
         [](PreviewGroup&, Members& m) { m[1].title = "Beach"; },
         ReviewAutoMode::rules,
         true,
         true,
         true,
         1,
         {"title"},
         {},
         {},
         {},
         true},
        {"keywords: the member holding all of them",
         [](PreviewGroup&, Members& m) { m[1].keywords = Strings{"sea"}; },
         ReviewAutoMode::safeExact,
         true,
         true,
         true,
         1,
         {"keywords"}},
        {"blocked by an exact group: no keeper", [](PreviewGroup& g, Members&) { g.blockedByExact = true; },
         ReviewAutoMode::rules, true, true, true, std::nullopt},
        {"a member without metadata: no keeper",
         [](PreviewGroup&, Members& m) { m.pop_back(); },
         ReviewAutoMode::rules,
         true,
         true,
         true,
         std::nullopt,
         {},
         {},
         {"albums", "captureDate", "dimensions", "edited", "favorite", "keywords", "livePhoto", "location", "raw"},
         {"title"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PreviewGroup group;
        ProtectionReviewAdvice advice = run(c, group);
        std::optional<std::string> keeper;
        // Looked up only after run(), which rebuilds the members; before it the group is empty.
        if (c.keeper) keeper = group.members[static_cast<std::size_t>(*c.keeper)].id();
        EXPECT_EQ(advice.suggestedKeeper, keeper);
        EXPECT_EQ(advice.protectedDifferences, c.protectedDifferences);
        EXPECT_EQ(advice.ignoredDifferences, c.ignoredDifferences);
        EXPECT_EQ(advice.unknownFields, c.unknownFields);
        EXPECT_EQ(advice.uncheckedFields, c.uncheckedFields);
        EXPECT_EQ(advice.automaticDraftAvailable, c.draft);
        EXPECT_EQ(advice.requiresCompleteAssetVerification, !c.evidence);
        EXPECT_EQ(advice.mode, c.mode);
    }
}

TEST(ProtectionReview, EvidenceOfAnotherGroupOrOtherMembersCountsAsNone) {
    Case c{"identical", kSame, ReviewAutoMode::rules, true, true, true, 0, {}, {}, {}, {}, true};
    PreviewGroup group;
    // The same group with matching evidence comes first, to show that it is the wrong evidence
    // below that brings the verification demand back. This call also fills in the group's hash.
    ProtectionReviewAdvice complete = run(c, group);
    EXPECT_FALSE(complete.requiresCompleteAssetVerification);
    MemberMetadataMap metadata = {{"a|ra", plain()}, {"b|rb", plain()}};
    // The first evidence has the right members under another group's hash. The second has the
    // right hash but leaves out member b. Either mismatch must count as no evidence and take away
    // the draft.
    for (const CompleteAssetGroupEvidence& wrong : {CompleteAssetGroupEvidence{std::string(64, 'b'), {"a|ra", "b|rb"}},
                                                    CompleteAssetGroupEvidence{group.sha256, {"a|ra"}}}) {
        ProtectionReviewAdvice advice =
            ProtectionReview::advice(group, metadata, ReviewAutoMode::rules, true, true, wrong);
        EXPECT_TRUE(advice.requiresCompleteAssetVerification);
        EXPECT_FALSE(advice.automaticDraftAvailable);
    }
}

TEST(ProtectionReview, OverrideReasonsReadOnlyTheirCaseNames) {
    // Each name must read back to its own reason, so a reason added to the list needs a name that
    // the reader also accepts.
    for (KeeperOverrideReason reason : kAllKeeperOverrideReasons) {
        EXPECT_EQ(keeperOverrideReasonFromName(keeperOverrideReasonName(reason)), reason);
    }
    // Matching is case-sensitive, and the label shown to people is a text separate from the name.
    EXPECT_FALSE(keeperOverrideReasonFromName("ImageQuality").has_value());
    EXPECT_EQ(keeperOverrideReasonLabel(KeeperOverrideReason::format), "File format");
}

}  // namespace
}  // namespace lumasift
