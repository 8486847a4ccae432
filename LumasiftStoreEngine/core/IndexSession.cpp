#include "LumasiftStoreEngine/core/IndexSession.h"

#include <cerrno>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "LumasiftStoreEngine/core/CacheFiles.h"
#include "LumasiftStoreEngine/core/EngineError.h"
#include "LumasiftStoreEngine/core/Grouping.h"
#include "LumasiftStoreEngine/core/IndexDatabase.h"
#include "LumasiftStoreEngine/core/ReportJson.h"
#include "platform/core/Hex.h"

namespace lumasift::engine {
namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE session(id INTEGER PRIMARY KEY CHECK(id=1), tokenDigest BLOB NOT NULL, selectionCount INTEGER NOT NULL,
  windowSeconds INTEGER, hammingThreshold INTEGER, nextBatch INTEGER NOT NULL, finalized INTEGER NOT NULL, summary TEXT);
CREATE TABLE digests(id INTEGER PRIMARY KEY, digest BLOB NOT NULL UNIQUE, copies INTEGER NOT NULL);
CREATE TABLE assets(id INTEGER PRIMARY KEY, asset TEXT NOT NULL UNIQUE);
CREATE TABLE entries(slot INTEGER PRIMARY KEY, skipReason TEXT);
CREATE TABLE resources(slot INTEGER PRIMARY KEY, assetId INTEGER NOT NULL, resourceID TEXT NOT NULL, cachePath TEXT NOT NULL,
  digestId INTEGER NOT NULL, byteCount INTEGER NOT NULL, missing INTEGER NOT NULL, nearStatus INTEGER NOT NULL,
  captureTime INTEGER, hash INTEGER);
CREATE TABLE groups(idx INTEGER PRIMARY KEY, gid TEXT NOT NULL UNIQUE, similar INTEGER NOT NULL, memberCount INTEGER NOT NULL,
  blocked INTEGER NOT NULL);
CREATE TABLE members(groupIdx INTEGER NOT NULL, pos INTEGER NOT NULL, slot INTEGER NOT NULL, distance INTEGER,
  PRIMARY KEY(groupIdx, pos)) WITHOUT ROWID;
)sql";

constexpr std::int64_t kGroupsPageLimit = 32;
constexpr std::int64_t kMembersPageLimit = 128;
constexpr std::size_t kBatchGroupLimit = 32;
// Room left for the envelope and the per-entry keys around the members of one document.
constexpr std::size_t kMemberBudget = kDocumentCap - 64 * 1024;

struct Session {
    Bytes tokenDigest;
    std::int64_t selectionCount = 0;
    std::optional<NearSettings> near;
    std::int64_t nextBatch = 0;
    bool finalized = false;
    std::string summary;
};

std::string databasePath(const IndexPaths& paths) {
    return paths.indexRoot + "/" + kIndexFileName;
}

// The index root itself must be a real folder, not a link to one elsewhere.
void requireIndexFolder(const std::string& indexRoot) {
    struct stat info {};
    if (::lstat(indexRoot.c_str(), &info) != 0) fail(EngineError::sessionRefused, "no index session exists in the index root");
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode)) fail(EngineError::pathRefused, "index root is not a plain folder");
}

const std::string& requireToken(const Json& request) {
    const std::string& token = requireString(request, "sessionToken", "");
    if (!isLowerHex64(token)) fail(EngineError::invalidRequest, "sessionToken: must be 64 lower-case hexadecimal digits");
    return token;
}

Bytes tokenDigest(const std::string& token) {
    auto digest = crypto::sha256(std::string_view(token));
    return Bytes(digest.begin(), digest.end());
}

