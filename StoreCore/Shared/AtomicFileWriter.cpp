#include "StoreCore/Shared/AtomicFileWriter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/core/Identifiers.h"
#include "platform/core/Log.h"
#include "StoreCore/Shared/PathFault.h"

namespace lumasift {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throwErrno(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Absolute, lexically normal, without a trailing separator (the standardized path).
fs::path standardized(const fs::path& path) {
    fs::path absolute = path.is_absolute() ? path : fs::current_path() / path;
    fs::path normal = absolute.lexically_normal();
    std::string text = normal.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(text);
}

int openAt(int dirFd, const char* name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::openat(dirFd, name, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The test seams: an errno every folder the writer makes fails with, and one the replacement of one target
// fails with (0: none).
std::atomic<int> folderMakeFault{0};
PathFault& replaceFault() {
    static PathFault fault;
    return fault;
}

int makeFolderAt(int parentFd, const char* name) {
    if (const int fault = folderMakeFault.load(); fault != 0) {
        errno = fault;
        return -1;
    }
    return ::mkdirat(parentFd, name, 0700);
}

// renameat(2) of name over the target's name in the folder open at dirFd; target is the target's full path.
int replaceAt(int dirFd, const char* name, const std::string& targetName, const fs::path& target) {
    if (const int fault = replaceFault().errorFor(target); fault != 0) {
        errno = fault;
        return -1;
    }
    return ::renameat(dirFd, name, dirFd, targetName.c_str());
}

// A rename over target that failed with errorNumber. The folder took the temporary file, so a refusal
// here is the target's own: a file this account may not replace (EACCES, EPERM: another owner's in a
// sticky folder, an immutable file), or one that is a mount point of its own (EBUSY), as a read-only
// bind mount of that one file is. Such a target is named as not writable; a full disk names the folder.
[[noreturn]] void failReplacing(int errorNumber, const fs::path& folder, const fs::path& target) {
    const std::string detail = std::string("rename: ") + std::strerror(errorNumber);
    if (isWriteDenied(errorNumber) || errorNumber == EBUSY)
        failWithCause(SavedReviewError::unavailable, StoreFileCause(StoreFileProblem::readOnly, target), detail);
    if (isDiskFull(errorNumber))
        failWithCause(SavedReviewError::unavailable, StoreFileCause(StoreFileProblem::diskFull, folder), detail);
    fail(SavedReviewError::unavailable, detail);
}

// Opens the next folder down without following a link. A link found there took a folder's place after
// the canonical check and is refused like one found by it; any other failure leaves errno set.
UniqueFd openStep(int parentFd, const char* name, int flags) {
    UniqueFd fd(openAt(parentFd, name, flags | O_DIRECTORY | O_NOFOLLOW));
    if (!fd.valid() && (errno == ELOOP || errno == ENOTDIR)) {
        const int error = errno;
        struct stat st {};
        if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            fail(SavedReviewError::invalid, "folder path contains a symbolic link");
        errno = error;
    }
    return fd;
}

// Opens the folder (an absolute, standardized path) for reading, walking it one component at a time from
// the root without following any link and creating each missing folder with mode 0700. Everything the
// writer does afterwards is relative to the descriptor, so swapping a folder on the way for a link can
// no longer lead the write elsewhere. A folder this account may not make there, or that finds the disk
// full, fails with StoreFileSystemError(readOnly or diskFull) naming the folder it was to be made in.
UniqueFd openFolder(const fs::path& folder) {
    UniqueFd current(openAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY));
    if (!current.valid()) throwErrno(errno, "open");
    const fs::path relative = folder.relative_path();
    fs::path reached = folder.root_path();
    for (auto it = relative.begin(); it != relative.end(); ++it) {
        const char* name = it->c_str();
        // Only the folder itself is read (listed and synchronized); searching the ones above needs no read
        // permission.
        const int flags = std::next(it) == relative.end() ? O_RDONLY : O_PATH;
        UniqueFd next = openStep(current.get(), name, flags);
        if (!next.valid() && errno == ENOENT) {
            if (makeFolderAt(current.get(), name) == 0) {
                // mkdir applies the umask; folders we create get exactly 0700 (before they are read).
                UniqueFd made = openStep(current.get(), name, O_PATH);
                struct stat st {};
                if (!made.valid() || ::fstat(made.get(), &st) != 0) throwErrno(errno, "open");
                if ((st.st_mode & 07777) != 0700 && ::fchmodat(current.get(), name, 0700, AT_SYMLINK_NOFOLLOW) != 0)
                    throwErrno(errno, "chmod");
            } else if (errno != EEXIST) {
                const int error = errno;
                if (isWriteDenied(error))
                    throw StoreFileSystemError(error, "mkdir", StoreFileCause(StoreFileProblem::readOnly, reached));
                if (isDiskFull(error))
                    throw StoreFileSystemError(error, "mkdir", StoreFileCause(StoreFileProblem::diskFull, reached));
                throwErrno(error, "mkdir");
            }
            next = openStep(current.get(), name, flags);
        }
        if (!next.valid()) throwErrno(errno, "open");
        current = std::move(next);
        reached /= *it;
    }
    return current;
}

// The storable-target rule for the entry name in the folder open at dirFd (AT_FDCWD for a path): a
// symbolic link, dangling or not, anything but a regular file, or a file larger than the cap is refused.
// An entry that cannot be examined counts as absent.
// A link or a non-file is named (shown) by path, the entry's full path.
void requireStorableAt(int dirFd, const char* name, std::int64_t maximumBytes, const fs::path& shown) {
    struct stat own {};
    if (::fstatat(dirFd, name, &own, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISLNK(own.st_mode))
        failWithCause(SavedReviewError::invalid, StoreFileCause(StoreFileProblem::notRegularFile, shown),
                      "target is a symbolic link");
    if (!S_ISREG(own.st_mode))
        failWithCause(SavedReviewError::invalid, StoreFileCause(StoreFileProblem::notRegularFile, shown),
                      "target is not a regular file");
    if (own.st_size < 0 || maximumBytes < 0 || own.st_size > maximumBytes)
        fail(SavedReviewError::invalid, "target larger than the cap");
}

// Whether name is one this writer gives its temporary files: the prefix and an upper-case UUID.
bool isPendingName(std::string_view name) {
    const std::string_view prefix = kPendingFilePrefix;
    return name.size() == prefix.size() + 36 && name.substr(0, prefix.size()) == prefix &&
           isUpperUuid(name.substr(prefix.size()));
}

// Removes the temporary files that a writer killed mid-write left in the folder: regular files of the
// writer's own naming last modified more than kAbandonedPendingSeconds ago. Anything else stays; every
// error only ends or skips the clean-up.
void removeAbandonedPendingFiles(int dirFd) {
    const int listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (listFd < 0) return;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return;
    }
    const std::time_t cutoff = std::time(nullptr) - kAbandonedPendingSeconds;
    while (const struct dirent* entry = ::readdir(dir)) {
        if (!isPendingName(entry->d_name)) continue;
        struct stat st {};
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (st.st_mtim.tv_sec < cutoff) ::unlinkat(dirFd, entry->d_name, 0);
    }
    ::closedir(dir);
}

std::function<int(int fd)>& folderSyncOverride() {
    static std::function<int(int fd)> sync;
    return sync;
}

// Makes a rename in the folder durable. The rename has replaced the target by then, so a failure here
// does not undo the write: the caller's file and whatever it keeps in memory already hold the new
// content. Reporting it as a failed write would leave the store believing the old content, so it is
// logged and the write counts as done.
void synchronizeAfterRename(int dirFd) {
    const auto& sync = folderSyncOverride();
    int error = 0;
    while ((sync ? sync(dirFd) : ::fsync(dirFd)) != 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
    }
    if (error != 0) {
        log::error("store", std::string("a replaced file's folder could not be synchronized: ") + std::strerror(error));
    }
}

// Removes the temporary file on every exit unless disarmed after the rename.
class PendingFile {
public:
    PendingFile(int dirFd, std::string name) : dirFd_(dirFd), name_(std::move(name)) {}
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile() {
        if (armed_) ::unlinkat(dirFd_, name_.c_str(), 0);
    }
    const char* name() const { return name_.c_str(); }
    void arm() { armed_ = true; }
    void disarm() { armed_ = false; }

private:
    int dirFd_;
    std::string name_;
    bool armed_ = false;
};

void writePending(const UniqueFd& dir, const fs::path& folder, const fs::path& target, std::int64_t maximumBytes,
                  const BeforeCommit& beforeCommit, const StreamingWriter& writer);

void writeAtomicallyWith(const fs::path& folder, const fs::path& target, std::int64_t maximumBytes,
                         const BeforeCommit& beforeCommit, const StreamingWriter& writer) {
    requireCanonicalFolder(folder);
    if (maximumBytes < 0) fail(SavedReviewError::invalid, "negative cap");
    const fs::path folderPath = standardized(folder);
    // Only a name directly inside the folder can be reached through the folder's descriptor.
    const fs::path targetPath = standardized(target);
    const std::string targetName = targetPath.filename().native();
    if (targetPath.parent_path() != folderPath || targetName.empty() || targetName == "." || targetName == "..")
        fail(SavedReviewError::invalid, "target is not a file in the folder");

    const UniqueFd dir = openFolder(folderPath);
    requireStorableAt(dir.get(), targetName.c_str(), maximumBytes, targetPath);
    removeAbandonedPendingFiles(dir.get());

    try {
        writePending(dir, folderPath, targetPath, maximumBytes, beforeCommit, writer);
    } catch (const StoreFileCause&) {
        throw;
    } catch (const std::system_error& error) {
        const std::error_category& category = error.code().category();
        if (category == std::generic_category() || category == std::system_category()) {
            const int errorNumber = error.code().value();
            if (isDiskFull(errorNumber))
                throw StoreFileSystemError(errorNumber, error.what(),
                                           StoreFileCause(StoreFileProblem::diskFull, folderPath));
            if (isWriteDenied(errorNumber))
                throw StoreFileSystemError(errorNumber, error.what(),
                                           StoreFileCause(StoreFileProblem::readOnly, folderPath));
        }
        throw;
    }
}

// The temporary file's write, its rename over target (directly inside folder, open as dir) and the
// folder's synchronization.
void writePending(const UniqueFd& dir, const fs::path& folder, const fs::path& target, std::int64_t maximumBytes,
                  const BeforeCommit& beforeCommit, const StreamingWriter& writer) {
    const std::string targetName = target.filename().native();
    PendingFile pending(dir.get(), std::string(kPendingFilePrefix) + newUuid());
    UniqueFd handle(openAt(dir.get(), pending.name(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    if (!handle.valid()) throwErrno(errno, "open");  // not ours: nothing to remove
    pending.arm();
    if (::fchmod(handle.get(), 0600) != 0) throwErrno(errno, "fchmod");

    std::int64_t written = 0;
    std::exception_ptr sinkError;
    ByteSink sink = [&](ByteView chunk) {
        if (sinkError) std::rethrow_exception(sinkError);
        try {
            writeBounded(handle, chunk, written, maximumBytes);
        } catch (...) {
            sinkError = std::current_exception();
            throw;
        }
    };
    writer(sink);
    // A writer that swallowed the sink's failure still fails the write.
    if (sinkError) std::rethrow_exception(sinkError);
    handle.synchronize();
    handle.close();

    if (beforeCommit) beforeCommit();

    if (replaceAt(dir.get(), pending.name(), targetName, target) != 0) failReplacing(errno, folder, target);
    pending.disarm();
    // The rename itself is durable only once the folder is.
    synchronizeAfterRename(dir.get());
}

}  // namespace

void makePrivateFolders(const fs::path& folder) { openFolder(standardized(folder)); }

std::vector<std::string> pendingFileNames(const fs::path& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    const int dirFd = ::dirfd(dir);
    while (const struct dirent* entry = ::readdir(dir)) {
        if (!isPendingName(entry->d_name)) continue;
        struct stat st {};
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

void promotePendingFile(const fs::path& folder, const std::string& pendingName, const fs::path& target,
                        std::int64_t maximumBytes) {
    requireCanonicalFolder(folder);
    const fs::path folderPath = standardized(folder);
    const fs::path targetPath = standardized(target);
    const std::string targetName = targetPath.filename().native();
    if (targetPath.parent_path() != folderPath || targetName.empty() || targetName == "." || targetName == ".." ||
        !isPendingName(pendingName))
        fail(SavedReviewError::invalid, "target is not a file in the folder");
    const UniqueFd dir = openFolder(folderPath);
    requireStorableAt(dir.get(), targetName.c_str(), maximumBytes, targetPath);
    requireStorableAt(dir.get(), pendingName.c_str(), maximumBytes, folderPath / pendingName);
    if (replaceAt(dir.get(), pendingName.c_str(), targetName, targetPath) != 0)
        failReplacing(errno, folderPath, targetPath);
    synchronizeAfterRename(dir.get());
}

void setFolderSyncForTesting(std::function<int(int fd)> sync) { folderSyncOverride() = std::move(sync); }

namespace {

// Refuses any symbolic link (dangling or not) among the leading components of path that exist. A missing
// component ends the walk.
void refuseLinksAlong(const fs::path& path) {
    fs::path prefix;
    for (const auto& component : path) {
        prefix /= component;
        struct stat st {};
        if (::lstat(prefix.c_str(), &st) != 0) break;
        if (S_ISLNK(st.st_mode)) fail(SavedReviewError::invalid, "folder path contains a symbolic link");
    }
}

}  // namespace

void requireCanonicalFolder(const fs::path& folder) {
    if (folder.empty()) fail(SavedReviewError::invalid, "empty folder path");
    // Walk the components as given, before any lexical clean-up: "link/.." would otherwise vanish from
    // the standardized path while the system still resolves it through the link. Any symbolic link
    // (dangling or not) means the path differs from its resolved form.
    refuseLinksAlong(folder);
    // The walk above stops at a missing component, but "missing/../link" cleans up lexically to "link",
    // and the folders are created along the standardized path: walk that one too.
    refuseLinksAlong(standardized(folder));
}

void requireStorableTarget(const fs::path& target, std::int64_t maximumBytes) {
    requireStorableAt(AT_FDCWD, target.c_str(), maximumBytes, target);
}

namespace {
std::atomic<int> boundedWriteFault{0};
}  // namespace

void setBoundedWriteFaultForTesting(int errorNumber) { boundedWriteFault.store(errorNumber); }

void setFolderMakeFaultForTesting(int errorNumber) { folderMakeFault.store(errorNumber); }

void setTargetReplaceFaultForTesting(const fs::path& target, int errorNumber) { replaceFault().set(target, errorNumber); }

int targetReplaceFault(const fs::path& target) { return replaceFault().errorFor(target); }

void writeBounded(UniqueFd& handle, ByteView data, std::int64_t& written, std::int64_t limit) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (limit < 0 || written < 0 || data.size() > kMax || written > limit - static_cast<std::int64_t>(data.size()))
        fail(SavedReviewError::invalid, "content exceeds the cap");
    if (const int fault = boundedWriteFault.load(); fault != 0) throwErrno(fault, "write");
    handle.write(data);
    written += static_cast<std::int64_t>(data.size());
}

void writeAtomically(const fs::path& folder, const fs::path& target, std::int64_t maximumBytes,
                     const BeforeCommit& beforeCommit, ByteView data) {
    writeAtomicallyWith(folder, target, maximumBytes, beforeCommit, [data](const ByteSink& sink) { sink(data); });
}

void writeAtomicallyStreaming(const fs::path& folder, const fs::path& target, std::int64_t maximumBytes,
                              const BeforeCommit& beforeCommit, const StreamingWriter& writer) {
    writeAtomicallyWith(folder, target, maximumBytes, beforeCommit, writer);
}

}  // namespace lumasift
