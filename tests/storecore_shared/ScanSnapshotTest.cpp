/*
 * Checks the JSON that carries a scan request, from the metadata of one photo up to the whole
 * snapshot, and the small rules for near-match settings, skip reasons and batch limits. Values are
 * built by the helpers, encoded, compared with exact text and read back. Optional values are left
 * out when unset, so the tests keep unset apart from false or empty throughout.
 */
#include <gtest/gtest.h>

#include "StoreCore/Shared/JsonDecode.h"
#include "StoreCore/Shared/LibraryScanTypes.h"
#include "StoreCore/Shared/ScanSnapshot.h"

using namespace lumasift;

namespace {

// A resource whose paths and IDs follow from the name given, with nothing known in its metadata.
PhotoResourceSnapshot resource(const std::string& n) {
    PhotoResourceSnapshot r;
    r.assetID = "asset-" + n;
    r.resourceID = "resource-" + n;
    r.cachePath = "cache/" + n + ".jpg";
    r.sha256 = std::string(64, 'a');
    r.byteCount = 42;
    return r;
}

// Sets each optional value, eleven in all under ten known names, since dimensions stands for both
// width and height. The false flags and the empty keyword list are deliberate: they are known
// values and must come back as such, not as unset.
PhotoSafetyMetadata fullMetadata() {
    PhotoSafetyMetadata m;
    m.knownFields = {"favorite", "edited", "raw",         "livePhoto", "albums",
                     "keywords", "title",  "captureDate", "location",  "dimensions"};
    m.favorite = true;
    m.edited = false;
    m.raw = false;
    m.livePhoto = true;
    m.albums = std::vector<std::string>{"A/L0/040"};
    m.keywords = std::vector<std::string>{};
    m.title = "Beach";
    m.captureDate = "2024-06-01T10:00:00Z";
    m.location = PhotoLocation{52.5, -0.125};
    m.width = 4032;
    m.height = 3024;
    return m;
}

// Compares field by field, so a failure names the field; a field added to the metadata needs a
// line here or its loss goes unnoticed.
void expectSameMetadata(const PhotoSafetyMetadata& a, const PhotoSafetyMetadata& b) {
    EXPECT_EQ(a.knownFields, b.knownFields);
    EXPECT_EQ(a.favorite, b.favorite);
    EXPECT_EQ(a.edited, b.edited);
    EXPECT_EQ(a.raw, b.raw);
    EXPECT_EQ(a.livePhoto, b.livePhoto);
    EXPECT_EQ(a.albums, b.albums);
    EXPECT_EQ(a.keywords, b.keywords);
    EXPECT_EQ(a.title, b.title);
    EXPECT_EQ(a.captureDate, b.captureDate);
    // Stops the comparison when only one side has a location, because the lines below read both.
    ASSERT_EQ(a.location.has_value(), b.location.has_value());
    if (a.location) {
        EXPECT_EQ(a.location->latitude, b.location->latitude);
        EXPECT_EQ(a.location->longitude, b.location->longitude);
    }
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
}

}  // namespace

TEST(ScanSnapshotJson, MetadataWithNothingKnownHasOnlyKnownFields) {
    // The list of known fields is written even when empty, because reading requires it.
    EXPECT_EQ(encodeJson(PhotoSafetyMetadata{}), R"({"knownFields":[]})");
}

TEST(ScanSnapshotJson, RequestShapeAndOmittedNearSettings) {
    PhotoScanSnapshot withSettings({resource("1"), resource("2")}, kLiveNearSettings);
    EXPECT_EQ(withSettings.schemaVersion, 1);
    // The text is compared exactly, so the order of the keys and the escaped slashes are fixed
    // along with the values.
    EXPECT_EQ(encodeJson(withSettings),
              R"({"schemaVersion":1,"resources":[)"
              R"({"assetID":"asset-1","resourceID":"resource-1","cachePath":"cache\/1.jpg","sha256":")" +
                  std::string(64, 'a') + R"(","byteCount":42,"metadata":{"knownFields":[]}},)" +
                  R"({"assetID":"asset-2","resourceID":"resource-2","cachePath":"cache\/2.jpg","sha256":")" +
                  std::string(64, 'a') + R"(","byteCount":42,"metadata":{"knownFields":[]}}],)" +
                  R"("nearSettings":{"windowSeconds":180,"hammingThreshold":10}})");
    PhotoScanSnapshot without(std::vector<PhotoResourceSnapshot>{});
    // Without near settings the key is missing altogether, not null.
    EXPECT_EQ(encodeJson(without), R"({"schemaVersion":1,"resources":[]})");
}

TEST(ScanSnapshotJson, FullMetadataRoundTrip) {
    auto text = encodeJson(fullMetadata());
    EXPECT_EQ(text, R"({"knownFields":["favorite","edited","raw","livePhoto","albums","keywords","title","captureDate",)"
                    R"("location","dimensions"],"favorite":true,"edited":false,"raw":false,"livePhoto":true,)"
                    R"("albums":["A\/L0\/040"],"keywords":[],"title":"Beach","captureDate":"2024-06-01T10:00:00Z",)"
                    R"("location":{"latitude":52.5,"longitude":-0.125},"width":4032,"height":3024})");
    expectSameMetadata(photoSafetyMetadataFromJson(json::parse(text)), fullMetadata());
}

