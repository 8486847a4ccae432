/*
 * Moves one checkpoint file through the stages of a run. Each public operation that touches the
 * file runs a lambda under withLock, obtains the stored state through read or leaseChecked, alters
 * a local copy and hands it to write, so a refusal on the way leaves the file alone. The private
 * helpers do not lock; they rely on their caller holding the lock. Begin, resume and pause each
 * draw a new attempt id, and that is what retires older leases.
 */
#include "StoreCore/Recovery/SyntheticRecoveryJournal.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <system_error>

#include "platform/core/Identifiers.h"
#include "platform/core/ProgrammingError.h"
#include "StoreCore/Shared/Hex.h"
#include "StoreCore/Shared/JsonDecode.h"
#include "StoreCore/Shared/StoredFileRead.h"

namespace lumasift {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIntegrityKey = "integrity";
// Every member of a stored checkpoint, no more and no fewer.
constexpr std::string_view kFileKeys[] = {
    "actionsAuthorized",    "attemptID", "cursor",        "integrity", "profileVersion", "resumeCount",
    "revalidationRequired", "runID",     "schemaVersion", "scope",     "selectionCount", "selectionFingerprint",
    "skippedCount",         "stage",     "startedAt",     "updatedAt"};

// Being noreturn, it ends the path, so the code after a failed check needs no else.
[[noreturn]] void refuse(ScanRecoveryError code, const char* detail) { fail(code, detail); }

std::int64_t systemSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The integrity value of a checkpoint object without its "integrity" member.
std::string integrityOf(const json::Json& members) { return sha256DigestHex(json::canonical(members)); }

}  // namespace

SyntheticRecoveryJournal::SyntheticRecoveryJournal(fs::path folder) : folder_(std::move(folder)) {}

// Asks the clock anew on each call, so a replaced clock takes effect at once.
std::int64_t SyntheticRecoveryJournal::now() const { return clock ? clock() : systemSeconds(); }

// Only a lock that is unavailable is turned into this journal's error; other exceptions pass
// through unchanged.
HeldFileLock SyntheticRecoveryJournal::lockFile() const {
    try {
        return *lockStoreFolder(folder_, kLockFileName, kMaximumLockFileBytes, true, StoreFolderMode::asCreated);
    } catch (const StoreLockUnavailable& error) {
        failUnavailable(ScanRecoveryError::unavailable, error);
    }
}

std::optional<SyntheticCheckpoint> SyntheticRecoveryJournal::read() const {
    requireCanonicalFolder(folder_);
    // The size is checked on the open descriptor before anything is parsed.
    std::optional<Bytes> bytes = readStoredFile(fileURL(), kMaximumBytes);
    // A missing file is the normal state before the first run, unlike a damaged one, which throws.
    if (!bytes) return std::nullopt;
    json::Json members = json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!members.is_object()) refuse(ScanRecoveryError::invalid, "checkpoint is not an object");
    // Keys in an object are unique, so an equal count plus every expected key leaves no room for a
    // foreign one. The count alone would accept a renamed key, and the lookup alone an extra one.
    if (members.size() != std::size(kFileKeys) ||
        !std::all_of(std::begin(kFileKeys), std::end(kFileKeys),
                     [&](std::string_view key) { return members.contains(key); })) {
        refuse(ScanRecoveryError::invalid, "checkpoint keys");
    }
    const json::Json& stored = members[std::string(kIntegrityKey)];
    if (!stored.is_string()) refuse(ScanRecoveryError::invalid, "integrity is not a string");
    // Has to be a copy: stored refers into members, and the erase below would leave it dangling.
    const std::string integrity = stored.get<std::string>();
    members.erase(std::string(kIntegrityKey));
    // The digest is taken over a fresh canonical writing, so member order and spacing of the file do not matter.
    if (integrityOf(members) != integrity) refuse(ScanRecoveryError::invalid, "integrity");
    SyntheticCheckpoint checkpoint = syntheticCheckpointFromJson(members);
    // A matching digest shows only that the members belong together; their values still have to
    // pass the checkpoint's own rules, measured against the current time.
    checkpoint.validate(now());
    return checkpoint;
}

// The one place that writes the checkpoint. The time is read once and used for both the stamp and
// the validation, so a tick between the two cannot matter.
SyntheticCheckpoint SyntheticRecoveryJournal::write(SyntheticCheckpoint checkpoint) const {
    checkpoint.updatedAt = now();
    checkpoint.validate(checkpoint.updatedAt);
    json::Json members = toJson(checkpoint);
    // The right side of an assignment is evaluated first, so the digest is taken before the
    // integrity key exists in members. This matches read, which erases the key before it
    // recomputes the digest.
    members[std::string(kIntegrityKey)] = integrityOf(members);
    // The same size cap applies in read, so a checkpoint accepted here is not too large to load
    // again.
    writeAtomically(folder_, fileURL(), kMaximumBytes, beforeCommit, asBytes(json::canonical(members)));
    return checkpoint;
}

// A missing file, another attempt's lease and a wrong stage all give the same staleAttempt. A
// paused or complete run is refused even if the lease matches.
SyntheticCheckpoint SyntheticRecoveryJournal::leaseChecked(const RecoveryLease& lease) const {
    std::optional<SyntheticCheckpoint> stored = read();
    if (!stored || stored->lease() != lease ||
        (stored->stage != RecoveryStage::processing && stored->stage != RecoveryStage::finalizing)) {
        refuse(ScanRecoveryError::staleAttempt, "lease");
    }
    return *stored;
}

