#include "StoreCore/Cache/SealedCatalogStore.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/core/Crypto.h"
#include "platform/core/ProgrammingError.h"
#include "platform/sqlite/Sqlite.h"
#include "StoreCore/Shared/JsonDecode.h"

namespace lumasift {

namespace fs = std::filesystem;

namespace {

// A per-scan scratch file that a crash discards whole: no fsync per commit. A small page cache: each
// row is written once by the scan and read back into the catalog's own cache of decoded entries, so
// the usual 2 MiB of pages would only grow the scan's memory with the library.
constexpr std::string_view kSchema =
    "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF; PRAGMA cache_size=-256; CREATE TABLE catalog(token TEXT PRIMARY KEY,body BLOB NOT "
    "NULL)";

}  // namespace

std::string SealedCatalogStore::Entry::encode() const {
    json::OrderedJson object;
    object["source"] = toJson(source);
    object["handleAsset"] = handleAsset;
    if (metadata) object["metadata"] = toJson(*metadata);
    if (completeAssetEvidence) object["completeAssetEvidence"] = toJson(*completeAssetEvidence);
    return object.dump();
}

SealedCatalogStore::Entry SealedCatalogStore::Entry::decode(std::string_view text) {
    const json::Json object = json::parse(text);
    json::requireObject(object, "");
    Entry entry;
    entry.source = nativeAssetSourceFromJson(json::requireObjectMember(object, "source", ""), "source");
    entry.handleAsset = json::requireString(object, "handleAsset", "");
    if (const json::Json* metadata = json::member(object, "metadata")) {
        entry.metadata = photoSafetyMetadataFromJson(*metadata, "metadata");
    }
    if (const json::Json* evidence = json::member(object, "completeAssetEvidence")) {
        entry.completeAssetEvidence = completeAssetEvidenceFromJson(*evidence, "completeAssetEvidence");
    }
    return entry;
}

SealedCatalogStore::SealedCatalogStore(fs::path root)
    : root_(std::move(root)), key_(crypto::randomBytes(crypto::kAesKeyBytes)) {}

std::unique_ptr<SealedCatalogStore> SealedCatalogStore::open(const fs::path& root) {
    std::unique_ptr<SealedCatalogStore> store(new SealedCatalogStore(root));
    struct stat st {};
    if (root.empty() || !root.is_absolute() || ::lstat(root.c_str(), &st) == 0 || errno != ENOENT) {
        fail(NativeReviewError::invalid, "store folder exists already");
    }
    // Split as given: the owned folder's checks refuse a parent with a link or "..", and the name rule
    // refuses "." and "..".
    std::string text = root.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const fs::path folder(text);
    store->ownership_ = OwnedCacheDirectory::create(folder.parent_path(), folder.filename().string(), false);

    // From here on a failure closes the store, which removes the new folder.
    const fs::path file = store->ownership_->directory() / kDatabaseName;
    try {
        store->db_ = std::make_unique<sqlite::Database>(file, sqlite::OpenOptions{.mode = sqlite::OpenMode::create});
    } catch (const Failure<sqlite::Error>& error) {
        store->close();
        fail(NativeReviewError::unavailable, error.what());
    }
    if (::chmod(file.c_str(), 0600) != 0) {
        int error = errno;
        store->close();
        throw std::system_error(error, std::generic_category(), "cannot protect the catalog database");
    }
    try {
        store->db_->exec(kSchema);
    } catch (const Failure<sqlite::Error>& error) {
        store->close();
        fail(NativeReviewError::unavailable, error.what());
    }
    return store;
}

SealedCatalogStore::~SealedCatalogStore() {
    close();
    ::explicit_bzero(key_.data(), key_.size());
}

std::optional<SealedCatalogStore::Entry> SealedCatalogStore::entry(std::string_view token) {
    if (!db_) fail(NativeReviewError::stale, "catalog store closed");
    Bytes body;
    try {
        auto statement = db_->cached("SELECT body FROM catalog WHERE token=?");
        statement->bind(1, token);
        if (statement->step() == sqlite::StepResult::done) return std::nullopt;
        // Text or a number can never be a sealed box: a body of the wrong kind, not a database failure.
        if (statement->columnType(0) != sqlite::ColumnType::blob) fail(NativeReviewError::invalid, "body is not a blob");
        body = statement->columnBlob(0);
        // A zero-length blob carries no data at all: a damaged row, not a sealed body that fails to open.
        if (body.empty()) fail(NativeReviewError::unavailable, "row has no body");
    } catch (const Failure<sqlite::Error>& error) {
        fail(NativeReviewError::unavailable, error.what());
    }
    if (body.size() < crypto::kGcmNonceBytes + crypto::kGcmTagBytes) fail(NativeReviewError::invalid, "body too short");
    const ByteView all(body);
    auto plaintext =
        crypto::aesGcmOpen(key_, all.first(crypto::kGcmNonceBytes), all.subspan(crypto::kGcmNonceBytes), asBytes(token));
    if (!plaintext) fail(NativeReviewError::invalid, "body does not open");
    try {
        return Entry::decode(toString(*plaintext));
    } catch (const std::exception&) {
        fail(NativeReviewError::invalid, "body does not decode");
    }
}

void SealedCatalogStore::put(const Entry& entry, std::string_view token) {
    if (!db_) fail(NativeReviewError::stale, "catalog store closed");
    putSealed(token, seal(entry, token));
}

Bytes SealedCatalogStore::seal(const Entry& entry, std::string_view token) const {
    const std::string plaintext = entry.encode();
    const Bytes nonce = crypto::randomBytes(crypto::kGcmNonceBytes);
    Bytes body = nonce;
    const Bytes sealed = crypto::aesGcmSeal(key_, nonce, asBytes(plaintext), asBytes(token));
    body.insert(body.end(), sealed.begin(), sealed.end());
    return body;
}

void SealedCatalogStore::putSealed(std::string_view token, ByteView body) {
    if (!db_) fail(NativeReviewError::stale, "catalog store closed");
    try {
        auto statement = db_->cached("INSERT OR REPLACE INTO catalog VALUES(?,?)");
        statement->bind(1, token).bind(2, body);
        if (statement->step() != sqlite::StepResult::done) fail(NativeReviewError::unavailable, "write returned a row");
    } catch (const Failure<sqlite::Error>& error) {
        fail(NativeReviewError::unavailable, error.what());
    }
}

void SealedCatalogStore::close() noexcept {
    if (db_) {
        try {
            db_->close();
        } catch (...) {
            rethrowProgrammingError();
        }
        db_.reset();
    }
    if (ownership_) {
        try {
            ownership_->close();
        } catch (...) {
            rethrowProgrammingError();
        }
    }
}

}  // namespace lumasift
