/*
 * Reads the decision ledger from its file, keeps the last one in memory, and writes changed
 * ledgers back. Reading goes through loadShared, which returns the remembered ledger when the file
 * still matches it and decodes the bytes otherwise. Changing goes through saveChange or save,
 * which compact, encode and write the ledger, then remember it for the next reading. Both paths
 * update remembered_ without a lock of their own, so they run inside withLock, as the session
 * operations at the end do.
 */
#include "StoreCore/Decisions/TrialDecisionStore.h"

#include <sys/stat.h>

#include <system_error>
#include <unordered_map>

#include "platform/core/Crypto.h"
#include "platform/core/Identifiers.h"
#include "StoreCore/Review/DecisionBindingError.h"
#include "StoreCore/Shared/Hex.h"
#include "StoreCore/Shared/JsonDecode.h"
#include "StoreCore/Shared/StoredFileRead.h"
#include "StoreCore/Shared/StoreFileCause.h"

namespace lumasift {

namespace fs = std::filesystem;

namespace {

// The ledger decoded from text, or the refusal that names file as damaged (kept as it is).
TrialLedger decodeStoredLedger(std::string_view text, ReviewScope scope, const fs::path& file) {
    // The typed catches rethrow with the code and detail they caught, so a caller can still tell
    // failures apart by code while the added cause names the file.
    const StoreFileCause damaged(StoreFileProblem::damagedFile, file);
    try {
        return decodeLedgerText(text, scope);
    } catch (const Failure<DecisionPolicyError>& failure) {
        failWithCause(failure.code(), damaged, failure.detail());
    } catch (const Failure<DecisionBindingError>& failure) {
        failWithCause(failure.code(), damaged, failure.detail());
    } catch (...) {
        rethrowDecodingWithCause(damaged);
        // Reached only when the call above returns; the exception then goes on unchanged.
        throw;
    }
}

}  // namespace

TrialDecisionStore::TrialDecisionStore(fs::path folder, ReviewScope scope)
    : folder_(std::move(folder)),
      scope_(scope),
      maximumBytes_(scope == ReviewScope::photosLibrary ? kLibraryMaximumBytes : kMaximumBytes) {}

HeldFileLock TrialDecisionStore::lockFile() const {
    try {
        return *lockStoreFolder(folder_, kLockFileName, kMaximumLockFileBytes, true, StoreFolderMode::asCreated);
    } catch (const StoreLockUnavailable& error) {
        failUnavailable(DecisionPolicyError::storageUnavailable, error);
    }
}

// Copies the whole ledger, so the caller may change the result without touching the remembered
// one.
std::optional<TrialLedger> TrialDecisionStore::load() const {
    std::shared_ptr<const TrialLedger> ledger = loadShared();
    if (!ledger) return std::nullopt;
    return *ledger;
}

std::shared_ptr<const TrialLedger> TrialDecisionStore::loadShared() const {
    // Forgotten until this reading succeeds: a refused file leaves nothing remembered.
    std::optional<RememberedLedger> earlier = std::exchange(remembered_, std::nullopt);
    // Taken before the file's status is read: a write that lands in between then has a change time
    // later than this moment, and cannot pass for settled.
    const struct timespec began = readingClock();
    requireCanonicalFolder(folder_);
    // One descriptor serves the checks, the status and the read, so the file that passed them is the file
    // decoded; the read is sized by the file, not by the 64 MiB cap.
    std::optional<CheckedStoredFileHandle> file = openCheckedStoredFileHandle(fileURL(), maximumBytes_);
    if (!file) return nullptr;
    const StoredFileIdentity identity = fileIdentity(file->status);
    const bool sameFile = earlier && earlier->identity == identity;
    // No kept bytes means the change time was already settled at an earlier reading, so the
    // matching identity is enough and the file is not read.
    if (sameFile && !earlier->unsettledBytes) {
        remembered_ = std::move(earlier);
        return remembered_->ledger;
    }
    Bytes bytes = readCheckedStoredFile(*file);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const bool settled = settledWhenReadingBegan(identity, began);
    std::shared_ptr<TrialLedger> ledger;
    std::optional<std::string> unsettled;
    // The identity matches but could hide a later write, so the bytes decide. If they are equal,
    // decoding is skipped; once the time has settled the kept bytes are dropped, and the next call
    // returns early above.
    if (sameFile && *earlier->unsettledBytes == text) {
        ledger = std::move(earlier->ledger);
        if (!settled) unsettled = std::move(earlier->unsettledBytes);
    } else {
        ledger = std::make_shared<TrialLedger>(decodeStoredLedger(text, scope_, fileURL()));
        if (!settled) unsettled = std::string(text);
    }
    remembered_ = RememberedLedger{identity, ledger, std::move(unsettled)};
    return ledger;
}

TrialLedger TrialDecisionStore::takeForChange(std::shared_ptr<const TrialLedger> ledger) const {
    if (remembered_ && remembered_->ledger == ledger) {
        // The caller's share is dropped before counting; with it still held the count would be at
        // least 2 and the ledger would be copied every time.
        ledger.reset();
        if (remembered_->ledger.use_count() == 1) {
            TrialLedger taken = std::move(*remembered_->ledger);
            remembered_.reset();
            return taken;
        }
        return *remembered_->ledger;
    }
    return *ledger;
}

std::shared_ptr<const TrialLedger> TrialDecisionStore::saveChange(std::shared_ptr<const TrialLedger> ledger,
                                                                  const std::function<bool(TrialLedger&)>& change,
                                                                  const BeforeCommit& hook) const {
    const bool fromMemory = remembered_ && remembered_->ledger == ledger;
    // Same reason as in takeForChange: only after this release can a count of 1 mean that the
    // store's memory is the sole holder.
    if (fromMemory) ledger.reset();
    if (!fromMemory || remembered_->ledger.use_count() != 1) {
        TrialLedger copy = fromMemory ? *remembered_->ledger : *ledger;
        // The change ran on the copy, so a false result just discards it and hands back the
        // untouched ledger.
        if (!change(copy)) return fromMemory ? remembered_->ledger : ledger;
        return save(std::move(copy), hook);
    }
    // No one else can see it: it changes in place, and stays remembered only while it is as it was read.
    const std::shared_ptr<TrialLedger> own = remembered_->ledger;
    bool changed = false;
    try {
        changed = change(*own);
    } catch (...) {
        // A change that threw may have altered part of the ledger, which would then no longer
        // match the file it is remembered for.
        remembered_.reset();
        throw;
    }
    if (!changed) return own;
    // own keeps the ledger alive after the store forgets it, so its content can still be moved
    // into save.
    remembered_.reset();
    return save(std::move(*own), hook);
}

void TrialDecisionStore::save(const TrialLedger& ledger, const BeforeCommit& hook) const {
    save(TrialLedger(ledger), hook);
}

std::shared_ptr<const TrialLedger> TrialDecisionStore::save(TrialLedger&& ledger, const BeforeCommit& hook) const {
    remembered_.reset();
    TrialLedger& copy = ledger;
    copy.compactHistory(kMaximumChanges, kKeepPerGroup);
    std::string bytes = copy.encodedWithIntegrity(scope_);
    // Each retry trims harder: first 32 changes per group and 8192 in total, then a total of 0
    // with 4 per group, then 1. A total of 0 strips unbound groups as far as compactHistory
    // allows. When a retry removes nothing it returns false, and encoding again is skipped.
    if (static_cast<std::int64_t>(bytes.size()) > maximumBytes_ && copy.compactHistory(0, 4)) {
        bytes = copy.encodedWithIntegrity(scope_);
    }
    if (static_cast<std::int64_t>(bytes.size()) > maximumBytes_ && copy.compactHistory(0, 1)) {
        bytes = copy.encodedWithIntegrity(scope_);
    }
    writeAtomically(folder_, fileURL(), maximumBytes_, hook, asBytes(bytes));
    // The ledger just written is what the next reading would decode: it is remembered with the bytes it
    // came from, which that reading compares with the file's (its change time is too recent to trust).
    struct stat status {};
    // The file is already replaced here, so failing to note its status gives null instead of an
    // error.
    if (::lstat(fileURL().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
    remembered_ = RememberedLedger{fileIdentity(status), std::make_shared<TrialLedger>(std::move(copy)), std::move(bytes)};
    return remembered_->ledger;
}

TrialLedger TrialDecisionStore::loadOrCreate() const {
    if (std::shared_ptr<const TrialLedger> existing = loadShared()) return takeForChange(std::move(existing));
    TrialLedger ledger;
    ledger.schemaVersion = 2;
    ledger.scope = scope_;
    ledger.ledgerID = newUuid();
    ledger.salt = hexLower(crypto::randomBytes(32));
    // Saved from a copy, because the ledger is also returned. A ledger without history or sessions
    // derives version 2 again, so the returned value agrees with the file. If the caller fails
    // later, this empty ledger stays on disk.
    save(ledger, nullptr);
    return ledger;
}

std::optional<std::string> TrialDecisionStore::openSession() {
    return withLock([&]() -> std::optional<std::string> {
        std::shared_ptr<const TrialLedger> ledger = loadShared();
        if (!ledger) return std::nullopt;
        return ledger->openSessionID();
    });
}

std::vector<ReviewSessionSummary> TrialDecisionStore::reviewSessions() {
    return withLock([&] {
        std::vector<ReviewSessionSummary> summaries;
        std::shared_ptr<const TrialLedger> ledger = loadShared();
        if (!ledger || !ledger->reviewSessions) return summaries;
        std::unordered_map<std::string, std::vector<const StoredDecisionChange*>> bySession;
        if (ledger->history) {
            for (const auto& change : *ledger->history) {
                if (change.sessionID) bySession[*change.sessionID].push_back(&change);
            }
        }
        const auto& sessions = *ledger->reviewSessions;
        for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
            // Frozen totals win, because compaction may have removed some of the session's
            // changes. Without them the changes are counted, and a session with none gets zeros.
            ReviewSessionTotals totals = it->totals ? *it->totals : ReviewSessionTotals::counting(bySession[it->id]);
            ReviewSessionSummary summary;
            summary.session = *it;
            summary.savedChoices = totals.savedChoices;
            summary.recoveredChoices = totals.recoveredChoices;
            summary.undoCount = totals.undoCount;
            summary.distinctGroups = totals.distinctGroups;
            summaries.push_back(std::move(summary));
        }
        return summaries;
    });
}

ReviewSessionRecord TrialDecisionStore::startSession(const std::string& title) {
    return withLock([&] {
        TrialLedger ledger = loadOrCreate();
        if (ledger.openSessionID()) fail(DecisionHistoryError::staleHistory);
        ReviewSessionRecord session;
        session.id = newUuid();
        // The title is only trimmed here; the validation inside save refuses one that is empty,
        // longer than 160 bytes or has control characters.
        session.title = trimmedSessionTitle(title);
        session.startedAt = clock();
        if (!ledger.reviewSessions) ledger.reviewSessions.emplace();
        ledger.reviewSessions->push_back(session);
        save(std::move(ledger), beforeCommit);
        return session;
    });
}

void TrialDecisionStore::endSession(const std::string& sessionID) {
    withLock([&] {
        std::shared_ptr<const TrialLedger> stored = loadShared();
        if (!stored) fail(DecisionHistoryError::staleHistory);
        auto open = stored->openSessionID();
        if (!open || *open != sessionID) fail(DecisionHistoryError::staleHistory);
        // Computed before stored is moved away. The end is not earlier than the session's last
        // change: with a change at 250 and the clock at 240, the session ends at 250.
        const LedgerDate ended = stored->sessionEventDate(open, clock());
        saveChange(
            std::move(stored),
            [&](TrialLedger& ledger) {
                for (auto& session : *ledger.reviewSessions) {
                    if (session.id == sessionID) session.endedAt = ended;
                }
                return true;
            },
            beforeCommit);
    });
}

}  // namespace lumasift
