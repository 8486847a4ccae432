/*
 * Checks how an index session and the bridge above it talk to the engine helper, by running a fake
 * helper and reading back the requests it saved. A session sends a create, numbered ingest batches
 * and then the finalize requests, each as its own helper launch, so the launch index picks out the
 * request to inspect. With a cache owner, a marker file lies in the cache folder while a helper
 * runs. Time-outs follow a manual clock that the tests advance, while waiting for processes uses
 * real time.
 */
#include <gtest/gtest.h>

#include "tests/support/FailureOf.h"

#include <fstream>
#include <future>
#include <map>

#include "FakeHelper.h"
#include "Lumasift_Direct/Engine/LibraryEngineBridge.h"
#include "Lumasift_Direct/Engine/LibraryIndexSession.h"
#include "StoreCore/Cache/OwnedCacheDirectory.h"
#include "StoreCore/Shared/Hex.h"
#include "StoreCore/Shared/JsonDecode.h"

namespace lumasift {
namespace {

using json::Json;
using testing::FakeHelper;
namespace fs = std::filesystem;

// The expected session token and the expected album values are both computed from this key.
const Bytes kScanKey(32, 0x5a);

// Everything follows from n, so a test can rebuild the resource it sent. A large titleBytes serves
// only to make the payload big; with 0 the title stays unset although it is listed as a known
// field.
PhotoResourceSnapshot resource(int n, std::size_t titleBytes = 0) {
    PhotoResourceSnapshot snapshot;
    snapshot.assetID = sha256Hex("asset-" + std::to_string(n));
    snapshot.resourceID = sha256Hex("resource-" + std::to_string(n));
    snapshot.cachePath = "A/" + std::to_string(n) + ".jpg";
    snapshot.sha256 = sha256Hex("bytes-" + std::to_string(n));
    snapshot.byteCount = 100 + n;
    snapshot.metadata.knownFields = {"title"};
    if (titleBytes > 0) snapshot.metadata.title = std::string(titleBytes, 't');
    return snapshot;
}

// The slot doubles as the resource number, and the revision text contains it.
// PayloadCarriesSlotRevisionDigestAndKeyedAlbums relies on this exact text.
LibraryIndexEntry ready(int slot, std::size_t titleBytes = 0) {
    return LibraryIndexReadyEntry{slot, resource(slot, titleBytes), "photo-content-v1:" + std::to_string(slot)};
}

LibraryIndexEntry skipped(int slot) {
    return LibraryIndexSkippedEntry{slot, sha256Hex("skip-" + std::to_string(slot)), "resource_timeout"};
}

// Merges the extra keys over the session mode, so a test names only the behaviour it wants to
// change.
Json sessionConfig(Json extra = Json::object()) {
    Json config = {{"mode", "session"}};
    for (auto& [key, value] : extra.items()) config[key] = value;
    return config;
}

using lumasift::testing::failureOf;

TEST(IndexSession, CreateSendsTheEnvelopeTokenAndIndexFolderWithTheMarkerHeld) {
    FakeHelper fake(sessionConfig());
    // The session gets both the folder and its owner; the owner is what lets it set the work
    // marker there.
    auto owner = OwnedCacheDirectory::create(fake.root(), "Work", false);
    HelperLibraryIndexSession session(owner->directory(), kScanKey, owner, fake.host());
    session.create(3);

    Json request = json::parse(fake.request(0));
    EXPECT_EQ(request["schemaVersion"], 1);
    EXPECT_EQ(request["operation"], "create");
    EXPECT_EQ(request["selectionCount"], 3);
    EXPECT_EQ(request["nearSettings"], Json({{"windowSeconds", 180}, {"hammingThreshold", 10}}));
    // The token is the SHA-256 of the scan key, never the key itself; the same key gives the same token.
    EXPECT_EQ(request["sessionToken"], sha256DigestHex(ByteView(kScanKey)));
    EXPECT_NE(request["sessionToken"], hexLower(ByteView(kScanKey)));
    // A second session on the same key yields the same token. It is only asked for the token, so
    // it starts no helper and needs no owner.
    EXPECT_EQ(HelperLibraryIndexSession(owner->directory(), kScanKey, nullptr, fake.host()).sessionToken(),
              session.sessionToken());

    EXPECT_EQ(session.index().parent_path(), owner->directory());
    // A result of 0 from rfind with start position 0 means that the name begins with this prefix.
    EXPECT_EQ(session.index().filename().string().rfind("PrivateIndex-", 0), 0u);
    EXPECT_EQ(fake.arguments(0),
              Json({"--cache-root", owner->directory().string(), "--index-root", session.index().string()}));
    // The fake leaves this file in its own folder when it saw the work marker during launch 0. The
    // next check shows that the marker itself is gone once the request has ended.
    EXPECT_TRUE(fs::exists(fake.helperFolder() / "marker-0"));
    EXPECT_FALSE(fs::exists(owner->directory() / ".session-cache-external-work"));
}

TEST(IndexSession, IngestSplitsAtTheLimitAndNumbersBatchesAcrossCalls) {
    FakeHelper fake(sessionConfig());
    HelperLibraryIndexSession session(fake.cacheRoot(), kScanKey, nullptr, fake.host());
    // With nothing to send, no helper starts and no batch number is used up; the first real batch
    // below is still number 0.
    session.ingest({});
    EXPECT_TRUE(fake.launches().empty());

    // Three payloads of about 4 MiB each cannot share a 6 MiB request.
    session.ingest({ready(0, 4 * kMiB), skipped(1), ready(2, 4 * kMiB), ready(3, 4 * kMiB)});
    // A separate call continues the numbering: its request is batch 3.
    session.ingest({skipped(4)});
    ASSERT_EQ(fake.launches().size(), 4u);
    std::vector<std::vector<std::int64_t>> slots;
    for (int launch = 0; launch < 4; ++launch) {
        Json request = json::parse(fake.request(launch));
        EXPECT_EQ(request["operation"], "ingest");
        EXPECT_EQ(request["batchNumber"], launch);
        std::vector<std::int64_t> sent;
        // Collects the resources before the skips, so the expected lists hold slots in that order,
        // not in the order of the JSON.
        for (const auto& r : request["resources"]) sent.push_back(r["slot"]);
        for (const auto& s : request["skips"]) sent.push_back(s["slot"]);
        slots.push_back(sent);
    }
    EXPECT_EQ(slots, (std::vector<std::vector<std::int64_t>>{{0, 1}, {2}, {3}, {4}}));
    EXPECT_EQ(session.nextBatch(), 4);
}

TEST(IndexSession, SkipsAloneFillOneRequestUpToTheLimit) {
    FakeHelper fake(sessionConfig());
    HelperLibraryIndexSession session(fake.cacheRoot(), kScanKey, nullptr, fake.host());
    std::vector<LibraryIndexEntry> skips;
    // 49,152 skips still fit into a single request.
    for (int slot = 0; slot < 49152; ++slot) skips.push_back(skipped(slot));
    session.ingest(skips);
    ASSERT_EQ(fake.launches().size(), 1u);
    Json request = json::parse(fake.request(0));
    EXPECT_TRUE(request["resources"].empty());
    EXPECT_EQ(request["skips"].size(), 49152u);
    EXPECT_EQ(request["skips"][7], Json({{"slot", 7}, {"assetID", sha256Hex("skip-7")}, {"reason", "resource_timeout"}}));

    // One entry more splits the call into requests of 49,152 and 1. With the launch from the first
    // call that makes three, and the single skip is in launch 2.
    skips.push_back(skipped(49152));
    session.ingest(skips);
    EXPECT_EQ(fake.launches().size(), 3u);
    EXPECT_EQ(json::parse(fake.request(2))["skips"].size(), 1u);
    EXPECT_EQ(session.nextBatch(), 3);
}

TEST(IndexSession, PayloadCarriesSlotRevisionDigestAndKeyedAlbums) {
    FakeHelper fake(sessionConfig());
    HelperLibraryIndexSession session(fake.cacheRoot(), kScanKey, nullptr, fake.host());
    // Unpacked from the variant so that albums can be set; slot 6 keeps none, for comparison.
    auto withAlbums = std::get<LibraryIndexReadyEntry>(ready(5));
    withAlbums.resource.metadata.albums = std::vector<std::string>{"album/one", "album/two"};
    session.ingest({withAlbums, ready(6)});

    Json request = json::parse(fake.request(0));
    const Json& first = request["resources"][0];
    // Album names are keyed with the SHA-256 of the scan key, not with the scan key itself.
    const auto sessionKey = crypto::sha256(ByteView(kScanKey));
    EXPECT_EQ(first["slot"], 5);
    // The request carries the hash of the revision text in place of the text.
    EXPECT_EQ(first["sourceRevision"], sha256DigestHex(std::string_view("photo-content-v1:5")));
    EXPECT_EQ(first["metadata"]["albums"],
              Json({hmacHex("album/one", ByteView(sessionKey)), hmacHex("album/two", ByteView(sessionKey))}));
    EXPECT_EQ(first["cachePath"], "A/5.jpg");
    // Decoding the payload gives back the asset identifier of the resource that was sent.
    EXPECT_EQ(photoResourceSnapshotFromJson(request["resources"][1]).assetID, resource(6).assetID);
    // Albums that were never set are left out altogether rather than sent as an empty list.
    EXPECT_FALSE(request["resources"][1]["metadata"].contains("albums"));
    // Searches the raw request text, so the plain album name may not turn up in any field.
    EXPECT_EQ(fake.request(0).find("album/one"), std::string::npos);
}

TEST(IndexSession, EchoesMustBeEqualIntegers) {
    // Each override spoils one echoed value. The request is batch 0 with two entries, so the text
    // "0", the batch number 1 and the entry count 1 all have to be refused.
    const Json overrides[] = {
        {{"batchNumber", "0"}},
        {{"batchNumber", 1}},
        {{"committedEntries", 1}},
        {{"committedResources", 2.0}},
    };
    for (const auto& override : overrides) {
        FakeHelper fake(sessionConfig({{"overrides", {{"ingest", override}}}}));
        HelperLibraryIndexSession session(fake.cacheRoot(), kScanKey, nullptr, fake.host());
        EXPECT_EQ(failureOf<LibraryIndexFailure>([&] {
                      session.ingest({ready(0), skipped(1)});
                  }),
                  LibraryIndexFailure::operationFailed)
            << override.dump();
        // A refused reply does not advance the numbering.
        EXPECT_EQ(session.nextBatch(), 0);
    }
    // This reply echoes the batch and entry counts correctly but has no committedResources, and a
    // missing echo is refused like a wrong one.
    FakeHelper missing(sessionConfig({{"replies", {{"ingest", R"({"ok":true,"batchNumber":0,"committedEntries":1})"}}}}));
    HelperLibraryIndexSession session(missing.cacheRoot(), kScanKey, nullptr, missing.host());
    EXPECT_EQ(failureOf<LibraryIndexFailure>([&] { session.ingest({skipped(0)}); }), LibraryIndexFailure::operationFailed);
}

TEST(IndexSession, RefusesWithoutSendingWhenAPayloadIsTooLargeOrTheSessionClosed) {
    FakeHelper fake(sessionConfig());
    HelperLibraryIndexSession session(fake.cacheRoot(), kScanKey, nullptr, fake.host());
    EXPECT_EQ(failureOf<LibraryIndexFailure>([&] {
                  // The title alone takes up 6 MiB, so with its other fields this entry cannot fit
                  // even in a request of its own. The skip ahead of it is not sent either.
                  session.ingest({skipped(0), ready(1, 6 * kMiB)});
              }),
              LibraryIndexFailure::operationFailed);
    EXPECT_TRUE(fake.launches().empty());

    // The refused ingest does not stop the session from creating its index.
    session.create(2);
    ASSERT_TRUE(fs::is_directory(session.index()));
    session.close();
    EXPECT_FALSE(fs::exists(session.index()));
    EXPECT_EQ(failureOf<LibraryIndexFailure>([&] { session.ingest({skipped(0)}); }), LibraryIndexFailure::operationFailed);
    // Closing twice is allowed.
    EXPECT_NO_THROW(session.close());
    // The one launch is the create: neither the refused ingests nor close started a helper.
    EXPECT_EQ(fake.launches().size(), 1u);
}

TEST(IndexSession, TimeOutsGrowWithTheIngestSize) {
    // The values fit 30 seconds plus 4 per entry, with 120 as the lower limit. For 22 entries that
    // is 118, raised to 120; 23 entries give 122 and 64 give 286.
    EXPECT_EQ(HelperLibraryIndexSession::ingestTimeoutSeconds(1), 120);
    EXPECT_EQ(HelperLibraryIndexSession::ingestTimeoutSeconds(22), 120);
    EXPECT_EQ(HelperLibraryIndexSession::ingestTimeoutSeconds(23), 122);
    EXPECT_EQ(HelperLibraryIndexSession::ingestTimeoutSeconds(64), 286);
}

TEST(IndexSession, AnIngestRunsPastTheDefaultTimeOutButNotPastItsOwn) {
    // 64 entries get 286 s: at 285 s the helper is still waited for, at 286 s it is stopped.
    FakeHelper fake(sessionConfig({{"hangBeforeReply", true}}));
    HelperLibraryIndexSession session(fake.cacheRoot(), kScanKey, nullptr, fake.host());
    std::vector<LibraryIndexEntry> entries;
    for (int slot = 0; slot < 64; ++slot) entries.push_back(skipped(slot));
    // Runs on another thread because ingest blocks until the helper answers or is stopped.
    auto run = std::async(std::launch::async, [&] { session.ingest(entries); });
    // The clock may move only once the time-out is pending; a timer armed after the advance would
    // count from the later time.
    ASSERT_TRUE(FakeHelper::eventually([&] { return !fake.launches().empty() && fake.timers().pendingCount() == 1; }));
    fake.clock().advance(std::chrono::seconds(285));
    EXPECT_EQ(fake.timers().pendingCount(), 1u);  // the time-out has not run
    EXPECT_EQ(run.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    fake.clock().advance(std::chrono::seconds(1));
    // Calling get rethrows the exception from the other thread.
    EXPECT_EQ(failureOf<ReviewFailure>([&] { run.get(); }), ReviewFailure::timedOut);
    EXPECT_EQ(session.nextBatch(), 0);
}

TEST(IndexSession, ALeftoverWorkMarkerStopsTheRequestBeforeTheHelperStarts) {
    FakeHelper fake(sessionConfig());
    auto owner = OwnedCacheDirectory::create(fake.root(), "Work", false);
    // Stands for work that is already under way in the same cache; the returned value is needed to
    // end it.
    const std::string other = owner->beginExternalWork();
    HelperLibraryIndexSession session(owner->directory(), kScanKey, owner, fake.host());
    // The marker file already exists, so the request fails with the system error and not with a
    // session failure.
    EXPECT_EQ(lumasift::testing::systemErrorOf([&] { session.create(1); }), std::errc::file_exists);
    EXPECT_TRUE(fake.launches().empty());
    owner->endExternalWork(other);
    // The earlier attempt did not close the session, and the create succeeds once the marker is
    // gone.
    EXPECT_NO_THROW(session.create(1));
}

// Two queued ingests run at once, whichever thread starts first: the later one is numbered after the
// earlier one, says that it overlaps it, and both requests run under the one work marker the cache
// allows, which goes once the last of them ends.
TEST(IndexSession, QueuedIngestsOverlapInOrderUnderOneWorkMarker) {
    FakeHelper fake(sessionConfig());
    auto owner = OwnedCacheDirectory::create(fake.root(), "Work", false);
    const fs::path go = fake.root() / "go";
    // Makes both helpers hold back their replies until the file exists, which keeps the two
    // requests running at the same time. It is set afterwards because the path depends on the
    // fake's own folder.
    fake.configure(sessionConfig({{"waitFor", go.string()}}));
    HelperLibraryIndexSession session(owner->directory(), kScanKey, owner, fake.host());
    // The order of the queueIngest calls decides the batch order; the returned callables do the
    // sending when they are run.
    auto first = session.queueIngest({ready(0), skipped(1)});
    auto second = session.queueIngest({skipped(2)});
    // The later batch is started first on purpose, to show that the thread order does not change
    // the numbering.
    auto later = std::async(std::launch::async, [&] { second({}); });
    auto earlier = std::async(std::launch::async, [&] { first({}); });
    // Both helpers have read their requests before either may reply (let go in any case, so that a
    // failure here ends rather than hangs).
    const bool bothUnderWay = FakeHelper::eventually([&] {
        return fs::exists(fake.helperFolder() / "request-0.json") && fs::exists(fake.helperFolder() / "request-1.json");
    });
    // Creating the file releases both helpers.
    std::ofstream(go.string()).put('\n');
    ASSERT_TRUE(bothUnderWay);
    EXPECT_NO_THROW(earlier.get());
    EXPECT_NO_THROW(later.get());

    // Keyed by batch number because either request may have been the first launch.
    std::map<std::int64_t, Json> byNumber;
    for (int launch = 0; launch < 2; ++launch) {
        Json request = json::parse(fake.request(launch));
        // Each helper saw the marker, although the cache allows only one at a time.
        EXPECT_TRUE(fs::exists(fake.helperFolder() / ("marker-" + std::to_string(launch))));
        byNumber[request["batchNumber"].get<std::int64_t>()] = request;
    }
    ASSERT_EQ(byNumber.size(), 2u);
    EXPECT_EQ(byNumber[0]["resources"].size(), 1u);
    // The first batch has no predecessor, so the field is absent rather than false.
    EXPECT_FALSE(byNumber[0].contains("overlapsEarlierBatch"));
    EXPECT_EQ(byNumber[1]["skips"][0]["slot"], 2);
    EXPECT_EQ(byNumber[1]["overlapsEarlierBatch"], true);
    EXPECT_EQ(session.nextBatch(), 2);
    EXPECT_FALSE(fs::exists(owner->directory() / ".session-cache-external-work"));
}

// A queued ingest whose predecessor failed before sending, or was never run, is refused without a
// request; so is every ingest after a failed one.
TEST(IndexSession, AnIngestAfterOneThatFailedOrNeverRanSendsNothing) {
    for (bool predecessorRuns : {true, false}) {
        SCOPED_TRACE(predecessorRuns);
        FakeHelper fake(sessionConfig());
        HelperLibraryIndexSession session(fake.cacheRoot(), kScanKey, nullptr, fake.host());
        // Over the request limit, so running it fails before a helper starts.
        auto first = session.queueIngest({ready(0, 7 * kMiB)});
        auto second = session.queueIngest({skipped(1)});
        // Started before the fate of the first is settled. It gets its own thread because it may
        // have to wait for its predecessor.
        auto later = std::async(std::launch::async, [&] { second({}); });
        if (predecessorRuns) {
            EXPECT_EQ(failureOf<LibraryIndexFailure>([&] { first({}); }), LibraryIndexFailure::operationFailed);
        } else {
            // Destroys the callable without running it. The successor has to learn of this, or it
            // would wait for ever.
            first = nullptr;
        }
        EXPECT_EQ(failureOf<LibraryIndexFailure>([&] { later.get(); }), LibraryIndexFailure::operationFailed);
        // The failure sticks to the session: an ingest made only now is refused too.
        EXPECT_EQ(failureOf<LibraryIndexFailure>([&] { session.ingest({skipped(2)}); }),
                  LibraryIndexFailure::operationFailed);
        EXPECT_TRUE(fake.launches().empty());
        EXPECT_EQ(session.nextBatch(), 0);
    }
}

// A finalize summary of one exact group of two members over four selected photos.
Json pagedSummary() {
    // The counts fit together: 3 resources and 1 skipped photo make the 4 selected. The group
    // arrays stay empty because outputPaged announces that the groups follow in pages, while
    // exactGroupCount says how many to expect.
    return {{"schemaVersion", 1},
            {"ok", true},
            {"resourceCount", 3},
            {"assetCount", 3},
            {"exactResourceGroups", Json::array()},
            {"similarGroups", Json::array()},
            {"photosMutationPerformed", false},
            {"storeKitInvoked", false},
            {"networkRequests", false},
            {"outputPaged", true},
            {"exactGroupCount", 1},
            {"similarGroupCount", 0},
            {"indexCoverage", {{"selected", 4}, {"visited", 4}, {"skipped", {{"cache_budget", 1}}}}}};
}

TEST(IndexSession, FinalizeWiresThePageFetchesToTheAssembly) {
    const std::string digest = sha256Hex(std::string_view("same bytes"));
    Json member = {{"assetID", "a"},
                   {"resourceID", "r"},
                   {"cachePath", "A/1.jpg"},
                   {"byteCount", 5},
                   {"missingMetadata", Json::array()}};
    // The second member differs in both identifiers, so that the group holds two distinct
    // resources.
    Json second = member;
    second["assetID"] = "b";
    second["resourceID"] = "s";
    Json summary = pagedSummary();
    // Fields that both page replies need besides their own content.
    Json envelope = {{"schemaVersion", 1},
                     {"ok", true},
                     {"photosMutationPerformed", false},
                     {"storeKitInvoked", false},
                     {"networkRequests", false}};
    // One page holding the only group. It gives the number of members but not the members, which
    // come from the batch reply.
    Json groups = envelope;
    groups.update({{"offset", 0},
                   {"total", 1},
                   {"complete", true},
                   {"items",
                    {{{"sha256", digest},
                      {"matchScope", "original_resource_bytes"},
                      {"assetDuplicatesVerified", false},
                      {"decision", {{"risk", "low"}, {"can_auto_queue", false}, {"recommended_action", "review"}}},
                      {"memberCount", 2}}}}});
    Json batch = envelope;
    // The members are matched to their group through groupID, which is the digest of the group.
    batch["pages"] = {{{"groupID", digest}, {"offset", 0}, {"total", 2}, {"complete", true}, {"items", {member, second}}}};
    // Canned replies are chosen by operation name, so each of the three requests gets its own
    // answer.
    FakeHelper fake(sessionConfig(
        {{"replies",
          {{"finalize_pages", summary.dump()}, {"groups_page", groups.dump()}, {"members_batch", batch.dump()}}}}));
    HelperLibraryIndexSession session(fake.cacheRoot(), kScanKey, nullptr, fake.host());
    std::vector<double> progress;
    LibraryIndexOutput output = session.finalize([&](double fraction) { progress.push_back(fraction); });

    ASSERT_EQ(output.report.exactResourceGroups.size(), 1u);
    EXPECT_EQ(output.report.exactResourceGroups[0].members.size(), 2u);
    // Taken from the index coverage, so it counts the skipped photo as well; the report itself has
    // 3 resources.
    EXPECT_EQ(output.selectionCount, 4);
    EXPECT_EQ(output.skipped, (std::map<std::string, std::int64_t>{{"cache_budget", 1}}));
    // With a single group there is one progress call, and it reports completion.
    EXPECT_EQ(progress, std::vector<double>{1.0});
    // Launch 0 was the finalize request, so the page request is launch 1 and the members batch is
    // launch 2.
    Json pageRequest = json::parse(fake.request(1));
    EXPECT_EQ(pageRequest["operation"], "groups_page");
    EXPECT_EQ(pageRequest["offset"], 0);
    EXPECT_EQ(pageRequest["limit"], 32);
    Json batchRequest = json::parse(fake.request(2));
    // Asks for the members of the group by its digest, up to 128 at a time.
    EXPECT_EQ(batchRequest["groupIDs"], Json({digest}));
    EXPECT_EQ(batchRequest["limit"], 128);
}

TEST(IndexSession, RepliesNestedTooDeepAreRefusedBeforeAnythingWalksThem) {
    // 100,000 levels: parsing copes, but writing the reply out again would recurse once per level.
    const std::string deep = R"({"ok":true,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    for (const char* op : {"finalize_pages", "groups_page"}) {
        SCOPED_TRACE(op);
        // The summary has to be valid for the groups_page case, or finalize would stop before
        // asking for a page. The next line then puts the deep reply in place of the one under
        // test.
        Json replies = {{"finalize_pages", pagedSummary().dump()}};
        replies[op] = deep;
        FakeHelper fake(sessionConfig({{"replies", replies}}));
        HelperLibraryIndexSession session(fake.cacheRoot(), kScanKey, nullptr, fake.host());
        EXPECT_EQ(failureOf<ReviewFailure>([&] { session.finalize(); }), ReviewFailure::engineRejected);
        // A refused summary ends after one launch; a refused page comes after the summary, so
        // there are two.
        EXPECT_EQ(fake.launches().size(), std::string(op) == "finalize_pages" ? 1u : 2u);
    }
}

// ---- the bridge ----

Json cannedReport(std::int64_t resources, std::int64_t assets) {
    return {{"schemaVersion", 1},
            {"ok", true},
            {"resourceCount", resources},
            {"assetCount", assets},
            {"exactResourceGroups", Json::array()},
            {"photosMutationPerformed", false},
            {"storeKitInvoked", false},
            {"networkRequests", false}};
}

TEST(EngineBridge, LibrarySelectionTakesANineMegabyteSnapshotThatAPlainRunRefuses) {
    FakeHelper fake({{"mode", "reply"}, {"reply", cannedReport(1, 1).dump()}});
    auto owner = OwnedCacheDirectory::create(fake.root(), "Work", false);
    LibraryEngineBridge bridge(owner, fake.host());
    // The 9 MiB title makes the snapshot too large for a plain run.
    PhotoScanSnapshot snapshot({resource(1, 9 * kMiB)}, kLiveNearSettings);

    PreviewReport report = bridge.scan(snapshot, owner->directory());
    EXPECT_EQ(report.resourceCount, 1);
    // This flag sets the bridge's launch apart from a plain run.
    EXPECT_EQ(fake.arguments(0), Json({"--cache-root", owner->directory().string(), "--library-selection"}));
    EXPECT_TRUE(fs::exists(fake.helperFolder() / "marker-0"));
    EXPECT_FALSE(fs::exists(owner->directory() / ".session-cache-external-work"));

    // Calls the engine directly with the same snapshot. It is refused before launch, so the count
    // below stays at 1.
    EXPECT_EQ(failureOf<ReviewFailure>([&] { runEngineSnapshot(fake.host(), snapshot, owner->directory()); }),
              ReviewFailure::engineRejected);
    EXPECT_EQ(fake.launches().size(), 1u);
}

TEST(EngineBridge, RefusesRepliesThatAreNotValidReportsAndAlwaysEndsTheWork) {
    FakeHelper fake({{"mode", "reply"}, {"reply", ""}});
    auto owner = OwnedCacheDirectory::create(fake.root(), "Work", false);
    LibraryEngineBridge bridge(owner, fake.host());
    const PhotoScanSnapshot snapshot({resource(1)});
    const fs::path marker = owner->directory() / ".session-cache-external-work";

    // The reply is still well-formed JSON, but a required field is gone. That surfaces as a decode
    // error, not as a review failure.
    Json lacking = cannedReport(1, 1);
    lacking.erase("networkRequests");
    fake.configure({{"mode", "reply"}, {"reply", lacking.dump()}});
    EXPECT_THROW(bridge.scan(snapshot, owner->directory()), json::JsonDecodeError);
    EXPECT_FALSE(fs::exists(marker));

    // Decodes without trouble, but two assets cannot come from a snapshot of one resource.
    fake.configure({{"mode", "reply"}, {"reply", cannedReport(1, 2).dump()}});
    EXPECT_EQ(failureOf<ReviewFailure>([&] { bridge.scan(snapshot, owner->directory()); }), ReviewFailure::engineRejected);
    EXPECT_FALSE(fs::exists(marker));

    // The folder does not exist, so no helper can start; the work still has to be ended.
    EngineHost missing = fake.host();
    missing.bundle = fake.root() / "Missing.app";
    LibraryEngineBridge nowhere(owner, missing);
    EXPECT_EQ(failureOf<ReviewFailure>([&] { nowhere.scan(snapshot, owner->directory()); }),
              ReviewFailure::helperUnavailable);
    EXPECT_FALSE(fs::exists(marker));

    // Without a cache owner nothing is marked at all, even in the owner's folder; the helper saw the
    // marker on both earlier runs.
    fake.configure({{"mode", "reply"}, {"reply", cannedReport(1, 1).dump()}});
    LibraryEngineBridge unowned(nullptr, fake.host());
    EXPECT_NO_THROW(unowned.scan(snapshot, owner->directory()));
    // The run with the missing bundle launched nothing, so the run without an owner is the third
    // launch and has index 2.
    ASSERT_EQ(fake.launches().size(), 3u);
    EXPECT_TRUE(fs::exists(fake.helperFolder() / "marker-0"));
    EXPECT_TRUE(fs::exists(fake.helperFolder() / "marker-1"));
    EXPECT_FALSE(fs::exists(fake.helperFolder() / "marker-2"));
}

TEST(EngineBridge, ARefusedCreateClosesTheSessionAndLeavesNoIndexFolder) {
    // The fake's reply claims a selection of 99 although 5 was asked for, so the create is refused
    // because the echo does not match.
    FakeHelper fake(sessionConfig({{"overrides", {{"create", {{"selectionCount", 99}}}}}}));
    LibraryEngineBridge bridge(nullptr, fake.host());
    EXPECT_EQ(failureOf<LibraryIndexFailure>([&] { bridge.makeIndexSession(5, fake.cacheRoot(), kScanKey); }),
              LibraryIndexFailure::operationFailed);
    // The fake made the index folder on "create"; the failed session removed it again.
    EXPECT_TRUE(fs::is_empty(fake.cacheRoot()));

    // The same bridge is used again with a correct echo; the earlier failure leaves nothing behind
    // that blocks a new session.
    fake.configure(sessionConfig());
    auto session = bridge.makeIndexSession(5, fake.cacheRoot(), kScanKey);
    ASSERT_NE(dynamic_cast<HelperLibraryIndexSession*>(session.get()), nullptr);
    // The index folder exists as long as the session is open, and close removes it.
    EXPECT_FALSE(fs::is_empty(fake.cacheRoot()));
    session->close();
    EXPECT_TRUE(fs::is_empty(fake.cacheRoot()));
}

}  // namespace
}  // namespace lumasift
