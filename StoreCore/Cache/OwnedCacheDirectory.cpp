/*
 * Creates a private folder, proves it is still the same one before working in it, and at last
 * empties and removes it. The constructor records the folder's device, inode and nonce;
 * verifyLocked compares them with what the path leads to now, and the operations on the folder's
 * contents run it before they act. beginExternalWork and endExternalWork form a pair joined by a
 * token in a marker file, and close() refuses while that marker stands. Once closed_ is set,
 * verifyLocked throws closed, which ends further work through the object.
 */
#include "StoreCore/Cache/OwnedCacheDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "platform/core/Identifiers.h"
#include "platform/core/ProgrammingError.h"
#include "StoreCore/Cache/CacheFileSystem.h"
#include "StoreCore/Shared/AtomicFileWriter.h"
#include "StoreCore/Shared/ReviewTypes.h"

namespace lumasift {

namespace fs = std::filesystem;

namespace {

// Our own folders are shallow; the cap only keeps the descriptor-per-level removal bounded.
constexpr int kCloseMaxDepth = 255;

[[noreturn]] void throwMarkerErrno(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Creates path exclusively (never through a link), writes text, sets 0600 explicitly (the umask must not
// decide) and optionally fsyncs. Platform errors pass through; a failure after creation leaves the file.
void writeNewPrivateFile(const fs::path& path, std::string_view text, bool synchronize) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) throwMarkerErrno(errno, "cannot create marker");
    fd.write(asBytes(text));
    if (::fchmod(fd.get(), 0600) != 0) throwMarkerErrno(errno, "cannot protect marker");
    if (synchronize) fd.synchronize();
}

// Reads a small marker file, refusing anything but a regular file within the cap.
std::string readMarker(const fs::path& path) {
    requireStorableTarget(path, OwnedCacheDirectory::kMarkerMaximumBytes);
    // O_NONBLOCK keeps the open from hanging if a pipe has been put at this path.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) throwMarkerErrno(errno, "cannot open marker");
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throwMarkerErrno(errno, "cannot examine marker");
    // The file may have been swapped since the target check; check what was actually opened.
    if (!S_ISREG(st.st_mode) || st.st_size > OwnedCacheDirectory::kMarkerMaximumBytes) {
        fail(SavedReviewError::invalid, "marker is not a small regular file");
    }
    // One byte more than the cap: a file that grows after fstat reads as 129 bytes and is refused
    // instead of being cut to 128.
    char buffer[OwnedCacheDirectory::kMarkerMaximumBytes + 1];
    ssize_t n = cachefs::readAt(fd.get(), buffer, sizeof buffer);
    if (n < 0) throwMarkerErrno(errno, "cannot read marker");
    if (n > OwnedCacheDirectory::kMarkerMaximumBytes) fail(SavedReviewError::invalid, "marker grew past its cap");
    return std::string(buffer, static_cast<std::size_t>(n));
}

// Inode numbers are unique only within one device, so both must match.
bool sameIdentity(const struct stat& st, dev_t device, ino_t inode) { return st.st_dev == device && st.st_ino == inode; }

// Removes parent/name with everything in it, provided it is still the folder (device, inode) we made.
// The owner marker and recovery record go last, so a removal that stops part-way leaves a folder whose
// ownership can still be proven (and which a later close or sweep can finish).
void removeOwnedFolder(const fs::path& parent, const std::string& name, dev_t device, ino_t inode) {
    // Holding the parent open makes the first lookup and the final removal act in the same folder,
    // even if its path is renamed meanwhile.
    UniqueFd parentFd = cachefs::openDirectory(AT_FDCWD, parent.c_str());
    if (!parentFd.valid()) fail(CacheOwnershipError::unavailable, "cannot open the parent folder");
    UniqueFd dirFd = cachefs::openDirectory(parentFd.get(), name.c_str());
    struct stat opened {};
    if (!dirFd.valid() || ::fstat(dirFd.get(), &opened) != 0 || !sameIdentity(opened, device, inode)) {
        fail(CacheOwnershipError::ownershipLost, "the folder is no longer the one created");
    }
    std::int64_t budget = std::numeric_limits<std::int64_t>::max();
    cachefs::removeContents(dirFd.get(), device, 0, kCloseMaxDepth, budget, true);
    for (const char* marker : {cachefs::kOwnerMarkerName, cachefs::kRecoveryRecordName}) {
        // A missing marker is fine: a non-recoverable folder has no recovery record, and a failed
        // construction may have written neither.
        if (::unlinkat(dirFd.get(), marker, 0) != 0 && errno != ENOENT) {
            fail(CacheOwnershipError::unavailable, "cannot remove an owner marker");
        }
    }
    dirFd.reset();
    struct stat again {};
    // The final removal goes by name, so the name must still lead to the folder just emptied.
    // AT_REMOVEDIR takes only an empty folder; an entry added meanwhile makes it fail.
    if (::fstatat(parentFd.get(), name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 || !sameIdentity(again, device, inode)) {
        fail(CacheOwnershipError::ownershipLost, "the folder was replaced while it was removed");
    }
    if (::unlinkat(parentFd.get(), name.c_str(), AT_REMOVEDIR) != 0) {
        fail(CacheOwnershipError::unavailable, "cannot remove the folder");
    }
}

}  // namespace

// A slash would let parent/name reach into another folder. Dots inside a longer name are accepted:
// "a..b" passes.
bool OwnedCacheDirectory::isValidName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find(':') == std::string_view::npos;
}

void OwnedCacheDirectory::requireSafeParent(const fs::path& parent) {
    auto plain = cachefs::standardized(parent);
    if (!plain || !cachefs::isCanonical(parent)) fail(CacheOwnershipError::invalidParent, "parent path is not canonical");
    struct stat st {};
    // Other users able to write to the parent could rename or replace the owned folder. Mode 0755
    // & 022 is 0 and passes; 0775 & 022 is 020 and is refused. lstat makes a link fail S_ISDIR.
    if (::lstat(plain->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        fail(CacheOwnershipError::invalidParent, "parent folder is unsafe");
    }
}

OwnedCacheDirectory::OwnedCacheDirectory(const fs::path& parent, std::string_view name, bool recoverable)
    : nonce_(newUuid()) {
    // The argument checks come before mkdir, so a refused argument leaves nothing on disk.
    if (!isValidName(name)) fail(CacheOwnershipError::invalidParent, "invalid folder name");
    if (!cachefs::isCanonical(parent)) fail(CacheOwnershipError::invalidParent, "parent path is not canonical");
    requireSafeParent(parent);
    if (recoverable && !isRuntimeCacheName(name)) fail(CacheOwnershipError::invalidParent, "not a runtime-cache name");

    parent_ = *cachefs::standardized(parent);
    name_ = std::string(name);
    directory_ = parent_ / name_;

    // mkdir is itself the test for an existing folder; checking first would leave a gap in which
    // another process could create it.
    if (::mkdir(directory_.c_str(), 0700) != 0) {
        if (errno == EEXIST) fail(CacheOwnershipError::alreadyExists, "folder exists already");
        fail(CacheOwnershipError::unavailable, std::strerror(errno));
    }
    // mkdir applies the umask; the folder's mode is ours to decide.
    struct stat st {};
    if (::chmod(directory_.c_str(), 0700) != 0 || ::lstat(directory_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        ::rmdir(directory_.c_str());
        fail(CacheOwnershipError::unavailable, "new folder cannot be examined");
    }
    // Recorded before the try block because the clean-up there deletes only a folder with this
    // identity.
    device_ = st.st_dev;
    inode_ = st.st_ino;

    try {
        // The marker comes before the lease, since readRecord accepts a record only if the marker
        // holds the same nonce.
        writeNewPrivateFile(directory_ / cachefs::kOwnerMarkerName, nonce_, false);
        if (recoverable) recoveryLease_ = std::make_unique<RecoverableCacheLease>(directory_, nonce_);
    } catch (...) {
        // An ordinary clean-up failure is dropped so that the outer throw still reports the
        // original error.
        try {
            removeOwnedFolder(parent_, name_, device_, inode_);
        } catch (...) {
            rethrowProgrammingError();
        }
        throw;
    }
}

OwnedCacheDirectory::~OwnedCacheDirectory() = default;

bool OwnedCacheDirectory::isRecoverable() const {
    std::lock_guard guard(lock_);
    return recoveryLease_ != nullptr;
}

bool OwnedCacheDirectory::isClosed() const {
    std::lock_guard guard(lock_);
    return closed_;
}

void OwnedCacheDirectory::verifyOwnership() {
    std::lock_guard guard(lock_);
    verifyLocked();
}

// The caller must hold lock_. Device and inode expose a folder that was swapped; the nonce also
// exposes a new folder that happens to have been given a freed inode number. A marker that cannot
// be read throws from readMarker instead of giving ownershipLost.
void OwnedCacheDirectory::verifyLocked() {
    if (closed_) fail(CacheOwnershipError::closed);
    struct stat st {};
    if (::lstat(directory_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !sameIdentity(st, device_, inode_) ||
        st.st_uid != ::geteuid() || !cachefs::isCanonical(directory_)) {
        fail(CacheOwnershipError::ownershipLost, "folder identity changed");
    }
    if (readMarker(directory_ / cachefs::kOwnerMarkerName) != nonce_) {
        fail(CacheOwnershipError::ownershipLost, "owner marker changed");
    }
    if (recoveryLease_) recoveryLease_->verify(directory_);
}

bool OwnedCacheDirectory::contains(const fs::path& path) {
    std::lock_guard guard(lock_);
    return containsLocked(path);
}

bool OwnedCacheDirectory::containsLocked(const fs::path& path) {
    verifyLocked();
    auto plain = cachefs::standardized(path);
    if (!plain) return false;
    const std::string& text = plain->native();
    const std::string& root = directory_.native();
    // With root /a/c, the path /a/cd fails at the slash test, and /a/c itself and /a/c/ are too
    // short; /a/c/x passes.
    if (text.size() <= root.size() + 1 || text.compare(0, root.size(), root) != 0 || text[root.size()] != '/') {
        return false;
    }
    // A link on the way makes the resolved path differ from the written one. A path with no
    // resolved form counts as outside.
    auto resolved = cachefs::resolvedStandardized(path);
    return resolved && *resolved == *plain;
}

fs::path OwnedCacheDirectory::makeSubdirectory(std::string_view name) {
    std::lock_guard guard(lock_);
    verifyLocked();
    if (!isValidName(name)) fail(CacheOwnershipError::invalidParent, "invalid subfolder name");
    fs::path sub = directory_ / std::string(name);
    // Only a subfolder made here gets mode 0700; one that exists already keeps its mode and must
    // pass the checks below.
    if (::mkdir(sub.c_str(), 0700) == 0) {
        if (::chmod(sub.c_str(), 0700) != 0) fail(CacheOwnershipError::unavailable, "cannot set subfolder mode");
    } else if (errno != EEXIST) {
        fail(CacheOwnershipError::unavailable, std::strerror(errno));
    }
    struct stat st {};
    if (::lstat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || !containsLocked(sub)) {
        fail(CacheOwnershipError::ownershipLost, "subfolder is not ours");
    }
    return sub;
}

std::string OwnedCacheDirectory::beginExternalWork() {
    std::lock_guard guard(lock_);
    verifyLocked();
    // The caller has to keep this token: endExternalWork removes the marker only for the same
    // text, and close() refuses until then.
    std::string token = newUuid();
    // Exclusive creation: a second piece of work cannot mark the folder while the first is marked.
    writeNewPrivateFile(directory_ / cachefs::kExternalWorkMarkerName, token, true);
    // The marker must survive a crash, so the new directory entry is made durable too.
    UniqueFd dirFd = cachefs::openDirectory(AT_FDCWD, directory_.c_str());
    if (!dirFd.valid() || ::fsync(dirFd.get()) != 0) {
        fail(CacheOwnershipError::unavailable, "cannot synchronize the folder");
    }
    return token;
}

void OwnedCacheDirectory::endExternalWork(std::string_view token) {
    std::lock_guard guard(lock_);
    verifyLocked();
    fs::path marker = directory_ / cachefs::kExternalWorkMarkerName;
    requireStorableTarget(marker, kMarkerMaximumBytes);
    if (!cachefs::parsesAsUuid(token)) fail(CacheOwnershipError::ownershipLost, "malformed work token");
    if (readMarker(marker) != token) fail(CacheOwnershipError::ownershipLost, "work token does not match");
    if (::unlink(marker.c_str()) != 0) throwMarkerErrno(errno, "cannot remove the external-work marker");
}

void OwnedCacheDirectory::close() {
    std::lock_guard guard(lock_);
    if (closed_) return;
    struct stat st {};
    if (::lstat(directory_.c_str(), &st) != 0 && errno == ENOENT) {
        // Someone else removed it; the lease's locks go with the object.
        closed_ = true;
        return;
    }
    verifyLocked();
    // Only a proven absence (ENOENT) lets the removal go on; an lstat that fails for another
    // reason counts as work in progress.
    if (::lstat((directory_ / cachefs::kExternalWorkMarkerName).c_str(), &st) == 0 || errno != ENOENT) {
        fail(CacheOwnershipError::ownershipLost, "external work is in progress");
    }
    // closed_ is set only after the removal succeeded, so a close that throws leaves the object
    // open. The lease goes last: its locks make a sweep see the folder as live while it is being
    // emptied.
    removeOwnedFolder(parent_, name_, device_, inode_);
    closed_ = true;
    recoveryLease_.reset();
}

CacheRecoverySummary OwnedCacheDirectory::recoverStaleCaches(const fs::path& parent, std::int64_t limit) {
    return RecoverableCacheLease::sweep(parent, limit);
}

CacheRecoverySummary OwnedCacheDirectory::recoverStaleCaches(const fs::path& parent, std::int64_t limit,
                                                             RecoverableCacheLease::WallTime now) {
    return RecoverableCacheLease::sweep(parent, limit, RecoverableCacheLease::kRemovalBudget, now);
}

}  // namespace lumasift
