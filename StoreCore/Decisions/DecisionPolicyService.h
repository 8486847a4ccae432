#pragma once
// The decision policy service: the one way from the review model to the decision store. It holds the
// current decision session (the receipt of the saved review bound to the ledger, whether that binding may
// change decisions, and the verified copy of the saved review), binds a freshly saved result to the ledger,
// restores a binding read-only, and runs every decision read and change under the store's lock after
// checking that the session, the saved review on disk and the ledger still belong together.
//
// Thread rules: any thread. The session fields sit under a leaf lock that is never held across a call out,
// so resetting the session never waits. Every operation on the stores holds the service's operation lock
// (a store lock: never on the main thread), then the decision store's lock, then the saved review store's.
// No lock is held across a catalog or library call (the catalog's checks may reach the library): native
// identities are read first with no lock held and only compared under the locks. A binding commits its
// session only while the session generation is the one it began under: a reset meanwhile (a new scan, a
// quit) cancels it (CancellationError) after its ledger write, and the next binding replaces that. Calls
// block while another process holds the decision store's lock.
//
// Errors: Failure<DecisionBindingError> as each operation says; the store's and ledger's
// Failure<DecisionPolicyError> and Failure<DecisionHistoryError>; the saved review's and the saved review
// store's errors (Failure<SavedReviewError>, decoding and file errors); Failure<ReviewFailure> from the
// report check. A failed operation changes nothing on disk. A receipt the ledger no longer holds because
// another receipt of the same ledger took its place (another copy of the application bound it) refuses
// with staleSnapshot carrying a changedElsewhere StoreFileCause that names the ledger's folder (staleQueue
// for the queued-group check); a saved review that no longer carries the receipt the ledger still holds
// (another copy wrote its own review there) refuses the same way, naming the saved review's folder.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/concurrency/StoreLockCheck.h"
#include "StoreCore/Catalog/NativeReviewCatalog.h"
#include "StoreCore/Decisions/DecisionBindingRecords.h"
#include "StoreCore/Decisions/TrialDecisionStore.h"
#include "StoreCore/Decisions/TrialLedger.h"
#include "StoreCore/Review/DecisionBindingError.h"
#include "StoreCore/Review/FixtureScenario.h"
#include "StoreCore/Review/GroupContentToken.h"
#include "StoreCore/Review/PreviewReport.h"
#include "StoreCore/SavedReview/ReviewResultStore.h"
#include "StoreCore/SavedReview/SavedReviewResult.h"
#include "StoreCore/Shared/ReviewTypes.h"

namespace lumasift {

class AlbumQueueStore;
struct AlbumQueuedGroup;
struct SelectionHistoryEntry;

// The result of a save or a recovery: the decision afterwards, and whether the ledger was written.
struct BoundDecisionSave {
    LocalReviewDecision decision = LocalReviewDecision::keepBoth;
    bool changed = false;
    bool operator==(const BoundDecisionSave&) const = default;
};

struct BoundDecisionUndo {
    std::optional<LocalReviewDecision> decision;
    bool operator==(const BoundDecisionUndo&) const = default;
};

// Writes the bound saved review (through the saved review store, by whatever road the caller publishes)
// with commitBinding armed as that write's last step before the new file replaces the earlier one
// (ReviewResultStore::armCommit); returns whether the file now holds the bound review. The binding
// reaches the ledger only through commitBinding, so a write that fails or stops before its rename leaves
// the earlier saved review bound.
using BoundPublication = std::function<bool(const SavedReviewResult& bound, const BeforeCommit& commitBinding)>;

// A bound saved review and the handles of its groups, in group order. The review is the one the binding
// verified and published, shared with the session's verified snapshot (and the saved review store's cache
// when it wrote it): a whole-library review is not copied for each holder.
struct BoundSavedReview {
    std::shared_ptr<const SavedReviewResult> saved;
    std::vector<BoundDecisionGroup> groups;
};

class DecisionPolicyService final {
public:
    // Touches no file; no session.
    explicit DecisionPolicyService(std::shared_ptr<TrialDecisionStore> store);