Session loadSession(IndexDatabase& db, const Json& request) {
    const std::string& token = requireToken(request);
    auto statement = db.prepare(
        "SELECT tokenDigest, selectionCount, windowSeconds, hammingThreshold, nextBatch, finalized, summary FROM session WHERE id=1");
    if (!statement.step()) fail(EngineError::sessionRefused, "no index session exists in the index root");
    Session session;
    session.tokenDigest = statement.blob(0);
    session.selectionCount = statement.integer(1);
    auto window = statement.optionalInteger(2);
    auto threshold = statement.optionalInteger(3);
    if (window && threshold) session.near = NearSettings{*window, *threshold};
    session.nextBatch = statement.integer(4);
    session.finalized = statement.integer(5) != 0;
    if (session.finalized) session.summary = statement.text(6);
    if (!crypto::constantTimeEqual(ByteView(session.tokenDigest), ByteView(tokenDigest(token)))) {
        fail(EngineError::sessionRefused, "sessionToken: does not belong to this index session");
    }
    return session;
}

Json create(const Json& request, const IndexPaths& paths) {
    const std::string& token = requireToken(request);
    const std::int64_t selectionCount = requireInteger(request, "selectionCount", "");
    if (selectionCount < 0) fail(EngineError::invalidRequest, "selectionCount: must not be negative");
    const std::optional<NearSettings> near = parseNearSettings(request, "nearSettings");

    if (::mkdir(paths.indexRoot.c_str(), 0700) == 0) {
        ::chmod(paths.indexRoot.c_str(), 0700);
    } else if (errno != EEXIST) {
        fail(EngineError::storageFailed, "index root cannot be created");
    }
    requireIndexFolder(paths.indexRoot);
    const std::string path = databasePath(paths);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) fail(EngineError::sessionState, "an index session already exists in the index root");
        fail(EngineError::storageFailed, "index database cannot be created");
    }
    ::close(fd);

    IndexDatabase db(path, true);
    IndexTransaction transaction(db);
    db.exec(kSchema);
    auto insert = db.prepare(
        "INSERT INTO session(id, tokenDigest, selectionCount, windowSeconds, hammingThreshold, nextBatch, finalized) VALUES(1,?,?,?,?,0,0)");
    insert.bind(1, ByteView(tokenDigest(token))).bind(2, selectionCount);
    if (near) {
        insert.bind(3, near->windowSeconds).bind(4, near->hammingThreshold);
    } else {
        insert.bindNull(3).bindNull(4);
    }
    insert.run();
    transaction.commit();
    return {{"schemaVersion", 1}, {"ok", true}, {"selectionCount", selectionCount}};
}

