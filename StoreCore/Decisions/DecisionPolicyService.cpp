#include "StoreCore/Decisions/DecisionPolicyService.h"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/core/CanonicalJson.h"
#include "platform/core/Identifiers.h"
#include "StoreCore/Decisions/DecisionBindingProof.h"
#include "StoreCore/Shared/Hex.h"

namespace lumasift {

namespace {

[[noreturn]] void binding(DecisionBindingError code) { fail(code); }

std::vector<const PreviewGroup*> reportGroups(const PreviewReport& report) {
    std::vector<const PreviewGroup*> groups;
    for (const auto& group : report.exactResourceGroups) groups.push_back(&group);
    if (report.similarGroups) {
        for (const auto& group : *report.similarGroups) groups.push_back(&group);
    }
    return groups;
}

bool nativeScope(ReviewScope scope) {
    return scope == ReviewScope::boundedPhotos || scope == ReviewScope::photosLibrary;
}

}  // namespace

DecisionPolicyService::DecisionPolicyService(std::shared_ptr<TrialDecisionStore> store)
    : store_(std::move(store)), ownerID_(newUuid()) {}

// ---- Receipts and proof ------------------------------------------------------------------------------

DecisionBindingReceipt DecisionPolicyService::issueReceipt(const std::vector<std::string>& identities,
                                                           FixtureScenario scenario, const SavedReviewResult& saved,
                                                           const BoundPublication& publication) {
    std::optional<std::lock_guard<std::recursive_mutex>> lock;
    std::uint64_t generation = 0;
    if (!publication) {
        lock.emplace(mutex_);
    } else {
        // The publication writes a whole review: the service's lock is not held meanwhile, so ending the
        // session never waits for it, and the verified snapshot is installed only if no end came between.
        std::lock_guard held(mutex_);
        generation = sessionGeneration_;
    }
    VerifiedSavedSnapshot snapshot;
    DecisionBindingReceipt receipt = store_->withLock([&] {
        TrialLedger ledger = store_->loadOrCreate();
        DecisionBindingReceipt issued;
        issued.formatVersion = 1;
        issued.scope = store_->scope();
        issued.snapshotID = newUuid();
        issued.ledgerID = ledger.ledgerID;
        issued.fixtureScenario = scenario;
        issued.groupTokens.reserve(identities.size());
        for (const auto& identity : identities) issued.groupTokens.push_back(ledger.recordKey(identity));
        issued.proof = std::string(64, '0');
        issued.proof = ledger.proof([&](const ByteSink& sink) { writeBindingProofPayload(saved, issued, sink); });
        issued.validate();

        snapshot.scope = store_->scope();
        snapshot.receipt = issued;
        snapshot.ledgerID = ledger.ledgerID;
        snapshot.salt = ledger.salt;
        snapshot.saved = saved;
        snapshot.saved.decisionBinding = issued;
        if (!publication) {
            ledger.activeBinding = issued;
            store_->save(ledger, nullptr);
            return issued;
        }
        // The ledger names the new review only once its file is complete, just before that file replaces
        // the earlier one; until then the earlier review keeps its binding.
        bool committed = false;
        const std::optional<DecisionBindingReceipt> earlier = ledger.activeBinding;
        const BeforeCommit commit = [&] {
            TrialLedger bound = ledger;
            bound.activeBinding = issued;
            store_->save(std::move(bound), nullptr);
            committed = true;
        };
        const bool stored = publication(snapshot.saved, commit);
        if (committed && !stored) {
            // The file was not replaced after all: the earlier review gets its binding back.
            ledger.activeBinding = earlier;
            store_->save(std::move(ledger), nullptr);
        }
        if (!committed || !stored) binding(DecisionBindingError::invalid);
        return issued;
    });
    if (!lock) lock.emplace(mutex_);
    // Ended meanwhile: the new review is saved and bound on disk, but this session is over.
    if (publication && sessionGeneration_ != generation) binding(DecisionBindingError::staleSnapshot);
    verifiedSavedSnapshot_ = std::move(snapshot);
    sessionCheckedLedger_.reset();
    return receipt;
}

void DecisionPolicyService::verifyProof(const SavedReviewResult& saved, const DecisionBindingReceipt& receipt,
                                        const TrialLedger& ledger) const {
    saved.validate(store_->scope());
    receipt.validate();
    if (ledger.scope != store_->scope() || ledger.ledgerID != receipt.ledgerID || ledger.activeBinding != receipt ||
        saved.decisionBinding != receipt || receipt.groupTokens.size() != saved.groups.size()) {
        binding(DecisionBindingError::staleSnapshot);
    }
    std::string proof = ledger.proof([&](const ByteSink& sink) { writeBindingProofPayload(saved, receipt, sink); });
    if (proof != receipt.proof) binding(DecisionBindingError::staleSnapshot);
}

// ---- Sessions and binding ----------------------------------------------------------------------------

void DecisionPolicyService::resetSession() {
    std::lock_guard lock(mutex_);
    ++sessionGeneration_;
    sessionID_.reset();
    sessionReceipt_.reset();
    sessionReadOnly_ = true;
    verifiedSavedSnapshot_.reset();
    sessionCheckedLedger_.reset();
    nativeBindingCatalog_.reset();
    nativeBindingGroups_.clear();
    freshNativeIdentities_.clear();
}

std::vector<BoundDecisionGroup> DecisionPolicyService::installSession(const std::vector<std::string>& viewIDs,
                                                                      const DecisionBindingReceipt& receipt,
                                                                      bool readOnly) {
    std::lock_guard lock(mutex_);
    sessionID_ = newUuid();
    sessionReceipt_ = receipt;
    sessionCheckedLedger_.reset();
    sessionReadOnly_ = readOnly;
    std::vector<BoundDecisionGroup> groups;
    groups.reserve(viewIDs.size());
    for (std::size_t i = 0; i < viewIDs.size(); ++i) {
        groups.push_back({viewIDs[i], ownerID_, *sessionID_, receipt.snapshotID, static_cast<std::int64_t>(i),
                          receipt.groupTokens.at(i)});
    }
    return groups;
}

BoundSavedReview DecisionPolicyService::bindSavedReview(const PreviewReport& report, const SavedReviewResult& saved,
                                                        FixtureScenario scenario,
                                                        const std::optional<std::vector<std::string>>& identities,
                                                        const BoundPublication& publication) {
    std::unique_lock lock(mutex_);
    resetSession();
    report.validate();
    saved.validate(store_->scope());
    SavedReviewResult expected =
        SavedReviewResult::fromReport(report, store_->scope(), saved.completedAt, saved.coverage, std::nullopt);
    if (!equalApartFromSelection(saved, expected, ComparedBinding::ignored)) binding(DecisionBindingError::invalid);

    const std::vector<const PreviewGroup*> groups = reportGroups(report);
    std::unordered_set<std::string> pairs;
    for (const PreviewGroup* group : groups) {
        std::unordered_set<std::string> own;
        for (const PreviewMember& member : group->members) {
            std::string key = member.assetID + "|" + member.resourceID;
            if (!own.insert(key).second) binding(DecisionBindingError::invalid);
            pairs.insert(std::move(key));
        }
    }
    if (static_cast<std::int64_t>(pairs.size()) > report.resourceCount) binding(DecisionBindingError::invalid);

    std::vector<std::string> ids;
    if (identities) {
        ids = *identities;
    } else {
        for (const PreviewGroup* group : groups) ids.push_back(groupContentToken(*group, store_->scope()));
    }
    if (ids.size() != groups.size() || std::set<std::string>(ids.begin(), ids.end()).size() != ids.size()) {
        binding(DecisionBindingError::invalid);
    }

    if (publication) lock.unlock();
    DecisionBindingReceipt receipt = issueReceipt(ids, scenario, saved, publication);
    if (publication) lock.lock();
    if (publication && (!verifiedSavedSnapshot_ || verifiedSavedSnapshot_->receipt.snapshotID != receipt.snapshotID)) {
        binding(DecisionBindingError::staleSnapshot);
    }
    BoundSavedReview bound;
    bound.saved = saved;
    bound.saved.decisionBinding = receipt;
    std::vector<std::string> viewIDs;
    for (const PreviewGroup* group : groups) viewIDs.push_back(group->sha256);
    bound.groups = installSession(viewIDs, receipt, false);
    return bound;
}

BoundSavedReview DecisionPolicyService::bindFixtureSavedReview(const PreviewReport& report,
                                                               const SavedReviewResult& saved,
                                                               FixtureScenario scenario,
                                                               const BoundPublication& publication) {
    if (store_->scope() != ReviewScope::synthetic || saved.scope != ReviewScope::synthetic) {
        binding(DecisionBindingError::scopeMismatch);
    }
    return bindSavedReview(report, saved, scenario, std::nullopt, publication);
}

BoundSavedReview DecisionPolicyService::bindNativeSavedReview(const PreviewReport& report,
                                                              const SavedReviewResult& saved,
                                                              const std::shared_ptr<NativeReviewCatalog>& catalog,
                                                              std::string_view libraryContext,
                                                              const std::optional<PreparedDecisionIdentities>& prepared,
                                                              const BoundPublication& publication) {
    std::unique_lock lock(mutex_);
    if (!nativeScope(store_->scope()) || saved.scope != store_->scope() || !catalog ||
        catalog->libraryContext() != libraryContext) {
        binding(DecisionBindingError::scopeMismatch);
    }
    const std::vector<const PreviewGroup*> groups = reportGroups(report);
    std::vector<std::string> identities;
    if (prepared) {
        bool fits = prepared->catalog == catalog && prepared->context == libraryContext &&
                    prepared->groupIDs.size() == groups.size() && prepared->values.size() == groups.size();
        for (std::size_t i = 0; fits && i < groups.size(); ++i) fits = prepared->groupIDs[i] == groups[i]->sha256;
        if (!fits) binding(DecisionBindingError::staleSnapshot);
        catalog->requireLiveContext(libraryContext);
        identities = prepared->values;
    } else {
        std::vector<PreviewGroup> copies;
        copies.reserve(groups.size());
        for (const PreviewGroup* group : groups) copies.push_back(*group);
        identities = catalog->decisionIdentities(copies, store_->scope(), libraryContext);
    }

    if (publication) lock.unlock();
    BoundSavedReview bound = bindSavedReview(report, saved, FixtureScenario::matches, identities, publication);
    if (publication) lock.lock();
    if (publication && (!sessionReceipt_ || !bound.saved.decisionBinding ||
                        sessionReceipt_->snapshotID != bound.saved.decisionBinding->snapshotID)) {
        binding(DecisionBindingError::staleSnapshot);
    }
    nativeBindingCatalog_ = catalog;
    for (std::size_t i = 0; i < bound.groups.size(); ++i) {
        nativeBindingGroups_.emplace(bound.groups[i].token, *groups[i]);
        freshNativeIdentities_.emplace(bound.groups[i].token, identities[i]);
    }
    return bound;
}

BoundSavedReview DecisionPolicyService::bindIsolatedSavedReview(const PreviewReport& report,
                                                                const SavedReviewResult& saved, bool firstConfirmation,
                                                                bool secondConfirmation,
                                                                const std::vector<std::string>& entries) {
    if (store_->scope() != ReviewScope::isolatedPhotos || saved.scope != ReviewScope::isolatedPhotos ||
        !firstConfirmation || !secondConfirmation || entries.size() != 6 || report.assetCount != 6) {
        binding(DecisionBindingError::scopeMismatch);
    }
    return bindSavedReview(report, saved, FixtureScenario::matches);
}

bool DecisionPolicyService::completeInterruptedPublication(ReviewResultStore& results) {
    std::lock_guard lock(mutex_);
    if (results.scope() != store_->scope() || pendingFileNames(results.folder()).empty()) return false;
    return store_->withLock([&] {
        std::shared_ptr<const TrialLedger> ledger = store_->loadShared();
        if (!ledger || !ledger->activeBinding) return false;
        const DecisionBindingReceipt& active = *ledger->activeBinding;
        return results.adoptInterruptedWrite([&](const SavedReviewResult& candidate) {
            if (candidate.decisionBinding != active) return false;
            try {
                verifyProof(candidate, active, *ledger);
                return true;
            } catch (...) {
                return false;
            }
        });
    });
}

std::vector<BoundDecisionGroup> DecisionPolicyService::restoreBinding(const SavedReviewResult& restored,
                                                                      ReviewResultStore& results) {
    std::lock_guard lock(mutex_);
    if (store_->scope() != ReviewScope::synthetic || restored.scope != ReviewScope::synthetic ||
        results.scope() != ReviewScope::synthetic || !restored.decisionBinding) {
        binding(DecisionBindingError::unbound);
    }
    const DecisionBindingReceipt receipt = *restored.decisionBinding;
    store_->withLock([&] {
        std::shared_ptr<const TrialLedger> ledger = store_->loadShared();
        if (!ledger) binding(DecisionBindingError::invalid);
        std::optional<SavedReviewResult> stored = results.load();
        if (!stored) binding(DecisionBindingError::invalid);
        verifyProof(*stored, receipt, *ledger);
        verifyProof(restored, receipt, *ledger);
    });
    PreviewReport historical = restored.historicalReport();
    std::vector<std::string> viewIDs;
    for (const PreviewGroup* group : reportGroups(historical)) viewIDs.push_back(group->sha256);
    return installSession(viewIDs, receipt, true);
}

std::map<std::string, LocalReviewDecision> DecisionPolicyService::restoredDecisions(ReviewResultStore& results,
                                                                                   const SavedReviewResult& restored) {
    std::lock_guard lock(mutex_);
    return store_->withLock([&] {
        std::shared_ptr<const TrialLedger> ledger = store_->loadShared();
        if (results.scope() != store_->scope() || !ledger || !restored.decisionBinding) {
            binding(DecisionBindingError::unbound);
        }
        const DecisionBindingReceipt& receipt = *restored.decisionBinding;
        loadVerifiedSnapshot(results, receipt, *ledger);
        if (!verifiedSavedSnapshot_) binding(DecisionBindingError::invalid);
        if (!equalApartFromSelection(verifiedSavedSnapshot_->saved, restored)) {
            binding(DecisionBindingError::staleSnapshot);
        }
        std::map<std::string, LocalReviewDecision> decided;
        for (std::size_t i = 0; i < receipt.groupTokens.size(); ++i) {
            auto record = ledger->records.find(receipt.groupTokens[i]);
            if (record == ledger->records.end() || !record->second.decision) continue;
            decided.emplace("SAVED-GROUP-" + std::to_string(i + 1), *record->second.decision);
        }
        return decided;
    });
}

void DecisionPolicyService::loadVerifiedSnapshot(ReviewResultStore& results, const DecisionBindingReceipt& receipt,
                                                 const TrialLedger& ledger) {
    loadVerifiedSnapshot(results, receipt, ledger, false);
}

void DecisionPolicyService::verifySessionSnapshot(ReviewResultStore& results,
                                                  const std::shared_ptr<const TrialLedger>& ledger) {
    std::lock_guard lock(mutex_);
    if (!sessionReceipt_) binding(DecisionBindingError::unbound);
    const bool receiptsChecked = ledger == std::exchange(sessionCheckedLedger_, nullptr);
    loadVerifiedSnapshot(results, *sessionReceipt_, *ledger, receiptsChecked);
    sessionCheckedLedger_ = ledger;
}

void DecisionPolicyService::loadVerifiedSnapshot(ReviewResultStore& results, const DecisionBindingReceipt& receipt,
                                                 const TrialLedger& ledger, bool receiptsChecked) {
    std::lock_guard lock(mutex_);
    // A binding holds one token per group, so comparing receipts is a walk over the whole result.
    if (results.scope() != store_->scope() || ledger.scope != store_->scope() || ledger.ledgerID != receipt.ledgerID ||
        (!receiptsChecked && ledger.activeBinding != receipt)) {
        binding(DecisionBindingError::staleSnapshot);
    }
    const std::filesystem::path file = results.resultFileURL();
    const auto& cached = verifiedSavedSnapshot_;
    if (cached && (!cached->file || *cached->file == file) && cached->scope == store_->scope() &&
        (receiptsChecked || cached->receipt == receipt) && cached->ledgerID == ledger.ledgerID &&
        cached->salt == ledger.salt) {
        if (std::optional<std::string> digest = results.currentFileDigest()) {
            if (cached->fingerprint == digest) return;
            std::optional<SavedReviewResult> written = results.lastWrittenResult(*digest);
            if (written && equalApartFromSelection(*written, cached->saved)) {
                // Refreshed in place: nothing above can fail any more.
                verifiedSavedSnapshot_->file = file;
                verifiedSavedSnapshot_->fingerprint = *digest;
                verifiedSavedSnapshot_->saved = std::move(*written);
                return;
            }
        }
    }
    // The full check: nothing cached survives a failure.
    verifiedSavedSnapshot_.reset();
    sessionCheckedLedger_.reset();
    std::optional<ReviewResultStore::Pair> loaded = results.loadVerified();
    if (!loaded) binding(DecisionBindingError::invalid);
    verifyProof(loaded->first, receipt, ledger);
    VerifiedSavedSnapshot snapshot;
    snapshot.file = file;
    snapshot.scope = store_->scope();
    snapshot.receipt = receipt;
    snapshot.ledgerID = ledger.ledgerID;
    snapshot.salt = ledger.salt;
    snapshot.fingerprint = loaded->second;
    snapshot.saved = std::move(loaded->first);
    verifiedSavedSnapshot_ = std::move(snapshot);
}

std::string DecisionPolicyService::verifyBoundGroup(const BoundDecisionGroup& group, const ReviewResultStore& results,
                                                    bool requireWritable) const {
    std::lock_guard lock(mutex_);
    if (results.scope() != store_->scope() || group.ownerID != ownerID_ || !sessionID_ ||
        *sessionID_ != group.sessionID || !sessionReceipt_ || sessionReceipt_->snapshotID != group.snapshotID ||
        group.index < 0 || group.index >= static_cast<std::int64_t>(sessionReceipt_->groupTokens.size()) ||
        sessionReceipt_->groupTokens[static_cast<std::size_t>(group.index)] != group.token) {
        binding(DecisionBindingError::unbound);
    }
    if (requireWritable && sessionReadOnly_) binding(DecisionBindingError::restoredNeedsValidation);
    return group.token;
}

void DecisionPolicyService::verifyNativeIdentities(const std::vector<std::string>& recordKeys,
                                                   const TrialLedger& ledger,
                                                   const std::map<std::string, std::string>& identities) const {
    std::lock_guard lock(mutex_);
    if (!nativeBindingCatalog_) {
        if (nativeScope(store_->scope())) binding(DecisionBindingError::unbound);
        return;
    }
    std::vector<PreviewGroup> missingGroups;
    for (const std::string& key : recordKeys) {
        auto group = nativeBindingGroups_.find(key);
        if (group == nativeBindingGroups_.end()) binding(DecisionBindingError::staleSnapshot);
        if (!identities.contains(key)) missingGroups.push_back(group->second);
    }
    // One catalog call for all missing identities: it checks the live session and every member's revision
    // in bulk, and refuses a catalog that was closed.
    std::vector<std::string> computed;
    if (!missingGroups.empty()) {
        computed = nativeBindingCatalog_->decisionIdentities(missingGroups, store_->scope(),
                                                             nativeBindingCatalog_->libraryContext());
        if (computed.size() != missingGroups.size()) binding(DecisionBindingError::staleSnapshot);
    }
    std::size_t next = 0;
    for (const std::string& key : recordKeys) {
        auto given = identities.find(key);
        const std::string& identity = given != identities.end() ? given->second : computed[next++];
        if (ledger.recordKey(identity) != key) binding(DecisionBindingError::staleSnapshot);
    }
}

// ---- Decisions of bound groups -----------------------------------------------------------------------

std::pair<std::shared_ptr<const TrialLedger>, std::string> DecisionPolicyService::checkSession(
    const BoundDecisionGroup& group, ReviewResultStore& results, bool requireWritable, MissingLedger missing,
    const std::map<std::string, std::string>& identities) {
    std::shared_ptr<const TrialLedger> ledger = store_->loadShared();
    if (!ledger) {
        if (missing == MissingLedger::bindingInvalid) binding(DecisionBindingError::invalid);
        fail(DecisionPolicyError::invalidState, "no ledger");
    }
    freshNativeIdentities_.clear();
    std::string key = verifyBoundGroup(group, results, requireWritable);
    verifySessionSnapshot(results, ledger);
    verifyNativeIdentities({key}, *ledger, identities);
    return {std::move(ledger), std::move(key)};
}

std::map<std::string, std::string> DecisionPolicyService::nativeIdentityOutsideLocks(const BoundDecisionGroup& group) {
    std::shared_ptr<NativeReviewCatalog> catalog;
    std::vector<PreviewGroup> reportGroup;
    {
        std::lock_guard lock(mutex_);
        auto found = nativeBindingGroups_.find(group.token);
        if (!nativeBindingCatalog_ || found == nativeBindingGroups_.end()) return {};
        catalog = nativeBindingCatalog_;
        reportGroup.push_back(found->second);
    }
    std::vector<std::string> identity =
        catalog->decisionIdentities(reportGroup, store_->scope(), catalog->libraryContext());
    if (identity.size() != 1) binding(DecisionBindingError::staleSnapshot);
    return {{group.token, std::move(identity.front())}};
}

std::map<std::string, LocalReviewDecision> DecisionPolicyService::decisions(
    const std::vector<BoundDecisionGroup>& groups, ReviewResultStore& results) {
    std::lock_guard lock(mutex_);
    const std::map<std::string, std::string> fresh = std::exchange(freshNativeIdentities_, {});
    return store_->withLock([&] {
        std::set<std::string> views, tokens;
        for (const auto& group : groups) {
            if (!views.insert(group.viewID).second || !tokens.insert(group.token).second) {
                binding(DecisionBindingError::invalid);
            }
        }
        std::shared_ptr<const TrialLedger> ledger = store_->loadShared();
        if (!ledger || !sessionReceipt_) binding(DecisionBindingError::invalid);
        verifySessionSnapshot(results, ledger);
        std::vector<std::string> keys;
        for (const auto& group : groups) keys.push_back(verifyBoundGroup(group, results, false));
        verifyNativeIdentities(keys, *ledger, fresh);
        std::map<std::string, LocalReviewDecision> decided;
        for (const auto& group : groups) {
            auto record = ledger->records.find(group.token);
            if (record != ledger->records.end() && record->second.decision) {
                decided.emplace(group.viewID, *record->second.decision);
            }
        }
        return decided;
    });
}

std::optional<LocalReviewDecision> DecisionPolicyService::decision(const BoundDecisionGroup& group,
                                                                   ReviewResultStore& results) {
    auto decided = decisions({group}, results);
    if (auto found = decided.find(group.viewID); found != decided.end()) return found->second;
    return std::nullopt;
}

bool DecisionPolicyService::canSaveDecision(const BoundDecisionGroup& group, ReviewResultStore& results) {
    std::lock_guard lock(mutex_);
    return store_->withLock([&] {
        checkSession(group, results, true, MissingLedger::bindingInvalid);
        return true;
    });
}

bool DecisionPolicyService::hasSavedReviewLater(const BoundDecisionGroup& group, ReviewResultStore& results) {
    std::lock_guard lock(mutex_);
    return store_->withLock([&] {
        auto [ledger, key] = checkSession(group, results, true, MissingLedger::bindingInvalid);
        auto record = ledger->records.find(key);
        return record != ledger->records.end() && record->second.decision == LocalReviewDecision::reviewLater;
    });
}

std::string DecisionPolicyService::reviewLaterRecordKey(const BoundDecisionGroup& group,
                                                        const PreviewGroup& reportGroup,
                                                        const std::shared_ptr<NativeReviewCatalog>& catalog,
                                                        std::string_view libraryContext, ReviewResultStore& results) {
    // The library is asked before any lock is taken: the album queue changes run this on a worker.
    const std::map<std::string, std::string> bound = nativeIdentityOutsideLocks(group);
    std::optional<std::string> current;
    if (catalog && nativeBindingCatalog()) current = catalog->groupIdentity(reportGroup, store_->scope(), libraryContext);
    std::lock_guard lock(mutex_);
    return store_->withLock([&] {
        auto [ledger, key] = checkSession(group, results, true, MissingLedger::bindingInvalid, bound);
        auto record = ledger->records.find(key);
        if (reportGroup.sha256 != group.viewID || record == ledger->records.end() ||
            record->second.decision != LocalReviewDecision::reviewLater) {
            binding(DecisionBindingError::unbound);
        }
        std::string identity;
        if (nativeBindingCatalog_) {
            // No identity read above: the session became native meanwhile.
            if (!current) binding(DecisionBindingError::unbound);
            identity = *current;
        } else {
            identity = groupContentToken(reportGroup, store_->scope());
        }
        if (ledger->recordKey(identity) != key) binding(DecisionBindingError::invalid);
        return key;
    });
}

BoundDecisionSave DecisionPolicyService::saveDecision(LocalReviewDecision decision, const BoundDecisionGroup& group,
                                                      ReviewResultStore& results) {
    const std::map<std::string, std::string> identity = nativeIdentityOutsideLocks(group);
    std::lock_guard lock(mutex_);
    return store_->withLock([&] {
        auto [stored, key] = checkSession(group, results, true, MissingLedger::bindingInvalid, identity);
        auto record = stored->records.find(key);
        if (record != stored->records.end() && record->second.decision == decision) {
            return BoundDecisionSave{decision, false};
        }
        TrialLedger ledger = *stored;
        ledger.recordChange(decision, key, store_->clock());
        store_->save(std::move(ledger), store_->beforeCommit);
        return BoundDecisionSave{decision, true};
    });
}

std::vector<LocalDecisionHistoryEntry> DecisionPolicyService::decisionHistory(const BoundDecisionGroup& group,
                                                                              ReviewResultStore& results) {
    std::lock_guard lock(mutex_);
    return store_->withLock([&] {
        auto [ledger, key] = checkSession(group, results, false, MissingLedger::policyInvalidState);
        return ledger->historyEntries(key);
    });
}

BoundDecisionSave DecisionPolicyService::recoverDecision(const BoundDecisionGroup& group,
                                                         const std::string& expectedLatestID,
                                                         const std::string& sourceID, ReviewResultStore& results) {
    const std::map<std::string, std::string> identity = nativeIdentityOutsideLocks(group);
    std::lock_guard lock(mutex_);
    return store_->withLock([&] {
        auto [stored, key] = checkSession(group, results, true, MissingLedger::policyInvalidState, identity);
        TrialLedger ledger = *stored;
        const bool changed = ledger.recoverDecision(key, expectedLatestID, sourceID, store_->clock());
        const BoundDecisionSave result{*ledger.records.at(key).decision, changed};
        if (changed) store_->save(std::move(ledger), store_->beforeCommit);
        return result;
    });
}

std::optional<std::string> DecisionPolicyService::undoableChangeID(const BoundDecisionGroup& group,
                                                                   ReviewResultStore& results) {
    std::lock_guard lock(mutex_);
    return store_->withLock([&]() -> std::optional<std::string> {
        auto [ledger, key] = checkSession(group, results, true, MissingLedger::policyInvalidState);
        DecisionUndoStacks stacks = ledger->undoStacks();
        auto stack = stacks.find(key);
        if (stack == stacks.end() || stack->second.empty()) return std::nullopt;
        return stack->second.back().id;
    });
}

BoundDecisionUndo DecisionPolicyService::undoDecision(const BoundDecisionGroup& group, const std::string& expectedID,
                                                      ReviewResultStore& results) {
    const std::map<std::string, std::string> identity = nativeIdentityOutsideLocks(group);
    std::lock_guard lock(mutex_);
    return store_->withLock([&] {
        auto [stored, key] = checkSession(group, results, true, MissingLedger::policyInvalidState, identity);
        TrialLedger ledger = *stored;
        BoundDecisionUndo result{ledger.undoLastChange(key, expectedID, store_->clock())};
        store_->save(std::move(ledger), store_->beforeCommit);
        return result;
    });
}

}  // namespace lumasift
