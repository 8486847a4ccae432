#pragma once
// The album workflow: turns a saved member selection into a change of the photo library in two explicit
// steps. Preparing records a fingerprinted album operation in the album queue and touches nothing in the
// library; executing sends it through the album provider under the queue's execution lock, moving the
// stored operation through creating and adding to completed, and is also the reconcile step for an
// operation whose outcome was uncertain. Nothing is retried on its own: once a call has entered its
// writing steps, any failure leaves the operation uncertain and the call fails with completionUncertain,
// except a library that refused to make the album and committed nothing (it may not be written, its disk is
// full, its database refused the change before the commit): nothing was made, so the operation is prepared
// again and the refusal passes on.
//
// The instance keeps only what it was built with; everything else lives in the album queue. The reserve
// callback handed to createAlbum holds the store itself, since the library may run it after the call
// returned (a change that outlived its deadline), and the execution lease, so that no later send starts
// while that change may still commit.
//
// Threads: every call blocks (the queue's file locks, the provider's library calls), so callers run them on
// a worker. One execution at a time per queue (any process); preparations, lookups and hasStarted may run
// between the steps of an execution. No queue lock is held across a provider call or the queued-group
// check (which reaches the catalog, the library and the decision store): a step reads the queue, releases
// it, checks, and then re-reads and requires what it checked before it writes. Lock order: the execution
// lock, the queue's state locks; the decision store's locks are never taken under the queue's.
//
// Errors: Failure<AlbumWorkflowError> as each step says; the queue store's, the queued-group check's, the
// library binding's and the provider's failures and CancellationError pass on unchanged outside the writing
// steps.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/concurrency/Cancellation.h"
#include "StoreCore/Album/AlbumProviders.h"
#include "StoreCore/Album/AlbumQueueStore.h"
#include "StoreCore/Decisions/DecisionPolicyService.h"
#include "StoreCore/LiveSession/AlbumLibraryBinding.h"

namespace lumasift {

// The caller's reference to a prepared operation: accepted only by a workflow over the same queue folder.
struct AlbumOperationHandle {
    std::string id;           // the operation's id
    std::string storeFolder;  // the queue folder's path with "." and ".." resolved, without a trailing slash
    bool operator==(const AlbumOperationHandle&) const = default;
};

struct AlbumExecutionResult {
    std::int64_t selectedCount = 0;       // distinct native identifiers of the selected members
    bool reconciledWithoutWrite = false;  // no asset was added by this call
    bool operator==(const AlbumExecutionResult&) const = default;
};

// A new album's send left open with an identifier under which the library holds no album: the library may not
// have made it (its commit's outcome unknown, which a later open of the library may still replay), or made it
// and it was deleted since. The operation never makes it again; the user chooses another album for the
// selection. collectionUnavailable.
class AlbumNotInLibraryFailure : public Failure<AlbumWorkflowError> {
public:
    explicit AlbumNotInLibraryFailure(std::string title)
        : Failure<AlbumWorkflowError>(AlbumWorkflowError::collectionUnavailable, "album not in the library"),
          title_(std::move(title)) {}
    // The title the album was asked for under.
    const std::string& title() const noexcept { return title_; }

private:
    std::string title_;
};

// The operation of the queued group with this token that a send left open (creating, adding or uncertain)
// and that can still be reconciled (all its groups queued), as a handle for a workflow over this queue;
// nothing when there is none, or when a later operation of the same groups completed (the selection was sent
// to another album since). Reads the queue under its locks; blocks.
std::optional<AlbumOperationHandle> openAlbumOperation(AlbumQueueStore& store, const std::string& groupToken);
// What the last send of the queued group with this token completed, as a reconcile that finds the album holding
// its selection reports it: nothing when its latest operation is not completed, or not all of that operation's
// groups are queued. Reads the queue under its locks; blocks.
std::optional<AlbumExecutionResult> completedAlbumOperation(AlbumQueueStore& store, const std::string& groupToken);

class AlbumWorkflow final {
public:
    static constexpr std::size_t kMaximumAssetsOutsideLibrary = 100;
    static constexpr std::size_t kBatchSize = 100;

    // Stores the values; no check, no file access. Without an expected binding the binding check passes.
    AlbumWorkflow(std::shared_ptr<AlbumQueueStore> store, std::shared_ptr<DecisionPolicyService> decisionPolicy,
                  std::shared_ptr<AlbumExecutionProvider> provider,
                  std::optional<AlbumLibraryBinding> expectedBinding = std::nullopt);