Json ingest(const Json& request, const IndexPaths& paths, const AnalysisOptions& baseOptions) {
    requireIndexFolder(paths.indexRoot);
    IndexDatabase db(databasePath(paths), false);
    Session session = loadSession(db, request);
    if (session.finalized) fail(EngineError::sessionState, "the index session is already finalized");
    const std::int64_t batchNumber = requireInteger(request, "batchNumber", "");
    if (batchNumber != session.nextBatch) fail(EngineError::sessionState, "batchNumber: batches must arrive in order without gaps");

    const Json& resourceList = requireField(request, "resources", "");
    const Json& skipList = requireField(request, "skips", "");
    if (!resourceList.is_array()) fail(EngineError::invalidRequest, "resources: must be a list");
    if (!skipList.is_array()) fail(EngineError::invalidRequest, "skips: must be a list");

    std::set<std::int64_t> slots;
    auto claimSlot = [&](std::int64_t slot, const std::string& where) {
        if (slot >= session.selectionCount) fail(EngineError::invalidRequest, where + ".slot: lies outside the selection");
        if (!slots.insert(slot).second) fail(EngineError::invalidRequest, where + ".slot: repeats a slot of this batch");
    };
    std::vector<ResourceRequest> resources;
    resources.reserve(resourceList.size());
    for (std::size_t i = 0; i < resourceList.size(); ++i) {
        const std::string where = "resources[" + std::to_string(i) + "]";
        resources.push_back(parseResource(resourceList[i], where, true));
        claimSlot(resources.back().position, where);
    }
    std::vector<SkipRequest> skips;
    skips.reserve(skipList.size());
    for (std::size_t i = 0; i < skipList.size(); ++i) {
        const std::string where = "skips[" + std::to_string(i) + "]";
        skips.push_back(parseSkip(skipList[i], where));
        claimSlot(skips.back().slot, where);
    }

    AnalysisOptions options = baseOptions;
    options.nearEnabled = session.near.has_value();
    UniqueFd cacheRoot = openRootFolder(paths.cacheRoot);
    std::vector<ResourceAnalysis> analysis = analyzeResources(cacheRoot.get(), resources, options, "resources");

    IndexTransaction transaction(db);
    auto entry = db.prepare("INSERT INTO entries(slot, skipReason) VALUES(?,?)");
    auto digest = db.prepare(
        "INSERT INTO digests(digest, copies) VALUES(?,1) ON CONFLICT(digest) DO UPDATE SET copies=copies+1 RETURNING id");
    auto asset = db.prepare("INSERT INTO assets(asset) VALUES(?) ON CONFLICT(asset) DO UPDATE SET asset=excluded.asset RETURNING id");
    auto resource = db.prepare(
        "INSERT INTO resources(slot, assetId, resourceID, cachePath, digestId, byteCount, missing, nearStatus, captureTime, hash) "
        "VALUES(?,?,?,?,?,?,?,?,?,?)");
    const std::string_view repeatedSlot = "slot: was already delivered in an earlier batch";
    for (const SkipRequest& skip : skips) {
        entry.bind(1, skip.slot).bind(2, std::string_view(skip.reason));
        entry.run(repeatedSlot);
    }
    for (std::size_t i = 0; i < resources.size(); ++i) {
        const ResourceRequest& r = resources[i];
        entry.bind(1, r.position).bindNull(2);
        entry.run(repeatedSlot);
        digest.bind(1, ByteView(r.sha256.data(), r.sha256.size()));
        if (!digest.step()) fail(EngineError::storageFailed, "index database: digest not recorded");
        const std::int64_t digestId = digest.integer(0);
        digest.reset();
        asset.bind(1, std::string_view(r.assetID));
        if (!asset.step()) fail(EngineError::storageFailed, "index database: asset not recorded");
        const std::int64_t assetId = asset.integer(0);
        asset.reset();
        resource.bind(1, r.position).bind(2, assetId).bind(3, std::string_view(r.resourceID)).bind(4, std::string_view(r.cachePath));
        resource.bind(5, digestId).bind(6, r.byteCount).bind(7, std::int64_t(r.missing)).bind(8, std::int64_t(analysis[i].status));
        if (r.captureTime) {
            resource.bind(9, *r.captureTime);
        } else {
            resource.bindNull(9);
        }
        if (analysis[i].status == NearStatus::comparable) {
            resource.bind(10, std::int64_t(analysis[i].hash));
        } else {
            resource.bindNull(10);
        }
        resource.run(repeatedSlot);
    }
    db.exec("UPDATE session SET nextBatch=nextBatch+1 WHERE id=1");
    transaction.commit();
    return {{"schemaVersion", 1},
            {"ok", true},
            {"batchNumber", batchNumber},
            {"committedEntries", std::int64_t(resources.size() + skips.size())},
            {"committedResources", std::int64_t(resources.size())}};
}

std::int64_t countOf(IndexDatabase& db, const char* sql) {
    auto statement = db.prepare(sql);
    if (!statement.step()) fail(EngineError::storageFailed, "index database: count missing");
    return statement.integer(0);
}