    TrialDecisionStore& store() const { return *store_; }
    const std::string& ownerID() const { return ownerID_; }
    // Copies: the session may change on another thread once the call returns.
    std::optional<std::string> sessionID() const { return sessionField(sessionID_); }
    std::optional<DecisionBindingReceipt> sessionReceipt() const;
    bool sessionReadOnly() const { return sessionField(sessionReadOnly_); }
    std::optional<VerifiedSavedSnapshot> verifiedSavedSnapshot() const {
        std::lock_guard lock(mutex_);
        return verifiedSavedSnapshot_;
    }
    std::shared_ptr<NativeReviewCatalog> nativeBindingCatalog() const { return sessionField(nativeBindingCatalog_); }
    std::map<std::string, std::string> freshNativeIdentities() const { return sessionField(freshNativeIdentities_); }
    // Moves with every reset and every installed session.
    std::uint64_t sessionGeneration() const { return sessionField(sessionGeneration_); }

    // ---- Receipts and proof ----
    // Under the store lock: record keys of the identities (in group order), a new receipt with its proof,
    // stored as the ledger's active binding; installs the fresh verified snapshot. DecisionPolicyError
    // invalidGroup for an identity that fails the token check; DecisionBindingError::invalid for a receipt
    // that fails its check. A failure before the ledger save leaves the earlier binding.
    // With a publication, the ledger save is the publication's commit instead, all inside the store lock:
    // a publication that never commits fails with DecisionBindingError::invalid and leaves the ledger as it
    // was; one that commits but does not store puts the earlier binding back before failing the same way.
    DecisionBindingReceipt issueReceipt(const std::vector<std::string>& identities, FixtureScenario scenario,
                                        const SavedReviewResult& saved, const BoundPublication& publication = {});
    // While one stands on a thread, a binding made on that thread starts no ledger: with none at the store's
    // path it fails with DecisionBindingError::invalid naming the ledger as gone. A result bound again after
    // its scan's binding was refused binds to the ledger it was scanned beside, or to none; a new empty
    // ledger in place of one moved aside would hide the decisions saved in it.
    class ExistingLedgerOnly {
    public:
        ExistingLedgerOnly();
        ~ExistingLedgerOnly();
        ExistingLedgerOnly(const ExistingLedgerOnly&) = delete;
        ExistingLedgerOnly& operator=(const ExistingLedgerOnly&) = delete;

    private:
        bool earlier_;
    };
    // The proof check over a saved review the saved review store read or wrote (so validated for its scope,
    // which must be the store's): the receipt passes its check; the
    // ledger, its active binding and the saved review's receipt all name this receipt, one token per group,
    // and the proof recomputes. Else DecisionBindingError::staleSnapshot.
    void verifyProof(const SavedReviewResult& saved, const DecisionBindingReceipt& receipt,
                     const TrialLedger& ledger) const;

