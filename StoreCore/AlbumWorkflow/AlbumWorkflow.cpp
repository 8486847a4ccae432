#include "StoreCore/AlbumWorkflow/AlbumWorkflow.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/core/Identifiers.h"
#include "platform/core/ProgrammingError.h"
#include "StoreCore/Shared/Hex.h"
#include "StoreCore/Shared/Token.h"

namespace lumasift {

namespace {

using concurrency::CancellationToken;
using concurrency::throwIfCancelled;

[[noreturn]] void invalid(const char* why) { fail(AlbumWorkflowError::invalid, why); }
[[noreturn]] void staleQueue(const char* why) { fail(AlbumWorkflowError::staleQueue, why); }
[[noreturn]] void uncertain(const char* why) { fail(AlbumWorkflowError::completionUncertain, why); }

std::string upperCased(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::set<std::string> selectedSet(const AlbumOperation& operation) {
    std::set<std::string> selected;
    for (const AlbumQueuedGroup& group : operation.groups) {
        for (const AlbumQueueMember& member : group.members) {
            if (member.sendToAlbum) selected.insert(member.source.nativeID);
        }
    }
    return selected;
}

bool holdsAll(const std::set<std::string>& album, const std::set<std::string>& wanted) {
    return std::includes(album.begin(), album.end(), wanted.begin(), wanted.end());
}

AlbumExecutionResult resultOf(const std::set<std::string>& selected, bool written) {
    return {static_cast<std::int64_t>(selected.size()), !written};
}

}  // namespace

AlbumWorkflow::AlbumWorkflow(std::shared_ptr<AlbumQueueStore> store, std::shared_ptr<DecisionPolicyService> decisionPolicy,
                             std::shared_ptr<AlbumExecutionProvider> provider,
                             std::optional<AlbumLibraryBinding> expectedBinding)
    : store_(std::move(store)),
      decisionPolicy_(std::move(decisionPolicy)),
      provider_(std::move(provider)),
      expectedBinding_(std::move(expectedBinding)) {}

// ---- Preparation and lookups -----------------------------------------------------------------------------

namespace {

std::string standardizedFolderOf(const AlbumQueueStore& store) {
    std::filesystem::path folder = store.folder().lexically_normal();
    if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
    return folder.string();
}

}  // namespace

std::string AlbumWorkflow::standardizedFolder() const { return standardizedFolderOf(*store_); }

std::optional<AlbumOperationHandle> openAlbumOperation(AlbumQueueStore& store, const std::string& groupToken) {
    std::optional<std::string> id = store.read([&](const AlbumQueueState& state,
                                                   const Bytes&) -> std::optional<std::string> {
        std::optional<std::pair<std::string, std::set<std::string>>> open;  // its id and its groups
        const auto queued = std::find_if(state.groups.begin(), state.groups.end(),
                                         [&](const AlbumQueuedGroup& group) { return group.groupToken == groupToken; });
        if (queued == state.groups.end()) return std::nullopt;
        for (const AlbumOperation& operation : state.operations) {
            if (std::find(operation.groupIDs.begin(), operation.groupIDs.end(), queued->id) == operation.groupIDs.end()) {
                continue;
            }
            // A later send of the same groups that completed: the selection went to another album since.
            if (operation.phase == AlbumOperationPhase::completed && open &&
                open->second == std::set<std::string>(operation.groupIDs.begin(), operation.groupIDs.end())) {
                open.reset();
            }
            const bool unfinished = operation.phase == AlbumOperationPhase::creating ||
                                    operation.phase == AlbumOperationPhase::adding ||
                                    operation.phase == AlbumOperationPhase::uncertain;
            if (unfinished && state.operationWithGroups(operation)) {
                open.emplace(operation.id, std::set<std::string>(operation.groupIDs.begin(), operation.groupIDs.end()));
            }
        }
        if (!open) return std::nullopt;
        return open->first;
    });
    if (!id) return std::nullopt;
    return AlbumOperationHandle{std::move(*id), standardizedFolderOf(store)};
}

std::optional<AlbumExecutionResult> completedAlbumOperation(AlbumQueueStore& store, const std::string& groupToken) {
    return store.read([&](const AlbumQueueState& state, const Bytes&) -> std::optional<AlbumExecutionResult> {
        const auto queued = std::find_if(state.groups.begin(), state.groups.end(),
                                         [&](const AlbumQueuedGroup& group) { return group.groupToken == groupToken; });
        if (queued == state.groups.end()) return std::nullopt;
        // Operations are appended as they are prepared: the last one of the group is its latest.
        const auto latest =
            std::find_if(state.operations.rbegin(), state.operations.rend(), [&](const AlbumOperation& operation) {
                return std::find(operation.groupIDs.begin(), operation.groupIDs.end(), queued->id) !=
                       operation.groupIDs.end();
            });
        if (latest == state.operations.rend() || latest->phase != AlbumOperationPhase::completed) return std::nullopt;
        const std::optional<AlbumOperation> withGroups = state.operationWithGroups(*latest);
        if (!withGroups) return std::nullopt;
        return resultOf(selectedSet(*withGroups), false);
    });
}

void AlbumWorkflow::requireOwnFolder(const AlbumOperationHandle& handle) const {
    if (handle.storeFolder != standardizedFolder()) invalid("handle of another album queue");
}

std::string AlbumWorkflow::fingerprint(const std::vector<AlbumQueuedGroup>& groups, const AlbumDestination& destination,
                                       const Bytes& key) const {
    return AlbumQueueInput{groups, destination, store_->libraryContext()}.fingerprint(key);
}

namespace {

// The queued groups with these ids, in the order of their upper-cased ids; staleQueue when one is missing.
std::vector<AlbumQueuedGroup> requestedGroups(const AlbumQueueState& state, const std::set<std::string>& groupIDs) {
    std::vector<AlbumQueuedGroup> groups;
    std::copy_if(state.groups.begin(), state.groups.end(), std::back_inserter(groups),
                 [&](const AlbumQueuedGroup& group) { return groupIDs.contains(group.id); });
    std::stable_sort(groups.begin(), groups.end(), [](const AlbumQueuedGroup& a, const AlbumQueuedGroup& b) {
        return upperCased(a.id) < upperCased(b.id);
    });
    if (groups.size() < groupIDs.size()) staleQueue("a requested group is not queued");
    return groups;
}

}  // namespace

AlbumOperationHandle AlbumWorkflow::prepare(const std::set<std::string>& groupIDs, const AlbumDestination& destination) {
    validateAlbumField(destination.value, destination.kind == AlbumDestination::Kind::existing);
    if (groupIDs.empty()) invalid("no groups");
    // The decision check reaches the catalog and the library, so it runs on the groups as read in one
    // locked section, with no queue lock held; the write then requires the very groups it checked.
    const std::vector<AlbumQueuedGroup> checked =
        store_->read([&](const AlbumQueueState& state, const Bytes&) { return requestedGroups(state, groupIDs); });
    decisionPolicy_->verifyQueuedGroups(checked, store_->scope());
    const auto add = [&](std::vector<AlbumOperation>& operations, const AlbumQueueState& state, const Bytes& key) {
        std::vector<AlbumQueuedGroup> groups = requestedGroups(state, groupIDs);
        if (groups != checked) staleQueue("the queued groups changed while they were checked");

        std::set<std::string> selected, kept;
        for (const AlbumQueuedGroup& group : groups) {
            for (const AlbumQueueMember& member : group.members) {
                (member.sendToAlbum ? selected : kept).insert(member.source.nativeID);
            }
        }
        if (selected.empty()) invalid("nothing selected");
        if (std::any_of(selected.begin(), selected.end(), [&](const std::string& id) { return kept.contains(id); })) {
            invalid("an asset both selected and kept");
        }
        std::set<std::string> distinct = selected;
        distinct.insert(kept.begin(), kept.end());
        if (store_->scope() != ReviewScope::photosLibrary && distinct.size() > kMaximumAssetsOutsideLibrary) {
            invalid("too many assets");
        }

        const std::string print = fingerprint(groups, destination, key);
        std::vector<std::string> ids;
        for (const AlbumQueuedGroup& group : groups) ids.push_back(group.id);
        for (AlbumOperation& operation : operations) {
            if (operation.fingerprint != print) continue;
            // The same selection under ids of an earlier version of the group: the same operation.
            operation.groupIDs = ids;
            return operation.id;
        }
        AlbumOperation operation;
        operation.id = newUuid();
        operation.fingerprint = print;
        for (const AlbumQueuedGroup& group : groups) operation.groupIDs.push_back(group.id);
        operation.destination = destination;
        operation.phase = AlbumOperationPhase::prepared;
        if (destination.kind == AlbumDestination::Kind::existing) operation.collectionID = destination.value;
        operation.groups = std::move(groups);
        operations.push_back(std::move(operation));
        return operations.back().id;
    };
    const std::string id = store_->mutateOperations(add);
    return {id, standardizedFolder()};
}

AlbumOperation AlbumWorkflow::resolveOperation(const AlbumQueueState& state, const Bytes& key,
                                               const std::string& operationID) {
    auto found = std::find_if(state.operations.begin(), state.operations.end(),
                              [&](const AlbumOperation& operation) { return operation.id == operationID; });
    if (found == state.operations.end()) staleQueue("operation gone");
    std::optional<AlbumOperation> joined = state.operationWithGroups(*found);
    if (!joined) staleQueue("a group of the operation is gone");
    if (fingerprint(joined->groups, joined->destination, key) != joined->fingerprint) {
        invalid("fingerprint does not match");
    }
    return std::move(*joined);
}

AlbumOperation AlbumWorkflow::operation(const AlbumOperationHandle& handle) {
    requireOwnFolder(handle);
    AlbumOperation joined = store_->read(
        [&](const AlbumQueueState& state, const Bytes& key) { return resolveOperation(state, key, handle.id); });
    // With no queue lock held: the check reaches the catalog and the library.
    decisionPolicy_->verifyQueuedGroups(joined.groups, store_->scope());
    return joined;
}

bool AlbumWorkflow::hasStarted(const AlbumOperationHandle& handle) {
    requireOwnFolder(handle);
    return store_->read([&](const AlbumQueueState& state, const Bytes&) {
        for (const AlbumOperation& operation : state.operations) {
            if (operation.id == handle.id) return operation.phase != AlbumOperationPhase::prepared;
        }
        invalid("no such operation");
    });
}

std::optional<std::string> AlbumWorkflow::collectionID(const AlbumOperationHandle& handle) {
    return operation(handle).collectionID;
}

// ---- Steps -----------------------------------------------------------------------------------------------

void AlbumWorkflow::verifyBinding(CancellationToken cancellation) {
    if (!expectedBinding_) return;
    expectedBinding_->validate();
    if (expectedBinding_->context != store_->libraryContext()) {
        fail(AlbumWorkflowError::libraryContextUnverified, "binding of another library");
    }
    AlbumSelectionProvider* selection = asSelectionProvider(*provider_);
    if (!selection) fail(AlbumWorkflowError::libraryContextUnverified, "provider cannot report its binding");
    if (!(selection->currentBinding(cancellation) == *expectedBinding_)) fail(AlbumWorkflowError::libraryChanged);
    throwIfCancelled(cancellation);
    expectedBinding_->validate();
}

void AlbumWorkflow::verifyEnvironment(CancellationToken cancellation) {
    throwIfCancelled(cancellation);
    verifyBinding(cancellation);
    const AlbumEnvironment environment = provider_->environment(cancellation);
    throwIfCancelled(cancellation);
    verifyBinding(cancellation);
    if (!environment.available) fail(AlbumWorkflowError::unavailable, "library not available");
    if (environment.context != store_->libraryContext()) fail(AlbumWorkflowError::libraryChanged);
    if (environment.permission != AlbumPermission::authorized) fail(AlbumWorkflowError::permissionRequired);
}

AlbumOperation AlbumWorkflow::revalidateMembers(const AlbumOperationHandle& handle, CancellationToken cancellation) {
    verifyEnvironment(cancellation);
    AlbumOperation first = operation(handle);
    // An asset in several groups is read once per pass; every occurrence must name the same source.
    std::map<std::string, NativeAssetSource> read;
    for (const AlbumQueuedGroup& group : first.groups) {
        for (const AlbumQueueMember& member : group.members) {
            auto seen = read.find(member.source.nativeID);
            if (seen != read.end()) {
                if (!(seen->second == member.source)) fail(AlbumWorkflowError::resourceChanged);
                continue;
            }
            NativeAssetSource current = provider_->currentSource(member.source, cancellation);
            if (!(current == member.source)) fail(AlbumWorkflowError::resourceChanged);
            read.emplace(member.source.nativeID, std::move(current));
        }
    }
    verifyEnvironment(cancellation);
    if (operation(handle).groups != first.groups) staleQueue("groups changed during revalidation");
    return first;
}

void AlbumWorkflow::verifyCollection(const std::string& collectionID, CancellationToken cancellation) {
    const std::optional<AlbumCollection> album = provider_->collection(collectionID, cancellation);
    if (!album || album->id != collectionID) fail(AlbumWorkflowError::collectionUnavailable);
    if (!album->isUserAlbum || !album->canAdd) fail(AlbumWorkflowError::collectionReadOnly);
}

void AlbumWorkflow::writePhase(const AlbumOperationHandle& handle, AlbumOperationPhase phase) {
    const AlbumOperation checked = operation(handle);
    store_->mutateOperations([&](std::vector<AlbumOperation>& operations, const AlbumQueueState& state, const Bytes& key) {
        // The groups the decision check passed, unchanged since.
        if (resolveOperation(state, key, handle.id).groups != checked.groups) {
            staleQueue("the operation's groups changed while they were checked");
        }
        setOperationPhase(operations, phase, handle.id);
    });
}

void AlbumWorkflow::markUncertain(const AlbumOperationHandle& handle, const std::exception_ptr& failure) {
    try {
        writePhase(handle, AlbumOperationPhase::uncertain);
    } catch (...) {
        rethrowProgrammingError();
        // Best effort: the caller learns of the uncertain outcome either way.
    }
    // What the library refused for (its files, its disk) is what the user mends before reconciling: it stays
    // named.
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const LibraryChangeRefusedFailure& refused) {
        throw refused.withCode(AlbumWorkflowError::completionUncertain);
    } catch (...) {
        rethrowProgrammingError();
    }
    uncertain("a writing step failed");
}

// ---- Execution -------------------------------------------------------------------------------------------

AlbumExecutionResult AlbumWorkflow::execute(const AlbumOperationHandle& handle, CancellationToken cancellation) {
    const std::shared_ptr<AlbumExecutionLease> lease = store_->acquireExecutionLease();
    operation(handle);
    verifyEnvironment(cancellation);
    AlbumOperation current = operation(handle);
    if (current.phase != AlbumOperationPhase::prepared) {
        if (awaitsCreation(current)) return create(handle, lease, cancellation);
        // Still creating with an identity on record: the send stopped between the reservation and the moment it
        // saw the album. An album the library holds is on record as made from now on. One it does not hold may
        // still stand once the library replays a commit whose outcome was not known: like an uncertain one, it
        // is never made again, and the reconcile names the way on.
        if (current.phase == AlbumOperationPhase::creating &&
            current.destination.kind == AlbumDestination::Kind::newAlbum &&
            provider_->collection(*current.collectionID, cancellation)) {
            writePhase(handle, AlbumOperationPhase::adding);
            current.phase = AlbumOperationPhase::adding;
        }
        return reconcile(handle, current, cancellation);
    }

    const AlbumOperation checked = revalidateMembers(handle, cancellation);
    if (checked.collectionID) {
        revalidateMembers(handle, cancellation);
        verifyCollection(*checked.collectionID, cancellation);
        return addMissing(handle, checked, cancellation);
    }
    if (checked.phase != AlbumOperationPhase::prepared || checked.destination.kind != AlbumDestination::Kind::newAlbum) {
        uncertain("no album to create");
    }
    return create(handle, lease, cancellation, checked);
}

bool AlbumWorkflow::awaitsCreation(const AlbumOperation& operation) {
    // With the execution lease held, no album change of an earlier send can still commit (a change that
    // outlives its call keeps the lease), and the library makes an album only with its identity on record.
    if (operation.destination.kind != AlbumDestination::Kind::newAlbum) return false;
    if (operation.phase == AlbumOperationPhase::prepared || operation.phase == AlbumOperationPhase::completed) {
        return false;
    }
    // No identity on record: the library never made this operation's album. With one, it made it, or may have.
    return !operation.collectionID;
}

AlbumExecutionResult AlbumWorkflow::create(const AlbumOperationHandle& handle,
                                           const std::shared_ptr<AlbumExecutionLease>& lease,
                                           CancellationToken cancellation, std::optional<AlbumOperation> checked) {
    if (!checked) checked = revalidateMembers(handle, cancellation);
    // "creating" is on storage, with no identifier, before the library is asked for anything.
    const AlbumOperation current = operation(handle);
    store_->mutateOperations([&](std::vector<AlbumOperation>& operations, const AlbumQueueState& state, const Bytes& key) {
        if (resolveOperation(state, key, handle.id).groups != current.groups) {
            staleQueue("the operation's groups changed while they were checked");
        }
        setOperationPhase(operations, AlbumOperationPhase::creating, handle.id);
        for (AlbumOperation& stored : operations) {
            if (stored.id == handle.id) stored.collectionID.reset();
        }
    });
    // Holds the store, not the workflow: the library may call it after createAlbum has returned. It holds
    // the execution lease too, so that no other send of this queue runs while this change may still commit.
    const std::shared_ptr<AlbumQueueStore> store = store_;
    const std::string operationID = handle.id;
    const AlbumExecutionProvider::ReserveIdentity reserve = [store, operationID, lease](const std::string& collectionID) {
        if (!isValidToken(collectionID)) invalid("bad collection identifier from album creation");
        store->mutateOperations([&](std::vector<AlbumOperation>& operations, const AlbumQueueState&, const Bytes&) {
            reserveCollection(operations, operationID, collectionID);
        });
    };
    bool failed = false;
    try {
        provider_->createAlbum(checked->destination.value, reserve, cancellation);
    } catch (const LibraryChangeRefusedFailure& refused) {
        // The library committed nothing: the identity reserved names no album, and the send did not start.
        try {
            store_->mutateOperations([&](std::vector<AlbumOperation>& operations, const AlbumQueueState&, const Bytes&) {
                setOperationPhase(operations, AlbumOperationPhase::prepared, handle.id);
                for (AlbumOperation& stored : operations) {
                    if (stored.id == handle.id) stored.collectionID.reset();
                }
            });
        } catch (...) {
            rethrowProgrammingError();
            // Still creating, with an identity the library holds no album under: as nothing tells this apart from
            // a commit whose outcome was not known, it is never made again, and its reconcile names the way on.
            throw refused.withCode(AlbumWorkflowError::completionUncertain);
        }
        throw;
    } catch (...) {
        rethrowProgrammingError();
        failed = true;
    }
    std::optional<AlbumOperation> created;
    try {
        created = operation(handle);
    } catch (...) {
        rethrowProgrammingError();
        uncertain("lookup after album creation failed");
    }
    if (failed) markUncertain(handle);
    if (!created->collectionID) uncertain("album created without a reserved identifier");
    // The album is made: on record as made before anything else, so that it is never taken for one that
    // the library never committed.
    try {
        writePhase(handle, AlbumOperationPhase::adding);
        revalidateMembers(handle, cancellation);
    } catch (...) {
        rethrowProgrammingError();
        markUncertain(handle);
    }
    verifyCollection(*created->collectionID, cancellation);
    return addMissing(handle, *created, cancellation);
}

void AlbumWorkflow::reserveCollection(std::vector<AlbumOperation>& operations, const std::string& operationID,
                                      const std::string& collectionID) {
    auto found = std::find_if(operations.begin(), operations.end(),
                              [&](const AlbumOperation& operation) { return operation.id == operationID; });
    if (found == operations.end()) invalid("no operation for the new album");
    const bool creating = found->phase == AlbumOperationPhase::creating || found->phase == AlbumOperationPhase::uncertain;
    if (!creating || found->collectionID) invalid("operation not waiting for its album");
    // The phase stays: the identity is on record, the album's commit is not yet known.
    found->collectionID = collectionID;
}

AlbumExecutionResult AlbumWorkflow::reconcile(const AlbumOperationHandle& handle, const AlbumOperation& operation,
                                              CancellationToken cancellation) {
    const std::string& collectionID = *operation.collectionID;
    try {
        verifyCollection(collectionID, cancellation);
    } catch (const Failure<AlbumWorkflowError>& failure) {
        // Here a new album was made, or its creation's outcome was left open: one missing now may have been
        // deleted, or may still stand once the library replays a commit it could not confirm. Never made again.
        if (failure.code() != AlbumWorkflowError::collectionUnavailable ||
            operation.destination.kind != AlbumDestination::Kind::newAlbum) {
            throw;
        }
        throw AlbumNotInLibraryFailure(operation.destination.value);
    }
    const std::set<std::string> selected = selectedSet(operation);
    if (holdsAll(provider_->assetIDs(collectionID, cancellation), selected)) {
        verifyEnvironment(cancellation);
        writePhase(handle, AlbumOperationPhase::completed);
        return resultOf(selected, false);
    }
    if (operation.phase == AlbumOperationPhase::completed) staleQueue("a completed album lacks selected assets");
    revalidateMembers(handle, cancellation);
    try {
        revalidateMembers(handle, cancellation);
    } catch (...) {
        rethrowProgrammingError();
        markUncertain(handle);
    }
    verifyCollection(collectionID, cancellation);
    return addMissing(handle, operation, cancellation);
}

AlbumExecutionResult AlbumWorkflow::addMissing(const AlbumOperationHandle& handle, const AlbumOperation& operation,
                                               CancellationToken cancellation) {
    const std::string& collectionID = *operation.collectionID;
    const std::set<std::string> selected = selectedSet(operation);
    const std::set<std::string> first = provider_->assetIDs(collectionID, cancellation);
    verifyEnvironment(cancellation);
    std::vector<std::string> missing;  // ascending, as the set is ordered
    std::set_difference(selected.begin(), selected.end(), first.begin(), first.end(), std::back_inserter(missing));
    if (missing.empty()) {
        writePhase(handle, AlbumOperationPhase::completed);
        return resultOf(selected, false);
    }
    if (operation.phase == AlbumOperationPhase::completed) staleQueue("a completed album lacks selected assets");

    bool written = false;
    try {
        for (std::size_t start = 0; start < missing.size(); start += kBatchSize) {
            const std::size_t end = std::min(start + kBatchSize, missing.size());
            revalidateMembers(handle, cancellation);
            verifyCollection(collectionID, cancellation);
            const std::set<std::string> album = provider_->assetIDs(collectionID, cancellation);
            std::vector<std::string> batch;
            std::copy_if(missing.begin() + static_cast<std::ptrdiff_t>(start),
                         missing.begin() + static_cast<std::ptrdiff_t>(end), std::back_inserter(batch),
                         [&](const std::string& id) { return !album.contains(id); });
            if (batch.empty()) continue;
            verifyEnvironment(cancellation);
            writePhase(handle, AlbumOperationPhase::adding);
            provider_->addAssets(batch, collectionID, cancellation);
            verifyEnvironment(cancellation);
            if (!holdsAll(provider_->assetIDs(collectionID, cancellation), {batch.begin(), batch.end()})) {
                uncertain("the album lacks an added asset");
            }
            written = true;
        }
        verifyEnvironment(cancellation);
        if (!holdsAll(provider_->assetIDs(collectionID, cancellation), selected)) {
            uncertain("the album lacks a selected asset");
        }
        writePhase(handle, AlbumOperationPhase::completed);
    } catch (...) {
        rethrowProgrammingError();
        markUncertain(handle, std::current_exception());
    }
    return resultOf(selected, written);
}

}  // namespace lumasift
