/*
 * Gives scan and index errors their names, checks batch limits and skip reasons, and reads the
 * slot of an index entry.
 */
#include "StoreCore/Shared/LibraryScanTypes.h"

#include <algorithm>

namespace lumasift {

template <>
const char* failureName<LibraryScanError>(LibraryScanError code) {
    switch (code) {
        case LibraryScanError::permissionDenied: return "permissionDenied";
        case LibraryScanError::changed: return "changed";
        case LibraryScanError::nonlocal: return "nonlocal";
        case LibraryScanError::unsupported: return "unsupported";
        case LibraryScanError::resourceBudget: return "resourceBudget";
        case LibraryScanError::invalidEnumeration: return "invalidEnumeration";
        case LibraryScanError::scanInProgress: return "scanInProgress";
    }
    // Reached only by a value outside the enumerators.
    return "failure";
}

template <>
const char* failureName<LibraryIndexFailure>(LibraryIndexFailure) {
    return "operationFailed";
}

bool LibraryIndexBatchPolicy::isValid() const {
    // A default-constructed policy is not valid, since both of its limits are 0.
    return maximumEntries >= 1 && maximumEntries <= 2000 && maximumOriginalBytes >= 1;
}

bool isLibrarySkipReason(std::string_view reason) {
    // The comparison is exact, so "Asset_changed" is not a reason.
    return std::find(std::begin(kLibrarySkipReasons), std::end(kLibrarySkipReasons), reason) !=
           std::end(kLibrarySkipReasons);
}

std::int64_t slotOf(const LibraryIndexEntry& entry) {
    // One generic lambda serves both alternatives because each has a slot member; a further
    // alternative would need one too.
    return std::visit([](const auto& e) { return e.slot; }, entry);
}

}  // namespace lumasift
