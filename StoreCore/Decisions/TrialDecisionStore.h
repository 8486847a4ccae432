#pragma once
// The decision store: one decision ledger, "decision-trial-v1.json", in a private folder. Every operation
// takes the store lock (an in-process mutex, then an exclusive flock on ".trial-lock" in the folder, held
// for the whole read-check-write), reads and checks the whole file, and a change replaces the whole file
// through the shared atomic writer. A damaged or foreign ledger is refused and left as it is; the store
// never repairs one.
//
// The one thing kept between operations is the ledger last read, with the status of the file it came
// from (device, inode, size, modification and change times): a file that still shows that status is not
// decoded and checked again. Any write changes the change time, which no caller can set, so a changed
// file is read and checked afresh; while the change time is too recent to trust (a later write within the
// file system's timestamp granularity could keep it), the file's bytes are read again and compared with
// the bytes the ledger came from. A save of this store forgets the remembered ledger first and, once the
// file is replaced, remembers the ledger it wrote with the bytes written, for the next reading to compare.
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
// decoder's errors for a file that is not JSON or has a member of the wrong type. Every refusal of the
// ledger's content also carries a damagedFile StoreFileCause naming the ledger; std::system_error for
// other file-system failures; the atomic writer's errors when saving, with the earlier file left as it was.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/concurrency/StoreLockCheck.h"
#include "StoreCore/Decisions/TrialLedger.h"
#include "StoreCore/SavedReview/StableFileDigest.h"
#include "StoreCore/Shared/AtomicFileWriter.h"
#include "StoreCore/Shared/FileLock.h"

namespace lumasift {

class TrialDecisionStore final {
public:
    static constexpr const char* kFileName = "decision-trial-v1.json";
    static constexpr const char* kLockFileName = ".trial-lock";
    static constexpr std::int64_t kMaximumLockFileBytes = 1024;
    static constexpr std::int64_t kLibraryMaximumBytes = 512 * 1024 * 1024;
    static constexpr std::int64_t kMaximumBytes = 8 * 1024 * 1024;
    static constexpr std::int64_t kMaximumChanges = 8192;
    static constexpr std::int64_t kKeepPerGroup = 32;

    TrialDecisionStore(std::filesystem::path folder, ReviewScope scope);
    TrialDecisionStore(const TrialDecisionStore&) = delete;
    TrialDecisionStore& operator=(const TrialDecisionStore&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    ReviewScope scope() const { return scope_; }
    std::filesystem::path fileURL() const { return folder_ / kFileName; }
    // The ledger's byte cap on reading and writing: 512 MiB for photosLibrary, else 8 MiB.
    std::int64_t maximumBytes() const { return maximumBytes_; }

    // Handed to the atomic writer on ledger saves; empty from the constructor.
    BeforeCommit beforeCommit;
    // The wall clock of new changes and sessions (seconds since 2001); the system clock unless replaced.
    std::function<LedgerDate()> clock = currentLedgerDate;
    // The real time a reading of the ledger begins, against which the file's change time is judged
    // settled; the system clock unless replaced (tests).
    std::function<struct timespec()> readingClock = readingBeganNow;
    // The identity of the ledger file from its status, as the status gives it unless replaced (tests stand
    // in for a file system whose time stamps did not move between two writes).
    std::function<StoredFileIdentity(const struct stat&)> fileIdentity = StoredFileIdentity::of;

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
    // The same ledger, shared with the store's memory of it: for callers that only read it. Null when
    // there is no ledger.
    std::shared_ptr<const TrialLedger> loadShared() const;
    // Changes the ledger (not null) a caller read with loadShared and, when change returns true, saves it as
    // the save of a ledger the caller no longer needs does; a change that returns false must leave the
    // ledger as it was, and nothing is written. The caller gives its pointer up: when nothing but the
    // store's memory shares the ledger then, it is changed there instead of in a copy of the whole ledger,
    // and forgotten (to be read from the file again) when the change or the save fails. Returns the ledger
    // as it stands afterwards, shared with the store's memory (null when the store could not note the file
    // it wrote).
    std::shared_ptr<const TrialLedger> saveChange(std::shared_ptr<const TrialLedger> ledger,
                                                  const std::function<bool(TrialLedger&)>& change,
                                                  const BeforeCommit& hook) const;
    // Compacts the history (harder while the encoding is over the cap), derives the version, validates and
    // replaces the file with hook as beforeCommit.
    void save(const TrialLedger& ledger, const BeforeCommit& hook) const;
    // The same for a ledger the caller no longer needs: compacted in place instead of in a copy. Returns
    // the ledger as written, shared with the store's memory of it (null when the store could not note
    // the file it wrote).
    std::shared_ptr<const TrialLedger> save(TrialLedger&& ledger, const BeforeCommit& hook) const;
    // The stored ledger (moved out of the store's memory when nothing else shares it), or a new one (version 2, random ledgerID and
    // 32-byte salt) saved first.
    TrialLedger loadOrCreate() const;

    // Locked operations.
    std::optional<std::string> openSession();
    std::vector<ReviewSessionSummary> reviewSessions();
    ReviewSessionRecord startSession(const std::string& title);
    void endSession(const std::string& sessionID);

private:
    HeldFileLock lockFile() const;
    // The remembered ledger as a value: moved out of the store's memory, which forgets it, when the caller's
    // pointer was the only other share; else copied.
    TrialLedger takeForChange(std::shared_ptr<const TrialLedger> ledger) const;

    // The ledger last decoded or written, with the identity of its file; the file's bytes while that
    // identity's change time was not yet settled. Guarded by the store lock.
    struct RememberedLedger {
        StoredFileIdentity identity;
        // Not const: the store alone may hand it over to a change once no one else shares it.
        std::shared_ptr<TrialLedger> ledger;
        std::optional<std::string> unsettledBytes;
    };
    mutable std::optional<RememberedLedger> remembered_;

    std::filesystem::path folder_;
    ReviewScope scope_;
    std::int64_t maximumBytes_;
    concurrency::StoreMutex mutex_{"decision ledger"};
};

}  // namespace lumasift
