/*
 * Checks how the resources of one photo and the bytes read from them become a single evidence
 * record with a revision, an original role and a content signature. CompleteAssetEvidence::make
 * takes two revision inputs, which must agree, and a map of finished reads, while
 * collectCompleteAssetEvidence obtains those reads through a callback under a byte budget and must
 * give the same result. The map keys are positions in the resource list, so fixtures and reads
 * have to be changed together. Further tests cover incomplete or malformed input, cancellation,
 * comparison with catalog sources and the JSON form.
 */
#include <gtest/gtest.h>

#include "StoreCore/Shared/CompleteAssetEvidence.h"
#include "StoreCore/Shared/JsonDecode.h"
#include "tests/support/FailureOf.h"

using namespace lumasift;
namespace prc = lumasift::PhotoResourceContract;
using lumasift::testing::failureOf;

namespace {

const std::string kHello = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
const std::string kA = std::string(64, 'a');
const std::string kF = std::string(64, 'f');
const std::string kSeq = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The smallest accepted case: one type 1 resource, not edited, no subtypes. Several tests change a
// single field of it to provoke one particular refusal.
PhotoRevisionInput plainPhoto() {
    PhotoRevisionInput input;
    input.nativeID = "3F2504E0-4F89-11D3-9A0C-0305E82C3301/L0/001";
    input.modified = 1700000000.5;
    input.width = 4032;
    input.height = 3024;
    input.location = PhotoRevisionLocation{52.5, 13.25, 34.0};
    input.resources = {{1, "public.jpeg", "IMG_0001.JPG"}};
    return input;
}

// Edited Live Photo: photo, paired video, adjustment data (the second vector of ContentIdentityTest).
PhotoRevisionInput editedLivePhoto() {
    PhotoRevisionInput input;
    input.nativeID = "AB/L0/001";
    input.modified = 1700000100.25;
    input.created = 1699999999.0;
    input.width = 2;
    input.height = 1;
    input.favorite = true;
    input.edited = true;
    input.subtypes = 8;
    // The list order 1, 9, 7 is deliberately not ascending, so a signature built in list order
    // would differ from one built in type order.
    input.resources = {{1, "public.heic", "IMG_0002.HEIC"},
                       {9, "com.apple.quicktime-movie", "IMG_0002.MOV"},
                       {7, "com.apple.property-list", "Adjustments.plist"}};
    return input;
}

// Keys are positions in editedLivePhoto().resources, so key 1 is the type 9 video with 8000 bytes.
// The sizes add up to 13300, which the budget test relies on.
std::map<std::int64_t, LocalOriginalBytes> liveReads() { return {{0, {5000, kA}}, {1, {8000, kF}}, {2, {300, kSeq}}}; }

}  // namespace

TEST(CompleteAssetEvidence, PlainPhotoReadOnceSignsAOneElementArray) {
    auto evidence = CompleteAssetEvidence::make(plainPhoto(), plainPhoto(), {{0, {12345, kHello}}});
    EXPECT_EQ(evidence.nativeID, "3F2504E0-4F89-11D3-9A0C-0305E82C3301/L0/001");
    EXPECT_EQ(evidence.revision, "photo-content-v1:03bbce56193be877ebdf700f3d19c8c8f8bdcad967d6e777e59b352063b6b2db");
    EXPECT_EQ(evidence.originalRole, "original-photo-0");
    EXPECT_EQ(evidence.originalDigest, kHello);
    EXPECT_EQ(evidence.originalBytes, 12345);
    // sha256 of [{"bytes":12345,"sha256":"2cf2...9824","type":1,"uti":"public.jpeg"}], computed by hand.
    EXPECT_EQ(evidence.contentSignature, "0665b252e22988cee52424c2fe4a0ede3fe9f02985989debcd1a3f0c2dd7ca15");
}

