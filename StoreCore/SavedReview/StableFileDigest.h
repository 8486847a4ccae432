#pragma once
// The file digest: lower-case hexadecimal SHA-256 of a stored file's exact bytes, taken so that it describes
// one definite state of the file. A file is opened once, without following a symbolic link, checked on
// that descriptor and read from it; it must be a regular file within its bound and keep its size and
// modification time while it is read. No state, no lock; callers that need one file state across steps
// hold their store's lock.
//
// Errors: Failure<SavedReviewError>(invalid) for every refusal of the file; a failure to open, examine,
// position or read it is the file system's own std::system_error, which openCheckedStoredFile and the
// digests throw with the cause failReading gives (the file named as unreadable or as failing its read).
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/core/UniqueFd.h"
#include "StoreCore/Shared/StoredFileRead.h"

namespace lumasift {

// What the status of an opened file says about its state: a write in place or a replacement of the file
// changes at least the change time, which no caller can set.
struct StoredFileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t size = 0;
    struct timespec modified {};
    struct timespec changed {};
    bool operator==(const StoredFileIdentity& other) const;
    static StoredFileIdentity of(const struct stat& status);
};

// A stored file opened for reading, with the status taken from its descriptor at opening.
struct CheckedStoredFile {
    UniqueFd handle;
    std::int64_t size = 0;
    struct timespec modified {};
    StoredFileIdentity identity;
};

// Opens path through openStoredFileForReading and takes its status from that descriptor. Nothing when
// the file does not exist (ENOENT); invalid for a symbolic link, a file that is not regular or a size above
// maximumBytes; any other open or status failure as failReading throws it.
std::optional<CheckedStoredFile> openCheckedStoredFile(const std::filesystem::path& path, std::int64_t maximumBytes);

// The descriptor's status must still show the size and modification time (to the nanosecond) of the
// opening; else invalid.
void requireUnchanged(const CheckedStoredFile& file);

// SHA-256 of exactly expectedLength bytes of the handle from offset 0, read in pieces of at most 64 KiB:
// fewer bytes, or one more byte, is invalid.
std::string streamingSHA256(UniqueFd& handle, std::int64_t expectedLength);

// The digest of folder/file: the folder must be canonical (its check's error passes on), then
// openCheckedStoredFile, streamingSHA256 of the size at opening, requireUnchanged. Nothing when there is no file.
std::optional<std::string> stableFileDigest(const std::filesystem::path& folder, const std::filesystem::path& file,
                                            std::int64_t maximumBytes);

// A digest taken earlier, with the identity of the file state it describes.
struct RememberedFileDigest {
    StoredFileIdentity identity;
    std::string digest;
};

// Change times this close to the moment a digest was taken are not trusted: a later write within the file
// system's timestamp granularity could keep them. A change time in whole seconds may come from a file
// system that keeps only seconds (or two); one with a fraction shows finer stamps, which the kernel takes
// from a clock that ticks at least every 10 ms.
inline constexpr std::int64_t kSettledFileSeconds = 2;
inline constexpr std::int64_t kSettledFineStampNanoseconds = 100'000'000;

// The current real time, taken as the moment a reading begins.
struct timespec readingBeganNow();

// Whether the identity's change time was settled when a reading began (kSettledFileSeconds before it, or
// kSettledFineStampNanoseconds for a change time with a fraction of a second), so that any later change of
// the file shows in its identity. A value read from a file may be remembered
// with the file's identity, and trusted while the identity is unchanged, only when this holds.
bool settledWhenReadingBegan(const StoredFileIdentity& identity, const struct timespec& began);

// stableFileDigest, without reading the file when it still shows the identity remembered with its digest.
// Otherwise reads it and remembers the new digest only when the file's change time was already settled
// when the reading began (settledWhenReadingBegan), so any later change shows in the identity; else
// forgets. readingBegan is the current real time unless given (tests). Errors as stableFileDigest;
// remembered is forgotten on every failure and when there is no file.
std::optional<std::string> stableFileDigest(const std::filesystem::path& folder, const std::filesystem::path& file,
                                            std::int64_t maximumBytes, std::optional<RememberedFileDigest>& remembered,
                                            std::optional<struct timespec> readingBegan = std::nullopt);

}  // namespace lumasift