    // ---- Sessions and binding ----
    // Ends the session at once; never waits for a running operation (a binding then refuses to commit).
    // Returns what the session let go (its receipt, a native binding's groups and identities, maybe the
    // last hold on its report and catalog, and the verified review and ledger kept for its checks), for a
    // caller on the main thread to free elsewhere; ignored, it goes at once.
    std::shared_ptr<const void> resetSession();
    std::vector<BoundDecisionGroup> installSession(const std::vector<std::string>& viewIDs,
                                                   const DecisionBindingReceipt& receipt, bool readOnly);
    // Binds the saved review built from report: it must equal the one rebuilt here (selection and receipt
    // aside). Identities default to the group content tokens. Ends any earlier session first.
    // With a publication the bound review is published inside the binding (issueReceipt).
    BoundSavedReview bindSavedReview(const PreviewReport& report, const SavedReviewResult& saved, FixtureScenario scenario,
                                     const std::optional<std::vector<std::string>>& identities = std::nullopt,
                                     const BoundPublication& publication = {});
    BoundSavedReview bindFixtureSavedReview(const PreviewReport& report, const SavedReviewResult& saved,
                                            FixtureScenario scenario, const BoundPublication& publication = {});
    // Binds a result of a native library scope: its groups' identities are the catalog's native group
    // identities, prepared ahead (they must be this catalog's, for this context and these groups, and the
    // catalog must still be live) or computed here. The identities are kept for the first decision reading.
    // The session keeps the report shared and refers to its groups; the first form shares a copy of it.
    BoundSavedReview bindNativeSavedReview(const PreviewReport& report, const SavedReviewResult& saved,
                                           const std::shared_ptr<NativeReviewCatalog>& catalog,
                                           std::string_view libraryContext,
                                           const std::optional<PreparedDecisionIdentities>& prepared = std::nullopt,
                                           const BoundPublication& publication = {});
    BoundSavedReview bindNativeSavedReview(std::shared_ptr<const PreviewReport> report, const SavedReviewResult& saved,
                                           const std::shared_ptr<NativeReviewCatalog>& catalog,
                                           std::string_view libraryContext,
                                           const std::optional<PreparedDecisionIdentities>& prepared = std::nullopt,
                                           const BoundPublication& publication = {});
    // The same over the caller's own review, bound in place instead of copied: it gets the receipt just
    // before its publication, and has none again when the binding fails before anything stored it. The
    // prepared identities are taken, not copied.
    BoundSavedReview bindNativeSavedReview(std::shared_ptr<const PreviewReport> report,
                                           std::shared_ptr<SavedReviewResult> saved,
                                           const std::shared_ptr<NativeReviewCatalog>& catalog,
                                           std::string_view libraryContext,
                                           std::optional<PreparedDecisionIdentities> prepared,
                                           const BoundPublication& publication);
    BoundSavedReview bindIsolatedSavedReview(const PreviewReport& report, const SavedReviewResult& saved,
                                             bool firstConfirmation, bool secondConfirmation,
                                             const std::vector<std::string>& entries);
    // At start, before the saved review is read: a publication stopped between its ledger commit and its
    // file's rename left the bound review complete in a temporary file; it becomes the saved review when
    // it carries the ledger's active binding and its proof recomputes. Returns whether it did.
    bool completeInterruptedPublication(ReviewResultStore& results);
    // A synthetic saved review restored at start, bound read-only after both copies pass the proof check.
    std::vector<BoundDecisionGroup> restoreBinding(const SavedReviewResult& restored, ReviewResultStore& results);
    // "SAVED-GROUP-<n>" to the decision of the n-th bound group, for the groups that hold one.
    std::map<std::string, LocalReviewDecision> restoredDecisions(ReviewResultStore& results,
                                                                 const SavedReviewResult& restored);
    // Whether the ledger holds a decision for any group (one an undo returned to undecided holds none);
    // false without a ledger. Throws what reading the ledger throws.
    bool holdsDecisions();
    // Inside the store lock: the cached verified saved review, refreshed through the saved review store
    // when its file changed, fully re-read and proof-checked otherwise.
    void loadVerifiedSnapshot(ReviewResultStore& results, const DecisionBindingReceipt& receipt,
                              const TrialLedger& ledger);
    // The group's record key when it belongs to this service's current session.
    std::string verifyBoundGroup(const BoundDecisionGroup& group, const ReviewResultStore& results,
                                 bool requireWritable) const;
    // Each record key must still be what the bound report group's native identity gives, as read beforehand
    // with no lock held (nativeIdentitiesOutsideLocks); a key without one is stale. Never asks the catalog.
    // Without a binding catalog: refused for the native scopes, passes for the others.
    void verifyNativeIdentities(const std::vector<std::string>& recordKeys, const TrialLedger& ledger,
                                const std::map<std::string, std::string>& identities) const;

    // ---- Decisions of bound groups ----
    std::map<std::string, LocalReviewDecision> decisions(const std::vector<BoundDecisionGroup>& groups,
                                                         ReviewResultStore& results);
    std::optional<LocalReviewDecision> decision(const BoundDecisionGroup& group, ReviewResultStore& results);
    bool canSaveDecision(const BoundDecisionGroup& group, ReviewResultStore& results);
    bool hasSavedReviewLater(const BoundDecisionGroup& group, ReviewResultStore& results);
    // The record key of a saved "Review later" group, re-derived from the group as the report shows it now:
    // through catalog (for libraryContext) in a native session, from the group content token otherwise.
    std::string reviewLaterRecordKey(const BoundDecisionGroup& group, const PreviewGroup& reportGroup,
                                     const std::shared_ptr<NativeReviewCatalog>& catalog, std::string_view libraryContext,
                                     ReviewResultStore& results);
    BoundDecisionSave saveDecision(LocalReviewDecision decision, const BoundDecisionGroup& group,
                                   ReviewResultStore& results);
    std::vector<LocalDecisionHistoryEntry> decisionHistory(const BoundDecisionGroup& group, ReviewResultStore& results);
    BoundDecisionSave recoverDecision(const BoundDecisionGroup& group, const std::string& expectedLatestID,
                                      const std::string& sourceID, ReviewResultStore& results);
    std::optional<std::string> undoableChangeID(const BoundDecisionGroup& group, ReviewResultStore& results);
    BoundDecisionUndo undoDecision(const BoundDecisionGroup& group, const std::string& expectedID,
                                   ReviewResultStore& results);

