// The bridge against the bundled engine: the self-test, and a whole index session over generated
// cached photos whose assembled report must pass validation and the expected-manifest check.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "FakeHelper.h"
#include "Lumasift_Direct/Engine/EnginePreview.h"
#include "Lumasift_Direct/Engine/LibraryEngineBridge.h"
#include "Lumasift_Direct/Engine/LibraryExpectedManifest.h"
#include "LumasiftStoreEngine/imaging/synth/ImageSynth.h"
#include "platform/core/Identifiers.h"
#include "StoreCore/Cache/OwnedCacheDirectory.h"
#include "StoreCore/Shared/Hex.h"
#include "tests/support/FailureOf.h"

namespace lumasift {
namespace {

namespace fs = std::filesystem;
namespace synth = engine::synth;
using json::Json;

// Locates the app bundle that holds the engine. LUMASIFT_BINARY_DIR wins when it is set, with
// Lumasift.app appended to it; otherwise the path compiled in as LUMASIFT_BUILT_BUNDLE is used.
// Nothing is launched here: a missing helper executable gives nullopt, which each test in this
// file turns into a skip rather than a failure.
std::optional<EngineHost> realEngine() {
    const char* binary = getenv("LUMASIFT_BINARY_DIR");
    EngineHost host;
    host.bundle = binary != nullptr ? fs::path(binary) / "Lumasift.app" : fs::path(LUMASIFT_BUILT_BUNDLE);
    host.killGrace = std::chrono::milliseconds(500);
    if (!fs::exists(host.helperExecutable())) return std::nullopt;
    return host;
}

TEST(RealEngine, PassesTheSelfTest) {
    auto host = realEngine();
    if (!host) GTEST_SKIP() << "the engine is not built";
    testing::TempFolder support;
    ::setenv("LUMASIFT_APP_SUPPORT", support.path().c_str(), 1);
    // The self-test runs while LUMASIFT_APP_SUPPORT points at the temporary folder, so the
    // variable has to be set before this call and is removed only afterwards.
    Json summary = EnginePreview::selfTest(*host);
    ::unsetenv("LUMASIFT_APP_SUPPORT");
    EXPECT_EQ(summary["changedCacheRejected"], true);
    EXPECT_EQ(summary["unchangedFixtureBytes"], true);
    EXPECT_EQ(summary["resourcesVerified"], 2);
}

// One asset of the generated library: either a cached original or a skip.
struct Asset {
    std::string nativeID;
    std::optional<std::string> bytes;  // absent: skipped
    // Read only when bytes is absent; it then becomes both the reason in the skipped entry and the
    // key under which the skip is counted.
    std::string skipReason;
    // When absent, captureDate is left out of the known fields and listed as a metadata gap
    // instead.
    std::optional<std::string> captureDate;
    bool edited = false;
};

// Builds twelve assets, eight with bytes and four skips, each placed to trigger one outcome. lib/1
// and lib/3 share identical bytes and form the only exact group. lib/4 and lib/6 are the near
// pair, lib/9 cannot be decoded as an image, and lib/12 has no capture time. The literal counts in
// the tests below depend on this table, so a changed row means changed expectations.
std::vector<Asset> generatedLibrary() {
    const auto photo = synth::makePhoto(320, 240, 11);
    const std::string copy = toString(synth::encodeJpeg(photo, 90));
    const std::string scene = toString(synth::encodePng(synth::makePhoto(320, 240, 12)));
    const std::string nearBase = toString(synth::encodeJpeg(synth::makePhoto(320, 240, 13), 92));
    // Same size and seed as nearBase, but brightened and encoded at quality 80 instead of 92, so
    // the bytes differ while the picture stays close. The two are dated 40 seconds apart, at
    // 09:00:00 and 09:00:40.
    const std::string nearEdit =
        toString(synth::encodeJpeg(synth::addBrightness(synth::makePhoto(320, 240, 13, 2), 6), 80));
    const std::string other = toString(synth::encodeJpeg(synth::makePhoto(320, 240, 14), 85));
    const std::string undated = toString(synth::encodeJpeg(synth::makePhoto(320, 240, 15), 85));

    return {
        {"lib/1", copy, "", "2026-03-01T10:00:00Z", false},
        {"lib/2", std::nullopt, "asset_changed", std::nullopt},
        {"lib/3", copy, "", "2026-03-01T11:00:00Z", true},
        {"lib/4", nearBase, "", "2026-03-02T09:00:00Z", false},
        {"lib/5", std::nullopt, "resource_timeout", std::nullopt},
        {"lib/6", nearEdit, "", "2026-03-02T09:00:40Z", false},
        {"lib/7", scene, "", "2026-03-02T09:01:00Z", false},
        {"lib/8", std::nullopt, "nonlocal_network_required", std::nullopt},
        {"lib/9", std::string("plain text, not an image"), "", "2026-03-02T09:02:00Z", false},
        {"lib/10", other, "", "2026-03-05T09:00:00Z", false},
        {"lib/11", std::nullopt, "asset_changed", std::nullopt},
        {"lib/12", undated, "", std::nullopt, false},
    };
}

// Writes the cached originals into work, records every read resource in the manifest and returns the
// index entries in slot order, counting the skips by reason.
std::vector<LibraryIndexEntry> cacheLibrary(const std::vector<Asset>& library, const fs::path& work, const Bytes& scanKey,
                                            LibraryExpectedManifest& manifest,
                                            std::map<std::string, std::int64_t>& skipped) {
    const std::string folder = newUuid();
    fs::create_directory(work / folder);
    std::vector<LibraryIndexEntry> entries;
    for (std::size_t slot = 0; slot < library.size(); ++slot) {
        const Asset& asset = library[slot];
        // The token is keyed with scanKey, so the same asset gives the same token for as long as
        // the key is unchanged. The index test relies on this when it recomputes the tokens of
        // lib/4 and lib/6.
        const std::string token = hmacHex(asset.nativeID, ByteView(scanKey));
        if (!asset.bytes) {
            // A skip still uses up its slot and gets a token, but nothing is written to disk or
            // inserted into the manifest for it.
            entries.push_back(LibraryIndexSkippedEntry{static_cast<std::int64_t>(slot), token, asset.skipReason});
            ++skipped[asset.skipReason];
            continue;
        }
        PhotoResourceSnapshot snapshot;
        snapshot.assetID = token;
        // The "resource|" prefix keeps the resource ID different from the asset token, though both
        // derive from the same native ID and key.
        snapshot.resourceID = hmacHex("resource|" + asset.nativeID, ByteView(scanKey));
        // The path is relative to work and ends in .jpg whatever the bytes are; the PNG scene and
        // the plain text of lib/9 are stored this way too.
        snapshot.cachePath = folder + "/" + newUuid() + ".jpg";
        testing::writeText(work / snapshot.cachePath, *asset.bytes);
        // Digest and size come from the bytes in memory, not from the file, so a later change on
        // disk no longer matches the snapshot.
        snapshot.sha256 = sha256DigestHex(std::string_view(*asset.bytes));
        snapshot.byteCount = static_cast<std::int64_t>(asset.bytes->size());
        auto& metadata = snapshot.metadata;
        metadata.knownFields = {"favorite", "edited", "raw", "livePhoto", "albums", "location", "dimensions"};
        metadata.favorite = false;
        metadata.edited = asset.edited;
        metadata.raw = false;
        metadata.livePhoto = false;
        metadata.albums = std::vector<std::string>{"album/" + std::to_string(slot % 2)};
        metadata.width = 320;
        metadata.height = 240;
        // Keywords and title are never among the known fields, so every resource reports them as
        // gaps. An edited asset adds adjustment_resources: lib/3 ends with three gaps, lib/1 with
        // two.
        std::set<std::string> gaps = {"keywords", "title"};
        if (asset.captureDate) {
            metadata.knownFields.push_back("captureDate");
            metadata.captureDate = *asset.captureDate;
        } else {
            gaps.insert("captureDate");
        }
        if (asset.edited) gaps.insert("adjustment_resources");
        // The manifest receives the same snapshot that goes into the ready entry, which is what
        // lets verify compare the engine's report with what was cached.
        manifest.insert(snapshot, gaps);
        entries.push_back(
            LibraryIndexReadyEntry{static_cast<std::int64_t>(slot), snapshot, "photo-content-v1:" + asset.nativeID});
    }

    return entries;
}

TEST(RealEngine, IndexSessionOverGeneratedPhotosMatchesTheManifest) {
    auto host = realEngine();
    if (!host) GTEST_SKIP() << "the engine is not built";

    const std::vector<Asset> library = generatedLibrary();
    const std::string copy = *library[0].bytes;

    testing::TempFolder parent;
    auto owner = OwnedCacheDirectory::create(parent.path(), "Library-" + newUuid(), false);
    const fs::path work = owner->directory();
    const Bytes scanKey = crypto::randomBytes(32);
    LibraryExpectedManifest manifest(work, scanKey);
    LibraryEngineBridge bridge(owner, *host);
    // The session is opened for all twelve assets, skips included, so the entries ingested later
    // must add up to that number.
    auto session = bridge.makeIndexSession(static_cast<std::int64_t>(library.size()), work, scanKey);

    std::vector<LibraryAssetDescriptor> page;
    for (const auto& asset : library) {
        LibraryAssetDescriptor descriptor;
        descriptor.nativeID = asset.nativeID;
        descriptor.kind = "images";
        page.push_back(descriptor);
    }
    manifest.recordSeen(page, 0);

    std::map<std::string, std::int64_t> skipped;
    const std::vector<LibraryIndexEntry> entries = cacheLibrary(library, work, scanKey, manifest, skipped);

    // Three ingest calls; the cached originals of each batch are gone once it was accepted.
    const std::vector<std::pair<std::size_t, std::size_t>> batches = {{0, 4}, {4, 5}, {5, library.size()}};
    // The ranges are half-open: slots 0 to 3, then slot 4 alone, then 5 to 11. The middle batch
    // holds nothing but the skip of lib/5, which covers a batch without resources.
    for (const auto& [first, last] : batches) {
        session->ingest(std::vector<LibraryIndexEntry>(entries.begin() + first, entries.begin() + last));
        for (std::size_t i = first; i < last; ++i) {
            if (const auto* ready = std::get_if<LibraryIndexReadyEntry>(&entries[i]))
                fs::remove(work / ready->resource.cachePath);
        }
    }
    // The cast relies on makeIndexSession returning a HelperLibraryIndexSession. Numbering starts
    // at 0, so three accepted batches leave 3 as the next number.
    EXPECT_EQ(static_cast<HelperLibraryIndexSession*>(session.get())->nextBatch(), 3);

    std::vector<double> progress;
    // By now every cached original has been deleted, so the report has to come from what the
    // session kept during ingest.
    LibraryIndexOutput output = session->finalize([&](double f) { progress.push_back(f); });
    session->close();

    EXPECT_EQ(output.selectionCount, static_cast<std::int64_t>(library.size()));
    EXPECT_EQ(output.visitedCount, static_cast<std::int64_t>(library.size()));
    EXPECT_EQ(output.skipped, skipped);
    EXPECT_NO_THROW(output.report.validate());
    EXPECT_NO_THROW(manifest.verify(output.report));
    // Twelve assets less four skips leaves eight resources. The undecodable lib/9 counts as well,
    // since it was read and cached.
    EXPECT_EQ(output.report.resourceCount, 8);

    ASSERT_EQ(output.report.exactResourceGroups.size(), 1u);
    EXPECT_EQ(output.report.exactResourceGroups[0].sha256, sha256DigestHex(std::string_view(copy)));
    ASSERT_TRUE(output.report.similarGroups.has_value());
    bool nearPairFound = false;
    const std::string nearA = hmacHex(std::string_view("lib/4"), ByteView(scanKey));
    const std::string nearB = hmacHex(std::string_view("lib/6"), ByteView(scanKey));
    for (const auto& group : *output.report.similarGroups) {
        std::set<std::string> assets;
        for (const auto& member : group.members) assets.insert(member.assetID);
        // Both tokens must appear in the same group. Further members are allowed, and the result
        // stays true once one group has matched.
        nearPairFound = nearPairFound || (assets.count(nearA) && assets.count(nearB));
    }
    EXPECT_TRUE(nearPairFound);
    ASSERT_TRUE(output.report.nearSkipped.has_value());
    // This one is lib/9, whose bytes are plain text; the capture_time_unknown below is lib/12.
    // Using at() makes a missing reason throw instead of reading as zero.
    EXPECT_EQ(output.report.nearSkipped->at("image_decode_or_pixel_budget"), 1);
    EXPECT_EQ(output.report.nearSkipped->at("capture_time_unknown"), 1);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 1.0);