TEST(CompleteAssetEvidence, SortsContentsByTypeAndSignsThem) {
    auto evidence = CompleteAssetEvidence::make(editedLivePhoto(), editedLivePhoto(), liveReads());
    EXPECT_EQ(evidence.revision, "photo-content-v1:5ce01dc28171d06374bde70fcd1ce0a8007a2aea9ab164db235ffed3607eb1ef");
    EXPECT_EQ(evidence.originalRole, "original-photo-0");
    EXPECT_EQ(evidence.originalBytes, 5000);
    // The 300-byte resource sits at index 2 but has type 7, so it is written before the 8000-byte
    // resource of type 9 at index 1. Comparing the JSON as well as its digest shows which part
    // moved when a signature changes.
    EXPECT_EQ(completeAssetContentJson(editedLivePhoto(), liveReads()),
              R"([{"bytes":5000,"sha256":")" + kA + R"(","type":1,"uti":"public.heic"},)" + R"({"bytes":300,"sha256":")" +
                  kSeq + R"(","type":7,"uti":"com.apple.property-list"},)" + R"({"bytes":8000,"sha256":")" + kF +
                  R"(","type":9,"uti":"com.apple.quicktime-movie"}])");
    EXPECT_EQ(evidence.contentSignature, "120fa458712a7bc8a746ebc57ec49a34515ff953279cdf2208f54c5ee152ecc2");
}

TEST(CompleteAssetEvidence, SignatureDoesNotDependOnResourceOrder) {
    auto a = editedLivePhoto();
    auto b = a;
    // Swapping the resources changes their indexes, so readsB swaps keys 1 and 2 as well.
    // Otherwise the digests would be paired with the wrong types and the signatures would rightly
    // differ.
    std::swap(b.resources[1], b.resources[2]);
    std::map<std::int64_t, LocalOriginalBytes> readsB = {{0, {5000, kA}}, {1, {300, kSeq}}, {2, {8000, kF}}};
    EXPECT_EQ(CompleteAssetEvidence::make(a, a, liveReads()).contentSignature,
              CompleteAssetEvidence::make(b, b, readsB).contentSignature);
}

TEST(CompleteAssetEvidence, OrdersSameTypeByIdentifierThenSizeThenDigest) {
    auto input = plainPhoto();
    input.resources = {{1, "public.jpeg", "P.JPG"},
                       {2, "public.mpeg-4", "B.MP4"},
                       {2, "com.apple.m4v", "A.M4V"},
                       {2, "public.mpeg-4", "C.MP4"},
                       {2, "public.mpeg-4", "D.MP4"}};
    // Each sort key is needed to separate one pair: com.apple.m4v comes first among type 2 despite
    // its 99 bytes, then 10 bytes precede 20, and the two 20-byte entries are ordered by digest, a
    // before f.
    std::map<std::int64_t, LocalOriginalBytes> reads = {
        {0, {1, kA}}, {1, {20, kF}}, {2, {99, kF}}, {3, {10, kF}}, {4, {20, kA}}};
    EXPECT_EQ(completeAssetContentJson(input, reads),
              R"([{"bytes":1,"sha256":")" + kA + R"(","type":1,"uti":"public.jpeg"},)" + R"({"bytes":99,"sha256":")" + kF +
                  R"(","type":2,"uti":"com.apple.m4v"},)" + R"({"bytes":10,"sha256":")" + kF +
                  R"(","type":2,"uti":"public.mpeg-4"},)" + R"({"bytes":20,"sha256":")" + kA +
                  R"(","type":2,"uti":"public.mpeg-4"},)" + R"({"bytes":20,"sha256":")" + kF +
                  R"(","type":2,"uti":"public.mpeg-4"}])");
}

TEST(CompleteAssetEvidence, RefusesIncompleteResourceSetsBeforeReading) {
    // Marked as edited, yet the list still holds just the type 1 resource, so there is no
    // adjustment data to cover the edit.
    auto edited = plainPhoto();
    edited.edited = true;
    EXPECT_EQ(failureOf<PhotoResourceContractError>([&] {
                  CompleteAssetEvidence::make(edited, edited, {{0, {1, kA}}});
              }),
              PhotoResourceContractError::ambiguousRevision);
    auto live = plainPhoto();
    // With subtypes 8 the lone type 1 resource no longer suffices, because the paired video is
    // absent.
    live.subtypes = 8;
    EXPECT_EQ(failureOf<PhotoResourceContractError>([&] { requireCompleteResourceSet(live); }),
              PhotoResourceContractError::ambiguousRevision);
    // The callback records whether it ran. It must stay false, since an incomplete set has to be
    // refused before any bytes are requested.
    bool asked = false;
    EXPECT_EQ(failureOf<PhotoResourceContractError>([&] {
                  collectCompleteAssetEvidence(
                      edited, {1, kA}, 100,
                      [&](std::int64_t, std::int64_t) -> LocalOriginalBytes {
                          asked = true;
                          return {1, kA};
                      },
                      [&] { return edited; });
              }),
              PhotoResourceContractError::ambiguousRevision);
    EXPECT_FALSE(asked);
}

