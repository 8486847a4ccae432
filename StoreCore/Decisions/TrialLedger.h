#pragma once
// The decision ledger: the user's local decisions per result group, the history of their changes, the
// receipt of the bound saved review and the named review sessions, in one document sealed with a SHA-256
// of its canonical text. A TrialLedger is a plain value; the decision store loads it, a caller changes it
// under the store's lock and the store writes it back whole. Nothing here touches a file.
//
// Errors: Failure<DecisionPolicyError> (invalidState for a damaged, foreign or inconsistent ledger, a
// history that does not replay and a session that breaks its rules; invalidGroup for an identity string
// that fails the token check); Failure<DecisionHistoryError> for an undo or recovery against a history
// that moved on; Failure<DecisionBindingError>(invalid) for a bound receipt that fails its own check;
// json::JsonDecodeError for a member missing or of the wrong type.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/core/CanonicalJson.h"
#include "platform/core/Failure.h"
#include "StoreCore/Decisions/DecisionBindingProof.h"
#include "StoreCore/SavedReview/DecisionBindingReceipt.h"
#include "StoreCore/Shared/DecisionHistoryKind.h"
#include "StoreCore/Shared/ReviewTypes.h"

namespace lumasift {

enum class LocalReviewDecision { keepBoth, reviewLater };
std::string_view localReviewDecisionName(LocalReviewDecision decision);
std::optional<LocalReviewDecision> localReviewDecisionFromName(std::string_view name);

enum class DecisionPolicyError { invalidState, invalidGroup, storageUnavailable };
enum class DecisionHistoryError { nothingToUndo, staleHistory };

template <>
inline const char* failureName<DecisionPolicyError>(DecisionPolicyError code) {
    switch (code) {
        case DecisionPolicyError::invalidState: return "invalidState";
        case DecisionPolicyError::invalidGroup: return "invalidGroup";
        case DecisionPolicyError::storageUnavailable: return "storageUnavailable";
    }
    return "failure";
}

template <>
inline const char* failureName<DecisionHistoryError>(DecisionHistoryError code) {
    switch (code) {
        case DecisionHistoryError::nothingToUndo: return "nothingToUndo";
        case DecisionHistoryError::staleHistory: return "staleHistory";
    }
    return "failure";
}

struct StoredDecisionChange {
    std::string id;          // UUID, upper-case
    std::string groupToken;  // record key
    LedgerDate at = 0;
    LocalDecisionHistoryKind kind = LocalDecisionHistoryKind::save;
    std::optional<LocalReviewDecision> before;
    std::optional<LocalReviewDecision> after;
    std::optional<std::string> undoOf;
    std::optional<std::string> sessionID;
    std::optional<std::string> recoveredFrom;
    bool operator==(const StoredDecisionChange&) const = default;
};

// One row of a group's history as the screens show it.
struct LocalDecisionHistoryEntry {
    std::string id;
    LedgerDate at = 0;
    LocalDecisionHistoryKind kind = LocalDecisionHistoryKind::save;
    std::optional<LocalReviewDecision> before;
    std::optional<LocalReviewDecision> after;
    std::optional<std::string> recoveredFrom;
    bool operator==(const LocalDecisionHistoryEntry&) const = default;
};

struct DecisionRecord {
    std::optional<LocalReviewDecision> decision;  // none once an undo returned the group to undecided
    bool operator==(const DecisionRecord&) const = default;
};

struct ReviewSessionTotals {
    std::int64_t savedChoices = 0;      // saves, recoveries included
    std::int64_t recoveredChoices = 0;  // saves that carry recoveredFrom
    std::int64_t undoCount = 0;
    std::int64_t distinctGroups = 0;
    bool operator==(const ReviewSessionTotals&) const = default;