std::optional<SyntheticCheckpoint> SyntheticRecoveryJournal::load() {
    return withLock([&] { return read(); });
}

SyntheticCheckpoint SyntheticRecoveryJournal::begin(std::int64_t selectionCount) {
    return withLock([&] {
        // A damaged file fails the read and so blocks a new run too: it is never replaced on its own.
        if (std::optional<SyntheticCheckpoint> stored = read(); stored && stored->isUnfinished()) {
            refuse(ScanRecoveryError::resumeRequired, "an unfinished run is recorded");
        }
        if (selectionCount < 1 || selectionCount > SyntheticCheckpoint::kMaximumSelection) {
            refuse(ScanRecoveryError::invalid, "selection count");
        }
        // Fields not assigned below, such as cursor and resumeCount, keep the defaults of a fresh
        // checkpoint.
        SyntheticCheckpoint checkpoint;
        checkpoint.runID = newUuid();
        // Redraws until the two ids differ; in practice the first draw is enough.
        do {
            checkpoint.attemptID = newUuid();
        } while (checkpoint.attemptID == checkpoint.runID);
        checkpoint.selectionCount = selectionCount;
        checkpoint.selectionFingerprint = SyntheticCheckpoint::fingerprint(selectionCount);
        checkpoint.startedAt = now();
        checkpoint.stage = RecoveryStage::processing;
        return write(std::move(checkpoint));
    });
}

SyntheticCheckpoint SyntheticRecoveryJournal::resume() {
    return withLock([&] {
        std::optional<SyntheticCheckpoint> stored = read();
        if (!stored || !stored->isUnfinished() || stored->resumeCount >= SyntheticCheckpoint::kMaximumResumes) {
            refuse(ScanRecoveryError::unavailable, "nothing to resume");
        }
        SyntheticCheckpoint checkpoint = std::move(*stored);
        checkpoint.attemptID = newUuid();
        checkpoint.resumeCount += 1;
        // Pause overwrote the earlier stage, so it is derived from the cursor: 2000 of 2000 gives
        // finalizing, 1975 of 2000 gives processing. A full run put back to processing would be
        // stuck, as advance refuses an empty batch.
        checkpoint.stage = checkpoint.cursor == checkpoint.selectionCount ? RecoveryStage::finalizing
                                                                          : RecoveryStage::processing;
        return write(std::move(checkpoint));
    });
}

// The answer holds only until the lock is released, so advance, pause and finalize check the lease
// again themselves.
void SyntheticRecoveryJournal::checkLease(const RecoveryLease& lease) {
    withLock([&] { leaseChecked(lease); });
}

SyntheticCheckpoint SyntheticRecoveryJournal::advance(const RecoveryLease& lease, std::int64_t from, std::int64_t to) {
    return withLock([&] {
        SyntheticCheckpoint checkpoint = leaseChecked(lease);
        // Comparing with the stored cursor stops a batch from being recorded twice: after 0 to 25
        // the cursor is 25, and a second call from 0 is refused.
        if (checkpoint.stage != RecoveryStage::processing || from != checkpoint.cursor) {
            refuse(ScanRecoveryError::staleAttempt, "batch start");
        }
        // A batch is always exactly the next 25 slots, or what is left of the selection.
        const std::int64_t end = std::min(checkpoint.selectionCount, from + SyntheticCheckpoint::kBatchSize);
        // A selection of 60 takes 0 to 25, 25 to 50 and 50 to 60. The second test catches an empty
        // batch, where the cursor is already at the end.
        if (to != end || to <= from) refuse(ScanRecoveryError::staleAttempt, "batch end");
        checkpoint.cursor = to;
        // Computed from the whole cursor, not added up per batch, so remainders are not lost: with
        // an interval of 10, 50 slots give 5, while two batches of 25 would add up to 4.
        checkpoint.skippedCount = to / SyntheticCheckpoint::kUnavailableEvery;
        if (to == checkpoint.selectionCount) checkpoint.stage = RecoveryStage::finalizing;
        return write(std::move(checkpoint));
    });
}

void SyntheticRecoveryJournal::pause(const RecoveryLease& lease) {
    withLock([&] {
        SyntheticCheckpoint checkpoint = leaseChecked(lease);
        // The new id is not handed out, so no caller gets a usable lease from pause; the run
        // continues through resume.
        checkpoint.attemptID = newUuid();
        checkpoint.stage = RecoveryStage::paused;
        write(std::move(checkpoint));
    });
}

void SyntheticRecoveryJournal::finalize(const RecoveryLease& lease, const std::function<void()>& publication) {
    withLock([&] {
        SyntheticCheckpoint checkpoint = leaseChecked(lease);
        if (checkpoint.stage != RecoveryStage::finalizing || checkpoint.cursor != checkpoint.selectionCount) {
            refuse(ScanRecoveryError::staleAttempt, "not finalizing");
        }
        // Runs before the completion is recorded, so an interruption in between leaves the run
        // finalizing and a later finalize publishes again. The publication must therefore tolerate
        // being repeated.
        publication();
        checkpoint.stage = RecoveryStage::complete;
        try {
            write(std::move(checkpoint));
        } catch (...) {
            rethrowProgrammingError();
            // The result is out; the same lease may finalize again to record the completion.
            refuse(ScanRecoveryError::publicationIncomplete, "completion not recorded");
        }
    });
}

}  // namespace lumasift
