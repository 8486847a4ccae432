/*
 * Opens, checks and reads a stored file through a single descriptor. readStoredFile chains the two
 * halves: openCheckedStoredFileHandle opens the path and tests type and size, then
 * readCheckedStoredFile reads the bytes and compares their count with the size seen at the check.
 * An absent file ends the chain early with no value, while other failures are thrown. A
 * process-wide fault, set for tests, is consulted before each opening.
 */
#include "StoreCore/Shared/StoredFileRead.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/core/Failure.h"
#include "StoreCore/Shared/PathFault.h"
#include "StoreCore/Shared/ReviewTypes.h"
#include "StoreCore/Shared/StoreFileCause.h"

namespace lumasift {

namespace {
[[noreturn]] void throwReadErrno(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

PathFault& readFault() {
    static PathFault fault;
    return fault;
}

}  // namespace

void setStoredFileReadFaultForTesting(const std::filesystem::path& path, int errorNumber) {
    readFault().set(path, errorNumber);
}

OpenedStoredFile openStoredFileForReading(const std::filesystem::path& path) {
    // An injected fault takes the same form as a failed open, an empty handle with an errno, so
    // callers handle both on one path.
    if (const int fault = readFault().errorFor(path); fault != 0) return {UniqueFd(), fault};
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return {UniqueFd(), errno};
    return {UniqueFd(fd), 0};
}

void failOpeningStoredFile(int errorNumber, const char* what, const std::filesystem::path& path) {
    // Whatever the opening met, a special file in the file's place is named as such: its way out is to move
    // it aside, never to read it again. A path that cannot be examined either is left to the opening's errno.
    struct stat there {};
    // lstat examines the entry itself and does not follow a final link. A folder whose opening
    // failed with EACCES is therefore reported as notRegularFile, not as unreadable.
    if (errorNumber == ELOOP || (::lstat(path.c_str(), &there) == 0 && !S_ISREG(there.st_mode)))
        failWithCause(SavedReviewError::invalid, StoreFileCause(StoreFileProblem::notRegularFile, path), what);
    failReading(errorNumber, what, path);
}

struct stat statusOf(const UniqueFd& handle) {
    struct stat st {};
    if (::fstat(handle.get(), &st) != 0) throwReadErrno(errno, "fstat");
    return st;
}

Bytes readUpTo(const UniqueFd& handle, std::size_t maximumBytes) {
    // The buffer is allocated at the full maximumBytes before the first read and cut to the bytes
    // held afterwards, so callers should pass a bound close to what they expect.
    Bytes bytes(maximumBytes);
    std::size_t held = 0;
    while (held < maximumBytes) {
        // One read may return fewer bytes than asked for, so each pass continues behind those
        // already held: with 10 wanted and 4 held, it asks for 6 at offset 4.
        ssize_t n = ::read(handle.get(), bytes.data() + held, maximumBytes - held);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwReadErrno(errno, "read");
        }
        if (n == 0) break;
        held += static_cast<std::size_t>(n);
    }
    bytes.resize(held);
    return bytes;
}

std::optional<CheckedStoredFileHandle> openCheckedStoredFileHandle(const std::filesystem::path& path,
                                                                   std::int64_t maximumBytes) {
    OpenedStoredFile file = openStoredFileForReading(path);
    if (file.error == ENOENT || file.error == ENOTDIR) return std::nullopt;
    if (file.error != 0) failOpeningStoredFile(file.error, "open stored file", path);
    struct stat status {};
    if (::fstat(file.handle.get(), &status) != 0) failReading(errno, "fstat", path);
    // A read-only open also succeeds on a folder or a FIFO, so an opening without error does not
    // yet prove a regular file.
    if (!S_ISREG(status.st_mode))
        failWithCause(SavedReviewError::invalid, StoreFileCause(StoreFileProblem::notRegularFile, path),
                      "stored file is not a regular file");
    // A file of exactly maximumBytes is accepted. This bound also limits the buffer
    // readCheckedStoredFile allocates from the status.
    if (status.st_size > maximumBytes) fail(SavedReviewError::invalid, "stored file larger than its cap");
    return CheckedStoredFileHandle{std::move(file.handle), status, path};
}

// Reading moves the descriptor's offset even though the handle is const, so a second call on the
// same handle finds no bytes and fails unless the file is empty.
Bytes readCheckedStoredFile(const CheckedStoredFileHandle& file) {
    // One byte beyond the size the descriptor reports: a file that grew since is noticed.
    const auto expected = static_cast<std::size_t>(file.status.st_size);
    Bytes bytes;
    try {
        bytes = readUpTo(file.handle, expected + 1);
    } catch (const std::system_error& error) {
        failReading(error.code().value(), error.what(), file.path);
    }
    // For a status size of 100, 101 bytes are requested: 100 received passes, 101 means the file
    // grew and 90 means it shrank.
    if (bytes.size() != expected) fail(SavedReviewError::invalid, "stored file changed while it was read");
    return bytes;
}

std::optional<Bytes> readStoredFile(const std::filesystem::path& path, std::int64_t maximumBytes) {
    std::optional<CheckedStoredFileHandle> file = openCheckedStoredFileHandle(path, maximumBytes);
    if (!file) return std::nullopt;
    return readCheckedStoredFile(*file);
}

}  // namespace lumasift
