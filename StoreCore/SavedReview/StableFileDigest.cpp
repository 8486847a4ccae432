/*
 * Opens a stored file, computes its SHA-256 in pieces and makes sure that the file kept its size
 * and modification time meanwhile. The order is open, hash, then compare: openCheckedStoredFile
 * records size, times and identity from the descriptor, streamingSHA256 reads through that same
 * descriptor, and requireUnchanged examines it again. The longer stableFileDigest can skip the
 * hashing when the caller still holds a digest for the same identity. It stores a digest for reuse
 * only if the file's last change was old enough when reading began.
 */
#include "StoreCore/SavedReview/StableFileDigest.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/core/Crypto.h"
#include "StoreCore/Shared/AtomicFileWriter.h"
#include "StoreCore/Shared/Hex.h"
#include "StoreCore/Shared/ReviewTypes.h"

namespace lumasift {

namespace {

// Caps the read buffer, so memory use does not grow with the file.
constexpr std::size_t kPieceBytes = 65'536;

[[noreturn]] void throwErrno(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

// One read(2), retried on EINTR; a failure passes on.
std::size_t readSome(int fd, std::uint8_t* buffer, std::size_t count) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, count);
        // A result of 0 means end of file, and fewer bytes than asked for may come back, so
        // callers have to loop or test for it.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throwErrno(errno, "read");
    }
}

// streamingSHA256 of the whole opened file at path; a failed read names the file.
std::string digestNamingFile(CheckedStoredFile& opened, const std::filesystem::path& path) {
    try {
        return streamingSHA256(opened.handle, opened.size);
    } catch (const std::system_error& error) {
        failReading(error.code().value(), error.what(), path);
    }
}

}  // namespace

// Only a missing file gives nothing; other failures to open are errors. The status comes from the
// open descriptor, not the path, so size and identity belong to the very file that will be read
// even if the path is replaced meanwhile.
std::optional<CheckedStoredFile> openCheckedStoredFile(const std::filesystem::path& path, std::int64_t maximumBytes) {
    OpenedStoredFile opened = openStoredFileForReading(path);
    if (opened.error == ENOENT) return std::nullopt;
    // A file that cannot be opened or examined says nothing of what it holds: it is no damage.
    if (opened.error != 0) failOpeningStoredFile(opened.error, "open", path);
    CheckedStoredFile file{std::move(opened.handle), 0, {}, {}};
    struct stat st {};
    if (::fstat(file.handle.get(), &st) != 0) failReading(errno, "status", path);
    if (!S_ISREG(st.st_mode))
        failWithCause(SavedReviewError::invalid, StoreFileCause(StoreFileProblem::notRegularFile, path), "status");
    // The limit is inclusive and an empty file passes.
    if (st.st_size < 0 || st.st_size > maximumBytes) fail(SavedReviewError::invalid, "status");
    file.size = st.st_size;
    file.modified = st.st_mtim;
    file.identity = StoredFileIdentity::of(st);
    return file;
}

// Meant to run after the last read, since it vouches only for the time up to its own call. A
// status that can't be read counts as a change.
void requireUnchanged(const CheckedStoredFile& file) {
    struct stat st {};
    if (::fstat(file.handle.get(), &st) != 0 || st.st_size != file.size || st.st_mtim.tv_sec != file.modified.tv_sec ||
        st.st_mtim.tv_nsec != file.modified.tv_nsec)
        fail(SavedReviewError::invalid, "changed while read");
}

