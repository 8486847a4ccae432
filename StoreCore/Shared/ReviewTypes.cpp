/*
 * Turns the review enums into text or into one another through stateless switches. Scope names are
 * spelled in one switch, and the reverse lookup searches by calling it, so writing and reading
 * cannot drift apart. The switches have no default label, which lets a compiler that warns about
 * unhandled enum values point out a new case. The return after each switch is reached only by a
 * value outside the enum.
 */
#include "StoreCore/Shared/ReviewTypes.h"

namespace lumasift {

std::string_view reviewScopeName(ReviewScope scope) {
    switch (scope) {
        case ReviewScope::synthetic: return "synthetic";
        case ReviewScope::boundedPhotos: return "boundedPhotos";
        case ReviewScope::isolatedPhotos: return "isolatedPhotos";
        case ReviewScope::photosLibrary: return "photosLibrary";
    }
    // Such a value gets a real scope name, so reviewScopeFromName would read the text back as
    // synthetic.
    return "synthetic";
}

std::optional<ReviewScope> reviewScopeFromName(std::string_view name) {
    // Whole names are compared, case included: "boundedPhotos" matches on the second pass,
    // "BoundedPhotos" or empty text on none. The list is written by hand, so a new scope must be
    // added here too, or its own name would not be read back.
    for (auto scope :
         {ReviewScope::synthetic, ReviewScope::boundedPhotos, ReviewScope::isolatedPhotos, ReviewScope::photosLibrary})
        if (reviewScopeName(scope) == name) return scope;
    return std::nullopt;
}

// The views point at string literals, so a caller may keep them for as long as it likes.
std::string_view reviewFailureMessage(ReviewFailure failure) {
    switch (failure) {
        case ReviewFailure::permissionDenied:
            return "Photos access is denied in this fixture. No permission dialog was requested.";
        case ReviewFailure::cloudOnly:
            return "An original is only in iCloud in this fixture. Nothing was downloaded; no complete result is "
                   "available.";
        case ReviewFailure::missingOriginal:
            return "An original is missing in this fixture. No complete result is available.";
        case ReviewFailure::engineRejected:
            return "The engine rejected an incomplete or changed snapshot. Keep both and scan again.";
        case ReviewFailure::helperUnavailable: return "The bundled preview helper is unavailable. No result was accepted.";
        case ReviewFailure::timedOut: return "The preview helper timed out. No result was accepted.";
        case ReviewFailure::recoveryInvalid:
            return "Synthetic recovery state is damaged or incompatible. No selection was replaced or rescanned.";
        case ReviewFailure::recoveryUnavailable:
            return "The synthetic recovery attempt is unavailable or was superseded. No incomplete result was "
                   "accepted.";
        case ReviewFailure::resumeRequired:
            return "An unfinished synthetic selection already exists. Resume that same selection.";
        case ReviewFailure::insufficientStorage:
            return "Not enough local storage is available for this scan. No partial result was accepted.";
    }
    // Same text as engineRejected; a change to one needs the same change in the other.
    return "The engine rejected an incomplete or changed snapshot. Keep both and scan again.";
}

// Pairs the cases by name instead of casting, so reordering either enum cannot silently change a
// result's scope.
ReviewScope reviewScope(CustomerReviewDataMode mode) {
    switch (mode) {
        case CustomerReviewDataMode::fixtureTest: return ReviewScope::synthetic;
        case CustomerReviewDataMode::boundedPhotosReadOnly: return ReviewScope::boundedPhotos;
        case CustomerReviewDataMode::isolatedPhotosReadOnly: return ReviewScope::isolatedPhotos;
        case CustomerReviewDataMode::photosLibraryReadOnly: return ReviewScope::photosLibrary;
    }
    // Unlike reviewScopeName, an unknown mode falls to the real library's scope here, so it is not
    // taken for fixture data.
    return ReviewScope::photosLibrary;
}

template <>
const char* failureName<ReviewFailure>(ReviewFailure code) {
    switch (code) {
        case ReviewFailure::permissionDenied: return "permissionDenied";
        case ReviewFailure::cloudOnly: return "cloudOnly";
        case ReviewFailure::missingOriginal: return "missingOriginal";
        case ReviewFailure::engineRejected: return "engineRejected";
        case ReviewFailure::helperUnavailable: return "helperUnavailable";
        case ReviewFailure::timedOut: return "timedOut";
        case ReviewFailure::recoveryInvalid: return "recoveryInvalid";
        case ReviewFailure::recoveryUnavailable: return "recoveryUnavailable";
        case ReviewFailure::resumeRequired: return "resumeRequired";
        case ReviewFailure::insufficientStorage: return "insufficientStorage";
    }
    return "failure";
}

template <>
const char* failureName<SavedReviewError>(SavedReviewError code) {
    switch (code) {
        case SavedReviewError::invalid: return "invalid";
        case SavedReviewError::incompatible: return "incompatible";
        case SavedReviewError::unavailable: return "unavailable";
    }
    return "failure";
}

}  // namespace lumasift
