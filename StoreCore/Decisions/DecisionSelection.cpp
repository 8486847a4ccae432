// The decision policy service's work on the album queue: the check of queued groups before an album
// operation is built or run, and the persisted member selection of a "Review later" group with its
// history, undo and restoration. The decision store's locks and the album queue's are never held together
// here: every decision step (record key, open session, decision lookup) releases the decision store's locks
// before the queue's are taken, so each queue section checks the expected ids and sources again before it
// writes anything.
#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "platform/core/Identifiers.h"
#include "StoreCore/Album/AlbumQueueState.h"
#include "StoreCore/Album/AlbumQueueStore.h"
#include "StoreCore/Decisions/DecisionPolicyService.h"
#include "StoreCore/Shared/Album.h"
#include "StoreCore/Shared/StoreFileCause.h"

namespace lumasift {

namespace {

// Scopes whose groups get their identity from a catalog: verifyQueuedGroups refuses them without a
// binding catalog, while other scopes go on to the ledger checks alone.
bool nativeScope(ReviewScope scope) { return scope == ReviewScope::boundedPhotos || scope == ReviewScope::photosLibrary; }

// Must leave by throwing: callers follow iterators and optionals straight after a guard that ends
// here or in staleHistory.
[[noreturn]] void staleQueue(const char* why) { fail(AlbumWorkflowError::staleQueue, why); }
[[noreturn]] void staleHistory(const char* why) { fail(DecisionHistoryError::staleHistory, why); }

// The album queue must be the decision store's and the catalog's; a group without members has no selection.
void requireQueueBinding(const DecisionPolicyService& service, const AlbumQueueStore& queue,
                         const std::shared_ptr<NativeReviewCatalog>& catalog, const PreviewGroup* requireMembers) {
    // The null test comes first because the last comparison follows the catalog pointer. A null
    // requireMembers skips the member test: selectionHistory has no report group to pass, and
    // selectionUndoTarget answers a group without members itself, with no target.
    if (!catalog || queue.scope() != service.store().scope() || queue.libraryContext() != catalog->libraryContext() ||
        (requireMembers && requireMembers->members.empty())) {
        fail(DecisionBindingError::unbound, "album queue of another scope or library");
    }
}

// Every member of the group as the catalog knows it now, with the current tokens; the flags are not used.
std::vector<AlbumQueueMember> currentQueueMembers(NativeReviewCatalog& catalog, const PreviewGroup& group) {
    // Refused before front(), which is undefined on an empty vector.
    if (group.members.empty()) fail(DecisionBindingError::unbound, "group without members");
    const PreviewMember& first = group.members.front();
    // The first member's key merely fills the selection argument. Callers set the flags anew
    // through withSelection or go by fingerprints and native identifiers, so it does not matter
    // which member is named.
    return catalog.selectedHandles(group, {first.assetID + "|" + first.resourceID});
}

// Joins the current tokens, so "a1" and "r1" give "a1|r1". Callers of the service get these keys,
// while stored selections list native identifiers; withSelection and selectedKeys together
// translate from one to the other.
std::string memberKey(const AlbumQueueMember& member) { return member.assetToken + "|" + member.resourceToken; }

std::set<std::string> selectedKeys(const std::vector<AlbumQueueMember>& members) {
    std::set<std::string> keys;
    for (const AlbumQueueMember& member : members) {
        if (member.sendToAlbum) keys.insert(memberKey(member));
    }
    return keys;
}

// The current members with exactly those whose native identifier is listed marked for the album.
std::vector<AlbumQueueMember> withSelection(std::vector<AlbumQueueMember> members,
                                            const std::vector<std::string>& nativeIDs) {
    // An identifier that matches no member is dropped without an error: {N1, N9} over members N1
    // and N2 marks N1 alone. Callers therefore have to compare fingerprints, or the resulting
    // selection, to notice a member that has gone.
    const std::unordered_set<std::string> chosen(nativeIDs.begin(), nativeIDs.end());
    for (AlbumQueueMember& member : members) member.sendToAlbum = chosen.contains(member.source.nativeID);
    return members;
}

// The plain auto return type yields a value, never a reference into the queue's state, so callers
// can go on using the result after the read has ended.
template <typename Body>
auto readQueue(AlbumQueueStore& queue, Body&& body) {
    return queue.read([&](const AlbumQueueState& state, const Bytes&) { return body(state); });
}

}  // namespace

// Works in three passes: copy what is needed from the session, ask the catalog for identities with
// no lock held, then compare everything with the ledger under the store's lock. Without a catalog
// the middle pass has no groups and the last one checks just the saved decisions.
void DecisionPolicyService::verifyQueuedGroups(const std::vector<AlbumQueuedGroup>& groups, ReviewScope scope) {
    if (store_->scope() != scope) fail(DecisionBindingError::scopeMismatch);
    // The session as it is now; the library is asked below without the service's lock.
    std::shared_ptr<NativeReviewCatalog> catalog;
    std::shared_ptr<const DecisionBindingReceipt> receipt;
    std::vector<PreviewGroup> boundGroups;
    {
        std::lock_guard lock(sessionMutex_);
        catalog = nativeBindingCatalog_;
        receipt = sessionReceipt_;
        if (nativeScope(scope) && !catalog) fail(DecisionBindingError::unbound);
        if (catalog) {
            // Also what lets the ledger pass below follow receipt whenever there is a catalog.
            if (!receipt || sessionReadOnly_) fail(DecisionBindingError::unbound);
            const std::vector<std::string>& tokens = receipt->groupTokens;
            for (const AlbumQueuedGroup& group : groups) {
                if (std::find(tokens.begin(), tokens.end(), group.groupToken) == tokens.end()) {
                    fail(DecisionBindingError::unbound);
                }
                auto bound = nativeBindingGroups_.find(group.groupToken);
                if (bound == nativeBindingGroups_.end()) fail(DecisionBindingError::unbound);
                // Copied, because the pointer leads into the report the session holds: a reset
                // after this lock is released may free that report while the catalog is still
                // being asked.
                boundGroups.push_back(*bound->second);
            }
        }
    }
    // The session lock went with the block above; this checks that the caller did not come in
    // holding a store lock either.
    concurrency::requireNoStoreLock("a catalog call");
    std::vector<std::string> identities;
    for (const PreviewGroup& group : boundGroups) {
        // Follows the order of groups, so identities[i] belongs to groups[i]. With no catalog
        // boundGroups is empty and the null pointer is never followed.
        identities.push_back(catalog->groupIdentity(group, scope, catalog->libraryContext()));
    }
    std::lock_guard lock(mutex_);
    store_->withLock([&] {
        std::shared_ptr<const TrialLedger> ledger = store_->loadShared();
        // The ledger gone (moved aside, say) changed no selection: putting it back mends the step, so the
        // refusal names it.
        if (!ledger) {
            failWithCause(AlbumWorkflowError::staleQueue, StoreFileCause(StoreFileProblem::missingFile, store_->fileURL()),
                          "no decision ledger");
        }
        // A ledger with no active binding also differs from the receipt and comes in here. The
        // comparison is with the receipt copied at the start, the one the identities were read
        // for.
        if (catalog && ledger->activeBinding != *receipt) {
            // Another receipt of this ledger in its place: another copy of the application bound the ledger
            // to its own review, and the refusal names the ledger's folder.
            if (ledger->ledgerID == receipt->ledgerID && ledger->activeBinding) {
                failWithCause(AlbumWorkflowError::staleQueue,
                              StoreFileCause(StoreFileProblem::changedElsewhere, store_->folder()),
                              "the ledger was bound to another review");
            }
            // Reached when the ledger has another ledgerID or no active binding at all, so the
            // refusal carries no changedElsewhere cause.
            staleQueue("binding replaced");
        }
        for (std::size_t i = 0; i < groups.size(); ++i) {
            // A missing record and a record with another decision are refused alike: an undo or a
            // new decision since queuing takes the group out of "Review later".
            auto record = ledger->records.find(groups[i].groupToken);
            if (record == ledger->records.end() || record->second.decision != LocalReviewDecision::reviewLater) {
                staleQueue("group no longer saved as Review later");
            }
            // The identity the catalog gives now must still name the queued group.
            if (!identities.empty() && ledger->recordKey(identities[i]) != groups[i].groupToken) {
                staleQueue("group identity moved");
            }
        }
    });
}

// Finds the queued entry by the group's record key, then carries its selection over to the members
// as the catalog gives them now. The keys returned are built from current tokens, not from those
// stored in the queue.
std::optional<std::set<std::string>> DecisionPolicyService::persistedAlbumSelection(
    const BoundDecisionGroup& group, const PreviewGroup& reportGroup, const std::shared_ptr<NativeReviewCatalog>& catalog,
    ReviewResultStore& results, AlbumQueueStore& queue) {
    requireQueueBinding(*this, queue, catalog, &reportGroup);
    const std::string key = reviewLaterRecordKey(group, reportGroup, catalog, queue.libraryContext(), results);
    std::optional<AlbumQueuedGroup> queued;
    for (AlbumQueuedGroup& each : queue.queuedGroups()) {
        if (each.groupToken == key) {
            queued = std::move(each);
            break;
        }
    }
    // No value means not queued; an empty set means queued with no member marked for the album.
    if (!queued) return std::nullopt;
    std::vector<AlbumQueueMember> current = currentQueueMembers(*catalog, reportGroup);
    // Has to match before the stored identifiers are applied, since withSelection would silently
    // leave out those of members that are gone.
    if (StoredSelectionChange::sourceFingerprintOf(current) !=
        StoredSelectionChange::sourceFingerprintOf(queued->members)) {
        staleQueue("the group's resources changed since its selection was saved");
    }
    // value() holds here because a queued group is passed; no selection stands for a group that is
    // not queued.
    return selectedKeys(withSelection(std::move(current), StoredSelectionChange::selectionOf(&*queued).value()));
}

std::vector<SelectionHistoryEntry> DecisionPolicyService::selectionHistory(const BoundDecisionGroup& group,
                                                                           ReviewResultStore& results,
                                                                           AlbumQueueStore& queue) {
    // Takes the session's own catalog, so the history can be read only within a native binding.
    requireQueueBinding(*this, queue, nativeBindingCatalog(), nullptr);
    // Runs the session, saved review and ledger checks before group.token is used to look up the
    // history.
    decision(group, results);  // only its failure matters: a group without a decision still shows its history
    return readQueue(queue, [&](const AlbumQueueState& state) { return state.selectionHistoryEntries(group.token); });
}

std::optional<std::string> DecisionPolicyService::selectionUndoTarget(const BoundDecisionGroup& group,
                                                                      const PreviewGroup& reportGroup,
                                                                      const std::shared_ptr<NativeReviewCatalog>& catalog,
                                                                      ReviewResultStore& results, AlbumQueueStore& queue) {
    requireQueueBinding(*this, queue, catalog, nullptr);
    const std::string key = reviewLaterRecordKey(group, reportGroup, catalog, queue.libraryContext(), results);
    std::optional<StoredSelectionChange> target =
        readQueue(queue, [&](const AlbumQueueState& state) { return state.undoableSelectionChange(key); });
    // Answered before the catalog is asked, because currentQueueMembers throws for a group without
    // members and here that simply means nothing to undo.
    if (!target || reportGroup.members.empty()) return std::nullopt;
    // The change's own fingerprint is compared, not the queued entry's, as the selection to bring
    // back was made on the resources named there.
    if (StoredSelectionChange::sourceFingerprintOf(currentQueueMembers(*catalog, reportGroup)) !=
        target->sourceFingerprint) {
        staleQueue("the group's resources changed since the change to undo");
    }
    return target->id;
}

// Checks and prepares the earlier selection outside the queue's lock, then checks it again inside
// the mutate section and appends an undo entry. The undone change stays in the history; replay
// works out from the entries what can still be undone.
std::set<std::string> DecisionPolicyService::undoSelection(const BoundDecisionGroup& group,
                                                           const PreviewGroup& reportGroup, const std::string& expectedID,
                                                           const std::shared_ptr<NativeReviewCatalog>& catalog,
                                                           ReviewResultStore& results, AlbumQueueStore& queue) {
    // Also does the binding, record key and fingerprint checks for this method, which does not
    // repeat them itself.
    std::optional<std::string> target = selectionUndoTarget(group, reportGroup, catalog, results, queue);
    if (!target || *target != expectedID) staleHistory("not the change to undo");
    // Read again because selectionUndoTarget gives just the id, and before is needed to rebuild
    // the selection. Should the history move between the two reads, the checks in the mutate
    // section refuse.
    std::optional<StoredSelectionChange> last =
        readQueue(queue, [&](const AlbumQueueState& state) { return state.undoableSelectionChange(group.token); });
    if (!last || reportGroup.members.empty()) staleHistory("nothing to undo");
    std::optional<std::vector<AlbumQueueMember>> restored;
    // With no before, the group was not queued ahead of the change; restored then stays empty and
    // the undo takes the group off the queue. The catalog is asked here so that no queue lock is
    // held during the call.
    if (last->before) restored = withSelection(currentQueueMembers(*catalog, reportGroup), *last->before);
    const std::optional<std::string> session = store_->openSession();

    const std::string& token = group.token;
    queue.mutate([&](AlbumQueueState& state, const Bytes&) {
        const SelectionUndoStacks stacks = StoredSelectionChange::replay(state);
        auto stack = stacks.find(token);
        // Replayed from the state being changed, so a change added since the reads above puts
        // another id on top and the undo is refused.
        if (stack == stacks.end() || stack->second.empty() || stack->second.back().id != expectedID) {
            staleHistory("the history moved on");
        }
        const StoredSelectionChange undone = stack->second.back();
        auto queued = std::find_if(state.groups.begin(), state.groups.end(),
                                   [&](const AlbumQueuedGroup& each) { return each.groupToken == token; });
        if (queued == state.groups.end()) staleHistory("group no longer queued");

        std::optional<AlbumQueuedGroup> next;
        if (restored) next = AlbumQueuedGroup{newUuid(), token, *restored};
        // When the group is to leave the queue there is no rebuilt entry, so the fingerprint is
        // taken from the members still queued.
        const std::vector<AlbumQueueMember>& sources = next ? next->members : queued->members;
        // Catches identifiers withSelection dropped. If before was {N1, N9} and N9 has left the
        // group, the rebuilt selection is {N1}, which differs, and nothing is changed.
        if (StoredSelectionChange::selectionOf(next ? &*next : nullptr) != undone.before ||
            StoredSelectionChange::sourceFingerprintOf(sources) != undone.sourceFingerprint) {
            staleQueue("the earlier selection cannot be rebuilt from the group's members");
        }
        // sources refers into next or queued, so it must not be used from here on: the move or the
        // erase takes its members away.
        if (next) {
            *queued = std::move(*next);
        } else {
            state.groups.erase(queued);
        }
        StoredSelectionChange change;
        change.id = newUuid();
        change.groupToken = token;
        change.sourceFingerprint = undone.sourceFingerprint;
        change.at = queue.clock();
        change.kind = LocalDecisionHistoryKind::undo;
        // Before and after are the undone change's, swapped: undoing {N1} to {N1, N2} is recorded
        // as {N1, N2} to {N1}.
        change.before = undone.after;
        change.after = undone.before;
        change.undoOf = undone.id;
        change.sessionID = session;
        if (!state.selectionHistory) state.selectionHistory.emplace();
        state.selectionHistory->push_back(std::move(change));
    });
    // An undo that took the group off the queue returns the empty set, the same as one that leaves
    // it queued with nothing marked.
    return restored ? selectedKeys(*restored) : std::set<std::string>{};
}

// Brings back the selection an earlier save left, as a new change on top of the history. sourceID
// names that save; expectedLatestID is the group's newest change as the caller saw it, and a newer
// one refuses the call.
std::set<std::string> DecisionPolicyService::recoverSelection(const BoundDecisionGroup& group,
                                                              const PreviewGroup& reportGroup, const std::string& sourceID,
                                                              const std::string& expectedLatestID,
                                                              const std::shared_ptr<NativeReviewCatalog>& catalog,
                                                              ReviewResultStore& results, AlbumQueueStore& queue) {
    requireQueueBinding(*this, queue, catalog, &reportGroup);
    const std::string key = reviewLaterRecordKey(group, reportGroup, catalog, queue.libraryContext(), results);
    const std::vector<AlbumQueueMember> current = currentQueueMembers(*catalog, reportGroup);
    const std::optional<std::string> session = store_->openSession();

    const AlbumQueuedGroup stored = queue.mutate([&](AlbumQueueState& state, const Bytes&) {
        // Pointers into the history vector; recordSelectionChange below may grow it, after which
        // they must not be followed.
        std::vector<const StoredSelectionChange*> changes;
        if (state.selectionHistory) {
            for (const StoredSelectionChange& change : *state.selectionHistory) {
                if (change.groupToken == key) changes.push_back(&change);
            }
        }
        // The latest change of this group, not of the whole queue: changes to other groups do not
        // make the caller's view stale.
        if (changes.empty() || changes.back()->id != expectedLatestID) staleHistory("the history moved on");
        auto source = std::find_if(changes.begin(), changes.end(),
                                   [&](const StoredSelectionChange* change) { return change->id == sourceID; });
        if (source == changes.end()) staleHistory("no such change");
        // A copy, since its overrideReason is still read after the new change has been added to
        // the history.
        const StoredSelectionChange restoredChange = **source;
        // Undo entries and changes that left the group unqueued have no saved selection to
        // restore.
        if (restoredChange.kind != LocalDecisionHistoryKind::save || !restoredChange.after ||
            restoredChange.sourceFingerprint != StoredSelectionChange::sourceFingerprintOf(current)) {
            staleHistory("the change cannot be restored on the group's current members");
        }
        // Has to come before withSelection, which would skip a missing member and restore a
        // smaller selection than the one asked for.
        for (const std::string& nativeID : *restoredChange.after) {
            if (std::none_of(current.begin(), current.end(),
                             [&](const AlbumQueueMember& member) { return member.source.nativeID == nativeID; })) {
                staleHistory("a restored member is no longer in the group");
            }
        }
        std::vector<AlbumQueueMember> members = withSelection(current, *restoredChange.after);

        auto queued = std::find_if(state.groups.begin(), state.groups.end(),
                                   [&](const AlbumQueuedGroup& each) { return each.groupToken == key; });
        // Already queued with exactly these members: the entry keeps its id and no history entry
        // is added.
        if (queued != state.groups.end() && queued->members == members) return *queued;
        AlbumQueuedGroup next{newUuid(), key, std::move(members)};
        // Points into state.groups, so the change has to be recorded before the erase below.
        const AlbumQueuedGroup* previous = queued != state.groups.end() ? &*queued : nullptr;
        // The last history entry is this change only when the call returns true; otherwise back()
        // could be an unrelated one, or there may be no history at all.
        if (state.recordSelectionChange(previous, next, queue.clock())) {
            StoredSelectionChange& recorded = state.selectionHistory->back();
            recorded.recoveredFrom = sourceID;
            recorded.overrideReason = restoredChange.overrideReason;
            recorded.sessionID = session;
        }
        // Removing by key before appending leaves one entry for the group, whether or not it was
        // queued. It moves to the end of the queue, while undoSelection replaces the entry in its
        // place.
        std::erase_if(state.groups, [&](const AlbumQueuedGroup& each) { return each.groupToken == key; });
        state.groups.push_back(next);
        return next;
    });
    return selectedKeys(stored.members);
}

}  // namespace lumasift
