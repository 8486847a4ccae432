#pragma once
// Which group of a saved review the user had open, kept in the small hint file "review-navigation-v1.json"
// beside "saved-review-v1.json", so that changing the selection never rewrites the saved review. The hint is
// sealed with the SHA-256 of its canonical text and bound to one exact saved file by that file's digest and
// its identity on disk; a hint that does not match in every respect is ignored without a message, and the
// selection stored in the saved review stands.
//
// No state of its own; the saved review store calls these under its lock. Errors: Failure<SavedReviewError>
// and the atomic writer's errors (save), a refused folder or a failed read (readHintFile); apply never fails.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Bytes.h"
#include "StoreCore/SavedReview/SavedReviewResult.h"
#include "StoreCore/Shared/AtomicFileWriter.h"
#include "StoreCore/Shared/ReviewTypes.h"

namespace lumasift {

struct ReviewNavigation {
    static constexpr const char* kFileName = "review-navigation-v1.json";
    static constexpr const char* kSavedReviewFileName = "saved-review-v1.json";
    static constexpr std::int64_t kMaximumBytes = 4096;
    static constexpr std::int64_t kVersion = 1;

    struct Hint {
        std::int64_t version = kVersion;
        ReviewScope scope = ReviewScope::synthetic;
        std::string snapshotDigest;                 // file digest of the saved review it belongs to
        std::string fileIdentity;                   // identity of that file on disk
        std::optional<std::int64_t> selectedGroup;  // absent: no group selected
        bool operator==(const Hint&) const = default;
    };
    struct Envelope {
        Hint payload;
        std::string integrity;  // lower-case hex SHA-256 of canonicalHintData(payload)
    };

    // The identity of the folder's "saved-review-v1.json", from its status taken without following a
    // symbolic link: "device:inode:seconds:nanoseconds", the device as a signed 32-bit number and the time
    // the file's creation (birth) time. Where the file system reports no creation time, the change time
    // stands in for it: a file renamed into place gets a new one as well, and since nothing of ours
    // changes the saved file's status afterwards, the identity stays put until the file is replaced.
    // Nothing when the status cannot be taken or the entry is not a regular file.
    static std::optional<std::string> fileIdentity(const std::filesystem::path& folder);
    // The same identity from a status already taken (the birth time is used when the mask reports it).
    static std::optional<std::string> identityFromStatus(const struct statx& status);

    // The hint as compact JSON with its keys in byte order ("selectedGroup" only when present).
    static Bytes canonicalHintData(const Hint& hint);

    // The bytes of the folder's hint file, read through one descriptor, or nothing when the file is missing,
    // a symbolic link, not regular, over 4096 bytes or changed while read. Throws only for a folder that is
    // not canonical (SavedReviewError::invalid) or a failed read (std::system_error).
    static std::optional<Bytes> readHintFile(const std::filesystem::path& folder);

    // The folder's hint when it is sealed, of version 1 and this scope, names this file digest and the
    // current identity of the saved file, and selects nothing or one of groupCount groups; otherwise
    // nothing. Never fails.
    static std::optional<Hint> matchingHint(const std::filesystem::path& folder, ReviewScope scope,
                                            std::string_view fileDigest, std::size_t groupCount) noexcept;

    // The result with its selectedGroup replaced by that of the matching hint (an absent one clears the
    // selection), or the result unchanged. fileDigest is the digest of the saved file it was loaded from.
    static SavedReviewResult apply(SavedReviewResult result, std::string_view fileDigest,
                                   const std::filesystem::path& folder) noexcept;
    // The selectedGroup apply would give, without copying the result.
    static std::optional<std::int64_t> selection(const SavedReviewResult& result, std::string_view fileDigest,
                                                 const std::filesystem::path& folder) noexcept;

    // Writes the hint for the current saved file. The digest must be 64 lower-case hexadecimal digits, the
    // selected group not negative, and the saved file must have an identity; otherwise
    // SavedReviewError::invalid and nothing is written. Then the atomic writer's checks and errors, with
    // a 4096-byte cap and the store's hook; a failure leaves the earlier hint file as it was.
    static void save(const std::filesystem::path& folder, ReviewScope scope, std::string_view fileDigest,
                     std::optional<std::int64_t> selectedGroup, const BeforeCommit& beforeCommit);

    // For tests: treat every file system as one that reports no creation time.
    static void ignoreBirthTimeForTesting(bool ignore) noexcept;
};

}  // namespace lumasift
