#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/storecore_decisions/LedgerFixture.h"
#include "tests/support/FailureOf.h"

using namespace lumasift;
using namespace lumasift::testing;

namespace {

LocalReviewDecision other(LocalReviewDecision d) { return d == kKeep ? kLater : kKeep; }

// Appends `count` alternating saves of one group, one second apart from `start`.
void alternate(TrialLedger& ledger, const std::string& group, int count, double start) {
    for (int i = 0; i < count; ++i) {
        auto current = ledger.records.count(group) ? ledger.records[group].decision : std::nullopt;
        ledger.recordChange(current ? other(*current) : kKeep, group, start + i);
    }
}

std::vector<std::string> idsOf(const TrialLedger& ledger) {
    std::vector<std::string> ids;
    for (const auto& change : *ledger.history) ids.push_back(change.id);
    return ids;
}

std::vector<std::string> slice(const std::vector<std::string>& ids, std::size_t from, std::size_t to) {
    return {ids.begin() + static_cast<std::ptrdiff_t>(from), ids.begin() + static_cast<std::ptrdiff_t>(to)};
}

}  // namespace

TEST(DecisionHistory, SavingTheSameDecisionAgainAppendsNothing) {
    TrialLedger ledger = emptyLedger();
    ledger.recordChange(kLater, kA, 10);
    ASSERT_EQ(ledger.history->size(), 1u);
    const StoredDecisionChange& first = ledger.history->front();
    EXPECT_EQ(first.kind, kSave);
    EXPECT_EQ(first.before, std::nullopt);
    EXPECT_EQ(first.after, kLater);
    EXPECT_EQ(first.at, 10);
    EXPECT_EQ(first.sessionID, std::nullopt);
    EXPECT_TRUE(isUpperUuid(first.id));

    ledger.recordChange(kLater, kA, 11);
    EXPECT_EQ(ledger.history->size(), 1u);
    ledger.recordChange(kKeep, kA, 12);
    ASSERT_EQ(ledger.history->size(), 2u);
    EXPECT_EQ(ledger.history->back().before, kLater);
    EXPECT_EQ(ledger.records[kA].decision, kKeep);
}

TEST(DecisionHistory, UndoWalksBackThroughTheSavesToNoDecision) {
    TrialLedger ledger = emptyLedger();
    ledger.recordChange(kKeep, kA, 1);
    ledger.recordChange(kLater, kA, 2);
    const std::string keepID = ledger.history->at(0).id, laterID = ledger.history->at(1).id;
    EXPECT_EQ(ledger.undoStacks()[kA].back().id, laterID);

    EXPECT_EQ(ledger.undoLastChange(kA, laterID, 3), kKeep);
    EXPECT_EQ(ledger.records[kA].decision, kKeep);
    ASSERT_EQ(ledger.undoStacks()[kA].back().id, keepID);
    EXPECT_EQ(ledger.undoLastChange(kA, keepID, 4), std::nullopt);

    ASSERT_TRUE(ledger.records.contains(kA));
    EXPECT_EQ(ledger.records[kA].decision, std::nullopt);
    const StoredDecisionChange& undo = ledger.history->back();
    EXPECT_EQ(undo.kind, kUndo);
    EXPECT_EQ(undo.before, kKeep);
    EXPECT_EQ(undo.after, std::nullopt);
    EXPECT_EQ(undo.undoOf, keepID);
    EXPECT_TRUE(ledger.undoStacks()[kA].empty());
    EXPECT_EQ(failureOf<DecisionHistoryError>([&] { ledger.undoLastChange(kA, keepID, 5); }),
              DecisionHistoryError::nothingToUndo);
    EXPECT_EQ(failureOf<DecisionHistoryError>([&] { ledger.undoLastChange(kB, keepID, 5); }),
              DecisionHistoryError::nothingToUndo);
    EXPECT_NO_THROW(ledger.validate(ReviewScope::synthetic));  // the undecided record is in the history
}

