/*
 * Records in a per-scan SQLite file what was handed over for scanning, then holds the engine's
 * report against it. Each resource row keeps plain columns for lookups beside a canonical JSON
 * body and a keyed hash of that body, and a row is used only after both have been compared.
 * Verification runs from the whole to the parts: all rows, the totals, the set of duplicated
 * digests, then every member of every group. The connection opened by the constructor serves all
 * calls until close.
 */
#include "Lumasift_Direct/Engine/LibraryExpectedManifest.h"

#include <algorithm>
#include <unordered_set>

#include "platform/core/CanonicalJson.h"
#include "platform/core/Crypto.h"
#include "StoreCore/Shared/Hex.h"
#include "StoreCore/Shared/JsonDecode.h"

namespace lumasift {

namespace {

namespace fs = std::filesystem;

// A per-scan scratch file that a crash discards whole: journal in memory and no fsync per commit. Its
// rows are written once and read back once, so a small page cache serves as well as the usual 2 MiB
// and keeps the scan's memory from growing with the library (the system's file cache holds the rest).
constexpr std::string_view kSchema =
    "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF; PRAGMA cache_size=-256; CREATE TABLE seen(slot INTEGER PRIMARY KEY,asset TEXT "
    "UNIQUE); CREATE TABLE rows(asset TEXT UNIQUE,resource TEXT PRIMARY KEY,digest TEXT,path TEXT UNIQUE,bytes "
    "INTEGER,body TEXT,proof TEXT); CREATE INDEX digests ON rows(digest);";
// row() reads these columns by position, 0 to 6, so this list and the one below must keep the same
// order.
constexpr std::string_view kSelectRows = "SELECT asset,resource,digest,path,bytes,body,proof FROM rows";
constexpr std::string_view kSelectRowByResource =
    "SELECT asset,resource,digest,path,bytes,body,proof FROM rows WHERE resource=?";

using SqliteFailure = Failure<sqlite::Error>;

// Says that the report or a stored row does not hold. SQLite errors while verify steps through
// rows end here too, so a check that could not be completed never passes as a match.
[[noreturn]] void rejected() { fail(ReviewFailure::engineRejected); }
[[noreturn]] void operationFailed() { fail(LibraryIndexFailure::operationFailed); }

// A column read as text; nothing when it holds another storage class.
std::optional<std::string> textColumn(const sqlite::Statement& statement, int column) {
    if (statement.columnType(column) != sqlite::ColumnType::text) return std::nullopt;
    return statement.columnText(column);
}

sqlite::Statement prepareOrFail(sqlite::Database& db, std::string_view sql) {
    try {
        return db.prepare(sql);
    } catch (const SqliteFailure&) {
        operationFailed();
    }
}

// The connection's compiled statement for lookups made once per member: compiling one each time cost
// more than the lookup.
sqlite::CachedStatement cachedOrFail(sqlite::Database& db, std::string_view sql) {
    try {
        return db.cached(sql);
    } catch (const SqliteFailure&) {
        operationFailed();
    }
}

}  // namespace

// Copies the key, so the caller's buffer need not outlive this object. The same key serves the
// hashed asset IDs and the row proofs.
LibraryExpectedManifest::LibraryExpectedManifest(const fs::path& folder, ByteView key) : key_(key.begin(), key.end()) {
    const fs::path file = folder / kFileName;
    try {
        db_.emplace(file, sqlite::OpenOptions{.mode = sqlite::OpenMode::create});
    } catch (const SqliteFailure&) {
        operationFailed();
    }
    try {
        // Narrows the file to owner read and write before the schema and any row go in.
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    } catch (...) {
        close();
        throw;
    }
    try {
        db_->exec(kSchema);
    } catch (const SqliteFailure&) {
        close();
        operationFailed();
    }
}

LibraryExpectedManifest::~LibraryExpectedManifest() = default;

// Afterwards count() answers -1 and the calls that go through db() throw operationFailed.
void LibraryExpectedManifest::close() { db_.reset(); }

sqlite::Database& LibraryExpectedManifest::db() {
    if (!db_) operationFailed();
    return *db_;
}

std::string LibraryExpectedManifest::proof(std::string_view bytes) const { return hmacHex(bytes, ByteView(key_)); }

// Holds every field of the row, so the proof over this text covers them all. The text is stored as
// it is and hashed again as read, so nothing depends on encoding it the same way twice.
std::string LibraryExpectedManifest::encodeBody(const Row& row) {
    json::Json body = json::Json::object();
    body["asset"] = row.asset;
    body["resource"] = row.resource;
    body["path"] = row.path;
    body["digest"] = row.digest;
    body["bytes"] = row.bytes;
    body["gaps"] = row.gaps;
    return json::canonical(body);
}

// Records a page in one transaction, all or nothing. With firstSlot 200, a page of three takes
// slots 200, 201 and 202. A slot or asset that was already recorded, in this page or an earlier
// one, breaks a uniqueness rule and ends as invalidEnumeration.
void LibraryExpectedManifest::recordSeen(const std::vector<LibraryAssetDescriptor>& page, std::int64_t firstSlot) {
    sqlite::Database& database = db();
    try {
        database.exec("BEGIN IMMEDIATE");
    } catch (const SqliteFailure&) {
        operationFailed();
    }
    // A failed rollback is ignored so that the caller can still throw the error that made it
    // necessary.
    auto rollback = [&] {
        try {
            database.exec("ROLLBACK");
        } catch (const SqliteFailure&) {
        }
    };
    for (std::size_t i = 0; i < page.size(); ++i) {
        std::optional<sqlite::Statement> insert;
        try {
            insert.emplace(database.prepare("INSERT INTO seen VALUES(?,?)"));
        } catch (const SqliteFailure&) {
            rollback();
            operationFailed();
        }
        bool done = false;
        try {
            insert->bind(1, firstSlot + static_cast<std::int64_t>(i));
            // Equal IDs give equal hashes under one key, so the UNIQUE column finds repeats
            // without the table holding the native ID.
            insert->bind(2, hmacHex(page[i].nativeID, ByteView(key_)));
            done = insert->step() == sqlite::StepResult::done;
        } catch (const SqliteFailure&) {
            done = false;
        }
        // Finalised before any ROLLBACK or COMMIT, because SQLite refuses to commit while a
        // writing statement is still in progress.
        insert.reset();
        if (!done) {
            rollback();
            fail(LibraryScanError::invalidEnumeration);
        }
    }
    try {
        database.exec("COMMIT");
    } catch (const SqliteFailure&) {
        rollback();
        operationFailed();
    }
}

// Adds one sealed row. Asset, resource and path must each be new to the table, otherwise the
// insert ends as operationFailed; the digest may repeat, since repeats are what form exact groups.
void LibraryExpectedManifest::insert(const PhotoResourceSnapshot& snapshot, const std::set<std::string>& gaps) {
    // The set gives the gaps sorted and without repeats, so equal sets are stored as equal lists.
    Row row{snapshot.assetID, snapshot.resourceID, snapshot.cachePath,
            snapshot.sha256,  snapshot.byteCount,  std::vector<std::string>(gaps.begin(), gaps.end())};
    const std::string body = encodeBody(row);
    sqlite::Database& database = db();
    try {
        auto statement = database.cached("INSERT INTO rows VALUES(?,?,?,?,?,?,?)");
        statement->bind(1, row.asset)
            .bind(2, row.resource)
            .bind(3, row.digest)
            .bind(4, row.path)
            .bind(5, row.bytes)
            .bind(6, body)
            .bind(7, proof(body));
        if (statement->step() != sqlite::StepResult::done) operationFailed();
    } catch (const SqliteFailure&) {
        operationFailed();
    }
}

// Returns -1 when the store is closed or the query fails. No table has that many rows, so a caller
// can tell it from an empty one, which gives 0.
std::int64_t LibraryExpectedManifest::count() {
    if (!db_) return -1;
    try {
        sqlite::Statement statement = db_->prepare("SELECT COUNT(*) FROM rows");
        if (statement.step() != sqlite::StepResult::row) return -1;
        return statement.columnInt64(0);
    } catch (const SqliteFailure&) {
        return -1;
    }
}

std::int64_t LibraryExpectedManifest::digestCount(const std::string& digest) {
    auto statement = cachedOrFail(db(), "SELECT COUNT(*) FROM rows WHERE digest=?");
    try {
        statement->bind(1, digest);
        if (statement->step() != sqlite::StepResult::row) rejected();
        return statement->columnInt64(0);
    } catch (const SqliteFailure&) {
        rejected();
    }
}

// Rebuilds a row from its sealed body and throws unless proof and columns agree with it. The body
// is decoded first, so one that is null, not text or malformed ends as JsonDecodeError, while a
// wrong proof ends as engineRejected.
LibraryExpectedManifest::Row LibraryExpectedManifest::row(sqlite::Statement& statement) const {
    const std::string body = statement.columnType(5) == sqlite::ColumnType::null ? std::string()
                                                                                 : textColumn(statement, 5).value_or("");
    Row decoded;
    {
        json::Json value;
        try {
            value = json::parse(body);
        } catch (const json::Json::exception& error) {
            throw json::JsonDecodeError(std::string("$: not valid JSON: ") + error.what());
        }
        json::requireObject(value, "");
        decoded.asset = json::requireString(value, "asset", "");
        decoded.resource = json::requireString(value, "resource", "");
        decoded.path = json::requireString(value, "path", "");
        decoded.digest = json::requireString(value, "digest", "");
        decoded.bytes = json::requireInt64(value, "bytes", "");
        decoded.gaps = json::requireStringArray(value, "gaps", "");
    }
    const auto storedProof = textColumn(statement, 6);
    if (!storedProof || !crypto::constantTimeEqual(asBytes(*storedProof), asBytes(proof(body)))) rejected();
    // The proof covers only the body, yet lookups and digest counts work on the columns. Without
    // this comparison, a digest column changed on its own would shift the counts while the proof
    // still matched.
    if (textColumn(statement, 0) != decoded.asset || textColumn(statement, 1) != decoded.resource ||
        textColumn(statement, 2) != decoded.digest || textColumn(statement, 3) != decoded.path) {
        rejected();
    }
    // The type is checked first because SQLite may hold another storage class in an INTEGER
    // column.
    if (statement.columnType(4) != sqlite::ColumnType::integer || statement.columnInt64(4) != decoded.bytes) rejected();
    return decoded;
}

// Returns normally only if the report agrees with the recorded rows; each mismatch throws.
// Cancellation is looked at once per row in the first walk and not in the later steps.
void LibraryExpectedManifest::verify(const PreviewReport& report, concurrency::CancellationToken cancel) {
    report.validate();
    sqlite::Database& database = db();

    // Every row must still carry its seal.
    {
        sqlite::Statement walk = prepareOrFail(database, kSelectRows);
        for (;;) {
            concurrency::throwIfCancelled(cancel);
            sqlite::StepResult step;
            try {
                step = walk.step();
            } catch (const SqliteFailure&) {
                rejected();
            }
            if (step == sqlite::StepResult::done) break;
            // Called only for its checks; the decoded row is dropped. The walk also reaches rows
            // that belong to no group, which the member lookups below would never read.
            row(walk);
        }
    }

    if (count() != report.resourceCount) rejected();
    // The asset column is unique, so every row is a different asset and both totals must equal the
    // row count.
    if (count() != report.assetCount) rejected();

    // The exact groups are exactly the digests handed over more than once: both lists in byte order, side
    // by side, with views of the report's digests rather than copies of either list.
    {
        std::vector<std::string_view> exactDigests;
        exactDigests.reserve(report.exactResourceGroups.size());
        for (const auto& group : report.exactResourceGroups) exactDigests.emplace_back(group.sha256);
        // Orders by unsigned bytes, as COLLATE BINARY does in the query; the side-by-side
        // comparison needs both lists in the same order.
        std::sort(exactDigests.begin(), exactDigests.end());
        exactDigests.erase(std::unique(exactDigests.begin(), exactDigests.end()), exactDigests.end());
        sqlite::Statement statement = prepareOrFail(
            database, "SELECT digest FROM rows GROUP BY digest HAVING COUNT(*)>1 ORDER BY digest COLLATE BINARY");
        std::size_t matched = 0;
        try {
            while (statement.step() == sqlite::StepResult::row) {
                auto digest = textColumn(statement, 0);
                // With stored digests a, a, b, c, c the query yields a and c. A report listing
                // only a runs out at c, and one listing a, b, c differs at b. The size test comes
                // first so the index stays in range.
                if (!digest || matched == exactDigests.size() || exactDigests[matched] != *digest) rejected();
                ++matched;
            }
        } catch (const SqliteFailure&) {
            rejected();
        }
        // Catches the remaining case, a report with further digests after the last duplicated one.
        if (matched != exactDigests.size()) rejected();
    }

    auto checkGroup = [&](const PreviewGroup& group) {
        const bool similar = group.matchScope == kSimilarMatchScope;
        std::unordered_set<std::string> resources;
        for (const auto& member : group.members) {
            // Must come before the size comparison: one resource listed twice would otherwise pass
            // for two copies.
            if (!resources.insert(member.resourceID).second) rejected();
        }
        // An exact group has to name every copy: if three rows share the digest, a group of two is
        // refused. Members of a similar group may differ in digest, so the count does not apply to
        // them.
        if (!similar && digestCount(group.sha256) != static_cast<std::int64_t>(group.members.size())) rejected();
        bool anyExactCopy = false;
        for (const auto& member : group.members) {
            auto lookup = cachedOrFail(database, kSelectRowByResource);
            Row expected;
            try {
                lookup->bind(1, member.resourceID);
                // rejected() throws a failure with another code type, so the catch for SQLite
                // errors does not intercept it.
                if (lookup->step() != sqlite::StepResult::row) rejected();
            } catch (const SqliteFailure&) {
                rejected();
            }
            expected = row(*lookup);
            const std::int64_t copies = digestCount(expected.digest);
            // A member without a digest of its own is held to the group's.
            const std::string& memberDigest = member.resourceSHA256 ? *member.resourceSHA256 : group.sha256;
            if (expected.asset != member.assetID || expected.path != member.cachePath ||
                expected.bytes != member.byteCount || expected.digest != memberDigest) {
                rejected();
            }
            // An exact group vouches that every member has the group's bytes: a member whose own digest
            // is another one (two duplicated digests swapped between two groups) is refused.
            if (!similar &&
                (expected.digest != group.sha256 || (member.resourceSHA256 && *member.resourceSHA256 != group.sha256))) {
                rejected();
            }
            std::set<std::string> gaps(expected.gaps.begin(), expected.gaps.end());
            std::set<std::string> missing(member.missingMetadata.begin(), member.missingMetadata.end());
            // Compared as sets, so the order and repeats in the report's list do not matter.
            if (gaps != missing) rejected();
            if (similar) {
                // The count must be present and equal the stored rows with that digest, the
                // member's own row included, so 1 means no other copy.
                if (!member.exactCopyCount || *member.exactCopyCount != copies) rejected();
                if (!group.nearSettings || !(*group.nearSettings == kLiveNearSettings)) rejected();
                anyExactCopy = anyExactCopy || *member.exactCopyCount > 1;
            }
        }
        // The flag must be present and say whether any member has another exact copy: counts of 1,
        // 1 and 3 require true, and 1 and 1 require false.
        if (similar && (!group.blockedByExact || *group.blockedByExact != anyExactCopy)) rejected();
    };
    for (const auto& group : report.exactResourceGroups) checkGroup(group);
    // Similar groups are optional; a report without them passes on its exact groups alone.
    if (report.similarGroups) {
        for (const auto& group : *report.similarGroups) checkGroup(group);
    }
}

}  // namespace lumasift
