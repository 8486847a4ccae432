#pragma once
// RecoverableCacheLease: what makes a runtime cache recoverable after its owner dies. The lease writes a
// recovery record (".session-cache-recovery-v1") into the cache folder and holds exclusive, non-blocking
// flock locks on the folder's own descriptor and on that record for the life of the cache. A lock dies
// with its process, so a later start can tell a live owner (locked) from a dead one (lockable) and remove
// only caches whose record still proves what they are.
//
// Ownership: the lease owns its two descriptors (close-on-exec, so a spawned helper never inherits a
// lock); destroying it closes them, which releases the locks, and deletes nothing. flock belongs to the
// open file description: another open of the same folder, even in this process, contends with it.
// Thread rules: verify() may be called from any thread (it reads with pread); construction and
// destruction belong to the owning OwnedCacheDirectory, which serializes them under its own lock.
// Errors: Failure<CacheOwnershipError>; a record that no longer decodes gives json::JsonDecodeError.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/core/CanonicalJson.h"
#include "platform/core/UniqueFd.h"

namespace lumasift {

// "Runtime-" followed by a UUID in canonical upper-case form, exactly.
bool isRuntimeCacheName(std::string_view name);

// The result of a sweep over a runtime-cache parent.
struct CacheRecoverySummary {
    std::int64_t recovered = 0;  // stale caches removed
    std::int64_t live = 0;       // caches whose owner still holds its locks
    std::int64_t preserved = 0;  // anything unproven or marked for recent external work, left untouched
    std::int64_t failed = 0;     // caches whose identity moved during the sweep or whose removal stopped
    bool reachedLimit = false;   // the entry limit was reached before the listing ended
    bool operator==(const CacheRecoverySummary&) const = default;
};

class RecoverableCacheLease {
public:
    struct Record {
        std::int64_t version = 1;
        std::string name;   // the folder's last path component, a runtime-cache name
        std::string nonce;  // the owner's nonce, as in ".session-cache-owner"
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::uint32_t uid = 0;  // effective user of the creating process
        bool operator==(const Record&) const = default;

        // Compact JSON with the six keys; any key order is read back.
        std::string encode() const;
        // Presence and types only (json::JsonDecodeError); the values are checked by the caller.
        static Record decode(std::string_view text);
    };

    // Locks the folder, creates the record exclusively (mode 0600) and locks it, writes it in one write
    // and fsyncs it. The folder's name must be a runtime-cache name (invalidParent); any file-system
    // failure is unavailable, with both descriptors closed again.
    RecoverableCacheLease(const std::filesystem::path& directory, std::string_view nonce);
    ~RecoverableCacheLease();
    RecoverableCacheLease(const RecoverableCacheLease&) = delete;
    RecoverableCacheLease& operator=(const RecoverableCacheLease&) = delete;

    // Re-reads the record through the held descriptor and the folder opened by path and requires every
    // field to equal the record as written; any mismatch is ownershipLost.
    void verify(const std::filesystem::path& directory) const;

    const Record& record() const { return record_; }

    using WallTime = std::chrono::system_clock::time_point;

    // The sweep over parent: limit must lie in 1...4096 and the parent must pass the safe-parent check
    // (invalidParent); a listing failure is unavailable. Single entries never throw; they are counted.
    // A runtime cache is removed only when both of its locks can be taken, its record and owner marker
    // prove its identity twice, and no external work is marked, or the marker is older than
    // kAbandonedExternalWorkAge: a crash during an engine run would otherwise leave its copied originals
    // behind for good.
    static CacheRecoverySummary sweep(const std::filesystem::path& parent, std::int64_t limit);
    // The same with another shared removal budget per stale cache (tests use a small one).
    static CacheRecoverySummary sweep(const std::filesystem::path& parent, std::int64_t limit, std::int64_t removalBudget);
    // The same with the wall-clock time that the external-work marker's age is measured against.
    static CacheRecoverySummary sweep(const std::filesystem::path& parent, std::int64_t limit, std::int64_t removalBudget,
                                      WallTime now);

    // The shared budget of entries and the deepest subfolder level a stale cache's removal accepts.
    static constexpr std::int64_t kRemovalBudget = 100'000;
    static constexpr int kRemovalMaxDepth = 31;
    // An abandoned cache whose external-work marker was written longer ago than this is swept.
    static constexpr std::chrono::hours kAbandonedExternalWorkAge{24};

private:
    // Declared in this order so that the record's lock is released before the folder's.
    UniqueFd rootFD_;  // the cache folder itself, locked exclusively
    UniqueFd fd_;      // the record file, locked exclusively
    Record record_;
};

}  // namespace lumasift