Json finalize(const Json& request, const IndexPaths& paths) {
    requireIndexFolder(paths.indexRoot);
    IndexDatabase db(databasePath(paths), false);
    Session session = loadSession(db, request);
    // A repeated finalize answers what the first one stored.
    if (session.finalized) return json::parse(session.summary);

    std::vector<GroupingRecord> records;
    std::vector<std::int64_t> slots;
    std::int64_t timeUnknown = 0, undecodable = 0;
    {
        auto select = db.prepare("SELECT slot, assetId, digestId, nearStatus, captureTime, hash FROM resources ORDER BY slot");
        while (select.step()) {
            GroupingRecord r;
            r.position = select.integer(0);
            r.assetId = std::uint32_t(select.integer(1));
            r.digestId = std::uint32_t(select.integer(2));
            auto status = NearStatus(select.integer(3));
            if (status == NearStatus::captureTimeUnknown) ++timeUnknown;
            if (status == NearStatus::undecodable) ++undecodable;
            r.comparable = status == NearStatus::comparable;
            if (r.comparable) {
                r.captureTime = select.integer(4);
                r.hash = std::uint64_t(select.integer(5));
            }
            records.push_back(r);
        }
    }
    GroupingResult groups = groupRecords(records, session.near);

    IndexTransaction transaction(db);
    auto insertGroup = db.prepare("INSERT INTO groups(idx, gid, similar, memberCount, blocked) VALUES(?,?,?,?,?)");
    auto insertMember = db.prepare("INSERT INTO members(groupIdx, pos, slot, distance) VALUES(?,?,?,?)");
    auto digestOf = db.prepare("SELECT digest FROM digests WHERE id=?");
    auto namesOf = db.prepare(
        "SELECT a.asset, r.resourceID, d.digest FROM resources r JOIN assets a ON a.id=r.assetId JOIN digests d ON d.id=r.digestId "
        "WHERE r.slot=?");
    const std::string_view idClash = "two groups would share one identifier";
    std::int64_t index = 0;
    for (const auto& group : groups.exact) {
        digestOf.bind(1, std::int64_t(records[group.front()].digestId));
        if (!digestOf.step()) fail(EngineError::storageFailed, "index database: digest missing");
        const std::string id = hexLower(digestOf.blob(0));
        digestOf.reset();
        insertGroup.bind(1, index).bind(2, std::string_view(id)).bind(3, std::int64_t(0)).bind(4, std::int64_t(group.size())).bind(5, std::int64_t(0));
        insertGroup.run(idClash);
        for (std::size_t pos = 0; pos < group.size(); ++pos) {
            insertMember.bind(1, index).bind(2, std::int64_t(pos)).bind(3, records[group[pos]].position).bindNull(4);
            insertMember.run();
        }
        ++index;
    }
    for (const auto& group : groups.similar) {
        std::vector<MemberFacts> facts;
        bool blocked = false;
        for (const SimilarMember& m : group) {
            namesOf.bind(1, records[m.record].position);
            if (!namesOf.step()) fail(EngineError::storageFailed, "index database: member missing");
            MemberFacts f;
            f.assetID = namesOf.text(0);
            f.resourceID = namesOf.text(1);
            Bytes digest = namesOf.blob(2);
            std::copy(digest.begin(), digest.end(), f.digest.begin());
            namesOf.reset();
            facts.push_back(std::move(f));
            blocked = blocked || groups.copies[m.record] > 1;
        }
        const std::string id = similarGroupId(facts);
        insertGroup.bind(1, index).bind(2, std::string_view(id)).bind(3, std::int64_t(1)).bind(4, std::int64_t(group.size()));
        insertGroup.bind(5, std::int64_t(blocked ? 1 : 0));
        insertGroup.run(idClash);
        for (std::size_t pos = 0; pos < group.size(); ++pos) {
            insertMember.bind(1, index).bind(2, std::int64_t(pos)).bind(3, records[group[pos].record].position).bind(4, std::int64_t(group[pos].distance));
            insertMember.run();
        }
        ++index;
    }

    Json skipped = Json::object();
    {
        auto reasons = db.prepare("SELECT skipReason, COUNT(*) FROM entries WHERE skipReason IS NOT NULL GROUP BY skipReason ORDER BY skipReason");
        while (reasons.step()) skipped[reasons.text(0)] = reasons.integer(1);
    }
    Json summary = {
        {"schemaVersion", 1},
        {"ok", true},
        {"resourceCount", std::int64_t(records.size())},
        {"assetCount", countOf(db, "SELECT COUNT(*) FROM assets")},
        {"exactResourceGroups", Json::array()},
        {"similarGroups", Json::array()},
        {"photosMutationPerformed", false},
        {"storeKitInvoked", false},
        {"networkRequests", false},
        {"outputPaged", true},
        {"exactGroupCount", std::int64_t(groups.exact.size())},
        {"similarGroupCount", std::int64_t(groups.similar.size())},
        {"indexCoverage",
         {{"selected", session.selectionCount}, {"visited", countOf(db, "SELECT COUNT(*) FROM entries")}, {"skipped", std::move(skipped)}}},
    };
    if (session.near) {
        summary["nearSettings"] = nearSettingsJson(*session.near);
        Json nearSkipped = Json::object();
        if (timeUnknown > 0) nearSkipped["capture_time_unknown"] = timeUnknown;
        if (undecodable > 0) nearSkipped["image_decode_or_pixel_budget"] = undecodable;
        if (!nearSkipped.empty()) summary["nearSkipped"] = std::move(nearSkipped);
    }
    auto store = db.prepare("UPDATE session SET finalized=1, summary=? WHERE id=1");
    const std::string text = dumpJson(summary);
    store.bind(1, std::string_view(text));
    store.run();
    transaction.commit();
    return summary;
}

