/*
 * Ties a library context to a live session's lease and checks later that both still hold. The
 * lease's generation is written into the authorization revision, so bindings made under different
 * generations differ in their text too.
 */
#include "StoreCore/LiveSession/AlbumLibraryBinding.h"

#include "StoreCore/Shared/Album.h"
#include "StoreCore/Shared/Token.h"

namespace lumasift {

AlbumLibraryBinding AlbumLibraryBinding::make(std::string context, const LiveSessionLease& lease) {
    lease.validate();
    // A lease of generation 7 gives "app-observation-7".
    AlbumLibraryBinding binding{std::move(context), "app-observation-" + std::to_string(lease.observedGeneration), lease};
    if (!isValidToken(binding.context) || !isValidToken(binding.authorizationRevision)) {
        fail(AlbumWorkflowError::libraryContextUnverified);
    }
    // The session may have moved on since the first check.
    try {
        lease.validate();
    } catch (const Failure<LiveSessionError>&) {
        fail(AlbumWorkflowError::sessionNeedsRevalidation);
    }
    return binding;
}

void AlbumLibraryBinding::validate() const {
    if (!isValidToken(context) || !isValidToken(authorizationRevision)) {
        fail(AlbumWorkflowError::libraryContextUnverified);
    }
    // A binding without a lease passes on its tokens alone.
    if (liveLease) {
        try {
            liveLease->validate();
        } catch (const Failure<LiveSessionError>&) {
            fail(AlbumWorkflowError::sessionNeedsRevalidation);
        }
    }
}

}  // namespace lumasift
