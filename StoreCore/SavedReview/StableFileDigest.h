#pragma once
// The file digest: lower-case hexadecimal SHA-256 of a stored file's exact bytes, taken so that it describes
// one definite state of the file. A file is opened once, without following a symbolic link, checked on
// that descriptor and read from it; it must be a regular file within its bound and keep its size and
// modification time while it is read. No state, no lock; callers that need one file state across steps
// hold their store's lock.
//
// Errors: Failure<SavedReviewError>(invalid) for every refusal; a failure to position or read passes on as
// std::system_error, unchanged.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/core/UniqueFd.h"
#include "StoreCore/Shared/StoredFileRead.h"

namespace lumasift {

// A stored file opened for reading, with the status taken from its descriptor at opening.
struct CheckedStoredFile {
    UniqueFd handle;
    std::int64_t size = 0;
    struct timespec modified {};
};

// Opens path through openStoredFileForReading and takes its status from that descriptor. Nothing when
// the file does not exist (ENOENT); invalid for any other open failure (a symbolic link included), a
// status failure, a file that is not regular or a size above maximumBytes.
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

}  // namespace lumasift
