#pragma once
// What the album workflow and the album picker need from a photo library, and nothing more: the six
// operations of a send to a review album (AlbumExecutionProvider) and the two that only the picker and
// the binding check add (AlbumSelectionProvider). The workflow holds one provider by reference and
// knows nothing of which class it is, except whether it is also a selection provider.
//
// Threads: every operation blocks the calling thread until the library has answered, so callers run
// them on a worker (a main-thread model offloads them); a provider hops to the main thread itself for
// whatever lives there. Callers make one call at a time and never hold the album queue's state lock
// across one. Each call checks `cancellation` where the provider can stop early and then fails with
// CancellationError.
// Errors: a case of Failure<AlbumWorkflowError> where one fits, otherwise the library's own error.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/concurrency/Cancellation.h"
#include "StoreCore/LiveSession/AlbumLibraryBinding.h"
#include "StoreCore/Shared/Album.h"
#include "StoreCore/Shared/NativeAsset.h"

namespace lumasift {

class AlbumExecutionProvider {
public:
    // Called once, during createAlbum and before the library commits the change, with the identifier the
    // new album will have. It may run on a library thread and may fail: the change then commits nothing
    // and the call fails. A copy is kept until the change has been committed or can no longer be, also
    // when the call has returned before (a deadline, a cancellation).
    using ReserveIdentity = std::function<void(const std::string& collectionID)>;

    virtual ~AlbumExecutionProvider() = default;

    // The library as it is now (never a cached answer); a provider that cannot tell fails.
    virtual AlbumEnvironment environment(concurrency::CancellationToken cancellation) = 0;

    // Re-reads the recorded asset's original and returns what it found: the same nativeID and role, the
    // digest and byte count of the bytes just read, and the asset's current revision. Equal in all five
    // fields to `recorded` means unchanged; it never answers without reading.
    virtual NativeAssetSource currentSource(const NativeAssetSource& recorded,
                                            concurrency::CancellationToken cancellation) = 0;

    // The album with this identifier, current; nothing when no such album exists (not a failure).
    virtual std::optional<AlbumCollection> collection(const std::string& id,
                                                      concurrency::CancellationToken cancellation) = 0;

    // Every asset the album holds now; fails when the album cannot be read.
    virtual std::set<std::string> assetIDs(const std::string& collectionID,
                                           concurrency::CancellationToken cancellation) = 0;

    // Creates one user album titled exactly `title` (untrimmed), calling reserveIdentity on the way; an
    // album is made only when its identity was reserved. Returns once the library reported a definite
    // success; fails on failure or an outcome that cannot be known (completionUncertain). Not idempotent:
    // callers never repeat it while an album of an earlier call may exist or may still be made. A library
    // that committed nothing of the change (its database may not be written, its disk is full, it refused the
    // change before its commit, or it was gone from its folder, replaced or unreadable before the change was
    // asked of it) fails with LibraryChangeRefusedFailure (unavailable; LibraryReadOnlyFailure for the first):
    // then no album was made, whatever identity was reserved for it.
    virtual void createAlbum(const std::string& title, const ReserveIdentity& reserveIdentity,
                             concurrency::CancellationToken cancellation) = 0;

    // Adds the assets (1 to 100 distinct identifiers) to the album; returns only after a successful change.
    // A library that committed nothing of it refuses it as createAlbum says, and then added nothing.
    virtual void addAssets(const std::vector<std::string>& assetIDs, const std::string& collectionID,
                           concurrency::CancellationToken cancellation) = 0;
};

class AlbumSelectionProvider : public AlbumExecutionProvider {
public:
    // The binding the provider works under now; a provider that cannot tell fails.
    virtual AlbumLibraryBinding currentBinding(concurrency::CancellationToken cancellation) = 0;

    // Every regular album of the library in the library's order, with an empty title where it has none.
    virtual std::vector<AlbumPickerCollection> collections(concurrency::CancellationToken cancellation) = 0;
};

// The selection side of a provider, when it has one (the workflow's binding check asks).
inline AlbumSelectionProvider* asSelectionProvider(AlbumExecutionProvider& provider) {
    return dynamic_cast<AlbumSelectionProvider*>(&provider);
}

}  // namespace lumasift
