/*
 * Drives the ledger store from one and from two processes to pin down its lock file and what the
 * lock protects. The tests put a store over the fixture's folder, damage or replace an entry on
 * disk, and then look at the error raised, at whether the locked body ran and at the bytes left in
 * the ledger. Loads and saves run inside withLock, while startSession is called bare and meets the
 * lock by itself. The two-process tests fork a writer and check that neither waiting nor dying
 * costs a saved decision.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/storecore_decisions/LedgerFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FailureOf.h"
#include "tests/support/StoreFileDamage.h"

using namespace lumasift;
using namespace lumasift::testing;
namespace fs = std::filesystem;

namespace {

// Reads, changes and saves within one hold of the lock; letting go between load and save would
// allow another process's save to be overwritten. The store's own beforeCommit is handed to save,
// which is how a test's hook gets to run.
void saveDecision(TrialDecisionStore& store, const std::string& group, LocalReviewDecision decision) {
    store.withLock([&] {
        TrialLedger ledger = store.loadOrCreate();
        ledger.recordChange(decision, group, 100);
        store.save(ledger, store.beforeCommit);
    });
}

// Polls a condition that another process will make true; the deadline only turns a hang into a failure.
template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// True when the kernel lists pid as waiting for a flock ("->" entries of /proc/locks).
bool blockedOnFlock(pid_t pid) {
    std::ifstream locks("/proc/locks");
    std::string line;
    // The blanks on both sides make the match a whole field: 412 is not found in a line about
    // process 4123.
    const std::string needle = " " + std::to_string(pid) + " ";
    while (std::getline(locks, line)) {
        // Without the arrow a holder's entry would match as well.
        if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
            line.find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

class TrialDecisionStoreLockTest : public DecisionStoreFixture {};

}  // namespace

TEST_F(TrialDecisionStoreLockTest, LockFileThatIsNotASmallRegularFileStopsEveryOperation) {
    const fs::path lock = folder_ / ".trial-lock";
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const std::vector<Case> cases = {
        {"1025 bytes", [&] { put(lock, std::string(1025, 'x')); }},
        {"a symbolic link to a file",
         [&] {
             // The target is an empty regular file, which would do as a lock file if the link were
             // followed, so the refusal has to come from the link itself.
             put(root_ / "target", "");
             fs::create_symlink(root_ / "target", lock);
         }},
        {"a dangling symbolic link", [&] { fs::create_symlink(root_ / "missing", lock); }},
        {"a folder", [&] { fs::create_directory(lock); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder, because mkfifo and create_symlink fail when their
        // path already exists.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        c.make();
        TrialDecisionStore store(folder_, ReviewScope::synthetic);
        bool ran = false;
        EXPECT_EQ(failureOf<SavedReviewError>([&] { store.withLock([&] { ran = true; }); }), SavedReviewError::invalid);
        EXPECT_FALSE(ran);
        EXPECT_EQ(failureOf<SavedReviewError>([&] { store.startSession("S"); }), SavedReviewError::invalid);
        EXPECT_FALSE(fs::exists(file_));
    }

    fs::remove_all(folder_);
    fs::create_directories(folder_);
    // 1024 bytes is still accepted, one less than the refused 1025, and the content does not
    // matter.
    put(lock, std::string(1024, 'x'));
    TrialDecisionStore store(folder_, ReviewScope::synthetic);
    EXPECT_TRUE(store.withLock([] { return true; }));
    EXPECT_EQ(read(lock), std::string(1024, 'x'));  // never written

    // A folder reached through a symbolic link is not canonical.
    fs::create_symlink(folder_, root_ / "Linked");
    TrialDecisionStore linked(root_ / "Linked", ReviewScope::synthetic);
    EXPECT_EQ(failureOf<SavedReviewError>([&] { linked.withLock([] {}); }), SavedReviewError::invalid);
}

TEST_F(TrialDecisionStoreLockTest, DamagedLockFileIsNamedAndRemovingItBringsTheLedgerBack) {
    TrialDecisionStore store(folder_, ReviewScope::synthetic);
    saveDecision(store, kA, LocalReviewDecision::reviewLater);
    const std::string ledger = read(file_);
    const fs::path lock = folder_ / ".trial-lock";
    for (const LockFileDamage& damage : lockFileDamages()) {
        SCOPED_TRACE(damage.name);
        // An entry is there from the save above or from the last withLock, and has to go before a
        // damaged one can take its place.
        removeLockEntry(lock);
        damage.make(lock);
        // Still the store's own refusal, now naming the lock file.
        EXPECT_EQ(failureOf<SavedReviewError>([&] { store.withLock([] {}); }), SavedReviewError::invalid);
        expectCause([&] { store.startSession("S"); }, StoreFileProblem::damagedLockFile, lock);
        EXPECT_EQ(read(file_), ledger);

        removeLockEntry(lock);
        // With the damaged entry gone, withLock works again, and the ledger is still the one saved
        // before the loop.
        const std::optional<TrialLedger> mended = store.withLock([&] { return store.load(); });
        ASSERT_TRUE(mended);
        EXPECT_EQ(mended->records.at(kA).decision, LocalReviewDecision::reviewLater);
    }
}

TEST_F(TrialDecisionStoreLockTest, FolderThatCannotBeMadeIsNamed) {
    // A file where a folder on the way should be: the store's folder cannot be made or opened.
    put(root_ / "Blocked", "x");
    const fs::path blocked = root_ / "Blocked" / "Trial";
    TrialDecisionStore store(blocked, ReviewScope::synthetic);
    EXPECT_EQ(systemErrorOf([&] { store.withLock([] {}); }), std::errc::not_a_directory);
    expectCause([&] { store.startSession("S"); }, StoreFileProblem::unreadableFolder, blocked);

    fs::remove(root_ / "Blocked");
    saveDecision(store, kA, LocalReviewDecision::keepBoth);
    EXPECT_EQ(store.withLock([&] { return store.load(); })->records.at(kA).decision, LocalReviewDecision::keepBoth);
}

TEST_F(TrialDecisionStoreLockTest, LockDescriptorIsPrivateAndClosedOnExec) {
    TrialDecisionStore store(folder_, ReviewScope::synthetic);
    // With the umask at zero the modes checked below are the ones the store asks for; a umask of
    // 077 would turn even 0666 into 0600 and hide the difference.
    mode_t previous = ::umask(0);
    int flags = store.withLock([&] {
        // Finds the descriptor by where its /proc link points; the entry's name is the descriptor
        // number that fcntl needs.
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (fs::read_symlink(entry.path(), ec) == folder_ / ".trial-lock") {
                return ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
            }
        }
        return -1;
    });
    ::umask(previous);
    ASSERT_GE(flags, 0) << "the lock file is not held open inside the lock";
    EXPECT_TRUE(flags & FD_CLOEXEC);
    struct stat st {};
    ASSERT_EQ(::stat((folder_ / ".trial-lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TrialDecisionStoreLockTest, SecondProcessWaitsForTheLockAndBothSavesSurvive) {
    TrialDecisionStore store(folder_, ReviewScope::synthetic);
    // The ledger has to exist before the fork, since the parent's locked body below relies on
    // load() returning one.
    store.withLock([&] { store.loadOrCreate(); });

    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit so that it does not go on into the parent's part of the test;
    // 1 stands for a failed save, 2 for a missing go byte.
    if (child == 0) {
        char byte;
        if (::read(go[0], &byte, 1) != 1) ::_exit(2);
        try {
            TrialDecisionStore own(folder_, ReviewScope::synthetic);
            saveDecision(own, kB, LocalReviewDecision::reviewLater);
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }

    store.withLock([&] {
        // The byte is sent with the lock already held, so the child cannot get in first.
        ASSERT_EQ(::write(go[1], "g", 1), 1);
        // The child now waits on the file lock that this process holds.
        ASSERT_TRUE(eventually([&] { return blockedOnFlock(child); }));
        TrialLedger ledger = *store.load();
        ledger.recordChange(LocalReviewDecision::keepBoth, kA, 100);
        store.save(ledger, nullptr);
    });
    EXPECT_EQ(exitStatus(child), 0);
    ::close(go[0]);
    ::close(go[1]);

    TrialLedger ledger = *store.withLock([&] { return store.load(); });
    EXPECT_EQ(ledger.records[kA].decision, LocalReviewDecision::keepBoth);
    EXPECT_EQ(ledger.records[kB].decision, LocalReviewDecision::reviewLater);
    // One change from each process: had the child loaded before the parent's save, one of them
    // would be missing.
    EXPECT_EQ(ledger.history->size(), 2u);
}

TEST_F(TrialDecisionStoreLockTest, WriterKilledBeforeItsCommitLeavesTheEarlierLedgerAndFreesTheLock) {
    TrialDecisionStore store(folder_, ReviewScope::synthetic);
    saveDecision(store, kA, LocalReviewDecision::keepBoth);
    const std::string before = read(file_);

    killWriterWhenItStops([&](const std::function<void()>& stop) {
        TrialDecisionStore own(folder_, ReviewScope::synthetic);
        // The new ledger is complete on disk; the writer dies before it replaces the old one.
        own.beforeCommit = stop;
        saveDecision(own, kB, LocalReviewDecision::reviewLater);
    });

    EXPECT_EQ(read(file_), before);
    // The lock died with its holder; the next save goes through and the ledger is the old one plus it.
    saveDecision(store, kB, LocalReviewDecision::keepBoth);
    TrialLedger ledger = *store.withLock([&] { return store.load(); });
    EXPECT_EQ(ledger.records[kA].decision, LocalReviewDecision::keepBoth);
    // The killed writer wanted reviewLater for B, so keepBoth shows that the value comes from the
    // later save.
    EXPECT_EQ(ledger.records[kB].decision, LocalReviewDecision::keepBoth);
}
