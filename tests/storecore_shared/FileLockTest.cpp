#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <thread>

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

}  // namespace
}  // namespace lumasift::testing