TEST(DecisionHistory, AGroupsUndoableChangeIsItsNewestUnreversedSaveWhateverOtherGroupsDid) {
    // A and B interleaved: A keep (a1), B keep (b1), A later (a2), B later (b2), undo a2, undo b2,
    // A later (a3), undo b1. By hand: A's stack is a1 a3, B's is empty, C has no changes.
    TrialLedger ledger = emptyLedger();
    const std::string kC = groupKey('c');
    ledger.recordChange(kKeep, kA, 1);
    ledger.recordChange(kKeep, kB, 2);
    ledger.recordChange(kLater, kA, 3);
    ledger.recordChange(kLater, kB, 4);
    const std::string a1 = ledger.history->at(0).id, b1 = ledger.history->at(1).id, a2 = ledger.history->at(2).id,
                      b2 = ledger.history->at(3).id;
    ledger.undoLastChange(kA, a2, 5);
    ledger.undoLastChange(kB, b2, 6);
    ledger.recordChange(kLater, kA, 7);
    const std::string a3 = ledger.history->back().id;
    ledger.undoLastChange(kB, b1, 8);
    ASSERT_NO_THROW(ledger.validate(ReviewScope::synthetic));

    EXPECT_EQ(ledger.undoableChangeID(kA), a3);
    EXPECT_EQ(ledger.undoableChangeID(kB), std::nullopt);
    EXPECT_EQ(ledger.undoableChangeID(kC), std::nullopt);
    EXPECT_EQ(ledger.undoLastChange(kA, a3, 9), kKeep);
    EXPECT_EQ(ledger.undoableChangeID(kA), a1);
    EXPECT_EQ(failureOf<DecisionHistoryError>([&] { ledger.undoLastChange(kB, b1, 10); }),
              DecisionHistoryError::nothingToUndo);

    // An undo that names a save other than its group's newest does not add up.
    (*ledger.history)[4].undoOf = a1;
    EXPECT_EQ(failureOf<DecisionPolicyError>([&] { ledger.undoableChangeID(kA); }), DecisionPolicyError::invalidState);
}

TEST(DecisionHistory, UndoOfAnOlderSaveThanTheNewestIsStaleAndChangesNothing) {
    TrialLedger ledger = emptyLedger();
    ledger.recordChange(kKeep, kA, 1);
    ledger.recordChange(kLater, kA, 2);
    const TrialLedger before = ledger;
    EXPECT_EQ(failureOf<DecisionHistoryError>([&] { ledger.undoLastChange(kA, ledger.history->front().id, 3); }),
              DecisionHistoryError::staleHistory);
    EXPECT_EQ(ledger, before);
}

TEST(DecisionHistory, RecoveryRestoresAnUndoneSaveOnceAndRefusesAStaleView) {
    TrialLedger ledger = emptyLedger();
    ledger.recordChange(kKeep, kA, 1);
    ledger.recordChange(kLater, kA, 2);
    const std::string keepID = ledger.history->at(0).id, laterID = ledger.history->at(1).id;
    ledger.undoLastChange(kA, laterID, 3);
    const std::string undoID = ledger.history->back().id;

    const TrialLedger unchanged = ledger;
    for (const auto& [latest, source] : std::vector<std::pair<std::string, std::string>>{
             {laterID, laterID},  // the latest change is the undo, not this save
             {undoID, undoID},    // an undo is no source
             {undoID, "00000000-0000-4000-8000-000000000009"}}) {
        EXPECT_EQ(failureOf<DecisionHistoryError>([&] { ledger.recoverDecision(kA, latest, source, 4); }),
                  DecisionHistoryError::staleHistory);
        EXPECT_EQ(ledger, unchanged);
    }
    EXPECT_EQ(failureOf<DecisionHistoryError>([&] { ledger.recoverDecision(kB, undoID, laterID, 4); }),
              DecisionHistoryError::staleHistory);

    EXPECT_TRUE(ledger.recoverDecision(kA, undoID, laterID, 4));
    EXPECT_EQ(ledger.records[kA].decision, kLater);
    const StoredDecisionChange recovered = ledger.history->back();
    EXPECT_EQ(recovered.kind, kSave);
    EXPECT_EQ(recovered.before, kKeep);
    EXPECT_EQ(recovered.after, kLater);
    EXPECT_EQ(recovered.recoveredFrom, laterID);
    ledger.deriveVersion();  // a recovery link needs version 4
    EXPECT_EQ(ledger.schemaVersion, 4);
    EXPECT_NO_THROW(ledger.validate(ReviewScope::synthetic));

    // Already holding the source's decision: nothing appended.
    const std::size_t size = ledger.history->size();
    EXPECT_FALSE(ledger.recoverDecision(kA, recovered.id, laterID, 5));
    EXPECT_EQ(ledger.history->size(), size);
    EXPECT_TRUE(ledger.recoverDecision(kA, recovered.id, keepID, 5));
    EXPECT_EQ(ledger.records[kA].decision, kKeep);
}

