#pragma once
// "saved-review-v1.json": the canonical JSON form of a saved review sealed by its "integrity" member (the
// lower-case hexadecimal SHA-256 of the canonical form without that member), and its two-pass write. The
// first pass only hashes and counts; the second streams through the shared atomic writer. Neither pass
// holds the whole text. No state, no lock; the saved review store calls it under its own lock.
#include <cstdint>
#include <filesystem>
#include <string>

#include "StoreCore/SavedReview/SavedReviewResult.h"
#include "StoreCore/Shared/AtomicFileWriter.h"
#include "StoreCore/Shared/ReviewTypes.h"

namespace lumasift {

inline constexpr const char* kSavedReviewFileName = "saved-review-v1.json";
inline constexpr std::int64_t kSavedReviewByteBound = 524'288;             // 512 KiB
inline constexpr std::int64_t kLibrarySavedReviewByteBound = 536'870'912;  // 512 MiB, photosLibrary only

// The bound of the canonical form and of the file for a scope.
std::int64_t savedReviewByteBound(ReviewScope scope);

// Hash pass under the scope's bound (over it: Failure<SavedReviewError>(invalid), nothing touched), then the
// atomic streaming write of folder/"saved-review-v1.json" with the integrity member, under the same bound
// and with beforeCommit. Returns the file digest: lower-case hexadecimal SHA-256 of the bytes written.
// The result is expected to have passed validation. Errors: those of the atomic writer; the earlier file
// stays as it was on every failure.
std::string writeSavedReviewFile(const SavedReviewResult& result, const std::filesystem::path& folder, ReviewScope scope,
                                 const BeforeCommit& beforeCommit);

}  // namespace lumasift
