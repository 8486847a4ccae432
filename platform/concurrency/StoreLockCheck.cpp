/*
 * Two per-thread counters carry the check: lock holds and store mutexes move one, main-thread
 * marks the other. Blocking acquisitions test the marks before waiting; requireNoStoreLock tests
 * the lock count. Neither counter needs synchronisation, but each increment must be undone on its
 * own thread.
 */
#include "platform/concurrency/StoreLockCheck.h"

namespace lumasift::concurrency {

namespace {
thread_local std::size_t held = 0;
thread_local std::size_t mainMarks = 0;

void refuseStoreLockOnMainThread(const char* name) {
    if (mainMarks > 0) throw StoreLockViolation(std::string("store lock on the main thread: ") + name);
}
}  // namespace

std::size_t heldStoreLocks() noexcept { return held; }

bool isMarkedMainThread() noexcept { return mainMarks > 0; }

void requireNoStoreLock(const char* where) {
    if (held > 0) {
        throw StoreLockViolation(std::string(where) + " while holding " + std::to_string(held) + " store lock(s)");
    }
}

StoreLockHold::StoreLockHold(const char* name) {
    // Must precede the increment: a throwing constructor gets no destructor call to lower the
    // count again.
    refuseStoreLockOnMainThread(name);
    ++held;
}

StoreLockHold::~StoreLockHold() {
    if (counted_) --held;
}

InheritedStoreLocks::InheritedStoreLocks(std::size_t inherited) noexcept : before_(held) {
    // Takes the larger count, not the sum: holding 1 and inheriting 2 gives 2; inheriting 1 leaves
    // 1.
    if (inherited > held) held = inherited;
}

InheritedStoreLocks::~InheritedStoreLocks() { held = before_; }

template <typename Mutex>
void BasicStoreMutex<Mutex>::refuseOnMainThread(const char* name) {
    refuseStoreLockOnMainThread(name);
}

template <typename Mutex>
void BasicStoreMutex<Mutex>::noteLocked() noexcept {
    ++held;
}

template <typename Mutex>
void BasicStoreMutex<Mutex>::noteUnlocked() noexcept {
    --held;
}

// The members defined here link only for these two mutex types.
template class BasicStoreMutex<std::mutex>;
template class BasicStoreMutex<std::recursive_mutex>;

MainThreadMark::MainThreadMark() noexcept { ++mainMarks; }

MainThreadMark::~MainThreadMark() { --mainMarks; }

}  // namespace lumasift::concurrency