    // ---- Queued groups and member selections ----
    // These work on the album queue (DecisionSelection.cpp).

    // Whether queued groups still belong to the current writable session and are still saved "Review
    // later"; in a native session each bound report group must still give its identity through the catalog
    // and that identity the group's record key. Writes nothing. DecisionBindingError (scopeMismatch,
    // unbound), the catalog's errors, AlbumWorkflowError::staleQueue for what the ledger no longer holds.
    void verifyQueuedGroups(const std::vector<AlbumQueuedGroup>& groups, ReviewScope scope);
    // The member keys (current tokens) of the group's persisted album selection; none when not queued.
    std::optional<std::set<std::string>> persistedAlbumSelection(const BoundDecisionGroup& group,
                                                                 const PreviewGroup& reportGroup,
                                                                 const std::shared_ptr<NativeReviewCatalog>& catalog,
                                                                 ReviewResultStore& results, AlbumQueueStore& queue);
    std::vector<SelectionHistoryEntry> selectionHistory(const BoundDecisionGroup& group, ReviewResultStore& results,
                                                        AlbumQueueStore& queue);
    std::optional<std::string> selectionUndoTarget(const BoundDecisionGroup& group, const PreviewGroup& reportGroup,
                                                   const std::shared_ptr<NativeReviewCatalog>& catalog,
                                                   ReviewResultStore& results, AlbumQueueStore& queue);
    // Returns the member keys selected after the change.
    std::set<std::string> undoSelection(const BoundDecisionGroup& group, const PreviewGroup& reportGroup,
                                        const std::string& expectedID, const std::shared_ptr<NativeReviewCatalog>& catalog,
                                        ReviewResultStore& results, AlbumQueueStore& queue);
    std::set<std::string> recoverSelection(const BoundDecisionGroup& group, const PreviewGroup& reportGroup,
                                           const std::string& sourceID, const std::string& expectedLatestID,
                                           const std::shared_ptr<NativeReviewCatalog>& catalog, ReviewResultStore& results,
                                           AlbumQueueStore& queue);

