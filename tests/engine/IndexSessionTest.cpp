/*
 * Runs whole index sessions against the engine in this process and checks the replies and the
 * final report. A session is created, fed numbered batches, finalized and then read back page by
 * page; assemble joins the pages into one report that must pass the application's validation. From
 * call to call a Session passes on its two folders, its token and the next batch number. The tests
 * of waiting batches first take the engine's file locks themselves and then poll /proc/locks, so
 * they see a batch wait without guessing how long it needs.
 */
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "LumasiftStoreEngine/core/IndexSession.h"
#include "LumasiftStoreEngine/imaging/synth/ImageSynth.h"
#include "platform/core/Hex.h"
#include "tests/engine/EngineTestSupport.h"

namespace lumasift::engine {
namespace {

using namespace testing;

const Json kNear = {{"windowSeconds", 180}, {"hammingThreshold", 10}};

// Drives one session the way the application does: envelope, echoes, and the paged assembly.
class Session {
public:
    // The index folder is only named here; "create" makes it, inside the folder that also serves
    // as the cache root.
    explicit Session(const TempFolder& work)
        : cache_(work.path()), index_(work / "PrivateIndex-1F0C5A2E-7B7D-4C1E-9F00-3A6B2D9E8C41") {}

    // Parameters are written over the envelope, so one with the name of an envelope field replaces
    // it. An empty token stands for the session's own and so cannot itself be sent. Nothing in the
    // object changes, which lets tests call this from several threads at once; ingest stays on the
    // main thread because it advances nextBatch_.
    Call send(const std::string& operation, Json parameters = Json::object(), const std::string& token = "") {
        Json envelope = {{"schemaVersion", 1}, {"operation", operation}, {"sessionToken", token.empty() ? token_ : token}};
        for (auto& [key, value] : parameters.items()) envelope[key] = value;
        Call call = runInProcess({"--cache-root", cache_, "--index-root", index_}, envelope.dump());
        EXPECT_LE(call.reply.dump().size(), 8u * 1024 * 1024) << "a reply document over its cap";
        return call;
    }

    // The batch number advances only when the engine accepts, so a refused batch leaves its number
    // to the next call, the one the engine still waits for.
    Call ingest(Json resources, Json skips = Json::array()) {
        Call call = send("ingest", {{"batchNumber", nextBatch_}, {"resources", resources}, {"skips", skips}});
        if (call.status == 0) {
            EXPECT_EQ(call.reply["batchNumber"], nextBatch_);
            EXPECT_EQ(call.reply["committedEntries"], resources.size() + skips.size());
            EXPECT_EQ(call.reply["committedResources"], resources.size());
            ++nextBatch_;
        }
        return call;
    }