std::string streamingSHA256(UniqueFd& handle, std::int64_t expectedLength) {
    const int fd = handle.get();
    // The descriptor's position may be anywhere on entry, and hashing has to start at the first
    // byte. On success the position is left at the end.
    if (::lseek(fd, 0, SEEK_SET) != 0) throwErrno(errno, "lseek");
    crypto::Sha256 hasher;
    std::vector<std::uint8_t> piece(kPieceBytes);
    std::int64_t count = 0;
    while (count < expectedLength) {
        // The last piece is cut to what remains: for 70,000 bytes the requests are at most 65,536
        // and then, if that was filled, 4,464.
        const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(kPieceBytes, expectedLength - count));
        const std::size_t got = readSome(fd, piece.data(), wanted);
        if (got == 0) fail(SavedReviewError::invalid, "shorter than its size");
        hasher.update(ByteView(piece.data(), got));
        count += static_cast<std::int64_t>(got);
    }
    // One more byte is requested to find out whether the file grew beyond the expected length;
    // only end of file is accepted.
    std::uint8_t extra = 0;
    if (readSome(fd, &extra, 1) != 0) fail(SavedReviewError::invalid, "longer than its size");
    return hexLower(hasher.finish());
}

std::optional<std::string> stableFileDigest(const std::filesystem::path& folder, const std::filesystem::path& file,
                                            std::int64_t maximumBytes) {
    requireCanonicalFolder(folder);
    auto opened = openCheckedStoredFile(folder / file, maximumBytes);
    if (!opened) return std::nullopt;
    std::string digest = digestNamingFile(*opened, folder / file);
    requireUnchanged(*opened);
    return digest;
}

// The change time is compared as well because a program can set the modification time back, while
// the system moves the change time when it does so.
bool StoredFileIdentity::operator==(const StoredFileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

StoredFileIdentity StoredFileIdentity::of(const struct stat& status) {
    return {status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

// The wall clock is needed because the result is compared with file timestamps; a monotonic clock
// has a different zero point.
struct timespec readingBeganNow() {
    struct timespec now {};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) throwErrno(errno, "clock_gettime");
    return now;
}

// Tells whether the last change lies far enough before the start of reading. A file changed again
// within one timestamp step could keep the same stamps, so a recent identity can't stand for its
// content.
bool settledWhenReadingBegan(const StoredFileIdentity& identity, const struct timespec& began) {
    const struct timespec& changed = identity.changed;
    // A stamp with no fraction may come from a file system that keeps whole seconds, so it is
    // compared in seconds, and strictly.
    if (changed.tv_nsec == 0) return changed.tv_sec < began.tv_sec - kSettledFileSeconds;
    constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
    // In 128 bits: a hostile change time near the limits must not overflow.
    const __int128 age = (static_cast<__int128>(began.tv_sec) - changed.tv_sec) * kNanosecondsPerSecond +
                         (static_cast<__int128>(began.tv_nsec) - changed.tv_nsec);
    // For a start at 10.2 s and a change at 9.9 s, the age is 1,000,000,000 minus 700,000,000, or
    // 300,000,000 nanoseconds. A change after the start gives a negative age.
    return age >= kSettledFineStampNanoseconds;
}

std::optional<std::string> stableFileDigest(const std::filesystem::path& folder, const std::filesystem::path& file,
                                            std::int64_t maximumBytes, std::optional<RememberedFileDigest>& remembered,
                                            std::optional<struct timespec> readingBegan) {
    // Emptied first, so a missing file or an exception leaves no old digest behind; it is filled
    // again only on the two paths below.
    std::optional<RememberedFileDigest> earlier = std::exchange(remembered, std::nullopt);
    // Taken before the file is opened, so the time spent hashing can't make a fresh change look
    // old.
    const struct timespec began = readingBegan ? *readingBegan : readingBeganNow();
    requireCanonicalFolder(folder);
    auto opened = openCheckedStoredFile(folder / file, maximumBytes);
    if (!opened) return std::nullopt;
    const StoredFileIdentity& identity = opened->identity;
    // On a match the file has been opened and examined, but its content is not read.
    if (earlier && earlier->identity == identity) {
        remembered = std::move(earlier);
        return remembered->digest;
    }
    std::string digest = digestNamingFile(*opened, folder / file);
    requireUnchanged(*opened);
    // An unsettled file still gets its digest returned; it is merely hashed again next time.
    if (settledWhenReadingBegan(identity, began)) remembered = RememberedFileDigest{identity, digest};
    return digest;
}

}  // namespace lumasift
