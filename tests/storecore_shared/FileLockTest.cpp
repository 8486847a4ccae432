#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/concurrency/StoreLockCheck.h"
#include "StoreCore/Shared/AtomicFileWriter.h"
#include "StoreCore/Shared/FileLock.h"
#include "tests/support/TempFolder.h"

namespace lumasift::testing {
namespace {

using concurrency::heldStoreLocks;
using concurrency::MainThreadMark;
using concurrency::StoreLockViolation;

constexpr std::int64_t kCap = 64;

class FileLockTest : public ::testing::Test {
protected:
    TempFolder root_;
    std::filesystem::path lockFile_ = root_ / ".test-lock";
};

// A lock taken waiting is a store lock of the thread for as long as it is held, wherever the held lock
// moves; a wait for the main thread under it is refused.
TEST_F(FileLockTest, AWaitedLockCountsAsAStoreLockWhileHeld) {
    ASSERT_EQ(heldStoreLocks(), 0u);
    {
        std::optional<HeldFileLock> held = lockFileExclusively(lockFile_, kCap, true);
        ASSERT_TRUE(held);
        EXPECT_EQ(heldStoreLocks(), 1u);
        EXPECT_THROW(concurrency::requireNoStoreLock("a wait for the main thread"), StoreLockViolation);
        HeldFileLock moved(std::move(*held));
        held.reset();
        EXPECT_EQ(heldStoreLocks(), 1u) << "the moved lock counts once";
    }
    EXPECT_EQ(heldStoreLocks(), 0u);
    EXPECT_NO_THROW(concurrency::requireNoStoreLock("a wait for the main thread"));
    // A lock that another holder keeps is not counted once the try gives up.
    std::optional<HeldFileLock> other = lockFileExclusively(lockFile_, kCap, true);
    std::thread([&] {
        EXPECT_FALSE(lockFileExclusively(lockFile_, kCap, false));
        EXPECT_EQ(heldStoreLocks(), 0u);
    }).join();
}

// The main thread is refused a lock it would wait for before anything is opened or created; one taken
// without waiting blocks nobody and is allowed there, uncounted.
TEST_F(FileLockTest, TheMainThreadIsRefusedAWaitedLock) {
    MainThreadMark onMain;
    EXPECT_THROW(lockFileExclusively(lockFile_, kCap, true), StoreLockViolation);
    EXPECT_THROW(lockStoreFolder(root_ / "Store", ".lock", kCap, true, StoreFolderMode::asCreated), StoreLockViolation);
    EXPECT_FALSE(std::filesystem::exists(lockFile_));
    EXPECT_EQ(heldStoreLocks(), 0u);

    std::optional<HeldFileLock> tried = lockFileExclusively(lockFile_, kCap, false);
    EXPECT_TRUE(tried);
    EXPECT_EQ(heldStoreLocks(), 0u);
}

// A store folder this account may not make is named as not writable, with the folder it was to be made in,
// never as a folder that cannot be read; once it can be made, the lock is taken there.
TEST_F(FileLockTest, AStoreFolderThatMayNotBeMadeIsNamedAsNotWritable) {
    const std::filesystem::path store = root_ / "Data" / "Store";
    setFolderMakeFaultForTesting(EACCES);
    std::optional<StoreFileCause> cause;
    try {
        lockStoreFolder(store, ".lock", kCap, true, StoreFolderMode::asCreated);
    } catch (const StoreFileCause& refused) {
        cause = refused;
    }
    setFolderMakeFaultForTesting(0);
    ASSERT_TRUE(cause);
    EXPECT_EQ(cause->problem(), StoreFileProblem::readOnly);
    EXPECT_EQ(cause->path(), root_.path());
    EXPECT_FALSE(std::filesystem::exists(root_ / "Data"));
    EXPECT_TRUE(lockStoreFolder(store, ".lock", kCap, true, StoreFolderMode::setPrivate));
    EXPECT_TRUE(std::filesystem::is_regular_file(store / ".lock"));
}

// Whether /proc/locks shows a flock waiting for the file with inode.
bool aLockWaitsFor(ino_t inode) {
    std::ifstream locks("/proc/locks");
    const std::string suffix = ":" + std::to_string(inode);
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::vector<std::string> words{std::istream_iterator<std::string>(fields), {}};
        // "1: -> FLOCK ADVISORY WRITE pid major:minor:inode 0 EOF"
        if (words.size() >= 7 && words[1] == "->" && words[2] == "FLOCK" && words[6].ends_with(suffix)) return true;
    }
    return false;
}

// A lock waited for on a file whose folder was moved aside meanwhile is not kept: it would guard a folder
// nobody else opens, while the next opener locks the folder made again at the path. The waiter ends up
// holding the lock at the path, and the moved file is free.
TEST_F(FileLockTest, ALockWhoseFolderWasMovedAsideWhileWaitedForIsTakenAgainAtThePath) {
    const std::filesystem::path store = root_ / "Store";
    const std::filesystem::path aside = root_ / "Moved aside";
    std::optional<HeldFileLock> first = lockStoreFolder(store, ".lock", kCap, true, StoreFolderMode::asCreated);
    ASSERT_TRUE(first);
    struct stat held {};
    ASSERT_EQ(::stat((store / ".lock").c_str(), &held), 0);

    // The waiter looks while it holds the lock, and lets it go on its own thread, as a store lock must.
    bool atThePath = false;
    bool asideFree = false;
    bool pathFree = true;
    std::thread waiter([&] {
        std::optional<HeldFileLock> second = lockStoreFolder(store, ".lock", kCap, true, StoreFolderMode::asCreated);
        atThePath = second && second->standsAt(store / ".lock");
        asideFree = lockFileExclusively(aside / ".lock", kCap, false).has_value();
        pathFree = lockStoreFolder(store, ".lock", kCap, false, StoreFolderMode::asCreated).has_value();
    });
    while (!aLockWaitsFor(held.st_ino)) std::this_thread::yield();
    std::filesystem::rename(store, aside);
    first.reset();
    waiter.join();

    EXPECT_TRUE(atThePath);
    EXPECT_TRUE(asideFree) << "the moved lock file is held by nobody";
    EXPECT_FALSE(pathFree);
}

}  // namespace
}  // namespace lumasift::testing
