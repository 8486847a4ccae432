#pragma once
// The ways a store's lock file can be damaged or refused, and the check that a failure names the path behind
// it. Each store's tests run the same table against their own lock files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "StoreCore/Shared/FileLock.h"
#include "StoreCore/Shared/StoreFileCause.h"

namespace lumasift::testing {

struct LockFileDamage {
    const char* name;
    std::function<void(const std::filesystem::path& lock)> make;
};

// A folder, a symbolic link (to a file, and dangling), a FIFO and a file one byte over the 1024-byte cap.
inline std::vector<LockFileDamage> lockFileDamages() {
    return {
        {"a folder", [](const std::filesystem::path& lock) { std::filesystem::create_directory(lock); }},
        {"a symbolic link to a file",
         [](const std::filesystem::path& lock) {
             std::ofstream(lock.parent_path() / "lock-target") << "";
             std::filesystem::create_symlink(lock.parent_path() / "lock-target", lock);
         }},
        {"a dangling symbolic link",
         [](const std::filesystem::path& lock) { std::filesystem::create_symlink(lock.parent_path() / "gone", lock); }},
        {"a FIFO", [](const std::filesystem::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
        {"1025 bytes", [](const std::filesystem::path& lock) { std::ofstream(lock) << std::string(1025, 'x'); }},
    };
}

// Makes the lock file at lock (made when missing) one this account may not open for writing, as one that
// another account owns with mode 0444, or that lies on a read-only mount, is: mode 0444, and for root, whom
// no mode refuses, its opening refused with EACCES as well. makeLockWritable puts it back.
inline void makeLockReadOnly(const std::filesystem::path& lock) {
    std::ofstream(lock, std::ios::app).close();
    ASSERT_EQ(::chmod(lock.c_str(), 0444), 0);
    if (::geteuid() == 0) setLockOpenFaultForTesting(lock, EACCES);
}
inline void makeLockWritable(const std::filesystem::path& lock) {
    setLockOpenFaultForTesting(lock, 0);
    ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
}

// A Unix socket bound at path, as a program listening there leaves one: a special file whose opening fails
// outright (ENXIO). Bound through the folder's descriptor, so that a path longer than a socket address holds
// can take one.
inline void bindSocketAt(const std::filesystem::path& path) {
    const int folder = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0) << std::strerror(errno);
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const std::string name = "/proc/self/fd/" + std::to_string(folder) + "/" + path.filename().string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(name.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    const int bound = socket < 0 ? -1 : ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    const int error = errno;
    if (socket >= 0) ::close(socket);
    ::close(folder);
    ASSERT_EQ(bound, 0) << std::strerror(error);
}

// Puts the damage away again: what the user is told to do.
inline void removeLockEntry(const std::filesystem::path& lock) {
    std::filesystem::remove_all(lock);
    std::filesystem::remove(lock.parent_path() / "lock-target");
}

// Makes the status of path change after that of earlier, as a change made outside the application after
// earlier was written: file system clocks are coarse, so the status is touched again (its mode set as it
// is) until its change time has passed earlier's. False when it never does.
inline bool changedAfter(const std::filesystem::path& path, const std::filesystem::path& earlier) {
    struct stat before {};
    if (::lstat(earlier.c_str(), &before) != 0) return false;
    for (int tries = 0; tries < 10'000'000; ++tries) {
        struct stat now {};
        if (::lstat(path.c_str(), &now) != 0) return false;
        if (now.st_ctim.tv_sec != before.st_ctim.tv_sec ? now.st_ctim.tv_sec > before.st_ctim.tv_sec
                                                         : now.st_ctim.tv_nsec > before.st_ctim.tv_nsec) {
            return true;
        }
        if (S_ISLNK(now.st_mode) || ::chmod(path.c_str(), now.st_mode & 07777) != 0) return false;
    }
    return false;
}

// The cause the failure of body carries; nothing (and a test failure) when body does not fail, or fails
// without one.
template <typename Body>
std::optional<StoreFileCause> causeOf(Body&& body) {
    try {
        body();
    } catch (...) {
        std::optional<StoreFileCause> cause = storeFileCause(std::current_exception());
        if (!cause) ADD_FAILURE() << "the failure names no path";
        return cause;
    }
    ADD_FAILURE() << "no failure thrown";
    return std::nullopt;
}

// body fails naming path as the given problem.
template <typename Body>
void expectCause(Body&& body, StoreFileProblem problem, const std::filesystem::path& path) {
    const std::optional<StoreFileCause> cause = causeOf(body);
    ASSERT_TRUE(cause);
    EXPECT_EQ(cause->problem(), problem);
    EXPECT_EQ(cause->path(), path);
}

}  // namespace lumasift::testing