    // The application's assembly: summary, groups pages of 32, member batches (at most 32 groups and
    // 1024 members), then members pages for the rest. Checks what the application checks.
    Json assemble(int* fetches = nullptr) {
        Call summary = send("finalize_pages");
        EXPECT_EQ(summary.status, 0) << summary.reply;
        Json report = summary.reply;
        EXPECT_EQ(report["outputPaged"], true);
        EXPECT_EQ(report["exactResourceGroups"], Json::array());
        EXPECT_EQ(report["similarGroups"], Json::array());
        EXPECT_EQ(validateReport(report), "");
        // Both kinds of group share one numbering, exact groups first: offsets below exactCount
        // are exact groups, the rest up to total are similar ones.
        const std::int64_t exactCount = report["exactGroupCount"],
                           total = exactCount + report["similarGroupCount"].get<std::int64_t>();
        EXPECT_LE(total, report["resourceCount"].get<std::int64_t>());
        std::set<std::string> seen;
        std::int64_t done = 0;
        int requests = 0;
        while (done < total) {
            Call page = send("groups_page", {{"offset", done}, {"limit", 32}});
            ++requests;
            EXPECT_EQ(page.status, 0) << page.reply;
            checkEnvelope(page.reply);
            EXPECT_EQ(page.reply["offset"], done);
            EXPECT_EQ(page.reply["total"], total);
            const Json& items = page.reply["items"];
            EXPECT_GE(items.size(), 1u);
            EXPECT_LE(items.size(), 32u);
            std::map<std::string, Json> members;
            // Packs the page's groups, in order, into batches. A group weighs as much as its
            // members, up to the 128 that are asked for at once: of nine groups of 130, eight make
            // 1024 and the ninth starts the next batch, while 32 pairs weigh 64 and stop at the
            // count of 32.
            for (std::size_t begin = 0; begin < items.size();) {
                Json ids = Json::array();
                std::int64_t sum = 0;
                std::size_t end = begin;
                auto weight = [&](std::size_t at) {
                    return std::min(items[at]["memberCount"].get<std::int64_t>(), std::int64_t(128));
                };
                while (end < items.size() && ids.size() < 32 && sum + weight(end) <= 1024) {
                    sum += weight(end);
                    ids.push_back(items[end++]["sha256"]);
                }
                // A weight is at most 128, so the first group fits under these limits; taking one
                // regardless keeps the outer loop moving should they change.
                if (end == begin) ids.push_back(items[end++]["sha256"]);
                Call batch = send("members_batch", {{"groupIDs", ids}, {"limit", 128}});
                ++requests;
                EXPECT_EQ(batch.status, 0) << batch.reply;
                checkEnvelope(batch.reply);
                EXPECT_EQ(batch.reply["pages"].size(), ids.size());
                for (std::size_t k = 0; k < ids.size(); ++k) {
                    const Json& entry = batch.reply["pages"][k];
                    EXPECT_EQ(entry["groupID"], ids[k]);
                    EXPECT_EQ(entry["offset"], 0);
                    // An entry is marked complete even when it holds fewer members than the group
                    // has; the comparison with memberCount below decides whether more are fetched.
                    EXPECT_EQ(entry["complete"], true);
                    members[ids[k]] = entry["items"];
                }
                begin = end;
            }
            for (std::size_t k = 0; k < items.size(); ++k) {
                Json descriptor = items[k];
                const std::string id = descriptor["sha256"];
                EXPECT_TRUE(seen.insert(id).second) << "group id repeated";
                const std::int64_t count = descriptor["memberCount"];
                EXPECT_GE(count, 2);
                Json list = members[id];
                // The length of the list is the next offset: a group of 130 that brought 128
                // members asks once more, at offset 128, for the last 2.
                while (std::int64_t(list.size()) < count) {
                    Call page = send("members_page", {{"groupID", id}, {"offset", list.size()}, {"limit", 128}});
                    ++requests;
                    EXPECT_EQ(page.status, 0) << page.reply;
                    checkEnvelope(page.reply);
                    EXPECT_EQ(page.reply["offset"], list.size());
                    EXPECT_EQ(page.reply["total"], count);
                    EXPECT_GE(page.reply["items"].size(), 1u);
                    EXPECT_LE(std::int64_t(list.size() + page.reply["items"].size()), count);
                    // An empty page would leave the offset where it is and repeat the request for
                    // ever; the check above has already failed the test.
                    if (page.reply["items"].empty()) break;
                    for (const Json& m : page.reply["items"]) list.push_back(m);
                }
                // The count belongs to the page, not to the report: it gives way to the full
                // member list before the validation at the end.
                descriptor.erase("memberCount");
                descriptor["members"] = list;
                // With 41 exact groups the second full page starts at 32, so its ninth item (k =
                // 8) is number 40 and still exact; number 41 would be the first similar group.
                const bool isExact = done + std::int64_t(k) < exactCount;
                report[isExact ? "exactResourceGroups" : "similarGroups"].push_back(descriptor);
            }
            done += std::int64_t(items.size());
        }
        EXPECT_EQ(validateReport(report), "");
        if (fetches) *fetches = requests;
        return report;
    }

    const std::string& index() const { return index_; }
    std::int64_t nextBatch() const { return nextBatch_; }

private:
    // Checks the fields that page and batch replies share. "complete" is optional at this level: a
    // reply without it passes, one that has it as false does not.
    static void checkEnvelope(const Json& doc) {
        EXPECT_EQ(doc["schemaVersion"], 1);
        EXPECT_EQ(doc["ok"], true);
        EXPECT_EQ(doc["photosMutationPerformed"], false);
        EXPECT_EQ(doc["storeKitInvoked"], false);
        EXPECT_EQ(doc["networkRequests"], false);
        if (doc.contains("complete")) {
            EXPECT_EQ(doc["complete"], true);
        }
    }

