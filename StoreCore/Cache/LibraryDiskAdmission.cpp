/*
 * Measures how much room a cache folder takes and how much its file system has left, and decides
 * whether a scan's next step still fits. inspect() fills a LibraryDiskState from statvfs and from
 * sumAllocated, a recursive walk over open descriptors. The policy methods take such figures as
 * plain numbers: they return quietly to admit a step and throw through refuse() to stop it.
 * Measuring and deciding share no state, so a verdict holds only for the figures passed in.
 */
#include "StoreCore/Cache/LibraryDiskAdmission.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "StoreCore/Shared/ReviewTypes.h"

namespace lumasift {

namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

[[noreturn]] void refuse(const char* why) { fail(ReviewFailure::insufficientStorage, why); }

[[noreturn]] void throwErrno(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Signed overflow is undefined behaviour and could turn a huge size into a small one that passes,
// so it becomes a refusal.
std::int64_t add(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (__builtin_add_overflow(a, b, &out)) refuse("size arithmetic overflows");
    return out;
}

// A negative result is not an error here: available 10 less extra 30 gives -20, which then falls
// below any accepted minimumFreeBytes.
std::int64_t subtract(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (__builtin_sub_overflow(a, b, &out)) refuse("size arithmetic overflows");
    return out;
}

// Reserve plus count x per-asset; nothing when either step overflows.
bool allowance(const LibraryDiskPolicy& policy, std::int64_t count, std::int64_t& out) {
    // out holds no usable total when this returns false. With the live policy, 1,000 assets give
    // 16,384,000 + 67,108,864 = 83,492,864 bytes.
    std::int64_t product;
    if (__builtin_mul_overflow(count, policy.metadataBytesPerAsset, &product)) return false;
    return !__builtin_add_overflow(policy.metadataReserveBytes, product, &out);
}

// Adds the allocation of every regular file below the folder open at dirFd (which this takes over).
// Entries that vanish mid-walk count as nothing; any symbolic link refuses the whole inspection.
void sumAllocated(int dirFd, std::int64_t& sum) {
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        // Saved first, because close() may overwrite errno. The descriptor is closed by hand only
        // on this path; after a successful fdopendir, closedir() does it.
        int error = errno;
        ::close(dirFd);
        throwErrno(error, "cannot list folder");
    }
    struct Closer {
        DIR* dir;
        ~Closer() { ::closedir(dir); }
    } closer{dir};
    const int fd = ::dirfd(dir);
    for (;;) {
        // readdir() returns null both at the end and on an error; only a cleared errno tells them
        // apart.
        errno = 0;
        struct dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) throwErrno(errno, "folder listing failed");
            return;
        }
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        unsigned char type = entry->d_type;
        if (type == DT_LNK) refuse("symbolic link in the cache");
        if (type == DT_DIR) {
            // Opening relative to fd keeps the walk in this tree even if an outer folder is
            // renamed, and O_NOFOLLOW stops a link put in the folder's place from being followed.
            int child = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                if (errno == ENOENT) continue;
                if (errno == ELOOP) refuse("symbolic link in the cache");
                throwErrno(errno, "cannot open subfolder");
            }
            sumAllocated(child, sum);
            continue;
        }
        // Some file systems report DT_UNKNOWN, so those entries go on to fstatat; sockets, pipes
        // and devices add nothing.
        if (type != DT_REG && type != DT_UNKNOWN) continue;
        struct stat st {};
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            throwErrno(errno, "cannot examine file");
        }
        if (S_ISLNK(st.st_mode)) refuse("symbolic link in the cache");
        if (S_ISDIR(st.st_mode)) {
            int child = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                if (errno == ENOENT) continue;
                if (errno == ELOOP) refuse("symbolic link in the cache");
                throwErrno(errno, "cannot open subfolder");
            }
            sumAllocated(child, sum);
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        std::int64_t bytes;
        // st_blocks counts 512-byte units whatever the file system's block size: 8 blocks are
        // 4,096 bytes. A sparse file thus counts by what it occupies, not by its length, and a
        // file with two hard links in the tree counts twice.
        if (st.st_blocks < 0 ||
            __builtin_mul_overflow(static_cast<std::int64_t>(st.st_blocks), std::int64_t{512}, &bytes) ||
            __builtin_add_overflow(sum, bytes, &sum)) {
            refuse("allocated size overflows");
        }
    }
}

}  // namespace

