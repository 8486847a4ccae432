/*
 * Tests how a saved review result is tied to a decision ledger by a keyed proof, and how decisions
 * on its groups are then saved, undone, recovered and restored. A service binds a report and a
 * result, which yields a saved review carrying a receipt and one bound group per receipt token;
 * the same receipt becomes the ledger's active binding. The saved review must then be written to
 * the result store, because later calls take that store and check its file against the receipt.
 * Refusals are checked by error type and code, and often by comparing the ledger file's bytes
 * before and after.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "StoreCore/Decisions/DecisionBindingProof.h"
#include "StoreCore/Decisions/DecisionPolicyService.h"
#include "StoreCore/SavedReview/ReviewResultStore.h"
#include "tests/storecore_decisions/LedgerFixture.h"
#include "tests/storecore_saved_review/SavedReviewFixture.h"
#include "tests/support/FailureOf.h"

using namespace lumasift;
using namespace lumasift::testing;
namespace fs = std::filesystem;

namespace {

// Holds one result store and one service over the inherited temporary folder. Binding, then saving
// the bound review, is the normal start of a test; decision calls made before both steps have no
// saved review to check against.
class DecisionPolicyServiceTest : public DecisionStoreFixture {
protected:
    void SetUp() override {
        // The base SetUp goes first because root_ and folder_, used below, belong to the base
        // fixture.
        DecisionStoreFixture::SetUp();
        results_ = std::make_unique<ReviewResultStore>(root_ / "PhotosLibrary-v1" / "Results", ReviewScope::synthetic);
        service_ = makeService();
    }
    // Each call builds a new service with its own session but over the same folder, so a second
    // service sees the same ledger. Tests use this to stand for another session, a restart or a
    // different scope.
    std::unique_ptr<DecisionPolicyService> makeService(ReviewScope scope = ReviewScope::synthetic) {
        auto store = std::make_shared<TrialDecisionStore>(folder_, scope);
        // A fixed clock keeps the time handed to the store the same in every run.
        store->clock = [] { return 700000000.0; };
        return std::make_unique<DecisionPolicyService>(store);
    }
    // Binds the small fixture result and saves the bound saved review, as the review model does.
    BoundSavedReview bindAndSave() {
        BoundSavedReview bound = service_->bindFixtureSavedReview(smallReport(), smallResult(), FixtureScenario::matches);
        // Binding alone does not put the review in the result store. Without this save, decision
        // calls would not find the review that matches the receipt.
        results_->save(*bound.saved);
        return bound;
    }
    // Loads the ledger afresh under the store's lock. The result is dereferenced without a check,
    // so call this only once a binding has created the ledger.
    TrialLedger ledger() {
        return *service_->store().withLock([&] { return service_->store().load(); });
    }

    // Passed to the service on each call, since the service is built from the decision store
    // alone. Replacing the file through this store is therefore enough to change what the next
    // call sees.
    std::unique_ptr<ReviewResultStore> results_;
    std::unique_ptr<DecisionPolicyService> service_;
};

// Computes the proof as the ledger does, streaming the payload into its keyed digest instead of
// building one string. The receipt's own proof field plays no part in the result.
std::string proofOf(const TrialLedger& ledger, const SavedReviewResult& saved, const DecisionBindingReceipt& receipt) {
    return ledger.proof([&](const ByteSink& sink) { writeBindingProofPayload(saved, receipt, sink); });
}

}  // namespace

TEST(DecisionBindingProof, StreamedKeyedDigestMatchesPublishedHmac) {
    // python3: hmac.new(key, message, hashlib.sha256).hexdigest()
    const Bytes key32 = *bytesFromHex(kSalt);
    // The message {"a":1} arrives in two chunks, so the digest must depend on the joined bytes and
    // not on where the chunks split.
    EXPECT_EQ(streamedHmacHex(key32,
                              [](const ByteSink& sink) {
                                  sink(asBytes("{\"a\""));
                                  sink(asBytes(":1}"));
                              }),
              "b4cebde30982443ec36c18fa99ad10a70e705bba779f57c37e84decb64ae50fb");
    // A writer that sends nothing still gives a valid digest, that of the empty message.
    EXPECT_EQ(streamedHmacHex(key32, [](const ByteSink&) {}),
              "d38b42096d80f45f826b44a9d5607de72496a415d3f4a1a8c88e3bb9da8dc1cb");
    // 64 bytes is exactly the SHA-256 block size, the longest key HMAC uses without hashing it
    // first. The 200 one-byte chunks also run over several blocks: 3 × 64 = 192, with 8 bytes
    // left.
    Bytes key64(64);
    for (std::size_t i = 0; i < 64; ++i) key64[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(streamedHmacHex(key64,
                              [](const ByteSink& sink) {
                                  for (int i = 0; i < 200; ++i) sink(asBytes("x"));
                              }),
              "52fd44b1fdd78b34d0f057a61b148eaed55fa024e2a0422e5182887b367f7727");
}

// A receipt sealed before the keyed digest was shared with the other stores: its proof, written by the
// earlier code for the small fixture's saved review, still verifies.
TEST_F(DecisionPolicyServiceTest, AProofWrittenEarlierStillVerifies) {
    SavedReviewResult saved = smallResult();
    DecisionBindingReceipt receipt = validReceipt(ReviewScope::synthetic, 3);
    // python3: hmac.new(bytes(range(32)), payload, sha256).hexdigest() gives the same.
    receipt.proof = "bc4d5b0215d687e49026cea2b720924ba120bee4c611d33bbbbd9f0ac914f9b6";
    // The ledger ID, the active binding and the saved review's receipt are all made to agree,
    // which leaves the stored proof as the thing under test. The proof is set before these
    // assignments because they copy the receipt.
    TrialLedger ledger = emptyLedger();
    ledger.ledgerID = receipt.ledgerID;
    ledger.activeBinding = receipt;
    saved.decisionBinding = receipt;
    EXPECT_NO_THROW(service_->verifyProof(saved, receipt, ledger));
}

TEST(DecisionBindingProof, PayloadEmbedsTheSnapshotAndTheReceiptButNotTheProofOrSelection) {
    const SavedReviewResult saved = smallResult();
    DecisionBindingReceipt receipt = validReceipt(ReviewScope::synthetic, 3);
    std::string payload;
    writeBindingProofPayload(saved, receipt, [&](ByteView chunk) { payload += toString(chunk); });
    std::string snapshot;
    saved.writeCanonical(std::nullopt, [&](ByteView chunk) { snapshot += toString(chunk); });
    // Pins the exact bytes: keys in alphabetical order, no spaces, and the snapshot embedded as an
    // object, not as a quoted string. A change in key order or spacing would invalidate proofs
    // already stored.
    EXPECT_EQ(payload, "{\"groupTokens\":[\"" + receipt.groupTokens[0] + "\",\"" + receipt.groupTokens[1] + "\",\"" +
                           receipt.groupTokens[2] +
                           "\"],\"ledgerID\":\"00000000-0000-4000-8000-0000000000AB\",\"scenario\":\"matches\","
                           "\"scope\":\"synthetic\",\"snapshot\":" +
                           snapshot + ",\"snapshotID\":\"1F0C5A2E-7B7D-4C1E-9F00-3A6B2D9E8C41\"}");

    const TrialLedger ledger = emptyLedger();
    const std::string base = proofOf(ledger, saved, receipt);
    struct Case {
        const char* name;
        std::function<void(SavedReviewResult&, DecisionBindingReceipt&)> change;
        bool changesProof;
    };
    // The flag says whether the change must alter the proof. The selected group can change after
    // sealing without breaking it. The attached receipt and its proof must also stay out, since
    // the proof is stored inside the receipt and could not cover itself. Each single-character
    // edit has to differ from the fixture's value, or its case would show no change.
    const std::vector<Case> cases = {
        {"selected group", [](SavedReviewResult& s, DecisionBindingReceipt&) { s.selectedGroup = 1; }, false},
        {"receipt attached", [&](SavedReviewResult& s, DecisionBindingReceipt& r) { s.decisionBinding = r; }, false},
        {"proof field", [](SavedReviewResult&, DecisionBindingReceipt& r) { r.proof = std::string(64, '1'); }, false},
        {"completion second", [](SavedReviewResult& s, DecisionBindingReceipt&) { s.completedAt += 1; }, true},
        {"member size", [](SavedReviewResult& s, DecisionBindingReceipt&) { s.groups[0].members[1].byteCount += 1; },
         true},
        {"coverage", [](SavedReviewResult& s, DecisionBindingReceipt&) { s.coverage.visitedCount -= 1; }, true},
        {"scenario", [](SavedReviewResult&, DecisionBindingReceipt& r) { r.fixtureScenario = FixtureScenario::noMatches; },
         true},
        {"scope", [](SavedReviewResult&, DecisionBindingReceipt& r) { r.scope = ReviewScope::boundedPhotos; }, true},
        {"snapshot id", [](SavedReviewResult&, DecisionBindingReceipt& r) { r.snapshotID[0] = '2'; }, true},
        {"ledger id", [](SavedReviewResult&, DecisionBindingReceipt& r) { r.ledgerID[0] = '1'; }, true},
        {"a token", [](SavedReviewResult&, DecisionBindingReceipt& r) { r.groupTokens[2][5] = 'e'; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh copies for each case keep one change from leaking into the next, so a difference
        // from the base has a single cause.
        SavedReviewResult s = saved;
        DecisionBindingReceipt r = receipt;
        c.change(s, r);
        EXPECT_EQ(proofOf(ledger, s, r) != base, c.changesProof);
    }
    // The same review and receipt under another salt give another proof, so a proof holds only for
    // the ledger whose salt made it.
    TrialLedger other = emptyLedger();
    other.salt = std::string(64, '7');
    EXPECT_NE(proofOf(other, saved, receipt), base);
}

TEST_F(DecisionPolicyServiceTest, BindingStoresOneReceiptInBothPlacesAndDecisionsSaveOnce) {
    BoundSavedReview bound = bindAndSave();
    TrialLedger stored = ledger();
    ASSERT_TRUE(bound.saved->decisionBinding);
    const DecisionBindingReceipt receipt = *bound.saved->decisionBinding;
    EXPECT_EQ(stored.activeBinding, receipt);
    EXPECT_EQ(service_->sessionReceipt(), receipt);
    EXPECT_FALSE(service_->sessionReadOnly());
    const PreviewReport report = smallReport();
    // Receipt tokens and bound groups share one order: the exact groups first, then the similar
    // ones. The index i below relies on it.
    std::vector<const PreviewGroup*> groups = {&report.exactResourceGroups[0], &report.exactResourceGroups[1],
                                               &(*report.similarGroups)[0]};
    ASSERT_EQ(bound.groups.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // A token is the record key the ledger derives from the group's content token and the
        // scope. It does not depend on the snapshot, which lets a decision be found again after a
        // new binding.
        EXPECT_EQ(receipt.groupTokens[i], stored.recordKey(groupContentToken(*groups[i], ReviewScope::synthetic)));
        EXPECT_EQ(bound.groups[i].viewID, groups[i]->sha256);
        EXPECT_EQ(bound.groups[i].token, receipt.groupTokens[i]);
    }
    EXPECT_NO_THROW(service_->verifyProof(*bound.saved, receipt, stored));
    EXPECT_TRUE(service_->decisions(bound.groups, *results_).empty());

    const BoundDecisionGroup& first = bound.groups[0];
    // The flag in the result tells whether anything was written. Saving Keep twice gives true and
    // then false, and the second call leaves the file byte for byte the same.
    EXPECT_EQ(service_->saveDecision(kKeep, first, *results_), (BoundDecisionSave{kKeep, true}));
    const std::string written = read(file_);
    EXPECT_EQ(service_->saveDecision(kKeep, first, *results_), (BoundDecisionSave{kKeep, false}));
    EXPECT_EQ(read(file_), written);
    EXPECT_FALSE(service_->hasSavedReviewLater(first, *results_));
    EXPECT_EQ(service_->saveDecision(kLater, first, *results_), (BoundDecisionSave{kLater, true}));
    EXPECT_TRUE(service_->hasSavedReviewLater(first, *results_));
    EXPECT_EQ(service_->reviewLaterRecordKey(first, *groups[0], nullptr, "", *results_), first.token);
    EXPECT_EQ(failureOf<DecisionBindingError>(
                  [&] { service_->reviewLaterRecordKey(bound.groups[1], *groups[1], nullptr, "", *results_); }),
              DecisionBindingError::unbound);  // not Review later

    // Groups without a decision are left out of the map, so three bound groups give one entry,
    // keyed by view ID.
    EXPECT_EQ(service_->decisions(bound.groups, *results_),
              (std::map<std::string, LocalReviewDecision>{{groups[0]->sha256, kLater}}));
    std::vector<LocalDecisionHistoryEntry> history = service_->decisionHistory(first, *results_);
    // Three saves were made but only two are in the history, because the repeated Keep added no
    // entry.
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].before, kKeep);  // newest first
    // Passing the same group twice is refused as invalid, not merged into one entry.
    EXPECT_EQ(failureOf<DecisionBindingError>([&] {
                  service_->decisions({first, first}, *results_);
              }),
              DecisionBindingError::invalid);
}

TEST_F(DecisionPolicyServiceTest, UndoAndRecoveryFollowTheCallersView) {
    BoundSavedReview bound = bindAndSave();
    const BoundDecisionGroup& group = bound.groups[1];
    EXPECT_EQ(service_->undoableChangeID(group, *results_), std::nullopt);
    service_->saveDecision(kKeep, group, *results_);
    service_->saveDecision(kLater, group, *results_);
    std::vector<LocalDecisionHistoryEntry> history = service_->decisionHistory(group, *results_);
    // History runs newest first, so index 0 is the change to Later and index 1 the earlier Keep.
    const std::string keepID = history[1].id, laterID = history[0].id;

    EXPECT_EQ(service_->undoableChangeID(group, *results_), laterID);
    const std::string before = read(file_);
    // Undo takes the ID the caller believes is newest. Keep's change is no longer the newest, so
    // the view is stale and the ledger stays untouched.
    EXPECT_EQ(failureOf<DecisionHistoryError>([&] { service_->undoDecision(group, keepID, *results_); }),
              DecisionHistoryError::staleHistory);
    EXPECT_EQ(read(file_), before);
    EXPECT_EQ(service_->undoDecision(group, laterID, *results_), (BoundDecisionUndo{kKeep}));

    // An undo adds its own entry rather than removing one. That makes the undo the newest change,
    // and the next call, which still names the Later change as newest, is refused.
    const std::string undoID = service_->decisionHistory(group, *results_).front().id;
    EXPECT_EQ(failureOf<DecisionHistoryError>([&] { service_->recoverDecision(group, laterID, laterID, *results_); }),
              DecisionHistoryError::staleHistory);
    // The first ID is the newest change the caller has seen, the second the entry to recover. Keep
    // is already in force, so nothing is written and undoID stays newest, which is why the next
    // call can pass it again.
    EXPECT_EQ(service_->recoverDecision(group, undoID, keepID, *results_), (BoundDecisionSave{kKeep, false}));
    EXPECT_EQ(service_->recoverDecision(group, undoID, laterID, *results_), (BoundDecisionSave{kLater, true}));
    EXPECT_EQ(service_->decisionHistory(group, *results_).front().recoveredFrom, laterID);
}

TEST_F(DecisionPolicyServiceTest, DecisionsMadeOnOneSavedReviewCannotLandOnAnother) {
    BoundSavedReview first = bindAndSave();
    service_->saveDecision(kKeep, first.groups[0], *results_);

    // A bound group of another service, or with a position outside the receipt, is not this session's.
    auto other = makeService();
    EXPECT_EQ(failureOf<DecisionBindingError>([&] { other->saveDecision(kLater, first.groups[0], *results_); }),
              DecisionBindingError::unbound);
    // Each entry alters one field of a genuine group. With three groups the valid positions are 0
    // to 2, so -1 and 3 test both ends, while 1 is in range but does not match the token.
    const std::vector<std::function<void(BoundDecisionGroup&)>> forged = {
        [](BoundDecisionGroup& g) { g.index = -1; },
        [](BoundDecisionGroup& g) { g.index = 3; },
        [](BoundDecisionGroup& g) { g.index = 1; },  // the token at that position is another group's
        [](BoundDecisionGroup& g) { g.ownerID = "00000000-0000-4000-8000-000000000001"; },
        [](BoundDecisionGroup& g) { g.snapshotID = "00000000-0000-4000-8000-000000000001"; },
    };
    for (const auto& forge : forged) {
        BoundDecisionGroup moved = first.groups[0];
        forge(moved);
        EXPECT_EQ(failureOf<DecisionBindingError>([&] { service_->saveDecision(kLater, moved, *results_); }),
                  DecisionBindingError::unbound);
    }

    // Binding again ends the first session: its groups are unbound and its saved review is stale.
    BoundSavedReview second = bindAndSave();
    // Read after the second binding, which itself updates the ledger, so that a difference found
    // later could only come from the refused calls.
    const std::string ledgerText = read(file_);
    EXPECT_EQ(failureOf<DecisionBindingError>([&] { service_->saveDecision(kLater, first.groups[0], *results_); }),
              DecisionBindingError::unbound);
    // The first review still carries its own receipt, but the ledger's active binding is now the
    // second one.
    EXPECT_EQ(failureOf<DecisionBindingError>(
                  [&] { service_->verifyProof(*first.saved, *first.saved->decisionBinding, ledger()); }),
              DecisionBindingError::staleSnapshot);
    EXPECT_EQ(read(file_), ledgerText);
    // The decision survives under the same record key: the same group, the same content.
    EXPECT_EQ(service_->decision(second.groups[0], *results_), kKeep);
}

TEST_F(DecisionPolicyServiceTest, ChangedSavedReviewOrLedgerRefusesTheSaveAndChangesNothing) {
    BoundSavedReview bound = bindAndSave();
    service_->saveDecision(kKeep, bound.groups[0], *results_);
    const std::string ledgerText = read(file_);

    // Another, well-sealed saved review under the same receipt: the proof no longer recomputes.
    SavedReviewResult edited = *bound.saved;
    // The completion time is part of the proof payload, so one second is enough to break the match
    // while the receipt stays the same.
    edited.completedAt -= 1;
    results_->save(edited);
    EXPECT_EQ(failureOf<DecisionBindingError>([&] { service_->saveDecision(kLater, bound.groups[0], *results_); }),
              DecisionBindingError::staleSnapshot);
    EXPECT_EQ(read(file_), ledgerText);

    // One byte of the saved file changed, to a review that would still be valid (another past year):
    // its integrity check refuses it before any proof is computed.
    results_->save(*bound.saved);
    // Shows that the earlier refusal did not end the session: with the right review back in place,
    // saving is allowed again. The next failure therefore comes from the edited byte.
    EXPECT_NO_THROW(service_->canSaveDecision(bound.groups[0], *results_));
    std::string text = read(results_->resultFileURL());
    // The searched text is 15 characters long, so adding 18 lands on the fourth character of the
    // value, the last digit of the year. A 3 becomes 2 and a 0 becomes 1, which keeps the length
    // and the date format intact.
    char& yearDigit = text[text.find("\"completedAt\":\"") + 18];
    yearDigit = yearDigit == '0' ? '1' : static_cast<char>(yearDigit - 1);
    put(results_->resultFileURL(), text);
    // The error is the result store's type, not a binding error, which shows the refusal comes
    // from reading the file.
    EXPECT_EQ(failureOf<SavedReviewError>([&] { service_->saveDecision(kLater, bound.groups[0], *results_); }),
              SavedReviewError::invalid);
    EXPECT_EQ(read(file_), ledgerText);

    // A ledger that is gone.
    results_->save(*bound.saved);
    fs::remove(file_);
    EXPECT_EQ(failureOf<DecisionBindingError>([&] { service_->saveDecision(kLater, bound.groups[0], *results_); }),
              DecisionBindingError::invalid);
    // The same missing ledger is reported differently by each call: saving gives a binding error,
    // undoing a policy error. Neither creates a new ledger file.
    EXPECT_EQ(failureOf<DecisionPolicyError>([&] { service_->undoDecision(bound.groups[0], "X", *results_); }),
              DecisionPolicyError::invalidState);
    EXPECT_FALSE(fs::exists(file_));
}

TEST_F(DecisionPolicyServiceTest, BindingRefusesAResultThatIsNotTheReportsAndKeepsTheEarlierBinding) {
    BoundSavedReview bound = bindAndSave();
    const std::string ledgerText = read(file_);
    SavedReviewResult wrong = smallResult();
    // Only the skip counts differ from what the report implies, and that is enough for the binding
    // to be refused.
    wrong.nearSkipped = CountMap{{"capture_time_unknown", 2}};
    EXPECT_EQ(failureOf<DecisionBindingError>(
                  [&] { service_->bindFixtureSavedReview(smallReport(), wrong, FixtureScenario::matches); }),
              DecisionBindingError::invalid);
    EXPECT_EQ(service_->sessionReceipt(), std::nullopt);  // the failed binding ended the session
    EXPECT_EQ(read(file_), ledgerText);

    // This service shares the ledger folder but has another scope, so the fixture binding is
    // refused before it can replace the active one.
    auto library = makeService(ReviewScope::photosLibrary);
    EXPECT_EQ(failureOf<DecisionBindingError>(
                  [&] { library->bindFixtureSavedReview(smallReport(), smallResult(), FixtureScenario::matches); }),
              DecisionBindingError::scopeMismatch);
    EXPECT_EQ(read(file_), ledgerText);
}

TEST_F(DecisionPolicyServiceTest, RestoredReviewIsReadOnlyAndItsDecisionsAreListed) {
    BoundSavedReview bound = bindAndSave();
    service_->saveDecision(kLater, bound.groups[2], *results_);

    // A new service over the same folder stands for a restart: the ledger and the saved review
    // remain, the session does not.
    auto restarted = makeService();
    std::optional<SavedReviewResult> restored = results_->load();
    ASSERT_TRUE(restored);
    // Works before any binding is restored. View IDs of a restored review are numbered by position
    // from 1, so the group at index 2 is SAVED-GROUP-3, not the hash used in a fresh binding.
    EXPECT_EQ(restarted->restoredDecisions(*results_, *restored),
              (std::map<std::string, LocalReviewDecision>{{"SAVED-GROUP-3", kLater}}));
    std::vector<BoundDecisionGroup> groups = restarted->restoreBinding(*restored, *results_);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[2].viewID, "SAVED-GROUP-3");
    EXPECT_TRUE(restarted->sessionReadOnly());
    EXPECT_EQ(restarted->decision(groups[2], *results_), kLater);
    EXPECT_EQ(restarted->decisionHistory(groups[2], *results_).size(), 1u);
    // A restored session can read decisions and history, as above, but not change them. Asking
    // which change could be undone is refused too, although it only reads.
    for (auto operation : std::vector<std::function<void()>>{[&] { restarted->undoableChangeID(groups[2], *results_); },
                                                             [&] { restarted->saveDecision(kKeep, groups[2], *results_); },
                                                             [&] { restarted->canSaveDecision(groups[2], *results_); }}) {
        EXPECT_EQ(failureOf<DecisionBindingError>(operation), DecisionBindingError::restoredNeedsValidation);
    }

    // Without its receipt, a saved review has nothing to link it to the ledger, so it cannot be
    // restored as a binding.
    SavedReviewResult unbound = *restored;
    unbound.decisionBinding.reset();
    EXPECT_EQ(failureOf<DecisionBindingError>([&] { restarted->restoreBinding(unbound, *results_); }),
              DecisionBindingError::unbound);
}
