#pragma once
// The album queue store: one AlbumQueueState per review folder, in "private-album-queue-v1.json" sealed
// with an HMAC-SHA256 under the folder's own 32-byte key ("private-album-key-v1"). Every operation takes
// the instance's mutex and an exclusive flock on ".state-lock" (held for the whole load, body and save),
// looks at the file again, checks its code and validates the state; a change is written through the shared
// atomic writer and forced to permanent storage. A new folder's key is written as "private-album-key-v1.new"
// and takes its name once the first queue sealed under it is in place, so a key alone always stood beside a
// queue; a queue file found with only the new key (a writer stopped between the two) gives it its name.
//
// The one thing kept between operations is the state last authenticated (read and checked, or written by
// this store), with the status of its file and the key, and that file held open: a file that still shows
// that status, under the same key, is not read, decoded or checked again. Every writer of the queue
// replaces the file by renaming a new one into place, never writing into it, and the descriptor held
// keeps the remembered file's inode number from being given to a new file, so a replacement always shows
// as another inode, however soon it follows. When this store wrote that file, it also keeps the HMAC's
// state where the operations begin: a change of the operations alone copies the file's bytes up to there
// from the held file and seals only what follows. A refused file leaves nothing remembered. A separate lock,
// ".execution-lock", taken without waiting, lets one album execution run at a time. The store never
// repairs or replaces a file it refuses, and never writes an empty queue over an existing one.
//
// Thread rules: any thread but the main thread (the state locks are store locks); calls block while
// another holder has ".state-lock". The state lock is not
// re-entrant: a body never calls another operation of the same store. Lock order: ".execution-lock",
// then this store's locks, then the decision store's.
//
// Errors: Failure<SavedReviewError>(invalid) for a folder that is not canonical, a file or lock file that is
// a link, not regular or over its cap (the queue file's cap is 320 MiB for photosLibrary, else 8 MiB; the
// key file's 32 bytes); Failure<AlbumWorkflowError> (invalid: queue file without key, a key of another size,
// a code that differs, a state that fails validation; unavailable: folder mode, lock file, flock, file
// mode or durability failures; busy: the execution lock is held); the JSON parser's and decoder's errors
// for an envelope or state that is not decodable; std::system_error for other file failures; the atomic
// writer's errors when saving, with the earlier file left as it was. A refusal of the key (damaged, not a
// regular file, gone beside its queue, or not readable by this account) carries the key as its cause
// (StoreFileCause), and a code that does not match carries whichever of the two files changed last. A new
// key that the folder refuses to rename (this account may no longer write there, the disk is full) fails
// unavailable with a readOnly or diskFull cause naming the folder.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/concurrency/StoreLockCheck.h"
#include "platform/core/Bytes.h"
#include "platform/core/Crypto.h"
#include "platform/core/UniqueFd.h"
#include "StoreCore/Album/AlbumQueueState.h"
#include "StoreCore/SavedReview/StableFileDigest.h"
#include "StoreCore/Shared/AtomicFileWriter.h"
#include "StoreCore/Shared/FileLock.h"

namespace lumasift {

// The held execution lock; released when the last reference goes away.
class AlbumExecutionLease {
public:
    explicit AlbumExecutionLease(HeldFileLock lock) : lock_(std::move(lock)) {}
    int fd() const { return lock_.descriptor(); }

private:
    HeldFileLock lock_;
};

class AlbumQueueStore final {
public:
    static constexpr const char* kFolderName = "PrivateAlbumQueue";
    static constexpr const char* kFileName = "private-album-queue-v1.json";
    static constexpr const char* kKeyFileName = "private-album-key-v1";
    // A new key until the first queue sealed under it is in place; then it takes kKeyFileName.
    static constexpr const char* kNewKeyFileName = "private-album-key-v1.new";
    static constexpr const char* kStateLockName = ".state-lock";
    static constexpr const char* kExecutionLockName = ".execution-lock";
    static constexpr const char* kSyntheticLibraryContext = "synthetic-native-v1";
    static constexpr std::int64_t kKeyBytes = 32;
    static constexpr std::int64_t kMaximumLockFileBytes = 1024;
    static constexpr std::int64_t kMaximumBytes = 8 * 1024 * 1024;
    // A whole library's queue holds every queued group whole (about 1.5 KB of payload for three members,
    // a third more as Base64) with its selection history and operations: 100,000 groups come to about
    // 300 MB, so its cap is 320 MiB.
    static constexpr std::int64_t kLibraryMaximumBytes = 320 * 1024 * 1024;

    using Input = AlbumQueueInput;