TEST(CompleteAssetEvidence, RefusesReadsThatDoNotCoverTheResources) {
    auto input = editedLivePhoto();
    auto missing = liveReads();
    missing.erase(2);
    EXPECT_EQ(failureOf<PhotoResourceContractError>([&] { CompleteAssetEvidence::make(input, input, missing); }),
              PhotoResourceContractError::ambiguousRevision);
    auto extra = liveReads();
    extra[3] = {1, kA};
    EXPECT_EQ(failureOf<PhotoResourceContractError>([&] { CompleteAssetEvidence::make(input, input, extra); }),
              PhotoResourceContractError::ambiguousRevision);
    // Removing key 2 and adding key -1 keeps the count at three, so comparing sizes alone would
    // accept this map. The keys themselves must match the resource indexes.
    auto shifted = liveReads();
    shifted.erase(2);
    shifted[-1] = {1, kA};
    EXPECT_EQ(failureOf<PhotoResourceContractError>([&] { CompleteAssetEvidence::make(input, input, shifted); }),
              PhotoResourceContractError::ambiguousRevision);
}

TEST(CompleteAssetEvidence, RefusesMalformedReads) {
    auto input = plainPhoto();
    // Three separate faults: a size of zero, a digest in upper case, and a digest of 63 digits
    // instead of 64.
    for (const LocalOriginalBytes& bad : {LocalOriginalBytes{0, kA}, LocalOriginalBytes{1, std::string(64, 'A')},
                                          LocalOriginalBytes{1, std::string(63, 'a')}}) {
        EXPECT_EQ(failureOf<PhotoResourceContractError>([&] {
                      CompleteAssetEvidence::make(input, input, {{0, bad}});
                  }),
                  PhotoResourceContractError::ambiguousRevision);
    }
}

TEST(CompleteAssetEvidence, RefusesARevisionThatChanged) {
    auto current = plainPhoto();
    // One changed flag is enough for the two inputs to count as different revisions, even though
    // the resources and the read are unchanged.
    current.favorite = true;
    EXPECT_EQ(failureOf<PhotoResourceContractError>([&] {
                  CompleteAssetEvidence::make(plainPhoto(), current, {{0, {1, kA}}});
              }),
              PhotoResourceContractError::revisionChanged);
}

TEST(CompleteAssetEvidence, MatchesCatalogSources) {
    auto input = plainPhoto();
    // The photo stands second here, so its role must be original-photo-1 and its digest and size
    // must come from read 1, not from the first entry.
    input.resources = {{9, "com.apple.quicktime-movie", "A.MOV"}, {1, "public.heic", "A.HEIC"}};
    input.subtypes = 8;
    auto evidence = CompleteAssetEvidence::make(input, input, {{0, {10, kF}}, {1, {20, kA}}});
    EXPECT_EQ(evidence.originalRole, "original-photo-1");
    NativeAssetSource source{input.nativeID, "original-photo-1", kA, 20, evidence.revision};
    EXPECT_TRUE(evidence.matches(source));
    // This role names no index and is accepted for the same original, whereas an indexed role must
    // carry the right index.
    source.resourceRole = "photo-original-v1";
    EXPECT_TRUE(evidence.matches(source));
    source.resourceRole = "original-photo-0";
    EXPECT_FALSE(evidence.matches(source));
    source.resourceRole = "original-photo-1";
    source.byteCount = 21;
    EXPECT_FALSE(evidence.matches(source));
    // The size is restored before the revision is altered, so each refusal has a single cause.
    source.byteCount = 20;
    source.metadataRevision += "x";
    EXPECT_FALSE(evidence.matches(source));
    source.metadataRevision = evidence.revision;
    auto damaged = evidence;
    // Dropping one digit leaves 63. The source still agrees in its own fields, so the refusal
    // comes from the malformed signature in the evidence.
    damaged.contentSignature = damaged.contentSignature.substr(1);
    EXPECT_FALSE(damaged.matches(source));

    // matches(): the source names index 1, the evidence index 0.
    auto plain = CompleteAssetEvidence::make(plainPhoto(), plainPhoto(), {{0, {5, kA}}});
    NativeAssetSource other{plain.nativeID, "original-photo-1", kA, 5, plain.revision};
    EXPECT_FALSE(plain.matches(other));
    other.resourceRole = "photo-original-v1";
    EXPECT_TRUE(plain.matches(other));
}

