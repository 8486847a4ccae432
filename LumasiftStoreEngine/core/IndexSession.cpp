/*
 * Keeps a grouping job in a database file so that it can be fed in batches and read back in pages
 * by separate requests. A request creates the session, numbered batches add resources and skips,
 * finalize turns the stored facts into groups and a summary, and page requests then read those
 * groups. The session row carries the state they share: the token's digest, the next batch number
 * and the finalized flag. Batches may be analysed at the same time, but file locks and the batch
 * number make them commit in order. Each request opens the database anew, so nothing is carried
 * between requests in memory.
 */
#include "LumasiftStoreEngine/core/IndexSession.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "LumasiftStoreEngine/core/CacheFiles.h"
#include "LumasiftStoreEngine/core/EngineError.h"
#include "LumasiftStoreEngine/core/Grouping.h"
#include "LumasiftStoreEngine/core/IndexDatabase.h"
#include "LumasiftStoreEngine/core/ReportJson.h"
#include "platform/core/Hex.h"
#include "platform/core/ReportKeys.h"

namespace lumasift::engine {
namespace {

// The CHECK on session.id allows a single row, and its summary stays NULL until finalize fills it.
// The slot is the primary key in both skips and resources, so each table refuses a repeat by
// itself, but a slot present in both has to be caught by storeBatch. The gid column has no UNIQUE
// here because finalize adds that index after the groups are written.
constexpr const char* kSchema = R"sql(
CREATE TABLE session(id INTEGER PRIMARY KEY CHECK(id=1), tokenDigest BLOB NOT NULL, selectionCount INTEGER NOT NULL,
  windowSeconds INTEGER, hammingThreshold INTEGER, nextBatch INTEGER NOT NULL, finalized INTEGER NOT NULL, summary TEXT);
CREATE TABLE digests(id INTEGER PRIMARY KEY, digest BLOB NOT NULL UNIQUE, copies INTEGER NOT NULL);
CREATE TABLE assets(id INTEGER PRIMARY KEY, asset TEXT NOT NULL UNIQUE);
CREATE TABLE skips(slot INTEGER PRIMARY KEY, reason TEXT NOT NULL);
-- Per batch, the packed grouping facts of its resources: finalize reads a few blobs, not a row per resource.
CREATE TABLE facts(batch INTEGER PRIMARY KEY, records BLOB NOT NULL);
CREATE TABLE resources(slot INTEGER PRIMARY KEY, assetId INTEGER NOT NULL, digestId INTEGER NOT NULL, resourceID TEXT NOT NULL,
  cachePath TEXT NOT NULL, byteCount INTEGER NOT NULL, missing INTEGER NOT NULL);
-- Members in packed chunks of 128 (the page size): the first chunk with the group, later ones apart.
CREATE TABLE groups(idx INTEGER PRIMARY KEY, gid TEXT NOT NULL, similar INTEGER NOT NULL, memberCount INTEGER NOT NULL,
  blocked INTEGER NOT NULL, head BLOB NOT NULL);
CREATE TABLE memberChunks(groupIdx INTEGER NOT NULL, chunk INTEGER NOT NULL, members BLOB NOT NULL, PRIMARY KEY(groupIdx, chunk)) WITHOUT ROWID;
)sql";

constexpr std::int64_t kGroupsPageLimit = 32;
// Serves both as the page cap and as the number of members in a stored chunk. The writer in
// finalize and the reader in readMembers must use the same value, or positions would map to the
// wrong chunk.
constexpr std::int64_t kMembersPageLimit = 128;
// The refusal text in membersBatch spells this number out, so the two change together.
constexpr std::size_t kBatchGroupLimit = 32;
// Room left for the envelope and the per-entry keys around the members of one document.
constexpr std::size_t kMemberBudget = kDocumentCap - 64 * 1024;

// Packed forms, in host byte order (the index lives and dies on one machine within one scan).
constexpr std::size_t kFactBytes = 8 + 4 + 4 + 1 + 8 + 8 + 8 * kViewCount;
// One packed member: its slot in 8 bytes, then its distance in 1. A full chunk of 128 members
// takes 1152 bytes.
constexpr std::size_t kMemberBytes = 8 + 1;
// Stored for members of exact groups, which have no distance; readMembers then leaves the distance
// unset.
constexpr std::uint8_t kNoDistance = 0xFF;

// Appends the raw bytes of one value without padding, so T has to be trivially copyable. The width
// comes from the argument's type, which is why callers cast to a fixed-width type first.
template <typename T>
void put(Bytes& out, T value) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

// Copies rather than casts the pointer because packed fields sit at unaligned offsets, such as a
// 64-bit value at byte 17. The caller must have checked that sizeof(T) bytes are there.
template <typename T>
T take(const std::uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof(T));
    return value;
}

struct Session {
    Bytes tokenDigest;
    std::int64_t selectionCount = 0;
    std::optional<NearSettings> near;
    std::int64_t nextBatch = 0;
    bool finalized = false;
    std::string summary;
};

std::string databasePath(const IndexPaths& paths) { return paths.indexRoot + "/" + kIndexFileName; }

// The index root itself must be a real folder, not a link to one elsewhere.
void requireIndexFolder(const std::string& indexRoot) {
    // lstat describes a link itself rather than its target, so a link to a folder is seen and
    // refused below. An absent folder is reported as an absent session, not as a bad path.
    struct stat info {};
    if (::lstat(indexRoot.c_str(), &info) != 0)
        fail(EngineError::sessionRefused, "no index session exists in the index root");
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode))
        fail(EngineError::pathRefused, "index root is not a plain folder");
}

