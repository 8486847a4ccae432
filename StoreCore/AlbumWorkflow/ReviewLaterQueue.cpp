/*
 * Queues the chosen members of a group for the album in two phases. First the record key, the
 * members, the protection advice and the open session are worked out, with the queue only asked
 * for its scope and library context. Then a single mutate call writes the result, so a failure in
 * the first phase ends the call before mutate runs.
 */
#include "StoreCore/AlbumWorkflow/ReviewLaterQueue.h"

namespace lumasift {

AlbumQueuedGroup queueReviewLaterGroup(DecisionPolicyService& service, const BoundDecisionGroup& group,
                                       const PreviewGroup& reportGroup, const std::set<std::string>& selection,
                                       const std::shared_ptr<NativeReviewCatalog>& catalog, AlbumQueueStore& queue,
                                       ReviewResultStore& results, const ReviewPreferences& preferences,
                                       std::optional<KeeperOverrideReason> overrideReason) {
    // The null test comes first because the last operand dereferences the catalog.
    if (!catalog || queue.scope() != service.store().scope() || queue.libraryContext() != catalog->libraryContext()) {
        fail(DecisionBindingError::unbound, "album queue of another scope or library");
    }
    const std::string recordKey =
        service.reviewLaterRecordKey(group, reportGroup, catalog, queue.libraryContext(), results);
    std::vector<AlbumQueueMember> members = catalog->selectedHandles(reportGroup, selection);
    const ProtectionReviewAdvice advice = catalog->protectionAdvice(reportGroup, preferences);
    if (advice.suggestedKeeper && selection.contains(*advice.suggestedKeeper)) {
        // Sending the member the review suggests keeping needs the user's reason.
        if (!overrideReason) fail(NativeReviewError::selectionRequired, "suggested keeper selected without a reason");
    } else {
        // Without a selected suggested keeper nothing is overridden, so a reason the caller passed
        // anyway is dropped and not stored with the group.
        overrideReason.reset();
    }
    const std::optional<std::string> session = service.store().openSession();
    return queue.mutate([&](AlbumQueueState& state, const Bytes&) {
        return state.upsertGroup(recordKey, std::move(members), overrideReason, session, queue.clock());
    });
}

}  // namespace lumasift