TEST(ScanSnapshotJson, EvidenceIsNeverWrittenAndNeverRead) {
    auto plain = resource("1");
    plain.metadata = fullMetadata();
    auto withEvidence = plain;
    // The evidence lives in memory only. Encoding with it gives the same text as without it, and a
    // snapshot read back has none, so code that needs it must obtain it again.
    withEvidence.completeAssetEvidence = CompleteAssetEvidence{"n", "r", "d", "original-photo-0", 1, "s"};
    EXPECT_EQ(encodeJson(withEvidence), encodeJson(plain));
    auto back = photoResourceSnapshotFromJson(json::parse(encodeJson(withEvidence)));
    EXPECT_FALSE(back.completeAssetEvidence.has_value());
    EXPECT_EQ(back.assetID, plain.assetID);
    EXPECT_EQ(back.resourceID, plain.resourceID);
    EXPECT_EQ(back.cachePath, plain.cachePath);
    EXPECT_EQ(back.sha256, plain.sha256);
    EXPECT_EQ(back.byteCount, plain.byteCount);
    expectSameMetadata(back.metadata, plain.metadata);
}

TEST(ScanSnapshotJson, ReadingEnforcesRequiredKeysAndTypes) {
    auto m = json::parse(encodeJson(fullMetadata()));
    // This is the one key the metadata cannot do without; the others may be missing, and unknown
    // keys are ignored.
    m.erase("knownFields");
    EXPECT_THROW(photoSafetyMetadataFromJson(m), json::JsonDecodeError);

    auto only = photoSafetyMetadataFromJson(json::parse(R"({"knownFields":["title"],"unknown":5})"));
    EXPECT_EQ(only.knownFields, std::vector<std::string>{"title"});
    // The title is named as known yet has no value: reading does not check the list against the
    // values, so a caller must look at both.
    EXPECT_FALSE(only.title || only.favorite || only.albums || only.location || only.width || only.height);
    EXPECT_TRUE(only.knows("title"));
    EXPECT_FALSE(only.knows("dimensions"));

    EXPECT_THROW(photoLocationFromJson(json::parse(R"({"latitude":1})")), json::JsonDecodeError);
    EXPECT_THROW(photoSafetyMetadataFromJson(json::parse(R"({"knownFields":[],"favorite":"yes"})")),
                 json::JsonDecodeError);
    // A width must be a whole number; 1.5 is refused rather than rounded.
    EXPECT_THROW(photoSafetyMetadataFromJson(json::parse(R"({"knownFields":[],"width":1.5})")), json::JsonDecodeError);
    EXPECT_THROW(photoSafetyMetadataFromJson(json::parse(R"({"knownFields":[1]})")), json::JsonDecodeError);

    auto r = json::parse(encodeJson(resource("1")));
    // Each key is removed from a fresh copy, so each refusal is due to that key alone.
    for (const char* key : {"assetID", "resourceID", "cachePath", "sha256", "byteCount", "metadata"}) {
        auto damaged = r;
        damaged.erase(key);
        EXPECT_THROW(photoResourceSnapshotFromJson(damaged), json::JsonDecodeError) << key;
    }
    r["byteCount"] = "42";
    try {
        // The second argument is the place of this value in the larger document. It is put before
        // the key in the message, so the error names resources[3].byteCount and not just
        // byteCount.
        photoResourceSnapshotFromJson(r, "resources[3]");
        ADD_FAILURE();
    } catch (const json::JsonDecodeError& e) {
        EXPECT_NE(std::string(e.what()).find("resources[3].byteCount"), std::string::npos) << e.what();
    }
}

TEST(NearSettings, AcceptsDistances) {
    NearSettings live{180, 10};
    // No distance at all is never a match, and neither is a negative one; the threshold itself
    // still counts, so 10 is accepted and 11 is not.
    EXPECT_FALSE(live.accepts(std::nullopt));
    EXPECT_FALSE(live.accepts(-1));
    EXPECT_TRUE(live.accepts(0));
    EXPECT_TRUE(live.accepts(10));
    EXPECT_FALSE(live.accepts(11));
    // Settings out of range accept nothing. A distance of 0 would be within the thresholds 10 and
    // 65, so those refusals come from the settings: a window of 0 or 3601 seconds, or a threshold
    // above 64.
    for (NearSettings bad : {NearSettings{0, 10}, NearSettings{3601, 10}, NearSettings{180, 65}, NearSettings{180, -1}})
        EXPECT_FALSE(bad.accepts(0));
    EXPECT_TRUE((NearSettings{3600, 64}).accepts(64));
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_NE((NearSettings{180, 10}), (NearSettings{180, 11}));
    EXPECT_EQ(nearSettingsFromJson(json::parse(R"({"hammingThreshold":10,"windowSeconds":180})")), kLiveNearSettings);
    EXPECT_THROW(nearSettingsFromJson(json::parse(R"({"windowSeconds":180})")), json::JsonDecodeError);
}

TEST(LibraryScanTypes, SkipReasonsSlotsAndPolicies) {
    EXPECT_EQ(std::size(kLibrarySkipReasons), 7u);
    EXPECT_TRUE(isLibrarySkipReason("resource_timeout"));
    EXPECT_FALSE(isLibrarySkipReason("asset_unavailable"));
    // An entry is either ready or skipped, and slotOf reads the slot from whichever kind it holds.
    LibraryIndexEntry ready = LibraryIndexReadyEntry{3, resource("1"), "rev"};
    LibraryIndexEntry skipped = LibraryIndexSkippedEntry{7, std::string(64, 'b'), "cache_budget"};
    EXPECT_EQ(slotOf(ready), 3);
    EXPECT_EQ(slotOf(skipped), 7);
    // The first limit may be at most 2000, and a zero in either field makes the policy invalid.
    EXPECT_TRUE((LibraryIndexBatchPolicy{2000, 1}).isValid());
    EXPECT_FALSE((LibraryIndexBatchPolicy{2001, 1}).isValid());
    EXPECT_FALSE((LibraryIndexBatchPolicy{0, 1}).isValid());
    EXPECT_FALSE((LibraryIndexBatchPolicy{1, 0}).isValid());
}