const std::string& requireToken(const Json& request) {
    const std::string& token = requireString(request, "sessionToken", "");
    if (!isLowerHex64(token)) fail(EngineError::invalidRequest, "sessionToken: must be 64 lower-case hexadecimal digits");
    return token;
}

// Hashes the 64 hexadecimal characters as text, not the 32 bytes they spell. The session table
// holds this digest and not the token.
Bytes tokenDigest(const std::string& token) {
    auto digest = crypto::sha256(std::string_view(token));
    return Bytes(digest.begin(), digest.end());
}

// Reads the single session row and hands it out only if the request's token hashes to the stored
// digest. Each operation on an existing session passes through here before it reads or changes
// anything else in the database.
Session loadSession(IndexDatabase& db, const std::string& token) {
    auto statement = db.prepare(
        "SELECT tokenDigest, selectionCount, windowSeconds, hammingThreshold, nextBatch, finalized, summary FROM session WHERE id=1");
    if (!statement.step()) fail(EngineError::sessionRefused, "no index session exists in the index root");
    Session session;
    session.tokenDigest = statement.blob(0);
    session.selectionCount = statement.integer(1);
    auto window = statement.optionalInteger(2);
    auto threshold = statement.optionalInteger(3);
    // create writes both columns or leaves both NULL; without the pair the session forms no
    // similar groups.
    if (window && threshold) session.near = NearSettings{*window, *threshold};
    session.nextBatch = statement.integer(4);
    session.finalized = statement.integer(5) != 0;
    // The column is NULL before finalize, and text() refuses NULL, so it is read only for a
    // finalized session.
    if (session.finalized) session.summary = statement.text(6);
    if (!crypto::constantTimeEqual(ByteView(session.tokenDigest), ByteView(tokenDigest(token)))) {
        fail(EngineError::sessionRefused, "sessionToken: does not belong to this index session");
    }
    return session;
}

Session loadSession(IndexDatabase& db, const Json& request) { return loadSession(db, requireToken(request)); }

// Prepares the private folder, claims the database file, then writes the schema and the session
// row in one transaction. The request is parsed first, so a malformed one leaves nothing on disk.
Json create(const Json& request, const IndexPaths& paths) {
    const std::string& token = requireToken(request);
    const std::int64_t selectionCount = requireInteger(request, "selectionCount", "");
    if (selectionCount < 0) fail(EngineError::invalidRequest, "selectionCount: must not be negative");
    const std::optional<NearSettings> near = parseNearSettings(request, "nearSettings");

    // The umask can strip bits from the mode given to mkdir, so a new folder is set to 0700
    // explicitly. EEXIST is no failure yet: the checks below decide whether what is there can be
    // used.
    if (::mkdir(paths.indexRoot.c_str(), 0700) == 0) {
        ::chmod(paths.indexRoot.c_str(), 0700);
    } else if (errno != EEXIST) {
        fail(EngineError::storageFailed, "index root cannot be created");
    }
    requireIndexFolder(paths.indexRoot);
    // A folder that was already there is adopted only when it is as this call would have made it:
    // another user's folder, or one others may enter, would expose or let them swap the index.
    struct stat info {};
    if (::lstat(paths.indexRoot.c_str(), &info) != 0) fail(EngineError::storageFailed, "index root cannot be inspected");
    // The mask 07777 covers the set-id and sticky bits as well as the permissions, so 0750 is
    // refused and so is 01700.
    if (info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0700) {
        fail(EngineError::pathRefused, "index root is not a private folder of this user");
    }
    const std::string path = databasePath(paths);
    // O_EXCL makes this open the gate: of two create requests racing for one folder, one gets the
    // file and the other sees EEXIST. It also fixes the mode at 0600 or tighter before SQLite
    // writes anything.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) fail(EngineError::sessionState, "an index session already exists in the index root");
        fail(EngineError::storageFailed, "index database cannot be created");
    }
    ::close(fd);

    // The file exists by now but is empty, which SQLite accepts as a new database.
    IndexDatabase db(path, true);
    // Schema and session row become visible together, so no other connection finds the tables
    // without their row.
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
    return {{reportkey::kSchemaVersion, 1}, {reportkey::kOk, true}, {"selectionCount", selectionCount}};
}

// Returns the first column of the first row as an integer. It serves for plain values such as
// nextBatch as well as for counts; a query without a row is a storage failure.
std::int64_t countOf(IndexDatabase& db, const char* sql) {
    auto statement = db.prepare(sql);
    if (!statement.step()) fail(EngineError::storageFailed, "index database: count missing");
    return statement.integer(0);
}