    std::string cache_;
    std::string index_;
    // Made from a fixed text, so a test can compute the same token and look for it in the index
    // file.
    std::string token_ = sha256Hex(std::string("scan key"));
    std::int64_t nextBatch_ = 0;
};

// The ids are digests of texts built from the slot, so tests can compute the ones they expect.
// Slot 13 is stored at 00000003/13.jpg; a second payload for the same slot overwrites the first
// one's file. The fixed resourceID that resourceFor sets is replaced by one for each slot.
Json payload(const TempFolder& work, std::int64_t slot, const std::string& bytes, Json metadata = completeMetadata()) {
    const std::string asset = sha256Hex("asset " + std::to_string(slot));
    Json r = resourceFor(work.path(), asset, "0000000" + std::to_string(slot % 10) + "/" + std::to_string(slot) + ".jpg",
                         bytes, metadata);
    r["resourceID"] = sha256Hex("resource " + std::to_string(slot));
    r["slot"] = slot;
    r["sourceRevision"] = sha256Hex("revision");
    return r;
}

// The id is built from another text than in payload, so a skipped slot does not share its asset
// with a photo.
Json skip(std::int64_t slot, const std::string& reason) {
    return {{"slot", slot}, {"assetID", sha256Hex("skipped " + std::to_string(slot))}, {"reason", reason}};
}

// The cached originals of a batch are gone after its reply, as in the application.
void deleteCached(const TempFolder& work, const Json& resources) {
    for (const Json& r : resources) std::filesystem::remove(work / r["cachePath"].get<std::string>());
}

TEST(IndexSession, RoundTripWithSkipsManyGroupsAndALargeGroup) {
    TempFolder work;
    Session session(work);
    // 40 exact pairs (slots 0..79), one group of 130 copies (80..209), 4 unique (210..213), 3 skips.
    const std::int64_t selection = 217;
    Call created = session.send("create", {{"selectionCount", selection}, {"nearSettings", kNear}});
    ASSERT_EQ(created.status, 0) << created.reply;
    EXPECT_EQ(created.reply["selectionCount"], selection);
    struct stat info {};
    ASSERT_EQ(::stat(session.index().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    Json all = Json::array();
    for (std::int64_t slot = 0; slot < 214; ++slot) {
        std::string bytes = slot < 80 ? "pair " + std::to_string(slot / 2)
                                      : (slot < 210 ? std::string("large group bytes") : "unique " + std::to_string(slot));
        all.push_back(payload(work, slot, bytes));
    }
    Json first = Json::array(), second = Json::array();
    // The cut at 120 falls inside the large group: slots 80 to 119 go in with the first batch and
    // 120 to 209 with the second, after the first files are deleted. The group can then be joined
    // only from what the index stored.
    for (std::size_t i = 0; i < all.size(); ++i) (i < 120 ? first : second).push_back(all[i]);
    ASSERT_EQ(session.ingest(first).status, 0);
    deleteCached(work, first);
    ASSERT_EQ(session
                  .ingest(Json::array(), {skip(214, "resource_unavailable"), skip(215, "cache_budget"),
                                          skip(216, "resource_unavailable")})
                  .status,
              0);
    ASSERT_EQ(session.ingest(second).status, 0);
    deleteCached(work, second);

    int fetches = 0;
    Json report = session.assemble(&fetches);
    EXPECT_EQ(report["resourceCount"], 214);
    EXPECT_EQ(report["assetCount"], 214);
    // Visited counts photos and skips together: 214 + 3 = 217.
    EXPECT_EQ(
        report["indexCoverage"],
        Json({{"selected", 217}, {"visited", 217}, {"skipped", {{"cache_budget", 1}, {"resource_unavailable", 2}}}}));
    // Text originals with near settings are undecodable, never fatal.
    EXPECT_EQ(report["nearSkipped"], Json({{"image_decode_or_pixel_budget", 214}}));
    ASSERT_EQ(report["exactResourceGroups"].size(), 41u);
    EXPECT_EQ(report["exactResourceGroups"][0]["members"][0]["assetID"], sha256Hex(std::string("asset 0")));
    // Groups follow their first slot: the 40 pairs begin at slots 0 to 78 and the large group at
    // 80, so it comes last, at index 40.
    const Json& large = report["exactResourceGroups"][40];
    ASSERT_EQ(large["members"].size(), 130u);
    std::set<std::string> resources;
    for (std::size_t i = 0; i < 130; ++i) {
        EXPECT_EQ(large["members"][i]["resourceID"], sha256Hex("resource " + std::to_string(80 + i)));
        EXPECT_EQ(large["members"][i]["exactCopyCount"], 130);
        resources.insert(large["members"][i]["resourceID"].get<std::string>());
    }
    EXPECT_EQ(resources.size(), 130u);
    // With full pages it takes two for the 41 groups, one member batch for each of them, and one
    // members page for the last two of the 130 copies: five requests.
    EXPECT_GT(fetches, 3);

    // Pages are the same on every request.
    Call again = session.send("members_page", {{"groupID", large["sha256"]}, {"offset", 128}, {"limit", 128}});
    ASSERT_EQ(again.status, 0);
    EXPECT_EQ(again.reply["items"][1], large["members"][129]);
    // A finished session takes no more batches, and a repeated finalize answers the same summary.
    EXPECT_EQ(session.ingest(Json::array(), {skip(0, "cache_budget")}).reply["code"], "session_state");
    Call summary = session.send("finalize_pages");
    EXPECT_EQ(summary.reply["exactGroupCount"], 41);
}

// Images 0 and 1 are taken 10 s apart and form the similar group; 2 and 3 have the same bytes and
// form the exact one. Image 4 shows the disc too, but at least 570 s after the others, beyond the
// window of 180 s. Each image is a batch of its own, so the groups can come only from stored data.
TEST(IndexSession, NearFixtureAcrossBatchesAfterTheOriginalsAreDeleted) {
    TempFolder work;
    Session session(work);
    ASSERT_EQ(session.send("create", {{"selectionCount", 5}, {"nearSettings", kNear}}).status, 0);
    for (int t = 0; t < 5; ++t) {
        Json batch = {payload(work, t, nearFixturePng(t), nearFixtureMetadata(t))};
        ASSERT_EQ(session.ingest(batch).status, 0);
        deleteCached(work, batch);
    }
    Json report = session.assemble();
    EXPECT_EQ(report["exactGroupCount"], 1);
    EXPECT_EQ(report["similarGroupCount"], 1);
    const Json& similar = report["similarGroups"][0];
    EXPECT_EQ(similar["blockedByExact"], false);
    EXPECT_EQ(similar["nearSettings"], kNear);
    EXPECT_EQ(similar["members"][0]["resourceID"], sha256Hex(std::string("resource 0")));
    EXPECT_EQ(similar["members"][1]["resourceID"], sha256Hex(std::string("resource 1")));
    EXPECT_EQ(similar["members"][0]["distance"], 0);
    EXPECT_FALSE(report.contains("nearSkipped"));
}

// Each photo's views travel through the index with its hash: a frame panned 8% joins its reference
// frame from another batch; the same place with other content, taken between them, does not.
TEST(IndexSession, PannedBurstFrameJoinsItsReferenceAcrossBatches) {
    using namespace synth;
    const RgbImage scene = makePhoto(640, 480, 9003);
    auto jpeg = [](const RgbImage& image) {
        const Bytes bytes = encodeJpeg(image, 90);
        return std::string(bytes.begin(), bytes.end());
    };
    // Frame 0 is the reference, frame 1 the same framing of a different photo, frame 2 the first
    // photo moved by 0.08. Their metadata dates them at 0, 10 and 20 s, inside the window, so time
    // cannot be what keeps frame 1 out.
    const std::string frames[] = {
        jpeg(cameraView(scene, 512, 384, 0, 0, 1, 0)),
        jpeg(cameraView(makePhoto(640, 480, 9003, 1, 1), 512, 384, 0, 0, 1, 0)),
        jpeg(cameraView(scene, 512, 384, 0.08, 0, 1, 0)),
    };
    TempFolder work;
    Session session(work);
    ASSERT_EQ(session.send("create", {{"selectionCount", 3}, {"nearSettings", kNear}}).status, 0);
    for (int t = 0; t < 3; ++t) ASSERT_EQ(session.ingest({payload(work, t, frames[t], nearFixtureMetadata(t))}).status, 0);
    Json report = session.assemble();
    ASSERT_EQ(report["similarGroupCount"], 1);
    const Json& members = report["similarGroups"][0]["members"];
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0]["resourceID"], sha256Hex(std::string("resource 0")));
    EXPECT_EQ(members[1]["resourceID"], sha256Hex(std::string("resource 2")));
    EXPECT_LE(members[1]["distance"].get<int>(), 10);
}

TEST(IndexSession, PagesStayUnderTheDocumentCapWithLongNames) {
    TempFolder work;
    Session session(work);
    ASSERT_EQ(session.send("create", {{"selectionCount", 130}}).status, 0);
    // 130 copies whose resource identifiers are 70,000 characters: 128 of them would exceed 8 MiB.
    Json batch = Json::array();
    // 8,388,608 / 70,000 is about 119.8, so no reply can hold more than 119 of these members and
    // the engine has to return fewer than the limit of 128. The slot number at the end keeps apart
    // ids that share a letter, such as those of slots 0 and 26.
    for (std::int64_t slot = 0; slot < 130; ++slot) {
        Json r = payload(work, slot, "one original");
        r["resourceID"] = std::string(70'000, char('a' + slot % 26)) + std::to_string(slot);
        batch.push_back(r);
        if (batch.size() == 65) {
            ASSERT_EQ(session.ingest(batch).status, 0);
            batch = Json::array();
        }
    }
    int fetches = 0;
    Json report = session.assemble(&fetches);
    ASSERT_EQ(report["exactResourceGroups"].size(), 1u);
    EXPECT_EQ(report["exactResourceGroups"][0]["members"].size(), 130u);
    EXPECT_EQ(report["exactResourceGroups"][0]["members"][129]["resourceID"].get<std::string>().substr(70'000), "129");
    EXPECT_GE(fetches, 3);  // groups page, a short batch entry, then members pages
}

TEST(IndexSession, EmptySessionFinalizesWithoutGroups) {
    TempFolder work;
    Session session(work);
    ASSERT_EQ(session.send("create", {{"selectionCount", 0}, {"nearSettings", kNear}}).status, 0);
    Json report = session.assemble();
    EXPECT_EQ(report["resourceCount"], 0);
    EXPECT_EQ(report["indexCoverage"], Json({{"selected", 0}, {"visited", 0}, {"skipped", Json::object()}}));
    // With no groups even offset 0 lies outside the range, so the page is refused rather than
    // answered empty; assemble does not ask for one, because its total is 0.
    EXPECT_EQ(session.send("groups_page", {{"offset", 0}, {"limit", 32}}).reply["code"], "invalid_request");
}

// "create" makes the index root 0700; a folder already there is adopted only when it is the same.
TEST(IndexSession, CreateAdoptsOnlyAPrivateFolderOfItsOwn) {
    struct Case {
        const char* name;
        mode_t mode;
        bool otherOwner;
        const char* code;  // none: adopted
    } cases[] = {
        {"0700 of this user", 0700, false, nullptr},    {"0755", 0755, false, "path_refused"},
        {"0701", 0701, false, "path_refused"},          {"0500", 0500, false, "path_refused"},
        {"sticky 01700", 01700, false, "path_refused"}, {"0700 of another user", 0700, true, "path_refused"},
    };
    for (const Case& c : cases) {
        // Giving a folder to another user needs root, so this case is left out otherwise; the rest
        // run for any user.
        if (c.otherOwner && ::geteuid() != 0) {
            std::printf("note: not root; the folder of another user is not tried\n");
            continue;
        }
        TempFolder work;
        Session session(work);
        ASSERT_EQ(::mkdir(session.index().c_str(), 0700), 0);
        // The mode given to mkdir is narrowed by the umask, so chmod sets the exact bits of the
        // case.
        ASSERT_EQ(::chmod(session.index().c_str(), c.mode), 0);
        if (c.otherOwner) {
            ASSERT_EQ(::chown(session.index().c_str(), 65534, 65534), 0);
        }
        Call created = session.send("create", {{"selectionCount", 1}});
        if (c.code == nullptr) {
            EXPECT_EQ(created.status, 0) << c.name << ": " << created.reply;
            continue;
        }
        EXPECT_EQ(created.reply["code"], c.code) << c.name;
        // The refusal has to come before an index file is made in the folder.
        EXPECT_FALSE(std::filesystem::exists(session.index() + "/" + kIndexFileName)) << c.name;
    }
}

// The codes tell the refusals apart: session_refused before a session exists or with another
// token, session_state for a step out of turn, invalid_request for slots, reasons or group ids
// that do not fit.
TEST(IndexSession, OutOfOrderAndForeignRequestsAreRefused) {
    TempFolder work;
    Session session(work);
    // Nothing before "create".
    EXPECT_EQ(session.send("finalize_pages").reply["code"], "session_refused");
    ASSERT_EQ(session.send("create", {{"selectionCount", 4}, {"nearSettings", kNear}}).status, 0);
    EXPECT_EQ(session.send("create", {{"selectionCount", 4}}).reply["code"], "session_state");
    // The token is kept only as its digest.
    const std::string token = sha256Hex(std::string("scan key"));
    EXPECT_EQ(readFile(session.index() + "/" + kIndexFileName).find(token), std::string::npos);
    EXPECT_EQ(session.send("finalize_pages", Json::object(), sha256Hex(std::string("other key"))).reply["code"],
              "session_refused");
    EXPECT_EQ(session.send("groups_page", {{"offset", 0}, {"limit", 32}}).reply["code"], "session_state");

    Json a = payload(work, 0, "bytes a");
    // Batch 0 has not come yet and this request does not say that it overlaps, so being one ahead
    // is enough to refuse it.
    EXPECT_EQ(session.send("ingest", {{"batchNumber", 1}, {"resources", {a}}, {"skips", Json::array()}}).reply["code"],
              "session_state");
    // An overlapping batch may be at most two ahead of the next one; numbers far out of range are refused
    // before any arithmetic on them can overflow.
    for (const std::int64_t number : {std::numeric_limits<std::int64_t>::min(), std::int64_t(-1), std::int64_t(3),
                                      std::numeric_limits<std::int64_t>::max()}) {
        // The next batch is 0, so 3 is the first number too far ahead and -1 the first one behind.
        EXPECT_EQ(session
                      .send("ingest", {{"batchNumber", number},
                                       {"resources", {a}},
                                       {"skips", Json::array()},
                                       {"overlapsEarlierBatch", true}})
                      .reply["code"],
                  "session_state")
            << number;
    }
    EXPECT_EQ(session.ingest({payload(work, 9, "bytes")}).reply["code"], "invalid_request");     // outside the selection
    EXPECT_EQ(session.ingest({a}, {skip(0, "cache_budget")}).reply["code"], "invalid_request");  // slot twice in a batch
    EXPECT_EQ(session.ingest(Json::array(), {skip(1, "made_up_reason")}).reply["code"], "invalid_request");
    // A changed original refuses the whole batch; nothing of it is kept.
    Json b = payload(work, 1, "bytes b");
    // The new bytes have the same length, so the size still agrees and the digest has to show the
    // change.
    writeFile(work / b["cachePath"].get<std::string>(), "bytes B");
    EXPECT_EQ(session.ingest({a, b}).reply["code"], "file_changed");
    Json through = payload(work, 2, "bytes c");
    // The path leaves the cache root and comes back into it, so it names a file that exists with
    // the right bytes and is refused for its form alone.
    through["cachePath"] = "../" + std::filesystem::path(work.path()).filename().string() + "/" +
                           through["cachePath"].get<std::string>();
    EXPECT_EQ(session.ingest({through}).reply["code"], "path_refused");
    // Photo a was in the refused batch with b; that it commits now shows that its slot was not
    // taken then.
    ASSERT_EQ(session.ingest({a}).status, 0);
    EXPECT_EQ(session.ingest({payload(work, 0, "bytes a again")}).reply["code"],
              "invalid_request");  // slot from an earlier batch
    EXPECT_EQ(session.nextBatch(), 1);
    // Finalizing is accepted although only one of the four selected slots was sent.
    ASSERT_EQ(session.send("finalize_pages").status, 0);
    EXPECT_EQ(
        session.send("members_page", {{"groupID", std::string(64, 'a')}, {"offset", 0}, {"limit", 128}}).reply["code"],
        "invalid_request");
}

}  // namespace
}  // namespace lumasift::engine

namespace lumasift::engine {
namespace {

using namespace testing;

// True while some process or thread waits for a lock on the file (a "->" line of /proc/locks).
bool lockAwaited(const std::string& path) {
    // A file that is not there yet counts as not awaited, so callers can poll before the engine
    // has made it.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    // A line of /proc/locks names the file as major:minor:inode, followed by a space. With the
    // colon and the space in the search, inode 123 matches neither 1234 nor 5123.
    const std::string inode = ":" + std::to_string(info.st_ino) + " ";
    std::istringstream locks(readFile("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
        if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
    }
    return false;
}

// An ingest's workers take their places in the session's shared file before they read anything: while
// another analysis holds every place, the batch waits, and it goes on and commits once they are free.
TEST(IndexSession, IngestWaitsForAWorkerPlaceHeldByAnotherAnalysis) {
    TempFolder work;
    Session session(work);
    ASSERT_EQ(session.send("create", {{"selectionCount", 2}}).status, 0);
    const std::string places = session.index() + "/ingest.workers";
    UniqueFd other(::open(places.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(other);
    struct flock every {};
    every.l_type = F_WRLCK;
    every.l_whence = SEEK_SET;
    every.l_start = 0;
    every.l_len = 64;
    // An open file description lock belongs to this descriptor, not to the process, so it holds
    // off the engine although that runs in the same process; an ordinary fcntl lock would not.
    // Such locks need l_pid to be 0, which the empty braces give.
    ASSERT_EQ(::fcntl(other.get(), F_OFD_SETLK, &every), 0);
    const Json batch = {payload(work, 0, "same bytes"), payload(work, 1, "same bytes")};
    Call reply;
    std::atomic<bool> answered{false};
    // The thread stores the reply first and the flag second, and the reply is read after join, so
    // it needs no lock. It calls send because ingest would change nextBatch_ from this thread.
    std::thread ingest([&] {
        reply = session.send("ingest", {{"batchNumber", 0}, {"resources", batch}, {"skips", Json::array()}});
        answered = true;
    });
    while (!answered && !lockAwaited(places)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The loop ends when the batch waits or when it has answered; the flag tells which.
    EXPECT_FALSE(answered) << "the batch ran beside the analysis holding every place";
    every.l_type = F_UNLCK;
    ASSERT_EQ(::fcntl(other.get(), F_OFD_SETLK, &every), 0);
    ingest.join();
    ASSERT_EQ(reply.status, 0) << reply.reply;
    EXPECT_EQ(reply.reply["committedResources"], 2);
    const Json report = session.assemble();
    ASSERT_EQ(report["exactResourceGroups"].size(), 1u);
    EXPECT_EQ(report["exactResourceGroups"][0]["members"].size(), 2u);
}

// A batch that overlaps the one before it starts its workers only once that batch has handed out every
// file of its own, taking the places its workers leave, rather than sharing the cores with it from the
// start; then it waits for that batch's commit as usual.
TEST(IndexSession, OverlappingBatchStartsItsWorkersOnceTheBatchBeforeHandedOutItsFiles) {
    TempFolder work;
    Session session(work);
    ASSERT_EQ(session.send("create", {{"selectionCount", 4}}).status, 0);
    const IndexPaths paths{work.path(), session.index()};
    const std::string places = session.index() + "/ingest.workers";
    const std::string turn = session.index() + "/ingest-0.turn";
    const Json first = {payload(work, 0, "same bytes"), payload(work, 1, "bytes b")};
    const Json second = {payload(work, 2, "same bytes"), payload(work, 3, "bytes d")};
    // Batch 0's process, started, with files still to hand out.
    UniqueFd mark(::open(places.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(mark);
    struct flock handingOut {};
    handingOut.l_type = F_WRLCK;
    handingOut.l_whence = SEEK_SET;
    // The locked byte at kIngestBatchMarks says that batch 0 still has files to hand out. It lies
    // in the same file as the worker places, so batch 1 waiting for it shows up as a wait on that
    // file.
    handingOut.l_start = kIngestBatchMarks;
    handingOut.l_len = 1;
    ASSERT_EQ(::fcntl(mark.get(), F_OFD_SETLK, &handingOut), 0);
    // A later batch waits on this turn before it commits; holding it here plays a batch 0 that has
    // started and not ended.
    UniqueFd running = takeIngestTurn(paths, 0);
    Call overlapping;
    std::atomic<bool> answered{false};
    std::thread later([&] {
        overlapping = session.send(
            "ingest",
            {{"batchNumber", 1}, {"resources", second}, {"skips", Json::array()}, {"overlapsEarlierBatch", true}});
        answered = true;
    });
    // Waits for any of three outcomes, so a batch that goes on too early fails the check below
    // instead of hanging the test.
    while (!answered && !lockAwaited(places) && !lockAwaited(turn))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(lockAwaited(places) && !lockAwaited(turn)) << "batch 1 went on before batch 0 handed out its files";
    handingOut.l_type = F_UNLCK;
    ASSERT_EQ(::fcntl(mark.get(), F_OFD_SETLK, &handingOut), 0);
    while (!answered && !lockAwaited(turn)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(answered) << "batch 1 answered before batch 0 ended";
    // The commit has to come before the turn is given back. In the other order batch 1 could find
    // that its predecessor ended without a commit and be refused with session_state, as in the
    // second pass of the next test.
    ASSERT_EQ(session.ingest(first).status, 0);
    running.reset();
    later.join();
    ASSERT_EQ(overlapping.status, 0) << overlapping.reply;
    EXPECT_EQ(overlapping.reply["committedResources"], 2);
    const Json report = session.assemble();
    EXPECT_EQ(report["resourceCount"], 4);
    ASSERT_EQ(report["exactResourceGroups"].size(), 1u);
    EXPECT_EQ(report["exactResourceGroups"][0]["members"].size(), 2u);
}

// Batches 1 and 2 sent while batch 0 still runs are read meanwhile and committed after it, in order:
// every slot once, groups in slot order; batch 3 is refused until batch 0 has committed. When batch 0
// ends without a commit, batches 1 and 2 are both refused and leave nothing.
TEST(IndexSession, OverlappingBatchesCommitInOrderAfterTheirPredecessorsOrAreRefusedWithThem) {
    for (bool firstCommits : {true, false}) {
        SCOPED_TRACE(firstCommits);
        TempFolder work;
        Session session(work);
        ASSERT_EQ(session.send("create", {{"selectionCount", 6}}).status, 0);
        const IndexPaths paths{work.path(), session.index()};
        const Json batches[] = {{payload(work, 0, "same bytes"), payload(work, 1, "bytes b")},
                                {payload(work, 2, "same bytes"), payload(work, 3, "bytes d")},
                                {payload(work, 4, "same bytes"), payload(work, 5, "bytes f")}};
        // Batch 0's process, started and not yet done.
        UniqueFd running = takeIngestTurn(paths, 0);
        Call overlapping[2];
        std::atomic<bool> answered[2] = {false, false};
        std::vector<std::thread> later;
        for (int k = 0; k < 2; ++k) {
            // k is copied because the loop may have moved on by the time the thread runs; the
            // arrays taken by reference outlive the threads, which are joined below.
            later.emplace_back([&, k] {
                overlapping[k] = session.send("ingest", {{"batchNumber", k + 1},
                                                         {"resources", batches[k + 1]},
                                                         {"skips", Json::array()},
                                                         {"overlapsEarlierBatch", true}});
                answered[k] = true;
            });
        }
        // Batch 1 is read and waits on batch 0's turn, batch 2 on batch 1's (or one has answered already,
        // which is wrong).
        for (int k = 0; k < 2; ++k) {
            // Batch k + 1 waits on the turn of batch k. Batch 2 can wait on ingest-1.turn only
            // while batch 1 holds it, so seeing both waits shows that both batches are under way.
            const std::string awaited = session.index() + "/ingest-" + std::to_string(k) + ".turn";
            while (!answered[0] && !answered[1] && !lockAwaited(awaited))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_FALSE(answered[0] || answered[1]) << "an overlapping batch answered before batch 0 ended";
        // At most two batches ahead of the one running: batch 3 is refused at once (were it taken, it
        // would wait on batch 2's turn).
        Call tooFar;
        std::atomic<bool> tooFarAnswered{false};
        later.emplace_back([&] {
            // The batch is empty, so its number is the one thing it can be refused for.
            tooFar = session.send("ingest", {{"batchNumber", 3},
                                             {"resources", Json::array()},
                                             {"skips", Json::array()},
                                             {"overlapsEarlierBatch", true}});
            tooFarAnswered = true;
        });
        // Had batch 3 been taken, it would wait for batch 2, which itself waits until this thread
        // ends batch 0; watching that lock as well ends the loop in this case.
        while (!tooFarAnswered && !lockAwaited(session.index() + "/ingest-2.turn"))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(tooFarAnswered) << "batch 3 was taken while batch 0 runs";
        // The real batch 0 arrives after the later ones and commits first.
        if (firstCommits) {
            ASSERT_EQ(session.ingest(batches[0]).status, 0);
        }
        // Batch 1 goes on from here, and batch 2 once batch 1's turn ends. Without a commit of
        // batch 0, batch 1 is refused, and then batch 2 too, as its predecessor has not committed
        // either.
        running.reset();
        for (auto& thread : later) thread.join();
        EXPECT_EQ(tooFar.reply["code"], "session_state");
        for (int k = 0; k < 2; ++k) {
            SCOPED_TRACE(k + 1);
            if (firstCommits) {
                ASSERT_EQ(overlapping[k].status, 0) << overlapping[k].reply;
                EXPECT_EQ(overlapping[k].reply["batchNumber"], k + 1);
                EXPECT_EQ(overlapping[k].reply["committedResources"], 2);
            } else {
                EXPECT_EQ(overlapping[k].reply["code"], "session_state");
            }
        }
        // Refused batches took no slot: sent again in order, they commit.
        if (!firstCommits) {
            // nextBatch_ is still 0, because the overlapping batches went through send, so these
            // go out as batches 0, 1 and 2.
            for (const Json& batch : batches) {
                ASSERT_EQ(session.ingest(batch).status, 0);
            }
        }
        const Json report = session.assemble();
        EXPECT_EQ(report["resourceCount"], 6);
        EXPECT_EQ(report["indexCoverage"]["visited"], 6);
        ASSERT_EQ(report["exactResourceGroups"].size(), 1u);
        const Json& members = report["exactResourceGroups"][0]["members"];
        ASSERT_EQ(members.size(), 3u);
        // The three copies are the first photo of each batch, slots 0, 2 and 4. They stand in slot
        // order even in the first pass, where batch 0 was sent after the other two.
        for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(members[k]["cachePath"], batches[k][0]["cachePath"]);
    }
}

}  // namespace
}  // namespace lumasift::engine