    static ReviewSessionTotals counting(const std::vector<const StoredDecisionChange*>& changes);
    static ReviewSessionTotals counting(const std::vector<StoredDecisionChange>& changes);
};

struct ReviewSessionRecord {
    std::string id;  // UUID, upper-case
    std::string title;
    LedgerDate startedAt = 0;
    std::optional<LedgerDate> endedAt;
    std::optional<ReviewSessionTotals> totals;  // frozen once compaction removed some of its changes
    bool operator==(const ReviewSessionRecord&) const = default;
};

struct ReviewSessionSummary {
    ReviewSessionRecord session;
    std::int64_t savedChoices = 0;
    std::int64_t recoveredChoices = 0;
    std::int64_t undoCount = 0;
    std::int64_t distinctGroups = 0;
    // Filled in by the review model from the member-selection history; 0 from the ledger.
    std::int64_t memberSelectionSaves = 0;
    std::int64_t memberSelectionRecoveries = 0;
    std::int64_t memberSelectionUndo = 0;
    bool operator==(const ReviewSessionSummary&) const = default;
};

// Each group's unreversed saves, oldest first; a group whose saves were all undone maps to an empty stack.
using DecisionUndoStacks = std::unordered_map<std::string, std::vector<StoredDecisionChange>>;

struct TrialLedger {
    std::int64_t schemaVersion = 2;
    ReviewScope scope = ReviewScope::synthetic;
    std::string ledgerID;  // UUID, upper-case; never changes
    std::string salt;      // 64 lower-case hex digits; the key of record keys and receipt proofs
    std::map<std::string, DecisionRecord, std::less<>> records;
    std::optional<DecisionBindingReceipt> activeBinding;
    std::optional<std::vector<StoredDecisionChange>> history;
    std::optional<std::vector<ReviewSessionRecord>> reviewSessions;
    std::optional<bool> historyCompacted;
    bool operator==(const TrialLedger&) const = default;

    // The document's checks, in order; see the error list above.
    void validate(ReviewScope storeScope) const;
    void validateReviewSessions() const;

    // Lower-case hex HMAC-SHA256 of the identity string's UTF-8 bytes, keyed by the salt's 32 bytes.
    // invalidGroup for an identity that fails the token check; invalidState for an unusable salt.
    std::string recordKey(std::string_view identity) const;
    // The same keyed digest over the bytes that writer feeds (a receipt's proof payload).
    std::string proof(const ProofPayloadWriter& writer) const;

    // Derives the version from the content (as deriveVersion, in place), validates, and returns the file
    // bytes (ledgerFileText).
    std::string encodedWithIntegrity(ReviewScope storeScope);
    // Sets schemaVersion (and an empty history for versions 4 and 5) as the content requires.
    void deriveVersion();

    // History (see the store for the locking). `now` is the wall-clock time of the change.
    void recordChange(LocalReviewDecision decision, const std::string& groupToken, LedgerDate now);
    DecisionUndoStacks undoStacks() const;
    // The id of the group's newest save that no undo reversed (the top of its undo stack in a ledger that
    // validates), found from that group's changes without replaying the whole history.
    std::optional<std::string> undoableChangeID(const std::string& groupToken) const;
    std::optional<LocalReviewDecision> undoLastChange(const std::string& groupToken, const std::string& expectedID,
                                                      LedgerDate now);
    // True when the decision changed (a save carrying recoveredFrom was appended).
    bool recoverDecision(const std::string& groupToken, const std::string& expectedLatestID, const std::string& sourceID,
                         LedgerDate now);
    bool compactHistory(std::int64_t maximumChanges, std::int64_t keepPerGroup);
    // All changes of one group, newest first.
    std::vector<LocalDecisionHistoryEntry> historyEntries(const std::string& groupToken) const;

    // Sessions.
    std::optional<std::string> openSessionID() const;
    LedgerDate sessionEventDate(const std::optional<std::string>& sessionID, LedgerDate now) const;
};

// The title without white space and line breaks at either end; invalid UTF-8 comes back unchanged, for
// the session checks to refuse.
std::string trimmedSessionTitle(const std::string& text);

// The document's JSON (without "integrity"), optional members left out.
json::Json toJson(const TrialLedger& ledger);
// Decodes a parsed document (its key sets already checked); "integrity" is ignored.
TrialLedger trialLedgerFromJson(const json::Json& document);

// Checks a parsed file: key sets of every level, the integrity digest, then decodes and validates it.
TrialLedger decodeLedgerFile(const json::Json& document, ReviewScope storeScope);

// The file's bytes: the canonical text of toJson(ledger) with "integrity", the SHA-256 of that text, added.
// Neither derives the version nor validates; std::invalid_argument for text that is not UTF-8.
std::string ledgerFileText(const TrialLedger& ledger);
// Reads a file spelled exactly as ledgerFileText writes it, its digest checked (invalidState when it
// differs), not validated; nothing when the text is spelled any other way or holds a value the decoder
// would refuse, for decodeLedgerFile to judge.
std::optional<TrialLedger> readCanonicalLedgerFile(std::string_view text);
// Decodes and validates a ledger file's text: read directly when canonical, else parsed and checked by
// decodeLedgerFile, with the same result either way.
TrialLedger decodeLedgerText(std::string_view text, ReviewScope storeScope);

}  // namespace lumasift
