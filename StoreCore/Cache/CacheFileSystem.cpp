/*
 * Gives paths a comparable canonical form and empties folder trees through open descriptors. Both
 * path forms end in standardized, which lets isCanonical compare them directly. Removal recurses
 * one folder at a time, shares one entry budget by reference across the levels, and compares each
 * subfolder with its first stat before entering and before deleting it. The read and UUID helpers
 * stand alone.
 */
#include "StoreCore/Cache/CacheFileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "StoreCore/Cache/CacheOwnershipError.h"

namespace lumasift::cachefs {

namespace fs = std::filesystem;

UniqueFd openDirectory(int dirFd, const char* name) {
    int fd;
    do {
        fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // A failed open comes back as a handle around a negative descriptor, so callers must test
    // valid() before using it.
    return UniqueFd(fd);
}

std::optional<fs::path> standardized(const fs::path& path) {
    if (path.empty() || !path.is_absolute()) return std::nullopt;
    // Normalizing keeps a trailing separator: "/a/b/../c/" becomes "/a/c/", and the loop below
    // then yields "/a/c". The size test keeps the root "/" intact.
    fs::path normal = path.lexically_normal();
    std::string text = normal.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(text);
}

std::optional<fs::path> resolvedStandardized(const fs::path& path) {
    if (path.empty() || !path.is_absolute()) return std::nullopt;
    // Resolve the path as the system would walk it: ".." after a symbolic link leads out of the link's
    // target, so nothing is normalized lexically before the links are resolved. The deepest ancestor that
    // exists is resolved with realpath and the missing rest appended; an existing component that cannot
    // be resolved (a dangling link) fails.
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    fs::path existing(text);
    std::vector<fs::path> missing;
    struct stat st {};
    // lstat makes a dangling link count as existing, so the walk stops there and realpath fails,
    // where stat would have treated the link as a missing name.
    while (::lstat(existing.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::nullopt;
        // The parent of the root is the root itself, so without this exit the loop would never
        // end.
        if (existing == existing.root_path()) return std::nullopt;
        missing.push_back(existing.filename());
        existing = existing.parent_path();
    }
    char buffer[PATH_MAX];
    if (!::realpath(existing.c_str(), buffer)) return std::nullopt;
    fs::path result(buffer);
    // Names were collected from the end: for "/a/x/y" with only "/a" present, missing holds y, x,
    // and the reverse walk appends x, then y.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) result /= *it;
    return standardized(result);
}

// Both sides are normalized, so "/a/../b" passes when no link is involved, and so does a path
// whose last parts do not exist yet.
bool isCanonical(const fs::path& path) {
    auto plain = standardized(path);
    if (!plain) return false;
    auto resolved = resolvedStandardized(path);
    return resolved && *resolved == *plain;
}

namespace {

[[noreturn]] void failWith(CacheOwnershipError code, const char* what) { fail(code, what); }

// Inode numbers are unique only within one device, so both fields must match.
bool sameIdentity(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

void removeContents(int dirFd, dev_t device, int depth, int maxDepth, std::int64_t& budget, bool skipMarkers) {
    if (depth > maxDepth) failWith(CacheOwnershipError::unavailable, "folder tree too deep to remove");

    // Collect the names first and close the listing, so one descriptor per level is held while recursing.
    std::vector<std::string> names;
    {
        // closedir closes the descriptor it was given, while dirFd is still needed for the
        // removals below, so the listing gets a duplicate. The two share one read position, hence
        // the rewind.
        int listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
        if (listFd < 0) failWith(CacheOwnershipError::unavailable, "cannot list folder");
        DIR* dir = ::fdopendir(listFd);
        if (!dir) {
            ::close(listFd);
            failWith(CacheOwnershipError::unavailable, "cannot list folder");
        }
        ::rewinddir(dir);
        for (;;) {
            // readdir returns null both at the end and on an error; only a cleared errno tells
            // them apart.
            errno = 0;
            struct dirent* entry = ::readdir(dir);
            if (!entry) {
                if (errno != 0) {
                    ::closedir(dir);
                    failWith(CacheOwnershipError::unavailable, "folder listing failed");
                }
                break;
            }
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            // Skipped markers cost no budget. The recursive call passes false, so files with these
            // names in subfolders are removed like any other.
            if (skipMarkers && depth == 0 &&
                (std::strcmp(name, kRecoveryRecordName) == 0 || std::strcmp(name, kOwnerMarkerName) == 0)) {
                continue;
            }
            // With a budget of 3 and four entries the count runs 2, 1, 0, -1, and the fourth entry
            // fails the call during the listing.
            if (--budget < 0) {
                ::closedir(dir);
                failWith(CacheOwnershipError::unavailable, "too many entries to remove");
            }
            names.emplace_back(name);
        }
        ::closedir(dir);
    }

    for (const std::string& name : names) {
        struct stat lookup {};
        if (::fstatat(dirFd, name.c_str(), &lookup, AT_SYMLINK_NOFOLLOW) != 0 || lookup.st_dev != device) {
            failWith(CacheOwnershipError::ownershipLost, "entry vanished or lies on another device");
        }
        if (!S_ISDIR(lookup.st_mode)) {
            // Symbolic links are unlinked themselves; their targets are never touched.
            if (::unlinkat(dirFd, name.c_str(), 0) != 0) failWith(CacheOwnershipError::unavailable, "cannot remove file");
            continue;
        }
        UniqueFd child = openDirectory(dirFd, name.c_str());
        struct stat opened {};
        // Comparing the opened folder with the earlier lookup catches a name that was pointed at
        // another folder between the two calls.
        if (!child.valid() || ::fstat(child.get(), &opened) != 0 || !sameIdentity(opened, lookup)) {
            failWith(CacheOwnershipError::ownershipLost, "subfolder changed while being removed");
        }
        removeContents(child.get(), device, depth + 1, maxDepth, budget, false);
        child.reset();
        struct stat again {};
        // The name must still lead to the folder just emptied. AT_REMOVEDIR refuses a folder that
        // is not empty, so an entry added meanwhile also ends here.
        if (::fstatat(dirFd, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 || !sameIdentity(again, lookup) ||
            ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) {
            failWith(CacheOwnershipError::ownershipLost, "subfolder changed or could not be removed");
        }
    }
}

ssize_t readAt(int fd, char* buffer, std::size_t capacity) {
    std::size_t total = 0;
    while (total < capacity) {
        // pread takes an explicit offset, so the descriptor's own position neither matters nor
        // moves.
        ssize_t n = ::pread(fd, buffer + total, capacity - total, static_cast<off_t>(total));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // End of file: a 6-byte file read with capacity 10 returns 6.
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(total);
}

bool parsesAsUuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        char c = text[i];
        // Hyphens follow the groups of 8, 4, 4 and 4 digits: 8, 8+1+4=13, 18 and 23. Version and
        // variant digits are not checked.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

}  // namespace lumasift::cachefs