TEST(DecisionHistory, HistoriesThatDoNotAddUpAreRefused) {
    // A: save keepBoth, save reviewLater, undo of that save; record keepBoth.
    auto base = [] {
        TrialLedger ledger = emptyLedger();
        ledger.recordChange(kKeep, kA, 1);
        ledger.recordChange(kLater, kA, 2);
        ledger.undoLastChange(kA, ledger.history->at(1).id, 3);
        return ledger;
    };
    ASSERT_NO_THROW(base().undoStacks());
    using Change = std::vector<StoredDecisionChange>&;
    struct Case {
        const char* name;
        std::function<void(TrialLedger&, Change)> damage;
    };
    const std::vector<Case> cases = {
        {"upper-case group key",
         [](TrialLedger& l, Change c) {
             for (auto& x : c) x.groupToken = std::string(63, 'a') + "A";
             l.records[std::string(63, 'a') + "A"] = l.records[kA];
         }},
        {"time before 1970", [](TrialLedger&, Change c) { c[0].at = -978307200.5; }},
        {"time not a number", [](TrialLedger&, Change c) { c[0].at = std::nan(""); }},
        {"repeated id", [](TrialLedger&, Change c) { c[1].id = c[0].id; }},
        {"before chain broken", [](TrialLedger&, Change c) { c[1].before = std::nullopt; }},
        {"save repeating the decision",
         [](TrialLedger&, Change c) {
             c[1].after = kKeep;
             c[2].before = kKeep;
             c[2].after = kKeep;
         }},
        {"save without a decision", [](TrialLedger&, Change c) { c[0].after = std::nullopt; }},
        {"save naming an undo target", [](TrialLedger&, Change c) { c[1].undoOf = c[0].id; }},
        {"undo of an older save", [](TrialLedger&, Change c) { c[2].undoOf = c[0].id; }},
        {"undo without a target", [](TrialLedger&, Change c) { c[2].undoOf = std::nullopt; }},
        {"undo landing elsewhere",
         [](TrialLedger& l, Change c) {
             c[2].after = std::nullopt;
             l.records[kA].decision = std::nullopt;
         }},
        {"recovery from a later change", [](TrialLedger&, Change c) { c[1].recoveredFrom = c[2].id; }},
        {"recovery from an undo",
         [](TrialLedger& l, Change c) {
             StoredDecisionChange again = c[1];
             again.id = "00000000-0000-4000-8000-0000000000AA";
             again.before = kKeep;
             again.recoveredFrom = c[2].id;
             c.push_back(again);
             l.records[kA].decision = kLater;
         }},
        {"recovery of another decision",
         [](TrialLedger& l, Change c) {
             StoredDecisionChange again = c[1];
             again.id = "00000000-0000-4000-8000-0000000000AA";
             again.before = kKeep;
             again.recoveredFrom = c[0].id;  // c[0] set keepBoth, this sets reviewLater
             c.push_back(again);
             l.records[kA].decision = kLater;
         }},
        {"recovery of another group",
         [](TrialLedger& l, Change c) {
             StoredDecisionChange other = c[0];
             other.id = "00000000-0000-4000-8000-0000000000AA";
             other.groupToken = kB;
             other.recoveredFrom = c[0].id;
             c.push_back(other);
             l.records[kB].decision = kKeep;
         }},
        {"record differs from the end", [](TrialLedger& l, Change) { l.records[kA].decision = kLater; }},
        {"record missing", [](TrialLedger& l, Change) { l.records.erase(kA); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrialLedger ledger = base();
        c.damage(ledger, *ledger.history);
        EXPECT_EQ(failureOf<DecisionPolicyError>([&] { ledger.undoStacks(); }), DecisionPolicyError::invalidState);
        EXPECT_EQ(failureOf<DecisionPolicyError>([&] { ledger.validate(ReviewScope::synthetic); }),
                  DecisionPolicyError::invalidState);
    }
}

TEST(DecisionHistory, CompactedHistoryMayBeginWithADecision) {
    TrialLedger ledger = emptyLedger();
    ledger.schemaVersion = 5;
    ledger.historyCompacted = true;
    StoredDecisionChange change;
    change.id = "00000000-0000-4000-8000-000000000001";
    change.groupToken = kA;
    change.at = 5;
    change.before = kKeep;
    change.after = kLater;
    ledger.history = {change};
    ledger.records[kA].decision = kLater;
    ledger.records[kB] = DecisionRecord{};  // lost its changes to compaction
    EXPECT_NO_THROW(ledger.validate(ReviewScope::synthetic));
    EXPECT_EQ(ledger.undoStacks()[kA].size(), 1u);
    ledger.records[kA].decision = kKeep;
    EXPECT_EQ(failureOf<DecisionPolicyError>([&] { ledger.validate(ReviewScope::synthetic); }),
              DecisionPolicyError::invalidState);
}

// ---- Compaction ----------------------------------------------------------------------------------------

TEST(DecisionHistoryCompaction, FortySavesKeepTheNewestThirtyTwoOnEveryWrite) {
    TrialLedger ledger = emptyLedger();
    alternate(ledger, kA, 40, 1);
    const std::vector<std::string> ids = idsOf(ledger);

    TrialLedger compacted = ledger;
    EXPECT_TRUE(compacted.compactHistory(8192, 32));
    EXPECT_EQ(idsOf(compacted), slice(ids, 8, 40));
    EXPECT_EQ(compacted.historyCompacted, true);
    EXPECT_EQ(compacted.schemaVersion, 5);
    EXPECT_EQ(compacted.records, ledger.records);
    EXPECT_NO_THROW(compacted.validate(ReviewScope::synthetic));  // begins with a before decision

    // A pass with nothing to remove leaves the ledger exactly as it was, its marks included.
    TrialLedger again = compacted;
    EXPECT_FALSE(again.compactHistory(8192, 32));
    EXPECT_EQ(again, compacted);
    TrialLedger fresh = emptyLedger();
    alternate(fresh, kA, 3, 1);
    const TrialLedger freshBefore = fresh;
    EXPECT_FALSE(fresh.compactHistory(8192, 32));
    EXPECT_EQ(fresh, freshBefore);

    // keepPerGroup 0 works as 1.
    TrialLedger zero = ledger, one = ledger;
    zero.compactHistory(8192, 0);
    one.compactHistory(8192, 1);
    EXPECT_EQ(idsOf(zero), slice(ids, 39, 40));
    EXPECT_EQ(zero, one);
}

TEST(DecisionHistoryCompaction, OverallAllowanceRemovesTheOldestChangesFirst) {
    TrialLedger ledger = emptyLedger();
    for (int i = 0; i < 5; ++i) {
        ledger.recordChange(i % 2 ? kLater : kKeep, kA, 2 * i);
        ledger.recordChange(i % 2 ? kLater : kKeep, kB, 2 * i + 1);
    }
    const std::vector<std::string> ids = idsOf(ledger);  // A0 B0 A1 B1 ...
    EXPECT_TRUE(ledger.compactHistory(6, 32));
    EXPECT_EQ(idsOf(ledger), slice(ids, 4, 10));
}

TEST(DecisionHistoryCompaction, OpenSessionChangesAndWhatTheyReferToSurviveTheHardestPass) {
    // Four changes before the session (0-3), then six in the open session (4-9), of which the
    // recovery (8) refers back to change 2.
    TrialLedger ledger = emptyLedger();
    ledger.schemaVersion = 4;
    alternate(ledger, kA, 4, 10);  // keep later keep later
    ledger.reviewSessions = {{kSession, "Evening", 100, std::nullopt, std::nullopt}};
    ledger.recordChange(kKeep, kA, 101);
    ledger.recordChange(kLater, kA, 102);
    ledger.recordChange(kKeep, kA, 103);
    ledger.recordChange(kLater, kA, 104);
    ASSERT_TRUE(ledger.recoverDecision(kA, ledger.history->back().id, ledger.history->at(2).id, 105));
    ledger.recordChange(kLater, kA, 106);
    ASSERT_EQ(ledger.history->size(), 10u);
    ASSERT_EQ(ledger.history->at(8).recoveredFrom, ledger.history->at(2).id);
    ASSERT_NO_THROW(ledger.validate(ReviewScope::synthetic));
    const std::vector<std::string> ids = idsOf(ledger);

    TrialLedger open = ledger;
    EXPECT_TRUE(open.compactHistory(0, 1));
    EXPECT_EQ(idsOf(open), slice(ids, 2, 10));
    EXPECT_EQ(open.reviewSessions->front().totals, std::nullopt);
    EXPECT_NO_THROW(open.validate(ReviewScope::synthetic));

    // The same group once the session has ended loses every change; its record and the session's counts stay.
    TrialLedger closed = ledger;
    closed.reviewSessions->front().endedAt = 200;
    EXPECT_TRUE(closed.compactHistory(0, 1));
    EXPECT_TRUE(closed.history->empty());
    EXPECT_EQ(closed.records, ledger.records);
    EXPECT_EQ(closed.reviewSessions->front().totals, (ReviewSessionTotals{6, 1, 0, 1}));
    EXPECT_NO_THROW(closed.validate(ReviewScope::synthetic));
}

// A history that begins with the open session's changes: those stay, and the other groups' changes after
// them are still cut, oldest first, down to the cap.
TEST(DecisionHistoryCompaction, OverTheCapOtherGroupsAreCutPastAnOpenSessionsChangesAtTheStart) {
    TrialLedger ledger = emptyLedger();
    ledger.schemaVersion = 4;
    ledger.reviewSessions = {{kSession, "Evening", 100, std::nullopt, std::nullopt}};
    alternate(ledger, kA, 3, 101);
    // Changes of two other groups outside any session, written after the session's (as a ledger written
    // while the session was shut for a moment leaves them).
    ledger.reviewSessions->front().endedAt = 110;
    alternate(ledger, kB, 5, 111);
    alternate(ledger, groupKey('c'), 5, 121);
    ledger.reviewSessions->front().endedAt.reset();
    ASSERT_NO_THROW(ledger.validate(ReviewScope::synthetic));
    ASSERT_EQ(ledger.history->front().sessionID, std::optional<std::string>(kSession));
    const std::vector<std::string> ids = idsOf(ledger);  // A0-A2 (session), B0-B4, C0-C4

    // 13 changes, 6 allowed: all of B and the two oldest of C go.
    EXPECT_TRUE(ledger.compactHistory(6, 32));
    std::vector<std::string> expected = slice(ids, 0, 3);
    for (const std::string& id : slice(ids, 10, 13)) expected.push_back(id);
    EXPECT_EQ(idsOf(ledger), expected);
    EXPECT_NO_THROW(ledger.validate(ReviewScope::synthetic));
}

TEST(DecisionHistoryCompaction, BoundGroupsKeepTheirNewestChangesAndTheSavesTheirUndosReverse) {
    TrialLedger ledger = emptyLedger();
    alternate(ledger, kA, 5, 1);
    alternate(ledger, kB, 5, 10);
    DecisionBindingReceipt receipt;
    receipt.snapshotID = "99999999-8888-4777-8666-555555555555";
    receipt.ledgerID = kLedgerID;
    receipt.groupTokens = {kA};
    receipt.proof = std::string(64, 'c');
    ledger.activeBinding = receipt;
    const std::vector<std::string> ids = idsOf(ledger);

    TrialLedger four = ledger;
    EXPECT_TRUE(four.compactHistory(0, 4));
    EXPECT_EQ(idsOf(four), slice(ids, 1, 5));
    TrialLedger one = ledger;
    EXPECT_TRUE(one.compactHistory(0, 1));
    EXPECT_EQ(idsOf(one), slice(ids, 4, 5));
    EXPECT_NO_THROW(one.validate(ReviewScope::synthetic));

    // keep, later, keep, undo of that keep: a kept undo pulls its save back in; an unprotected one goes too.
    TrialLedger undone = emptyLedger();
    alternate(undone, kA, 3, 1);
    undone.undoLastChange(kA, undone.history->back().id, 4);
    const std::vector<std::string> undoneIDs = idsOf(undone);
    undone.activeBinding = receipt;
    TrialLedger bound = undone;
    EXPECT_TRUE(bound.compactHistory(8192, 1));
    EXPECT_EQ(idsOf(bound), slice(undoneIDs, 2, 4));
    EXPECT_NO_THROW(bound.validate(ReviewScope::synthetic));
    undone.activeBinding.reset();
    EXPECT_TRUE(undone.compactHistory(8192, 1));
    EXPECT_TRUE(undone.history->empty());
    EXPECT_NO_THROW(undone.validate(ReviewScope::synthetic));
}

TEST(DecisionHistoryCompaction, AKeptUndoKeepsItsSaveAtTheStartOfAShortGroupAndDeepInALongOne) {
    DecisionBindingReceipt receipt;
    receipt.snapshotID = "99999999-8888-4777-8666-555555555555";
    receipt.ledgerID = kLedgerID;
    receipt.groupTokens = {kA};
    receipt.proof = std::string(64, 'c');
    // A bound group ending with an undo of its newest save; one change per group is kept, and the undo
    // needs its save. Short: save, undo (the save is the group's first change). Long: 20 saves, then the
    // undo of the 20th (21 changes, more than a short search covers).
    for (const int saves : {1, 20}) {
        SCOPED_TRACE(saves);
        TrialLedger ledger = emptyLedger();
        alternate(ledger, kA, saves, 1);
        ledger.undoLastChange(kA, ledger.history->back().id, 100);
        ledger.activeBinding = receipt;
        const std::vector<std::string> ids = idsOf(ledger);
        EXPECT_EQ(saves > 1, ledger.compactHistory(0, 1));
        EXPECT_EQ(idsOf(ledger), slice(ids, ids.size() - 2, ids.size()));
        EXPECT_NO_THROW(ledger.validate(ReviewScope::synthetic));
    }
}

class DecisionHistoryStore : public DecisionStoreFixture {};

TEST_F(DecisionHistoryStore, EveryWriteCompactsAndTheLoadReplaysWhatWasWritten) {
    TrialDecisionStore store(folder_, ReviewScope::synthetic);
    TrialLedger ledger = emptyLedger();
    alternate(ledger, kA, 40, 1);
    store.withLock([&] { store.save(ledger, nullptr); });
    TrialLedger loaded = *store.withLock([&] { return store.load(); });
    EXPECT_EQ(loaded.history->size(), 32u);
    EXPECT_EQ(loaded.history->front().id, ledger.history->at(8).id);
    EXPECT_EQ(loaded.schemaVersion, 5);
    EXPECT_EQ(loaded.historyCompacted, true);

    // Undo through a reload: the stack holds the newest save.
    std::string top = loaded.undoStacks()[kA].back().id;
    EXPECT_EQ(top, ledger.history->back().id);
    loaded.undoLastChange(kA, top, 50);
    store.withLock([&] { store.save(loaded, nullptr); });
    EXPECT_EQ(store.withLock([&] { return store.load(); })->records[kA].decision, ledger.history->back().before);
}

// The per-group limit and the overall allowance are different limits: three groups of 40 saves keep 32
// each (96 changes, under the allowance of 8192), not 32 of the whole ledger.
TEST_F(DecisionHistoryStore, EverySaveKeepsTheNewestThirtyTwoChangesOfEachGroup) {
    TrialDecisionStore store(folder_, ReviewScope::synthetic);
    TrialLedger ledger = emptyLedger();
    alternate(ledger, kA, 40, 1);
    alternate(ledger, kB, 40, 100);
    alternate(ledger, groupKey('c'), 40, 200);
    const std::vector<std::string> ids = idsOf(ledger);
    store.withLock([&] { store.save(ledger, nullptr); });

    const TrialLedger loaded = *store.withLock([&] { return store.load(); });
    std::vector<std::string> expected = slice(ids, 8, 40);
    for (auto range : {slice(ids, 48, 80), slice(ids, 88, 120)})
        expected.insert(expected.end(), range.begin(), range.end());
    EXPECT_EQ(idsOf(loaded), expected);
    EXPECT_EQ(loaded.records, ledger.records);
    // Each group can still be undone through its newest change.
    for (const std::string& group : {kA, kB, groupKey('c')}) {
        EXPECT_EQ(loaded.undoStacks()[group].size(), 32u) << group;
    }
}

// Past the overall allowance of 8192 changes the oldest go first: 257 groups of 32 saves, written one group
// after the other, lose the first group's 32 and keep 8192.
TEST_F(DecisionHistoryStore, EverySaveKeepsAtMostTheNewest8192ChangesOfTheUnboundGroups) {
    TrialDecisionStore store(folder_, ReviewScope::synthetic);
    TrialLedger ledger = emptyLedger();
    char key[65];
    for (int g = 0; g < 257; ++g) {
        std::snprintf(key, sizeof key, "%064x", g + 1);
        alternate(ledger, key, 32, 100.0 * g);
    }
    const std::vector<std::string> ids = idsOf(ledger);
    store.withLock([&] { store.save(ledger, nullptr); });
    const TrialLedger loaded = *store.withLock([&] { return store.load(); });
    EXPECT_EQ(idsOf(loaded), slice(ids, 32, ids.size()));
    EXPECT_EQ(loaded.records, ledger.records);
}

// A ledger over the cap that fits once each bound group keeps four changes keeps four, not one.
TEST_F(DecisionHistoryStore, ALedgerOverTheCapThatFitsKeepingFourPerGroupKeepsFour) {
    TrialDecisionStore store(folder_, ReviewScope::synthetic);
    TrialLedger ledger = emptyLedger();
    DecisionBindingReceipt receipt;
    receipt.snapshotID = "99999999-8888-4777-8666-555555555555";
    receipt.ledgerID = kLedgerID;
    receipt.proof = std::string(64, 'c');
    char key[65];
    for (int g = 0; g < 1000; ++g) {
        std::snprintf(key, sizeof key, "b%063x", g);
        alternate(ledger, key, 5, 10 * g);
        receipt.groupTokens.push_back(key);
    }
    ledger.activeBinding = receipt;
    const std::vector<std::string> ids = idsOf(ledger);
    const auto sizeKeeping = [](TrialLedger copy, std::int64_t keep) {
        copy.compactHistory(0, keep);
        return static_cast<std::int64_t>(copy.encodedWithIntegrity(ReviewScope::synthetic).size());
    };
    // Fill until keeping four changes per group just fits; all five, 1000 changes more, do not.
    const std::int64_t cap = store.maximumBytes();
    const std::int64_t perRecord = 91;  // "<64 digits>":{"decision":"keepBoth"},
    const std::int64_t fillers = (cap - sizeKeeping(ledger, 4)) / perRecord - 100;
    for (std::int64_t n = 0; n < fillers; ++n) {
        std::snprintf(key, sizeof key, "f%063llx", static_cast<unsigned long long>(n));
        ledger.records[key].decision = kKeep;
    }
    ASSERT_GT(static_cast<std::int64_t>(TrialLedger(ledger).encodedWithIntegrity(ReviewScope::synthetic).size()), cap);

    store.withLock([&] { store.save(ledger, nullptr); });
    const TrialLedger loaded = *store.withLock([&] { return store.load(); });
    std::vector<std::string> newestFour;
    for (std::size_t g = 0; g < 1000; ++g) {
        for (std::size_t k = 1; k < 5; ++k) newestFour.push_back(ids[5 * g + k]);
    }
    EXPECT_EQ(idsOf(loaded), newestFour);
    EXPECT_EQ(loaded.records, ledger.records);
}

// A ledger whose bound groups alone keep it over the cap after the keep-four pass is still saved: the last
// pass keeps one change per bound group. 1000 bound groups (the most a receipt outside the whole library
// names) of five saves each, beside enough decided groups without history to fill the cap.
TEST_F(DecisionHistoryStore, ALedgerOverTheCapAfterKeepingFourPerGroupIsSavedWithOnePerBoundGroup) {
    TrialDecisionStore store(folder_, ReviewScope::synthetic);
    TrialLedger ledger = emptyLedger();
    DecisionBindingReceipt receipt;
    receipt.snapshotID = "99999999-8888-4777-8666-555555555555";
    receipt.ledgerID = kLedgerID;
    receipt.proof = std::string(64, 'c');
    char key[65];
    for (int g = 0; g < 1000; ++g) {
        std::snprintf(key, sizeof key, "b%063x", g);
        alternate(ledger, key, 5, 10 * g);
        receipt.groupTokens.push_back(key);
    }
    ledger.activeBinding = receipt;
    const std::vector<std::string> ids = idsOf(ledger);

    // Fill with decided groups until keeping one change per bound group just fits the cap; keeping four, 3000
    // changes more, does not.
    const auto sizeKeeping = [](TrialLedger copy, std::int64_t keep) {
        copy.compactHistory(0, keep);
        return static_cast<std::int64_t>(copy.encodedWithIntegrity(ReviewScope::synthetic).size());
    };
    const std::int64_t cap = store.maximumBytes();
    const std::int64_t perRecord = 91;  // "<64 digits>":{"decision":"keepBoth"},
    const std::int64_t fillers = (cap - sizeKeeping(ledger, 1)) / perRecord - 100;
    for (std::int64_t n = 0; n < fillers; ++n) {
        std::snprintf(key, sizeof key, "f%063llx", static_cast<unsigned long long>(n));
        ledger.records[key].decision = kKeep;
    }

    // Saved at all, with one change per group where four would be over the cap.
    store.withLock([&] { store.save(ledger, nullptr); });
    const TrialLedger loaded = *store.withLock([&] { return store.load(); });
    std::vector<std::string> newest;
    for (std::size_t g = 0; g < 1000; ++g) newest.push_back(ids[5 * g + 4]);
    EXPECT_EQ(idsOf(loaded), newest);
    EXPECT_EQ(loaded.records, ledger.records);
    EXPECT_EQ(loaded.historyCompacted, true);
    EXPECT_EQ(loaded.activeBinding, ledger.activeBinding);
}