TEST(CompleteAssetCollector, ReadsWithinTheBudget) {
    auto input = editedLivePhoto();
    auto reads = liveReads();
    std::vector<std::pair<std::int64_t, std::int64_t>> asked;
    // Notes what the collector asks for and how much budget it says is left, then answers from the
    // fixed reads without enforcing that limit itself.
    auto reader = [&](std::int64_t index, std::int64_t remaining) {
        asked.emplace_back(index, remaining);
        return reads.at(index);
    };
    // The original is passed in already read, so index 0 is never requested, but its size still
    // counts: 13300 - 5000 leaves 8300 for index 1, and 8300 - 8000 leaves 300 for index 2. A read
    // that uses up the budget exactly is allowed.
    auto evidence = collectCompleteAssetEvidence(input, reads.at(0), 13300, reader, [&] { return input; });
    EXPECT_EQ(evidence, CompleteAssetEvidence::make(input, input, reads));
    EXPECT_EQ(asked, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 8300}, {2, 300}}));

    asked.clear();
    try {
        // One byte less leaves 299 for the last resource, which needs 300. The reader returns it
        // anyway, so the collector has to compare the returned size with the budget.
        collectCompleteAssetEvidence(input, reads.at(0), 13299, reader, [&] { return input; });
        ADD_FAILURE();
    } catch (const Failure<OriginalStreamError>& f) {
        EXPECT_EQ(f.code(), OriginalStreamError::resourceBudget);
    }
    try {
        // Here the original alone, at 5000 bytes, is already over the limit.
        collectCompleteAssetEvidence(input, reads.at(0), 4999, reader, [&] { return input; });
        ADD_FAILURE();
    } catch (const Failure<OriginalStreamError>& f) {
        EXPECT_EQ(f.code(), OriginalStreamError::resourceBudget);
    }
}

TEST(CompleteAssetCollector, FailsWhenTheRevisionChangesBeforeTheFinalCheck) {
    auto input = editedLivePhoto();
    int calls = 0;
    auto current = [&] {
        auto now = input;
        // The first call returns the input unchanged and later calls clear favorite, so the early
        // comparison passes and the change shows up in the final one.
        if (++calls > 1) now.favorite = false;
        return now;
    };
    auto reads = liveReads();
    EXPECT_EQ(failureOf<PhotoResourceContractError>([&] {
                  collectCompleteAssetEvidence(
                      input, reads.at(0), 1 << 20, [&](std::int64_t i, std::int64_t) { return reads.at(i); }, current);
              }),
              PhotoResourceContractError::revisionChanged);
    // Two calls show that the failure came from the second look at the revision and not from the
    // first.
    EXPECT_EQ(calls, 2);
}

TEST(CompleteAssetCollector, StopsWhenCancelled) {
    auto input = editedLivePhoto();
    auto reads = liveReads();
    std::stop_source stop;
    int readsDone = 0;
    auto reader = [&](std::int64_t i, std::int64_t) {
        ++readsDone;
        // Requests the stop during the first read, which itself still succeeds. The collector must
        // notice the request afterwards and throw before it reads index 2, hence the count of one
        // below.
        stop.request_stop();
        return reads.at(i);
    };
    EXPECT_THROW(collectCompleteAssetEvidence(
                     input, reads.at(0), 1 << 20, reader, [&] { return input; }, stop.get_token()),
                 CancellationError);
    EXPECT_EQ(readsDone, 1);
}

TEST(CompleteAssetEvidence, JsonRoundTrip) {
    auto evidence = CompleteAssetEvidence::make(plainPhoto(), plainPhoto(), {{0, {12345, kHello}}});
    auto text = json::canonical(toJson(evidence));
    // Position 0 means the text begins this way: nativeID is written before revision, and the
    // slashes in the identifier are escaped.
    EXPECT_EQ(text.find(R"({"nativeID":"3F2504E0-4F89-11D3-9A0C-0305E82C3301\/L0\/001","revision":)"), 0u);
    EXPECT_EQ(completeAssetEvidenceFromJson(json::parse(text)), evidence);
    auto value = json::parse(text);
    // A string holding the right digits is still refused, because the decoder does not convert
    // text to a number.
    value["originalBytes"] = "12345";
    EXPECT_THROW(completeAssetEvidenceFromJson(value), json::JsonDecodeError);
}
