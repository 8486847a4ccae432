/*
 * Sends snapshot requests to the engine in process and checks the exit status and JSON reply, for
 * exact groups, similar groups, skip counts and refusals. Each test fills a temporary cache
 * through resourceFor, which writes a file and returns the JSON entry describing it, then wraps
 * the entries with snapshot() and sends them with run(). Because an entry is built when its file
 * is written, overwriting the file afterwards leaves a stale description, which is how the
 * change-detection tests work. Malformed requests bypass run() and go to runInProcess as raw text.
 */
#include <filesystem>
#include <set>
#include <unistd.h>

#include <gtest/gtest.h>

#include "LumasiftStoreEngine/imaging/synth/ImageSynth.h"
#include "platform/core/Hex.h"
#include "tests/engine/EngineTestSupport.h"

namespace lumasift::engine {
namespace {

using namespace testing;

const std::string kFixtureText = "two identical synthetic original resources; no actual Photos access";

// Title and keywords are left out of knownFields on purpose: reports built from this metadata must
// list exactly those two as missing. The width and height values are covered by the single field
// name "dimensions".
Json fixtureMetadata() {
    return {{"knownFields", {"favorite", "edited", "raw", "livePhoto", "albums", "captureDate", "location", "dimensions"}},
            {"favorite", false},
            {"edited", false},
            {"raw", false},
            {"livePhoto", false},
            {"albums", Json::array()},
            {"captureDate", "2026-01-01T00:00:00Z"},
            {"width", 100},
            {"height", 100}};
}

// A null near leaves the nearSettings key out altogether instead of sending null, so the engine
// sees a request that never asked for similarity. Resources are taken by value, so callers can
// send the same array again.
Json snapshot(Json resources, const Json& near = nullptr) {
    Json request = {{"schemaVersion", 1}, {"resources", std::move(resources)}};
    if (!near.is_null()) request["nearSettings"] = near;
    return request;
}

// Successful reports echo these settings, and the tests compare the echo with this same object.
const Json kSnapshotNear = {{"windowSeconds", 180}, {"hammingThreshold", 10}};

// Sent as the application's encoder writes it: "/" escaped as "\/".
Call run(const TempFolder& cache, const Json& request, const AnalysisOptions& options = {}) {
    return runInProcess({"--cache-root", cache.path()}, json::canonical(request), options);
}

// One request is sent four times while the first file goes from intact to a different length, then
// to the same length with other bytes, then to absent. The order matters, as each step replaces
// the state left by the one before.
TEST(SnapshotRun, SelfTestFlowGroupsTheTwoFilesAndRefusesAChangedOne) {
    TempFolder cache;
    Json resources = Json::array();
    for (int n = 1; n <= 2; ++n) {
        // The asset ID contains slashes, so it travels through the escaped form that run() sends
        // and has to come back unescaped in the report. The cache path is a separate, flat name.
        resources.push_back(resourceFor(cache.path(), "fixture-" + std::to_string(n) + "/L0/001",
                                        "fixture-" + std::to_string(n) + ".jpg", kFixtureText, fixtureMetadata()));
    }
    Call first = run(cache, snapshot(resources));
    ASSERT_EQ(first.status, 0) << first.reply;
    EXPECT_EQ(validateReport(first.reply), "");
    EXPECT_EQ(first.reply["resourceCount"], 2);
    EXPECT_EQ(first.reply["assetCount"], 2);
    ASSERT_EQ(first.reply["exactResourceGroups"].size(), 1u);
    const Json& group = first.reply["exactResourceGroups"][0];
    // Equal bytes alone do not permit automatic queueing: with title and keywords unknown, the
    // decision stays at keeping both.
    EXPECT_EQ(group["decision"],
              Json({{"risk", "unknown"}, {"can_auto_queue", false}, {"recommended_action", "keep_both"}}));
    EXPECT_EQ(group["sha256"], sha256Hex(kFixtureText));
    EXPECT_EQ(group["members"][0]["missingMetadata"], Json({"title", "keywords"}));
    EXPECT_EQ(group["members"][1]["cachePath"], "fixture-2.jpg");
    EXPECT_EQ(group["members"][1]["assetID"], "fixture-2/L0/001");
    // No near settings: nothing compared, nothing skipped, nothing claimed.
    EXPECT_EQ(first.reply["similarGroups"], Json::array());
    EXPECT_FALSE(first.reply.contains("nearSkipped"));
    EXPECT_FALSE(first.reply.contains("nearSettings"));

    // The new content is 23 bytes against the 67 described in the request, so the length already
    // differs.
    writeFile(cache / "fixture-1.jpg", "changed synthetic cache");
    Call changed = run(cache, snapshot(resources));
    EXPECT_NE(changed.status, 0);
    EXPECT_EQ(changed.reply["ok"], false);
    EXPECT_EQ(changed.reply["code"], "file_changed");

    // Same length, other bytes: the digest catches it.
    std::string sameLength = kFixtureText;
    sameLength[0] = 'T';
    writeFile(cache / "fixture-1.jpg", sameLength);
    EXPECT_EQ(run(cache, snapshot(resources)).reply["code"], "file_changed");

    ::unlink((cache / "fixture-1.jpg").c_str());
    // A file that is gone has its own code, distinct from one whose content differs.
    EXPECT_EQ(run(cache, snapshot(resources)).reply["code"], "file_unavailable");
}

// The largest file is read first, yet the refusal names the lowest-numbered resource that failed,
// whatever the number of workers.
TEST(SnapshotRun, RefusalNamesTheLowestNumberedFailureThoughTheLargestIsReadFirst) {
    // A fresh cache per round is needed because the round overwrites two of its files.
    for (unsigned workers : {1u, 4u}) {
        SCOPED_TRACE(workers);
        TempFolder cache;
        const std::string small = "small original";
        const std::string large(4096, 'L');
        // The sizes are 14, 4096 and 4097 bytes, so resource 2 is the largest. Resource 1 stays
        // intact, while 0 and 2 both get wrong bytes below.
        Json resources = {resourceFor(cache.path(), "A", "a.jpg", small), resourceFor(cache.path(), "B", "b.jpg", large),
                          resourceFor(cache.path(), "C", "c.jpg", large + "C")};
        // Same sizes, other bytes: both fail only once read.
        writeFile(cache / "a.jpg", std::string(small.size(), 's'));
        writeFile(cache / "c.jpg", std::string(large.size() + 1, 'c'));
        Call call = run(cache, snapshot(resources), AnalysisOptions{.workers = workers});
        EXPECT_EQ(call.reply["code"], "file_changed");
        // Resource 2 fails as well and is read earlier, so reporting whichever failure turned up
        // first would name the wrong index here.
        EXPECT_EQ(call.reply["message"].get<std::string>().rfind("resources[0]:", 0), 0u) << call.reply;
    }
}

TEST(SnapshotRun, MissingMetadataFollowsKnownFieldsAndFlagValues) {
    const Json allKnown = completeMetadata();
    // Metadata is taken by value, so each call edits its own copy and allKnown stays complete for
    // the other rows.
    auto with = [&](Json metadata, const std::string& key, const Json& value) {
        metadata[key] = value;
        return metadata;
    };
    // The flag is true while livePhoto is absent from knownFields. Both facts must show: the field
    // is reported as missing, and the companion resources are reported because of the flag.
    Json liveUnknown = with(allKnown, "livePhoto", true);
    liveUnknown["knownFields"] = {"favorite", "edited",     "raw",   "albums",  "captureDate",
                                  "location", "dimensions", "title", "keywords"};
    // With no field known, all ten names are missing, and the edited and raw flags still add their
    // two resource entries. There is no livePhoto flag, so no live-photo entry is expected.
    Json nothingKnown = {{"knownFields", Json::array()}, {"edited", true}, {"raw", true}};
    struct Case {
        Json metadata;
        Json expected;
    } cases[] = {
        {allKnown, Json::array()},
        {fixtureMetadata(), {"title", "keywords"}},
        {with(allKnown, "raw", true), {"raw_companion_resources"}},
        {liveUnknown, {"livePhoto", "live_photo_companion_resources"}},
        {with(allKnown, "edited", true), {"adjustment_resources"}},
        {nothingKnown,
         {"favorite", "edited", "raw", "livePhoto", "albums", "captureDate", "location", "dimensions", "title", "keywords",
          "raw_companion_resources", "adjustment_resources"}},
    };
    for (const Case& c : cases) {
        TempFolder cache;
        // Identical bytes put both files in one exact group. The second has complete metadata and
        // must report an empty list, which shows that gaps are kept per member and do not spread
        // across the group.
        Json resources = {resourceFor(cache.path(), "A", "a.jpg", "same bytes", c.metadata),
                          resourceFor(cache.path(), "B", "b.jpg", "same bytes", allKnown)};
        Call call = run(cache, snapshot(resources));
        ASSERT_EQ(call.status, 0) << call.reply;
        EXPECT_EQ(validateReport(call.reply), "");
        const Json& members = call.reply["exactResourceGroups"][0]["members"];
        EXPECT_EQ(members[0]["missingMetadata"], c.expected) << c.metadata;
        EXPECT_EQ(members[1]["missingMetadata"], Json::array());
    }
}

TEST(SnapshotRun, NearFixtureGivesOneExactAndOneSimilarGroup) {
    TempFolder cache;
    Json resources = Json::array();
    for (int t = 0; t < 5; ++t) {
        resources.push_back(resourceFor(cache.path(), "asset-token-" + std::to_string(t),
                                        "native-" + std::to_string(t) + ".png", nearFixturePng(t),
                                        nearFixtureMetadata(t)));
    }
    // The exact group expected below rests on fixtures 2 and 3 being byte-identical, so a changed
    // fixture stops the test here instead of looking like an engine failure.
    ASSERT_EQ(readFile(cache / "native-2.png"), readFile(cache / "native-3.png"));
    for (unsigned workers : {1u, 4u}) {
        Call call = run(cache, snapshot(resources, kSnapshotNear), AnalysisOptions{.workers = workers});
        ASSERT_EQ(call.status, 0) << call.reply;
        const Json& report = call.reply;
        EXPECT_EQ(validateReport(report), "");
        EXPECT_EQ(report["resourceCount"], 5);
        EXPECT_EQ(report["assetCount"], 5);
        EXPECT_EQ(report["nearSettings"], kSnapshotNear);
        EXPECT_FALSE(report.contains("nearSkipped"));
        ASSERT_EQ(report["exactResourceGroups"].size(), 1u);
        // Fixtures 0 and 1 make up the one similar group. The identical pair 2 and 3 must not open
        // a second one, as it is already reported as exact.
        ASSERT_EQ(report["similarGroups"].size(), 1u);
        const Json& exact = report["exactResourceGroups"][0];
        EXPECT_EQ(exact["members"][0]["assetID"], "asset-token-2");
        EXPECT_EQ(exact["members"][1]["assetID"], "asset-token-3");
        const Json& similar = report["similarGroups"][0];
        ASSERT_EQ(similar["members"].size(), 2u);
        EXPECT_EQ(similar["members"][0]["assetID"], "asset-token-0");
        EXPECT_EQ(similar["members"][1]["assetID"], "asset-token-1");
        EXPECT_EQ(similar["blockedByExact"], false);
        EXPECT_EQ(similar["nearSettings"], kSnapshotNear);
        EXPECT_EQ(similar["decision"]["risk"], "unknown");
        EXPECT_NE(similar["members"][0]["resourceSHA256"], similar["members"][1]["resourceSHA256"]);
        // The count includes the member itself, so a file without a twin has 1, not 0.
        EXPECT_EQ(similar["members"][1]["exactCopyCount"], 1);
        // A similar group has no single file content to hash, yet it carries its own digest in the
        // same 64-digit lowercase form, different from that of the exact group.
        EXPECT_TRUE(isLowerHex64(similar["sha256"].get<std::string>()));
        EXPECT_NE(similar["sha256"], exact["sha256"]);
    }
}

// Seven files share one cache: four versions of one photo that belong together, and three that
// must stay out for different reasons, namely another scene, a broken file and a late capture
// time.
TEST(SnapshotRun, OnePhotoInSeveralEncodingsIsOneMomentAndOtherScenesStayOut) {
    TempFolder cache;
    const synth::RgbImage photo = synth::makePhoto(640, 480, 7);
    const synth::RgbImage other = synth::makePhoto(640, 480, 8);
    auto text = [](const Bytes& bytes) { return toString(ByteView(bytes)); };
    const std::string jpeg = text(synth::encodeJpeg(photo, 90));
    // Turns an offset into a timestamp: 90 gives 10:01:30 and 400 gives 10:06:40. The minute is
    // written after a fixed 0, so offsets must stay below 600 seconds.
    auto at = [](int seconds) {
        return completeMetadata("2026-03-01T10:0" + std::to_string(seconds / 60) + ":" + (seconds % 60 < 10 ? "0" : "") +
                                std::to_string(seconds % 60) + "Z");
    };
    // The window is 180 seconds. The four matching versions lie at 0, 30, 60 and 90; the other
    // scene at 10 is inside the window, so its content has to keep it out. The last file is 310
    // seconds after the copy, and its extra zero byte makes it differ from c.png, which would
    // otherwise form a second exact group.
    Json resources = {
        resourceFor(cache.path(), "jpeg", "a.jpg", jpeg, at(0)),
        resourceFor(cache.path(), "other-scene", "b.jpg", text(synth::encodeJpeg(other, 90)), at(10)),
        resourceFor(cache.path(), "png", "c.png", text(synth::encodePng(photo)), at(30)),
        resourceFor(cache.path(), "half-size", "d.jpg", text(synth::encodeJpeg(synth::resizeArea(photo, 320, 240), 70)),
                    at(60)),
        resourceFor(cache.path(), "copy", "e.jpg", jpeg, at(90)),
        resourceFor(cache.path(), "truncated", "f.jpg", jpeg.substr(0, jpeg.size() / 3), at(100)),
        resourceFor(cache.path(), "too-late", "g.png", text(synth::encodePng(photo)) + std::string(1, '\0'), at(400)),
    };
    Call call = run(cache, snapshot(resources, kSnapshotNear));
    ASSERT_EQ(call.status, 0) << call.reply;
    EXPECT_EQ(validateReport(call.reply), "");
    ASSERT_EQ(call.reply["similarGroups"].size(), 1u) << call.reply["similarGroups"];
    const Json& group = call.reply["similarGroups"][0];
    // Collected into a set, so the test does not depend on the order of members.
    std::set<std::string> members;
    for (const Json& m : group["members"]) members.insert(m["assetID"].get<std::string>());
    EXPECT_EQ(members, (std::set<std::string>{"jpeg", "png", "half-size", "copy"}));
    EXPECT_EQ(group["blockedByExact"], true);  // the JPEG and its copy
    ASSERT_EQ(call.reply["exactResourceGroups"].size(), 1u);
    // Only the file cut to a third counts as skipped. The late one decodes and has a capture time,
    // so staying ungrouped is not a skip.
    EXPECT_EQ(call.reply["nearSkipped"], Json({{"image_decode_or_pixel_budget", 1}}));
}

TEST(SnapshotRun, NearSkipsAreCountedByReasonWithoutZeroCounts) {
    TempFolder cache;
    Json noDate = completeMetadata();
    // Only captureDate is dropped from the list; the metadata entry itself is not erased. A date
    // not declared as known must count as unknown.
    noDate["knownFields"] = {"favorite", "edited",     "raw",   "livePhoto", "albums",
                             "location", "dimensions", "title", "keywords"};
    // The space and the missing Z break the timestamp form used elsewhere, so a date that is
    // declared known but unreadable falls under the same reason as an unknown one.
    Json badDate = completeMetadata("2026-01-01 00:00:00");
    // A PNG cut short and a PNG whose header claims 100,000 × 100,000 pixels.
    std::string truncated = nearFixturePng(0).substr(0, 200);
    std::string bomb = nearFixturePng(0);
    // In a PNG, width and height are big-endian 32-bit numbers at offsets 16 and 20. The bytes 00
    // 01 86 A0 are 65536 + 34304 + 160 = 100000.
    bomb[16] = 0, bomb[17] = 1, bomb[18] = char(0x86), bomb[19] = char(0xA0);
    bomb[20] = 0, bomb[21] = 1, bomb[22] = char(0x86), bomb[23] = char(0xA0);
    Json resources = {
        resourceFor(cache.path(), "A", "sample-1.jpg", "same synthetic resource", completeMetadata()),
        resourceFor(cache.path(), "B", "sample-2.jpg", "same synthetic resource", completeMetadata()),
        resourceFor(cache.path(), "C", "c.png", truncated, completeMetadata()),
        resourceFor(cache.path(), "D", "d.png", bomb, completeMetadata()),
        resourceFor(cache.path(), "E", "e.png", nearFixturePng(0), noDate),
        resourceFor(cache.path(), "F", "f.png", nearFixturePng(1), badDate),
    };
    Call call = run(cache, snapshot(resources, kSnapshotNear));
    ASSERT_EQ(call.status, 0) << call.reply;
    EXPECT_EQ(validateReport(call.reply), "");
    // E and F lack a usable time, which makes 2. A and B hold plain text, C is cut short and D is
    // too large, which makes 4. A and B still form an exact group, since that needs equal bytes
    // and no decoding.
    EXPECT_EQ(call.reply["nearSkipped"], Json({{"capture_time_unknown", 2}, {"image_decode_or_pixel_budget", 4}}));
    EXPECT_EQ(call.reply["exactResourceGroups"].size(), 1u);
    // E and F hold fixtures 0 and 1, the pair that groups as similar when dated, so the missing
    // times alone keep them apart.
    EXPECT_EQ(call.reply["similarGroups"].size(), 0u);

    // Only capture times missing: the other key is left out.
    Json dated = {resources[4], resources[5]};
    EXPECT_EQ(run(cache, snapshot(dated, kSnapshotNear)).reply["nearSkipped"], Json({{"capture_time_unknown", 2}}));
}

// No resources is a valid request even with near settings: the status is 0 and the group list is
// an empty array, not null or absent.
TEST(SnapshotRun, EmptySnapshotIsAValidReport) {
    TempFolder cache;
    Call call = run(cache, snapshot(Json::array(), kSnapshotNear));
    ASSERT_EQ(call.status, 0);
    EXPECT_EQ(validateReport(call.reply), "");
    EXPECT_EQ(call.reply["resourceCount"], 0);
    EXPECT_EQ(call.reply["exactResourceGroups"], Json::array());
}

TEST(SnapshotRun, MalformedRequestsAreRefusedWithoutEchoingValues) {
    TempFolder cache;
    // These names double as markers: the loop at the end searches each refusal message for them.
    const Json good = resourceFor(cache.path(), "secret-asset-name", "private-name.jpg", "bytes", completeMetadata());
    ::link((cache / "private-name.jpg").c_str(), (cache / "hard-link.jpg").c_str());
    auto changed = [&](const std::string& key, const Json& value) {
        Json r = good;
        r[key] = value;
        return r;
    };
    Json noKnown = good;
    noKnown["metadata"].erase("knownFields");
    Json badFlag = good;
    badFlag["metadata"]["favorite"] = "yes";
    // Another asset ID and another path, but a hard link to the same file. Repeats therefore have
    // to be recognised by file identity, as comparing paths would miss this one.
    Json sameFile = changed("assetID", "other");
    sameFile["cachePath"] = "hard-link.jpg";
    // Files whose bytes no longer match: a repeated file is refused before any file is read.
    const Json stale = changed("sha256", sha256Hex(std::string("older bytes")));
    // The file holds 5 bytes and the entry claims 6, so it is refused as changed once files are
    // examined.
    Json staleOther = resourceFor(cache.path(), "third-asset", "private-name-3.jpg", "third", completeMetadata());
    staleOther["byteCount"] = 6;
    struct Case {
        std::string request;
        std::string code;
    } cases[] = {
        {"not json", "invalid_request"},
        {"[1,2]", "invalid_request"},
        {Json({{"schemaVersion", 2}, {"resources", Json::array()}}).dump(), "unsupported_schema"},
        {Json({{"resources", Json::array()}}).dump(), "invalid_request"},
        {snapshot({noKnown}).dump(), "invalid_request"},
        {snapshot({badFlag}).dump(), "invalid_request"},
        {snapshot({changed("sha256", std::string(64, 'A'))}).dump(), "invalid_request"},
        {snapshot({changed("byteCount", 0)}).dump(), "invalid_request"},
        {snapshot({changed("byteCount", 5.0)}).dump(), "invalid_request"},
        {snapshot({good}, {{"windowSeconds", 0}, {"hammingThreshold", 10}}).dump(), "invalid_request"},
        {snapshot({good}, {{"windowSeconds", 180}, {"hammingThreshold", 65}}).dump(), "invalid_request"},
        {snapshot({good, good}).dump(), "invalid_request"},
        {snapshot({good, sameFile}).dump(), "invalid_request"},
        {snapshot({stale, sameFile}).dump(), "invalid_request"},
        {snapshot({good, sameFile, staleOther}).dump(), "invalid_request"},
        {snapshot({staleOther, good}).dump(), "file_changed"},
        {snapshot({changed("cachePath", "../private-name.jpg")}).dump(), "path_refused"},
        {snapshot({changed("cachePath", cache / "private-name.jpg")}).dump(), "path_refused"},
    };
    for (const Case& c : cases) {
        // Sent as raw text, because the first row is not JSON and could not pass through run().
        Call call = runInProcess({"--cache-root", cache.path()}, c.request);
        EXPECT_EQ(call.status, 1) << c.request;
        EXPECT_EQ(call.reply["ok"], false);
        EXPECT_EQ(call.reply["code"], c.code) << c.request << " -> " << call.reply;
        const std::string message = call.reply["message"];
        // The "private-name" marker also matches private-name-3.jpg, and "/tmp" catches a message
        // that spells out an absolute temporary path.
        for (const char* secret : {"secret-asset-name", "private-name", "hard-link", "/tmp"}) {
            EXPECT_EQ(message.find(secret), std::string::npos) << message;
        }
    }
}

}  // namespace
}  // namespace lumasift::engine
