#pragma once
// The library context and authorization revision that album work must still see, with the lease of the
// live session it was made under. An immutable value; making and validating one takes the authority's
// lock for one comparison, so it may be done from any thread.
#include <optional>
#include <string>

#include "StoreCore/LiveSession/LiveSessionAuthority.h"

namespace lumasift {

struct AlbumLibraryBinding {
    std::string context;
    std::string authorizationRevision;  // "app-observation-" + the lease's observed generation
    std::optional<LiveSessionLease> liveLease;

    // Validates the lease first (its own error passes unchanged), then the token checks
    // (AlbumWorkflowError::libraryContextUnverified), then the lease again (sessionNeedsRevalidation).
    static AlbumLibraryBinding make(std::string context, const LiveSessionLease& lease);

    // Token checks (libraryContextUnverified), then the lease when present (sessionNeedsRevalidation).
    void validate() const;

    bool operator==(const AlbumLibraryBinding&) const = default;
};

}  // namespace lumasift
