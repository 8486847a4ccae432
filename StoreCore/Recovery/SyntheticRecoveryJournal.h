#pragma once
// The durable record of one resumable synthetic scan: "synthetic-recovery-v1.json" in the journal's
// folder, a small JSON checkpoint with an integrity digest over its fifteen other members. The journal
// keeps nothing in memory: every operation takes the journal's lock (an in-process mutex, then an
// exclusive flock on ".recovery-lock" in the folder, held for the whole read-check-write), reads and
// checks the whole file, and a change replaces the whole file through the shared atomic writer. A damaged
// or foreign checkpoint is refused and left as it is; the journal never repairs one.
//
// A run is begun once, advanced batch by batch by the one attempt whose lease is stored, paused, resumed
// by a new attempt (which makes every older lease stale), moved to finalizing by its last batch and
// completed only after its publication succeeded.
//
// Thread rules: any thread but the main thread (both locks are store locks, refused there); operations
// block on the file lock while another process holds it. The lock
// is not re-entrant: the publication of finalize must not call this journal. Order with other stores:
// this journal's locks come before the saved review store's.
//
// Errors: Failure<ScanRecoveryError> as listed per operation and for a stored checkpoint with a wrong key
// set, integrity or rule (invalid); Failure<SavedReviewError>(invalid) for a folder that is not canonical,
// a checkpoint or lock file that is a symbolic link, not a regular file or over its cap; the JSON parser's
// and json::JsonDecodeError for a checkpoint that is not JSON or has a missing or mistyped member;
// std::system_error for other file-system failures; the atomic writer's errors. Whenever an operation
// throws, the checkpoint file is as it was before the call.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/concurrency/StoreLockCheck.h"
#include "StoreCore/Review/SyntheticCheckpoint.h"
#include "StoreCore/Shared/AtomicFileWriter.h"
#include "StoreCore/Shared/FileLock.h"

namespace lumasift {

class SyntheticRecoveryJournal final {
public:
    static constexpr const char* kFileName = "synthetic-recovery-v1.json";
    static constexpr const char* kLockFileName = ".recovery-lock";
    static constexpr std::int64_t kMaximumBytes = 16384;
    static constexpr std::int64_t kMaximumLockFileBytes = 1024;

    // Touches nothing on disk.
    explicit SyntheticRecoveryJournal(std::filesystem::path folder);
    SyntheticRecoveryJournal(const SyntheticRecoveryJournal&) = delete;
    SyntheticRecoveryJournal& operator=(const SyntheticRecoveryJournal&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path fileURL() const { return folder_ / kFileName; }

    // Handed to the atomic writer on every write; empty from the constructor; for tests only.
    BeforeCommit beforeCommit;
    // Whole seconds since 1970 of every write and of the clock rule; the system clock unless replaced.
    std::function<std::int64_t()> clock;

    // The stored checkpoint, fully checked, or nothing when there is no file.
    std::optional<SyntheticCheckpoint> load();
    // A new run of selectionCount slots in stage processing at cursor 0. resumeRequired while an
    // unfinished run is stored (before the count is looked at); invalid for a count outside 1...2000.
    SyntheticCheckpoint begin(std::int64_t selectionCount);
    // A new attempt on the stored unfinished run: stage finalizing when every batch is recorded, else
    // processing. unavailable without a run, for a completed run, or when no resumes are left.
    SyntheticCheckpoint resume();
    // staleAttempt unless the lease is the stored attempt's and the stage is processing or finalizing.
    void checkLease(const RecoveryLease& lease);
    // Records the batch [from, to): the stage must be processing, from the stored cursor and to the next
    // batch end; else staleAttempt. The last batch moves the run to finalizing.
    SyntheticCheckpoint advance(const RecoveryLease& lease, std::int64_t from, std::int64_t to);
    // Pauses the run and retires the lease's attempt.
    void pause(const RecoveryLease& lease);
    // Runs publication once, inside the locked section, when the run is finalizing with every batch
    // recorded (else staleAttempt), then records complete. A throwing publication passes through with the
    // run still finalizing; a completion that cannot be written gives publicationIncomplete.
    void finalize(const RecoveryLease& lease, const std::function<void()>& publication);

private:
    template <typename Body>
    auto withLock(Body&& body) -> decltype(body()) {
        std::lock_guard guard(mutex_);
        HeldFileLock held = lockFile();
        return body();
    }
    HeldFileLock lockFile() const;
    std::int64_t now() const;
    std::optional<SyntheticCheckpoint> read() const;
    // Stamps updatedAt with the clock, validates and replaces the file; returns what was written.
    SyntheticCheckpoint write(SyntheticCheckpoint checkpoint) const;
    // The lease check shared by checkLease, advance, pause and finalize; returns the stored checkpoint.
    SyntheticCheckpoint leaseChecked(const RecoveryLease& lease) const;

    const std::filesystem::path folder_;
    concurrency::StoreMutex mutex_{"recovery journal"};
};

}  // namespace lumasift