struct GroupRow {
    std::int64_t index = 0;
    bool similar = false;
    std::int64_t memberCount = 0;
};

Session openFinalized(IndexDatabase& db, const Json& request) {
    Session session = loadSession(db, request);
    if (!session.finalized) fail(EngineError::sessionState, "the index session is not finalized yet");
    return session;
}

std::int64_t requireLimit(const Json& request, std::int64_t cap) {
    const std::int64_t limit = requireInteger(request, "limit", "");
    if (limit < 1) fail(EngineError::invalidRequest, "limit: must be at least 1");
    return std::min(limit, cap);
}

GroupRow findGroup(IndexDatabase& db, const std::string& id, const std::string& where) {
    auto statement = db.prepare("SELECT idx, similar, memberCount FROM groups WHERE gid=?");
    statement.bind(1, std::string_view(id));
    if (!statement.step()) fail(EngineError::invalidRequest, where + ": names no group of this session");
    return {statement.integer(0), statement.integer(1) != 0, statement.integer(2)};
}

// Reads up to `limit` members from `offset`, keeping the serialised members within `budget` bytes
// (at least one member is always taken; a short page is allowed).
Json readMembers(IndexDatabase& db, const GroupRow& group, std::int64_t offset, std::int64_t limit, std::size_t& budget) {
    auto statement = db.prepare(
        "SELECT m.distance, a.asset, r.resourceID, r.cachePath, r.byteCount, r.missing, d.digest, d.copies FROM members m "
        "JOIN resources r ON r.slot=m.slot JOIN assets a ON a.id=r.assetId JOIN digests d ON d.id=r.digestId "
        "WHERE m.groupIdx=? AND m.pos>=? ORDER BY m.pos LIMIT ?");
    statement.bind(1, group.index).bind(2, offset).bind(3, limit);
    Json items = Json::array();
    while (statement.step()) {
        MemberFacts f;
        auto distance = statement.optionalInteger(0);
        if (group.similar && distance) f.distance = int(*distance);
        f.assetID = statement.text(1);
        f.resourceID = statement.text(2);
        f.cachePath = statement.text(3);
        f.byteCount = statement.integer(4);
        f.missing = std::uint16_t(statement.integer(5) & kAllMissingBits);
        Bytes digest = statement.blob(6);
        std::copy(digest.begin(), digest.end(), f.digest.begin());
        f.exactCopyCount = statement.integer(7);
        Json member = memberJson(f);
        const std::size_t size = dumpJson(member).size() + 1;
        if (!items.empty() && size > budget) break;
        budget = size > budget ? 0 : budget - size;
        items.push_back(std::move(member));
    }
    return items;
}

