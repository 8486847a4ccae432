/*
 * Marks a runtime cache folder as in use by locking it and a record file inside it, and removes
 * folders whose locks are free. The constructor takes both locks and writes the record; the locks
 * last as long as the lease keeps its two descriptors. sweep() lists a parent and passes its
 * entries to classify, which tries the same locks in the same order without waiting, checks the
 * record and then deletes. verify() and classify share readRecord, so an owner's proof and a
 * sweep's proof follow the same rules.
 */
#include "StoreCore/Cache/RecoverableCacheLease.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "platform/core/Identifiers.h"
#include "platform/core/ProgrammingError.h"
#include "StoreCore/Cache/CacheFileSystem.h"
#include "StoreCore/Cache/CacheOwnershipError.h"
#include "StoreCore/Cache/OwnedCacheDirectory.h"
#include "StoreCore/Shared/JsonDecode.h"

namespace lumasift {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRuntimePrefix = "Runtime-";
constexpr off_t kMaximumRecordBytes = 1024;

[[noreturn]] void lost(const char* what) { fail(CacheOwnershipError::ownershipLost, what); }

// error lets callers tell a lock held elsewhere (EWOULDBLOCK) from a real failure. flock belongs
// to the open file, not the process, so a sweep in the owner's own process is turned away too.
bool lockExclusiveNow(int fd, int& error) {
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    error = rc == 0 ? 0 : errno;
    return rc == 0;
}

// The checked read of a recovery record through open descriptors: the folder and record must be ours,
// private and single-linked, the record must be the one the folder lists, describe this very folder, and
// carry the nonce that the owner marker holds. Every failure is ownershipLost except a record that does
// not decode, whose decoding error passes through.
RecoverableCacheLease::Record readRecord(int dirFd, int recordFd, std::string_view expectedName) {
    const uid_t uid = ::geteuid();
    struct stat dirStat {};
    // 07777 takes in the set-id and sticky bits, so 01700 is refused just as 0750 is.
    if (::fstat(dirFd, &dirStat) != 0 || !S_ISDIR(dirStat.st_mode) || dirStat.st_uid != uid ||
        (dirStat.st_mode & 07777) != 0700) {
        lost("cache folder is not private");
    }
    struct stat recordStat {};
    if (::fstat(recordFd, &recordStat) != 0 || !S_ISREG(recordStat.st_mode) || recordStat.st_uid != uid ||
        (recordStat.st_mode & 07777) != 0600 || recordStat.st_nlink != 1 || recordStat.st_size < 1 ||
        recordStat.st_size > kMaximumRecordBytes) {
        lost("recovery record is not private");
    }
    struct stat listed {};
    // The descriptor may lead to a file since unlinked and replaced under the same name; then the
    // inode listed in the folder differs.
    if (::fstatat(dirFd, cachefs::kRecoveryRecordName, &listed, AT_SYMLINK_NOFOLLOW) != 0 ||
        listed.st_dev != recordStat.st_dev || listed.st_ino != recordStat.st_ino) {
        lost("recovery record was replaced");
    }
    char buffer[kMaximumRecordBytes];
    const auto size = static_cast<std::size_t>(recordStat.st_size);
    if (cachefs::readAt(recordFd, buffer, size) != static_cast<ssize_t>(size)) lost("recovery record cannot be read");
    RecoverableCacheLease::Record record = RecoverableCacheLease::Record::decode(std::string_view(buffer, size));

    // The name must match the folder's present name, so a cache that was renamed is not accepted.
    if (record.version != 1 || record.name != expectedName || !isRuntimeCacheName(record.name) ||
        !cachefs::parsesAsUuid(record.nonce)) {
        lost("recovery record does not describe this cache");
    }
    // A copied folder carries the old record but has a new inode, and is refused here.
    if (record.device != static_cast<std::uint64_t>(dirStat.st_dev) ||
        record.inode != static_cast<std::uint64_t>(dirStat.st_ino) || record.uid != uid) {
        lost("recovery record names another folder");
    }

    UniqueFd owner(::openat(dirFd, cachefs::kOwnerMarkerName, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat ownerStat {};
    // The exact length matters: the nonce followed by a newline is refused.
    if (!owner.valid() || ::fstat(owner.get(), &ownerStat) != 0 || !S_ISREG(ownerStat.st_mode) ||
        ownerStat.st_uid != uid || (ownerStat.st_mode & 07777) != 0600 || ownerStat.st_nlink != 1 ||
        ownerStat.st_size != static_cast<off_t>(record.nonce.size())) {
        lost("owner marker is not private");
    }
    char nonce[OwnedCacheDirectory::kMarkerMaximumBytes];
    ssize_t n = cachefs::readAt(owner.get(), nonce, sizeof nonce);
    if (n != static_cast<ssize_t>(record.nonce.size()) ||
        std::string_view(nonce, static_cast<std::size_t>(n)) != record.nonce) {
        lost("owner marker does not match the record");
    }
    return record;
}

// live means another holder has a lock. preserved means nothing was deleted: the entry is not a
// provable cache, or external work still keeps it. failed covers a folder that changed between the
// checks as well as a removal that stopped part-way, so files may be gone.
enum class Outcome { recovered, live, preserved, failed };

// Whether the external-work marker in the folder keeps an abandoned cache. Work of a dead owner stops
// keeping its cache once the marker (a regular file, as beginExternalWork writes it) is older than the
// abandonment age; anything else that stands there, or cannot be examined, keeps it.
bool externalWorkKeeps(int dirFd, RecoverableCacheLease::WallTime now) {
    struct stat work {};
    if (::fstatat(dirFd, cachefs::kExternalWorkMarkerName, &work, AT_SYMLINK_NOFOLLOW) != 0) return errno != ENOENT;
    if (!S_ISREG(work.st_mode)) return true;
    using WallTime = RecoverableCacheLease::WallTime;
    const WallTime written(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(work.st_mtim.tv_sec) +
                                                                          std::chrono::nanoseconds(work.st_mtim.tv_nsec)));
    // An age exactly at the limit still keeps the cache, and so does a marker dated in the future,
    // whose age is negative.
    return now - written <= RecoverableCacheLease::kAbandonedExternalWorkAge;
}

// Takes the folder lock, then the record lock, reads the record on both sides of a fresh lookup of
// the name, and only then deletes. Doubts up to the first valid record count as preserved; later
// mismatches count as failed.
Outcome classify(int parentFd, const char* name, std::int64_t removalBudget, RecoverableCacheLease::WallTime now) {
    if (!isRuntimeCacheName(name)) return Outcome::preserved;
    UniqueFd dirFd = cachefs::openDirectory(parentFd, name);
    if (!dirFd.valid()) return Outcome::preserved;
    int error = 0;
    if (!lockExclusiveNow(dirFd.get(), error)) return error == EWOULDBLOCK ? Outcome::live : Outcome::preserved;
    UniqueFd recordFd(::openat(dirFd.get(), cachefs::kRecoveryRecordName, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    // A folder without a record, such as one made as non-recoverable, cannot be shown to be
    // abandoned and stays.
    if (!recordFd.valid()) return Outcome::preserved;
    if (!lockExclusiveNow(recordFd.get(), error)) return error == EWOULDBLOCK ? Outcome::live : Outcome::preserved;

    RecoverableCacheLease::Record first;
    try {
        first = readRecord(dirFd.get(), recordFd.get(), name);
    } catch (...) {
        rethrowProgrammingError();
        return Outcome::preserved;
    }
    struct stat lookup {};
    // The removal at the end goes by name, so the name must lead to the very folder that is
    // locked.
    if (::fstatat(parentFd, name, &lookup, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(lookup.st_mode)) return Outcome::failed;
    if (first.device != static_cast<std::uint64_t>(lookup.st_dev) ||
        first.inode != static_cast<std::uint64_t>(lookup.st_ino)) {
        return Outcome::failed;
    }
    try {
        // Reading again after the lookup shows that record, marker and folder still agree; a
        // difference means something is changing them.
        if (readRecord(dirFd.get(), recordFd.get(), name) != first) return Outcome::failed;
    } catch (...) {
        rethrowProgrammingError();
        return Outcome::failed;
    }
    if (externalWorkKeeps(dirFd.get(), now)) return Outcome::preserved;

    // Both locks stay held until the folder is gone, so its owner cannot come back mid-removal.
    try {
        // Each folder starts with the full budget; what one uses is not taken from the next.
        std::int64_t budget = removalBudget;
        cachefs::removeContents(dirFd.get(), lookup.st_dev, 0, RecoverableCacheLease::kRemovalMaxDepth, budget, true);
    } catch (...) {
        rethrowProgrammingError();
        return Outcome::failed;
    }
    // A missing file is a failure here, unlike in removeOwnedFolder, because readRecord has just
    // seen both.
    if (::unlinkat(dirFd.get(), cachefs::kOwnerMarkerName, 0) != 0 ||
        ::unlinkat(dirFd.get(), cachefs::kRecoveryRecordName, 0) != 0) {
        return Outcome::failed;
    }
    struct stat again {};
    if (::fstatat(parentFd, name, &again, AT_SYMLINK_NOFOLLOW) != 0 || again.st_dev != lookup.st_dev ||
        again.st_ino != lookup.st_ino || ::unlinkat(parentFd, name, AT_REMOVEDIR) != 0) {
        return Outcome::failed;
    }
    return Outcome::recovered;
}

}  // namespace

bool isRuntimeCacheName(std::string_view name) {
    // The length test, 8 + 36 = 44 characters, comes first because substr throws when its start
    // lies past the end.
    return name.size() == kRuntimePrefix.size() + 36 && name.substr(0, kRuntimePrefix.size()) == kRuntimePrefix &&
           isUpperUuid(name.substr(kRuntimePrefix.size()));
}

std::string RecoverableCacheLease::Record::encode() const {
    json::Json object = {{"version", version}, {"name", name},   {"nonce", nonce},
                         {"device", device},   {"inode", inode}, {"uid", uid}};
    return object.dump();
}

RecoverableCacheLease::Record RecoverableCacheLease::Record::decode(std::string_view text) {
    json::Json object = json::parse(text);
    json::requireObject(object, "");
    Record record;
    record.version = json::requireInt64(object, "version", "");
    record.name = json::requireString(object, "name", "");
    record.nonce = json::requireString(object, "nonce", "");
    record.device = json::requireUInt64(object, "device", "");
    record.inode = json::requireUInt64(object, "inode", "");
    std::uint64_t uid = json::requireUInt64(object, "uid", "");
    // Without this check 4294967296 would narrow to 0, the uid of root.
    if (uid > std::numeric_limits<std::uint32_t>::max()) throw json::JsonDecodeError("uid: out of range");
    record.uid = static_cast<std::uint32_t>(uid);
    return record;
}

// The folder must already exist under its final name, since name, device and inode go into the
// record. A throw part-way can leave a record on disk; OwnedCacheDirectory's constructor then
// removes the folder.
RecoverableCacheLease::RecoverableCacheLease(const fs::path& directory, std::string_view nonce) {
    const std::string name = directory.filename().string();
    if (!isRuntimeCacheName(name)) fail(CacheOwnershipError::invalidParent, "not a runtime-cache name");
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0) fail(CacheOwnershipError::unavailable, "cache folder cannot be examined");
    record_ = Record{1,
                     name,
                     std::string(nonce),
                     static_cast<std::uint64_t>(st.st_dev),
                     static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint32_t>(::geteuid())};

    // The folder lock comes first, so a record never exists without its creator holding that lock.
    UniqueFd root = cachefs::openDirectory(AT_FDCWD, directory.c_str());
    int error = 0;
    if (!root.valid() || !lockExclusiveNow(root.get(), error)) {
        fail(CacheOwnershipError::unavailable, "cache folder cannot be locked");
    }
    // O_EXCL refuses a record left by an earlier lease. No sweep can step in between creating the
    // file and locking it, because it needs the folder lock first.
    UniqueFd file(
        ::openat(root.get(), cachefs::kRecoveryRecordName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid() || !lockExclusiveNow(file.get(), error)) {
        fail(CacheOwnershipError::unavailable, "recovery record cannot be created or locked");
    }
    const std::string text = record_.encode();
    ssize_t written;
    do {
        // Repeated only when a signal interrupted it before any byte was written; a short write is
        // not continued but fails the length test below.
        written = ::write(file.get(), text.data(), text.size());
    } while (written < 0 && errno == EINTR);
    // The umask must not decide the mode: readers insist on exactly 0600.
    if (written != static_cast<ssize_t>(text.size()) || ::fchmod(file.get(), 0600) != 0 || ::fsync(file.get()) != 0) {
        fail(CacheOwnershipError::unavailable, "recovery record cannot be written");
    }
    // Until this point the local descriptors own the locks, so a throw above releases them.
    rootFD_ = std::move(root);
    fd_ = std::move(file);
}

// Closing the descriptors drops the locks but leaves the record, which is what lets a later sweep
// recover the folder.
RecoverableCacheLease::~RecoverableCacheLease() = default;

// Opens the folder afresh by path but reads through the record descriptor held since creation, so
// a replaced folder or record shows. Closing the extra descriptor does not drop the lease's folder
// lock, which belongs to rootFD_.
void RecoverableCacheLease::verify(const fs::path& directory) const {
    UniqueFd dirFd = cachefs::openDirectory(AT_FDCWD, directory.c_str());
    if (!dirFd.valid()) lost("cache folder cannot be opened");
    if (readRecord(dirFd.get(), fd_.get(), record_.name) != record_) lost("recovery record changed");
}

CacheRecoverySummary RecoverableCacheLease::sweep(const fs::path& parent, std::int64_t limit) {
    return sweep(parent, limit, kRemovalBudget, WallTime::clock::now());
}

CacheRecoverySummary RecoverableCacheLease::sweep(const fs::path& parent, std::int64_t limit, std::int64_t removalBudget) {
    return sweep(parent, limit, removalBudget, WallTime::clock::now());
}

CacheRecoverySummary RecoverableCacheLease::sweep(const fs::path& parent, std::int64_t limit, std::int64_t removalBudget,
                                                  WallTime now) {
    if (limit < 1 || limit > 4096) fail(CacheOwnershipError::invalidParent, "sweep limit out of range");
    OwnedCacheDirectory::requireSafeParent(parent);
    UniqueFd parentFd = cachefs::openDirectory(AT_FDCWD, cachefs::standardized(parent)->c_str());
    if (!parentFd.valid()) fail(CacheOwnershipError::invalidParent, "parent cannot be opened");
    // closedir() closes the descriptor given to fdopendir, so the listing gets a duplicate and
    // parentFd stays open for classify.
    int listFd = ::fcntl(parentFd.get(), F_DUPFD_CLOEXEC, 0);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0) ::close(listFd);
        fail(CacheOwnershipError::unavailable, "parent cannot be listed");
    }

    CacheRecoverySummary summary;
    std::int64_t examined = 0;
    for (;;) {
        errno = 0;
        struct dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) {
                ::closedir(dir);
                fail(CacheOwnershipError::unavailable, "parent listing failed");
            }
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        // Tested before the next entry is counted: with limit 2, two entries end normally and a
        // third sets reachedLimit. Entries that are not caches count too.
        if (examined == limit) {
            summary.reachedLimit = true;
            break;
        }
        ++examined;
        // classify() may reset errno; readdir's own errno is cleared before each call above.
        switch (classify(parentFd.get(), entry->d_name, removalBudget, now)) {
            case Outcome::recovered: ++summary.recovered; break;
            case Outcome::live: ++summary.live; break;
            case Outcome::preserved: ++summary.preserved; break;
            case Outcome::failed: ++summary.failed; break;
        }
    }
    ::closedir(dir);
    return summary;
}

}  // namespace lumasift
