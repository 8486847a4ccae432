#pragma once
// Saving the album selection of a group whose saved decision is "Review later": the decision policy service
// re-derives the group's record key (under the decision store's locks), the catalog turns the selected
// member keys into queue members, the protection review decides whether sending its suggested keeper needs
// a reason, and the album queue stores the group under that record key with a recorded selection change.
//
// The decision store's locks are taken and released before the album queue's, never nested. Blocks on both
// stores' file locks; call it off the main thread.
//
// Errors: Failure<DecisionBindingError>(unbound) when the queue's scope or library context is not the
// decision store's or the catalog's (before any lock); the record-key derivation's errors; the catalog's
// (Failure<NativeReviewError>, selectionRequired also when the suggested keeper is selected without a
// reason); the album queue store's errors. A failure leaves the queue file as it was.
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "StoreCore/Album/AlbumQueueStore.h"
#include "StoreCore/Catalog/NativeReviewCatalog.h"
#include "StoreCore/Decisions/DecisionPolicyService.h"

namespace lumasift {

// Returns the stored group: the queued one unchanged when its members are the same, else a new version.
AlbumQueuedGroup queueReviewLaterGroup(DecisionPolicyService& service, const BoundDecisionGroup& group,
                                       const PreviewGroup& reportGroup, const std::set<std::string>& selection,
                                       const std::shared_ptr<NativeReviewCatalog>& catalog, AlbumQueueStore& queue,
                                       ReviewResultStore& results, const ReviewPreferences& preferences,
                                       std::optional<KeeperOverrideReason> overrideReason);

}  // namespace lumasift
