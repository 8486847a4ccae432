#pragma once
// The user's review preferences in "review-preferences-v1.json", sealed with a SHA-256 checksum of the
// value's canonical text. The store has no lock and no cache: its one user (the review model, on the main
// thread) never overlaps its calls. It never repairs a file and never falls back to the defaults when a
// file exists; the caller decides what a failed load means.
//
// Errors: Failure<SavedReviewError>(invalid) for a refused folder or file, a version other than 1 or a
// checksum that does not match; a link or other non-file in the file's place carries a notRegularFile cause
// and a file that fails its checks or does not decode a damagedFile cause, each naming the file;
// std::system_error for a failed open (other than a missing file) or read, with an unreadable or readFailed
// cause naming the file; the atomic writer's errors when saving (with their causes), with the earlier file
// left as it was.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "StoreCore/Review/ReviewPreferences.h"
#include "StoreCore/Shared/AtomicFileWriter.h"

namespace lumasift {

class ReviewPreferencesStore {
public:
    static constexpr const char* kFileName = "review-preferences-v1.json";
    static constexpr std::int64_t kMaximumBytes = 4096;

    explicit ReviewPreferencesStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

    const std::filesystem::path& folder() const { return folder_; }
    // Run by the atomic writer after the new file is complete and before it replaces the old one.
    BeforeCommit beforeCommit;

    // The stored preferences, or the defaults when there is no file (nothing is created).
    ReviewPreferences load() const;
    // The same, with none when there is no file.
    std::optional<ReviewPreferences> read() const;
    // Replaces the file (the folder is created, mode 0700; the file is 0600).
    void save(const ReviewPreferences& preferences) const;

    // Lower-case hexadecimal SHA-256 of the value's canonical text: compact JSON with the keys in byte
    // order (language, mode, preferHigherResolution, protectAlbums).
    static std::string checksum(const ReviewPreferences& preferences);

private:
    std::filesystem::path folder_;
};

}  // namespace lumasift
