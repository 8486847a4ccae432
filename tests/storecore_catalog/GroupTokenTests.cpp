// The group content token that the decision binding and the catalog's eligibility check share.
#include <gtest/gtest.h>

#include "StoreCore/Review/DecisionBindingError.h"
#include "StoreCore/Review/GroupContentToken.h"
#include "StoreCore/Shared/Hex.h"

namespace lumasift {
namespace {

// Pins the token that groupContentToken derives from a group and its review scope. The first test
// writes the expected JSON by hand, hashes it and compares it with the token, for a similar group
// and for an exact one. The second spoils one property at a time and expects each group to be
// refused as invalid. Changing a key, its order or an escape in the JSON changes every token of
// that kind.
PreviewMember member(std::string asset, std::string resource, std::int64_t bytes,
                     std::optional<std::string> digest = std::nullopt) {
    PreviewMember out;
    out.assetID = std::move(asset);
    out.resourceID = std::move(resource);
    out.byteCount = bytes;
    out.resourceSHA256 = std::move(digest);
    return out;
}

PreviewGroup similarGroup() {
    PreviewGroup group;
    group.sha256 = std::string(64, 'f');
    group.matchScope = std::string(kSimilarMatchScope);
    // The members are out of order, one asset name holds a slash and the second has no digest, so
    // the expected JSON shows sorting, escaping and the empty digest at once.
    group.members = {member("b/x", "1", 7, std::string(64, 'd')), member("a", "2", 5)};
    group.nearSettings = NearSettings{180, 10};
    return group;
}

TEST(GroupToken, TokenIsTheDigestOfTheSortedKeyDescription) {
    const std::string expected =
        R"({"content":")" + std::string(64, 'f') +
        R"(","matchScope":"perceptual_image_and_capture_time","members":[{"asset":"a","bytes":5,"digest":"","resource":"2"},)"
        R"({"asset":"b\/x","bytes":7,"digest":")" +
        std::string(64, 'd') +
        R"(","resource":"1"}],"nearSettings":{"hammingThreshold":10,"windowSeconds":180},"scope":"photosLibrary","version":1})";
    PreviewGroup group = similarGroup();
    std::string token = groupContentToken(group, ReviewScope::photosLibrary);
    EXPECT_EQ(token, "validated-fixture-group-v1:" + sha256DigestHex(expected));
    // The prefix has 27 characters and the hex digest 64.
    EXPECT_EQ(token.size(), 91u);

    // Member order must not affect the token, but the review scope must.
    std::swap(group.members[0], group.members[1]);
    EXPECT_EQ(groupContentToken(group, ReviewScope::photosLibrary), token);
    EXPECT_NE(groupContentToken(group, ReviewScope::synthetic), token);

    // Exact groups leave the member digests out.
    PreviewGroup exact = similarGroup();
    exact.matchScope = std::string(kExactMatchScope);
    // Without near settings the key is left out of the JSON altogether, not written as null.
    exact.nearSettings.reset();
    const std::string exactJson =
        R"({"content":")" + std::string(64, 'f') +
        R"(","matchScope":"original_resource_bytes","members":[{"asset":"a","bytes":5,"resource":"2"},)"
        R"({"asset":"b\/x","bytes":7,"resource":"1"}],"scope":"boundedPhotos","version":1})";
    EXPECT_EQ(groupContentToken(exact, ReviewScope::boundedPhotos),
              "validated-fixture-group-v1:" + sha256DigestHex(exactJson));
}

TEST(GroupToken, IneligibleGroupsAreInvalid) {
    // Five copies of a valid group, each with a single change. The first has an upper-case hex
    // digit in its hash, and the last is left with one member.
    std::vector<PreviewGroup> cases(5, similarGroup());
    cases[0].sha256[3] = 'F';
    cases[1].matchScope = "something_else";
    cases[2].assetDuplicatesVerified = true;
    cases[3].decision.can_auto_queue = true;
    cases[4].members.pop_back();
    for (const PreviewGroup& group : cases) {
        try {
            groupContentToken(group, ReviewScope::photosLibrary);
            ADD_FAILURE() << "accepted";
        } catch (const Failure<DecisionBindingError>& failure) {
            EXPECT_EQ(failure.code(), DecisionBindingError::invalid);
        }
    }
}

}  // namespace
}  // namespace lumasift