// The storage half of "ingest": one transaction with every entry of the batch.
void storeBatch(IndexDatabase& db, std::int64_t batchNumber, std::span<const ResourceRequest> resources,
                std::span<const ResourceAnalysis> analysis, std::span<const SkipRequest> skips) {
    IndexTransaction transaction(db);
    // Checked again under the write lock: a batch that overlapped its predecessor commits only after it.
    if (countOf(db, "SELECT nextBatch FROM session WHERE id=1") != batchNumber) {
        fail(EngineError::sessionState, "batchNumber: batches must arrive in order without gaps");
    }
    auto skipInsert = db.prepare("INSERT INTO skips(slot, reason) VALUES(?,?)");
    auto resourceAt = db.prepare("SELECT 1 FROM resources WHERE slot=?");
    auto skipAt = db.prepare("SELECT 1 FROM skips WHERE slot=?");
    // Returns the digest's id whether the row is new or known, and counts its resources on the
    // way: three resources with the same bytes leave one row with copies at 3.
    auto digest = db.prepare(
        "INSERT INTO digests(digest, copies) VALUES(?,1) ON CONFLICT(digest) DO UPDATE SET copies=copies+1 RETURNING id");
    // The update changes nothing in effect, but it is needed: with DO NOTHING a known asset would
    // return no row and so no id.
    auto asset = db.prepare(
        "INSERT INTO assets(asset) VALUES(?) ON CONFLICT(asset) DO UPDATE SET asset=excluded.asset RETURNING id");
    auto resource = db.prepare(
        "INSERT INTO resources(slot, assetId, digestId, resourceID, cachePath, byteCount, missing) VALUES(?,?,?,?,?,?,?)");
    Bytes facts;
    facts.reserve(resources.size() * kFactBytes);
    const std::string_view repeatedSlot = "slot: was already delivered in an earlier batch";
    // A slot arrives once over the whole session, as a resource or as a skip.
    auto requireFree = [&](IndexStatement& lookup, std::int64_t slot) {
        // The table's own primary key catches a repeat of the same kind, so each loop looks only
        // in the other table: skips are looked up among resources and resources among skips.
        lookup.bind(1, slot);
        const bool taken = lookup.step();
        lookup.reset();
        if (taken) fail(EngineError::invalidRequest, std::string(repeatedSlot));
    };
    for (const SkipRequest& skip : skips) {
        requireFree(resourceAt, skip.slot);
        skipInsert.bind(1, skip.slot).bind(2, std::string_view(skip.reason));
        skipInsert.run(repeatedSlot);
    }
    for (std::size_t i = 0; i < resources.size(); ++i) {
        const ResourceRequest& r = resources[i];
        requireFree(skipAt, r.position);
        digest.bind(1, ByteView(r.sha256.data(), r.sha256.size()));
        // SQLite carries out the whole change during the first step of a RETURNING statement, so
        // one step and a reset are enough. The id has to be read before the reset, which ends
        // access to the row.
        if (!digest.step()) fail(EngineError::storageFailed, "index database: digest not recorded");
        const std::int64_t digestId = digest.integer(0);
        digest.reset();
        asset.bind(1, std::string_view(r.assetID));
        if (!asset.step()) fail(EngineError::storageFailed, "index database: asset not recorded");
        const std::int64_t assetId = asset.integer(0);
        asset.reset();
        resource.bind(1, r.position).bind(2, assetId).bind(3, digestId).bind(4, std::string_view(r.resourceID));
        resource.bind(5, std::string_view(r.cachePath)).bind(6, r.byteCount).bind(7, std::int64_t(r.missing));
        resource.run(repeatedSlot);
        const bool comparable = analysis[i].status == NearStatus::comparable;
        // The order and widths of these puts are the layout finalize reads back: slot at byte 0,
        // asset id at 8, digest id at 12, status at 16, capture time at 17, hash at 25, views from
        // 33. A field that is moved, added or resized must change there and in kFactBytes too.
        put(facts, r.position);
        put(facts, std::uint32_t(assetId));
        put(facts, std::uint32_t(digestId));
        put(facts, std::uint8_t(analysis[i].status));
        // The capture time is optional and is dereferenced only for a comparable resource. Others
        // get zeros so that each record keeps the same length; their status byte tells finalize to
        // ignore the values.
        put(facts, comparable ? *r.captureTime : std::int64_t(0));
        put(facts, comparable ? analysis[i].hash : std::uint64_t(0));
        for (std::uint64_t view : analysis[i].views) put(facts, comparable ? view : std::uint64_t(0));
    }
    // A batch of skips alone leaves no facts row. finalize reads the rows in batch order and does
    // not need the numbers to be without gaps.
    if (!resources.empty()) {
        auto insertFacts = db.prepare("INSERT INTO facts(batch, records) VALUES(?,?)");
        insertFacts.bind(1, batchNumber).bind(2, ByteView(facts));
        insertFacts.run();
    }
    // Moved on in the same transaction as the entries, so a waiting successor that sees the new
    // number also sees all of this batch's rows.
    db.exec("UPDATE session SET nextBatch=nextBatch+1 WHERE id=1");
    transaction.commit();
}

// Overlapping batches. Each ingest holds an exclusive lock on its batch's turn file, "ingest-<n>.turn"
// in the index root, from its start until its process ends (after its commit or refusal). A batch sent
// with "overlapsEarlierBatch" may arrive while up to kIngestBatchesAtOnce - 1 earlier batches are still
// being ingested: it reads and analyses its own files meanwhile and commits once batch n - 1 has, which
// in turn committed only after batch n - 2.
std::string turnPath(const IndexPaths& paths, std::int64_t batchNumber) {
    return paths.indexRoot + "/ingest-" + std::to_string(batchNumber) + ".turn";
}

std::string workerPlacesPath(const IndexPaths& paths) { return paths.indexRoot + "/ingest.workers"; }

// Each batch has a byte of its own in the places file: batch 3 uses kIngestBatchMarks + 3. The
// batch holds it write-locked while it still has files to hand out, and its successor waits by
// asking for a read lock on it.
struct flock batchMarkRange(short type, std::int64_t batchNumber) {
    return oneByteLock(type, kIngestBatchMarks + off_t(batchNumber));
}

