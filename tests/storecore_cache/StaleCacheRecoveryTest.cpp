/*
 * Tests the sweep that removes cache folders whose owners are gone, and the rules that keep it
 * away from everything else. Entries in the parent are counted as recovered, live, preserved or
 * failed; a cache is removed only if its markers and record prove what it is, its owner no longer
 * holds it and no external work is marked. Abandoned caches come from releasing a recoverable
 * cache without closing it, and live ones are held by this process or by a helper that can be
 * killed. Whole summaries are compared, so an entry counted under the wrong heading fails the test
 * too.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "CacheTestSupport.h"
#include "platform/core/Identifiers.h"
#include "StoreCore/Cache/OwnedCacheDirectory.h"

// POSIX leaves it to the program to declare environ; it is handed to posix_spawn so that the
// helper runs with the same environment.
extern char** environ;

namespace lumasift {
namespace {

using namespace lumasift::testing;

std::string staleRuntimeName() { return "Runtime-" + newUuid(); }

// The four counts have one type and go by position, so swapping two would still compile. Leaving
// out the last argument also asserts that the limit was not passed.
CacheRecoverySummary summary(std::int64_t recovered, std::int64_t live, std::int64_t preserved, std::int64_t failed,
                             bool reachedLimit = false) {
    return {recovered, live, preserved, failed, reachedLimit};
}

// Leaves a runtime cache behind as a crashed owner would: folder, markers and record in place, no locks.
fs::path abandonedCache(const fs::path& parent) {
    // The cache must be recoverable, since a folder without a record would be preserved and not
    // swept. The path is copied into the return value before the destructor lets go of the locks.
    OwnedCacheDirectory cache(parent, staleRuntimeName(), true);
    return cache.directory();
}

std::size_t entryCount(const fs::path& folder) {
    std::size_t count = 0;
    // The iterator visits every depth but does not follow directory links by default, so only
    // entries really below the folder count.
    for ([[maybe_unused]] const auto& entry : fs::recursive_directory_iterator(folder)) ++count;
    return count;
}

TEST(StaleCacheRecovery, RuntimeCacheNamesAreExactUpperCaseUuids) {
    const std::string id = newUuid();
    std::string lower = id;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(isRuntimeCacheName("Runtime-" + id));
    EXPECT_FALSE(isRuntimeCacheName("Runtime-" + lower));
    EXPECT_FALSE(isRuntimeCacheName("runtime-" + id));
    // The extra character checks that the match runs to the end of the name: 8 characters of
    // prefix and 36 of UUID make 44, and this name has 45.
    EXPECT_FALSE(isRuntimeCacheName("Runtime-" + id + "0"));
    EXPECT_FALSE(isRuntimeCacheName("Runtime-"));
    EXPECT_FALSE(isRuntimeCacheName(id));
}

TEST(StaleCacheRecovery, LimitAndParentAreChecked) {
    TempFolder scratch;
    // 4097 is refused while 4096 works below, and 0 and -1 are refused too, so neither can be used
    // to mean no limit.
    for (std::int64_t limit : {std::int64_t{0}, std::int64_t{4097}, std::int64_t{-1}}) {
        EXPECT_EQ(failureOf<CacheOwnershipError>([&] { OwnedCacheDirectory::recoverStaleCaches(scratch.path(), limit); }),
                  CacheOwnershipError::invalidParent);
    }
    EXPECT_EQ(OwnedCacheDirectory::recoverStaleCaches(scratch.path(), 4096), summary(0, 0, 0, 0));
    ::chmod(scratch.path().c_str(), 0770);
    // The sweep puts the same demand on the parent's mode as creation does, and refuses the whole
    // call instead of counting a failure.
    EXPECT_EQ(failureOf<CacheOwnershipError>([&] { OwnedCacheDirectory::recoverStaleCaches(scratch.path(), 1); }),
              CacheOwnershipError::invalidParent);
    ::chmod(scratch.path().c_str(), 0700);
    fs::create_directory_symlink(scratch.path(), scratch / "link");
    EXPECT_EQ(failureOf<CacheOwnershipError>([&] { OwnedCacheDirectory::recoverStaleCaches(scratch / "link", 1); }),
              CacheOwnershipError::invalidParent);
}

TEST(StaleCacheRecovery, LimitCountsEveryEntryAndStopsAtIt) {
    TempFolder scratch;
    for (int i = 0; i < 3; ++i) writeFile(scratch / ("other-" + std::to_string(i)), "x");
    // Three entries against a limit of three do not count as reaching it. With the folder added,
    // the sweep still handles three and reports that more remained; raising the limit to four
    // covers them all. Entries that are no caches use up the limit as well.
    EXPECT_EQ(OwnedCacheDirectory::recoverStaleCaches(scratch.path(), 3), summary(0, 0, 3, 0, false));
    fs::create_directory(scratch / "folder");
    EXPECT_EQ(OwnedCacheDirectory::recoverStaleCaches(scratch.path(), 3), summary(0, 0, 3, 0, true));
    EXPECT_EQ(OwnedCacheDirectory::recoverStaleCaches(scratch.path(), 4), summary(0, 0, 4, 0, false));
}

TEST(StaleCacheRecovery, LiveCacheOfThisProcessIsLeftAlone) {
    TempFolder scratch;
    auto cache = OwnedCacheDirectory::create(scratch.path(), staleRuntimeName(), true);
    writeFile(cache->directory() / "original.jpg", "x");
    EXPECT_EQ(OwnedCacheDirectory::recoverStaleCaches(scratch.path(), 256), summary(0, 1, 0, 0));
    EXPECT_TRUE(existsEntry(cache->directory() / "original.jpg"));
    // Classic POSIX record locks never conflict within one process, and closing any descriptor of
    // the file drops them. That makes a probe from the owner's own process the delicate case, so
    // ownership is checked again after it.
    cache->verifyOwnership();  // the sweep's probe took no lock away
    cache->close();
}

TEST(StaleCacheRecovery, AbandonedCacheIsRemovedCompletelyWithoutFollowingLinks) {
    TempFolder scratch;
    fs::create_directory(scratch / "outside");
    writeFile(scratch / "outside" / "precious", "keep me");
    // The swept parent lies one level down, so outside is not an entry of the sweep and the parent
    // can be checked for being empty.
    const fs::path parent = scratch / "parent";
    fs::create_directory(parent);
    ::chmod(parent.c_str(), 0700);
    const fs::path dir = abandonedCache(parent);
    fs::create_directories(dir / "Library-1" / "a" / "b");
    writeFile(dir / "Library-1" / "a" / "b" / "original.heic", "bytes");
    // Hidden names have to go as well, or the folder would not be empty and could not be removed.
    writeFile(dir / ".hidden", "x");
    fs::create_symlink(scratch / "outside" / "precious", dir / "Library-1" / "link");
    fs::create_directory_symlink(scratch / "outside", dir / "dirlink");

    EXPECT_EQ(OwnedCacheDirectory::recoverStaleCaches(parent, 256), summary(1, 0, 0, 0));
    EXPECT_TRUE(fs::is_empty(parent));
    EXPECT_EQ(readFile(scratch / "outside" / "precious"), "keep me");
}

TEST(StaleCacheRecovery, AbandonedCacheWithExternalWorkIsPreserved) {
    TempFolder scratch;
    fs::path dir;
    {
        OwnedCacheDirectory cache(scratch.path(), staleRuntimeName(), true);
        // The marker outlasts the owner's lock. Work handed to something else may go on after the
        // owner is gone, so a free lock alone does not permit removal.
        cache.beginExternalWork();
        dir = cache.directory();
    }
    EXPECT_EQ(OwnedCacheDirectory::recoverStaleCaches(scratch.path(), 256), summary(0, 0, 1, 0));
    EXPECT_TRUE(existsEntry(dir / ".session-cache-external-work"));
    EXPECT_TRUE(existsEntry(dir / ".session-cache-owner"));
}

TEST(StaleCacheRecovery, UnprovenCachesArePreservedUntouched) {
    // Each damage leaves a cache whose record no longer proves what it is.
    struct Damage {
        const char* what;
        // A plain function pointer is enough because the lambdas below capture nothing; one with
        // captures would not convert.
        void (*apply)(const fs::path& dir, const fs::path& parent);
    };
    const Damage damages[] = {
        {"record mode 0644",
         [](const fs::path& dir, const fs::path&) { ::chmod((dir / ".session-cache-recovery-v1").c_str(), 0644); }},
        {"record linked twice",
         [](const fs::path& dir, const fs::path& parent) {
             // A hard link changes neither content nor mode and only raises the link count to 2. A
             // second name means that the file can be changed from outside the cache folder.
             fs::create_hard_link(dir / ".session-cache-recovery-v1", parent / "record-link");
         }},
        {"owner marker mode 0644",
         [](const fs::path& dir, const fs::path&) { ::chmod((dir / ".session-cache-owner").c_str(), 0644); }},
        {"owner marker linked twice",
         [](const fs::path& dir, const fs::path& parent) {
             fs::create_hard_link(dir / ".session-cache-owner", parent / "marker-link");
         }},
        {"owner marker edited",
         [](const fs::path& dir, const fs::path&) { writeFile(dir / ".session-cache-owner", newUuid()); }},
        {"owner marker symlinked",
         [](const fs::path& dir, const fs::path& parent) {
             const fs::path marker = dir / ".session-cache-owner";
             fs::copy_file(marker, parent / "marker-copy");
             fs::remove(marker);
             // The copy holds the right nonce, so reading through the link would succeed; the link
             // itself has to disqualify the marker.
             fs::create_symlink(parent / "marker-copy", marker);
         }},
        {"record names another folder",
         [](const fs::path& dir, const fs::path&) {
             const fs::path record = dir / ".session-cache-recovery-v1";
             std::string text = readFile(record);
             const std::string name = dir.filename().string();
             // The new name is a valid runtime name of the same length, so the record still parses
             // and only the comparison with the real folder name can fail.
             text.replace(text.find(name), name.size(), "Runtime-" + newUuid());
             writeFile(record, text);
         }},
        {"record missing", [](const fs::path& dir, const fs::path&) { fs::remove(dir / ".session-cache-recovery-v1"); }},
        {"record not json",
         [](const fs::path& dir, const fs::path&) { writeFile(dir / ".session-cache-recovery-v1", "{"); }},
        {"folder mode 0755", [](const fs::path& dir, const fs::path&) { ::chmod(dir.c_str(), 0755); }},
        {"copied into a new folder of the same name",
         [](const fs::path& dir, const fs::path& parent) {
             // Renaming keeps the old folder in existence, so its inode number cannot be reused
             // for the new one. Name, modes and contents are then made to match, because a wrong
             // mode would cause the refusal by itself and hide the folder's changed identity.
             fs::rename(dir, parent / "old-copy");
             fs::create_directory(dir);
             ::chmod(dir.c_str(), 0700);
             for (const char* name : {".session-cache-owner", ".session-cache-recovery-v1"}) {
                 fs::copy_file(parent / "old-copy" / name, dir / name);
                 ::chmod((dir / name).c_str(), 0600);
             }
             fs::copy_file(parent / "old-copy" / "original.jpg", dir / "original.jpg");
         }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        TempFolder scratch;
        const fs::path parent = scratch / "parent";
        fs::create_directory(parent);
        ::chmod(parent.c_str(), 0700);
        const fs::path dir = abandonedCache(parent);
        writeFile(dir / "original.jpg", "x");
        // The second argument is the scratch folder above the swept parent. Links and copies
        // placed there are not entries of the sweep, so the expected count stays at one.
        damage.apply(dir, scratch.path());
        // Doubt about a cache counts as preserved. A removal that was attempted and could not
        // finish counts as failed, as in the depth and budget tests.
        EXPECT_EQ(OwnedCacheDirectory::recoverStaleCaches(parent, 256), summary(0, 0, 1, 0));
        EXPECT_TRUE(existsEntry(dir / "original.jpg"));
    }
}

TEST(StaleCacheRecovery, DepthBeyondThirtyOneLevelsFails) {
    for (int levels : {31, 32}) {
        SCOPED_TRACE(levels);
        TempFolder scratch;
        const fs::path dir = abandonedCache(scratch.path());
        fs::path deep = dir;
        // The levels are counted below the cache folder itself: a chain of 31 folders named d is
        // still removed, and a chain of 32 makes the removal fail.
        for (int i = 0; i < levels; ++i) deep /= "d";
        fs::create_directories(deep);
        writeFile(dir / "shallow", "x");
        const auto result = OwnedCacheDirectory::recoverStaleCaches(scratch.path(), 256);
        if (levels == 31) {
            EXPECT_EQ(result, summary(1, 0, 0, 0));
            EXPECT_FALSE(existsEntry(dir));
        } else {
            EXPECT_EQ(result, summary(0, 0, 0, 1));
            // The removal stops part-way; what it reached stays removed, the markers stay for a retry.
            EXPECT_TRUE(existsEntry(deep));
            // Had the markers gone first, the remains could no longer prove what they are and
            // later sweeps would preserve them for good.
            EXPECT_TRUE(existsEntry(dir / ".session-cache-owner"));
        }
    }
}

TEST(StaleCacheRecovery, EntryBudgetIsSharedByTheWholeTree) {
    // The live budget is 100,000; a small one shows the same rule: every entry below the stale folder
    // (markers aside) costs one unit, and the folder that overdraws it is refused before it is touched.
    EXPECT_EQ(RecoverableCacheLease::kRemovalBudget, 100'000);
    for (int extra : {0, 1}) {
        SCOPED_TRACE(extra);
        TempFolder scratch;
        const fs::path dir = abandonedCache(scratch.path());
        writeFile(dir / "top", "x");
        fs::create_directories(dir / "sub" / "inner");  // 3 entries so far
        // top, sub and inner make 3 entries and six files bring the total to 9, exactly the budget
        // given to sweep, so the tree goes. A seventh file makes 10; inner is then refused as a
        // whole and keeps all 7 of its files.
        for (int i = 0; i < 6 + extra; ++i) writeFile(dir / "sub" / "inner" / std::to_string(i), "x");
        const auto result = RecoverableCacheLease::sweep(scratch.path(), 256, 9);
        if (extra == 0) {
            EXPECT_EQ(result, summary(1, 0, 0, 0));
            EXPECT_FALSE(existsEntry(dir));
        } else {
            EXPECT_EQ(result, summary(0, 0, 0, 1));
            EXPECT_EQ(entryCount(dir / "sub" / "inner"), 7u);
            EXPECT_TRUE(existsEntry(dir / ".session-cache-recovery-v1"));
        }
    }
}

// A runtime cache held by another process, which the test can kill like a crash would.
class CacheHolder {
public:
    // Returns once the helper has reported or its output has ended. A helper that started but
    // could not make its cache does not throw, so callers must check ready() first.
    CacheHolder(const fs::path& parent, const std::string& name, bool externalWork) {
        int toChild[2];
        int fromChild[2];
        // In each pair index 0 is the read end and 1 the write end. O_CLOEXEC keeps the original
        // descriptors out of spawned programs, while the copies made by dup2 stay open as the
        // helper's standard streams. Without the flag the helper would hold the write end of its
        // own input and never see it end.
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
        // argv takes pointers to writable characters, hence these local strings, which must live
        // until posix_spawn returns.
        std::string program = LUMASIFT_CACHE_HOLDER;
        std::string parentText = parent.string();
        std::string nameText = name;
        std::string mode = externalWork ? "external-work" : "plain";
        char* argv[] = {program.data(), parentText.data(), nameText.data(), mode.data(), nullptr};
        // posix_spawn returns its error number and does not report through errno; pid_ holds a
        // process only when the result is 0.
        int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
        // The helper's two ends are closed right after this. While the test still held
        // fromChild[1], the read below would never see end of file if the helper died early.
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        stdin_ = toChild[1];
        stdout_ = fromChild[0];
        if (rc != 0) throw std::runtime_error("spawn failed");
        // Blocks until the holder reports its cache; EOF means it failed to make one.
        char buffer[16] = {};
        // One byte is held back so that the zero-filled buffer stays terminated. Only the first
        // five characters are compared, so a line ending after them does no harm.
        ssize_t n = ::read(stdout_, buffer, sizeof buffer - 1);
        ready_ = n > 0 && std::strncmp(buffer, "ready", 5) == 0;
    }
    ~CacheHolder() {
        // The kill comes before the pipes are closed, so the helper sees no end of input that
        // could lead it to an orderly exit.
        kill();
        ::close(stdin_);
        ::close(stdout_);
    }
    bool ready() const { return ready_; }
    void kill() {
        // Makes a second call do nothing, as when the destructor runs after a test has killed the
        // helper. Passing -1 on to the system call would signal every process that this user may
        // signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        // SIGKILL cannot be caught, so the helper runs no clean-up of its own. Waiting for its end
        // makes sure that its descriptors are closed, and the locks with them, before the test
        // goes on to sweep.
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    // -1 means that there is no process to signal, either not yet started or already waited for.
    pid_t pid_ = -1;
    // Nothing is written here; holding the end open keeps the helper's input from ending while the
    // test runs.
    int stdin_ = -1;
    int stdout_ = -1;
    bool ready_ = false;
};

TEST(StaleCacheRecovery, AnotherProcessHoldsItsCacheUntilItDies) {
    TempFolder scratch;
    const std::string name = staleRuntimeName();
    CacheHolder holder(scratch.path(), name, false);
    // Without this wait the sweep could run before the helper has made and locked its cache.
    ASSERT_TRUE(holder.ready());
    writeFile(scratch / name / "original.jpg", "x");

    EXPECT_EQ(OwnedCacheDirectory::recoverStaleCaches(scratch.path(), 256), summary(0, 1, 0, 0));
    EXPECT_TRUE(existsEntry(scratch / name / "original.jpg"));

    holder.kill();
    // Nothing on disk has changed since the sweep above; the holder's death alone turns the cache
    // from live to recovered.
    EXPECT_EQ(OwnedCacheDirectory::recoverStaleCaches(scratch.path(), 256), summary(1, 0, 0, 0));
    EXPECT_FALSE(existsEntry(scratch / name));
}

TEST(StaleCacheRecovery, DeadProcessCacheWithExternalWorkIsPreserved) {
    TempFolder scratch;
    const std::string name = staleRuntimeName();
    CacheHolder holder(scratch.path(), name, true);
    ASSERT_TRUE(holder.ready());
    // This cache has both a living holder and an external-work marker, and it counts as live. Once
    // the holder is dead the marker decides, and the result is preserved where a plain cache would
    // be recovered.
    EXPECT_EQ(OwnedCacheDirectory::recoverStaleCaches(scratch.path(), 256), summary(0, 1, 0, 0));
    holder.kill();
    EXPECT_EQ(OwnedCacheDirectory::recoverStaleCaches(scratch.path(), 256), summary(0, 0, 1, 0));
    EXPECT_TRUE(existsEntry(scratch / name / ".session-cache-external-work"));
}

TEST(StaleCacheRecovery, LiveOwnerElsewhereMakesCreatingTheSameNameFail) {
    TempFolder scratch;
    const std::string name = staleRuntimeName();
    CacheHolder holder(scratch.path(), name, false);
    ASSERT_TRUE(holder.ready());
    // A cache held by another process gives the same error as any other existing folder, so the
    // caller does not learn from it whether an owner is alive.
    EXPECT_EQ(failureOf<CacheOwnershipError>([&] { OwnedCacheDirectory(scratch.path(), name, true); }),
              CacheOwnershipError::alreadyExists);
}

TEST(StaleCacheRecovery, SpawnedProcessesInheritNoLockOfOurs) {
    // A helper started while this process owns a cache must not keep that cache "live" after we let go.
    TempFolder scratch;
    const fs::path parent = scratch / "parent";
    fs::create_directory(parent);
    ::chmod(parent.c_str(), 0700);
    auto cache = std::make_unique<OwnedCacheDirectory>(parent, staleRuntimeName(), true);
    // The helper must start while cache holds its locks and still be running at the sweep. Its own
    // cache lies in scratch, outside the swept parent, so it does not enter the count. A lock tied
    // to an inherited open file lasts until every copy of the descriptor is closed; a leak would
    // therefore show as one live cache and none recovered.
    CacheHolder helper(scratch.path(), staleRuntimeName(), false);
    ASSERT_TRUE(helper.ready());
    cache.reset();
    EXPECT_EQ(OwnedCacheDirectory::recoverStaleCaches(parent, 256), summary(1, 0, 0, 0));
}

}  // namespace
}  // namespace lumasift