Json groupsPage(const Json& request, const IndexPaths& paths) {
    requireIndexFolder(paths.indexRoot);
    IndexDatabase db(databasePath(paths), false);
    Session session = openFinalized(db, request);
    const std::int64_t offset = requireInteger(request, "offset", "");
    const std::int64_t limit = requireLimit(request, kGroupsPageLimit);
    const std::int64_t total = countOf(db, "SELECT COUNT(*) FROM groups");
    if (offset < 0 || offset >= total) fail(EngineError::invalidRequest, "offset: lies outside the groups");
    auto statement = db.prepare("SELECT gid, similar, memberCount, blocked FROM groups WHERE idx>=? ORDER BY idx LIMIT ?");
    statement.bind(1, offset).bind(2, limit);
    Json items = Json::array();
    while (statement.step()) {
        Json descriptor = groupHeaderJson(statement.text(0), statement.integer(1) != 0, statement.integer(3) != 0, session.near);
        descriptor["memberCount"] = statement.integer(2);
        items.push_back(std::move(descriptor));
    }
    Json page = pageEnvelope();
    page["offset"] = offset;
    page["total"] = total;
    page["complete"] = true;
    page["items"] = std::move(items);
    return page;
}

Json membersPage(const Json& request, const IndexPaths& paths) {
    requireIndexFolder(paths.indexRoot);
    IndexDatabase db(databasePath(paths), false);
    openFinalized(db, request);
    const GroupRow group = findGroup(db, requireString(request, "groupID", ""), "groupID");
    const std::int64_t offset = requireInteger(request, "offset", "");
    const std::int64_t limit = requireLimit(request, kMembersPageLimit);
    if (offset < 0 || offset >= group.memberCount) fail(EngineError::invalidRequest, "offset: lies outside the group's members");
    std::size_t budget = kMemberBudget;
    Json page = pageEnvelope();
    page["offset"] = offset;
    page["total"] = group.memberCount;
    page["complete"] = true;
    page["items"] = readMembers(db, group, offset, limit, budget);
    return page;
}

Json membersBatch(const Json& request, const IndexPaths& paths) {
    requireIndexFolder(paths.indexRoot);
    IndexDatabase db(databasePath(paths), false);
    openFinalized(db, request);
    const Json& ids = requireField(request, "groupIDs", "");
    if (!ids.is_array() || ids.empty() || ids.size() > kBatchGroupLimit) {
        fail(EngineError::invalidRequest, "groupIDs: must be a list of 1 to 32 group identifiers");
    }
    const std::int64_t limit = requireLimit(request, kMembersPageLimit);
    std::vector<std::pair<std::string, GroupRow>> groups;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::string where = "groupIDs[" + std::to_string(i) + "]";
        if (!ids[i].is_string()) fail(EngineError::invalidRequest, where + ": must be a string");
        const auto& id = ids[i].get_ref<const std::string&>();
        groups.emplace_back(id, findGroup(db, id, where));
    }
    std::size_t budget = kMemberBudget;
    Json pages = Json::array();
    for (const auto& [id, group] : groups) {
        pages.push_back({{"groupID", id},
                         {"offset", 0},
                         {"total", group.memberCount},
                         {"complete", true},
                         {"items", readMembers(db, group, 0, limit, budget)}});
    }
    Json batch = pageEnvelope();
    batch["pages"] = std::move(pages);
    return batch;
}

}  // namespace

Json runIndexRequest(const Json& request, const IndexPaths& paths, const AnalysisOptions& options) {
    if (!request.is_object()) fail(EngineError::invalidRequest, "request: must be an object");
    requireSchemaVersion(request);
    const std::string& operation = requireString(request, "operation", "");
    Json reply;
    if (operation == "create") {
        reply = create(request, paths);
    } else if (operation == "ingest") {
        reply = ingest(request, paths, options);
    } else if (operation == "finalize_pages") {
        reply = finalize(request, paths);
    } else if (operation == "groups_page") {
        reply = groupsPage(request, paths);
    } else if (operation == "members_page") {
        reply = membersPage(request, paths);
    } else if (operation == "members_batch") {
        reply = membersBatch(request, paths);
    } else {
        fail(EngineError::invalidRequest, "operation: not an index operation");
    }
    if (dumpJson(reply).size() > kDocumentCap) fail(EngineError::replyTooLarge, "the reply document would exceed its size cap");
    return reply;
}

}  // namespace lumasift::engine
