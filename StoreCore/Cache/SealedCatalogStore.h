#pragma once
// SealedCatalogStore: the per-scan scratch database of one native review catalog. One SQLite file
// "NativeCatalog.sqlite3" (mode 0600, journal in memory) in an owned folder of its own (mode 0700), one row
// per resource token, each body sealed with AES-256-GCM under a key drawn when the store is opened and
// kept only in this object's memory: a file left behind cannot be read, and the row's token is the
// authenticated data, so a body moved to another row does not open.
//
// Ownership and threads: owned by one catalog, which calls it from one thread at a time (no lock of its
// own; seal() excepted, below). Each call prepares, uses and finalizes its own statement. close() (or
// destruction) closes the database and removes the folder with everything in it; the key is wiped.
// Errors: Failure<NativeReviewError> — invalid (folder exists, body not a blob, does not open or decode), stale (used
// after close), unavailable (database failure); the owned folder's Failure<CacheOwnershipError> on open;
// std::system_error when the database file's mode cannot be set; an encoding error passes through.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Bytes.h"
#include "StoreCore/Cache/OwnedCacheDirectory.h"
#include "StoreCore/Shared/CompleteAssetEvidence.h"
#include "StoreCore/Shared/NativeAsset.h"
#include "StoreCore/Shared/ScanSnapshot.h"

namespace lumasift {

namespace sqlite {
class Database;
}

class SealedCatalogStore {
public:
    // The sealed plaintext of one row.
    struct Entry {
        NativeAssetSource source;
        std::string handleAsset;  // the handle's asset token
        std::optional<PhotoSafetyMetadata> metadata;
        std::optional<CompleteAssetEvidence> completeAssetEvidence;

        // JSON with keys "source", "handleAsset" and, when present, "metadata", "completeAssetEvidence".
        std::string encode() const;
        // Requires "source" and "handleAsset"; absent or null optionals are none; unknown keys ignored.
        static Entry decode(std::string_view text);
    };

    static constexpr const char* kDatabaseName = "NativeCatalog.sqlite3";

    // Creates the store in root, which must not exist yet (invalid, nothing created). Its parent must be a
    // safe folder (the owned folder's checks). On any later failure the folder is removed again.
    static std::unique_ptr<SealedCatalogStore> open(const std::filesystem::path& root);

    ~SealedCatalogStore();
    SealedCatalogStore(const SealedCatalogStore&) = delete;
    SealedCatalogStore& operator=(const SealedCatalogStore&) = delete;

    // The entry of a resource token, or none when no row has that token.
    std::optional<Entry> entry(std::string_view token);
    // Writes an entry under a resource token with a fresh nonce, replacing any earlier row of that token.
    void put(const Entry& entry, std::string_view token);
    // put in two steps: the sealed body of an entry under a token (safe on any thread, beside any other
    // call but close), then its write.
    Bytes seal(const Entry& entry, std::string_view token) const;
    void putSealed(std::string_view token, ByteView body);
    // Closes the database and removes the folder; errors of the removal are dropped. Idempotent.
    void close() noexcept;

    bool isOpen() const { return db_ != nullptr; }
    const std::filesystem::path& root() const { return root_; }

private:
    explicit SealedCatalogStore(std::filesystem::path root);

    std::filesystem::path root_;
    Bytes key_;
    std::unique_ptr<sqlite::Database> db_;
    std::shared_ptr<OwnedCacheDirectory> ownership_;
};

}  // namespace lumasift