    // The external-work marker must not outlive the closed session.
    EXPECT_FALSE(fs::exists(work / ".session-cache-external-work"));
    manifest.close();
    owner->close();
}

// Runs the same library through a single scan of a snapshot instead of an index session. The
// cached files stay in place here because the engine reads them during the scan, and the second
// half of the test depends on being able to alter one.
TEST(RealEngine, LibrarySnapshotRunMatchesTheManifest) {
    auto host = realEngine();
    if (!host) GTEST_SKIP() << "the engine is not built";
    const std::vector<Asset> library = generatedLibrary();
    testing::TempFolder parent;
    auto owner = OwnedCacheDirectory::create(parent.path(), "Library-" + newUuid(), false);
    const Bytes scanKey = crypto::randomBytes(32);
    LibraryExpectedManifest manifest(owner->directory(), scanKey);
    std::map<std::string, std::int64_t> skipped;
    PhotoScanSnapshot snapshot({}, kLiveNearSettings);
    for (const auto& entry : cacheLibrary(library, owner->directory(), scanKey, manifest, skipped)) {
        // Only ready entries reach the snapshot; the skips counted by cacheLibrary play no part in
        // this test.
        if (const auto* ready = std::get_if<LibraryIndexReadyEntry>(&entry)) snapshot.resources.push_back(ready->resource);
    }
    LibraryEngineBridge bridge(owner, *host);
    PreviewReport report = bridge.scan(snapshot, owner->directory());
    EXPECT_NO_THROW(manifest.verify(report));
    EXPECT_EQ(report.exactResourceGroups.size(), 1u);
    EXPECT_FALSE(fs::exists(owner->directory() / ".session-cache-external-work"));

    // A cached original that changed after it was read is refused by the engine.
    testing::writeText(owner->directory() / snapshot.resources[0].cachePath, "changed");
    // The snapshot still carries the digest and size of the original lib/1, while its file now
    // holds the seven bytes of "changed".
    EXPECT_EQ(testing::failureOf<ReviewFailure>([&] { bridge.scan(snapshot, owner->directory()); }),
              ReviewFailure::engineRejected);
    manifest.close();
    owner->close();
}

}  // namespace
}  // namespace lumasift
