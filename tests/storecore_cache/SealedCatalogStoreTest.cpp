/*
 * Checks a catalog of photo entries that are sealed and kept in a SQLite database inside a private
 * cache folder. Entries go in through put under a token and come back through entry, while RawRows
 * opens a second connection to the same file to read, move or damage the stored bodies. Failures
 * are told apart: invalid for a body that cannot be opened, unavailable for an empty one and stale
 * for use after close. A body is tied to both its store and its token, and the folder goes when
 * the store is closed or destroyed.
 */
#include <gtest/gtest.h>

#include "CacheTestSupport.h"
#include "platform/sqlite/Sqlite.h"
#include "StoreCore/Cache/SealedCatalogStore.h"
#include "StoreCore/Shared/JsonDecode.h"

namespace lumasift {
namespace {

using namespace lumasift::testing;

// Both tokens have the same length and form, so a body moved from one to the other can be refused
// only because of the token it was sealed for.
const std::string kTokenA(64, 'a');
const std::string kTokenB(64, 'b');

// Fills both optional parts, with the evidence repeating the identifier, revision and digest of
// the source so that the parts agree. The values go in by position, so a change to the order of
// the fields must be followed here.
SealedCatalogStore::Entry sampleEntry(const std::string& nativeID) {
    SealedCatalogStore::Entry entry;
    entry.source = {nativeID, "original-photo-0", std::string(64, 'd'), 4096, "photo-content-v1:" + std::string(64, 'e')};
    entry.handleAsset = std::string(64, 'f');
    PhotoSafetyMetadata metadata;
    // Names just the fields set below, with width and height together under dimensions.
    metadata.knownFields = {"favorite", "title", "dimensions"};
    metadata.favorite = true;
    // JSON may write a slash plain or escaped, so this title also checks that the text survives
    // the round trip.
    metadata.title = "Beach / sunset";
    metadata.width = 4032;
    metadata.height = 3024;
    entry.metadata = metadata;
    entry.completeAssetEvidence = CompleteAssetEvidence{
        nativeID, entry.source.metadataRevision, entry.source.digest, "original-photo-0", 4096, std::string(64, 'c')};
    return entry;
}

// The encoded text covers the metadata's values, for which only presence is compared directly.
void expectSameEntry(const SealedCatalogStore::Entry& a, const SealedCatalogStore::Entry& b) {
    EXPECT_EQ(a.encode(), b.encode());
    EXPECT_EQ(a.source, b.source);
    EXPECT_EQ(a.handleAsset, b.handleAsset);
    EXPECT_EQ(a.completeAssetEvidence, b.completeAssetEvidence);
    EXPECT_EQ(a.metadata.has_value(), b.metadata.has_value());
}

// Another connection to the store's file, to damage rows as an attacker with file access could.
struct RawRows {
    // Opens the file without any key, so it sees the bodies only in their sealed form.
    explicit RawRows(const fs::path& root) : db(root / SealedCatalogStore::kDatabaseName) {}
    Bytes body(const std::string& token) {
        auto statement = db.prepare("SELECT body FROM catalog WHERE token=?");
        // Bind positions count from 1 and column positions from 0, as in SQLite itself.
        statement.bind(1, token);
        EXPECT_TRUE(statement.next());
        return statement.columnBlob(0);
    }
    void setBody(const std::string& token, ByteView body) {
        // One statement serves both uses: overwriting a body in the damage test, and planting a
        // row in a store that never had the token in the key test.
        auto statement = db.prepare("INSERT OR REPLACE INTO catalog VALUES(?,?)");
        statement.bind(1, token).bind(2, body);
        statement.run();
    }
    std::int64_t rows() {
        auto statement = db.prepare("SELECT count(*) FROM catalog");
        statement.next();
        return statement.columnInt64(0);
    }
    sqlite::Database db;
};

TEST(SealedCatalogStore, OpensPrivateFolderAndDatabase) {
    TempFolder scratch;
    auto store = SealedCatalogStore::open(scratch / "Catalog-1");
    EXPECT_EQ(modeOf(scratch / "Catalog-1"), 0700u);
    EXPECT_EQ(modeOf(scratch / "Catalog-1" / "NativeCatalog.sqlite3"), 0600u);
    EXPECT_TRUE(existsEntry(scratch / "Catalog-1" / ".session-cache-owner"));
    // The journal lives in memory: nothing but the database and the owner marker beside it.
    store->put(sampleEntry("A/L0/001"), kTokenA);
    // Counted while the store is still open, since a write-ahead log would sit beside the database
    // until the last connection closes.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(scratch / "Catalog-1")) ++files;
    EXPECT_EQ(files, 2u);
}

TEST(SealedCatalogStore, ExistingFolderIsRefusedAndLeftAsItWas) {
    TempFolder scratch;
    fs::create_directory(scratch / "Catalog-1");
    writeFile(scratch / "Catalog-1" / "theirs", "x");
    // An existing folder is a NativeReviewError here, while a bad parent further down keeps its
    // CacheOwnershipError, so callers of open meet both types.
    EXPECT_EQ(failureOf<NativeReviewError>([&] { SealedCatalogStore::open(scratch / "Catalog-1"); }),
              NativeReviewError::invalid);
    EXPECT_EQ(readFile(scratch / "Catalog-1" / "theirs"), "x");
    // A check that follows links would find nothing at this path and go on to create; the link
    // itself has to count as existing.
    fs::create_symlink(scratch / "nowhere", scratch / "dangling");
    EXPECT_EQ(failureOf<NativeReviewError>([&] { SealedCatalogStore::open(scratch / "dangling"); }),
              NativeReviewError::invalid);
    // ".." after a link leads out of the link's target: refused, nothing created there.
    fs::create_directories(scratch / "deep" / "inner");
    fs::create_directory_symlink(scratch / "deep" / "inner", scratch / "link");
    EXPECT_EQ(failureOf<CacheOwnershipError>([&] { SealedCatalogStore::open(scratch / "link" / ".." / "Catalog-3"); }),
              CacheOwnershipError::invalidParent);
    // The path could come out in two places: the system resolves link/.. to deep, while shortening
    // it as text gives scratch. Catalog-3 must turn up in neither.
    EXPECT_FALSE(existsEntry(scratch / "deep" / "Catalog-3"));
    EXPECT_FALSE(existsEntry(scratch / "Catalog-3"));
    ::chmod(scratch.path().c_str(), 0777);
    EXPECT_EQ(failureOf<CacheOwnershipError>([&] { SealedCatalogStore::open(scratch / "Catalog-2"); }),
              CacheOwnershipError::invalidParent);
    ::chmod(scratch.path().c_str(), 0700);
}

TEST(SealedCatalogStore, RoundTripsEntriesAndReplacesByToken) {
    TempFolder scratch;
    auto store = SealedCatalogStore::open(scratch / "Catalog-1");
    // An unknown token gives an empty optional and no error, so callers can tell an entry that was
    // never stored from one that cannot be read.
    EXPECT_FALSE(store->entry(kTokenA).has_value());

    const auto first = sampleEntry("A/L0/001");
    store->put(first, kTokenA);
    auto read = store->entry(kTokenA);
    ASSERT_TRUE(read.has_value());
    expectSameEntry(*read, first);
    EXPECT_EQ(read->metadata->title, "Beach / sunset");

    SealedCatalogStore::Entry bare;
    bare.source = first.source;
    bare.handleAsset = "other";
    // Replacement is total: if put merged with the old row, the first entry's metadata would show
    // through in the bare one.
    store->put(bare, kTokenA);
    read = store->entry(kTokenA);
    ASSERT_TRUE(read.has_value());
    expectSameEntry(*read, bare);
    EXPECT_FALSE(read->metadata.has_value());
    EXPECT_FALSE(read->completeAssetEvidence.has_value());
    EXPECT_EQ(RawRows(store->root()).rows(), 1);

    // The body is sealed: the native identifier never appears in the file in the clear.
    const Bytes body = RawRows(store->root()).body(kTokenA);
    // The bare entry still carries the source with this identifier, so the search would find it if
    // the body were stored as plain text.
    EXPECT_EQ(toString(body).find("A/L0/001"), std::string::npos);
}

TEST(SealedCatalogStore, DamagedOrMovedBodiesAreInvalidAndStayAsTheyAre) {
    TempFolder scratch;
    auto store = SealedCatalogStore::open(scratch / "Catalog-1");
    store->put(sampleEntry("A/L0/001"), kTokenA);
    store->put(sampleEntry("B/L0/001"), kTokenB);
    RawRows raw(store->root());
    const Bytes goodA = raw.body(kTokenA);

    struct Damage {
        const char* what;
        Bytes body;
    };
    std::vector<Damage> damages;
    // One flipped bit at the start, further in or at the very end must be enough, which a check
    // over part of the body would miss. The explicit size_t values give the braced list the single
    // element type that it needs.
    for (std::size_t at : {std::size_t{0}, std::size_t{12}, goodA.size() - 1}) {
        Bytes flipped = goodA;
        flipped[at] ^= 0x01;
        damages.push_back({"one bit flipped", flipped});
    }
    // This body is intact and belongs to kTokenB, so only the tie between body and token can
    // refuse it under kTokenA.
    damages.push_back({"body of another token", raw.body(kTokenB)});
    damages.push_back({"27 bytes", Bytes(goodA.begin(), goodA.begin() + 27)});
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        raw.setBody(kTokenA, damage.body);
        EXPECT_EQ(failureOf<NativeReviewError>([&] { store->entry(kTokenA); }), NativeReviewError::invalid);
        // entry only reads: a body it cannot open is neither deleted nor rewritten.
        EXPECT_EQ(raw.body(kTokenA), damage.body);
    }
    // With the good bytes back the entry reads again, so the failures above left no lasting mark
    // on the store.
    raw.setBody(kTokenA, goodA);
    ASSERT_TRUE(store->entry(kTokenA).has_value());