// Returns once batch n - 1 has handed every one of its files to a worker, or ended. This batch's workers
// then take the places that batch's workers leave as they finish, instead of sharing the cores with it
// from the start: batch n - 1's commit, which this batch and the next wait on, comes first, and each
// batch starts its largest files first. While batch n - 1's process has not yet taken its turn it looks
// again every millisecond, as awaitPredecessor does.
void awaitPredecessorStarted(IndexDatabase& db, const IndexPaths& paths, int placesFd, std::int64_t batchNumber) {
    // This wait only improves how cores are shared, so without the places file it is left out;
    // awaitPredecessor alone keeps the commit order.
    if (placesFd < 0) return;
    const std::string previous = turnPath(paths, batchNumber - 1);
    while (::access(previous.c_str(), F_OK) != 0) {
        // Ends the wait if the earlier batch has been committed, even when its turn file cannot be
        // found.
        if (countOf(db, "SELECT nextBatch FROM session WHERE id=1") >= batchNumber) return;
        const timespec pause{0, 1'000'000};
        ::nanosleep(&pause, nullptr);
    }
    // A read lock conflicts with the predecessor's write lock, so the call below sleeps until that
    // one is released. An open file description lock also goes when its last descriptor is closed,
    // so a process that ends early does not leave this batch waiting.
    struct flock lock = batchMarkRange(F_RDLCK, batchNumber - 1);
    while (::fcntl(placesFd, F_OFD_SETLKW, &lock) != 0) {
        if (errno != EINTR) return;  // only the cores' sharing suffers
    }
    // The lock was wanted only for the wait, so it is given back at once.
    lock.l_type = F_UNLCK;
    ::fcntl(placesFd, F_OFD_SETLK, &lock);
}

// Returns once batch n - 1 is committed. Refuses when it ended without a commit (as it does when a
// batch before it did), or when the session moved elsewhere. While batch n - 1's process has not yet
// taken its turn it looks again every millisecond; whoever sent both stops this request if the earlier
// one fails to start.
void awaitPredecessor(IndexDatabase& db, const IndexPaths& paths, std::int64_t batchNumber) {
    const std::string_view outOfOrder = "batchNumber: batches must arrive in order without gaps";
    const std::string previous = turnPath(paths, batchNumber - 1);
    for (;;) {
        // Read afresh on each pass, since the predecessor commits from another process.
        const std::int64_t next = countOf(db, "SELECT nextBatch FROM session WHERE id=1");
        if (next == batchNumber) break;
        // A number above this batch's means that this number has already been committed. The other
        // bound repeats the limit ingest applied: with nextBatch at 4, batch 6 is 2 ahead and goes
        // on only if kIngestBatchesAtOnce is more than 2.
        if (next > batchNumber || batchNumber - next >= kIngestBatchesAtOnce)
            fail(EngineError::sessionState, std::string(outOfOrder));
        // The path is opened again on each pass, so a turn file renamed over an older one is
        // picked up. ENOENT means that the predecessor has not taken its turn yet.
        const int fd = ::open(previous.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno != ENOENT) fail(EngineError::storageFailed, "index root: a batch's turn cannot be read");
            const timespec pause{0, 1'000'000};
            ::nanosleep(&pause, nullptr);
            continue;
        }
        UniqueFd turn(fd);
        // Succeeds only when nobody holds the exclusive lock any more. The number is then read
        // again because the predecessor may have committed between the read at the top of the loop
        // and this lock; without the second look a good commit would be taken for a failure.
        if (::flock(turn.get(), LOCK_SH | LOCK_NB) == 0) {
            // Its process has ended: committed, or refused.
            if (countOf(db, "SELECT nextBatch FROM session WHERE id=1") == batchNumber) break;
            fail(EngineError::sessionState, "batchNumber: the earlier batch ended without being committed");
        }
        // Sleeps until the holder lets go, then goes round again. The next pass sees either the
        // new batch number, or a free lock with the old number, which is the refusal above.
        while (::flock(turn.get(), LOCK_SH) != 0) {
            if (errno != EINTR) fail(EngineError::storageFailed, "index root: a batch's turn cannot be read");
        }
    }
    ::unlink(previous.c_str());
}

