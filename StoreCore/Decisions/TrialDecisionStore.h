#pragma once
// The decision store: one decision ledger, "decision-trial-v1.json", in a private folder. It keeps nothing
// in memory between operations: every operation takes the store lock (an in-process mutex, then an
// exclusive flock on ".trial-lock" in the folder, held for the whole read-check-write), reads and checks
// the whole file, and a change replaces the whole file through the shared atomic writer. A damaged or
// foreign ledger is refused and left as it is; the store never repairs one.
//
// Thread rules: any thread. The store may block on the file lock while another process holds it, so the
// review model calls it off the main thread. The lock is not re-entrant: a body never calls another
// locked operation of the same store. Order with other stores: the album queue's locks come before this
// store's, the saved review store's lock after.
//
// Errors: Failure<SavedReviewError>(invalid) for a folder that is not canonical, a lock file or ledger that
// is not a regular file, is a symbolic link or is over its cap; Failure<DecisionPolicyError>
// (storageUnavailable when the lock file cannot be opened or locked; invalidState and invalidGroup as in
// TrialLedger.h); Failure<DecisionHistoryError> from the session operations; the JSON parser's and
// decoder's errors for a file that is not JSON or has a member of the wrong type; std::system_error for
// other file-system failures; the atomic writer's errors when saving, with the earlier file left as it was.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "StoreCore/Decisions/TrialLedger.h"
#include "StoreCore/Shared/AtomicFileWriter.h"
#include "StoreCore/Shared/FileLock.h"

namespace lumasift {

class TrialDecisionStore final {
public:
    static constexpr const char* kFileName = "decision-trial-v1.json";
    static constexpr const char* kLockFileName = ".trial-lock";
    static constexpr std::int64_t kMaximumLockFileBytes = 1024;
    static constexpr std::int64_t kLibraryMaximumBytes = 64 * 1024 * 1024;
    static constexpr std::int64_t kMaximumBytes = 8 * 1024 * 1024;
    static constexpr std::int64_t kMaximumChanges = 8192;
    static constexpr std::int64_t kKeepPerGroup = 32;

    TrialDecisionStore(std::filesystem::path folder, ReviewScope scope);
    TrialDecisionStore(const TrialDecisionStore&) = delete;
    TrialDecisionStore& operator=(const TrialDecisionStore&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    ReviewScope scope() const { return scope_; }
    std::filesystem::path fileURL() const { return folder_ / kFileName; }
    // The ledger's byte cap on reading and writing: 64 MiB for photosLibrary, else 8 MiB.
    std::int64_t maximumBytes() const { return maximumBytes_; }

    // Handed to the atomic writer on ledger saves; empty from the constructor.
    BeforeCommit beforeCommit;
    // The wall clock of new changes and sessions (seconds since 2001); the system clock unless replaced.
    std::function<LedgerDate()> clock = currentLedgerDate;

    // Takes the store lock, runs body, releases the lock on every path; returns the body's value or passes
    // on its failure.
    template <typename Body>
    auto withLock(Body&& body) -> decltype(body()) {
        std::lock_guard guard(mutex_);
        HeldFileLock held = lockFile();
        return body();
    }

    // Unlocked: callers hold the store lock.
    std::optional<TrialLedger> load() const;
    // Compacts the history (harder while the encoding is over the cap), derives the version, validates and
    // replaces the file with hook as beforeCommit.
    void save(const TrialLedger& ledger, const BeforeCommit& hook) const;
    // The same for a ledger the caller no longer needs: compacted in place instead of in a copy.
    void save(TrialLedger&& ledger, const BeforeCommit& hook) const;
    // The stored ledger, or a new one (version 2, random ledgerID and 32-byte salt) saved first.
    TrialLedger loadOrCreate() const;

    // Locked operations.
    std::optional<std::string> openSession();
    std::vector<ReviewSessionSummary> reviewSessions();
    ReviewSessionRecord startSession(const std::string& title);
    void endSession(const std::string& sessionID);

private:
    HeldFileLock lockFile() const;

    std::filesystem::path folder_;
    ReviewScope scope_;
    std::int64_t maximumBytes_;
    std::mutex mutex_;
};

}  // namespace lumasift