    // Stores the values; touches no file.
    AlbumQueueStore(std::filesystem::path folder, ReviewScope scope, std::string libraryContext);
    AlbumQueueStore(const AlbumQueueStore&) = delete;
    AlbumQueueStore& operator=(const AlbumQueueStore&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    ReviewScope scope() const { return scope_; }
    const std::string& libraryContext() const { return libraryContext_; }
    std::int64_t maximumBytes() const { return maximumBytes_; }
    std::filesystem::path fileURL() const { return folder_ / kFileName; }
    std::filesystem::path keyURL() const { return folder_ / kKeyFileName; }
    std::filesystem::path newKeyURL() const { return folder_ / kNewKeyFileName; }

    // Run by the atomic writer after the new queue file is complete and before its rename; empty normally.
    BeforeCommit beforeCommit;
    // Run once a save has put its new queue file in place, and at the start of the key file's durability
    // barrier; empty normally.
    BeforeCommit beforeDurabilityBarrier;
    // The time of recorded selection changes (seconds since 2001); the system clock unless replaced.
    std::function<LedgerDate()> clock = currentLedgerDate;

    // Whether the last load refused the queue or key file as damaged (its code, its content, its size or
    // its kind of file): the files are kept as they are, and every step that needs them fails.
    bool unverified() const { return unverified_.load(); }
    // How often a load of this store found the key without the queue file (moved aside or deleted) and
    // started a new, empty queue under that key. Such a queue knows nothing of what the one before it held,
    // the albums it made included. A first queue whose write stopped (a full disk, a kill) is no such start:
    // its key never took its name.
    std::uint64_t startsAnew() const { return startsAnew_.load(); }
    // Whether the last locked read of the queue was refused, by its lock file, its folder or its files (or
    // could not make them); false again once a read succeeds.
    bool readRefused() const { return readRefused_.load(); }

    // The queued groups in their stored order.
    std::vector<AlbumQueuedGroup> queuedGroups();
    // The member-selection saves, recoveries and undos recorded under one review session.
    SelectionSessionTotals readSelectionTotals(const std::string& sessionID);

    // Loads, runs body(state, key) and saves only when the state's canonical bytes changed. A body failure
    // or a failed save leaves the file as it was and propagates.
    template <typename Body>
    auto mutate(Body&& body) -> std::invoke_result_t<Body&, AlbumQueueState&, const Bytes&> {
        using Result = std::invoke_result_t<Body&, AlbumQueueState&, const Bytes&>;
        if constexpr (std::is_void_v<Result>) {
            mutateWith([&](AlbumQueueState& state, const Bytes& key) { body(state, key); });
        } else {
            std::optional<Result> result;
            mutateWith([&](AlbumQueueState& state, const Bytes& key) { result.emplace(body(state, key)); });
            return std::move(*result);
        }
    }

    // Loads, runs body(operations, state, key) on a copy of the state's operations and, when they changed,
    // saves the state with them, as mutate does. The groups and the history are neither copied nor checked
    // again: only the operations' rules are (after pruning). A body failure writes nothing.
    template <typename Body>
    auto mutateOperations(Body&& body)
        -> std::invoke_result_t<Body&, std::vector<AlbumOperation>&, const AlbumQueueState&, const Bytes&> {
        using Result = std::invoke_result_t<Body&, std::vector<AlbumOperation>&, const AlbumQueueState&, const Bytes&>;
        if constexpr (std::is_void_v<Result>) {
            mutateOperationsWith([&](std::vector<AlbumOperation>& operations, const AlbumQueueState& state,
                                     const Bytes& key) { body(operations, state, key); });
        } else {
            std::optional<Result> result;
            mutateOperationsWith([&](std::vector<AlbumOperation>& operations, const AlbumQueueState& state,
                                     const Bytes& key) { result.emplace(body(operations, state, key)); });
            return std::move(*result);
        }
    }

    // Loads and runs body(state, key) on the state as authenticated, without copying it; writes nothing.
    template <typename Body>
    auto read(Body&& body) {
        return withStateLock([&] {
            auto [state, key] = loadShared();
            return body(static_cast<const AlbumQueueState&>(*state), static_cast<const Bytes&>(key));
        });
    }

    // Takes ".execution-lock" without waiting, then loads (verifies or creates) the queue under the state
    // lock; a queue that fails to load reports that failure first. AlbumWorkflowError::busy while any other
    // lease, of this or another process, holds the execution lock: with a heldElsewhere cause naming the
    // folder when no lease of this store is held, so the holder is another store (another copy).
    std::shared_ptr<AlbumExecutionLease> acquireExecutionLease();

    // ---- Only under the state lock ----
    // The stored state and key; a new empty queue (and, with neither file there, a new key) otherwise.
    std::pair<AlbumQueueState, Bytes> load() const;
    // The same without copying the state.
    std::pair<std::shared_ptr<const AlbumQueueState>, Bytes> loadShared() const;
    // Prunes, sets the current version, validates, seals and replaces the queue file, forced to storage.
    void save(const AlbumQueueState& state, const Bytes& key) const;
    void save(AlbumQueueState&& state, const Bytes& key) const;
    // The same, validating against validatedBase (a state of this store that passed validation) when given.
    void save(AlbumQueueState&& state, const Bytes& key, const AlbumQueueState* validatedBase) const;
    void durabilityBarrier(const std::filesystem::path& file) const;
    // Renames the new key to the key's name, forced to storage.
    void nameNewKey() const;

    // Takes the instance's mutex and ".state-lock", runs body, releases both on every path.
    template <typename Body>
    auto withStateLock(Body&& body) -> decltype(body()) {
        std::lock_guard guard(mutex_);
        HeldFileLock held = lockState();
        stateLock_ = &held;
        struct Release {
            const HeldFileLock*& held;
            ~Release() { held = nullptr; }
        } release{stateLock_};
        return body();
    }
    // Refuses, as unavailable, a write while the state lock held no longer stands in the folder at the
    // queue's path: the folder was moved aside (a new queue starts there) while this store held the lock,
    // so another store may be writing there under a lock of its own.
    void requireStateLockStands() const;

public:
    // What a seal laid down before the first operation, which depends on the groups and the library context
    // alone: the envelope's bytes up to there (in the file written), the HMAC over the payload up to there,
    // and the last payload bytes not yet encoded. A change of the operations alone takes it
    // over instead of encoding and hashing the groups again.
    struct SealedPrefix {
        std::size_t envelopeBytes = 0;
        std::shared_ptr<const crypto::StreamingHmacSha256> mac;
        std::array<char, 3> carry{};
        std::size_t carried = 0;
    };

private:
    // The prefix to take over and the file that holds its bytes.
    struct ReusedPrefix {
        UniqueFd file;
        SealedPrefix prefix;
    };
    void mutateWith(const std::function<void(AlbumQueueState&, const Bytes&)>& body);
    using OperationsBody = std::function<void(std::vector<AlbumOperation>&, const AlbumQueueState&, const Bytes&)>;
    void mutateOperationsWith(const OperationsBody& body);
    // Seals the state (pruned and checked) into the queue file, forces it to storage and remembers it; with
    // reused, the state differs from the one that file was sealed from in its operations alone.
    void seal(std::shared_ptr<AlbumQueueState> state, const Bytes& key,
              std::optional<ReusedPrefix> reused = std::nullopt) const;
    HeldFileLock lockState() const;
    AlbumQueueState emptyState() const;

    std::filesystem::path folder_;
    ReviewScope scope_;
    std::string libraryContext_;
    std::int64_t maximumBytes_;
    concurrency::StoreMutex mutex_{"album queue"};
    // The state lock while withStateLock holds it. Guarded by mutex_.
    mutable const HeldFileLock* stateLock_ = nullptr;
    mutable std::atomic<bool> unverified_ = false;
    mutable std::atomic<std::uint64_t> startsAnew_ = 0;
    mutable std::atomic<bool> readRefused_ = false;
    // The lease this store handed out last, while it is held. A leaf lock: nothing is called under it.
    std::mutex leaseMutex_;
    std::weak_ptr<AlbumExecutionLease> ownLease_;
    // The size of the file last read or written, which the next seal lays out room for. Guarded by the state
    // lock.
    mutable std::size_t sealedBytesHint_ = 0;
    // The payload is sealed a piece of about this size at a time, each hashed and encoded while it is hot.
    static constexpr std::size_t kSealPieceBytes = 128 * 1024;

    // The state last authenticated, with the identity of its file and that file held open, and what its seal
    // laid down before the first operation when this store wrote it. Guarded by the state lock.
    struct RememberedQueue {
        StoredFileIdentity identity;
        std::shared_ptr<AlbumQueueState> state;
        Bytes key;
        UniqueFd held;
        std::optional<SealedPrefix> prefix;
    };
    mutable std::optional<RememberedQueue> remembered_;
    std::pair<std::shared_ptr<const AlbumQueueState>, Bytes> loadVerified() const;
    // The state sealed in the queue file's bytes under key; a code that does not match names codeBlames.
    AlbumQueueState verifiedState(Bytes sealed, const Bytes& key, const std::filesystem::path& codeBlames) const;
    void remember(const std::filesystem::path& file, std::shared_ptr<AlbumQueueState> state, const Bytes& key,
                  std::int64_t size, std::optional<SealedPrefix> prefix) const;
};

}  // namespace lumasift