    // ---- Preparation and lookups: a read of the queue, the check unlocked, then at most one write ----
    // Builds (or finds, by its fingerprint) the operation of the queued groups with these ids and the
    // destination. invalid: a bad title or collection identifier, no ids, no selected member, an asset
    // selected in one group and kept in another, more than 100 distinct assets outside photosLibrary;
    // staleQueue: an id that names no queued group. A failure writes nothing.
    AlbumOperationHandle prepare(const std::set<std::string>& groupIDs, const AlbumDestination& destination);
    // The operation with its groups as queued now, after the folder, group, fingerprint and decision checks.
    // invalid: a handle of another folder, a fingerprint that no longer matches; staleQueue: the operation or
    // one of its groups is gone.
    AlbumOperation operation(const AlbumOperationHandle& handle);
    // Whether the operation has left prepared; no fingerprint or decision check. invalid: another folder, or
    // no such operation.
    bool hasStarted(const AlbumOperationHandle& handle);
    // The target album's identifier of operation(handle), with its checks.
    std::optional<std::string> collectionID(const AlbumOperationHandle& handle);

    // ---- Execution ----
    // Sends the operation, or reconciles it once it has left prepared: an album the library holds is
    // completed; a recorded album it does not hold fails collectionUnavailable (AlbumNotInLibraryFailure for
    // a new album, which is never made again once an identifier is on record for it: the library may have made
    // it, or may still, once it replays a commit whose outcome was not known); a new album with no identifier
    // on record, which the library never made, is created. busy while another execution of the queue runs, or
    // while an album change of an earlier one may still commit; completionUncertain for a writing step that
    // failed (the operation is then uncertain), as a LibraryChangeRefusedFailure when the library refused it and
    // committed nothing. A creation refused so made no album: it fails with that refusal as is (unavailable),
    // the operation prepared again without an identifier, so that the next send creates the album.
    AlbumExecutionResult execute(const AlbumOperationHandle& handle, concurrency::CancellationToken cancellation = {});

    // ---- The steps of an execution ----
    // The expected binding is still valid and is the provider's current one.
    void verifyBinding(concurrency::CancellationToken cancellation);
    // Cancellation, binding, the provider's environment, cancellation, binding; then available (else
    // unavailable), the queue's library context (else libraryChanged) and full access (else
    // permissionRequired).
    void verifyEnvironment(concurrency::CancellationToken cancellation);
    // Re-reads every member's asset once per pass and requires it unchanged (resourceChanged), and the
    // operation's groups unchanged across the pass (staleQueue); returns the operation looked up first.
    AlbumOperation revalidateMembers(const AlbumOperationHandle& handle, concurrency::CancellationToken cancellation);
    // The album exists under this identifier (collectionUnavailable), is a user album and takes additions
    // (collectionReadOnly).
    void verifyCollection(const std::string& collectionID, concurrency::CancellationToken cancellation);

private:
    std::string standardizedFolder() const;
    void requireOwnFolder(const AlbumOperationHandle& handle) const;
    // Inside the state lock: the operation with its groups, after the group and fingerprint checks.
    AlbumOperation resolveOperation(const AlbumQueueState& state, const Bytes& key, const std::string& operationID);
    std::string fingerprint(const std::vector<AlbumQueuedGroup>& groups, const AlbumDestination& destination,
                            const Bytes& key) const;
    // A checked lookup, then in one locked section the lookup again, requiring the same groups, and the phase
    // change.
    void writePhase(const AlbumOperationHandle& handle, AlbumOperationPhase phase);
    // Best effort: the operation becomes uncertain; always fails with completionUncertain, as a
    // LibraryChangeRefusedFailure when `failure` is one.
    [[noreturn]] void markUncertain(const AlbumOperationHandle& handle, const std::exception_ptr& failure = nullptr);
    // A new album's operation past prepared whose album the library never made: no identifier on record.
    // Relies on the execution lease being held.
    static bool awaitsCreation(const AlbumOperation& operation);
    // Writes "creating" without an identifier, creates the album once (the reservation keeps `lease` while
    // the library may still commit), records it as made (adding) and adds the members to it. A creation the
    // library refused, committing nothing, leaves the operation prepared, without identifier.
    AlbumExecutionResult create(const AlbumOperationHandle& handle, const std::shared_ptr<AlbumExecutionLease>& lease,
                                concurrency::CancellationToken cancellation,
                                std::optional<AlbumOperation> checked = std::nullopt);
    // Records the new album's identifier on an operation creating or uncertain without one, keeping its
    // phase; invalid otherwise.
    static void reserveCollection(std::vector<AlbumOperation>& operations, const std::string& operationID,
                                  const std::string& collectionID);
    AlbumExecutionResult reconcile(const AlbumOperationHandle& handle, const AlbumOperation& operation,
                                   concurrency::CancellationToken cancellation);
    AlbumExecutionResult addMissing(const AlbumOperationHandle& handle, const AlbumOperation& operation,
                                    concurrency::CancellationToken cancellation);

    std::shared_ptr<AlbumQueueStore> store_;
    std::shared_ptr<DecisionPolicyService> decisionPolicy_;
    std::shared_ptr<AlbumExecutionProvider> provider_;
    std::optional<AlbumLibraryBinding> expectedBinding_;
};

}  // namespace lumasift
