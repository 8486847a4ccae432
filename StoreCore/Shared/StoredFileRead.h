#pragma once
// Reading a small stored file through one descriptor. The file is opened once, its status is taken from
// that descriptor and its bytes are read from it, so the file that passed the checks is the file that is
// read, even if another one is renamed into place in between. Move-only handle; one thread at a time;
// platform errors are thrown as std::system_error carrying errno unchanged.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/core/Bytes.h"
#include "platform/core/UniqueFd.h"

namespace lumasift {

struct OpenedStoredFile {
    UniqueFd handle;  // open when error is 0
    int error = 0;    // errno of the failed open: ENOENT missing, ELOOP a symbolic link, ...
};

// open(2) with O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC: a symbolic link in place of the file is never
// followed, and a FIFO in its place does not block the caller. EINTR is retried.
OpenedStoredFile openStoredFileForReading(const std::filesystem::path& path);

// Makes every opening of path by openStoredFileForReading fail with errorNumber (0: none again), as a file this
// account may not read does; for tests, which run as an account that no file mode refuses.
void setStoredFileReadFaultForTesting(const std::filesystem::path& path, int errorNumber);

// fstat(2) of the open descriptor.
struct stat statusOf(const UniqueFd& handle);

// Reads from the current position until end of file or until maximumBytes bytes are held, whichever comes
// first; a caller that must notice a longer file asks for one byte more than it accepts. EINTR is retried.
Bytes readUpTo(const UniqueFd& handle, std::size_t maximumBytes);

// A stored file opened and checked as readStoredFile does, with the status those checks used, before its
// bytes are read: a caller may decide from the status alone that it need not read them.
struct CheckedStoredFileHandle {
    UniqueFd handle;
    struct stat status {};
};

// The opening and checks of readStoredFile, with its errors; nothing when no file is there.
std::optional<CheckedStoredFileHandle> openCheckedStoredFileHandle(const std::filesystem::path& path,
                                                                   std::int64_t maximumBytes);

// The whole file of a checked handle from its current position; invalid when it changed size meanwhile.
Bytes readCheckedStoredFile(const CheckedStoredFileHandle& file);

// A whole small stored file through one descriptor: nothing when no file is there (ENOENT, ENOTDIR);
// Failure<SavedReviewError>(invalid) for a symbolic link, a file that is not regular, is larger than
// maximumBytes or changed size while it was read; other open errors as std::system_error. The read is
// sized by the file, not by the cap.
std::optional<Bytes> readStoredFile(const std::filesystem::path& path, std::int64_t maximumBytes);

}  // namespace lumasift
