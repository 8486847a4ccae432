/*
 * Checks how a photo's revision data becomes an identity string: the fields are written as
 * canonical JSON, hashed with SHA-256 and put behind a versioned prefix. Most tests start from one
 * acceptable photo, change a single field, and read either the new identity or the failure code.
 * The later tests check an identity against a photo, pick the original among the resources, and
 * take the input through JSON and back. The failure codes matter as much as the refusals, since
 * they show which check answered first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "StoreCore/Shared/ContentIdentity.h"
#include "StoreCore/Shared/JsonDecode.h"
#include "tests/support/FailureOf.h"

using namespace lumasift;
namespace prc = lumasift::PhotoResourceContract;

namespace {

constexpr const char* kLocalID = "3F2504E0-4F89-11D3-9A0C-0305E82C3301/L0/001";

// The starting point for most tests. It is accepted as it stands, so after one change a refusal
// can only come from that change. The creation date stays unset and the flags and subtypes keep
// their defaults, and the fractions are exact in binary, so their decimal text is short.
PhotoRevisionInput identityPhoto() {
    PhotoRevisionInput input;
    input.nativeID = kLocalID;
    input.modified = 1700000000.5;
    input.width = 4032;
    input.height = 3024;
    input.location = PhotoRevisionLocation{52.5, 13.25, 34.0};
    input.resources = {{1, "public.jpeg", "IMG_0001.JPG"}};
    return input;
}

// Calls contentIdentity only for the code it fails with; the identity itself is dropped.
PhotoResourceContractError errorOf(const PhotoRevisionInput& input) {
    return lumasift::testing::failureOf<PhotoResourceContractError>([&] { prc::contentIdentity(input); });
}

}  // namespace

// Vectors: the canonical JSON written out by hand from the content-identity rules and hashed with an
// independent SHA-256 (Python hashlib).
TEST(ContentIdentity, MatchesTheHandWrittenCanonicalJsonAndItsDigest) {
    // Keys are sorted at each level, slashes are escaped, a whole number such as 34.0 is written
    // as 34, and the unset creation date has no key at all. A change to any of these changes the
    // digest below.
    const char* expectedJson =
        R"({"edited":false,"favorite":false,"height":3024,"hidden":false,"location":{"altitude":34,"latitude":52.5,)"
        R"("longitude":13.25},"modified":1700000000.5,"nativeID":"3F2504E0-4F89-11D3-9A0C-0305E82C3301\/L0\/001",)"
        R"("resources":[{"filename":"IMG_0001.JPG","type":1,"uti":"public.jpeg"}],"subtypes":0,"width":4032})";
    EXPECT_EQ(prc::canonicalJson(identityPhoto()), expectedJson);
    std::string identity = prc::contentIdentity(identityPhoto());
    EXPECT_EQ(identity, "photo-content-v1:03bbce56193be877ebdf700f3d19c8c8f8bdcad967d6e777e59b352063b6b2db");
    // 17 characters of prefix and 64 hex digits make 81.
    EXPECT_EQ(identity.size(), 81u);
}

TEST(ContentIdentity, SecondVectorWithCreationDateAndNoLocation) {
    // Takes the paths the first vector leaves out: a creation date, true flags, nonzero subtypes
    // and several resources, listed in the order 1, 9, 7. Only the digest is compared, so when
    // this fails, print canonicalJson for the same input to find the field that differs.
    PhotoRevisionInput input;
    input.nativeID = "AB/L0/001";
    input.modified = 1700000100.25;
    input.created = 1699999999.0;
    input.width = 2;
    input.height = 1;
    input.favorite = true;
    input.edited = true;
    input.subtypes = 8;
    input.resources = {{1, "public.heic", "IMG_0002.HEIC"},
                       {9, "com.apple.quicktime-movie", "IMG_0002.MOV"},
                       {7, "com.apple.property-list", "Adjustments.plist"}};
    EXPECT_EQ(prc::contentIdentity(input),
              "photo-content-v1:5ce01dc28171d06374bde70fcd1ce0a8007a2aea9ab164db235ffed3607eb1ef");
}

TEST(ContentIdentity, IsTheSameOnEveryRun) {
    EXPECT_EQ(prc::contentIdentity(identityPhoto()), prc::contentIdentity(identityPhoto()));
}

TEST(ContentIdentity, NeedsAModificationDateButNotACreationDate) {
    auto input = identityPhoto();
    input.modified.reset();
    EXPECT_EQ(errorOf(input), PhotoResourceContractError::ambiguousRevision);
    input = identityPhoto();
    // The date is already unset in the base photo; the reset states the case outright. The
    // infinite modification date that follows is then the only thing wrong with this input.
    input.created.reset();
    EXPECT_NO_THROW(prc::contentIdentity(input));
    input.modified = std::numeric_limits<double>::infinity();
    EXPECT_EQ(errorOf(input), PhotoResourceContractError::ambiguousRevision);
    input = identityPhoto();
    // The creation date may be missing, but one that is present must be a finite number.
    input.created = std::nan("");
    EXPECT_EQ(errorOf(input), PhotoResourceContractError::ambiguousRevision);
}

TEST(ContentIdentity, RefusesMalformedInputs) {
    auto input = identityPhoto();
    input.width = 0;
    EXPECT_EQ(errorOf(input), PhotoResourceContractError::ambiguousRevision);

    input = identityPhoto();
    // One resource and 128 more make 129, one past the limit; dropping the last gives 128, which
    // is accepted. The added ones have type 2, so the single type 1 photo stays the only original,
    // and numbered names keep them from being refused as duplicates.
    for (int i = 0; i < 128; ++i) input.resources.push_back({2, "public.mpeg-4", "V" + std::to_string(i) + ".MP4"});
    EXPECT_EQ(input.resources.size(), 129u);
    EXPECT_EQ(errorOf(input), PhotoResourceContractError::ambiguousRevision);
    input.resources.pop_back();
    EXPECT_NO_THROW(prc::contentIdentity(input));

    input = identityPhoto();
    input.resources.push_back({12, "public.data", "X.BIN"});
    EXPECT_EQ(errorOf(input), PhotoResourceContractError::ambiguousRevision);

    input = identityPhoto();
    input.resources.push_back({2, "public.mpeg-4", ""});
    EXPECT_EQ(errorOf(input), PhotoResourceContractError::ambiguousRevision);

    input = identityPhoto();
    // An exact copy of the type 1 photo gives ambiguousRevision, not ambiguousOriginal, so
    // duplicates are refused before the original is chosen.
    input.resources.push_back(input.resources.front());
    EXPECT_EQ(errorOf(input), PhotoResourceContractError::ambiguousRevision);

    input = identityPhoto();
    input.nativeID = "";
    EXPECT_EQ(errorOf(input), PhotoResourceContractError::ambiguousRevision);
    // The longest accepted ID has 1024 characters; 1025 and an empty one are refused.
    input.nativeID = std::string(1025, 'a');
    EXPECT_EQ(errorOf(input), PhotoResourceContractError::ambiguousRevision);
    input.nativeID = std::string(1024, 'a');
    EXPECT_NO_THROW(prc::contentIdentity(input));

    input = identityPhoto();
    // An empty list counts as a malformed revision; missingOriginal is kept for a list that has
    // resources but no photo among them.
    input.resources.clear();
    EXPECT_EQ(errorOf(input), PhotoResourceContractError::ambiguousRevision);
}

TEST(ContentIdentity, LocationBounds) {
    auto input = identityPhoto();
    // The limits themselves are accepted: 90 degrees of latitude and -180 of longitude pass, and a
    // ten-thousandth beyond either is refused. The altitude is refused here for not being finite.
    input.location = PhotoRevisionLocation{90.0, -180.0, 0.0};
    EXPECT_NO_THROW(prc::contentIdentity(input));
    input.location = PhotoRevisionLocation{90.0001, 0.0, 0.0};
    EXPECT_EQ(errorOf(input), PhotoResourceContractError::ambiguousRevision);
    input.location = PhotoRevisionLocation{0.0, -180.0001, 0.0};
    EXPECT_EQ(errorOf(input), PhotoResourceContractError::ambiguousRevision);
    input.location = PhotoRevisionLocation{0.0, 0.0, std::numeric_limits<double>::infinity()};
    EXPECT_EQ(errorOf(input), PhotoResourceContractError::ambiguousRevision);
}

TEST(ContentIdentity, OriginalChoiceFailuresPassOn) {
    auto input = identityPhoto();
    // The second photo differs in its filename, so it is no duplicate and the choice of the
    // original is what fails.
    input.resources.push_back({1, "public.jpeg", "IMG_0001 (1).JPG"});
    EXPECT_EQ(errorOf(input), PhotoResourceContractError::ambiguousOriginal);
    input.resources = {{2, "public.mpeg-4", "V.MP4"}};
    EXPECT_EQ(errorOf(input), PhotoResourceContractError::missingOriginal);
}

TEST(ContentIdentity, ChangesWithFavoriteAndResourceOrder) {
    auto base = prc::contentIdentity(identityPhoto());
    auto input = identityPhoto();
    input.favorite = true;
    EXPECT_NE(prc::contentIdentity(input), base);

    auto a = identityPhoto();
    a.resources.push_back({9, "com.apple.quicktime-movie", "IMG_0001.MOV"});
    auto b = a;
    // The same two resources in the other order give another identity, so the list is hashed in
    // the order given and a caller must keep that order stable.
    std::swap(b.resources[0], b.resources[1]);
    EXPECT_NE(prc::contentIdentity(a), prc::contentIdentity(b));
}

TEST(ContentIdentity, VerifiesWellFormedMatchingIdentities) {
    auto identity = prc::contentIdentity(identityPhoto());
    EXPECT_NO_THROW(prc::verifyContentIdentity(identity, identityPhoto()));

    // A well-formed identity that no longer fits the photo gives revisionChanged, which callers
    // can tell from the malformed ones below.
    auto changed = identityPhoto();
    changed.favorite = true;
    try {
        prc::verifyContentIdentity(identity, changed);
        ADD_FAILURE();
    } catch (const Failure<PhotoResourceContractError>& f) {
        EXPECT_EQ(f.code(), PhotoResourceContractError::revisionChanged);
    }

    std::string upper = identity;
    // Only the digest is put in upper case; the prefix stays correct, so the refusal is due to the
    // digits' case.
    for (std::size_t i = prc::kIdentityPrefix.size(); i < upper.size(); ++i)
        upper[i] = static_cast<char>(std::toupper(upper[i]));
    ASSERT_NE(upper, identity);
    // Wrong case, one character short at 80, one too many at 82, and another version at the right
    // length of 81. Each is refused for its form, although the photo itself has not changed.
    for (const std::string& bad :
         {upper, identity.substr(0, 80), identity + "0", "photo-content-v2:" + identity.substr(17)}) {
        try {
            prc::verifyContentIdentity(bad, identityPhoto());
            ADD_FAILURE() << bad;
        } catch (const Failure<PhotoResourceContractError>& f) {
            EXPECT_EQ(f.code(), PhotoResourceContractError::ambiguousRevision) << bad;
        }
    }
}

TEST(OriginalResourceIndex, ChoosesTheSinglePhotoAndChecksTheRole) {
    // The photo stands second, so a choice that simply took the first resource would return 0 and
    // fail here.
    std::vector<PhotoRevisionResource> live = {{9, "com.apple.quicktime-movie", "A.MOV"}, {1, "public.heic", "A.HEIC"}};
    EXPECT_EQ(prc::originalResourceIndex(live), 1);
    EXPECT_EQ(prc::originalResourceIndex(live, "original-photo-1"), 1);
    // This role carries no number and is accepted as well; the numbered one must agree with the
    // choice, so original-photo-0, which would point at the movie, is an invalidRole.
    EXPECT_EQ(prc::originalResourceIndex(live, "photo-original-v1"), 1);
    try {
        prc::originalResourceIndex(live, "original-photo-0");
        ADD_FAILURE();
    } catch (const Failure<PhotoResourceContractError>& f) {
        EXPECT_EQ(f.code(), PhotoResourceContractError::invalidRole);
    }
    EXPECT_EQ(prc::originalRole(12), "original-photo-12");
}

TEST(PhotoRevisionInput, JsonRoundTrip) {
    auto input = identityPhoto();
    input.created = 12.75;
    input.subtypes = 8;
    auto back = photoRevisionInputFromJson(toJson(input));
    EXPECT_EQ(back, input);
    auto noLocation = identityPhoto();
    noLocation.location.reset();
    auto json = toJson(noLocation);
    // Unset values are left out, not written as null, and reading takes a missing key as unset.
    // The width has no such freedom: without its key the whole input is refused.
    EXPECT_FALSE(json.contains("location"));
    EXPECT_FALSE(json.contains("created"));
    EXPECT_EQ(photoRevisionInputFromJson(json), noLocation);
    json.erase("width");
    EXPECT_THROW(photoRevisionInputFromJson(json), json::JsonDecodeError);
}
