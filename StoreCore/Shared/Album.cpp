/*
 * Turns album error codes and destination kinds into fixed strings, reads destination kinds back,
 * and checks album titles and collection identifiers, keeping no state between calls.
 */
#include "StoreCore/Shared/Album.h"

namespace lumasift {

template <>
const char* failureName<AlbumWorkflowError>(AlbumWorkflowError code) {
    switch (code) {
        case AlbumWorkflowError::invalid: return "invalid";
        case AlbumWorkflowError::unavailable: return "unavailable";
        case AlbumWorkflowError::staleQueue: return "staleQueue";
        case AlbumWorkflowError::busy: return "busy";
        case AlbumWorkflowError::permissionRequired: return "permissionRequired";
        case AlbumWorkflowError::libraryChanged: return "libraryChanged";
        case AlbumWorkflowError::collectionUnavailable: return "collectionUnavailable";
        case AlbumWorkflowError::collectionReadOnly: return "collectionReadOnly";
        case AlbumWorkflowError::resourceChanged: return "resourceChanged";
        case AlbumWorkflowError::completionUncertain: return "completionUncertain";
        case AlbumWorkflowError::runtimeDisabled: return "runtimeDisabled";
        case AlbumWorkflowError::libraryContextUnverified: return "libraryContextUnverified";
        case AlbumWorkflowError::sessionNeedsRevalidation: return "sessionNeedsRevalidation";
    }
    // Reached only by a value outside the listed cases; with no default label, the compiler can
    // warn when a new case lacks a name.
    return "failure";
}

std::string_view reviewAlbumTargetRawValue(ReviewAlbumTarget target) {
    // Every value but newReviewAlbum gets the second string, so a third kind would need its own
    // branch here and in the parser below.
    return target == ReviewAlbumTarget::newReviewAlbum ? "newReviewAlbum" : "existingReviewAlbum";
}

std::optional<ReviewAlbumTarget> reviewAlbumTargetFromRawValue(std::string_view raw) {
    if (raw == "newReviewAlbum") return ReviewAlbumTarget::newReviewAlbum;
    if (raw == "existingReviewAlbum") return ReviewAlbumTarget::existingReviewAlbum;
    return std::nullopt;
}

void validateAlbumField(std::string_view value, bool isCollectionID) {
    if (isCollectionID) {
        if (!isValidToken(value)) fail(AlbumWorkflowError::invalid);
        return;
    }
    // Counts bytes, not characters: 128 two-byte letters (256) pass, 129 (258) fail. Checking
    // first also bounds the decoding.
    if (value.size() > 256) fail(AlbumWorkflowError::invalid);
    auto scalars = decodeUtf8(value);
    if (!scalars) fail(AlbumWorkflowError::invalid);
    bool hasContent = false;
    for (char32_t scalar : *scalars) {
        if (isControlScalar(scalar)) fail(AlbumWorkflowError::invalid);
        // One scalar that is not white space is enough, so " a " passes with its spaces counted
        // above.
        if (!isWhitespaceOrNewlineScalar(scalar)) hasContent = true;
    }
    // An empty title also ends here, since the loop never ran.
    if (!hasContent) fail(AlbumWorkflowError::invalid);
}

}  // namespace lumasift
