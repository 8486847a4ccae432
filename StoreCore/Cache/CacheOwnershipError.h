#pragma once
// The error of owned cache directories and of the stale runtime-cache sweep. Thrown as
// Failure<CacheOwnershipError>; no associated values.
#include "platform/core/Failure.h"

namespace lumasift {

enum class CacheOwnershipError {
    invalidParent,  // bad name, unsafe parent, non-runtime recoverable name, refused sweep limit or parent
    alreadyExists,  // the folder to create exists already (never adopted)
    ownershipLost,  // identity, owner, path, owner marker, work token or recovery record no longer match
    unavailable,    // a file-system call that creates, examines, synchronizes or lists failed otherwise
    closed,         // the folder was closed
};

template <>
inline const char* failureName<CacheOwnershipError>(CacheOwnershipError code) {
    switch (code) {
        case CacheOwnershipError::invalidParent: return "invalidParent";
        case CacheOwnershipError::alreadyExists: return "alreadyExists";
        case CacheOwnershipError::ownershipLost: return "ownershipLost";
        case CacheOwnershipError::unavailable: return "unavailable";
        case CacheOwnershipError::closed: return "closed";
    }
    return "failure";
}

}  // namespace lumasift
