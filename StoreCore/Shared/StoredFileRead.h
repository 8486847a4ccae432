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

// For tests: while set to an errno (not 0), every opening of the file at path for reading fails with it, as
// a file this account may not read (EACCES), a failing disk (EIO) or a process out of descriptors (EMFILE)
// makes it fail. Process-wide, one path at a time; 0 ends it.
void setStoredFileReadFaultForTesting(const std::filesystem::path& path, int errorNumber);

// The refusal of the stored file at path whose opening failed with errorNumber (not ENOENT or ENOTDIR, which
// callers take as no file): Failure<SavedReviewError>(invalid) with a notRegularFile cause for a symbolic link
// (ELOOP) or anything else that is not a regular file, which may fail its opening outright (a socket: ENXIO);
// otherwise the read's own failure, as failReading gives it.
[[noreturn]] void failOpeningStoredFile(int errorNumber, const char* what, const std::filesystem::path& path);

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
    std::filesystem::path path;  // the file's, which a failed read names
};

// The opening and checks of readStoredFile, with its errors; nothing when no file is there.
std::optional<CheckedStoredFileHandle> openCheckedStoredFileHandle(const std::filesystem::path& path,
                                                                   std::int64_t maximumBytes);

// The whole file of a checked handle from its current position; invalid when it changed size meanwhile.
Bytes readCheckedStoredFile(const CheckedStoredFileHandle& file);

// A whole small stored file through one descriptor: nothing when no file is there (ENOENT, ENOTDIR);
// Failure<SavedReviewError>(invalid) for a symbolic link, a file that is not regular, is larger than
// maximumBytes or changed size while it was read; other errors of the open, the status or the read as
// std::system_error with the cause failReading gives, naming path. The read is sized by the file, not by
// the cap.
std::optional<Bytes> readStoredFile(const std::filesystem::path& path, std::int64_t maximumBytes);

}  // namespace lumasift
