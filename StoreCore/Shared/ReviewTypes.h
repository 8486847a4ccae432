#pragma once
// Review-level value types shared by every subsystem: the scope of a result, the review failure with its
// screen texts, the error of the shared file helpers, and the customer data mode.
// Plain values; no state, thread-safe.
#include <optional>
#include <string_view>

#include "platform/core/Failure.h"

namespace lumasift {

// Which kind of library a result belongs to; stores refuse data of another scope. Case order is fixed.
enum class ReviewScope { synthetic, boundedPhotos, isolatedPhotos, photosLibrary };

// The JSON case name ("synthetic", "boundedPhotos", "isolatedPhotos", "photosLibrary").
std::string_view reviewScopeName(ReviewScope scope);
// The scope of an exact case name; nothing for any other text.
std::optional<ReviewScope> reviewScopeFromName(std::string_view name);

// The review-level failure: ten cases, no payload, compared by case and never by position.
enum class ReviewFailure {
    permissionDenied,
    cloudOnly,
    missingOriginal,
    engineRejected,
    helperUnavailable,
    timedOut,
    recoveryInvalid,
    recoveryUnavailable,
    resumeRequired,
    insufficientStorage,
};

// Every case, in declaration order.
inline constexpr ReviewFailure kAllReviewFailures[] = {
    ReviewFailure::permissionDenied,    ReviewFailure::cloudOnly,           ReviewFailure::missingOriginal,
    ReviewFailure::engineRejected,      ReviewFailure::helperUnavailable,   ReviewFailure::timedOut,
    ReviewFailure::recoveryInvalid,     ReviewFailure::recoveryUnavailable, ReviewFailure::resumeRequired,
    ReviewFailure::insufficientStorage,
};

// The English text the status line shows for a scan that failed with this failure.
std::string_view reviewFailureMessage(ReviewFailure failure);

// Error of the shared file helpers, the coverage check and the saved review store; no texts of its own.
enum class SavedReviewError { invalid, incompatible, unavailable };

// The customer application's data mode; each maps to the ReviewScope of the same position.
enum class CustomerReviewDataMode { fixtureTest, boundedPhotosReadOnly, isolatedPhotosReadOnly, photosLibraryReadOnly };

ReviewScope reviewScope(CustomerReviewDataMode mode);

// Case names for Failure<E>::what() and logs.
template <>
const char* failureName<ReviewFailure>(ReviewFailure code);
template <>
const char* failureName<SavedReviewError>(SavedReviewError code);

}  // namespace lumasift