void LibraryDiskPolicy::admit(std::int64_t available, std::int64_t allocated, std::int64_t extra) const {
    if (available < 0 || allocated < 0 || extra < 0 || maximumAllocatedBytes < 1 || minimumFreeBytes < 0 ||
        metadataReserveBytes < 0) {
        refuse("invalid admission input");
    }
    // In live figures, 400 MiB allocated + 64 reserve + 40 extra is 504 of 512 MiB and passes; 50
    // extra makes 514 and is refused.
    const std::int64_t used = add(add(allocated, metadataReserveBytes), extra);
    const std::int64_t freeAfter = subtract(subtract(available, extra), metadataReserveBytes);
    if (used > maximumAllocatedBytes || freeAfter < minimumFreeBytes) refuse("not enough disk space");
}

void LibraryDiskPolicy::admitWithMetadata(std::int64_t available, std::int64_t allocated, std::int64_t staged,
                                          std::int64_t extra, std::int64_t selectionCount) const {
    if (available < 0 || allocated < 0 || staged < 0 || extra < 0 || selectionCount < 0 || maximumAllocatedBytes < 1 ||
        minimumFreeBytes < 0 || metadataReserveBytes < 0 || metadataBytesPerAsset < 0) {
        refuse("invalid admission input");
    }
    // staged may exceed allocated; then no allocation is left to count as metadata and only the
    // reserve remains.
    const std::int64_t metadata = add(std::max<std::int64_t>(subtract(allocated, staged), 0), metadataReserveBytes);
    const std::int64_t stagedTotal = add(staged, extra);
    const std::int64_t freeAfter = subtract(subtract(available, extra), metadataReserveBytes);
    if (stagedTotal > maximumAllocatedBytes) refuse("staged originals exceed the cache budget");
    std::int64_t allowed;
    // An allowance too large for 64 bits skips this test. Under the live policy the maximum of 512
    // MiB governs up to 28,672 assets; 40,000 assets raise the ceiling to 625 + 64 = 689 MiB.
    if (allowance(*this, selectionCount, allowed) && std::max(allowed, maximumAllocatedBytes) < metadata) {
        refuse("metadata exceeds its allowance");
    }
    if (freeAfter < minimumFreeBytes) refuse("not enough disk space");
}

std::int64_t LibraryDiskPolicy::metadataEstimate(std::int64_t selectionCount) const {
    if (selectionCount < 0) return 0;
    std::int64_t allowed;
    if (!allowance(*this, selectionCount, allowed)) return kInt64Max;
    return std::max(allowed, maximumAllocatedBytes);
}

void LibraryDiskPolicy::admitDisk(std::int64_t available, std::int64_t allocated, std::int64_t staged, std::int64_t extra,
                                  bool indexedEngine, std::int64_t selectionCount) const {
    if (indexedEngine) {
        admitWithMetadata(available, allocated, staged, extra, selectionCount);
    } else {
        admit(available, allocated, extra);
    }
}

LibraryDiskState LocalLibraryDiskInspector::inspect(const std::filesystem::path& folder) const {
    struct statvfs fsStat {};
    if (::statvfs(folder.c_str(), &fsStat) != 0) throwErrno(errno, "cannot read file-system attributes");
    LibraryDiskState state;
    std::uint64_t freeBytes;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(fsStat.f_bavail), static_cast<std::uint64_t>(fsStat.f_frsize),
                               &freeBytes) ||
        freeBytes > static_cast<std::uint64_t>(kInt64Max)) {
        refuse("free size cannot be represented");
    }
    state.availableBytes = static_cast<std::int64_t>(freeBytes);

    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) refuse("symbolic link in the cache");
        // A link opened with both O_DIRECTORY and O_NOFOLLOW can be reported as ENOTDIR, so lstat
        // separates it from a plain file, which returns with allocatedBytes still 0.
        if (errno == ENOTDIR) {
            struct stat st {};
            if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) refuse("symbolic link in the cache");
            return state;
        }
        throwErrno(errno, "cannot open folder");
    }
    sumAllocated(fd, state.allocatedBytes);
    return state;
}

}  // namespace lumasift