// Checks the batch number, announces the batch through its two locks, parses and analyses the
// entries, then commits them through storeBatch. The slow file work runs outside any transaction,
// so an earlier batch can commit meanwhile. A throw at any point before the commit leaves the
// database as it was.
Json ingest(const Json& request, const IndexPaths& paths, const AnalysisOptions& baseOptions) {
    requireIndexFolder(paths.indexRoot);
    IndexDatabase db(databasePath(paths), false);
    Session session = loadSession(db, request);
    if (session.finalized) fail(EngineError::sessionState, "the index session is already finalized");
    const std::int64_t batchNumber = requireInteger(request, "batchNumber", "");
    bool overlaps = false;
    if (auto it = request.find("overlapsEarlierBatch"); it != request.end()) {
        if (!it->is_boolean()) fail(EngineError::invalidRequest, "overlapsEarlierBatch: must be true or false");
        overlaps = it->get<bool>();
    }
    // With nextBatch at 5, batch 5 is accepted as it is and batch 4 is refused. Batch 6 is 1
    // ahead, so it needs the overlap flag and a kIngestBatchesAtOnce above 1.
    if (batchNumber != session.nextBatch &&
        !(overlaps && batchNumber > session.nextBatch && batchNumber - session.nextBatch < kIngestBatchesAtOnce)) {
        fail(EngineError::sessionState, "batchNumber: batches must arrive in order without gaps");
    }
    // Shared with the batches this one overlaps; without it each analysis just takes every core it may.
    const UniqueFd places(::open(workerPlacesPath(paths).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct flock mark = batchMarkRange(F_WRLCK, batchNumber);
    // The mark is taken before the turn file appears, because a successor that finds the turn file
    // goes straight on to wait on the mark. If locking fails, F_UNLCK records that there is no
    // mark, and the options below leave allTakenByte unset.
    if (places && ::fcntl(places.get(), F_OFD_SETLK, &mark) != 0) mark.l_type = F_UNLCK;
    // Not read again, but its lock must stay held until storeBatch is done: a successor that gets
    // the lock takes this batch as ended and refuses if the number has not moved.
    const UniqueFd turn = takeIngestTurn(paths, batchNumber);

    const Json& resourceList = requireField(request, "resources", "");
    const Json& skipList = requireField(request, "skips", "");
    if (!resourceList.is_array()) fail(EngineError::invalidRequest, "resources: must be a list");
    if (!skipList.is_array()) fail(EngineError::invalidRequest, "skips: must be a list");

    // Shared by resources and skips, so a slot in both lists of one batch is refused here, before
    // any file is analysed. Repeats of earlier batches are found later, in storeBatch.
    std::set<std::int64_t> slots;
    auto claimSlot = [&](std::int64_t slot, const std::string& where) {
        // Slots count from 0, so a selection of 10 ends at slot 9.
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
    // Taken from the session, not from the caller's options, so that all batches are analysed
    // alike.
    options.nearEnabled = session.near.has_value();
    options.workerPlacesFd = places.get();
    if (mark.l_type == F_WRLCK) options.allTakenByte = mark.l_start;
    UniqueFd cacheRoot = openRootFolder(paths.cacheRoot);
    // Compares with the number read at the start: a batch that was next in line then has nobody to
    // wait for and skips both waits.
    if (batchNumber != session.nextBatch) awaitPredecessorStarted(db, paths, places.get(), batchNumber);
    std::vector<ResourceAnalysis> analysis = analyzeResources(cacheRoot.get(), resources, options, "resources");
    // All files have been handed out and finished by now. Releasing the mark here lets the
    // successor start its workers even if the analysis did not release it earlier.
    mark.l_type = F_UNLCK;
    if (places) ::fcntl(places.get(), F_OFD_SETLK, &mark);

    // Comes after the analysis so that the wait overlaps with useful work. storeBatch still checks
    // the number itself under the write lock.
    if (batchNumber != session.nextBatch) awaitPredecessor(db, paths, batchNumber);
    storeBatch(db, batchNumber, resources, analysis, skips);
    // committedEntries counts skips too: 3 resources and 2 skips are reported as 5 entries and 3
    // resources.
    return {{reportkey::kSchemaVersion, 1},
            {reportkey::kOk, true},
            {"batchNumber", batchNumber},
            {"committedEntries", std::int64_t(resources.size() + skips.size())},
            {"committedResources", std::int64_t(resources.size())}};
}

// Sorts a copy of the ids and counts what unique keeps: 4, 2, 4 becomes 2, 4 and gives 2. The
// records keep their order, which the group members' indexes depend on.
std::int64_t distinctAssets(const std::vector<GroupingRecord>& records) {
    std::vector<std::uint32_t> ids;
    ids.reserve(records.size());
    for (const GroupingRecord& r : records) ids.push_back(r.assetId);
    std::sort(ids.begin(), ids.end());
    return std::int64_t(std::unique(ids.begin(), ids.end()) - ids.begin());
}

// A similar group's id inside a session: its members' slots and digests, domain-separated from every
// exact digest. Each resource joins at most one similar group, so ids never repeat.
std::string similarGroupIdInSession(std::vector<std::pair<std::int64_t, std::uint32_t>> members) {
    std::sort(members.begin(), members.end());
    std::string text = "lumasift-similar-moment-index-group-v1\n";
    for (const auto& [slot, digest] : members) text += std::to_string(slot) + ":" + std::to_string(digest) + "\n";
    return sha256Hex(text);
}

// Decodes the packed facts, groups them in memory, then writes groups, summary and the finalized
// flag in one transaction. If anything fails before the commit, the session stays unfinalized and
// the request can be repeated.
Json finalize(const Json& request, const IndexPaths& paths) {
    requireIndexFolder(paths.indexRoot);
    IndexDatabase db(databasePath(paths), false);
    Session session = loadSession(db, request);
    // A repeated finalize answers what the first one stored.
    if (session.finalized) return json::parse(session.summary);

    std::vector<GroupingRecord> records;
    std::int64_t timeUnknown = 0, undecodable = 0;
    {
        // The facts are read once, in order: caching their pages would only hold a second copy of
        // every record in memory beside the decoded one. The cache is restored for the writes.
        auto cacheSize = db.prepare("PRAGMA cache_size");
        const std::int64_t cachePages = cacheSize.step() ? cacheSize.integer(0) : 0;
        // A negative cache_size is in KiB, so this is 2 MiB instead of the 64 MiB set when the
        // database was opened.
        db.exec("PRAGMA cache_size=-2048");
        // Sized once from the stored facts rather than grown record by record.
        auto total = db.prepare("SELECT coalesce(sum(length(records)), 0) FROM facts");
        if (total.step()) records.reserve(std::size_t(total.integer(0)) / kFactBytes);
        auto select = db.prepare("SELECT records FROM facts ORDER BY batch");
        while (select.step()) {
            const Bytes packed = select.blob(0);
            // A remainder would make the last record's reads run past the end of the blob. An
            // empty blob passes and yields no records.
            if (packed.size() % kFactBytes != 0) fail(EngineError::storageFailed, "index database: damaged facts");
            for (std::size_t at = 0; at < packed.size(); at += kFactBytes) {
                const std::uint8_t* p = packed.data() + at;
                GroupingRecord& r = records.emplace_back();
                r.position = take<std::int64_t>(p);
                r.assetId = take<std::uint32_t>(p + 8);
                r.digestId = take<std::uint32_t>(p + 12);
                const auto status = NearStatus(p[16]);
                // These two counts feed the summary only. The records stay in the list, as exact
                // groups and copy counts need no capture time or decoded image.
                if (status == NearStatus::captureTimeUnknown) ++timeUnknown;
                if (status == NearStatus::undecodable) ++undecodable;
                r.comparable = status == NearStatus::comparable;
                r.captureTime = take<std::int64_t>(p + 17);
                r.hash = take<std::uint64_t>(p + 25);
                for (std::size_t v = 0; v < r.views.size(); ++v) r.views[v] = take<std::uint64_t>(p + 33 + 8 * v);
            }
        }
        if (cachePages != 0) db.exec(("PRAGMA cache_size=" + std::to_string(cachePages)).c_str());
    }
    // Without near settings the similar list stays empty, while copies still gets an entry for
    // each record. Group members are indexes into records, not slots.
    GroupingResult groups = groupRecords(records, session.near);
    // The writes below need only each record's slot and digest: the records (with their view
    // hashes) are let go before the page cache fills with the groups.
    const std::int64_t resourceCount = std::int64_t(records.size());
    const std::int64_t assetCount = distinctAssets(records);
    struct Stored {
        std::int64_t position;
        std::uint32_t digestId;
    };
    // Same order and length as records, so the member indexes in groups remain valid after the
    // records are gone.
    std::vector<Stored> stored(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) stored[i] = {records[i].position, records[i].digestId};
    // Swapping with an empty vector frees the memory; clear() would keep the capacity.
    std::vector<GroupingRecord>().swap(records);

    IndexTransaction transaction(db);
    auto insertGroup = db.prepare("INSERT INTO groups(idx, gid, similar, memberCount, blocked, head) VALUES(?,?,?,?,?,?)");
    auto insertChunk = db.prepare("INSERT INTO memberChunks(groupIdx, chunk, members) VALUES(?,?,?)");
    auto digestOf = db.prepare("SELECT digest FROM digests WHERE id=?");
    const std::string_view idClash = "two groups would share one identifier";
    // Numbers the groups from 0 without gaps, exact groups first and similar ones after.
    // groupsPage relies on this when it uses a page offset directly as an idx.
    std::int64_t index = 0;
    Bytes packed;
    // members: (slot, distance or kNoDistance) in member order.
    auto storeGroup = [&](const std::string& id, bool similar, bool blocked,
                          const std::vector<std::pair<std::int64_t, std::uint8_t>>& members) {
        // Packs up to 128 members from first on and returns a view into the shared buffer, valid
        // until the next call. That is enough because bind copies the bytes. A group of 300 puts
        // members 0 to 127 in head, 128 to 255 in chunk 1 and 256 to 299 in chunk 2.
        auto chunk = [&](std::size_t first) {
            packed.clear();
            for (std::size_t i = first; i < std::min(members.size(), first + std::size_t(kMembersPageLimit)); ++i) {
                put(packed, members[i].first);
                put(packed, members[i].second);
            }
            return ByteView(packed);
        };
        insertGroup.bind(1, index)
            .bind(2, std::string_view(id))
            .bind(3, std::int64_t(similar))
            .bind(4, std::int64_t(members.size()));
        insertGroup.bind(5, std::int64_t(blocked)).bind(6, chunk(0));
        insertGroup.run(idClash);
        // Starts at the second chunk, since the first went into the group's own row; a group of up
        // to 128 members writes nothing here.
        for (std::size_t first = kMembersPageLimit; first < members.size(); first += kMembersPageLimit) {
            insertChunk.bind(1, index).bind(2, std::int64_t(first / kMembersPageLimit)).bind(3, chunk(first));
            insertChunk.run();
        }
        ++index;
    };
    std::vector<std::pair<std::int64_t, std::uint8_t>> members;
    for (const auto& group : groups.exact) {
        // All members of an exact group have the same digest, so the first one's gives the group
        // its id, written as lower-case hexadecimal.
        digestOf.bind(1, std::int64_t(stored[group.front()].digestId));
        if (!digestOf.step()) fail(EngineError::storageFailed, "index database: digest missing");
        const std::string id = hexLower(digestOf.blob(0));
        digestOf.reset();
        members.clear();
        for (std::uint32_t record : group) members.emplace_back(stored[record].position, kNoDistance);
        storeGroup(id, false, false, members);
    }
    std::vector<std::pair<std::int64_t, std::uint32_t>> identity;
    for (const auto& group : groups.similar) {
        bool blocked = false;
        identity.clear();
        members.clear();
        for (const SimilarMember& m : group) {
            identity.emplace_back(stored[m.record].position, stored[m.record].digestId);
            members.emplace_back(stored[m.record].position, std::uint8_t(m.distance));
            // copies counts over the whole session, not within this group. If one member's bytes
            // also occur in a resource outside the group, its count is 2 and the group is marked
            // blocked.
            blocked = blocked || groups.copies[m.record] > 1;
        }
        storeGroup(similarGroupIdInSession(identity), true, blocked, members);
    }

    // Built after the bulk insert (a sort instead of random inserts); a clash refuses the finalize.
    {
        // Still inside the transaction, so a clash takes back all the groups written above. The
        // index also serves findGroup's lookup by id.
        auto unique = db.prepare("CREATE UNIQUE INDEX groupIds ON groups(gid)");
        unique.run(idClash);
    }
    Json skipped = Json::object();
    std::int64_t skipCount = 0;
    {
        auto reasons = db.prepare("SELECT reason, COUNT(*) FROM skips GROUP BY reason ORDER BY reason");
        while (reasons.step()) {
            skipped[reasons.text(0)] = reasons.integer(1);
            skipCount += reasons.integer(1);
        }
    }
    // Selected and visited are reported side by side and not forced to agree: with 10 selected, 7
    // resources and 2 skips, visited is 9.
    Json summary = {
        {reportkey::kSchemaVersion, 1},
        {reportkey::kOk, true},
        {reportkey::kResourceCount, resourceCount},
        {reportkey::kAssetCount, assetCount},
        {reportkey::kExactResourceGroups, Json::array()},
        {reportkey::kSimilarGroups, Json::array()},
        {reportkey::kPhotosMutationPerformed, false},
        {reportkey::kStoreKitInvoked, false},
        {reportkey::kNetworkRequests, false},
        {reportkey::kOutputPaged, true},
        {reportkey::kExactGroupCount, std::int64_t(groups.exact.size())},
        {reportkey::kSimilarGroupCount, std::int64_t(groups.similar.size())},
        {reportkey::kIndexCoverage,
         {{reportkey::kCoverageSelected, session.selectionCount},
          {reportkey::kCoverageVisited, resourceCount + skipCount},
          {reportkey::kCoverageSkipped, std::move(skipped)}}},
    };
    // The settings and the reasons for leaving resources out of the comparison appear only when
    // the session has near settings. A reason with a count of 0 is omitted, and so is the whole
    // object when it would be empty.
    if (session.near) {
        summary[reportkey::kNearSettings] = nearSettingsJson(*session.near);
        Json nearSkipped = Json::object();
        if (timeUnknown > 0) nearSkipped["capture_time_unknown"] = timeUnknown;
        if (undecodable > 0) nearSkipped["image_decode_or_pixel_budget"] = undecodable;
        if (!nearSkipped.empty()) summary[reportkey::kNearSkipped] = std::move(nearSkipped);
    }
    // The flag and the summary are set together with the groups, so a session marked finalized has
    // an answer to repeat and groups to page through.
    auto store = db.prepare("UPDATE session SET finalized=1, summary=? WHERE id=1");
    const std::string text = dumpJson(summary);
    store.bind(1, std::string_view(text));
    store.run();
    transaction.commit();
    return summary;
}

// What readMembers needs to know about a group. The index is the group's idx, which is also
// groupIdx in memberChunks.
struct GroupRow {
    std::int64_t index = 0;
    bool similar = false;
    std::int64_t memberCount = 0;
};

// Page requests come through here because the groups are written by finalize; before that a page
// would look empty rather than not ready.
Session openFinalized(IndexDatabase& db, const Json& request) {
    Session session = loadSession(db, request);
    if (!session.finalized) fail(EngineError::sessionState, "the index session is not finalized yet");
    return session;
}

// A limit above the cap is lowered, not refused: 500 with a cap of 128 becomes 128, while 0 and
// negative values are refused. A caller may thus get fewer items than it asked for.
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
    auto head = db.prepare("SELECT head FROM groups WHERE idx=?");
    auto chunk = db.prepare("SELECT members FROM memberChunks WHERE groupIdx=? AND chunk=?");
    auto member = db.prepare(
        "SELECT a.asset, r.resourceID, r.cachePath, r.byteCount, r.missing, d.digest, d.copies FROM resources r "
        "JOIN assets a ON a.id=r.assetId JOIN digests d ON d.id=r.digestId WHERE r.slot=?");
    Json items = Json::array();
    // The last page is cut at the member count: offset 256 with limit 128 in a group of 300 ends
    // at 300.
    const std::int64_t end = std::min(group.memberCount, offset + limit);
    Bytes packed;
    // The chunk now in packed, or -1 for none. Consecutive members mostly share a chunk, so it is
    // fetched again only when the number changes.
    std::int64_t loaded = -1;
    for (std::int64_t position = offset; position < end; ++position) {
        const std::int64_t chunkNumber = position / kMembersPageLimit;
        if (chunkNumber != loaded) {
            IndexStatement& source = chunkNumber == 0 ? head : chunk;
            source.bind(1, group.index);
            if (chunkNumber > 0) source.bind(2, chunkNumber);
            if (!source.step()) fail(EngineError::storageFailed, "index database: members missing");
            packed = source.blob(0);
            source.reset();
            loaded = chunkNumber;
        }
        // Position 300 lies in chunk 2 as its member 44, which starts at byte 396.
        const std::size_t at = std::size_t(position % kMembersPageLimit) * kMemberBytes;
        // Checked before take, which reads without looking at the length. A chunk shorter than the
        // group's member count implies ends up here.
        if (at + kMemberBytes > packed.size()) fail(EngineError::storageFailed, "index database: damaged members");
        const std::int64_t slot = take<std::int64_t>(packed.data() + at);
        const std::uint8_t distance = packed[at + 8];
        member.bind(1, slot);
        if (!member.step()) fail(EngineError::storageFailed, "index database: member missing");
        MemberFacts f;
        // The distance is set only for members of similar groups, as exact groups store
        // kNoDistance.
        if (group.similar && distance != kNoDistance) f.distance = int(distance);
        f.assetID = member.text(0);
        f.resourceID = member.text(1);
        f.cachePath = member.text(2);
        f.byteCount = member.integer(3);
        f.missing = std::uint16_t(member.integer(4) & kAllMissingBits);
        Bytes digest = member.blob(5);
        // The copy below writes into a fixed-size array, so a stored digest of another length must
        // be turned away first.
        if (digest.size() != f.digest.size()) fail(EngineError::storageFailed, "index database: damaged digest");
        std::copy(digest.begin(), digest.end(), f.digest.begin());
        // The number of resources with these bytes in the whole session, which can be more than
        // the group holds.
        f.exactCopyCount = member.integer(6);
        member.reset();
        Json value = memberJson(f);
        // The extra byte is the comma between list items.
        const std::size_t size = dumpJson(value).size() + 1;
        // The first member is taken whatever its size, so a page always moves forward. If it is
        // larger than the budget, the budget drops to 0 instead of wrapping around, and the next
        // member ends the page.
        if (!items.empty() && size > budget) break;
        budget = size > budget ? 0 : budget - size;
        items.push_back(std::move(value));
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
    // A session without groups refuses every offset, 0 included, so a caller should look at the
    // group counts in the summary first.
    if (offset < 0 || offset >= total) fail(EngineError::invalidRequest, "offset: lies outside the groups");
    // Because idx has no gaps, offset 64 starts at idx 64 directly, without stepping over the 64
    // rows before it.
    auto statement = db.prepare("SELECT gid, similar, memberCount, blocked FROM groups WHERE idx>=? ORDER BY idx LIMIT ?");
    statement.bind(1, offset).bind(2, limit);
    Json items = Json::array();
    while (statement.step()) {
        Json descriptor =
            groupHeaderJson(statement.text(0), statement.integer(1) != 0, statement.integer(3) != 0, session.near);
        descriptor[reportkey::kMemberCount] = statement.integer(2);
        items.push_back(std::move(descriptor));
    }
    Json page = pageEnvelope();
    page[reportkey::kPageOffset] = offset;
    page[reportkey::kPageTotal] = total;
    page[reportkey::kPageComplete] = true;
    page[reportkey::kPageItems] = std::move(items);
    return page;
}

Json membersPage(const Json& request, const IndexPaths& paths) {
    requireIndexFolder(paths.indexRoot);
    IndexDatabase db(databasePath(paths), false);
    openFinalized(db, request);
    const GroupRow group = findGroup(db, requireString(request, "groupID", ""), "groupID");
    const std::int64_t offset = requireInteger(request, "offset", "");
    const std::int64_t limit = requireLimit(request, kMembersPageLimit);
    if (offset < 0 || offset >= group.memberCount)
        fail(EngineError::invalidRequest, "offset: lies outside the group's members");
    // The byte budget can end a page before the limit does. The next request then starts at this
    // offset plus the number of items received, not plus the limit.
    std::size_t budget = kMemberBudget;
    Json page = pageEnvelope();
    page[reportkey::kPageOffset] = offset;
    page[reportkey::kPageTotal] = group.memberCount;
    page[reportkey::kPageComplete] = true;
    page[reportkey::kPageItems] = readMembers(db, group, offset, limit, budget);
    return page;
}

// Returns the first members of several groups in one reply. All ids are resolved before any member
// is read, so a single unknown id refuses the whole request. Each page starts at offset 0; the
// rest of a group is fetched with membersPage.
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
    // One budget for all the groups together. Once it is used up, each later group still yields
    // one member, which comes out of the room kept back in kMemberBudget.
    std::size_t budget = kMemberBudget;
    Json pages = Json::array();
    for (const auto& [id, group] : groups) {
        pages.push_back({{reportkey::kGroupID, id},
                         {reportkey::kPageOffset, 0},
                         {reportkey::kPageTotal, group.memberCount},
                         {reportkey::kPageComplete, true},
                         {reportkey::kPageItems, readMembers(db, group, 0, limit, budget)}});
    }
    Json batch = pageEnvelope();
    batch[reportkey::kPages] = std::move(pages);
    return batch;
}

}  // namespace

// Made under a private name, locked, then renamed into place: a successor never sees the turn file of
// a running batch unlocked.
UniqueFd takeIngestTurn(const IndexPaths& paths, std::int64_t batchNumber) {
    const std::string path = turnPath(paths, batchNumber);
    // The process id keeps two processes that try the same batch number from opening the same new
    // file.
    const std::string fresh = path + "." + std::to_string(::getpid()) + ".new";
    int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fail(EngineError::storageFailed, "index root: a batch's turn cannot be recorded");
    UniqueFd turn(fd);
    // The lock belongs to the open file, not to its name, so it survives the rename. The rename
    // also replaces a turn file left by an earlier attempt at this batch.
    if (::flock(turn.get(), LOCK_EX) != 0 || ::rename(fresh.c_str(), path.c_str()) != 0) {
        ::unlink(fresh.c_str());
        fail(EngineError::storageFailed, "index root: a batch's turn cannot be recorded");
    }
    return turn;
}

// Commits a batch whose analysis was made elsewhere. It does not wait for an earlier batch: the
// number must be the next one now. analysis needs an entry for each resource at the same index,
// because storeBatch pairs them by position.
void commitAnalyzedBatch(const IndexPaths& paths, const std::string& sessionToken, std::int64_t batchNumber,
                         std::span<const ResourceRequest> resources, std::span<const ResourceAnalysis> analysis,
                         std::span<const SkipRequest> skips) {
    requireIndexFolder(paths.indexRoot);
    IndexDatabase db(databasePath(paths), false);
    Session session = loadSession(db, sessionToken);
    if (session.finalized) fail(EngineError::sessionState, "the index session is already finalized");
    if (batchNumber != session.nextBatch)
        fail(EngineError::sessionState, "batchNumber: batches must arrive in order without gaps");
    storeBatch(db, batchNumber, resources, analysis, skips);
}

// Checks the request's shape and schema version before the operation is looked at, then passes it
// to one handler. The operations differ in what they need: create wants no session yet, ingest an
// open one, and the page operations a finalized one.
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
    // Measured once the operation is done, so whatever it committed stays in the database even if
    // the reply is refused.
    if (dumpJson(reply).size() > kDocumentCap)
        fail(EngineError::replyTooLarge, "the reply document would exceed its size cap");
    return reply;
}

}  // namespace lumasift::engine