    // A body that is not a blob cannot be a sealed box: invalid, even when it is empty text.
    for (const char* value : {"'text'", "''", "42", "4.5"}) {
        SCOPED_TRACE(value);
        // SQLite lets a column of an ordinary table hold values of other types, so text, integers
        // and reals can all reach the body column.
        raw.db.exec("UPDATE catalog SET body=" + std::string(value) + " WHERE token='" + kTokenA + "'");
        EXPECT_EQ(failureOf<NativeReviewError>([&] { store->entry(kTokenA); }), NativeReviewError::invalid);
    }
    // An empty blob is a row without a body: a database-level failure.
    raw.setBody(kTokenA, Bytes{});
    // The stored type decides here, not the length: the empty text above was invalid, while a blob
    // of zero bytes is unavailable.
    EXPECT_EQ(failureOf<NativeReviewError>([&] { store->entry(kTokenA); }), NativeReviewError::unavailable);
}

TEST(SealedCatalogStore, EachStoreHasItsOwnKey) {
    TempFolder scratch;
    auto first = SealedCatalogStore::open(scratch / "Catalog-1");
    auto second = SealedCatalogStore::open(scratch / "Catalog-2");
    first->put(sampleEntry("A/L0/001"), kTokenA);
    // The token matches and the bytes are unchanged, so the store they are read from is the only
    // difference.
    RawRows(second->root()).setBody(kTokenA, RawRows(first->root()).body(kTokenA));
    EXPECT_EQ(failureOf<NativeReviewError>([&] { second->entry(kTokenA); }), NativeReviewError::invalid);
}

TEST(SealedCatalogStore, CloseRemovesTheFolderAndLaterUseIsStale) {
    TempFolder scratch;
    auto store = SealedCatalogStore::open(scratch / "Catalog-1");
    store->put(sampleEntry("A/L0/001"), kTokenA);
    store->close();
    EXPECT_FALSE(existsEntry(scratch / "Catalog-1"));
    EXPECT_FALSE(store->isOpen());
    // An empty optional here would pass for an unknown token, so use after close has to be an
    // error of its own.
    EXPECT_EQ(failureOf<NativeReviewError>([&] { store->entry(kTokenA); }), NativeReviewError::stale);
    EXPECT_EQ(failureOf<NativeReviewError>([&] { store->put(sampleEntry("A/L0/001"), kTokenA); }),
              NativeReviewError::stale);
    store->close();

    // Destroying an open store does the same.
    auto other = SealedCatalogStore::open(scratch / "Catalog-2");
    // This differs from OwnedCacheDirectory, whose destructor leaves the folder standing for a
    // later sweep.
    other.reset();
    EXPECT_FALSE(existsEntry(scratch / "Catalog-2"));
}

TEST(SealedCatalogStore, EntryDecodingRequiresSourceAndHandleAndIgnoresUnknownKeys) {
    const auto entry = sampleEntry("A/L0/001");
    json::Json object = json::parse(entry.encode());
    object["unknown"] = 1;
    // A null for an optional part means the same as leaving the key out.
    object["metadata"] = nullptr;
    const auto decoded = SealedCatalogStore::Entry::decode(object.dump());
    EXPECT_EQ(decoded.source, entry.source);
    EXPECT_FALSE(decoded.metadata.has_value());
    for (const char* required : {"source", "handleAsset"}) {
        // Parsed afresh on each turn, so one required key is missing at a time and each must be
        // refused by itself.
        json::Json missing = json::parse(entry.encode());
        missing.erase(required);
        EXPECT_THROW(SealedCatalogStore::Entry::decode(missing.dump()), json::JsonDecodeError);
    }
}

}  // namespace
}  // namespace lumasift
