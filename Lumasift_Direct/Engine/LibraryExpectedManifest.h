#pragma once
// The scan's own record of what it handed to the engine, and the check of the engine's report against
// it. While the library is read, every enumerated asset position goes into `seen` and every resource
// handed over into `rows`, each row sealed with an HMAC-SHA256 under the scan key; after the engine has
// answered, verify() accepts the report only when its counts, its exact groups and every member match
// those rows exactly. One manifest per scan, "ExpectedResources.sqlite3" in the scan's work folder.
//
// Threads: owned by one scan and used from its task only; no lock of its own.
// Errors: Failure<ReviewFailure>(engineRejected) for any mismatch or a row whose seal does not hold;
// Failure<LibraryIndexFailure>(operationFailed) for a storage failure; Failure<LibraryScanError>(
// invalidEnumeration) for a page that repeats a slot or an asset; json::JsonDecodeError for a row body
// that does not decode; std::filesystem::filesystem_error when the file mode cannot be set;
// CancellationError during verification.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/concurrency/Cancellation.h"
#include "platform/core/Bytes.h"
#include "platform/sqlite/Sqlite.h"
#include "StoreCore/Review/PreviewReport.h"
#include "StoreCore/Shared/LibraryScanTypes.h"

namespace lumasift {

class LibraryExpectedManifest {
public:
    static constexpr const char* kFileName = "ExpectedResources.sqlite3";

    // The sealed content of one row; its body is the compact sorted-key JSON of these fields.
    struct Row {
        std::string asset;
        std::string resource;
        std::string path;
        std::string digest;
        std::int64_t bytes = 0;
        std::vector<std::string> gaps;  // sorted ascending
        bool operator==(const Row&) const = default;
    };

    // Creates the file in folder (mode 0600) and its schema; an existing manifest is refused.
    LibraryExpectedManifest(const std::filesystem::path& folder, ByteView key);
    ~LibraryExpectedManifest();
    LibraryExpectedManifest(const LibraryExpectedManifest&) = delete;
    LibraryExpectedManifest& operator=(const LibraryExpectedManifest&) = delete;

    // Records one selection page, slots firstSlot, firstSlot + 1, ..., in one transaction: all or nothing.
    void recordSeen(const std::vector<LibraryAssetDescriptor>& page, std::int64_t firstSlot);
    // Writes the row of one resource handed to the engine, with the names the scan could not vouch for.
    void insert(const PhotoResourceSnapshot& snapshot, const std::set<std::string>& gaps);
    // Rows in `rows`, or -1 when they cannot be counted.
    std::int64_t count();
    // Returns normally only when the report matches the manifest.
    void verify(const PreviewReport& report, concurrency::CancellationToken cancel = {});

    // Lower-case hex HMAC-SHA256 under the key.
    std::string proof(std::string_view bytes) const;
    // The body text of a row: compact, keys sorted, "/" written as "\/".
    static std::string encodeBody(const Row& row);
    std::int64_t digestCount(const std::string& digest);

    void close();
    bool isOpen() const { return db_.has_value(); }

private:
    Row row(sqlite::Statement& statement) const;
    sqlite::Database& db();

    std::optional<sqlite::Database> db_;
    Bytes key_;
};

}  // namespace lumasift
