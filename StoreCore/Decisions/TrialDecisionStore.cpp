#include "StoreCore/Decisions/TrialDecisionStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <unordered_map>

#include "platform/core/Crypto.h"
#include "platform/core/Identifiers.h"
#include "StoreCore/Shared/Hex.h"
#include "StoreCore/Shared/StoredFileRead.h"

namespace lumasift {

namespace fs = std::filesystem;

TrialDecisionStore::TrialDecisionStore(fs::path folder, ReviewScope scope)
    : folder_(std::move(folder)),
      scope_(scope),
      maximumBytes_(scope == ReviewScope::photosLibrary ? kLibraryMaximumBytes : kMaximumBytes) {}

TrialDecisionStore::FileLock::~FileLock() {
    if (!handle_) return;
    // Unlock explicitly: the lock belongs to the open file description, which a forked child may share.
    ::flock(handle_.get(), LOCK_UN);
    handle_.reset();
}

TrialDecisionStore::FileLock TrialDecisionStore::lockFile() const {
    requireCanonicalFolder(folder_);
    makePrivateFolders(folder_);
    const fs::path path = folder_ / kLockFileName;
    requireStorableTarget(path, kMaximumLockFileBytes);
    // O_CLOEXEC: an engine process started while the lock is held must not inherit it and keep it held.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) fail(DecisionPolicyError::storageUnavailable, "open lock file");
    UniqueFd handle(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0) fail(DecisionPolicyError::storageUnavailable, "lock file status");
    if (!S_ISREG(status.st_mode) || status.st_size > kMaximumLockFileBytes) {
        fail(SavedReviewError::invalid, "lock file is not a small regular file");
    }
    int result;
    do {
        result = ::flock(fd, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result != 0) fail(DecisionPolicyError::storageUnavailable, "lock");
    return FileLock(std::move(handle));
}

std::optional<TrialLedger> TrialDecisionStore::load() const {
    requireCanonicalFolder(folder_);
    // One descriptor serves the checks and the read, so the file that passed them is the file decoded.
    OpenedStoredFile file = openStoredFileForReading(fileURL());
    if (file.error == ENOENT || file.error == ENOTDIR) return std::nullopt;
    if (file.error == ELOOP) fail(SavedReviewError::invalid, "ledger is a symbolic link");
    if (file.error != 0) throw std::system_error(file.error, std::generic_category(), "open ledger");
    struct stat status = statusOf(file.handle);
    if (!S_ISREG(status.st_mode)) fail(SavedReviewError::invalid, "ledger is not a regular file");
    if (status.st_size > maximumBytes_) fail(SavedReviewError::invalid, "ledger larger than the cap");
    // Ask for one byte beyond the size the descriptor reports (never beyond the cap): a file that grew
    // since is noticed, and the buffer is sized by the file rather than by the 64 MiB cap.
    const auto expected = static_cast<std::size_t>(status.st_size);
    Bytes bytes = readUpTo(file.handle, expected + 1);
    if (bytes.size() > static_cast<std::size_t>(maximumBytes_)) fail(SavedReviewError::invalid, "ledger larger than the cap");
    if (bytes.size() != expected) fail(SavedReviewError::invalid, "ledger changed while it was read");
    file.handle.reset();
    return decodeLedgerFile(json::parse(toString(bytes)), scope_);
}

void TrialDecisionStore::save(const TrialLedger& ledger, const BeforeCommit& hook) const {
    TrialLedger copy = ledger;
    copy.compactHistory(kMaximumChanges, kKeepPerGroup);
    std::string bytes = copy.encodedWithIntegrity(scope_);
    if (static_cast<std::int64_t>(bytes.size()) > maximumBytes_ && copy.compactHistory(0, 4)) {
        bytes = copy.encodedWithIntegrity(scope_);
    }
    if (static_cast<std::int64_t>(bytes.size()) > maximumBytes_ && copy.compactHistory(0, 1)) {
        bytes = copy.encodedWithIntegrity(scope_);
    }
    writeAtomically(folder_, fileURL(), maximumBytes_, hook, asBytes(bytes));
}

TrialLedger TrialDecisionStore::loadOrCreate() const {
    if (auto existing = load()) return *existing;
    TrialLedger ledger;
    ledger.schemaVersion = 2;
    ledger.scope = scope_;
    ledger.ledgerID = newUuid();
    ledger.salt = hexLower(crypto::randomBytes(32));
    save(ledger, nullptr);
    return ledger;
}

std::optional<std::string> TrialDecisionStore::openSession() {
    return withLock([&]() -> std::optional<std::string> {
        auto ledger = load();
        if (!ledger) return std::nullopt;
        return ledger->openSessionID();
    });
}

std::vector<ReviewSessionSummary> TrialDecisionStore::reviewSessions() {
    return withLock([&] {
        std::vector<ReviewSessionSummary> summaries;
        auto ledger = load();
        if (!ledger || !ledger->reviewSessions) return summaries;
        std::unordered_map<std::string, std::vector<const StoredDecisionChange*>> bySession;
        if (ledger->history) {
            for (const auto& change : *ledger->history) {
                if (change.sessionID) bySession[*change.sessionID].push_back(&change);
            }
        }
        const auto& sessions = *ledger->reviewSessions;
        for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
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
        session.title = trimmedSessionTitle(title);
        session.startedAt = clock();
        if (!ledger.reviewSessions) ledger.reviewSessions.emplace();
        ledger.reviewSessions->push_back(session);
        save(ledger, beforeCommit);
        return session;
    });
}

void TrialDecisionStore::endSession(const std::string& sessionID) {
    withLock([&] {
        auto ledger = load();
        if (!ledger) fail(DecisionHistoryError::staleHistory);
        auto open = ledger->openSessionID();
        if (!open || *open != sessionID) fail(DecisionHistoryError::staleHistory);
        const LedgerDate ended = ledger->sessionEventDate(open, clock());
        for (auto& session : *ledger->reviewSessions) {
            if (session.id == sessionID) session.endedAt = ended;
        }
        save(*ledger, beforeCommit);
    });
}

}  // namespace lumasift