    // ---- Review sessions ----
    std::vector<ReviewSessionSummary> reviewSessionSummaries() { return store_->reviewSessions(); }
    ReviewSessionRecord startReviewSession(const std::string& title) { return store_->startSession(title); }
    void endReviewSession(const std::string& id) { store_->endSession(id); }

private:
    enum class MissingLedger { bindingInvalid, policyInvalidState };
    // The session check of the single-group operations, inside the store lock: the loaded ledger and the
    // group's record key. The ledger is the store's shared one: a change goes through saveCheckedChange.
    // `identities` may hold the group's native identity, read beforehand outside the locks.
    std::pair<std::shared_ptr<const TrialLedger>, std::string> checkSession(
        const BoundDecisionGroup& group, ReviewResultStore& results, bool requireWritable, MissingLedger missing,
        const std::map<std::string, std::string>& identities = {});
    // The ledger checkSession gave, changed by change and saved when it returns true (as the store's
    // saveChange does), without a copy of the whole ledger where the store's memory of it can be changed.
    // The ledger written stays the one last verified for the session when the checked one was.
    void saveCheckedChange(std::shared_ptr<const TrialLedger> checked, const std::function<bool(TrialLedger&)>& change);
    // The native identities of groups of the native binding, keyed by their record keys, read through the
    // binding catalog in one call with no lock held; with useFresh, those computed while binding are taken
    // instead where present. Either way the binding's identities are spent. Empty outside a native binding,
    // and without the keys it does not hold (the check under the locks refuses those).
    std::map<std::string, std::string> nativeIdentitiesOutsideLocks(const std::vector<std::string>& recordKeys,
                                                                    bool useFresh);
    std::map<std::string, std::string> nativeIdentityOutsideLocks(const BoundDecisionGroup& group) {
        return nativeIdentitiesOutsideLocks({group.token}, false);
    }
    // What a native binding adds to its session.
    struct NativeSessionParts {
        std::shared_ptr<NativeReviewCatalog> catalog;
        std::shared_ptr<const PreviewReport> report;  // holds the groups below
        std::map<std::string, const PreviewGroup*> groups;
        std::map<std::string, std::string> identities;
    };
    // issueReceipt binding `bound` itself, which becomes the verified snapshot's review.
    DecisionBindingReceipt issueReceipt(const std::vector<std::string>& identities, FixtureScenario scenario,
                                        const std::shared_ptr<SavedReviewResult>& bound,
                                        const BoundPublication& publication);
    // bindSavedReview over the caller's review (bound in place), committing the native parts with the session.
    BoundSavedReview bindSavedReview(const PreviewReport& report, std::shared_ptr<SavedReviewResult> saved,
                                     FixtureScenario scenario, std::optional<std::vector<std::string>> identities,
                                     std::shared_ptr<const PreviewReport> nativeReport,
                                     const std::shared_ptr<NativeReviewCatalog>& catalog,
                                     const BoundPublication& publication);
    // The binding's checks of the report's member keys (none twice in a group, no more distinct ones than
    // resources) and of the group identities (one per group, none twice); ids gets the identities, the
    // group content tokens when none are given.
    void checkMembersAndIdentities(const PreviewReport& report, const std::vector<const PreviewGroup*>& groups,
                                   std::optional<std::vector<std::string>> identities,
                                   std::vector<std::string>& ids) const;
    // Installs the session when the generation is still `expected` (CancellationError otherwise).
    std::vector<BoundDecisionGroup> installSession(std::vector<std::string> viewIDs, DecisionBindingReceipt receipt,
                                                   bool readOnly, std::uint64_t expected, NativeSessionParts native);
    // The session's receipt, shared: it is replaced, never changed in place.
    std::shared_ptr<const DecisionBindingReceipt> currentReceipt() const { return sessionField(sessionReceipt_); }
    // loadVerifiedSnapshot for the session's receipt and the store's shared ledger. The receipts are
    // compared token by token only when the ledger is not the one last verified for this session.
    void verifySessionSnapshot(ReviewResultStore& results, const std::shared_ptr<const TrialLedger>& ledger);
    // loadVerifiedSnapshot; receiptsChecked: the ledger's active binding and the cached snapshot's receipt
    // are known to equal receipt, so they are not compared again.
    void loadVerifiedSnapshot(ReviewResultStore& results, const DecisionBindingReceipt& receipt, const TrialLedger& ledger,
                              bool receiptsChecked);
    template <typename T>
    T sessionField(const T& field) const {
        std::lock_guard lock(sessionMutex_);
        return field;
    }

    // The operation lock, recursive: an operation calls others (a native binding binds, a decision reads
    // all decisions). Guards the two caches below.
    mutable concurrency::RecursiveStoreMutex mutex_{"decision service"};
    std::optional<VerifiedSavedSnapshot> verifiedSavedSnapshot_;
    // The shared ledger last found to carry the session's receipt as its active binding while the cached
    // snapshot carried it too, with the session it was found for; forgotten whenever either receipt is
    // replaced.
    std::shared_ptr<const TrialLedger> sessionCheckedLedger_;
    std::uint64_t sessionCheckedGeneration_ = 0;

    std::shared_ptr<TrialDecisionStore> store_;
    std::string ownerID_;

    // Leaf lock of the session fields below.
    mutable std::mutex sessionMutex_;
    std::uint64_t sessionGeneration_ = 0;
    std::optional<std::string> sessionID_;
    std::shared_ptr<const DecisionBindingReceipt> sessionReceipt_;
    bool sessionReadOnly_ = true;
    // A native binding: its catalog, the report group behind each record key (in the shared report, never
    // copied: a whole-library report is hundreds of megabytes), and the identities computed while binding,
    // kept for one use.
    std::shared_ptr<NativeReviewCatalog> nativeBindingCatalog_;
    std::shared_ptr<const PreviewReport> nativeBindingReport_;
    std::map<std::string, const PreviewGroup*> nativeBindingGroups_;
    std::map<std::string, std::string> freshNativeIdentities_;
};

}  // namespace lumasift
