#pragma once
// The check of the rule that keeps the window answering: no thread waits for the main thread (or for a
// continuation) while it holds a store lock, and a thread declared the main thread waits for no store lock
// at all. A store's mutex is a StoreMutex (or RecursiveStoreMutex), and a store's file lock is held with a
// StoreLockHold; both count the store locks the calling thread holds, and runOnMainAndWait and the
// continuation waits require that count to be zero. A breach throws StoreLockViolation, so the run meets a
// would-be deadlock as an error instead of a hang. The check is on in every build: it costs a thread-local
// read and write per lock.
//
// Threads: the count and the main-thread mark are the calling thread's own (thread-local).
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace lumasift::concurrency {

class StoreLockViolation : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// Store locks the calling thread holds now.
std::size_t heldStoreLocks() noexcept;

// Throws StoreLockViolation naming `where` when the calling thread holds a store lock.
void requireNoStoreLock(const char* where);

// Counts one store lock that is not a StoreMutex (a store's file lock) as held by the calling thread for
// its lifetime. Made before the caller waits for that lock, so a marked main thread is refused
// (StoreLockViolation) before it blocks. Move-only; a moved-from hold counts nothing. It must end on the
// thread that made it.
class StoreLockHold {
public:
    explicit StoreLockHold(const char* name);
    StoreLockHold(StoreLockHold&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
    StoreLockHold& operator=(StoreLockHold&&) = delete;
    StoreLockHold(const StoreLockHold&) = delete;
    StoreLockHold& operator=(const StoreLockHold&) = delete;
    ~StoreLockHold();

private:
    bool counted_ = true;
};

// For its lifetime the calling thread counts at least `held` store locks: work run for a thread holding
// them (a piece of Compute.h) is held to the same rule as that thread. The count before is restored.
class InheritedStoreLocks {
public:
    explicit InheritedStoreLocks(std::size_t held) noexcept;
    ~InheritedStoreLocks();
    InheritedStoreLocks(const InheritedStoreLocks&) = delete;
    InheritedStoreLocks& operator=(const InheritedStoreLocks&) = delete;

private:
    std::size_t before_;
};

// A store's mutex: a BasicLockable over Mutex that counts itself as a store lock while held.
template <typename Mutex>
class BasicStoreMutex {
public:
    explicit BasicStoreMutex(const char* name) : name_(name) {}
    void lock() {
        refuseOnMainThread(name_);
        mutex_.lock();
        noteLocked();
    }
    // Never waits, so it is allowed on the main thread too.
    bool try_lock() {
        if (!mutex_.try_lock()) return false;
        noteLocked();
        return true;
    }
    void unlock() {
        noteUnlocked();
        mutex_.unlock();
    }

private:
    static void refuseOnMainThread(const char* name);
    static void noteLocked() noexcept;
    static void noteUnlocked() noexcept;
    const char* name_;
    Mutex mutex_;
};
using StoreMutex = BasicStoreMutex<std::mutex>;
using RecursiveStoreMutex = BasicStoreMutex<std::recursive_mutex>;

// Marks the calling thread as the main thread for its lifetime (nested marks are fine): store locks are
// refused on it. A program's main thread wears one from the start of main, and so do the tests that stand
// for it.
class MainThreadMark {
public:
    MainThreadMark() noexcept;
    ~MainThreadMark();
    MainThreadMark(const MainThreadMark&) = delete;
    MainThreadMark& operator=(const MainThreadMark&) = delete;
};

// Whether the calling thread wears a MainThreadMark now.
bool isMarkedMainThread() noexcept;

}  // namespace lumasift::concurrency
