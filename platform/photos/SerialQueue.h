#pragma once
// Internal: one thread that runs posted tasks in time order. The thread keeps its own state alive, so
// the owner may be destroyed from inside a task: the thread then ends after that task and is handed over
// to be joined (handOverThread), since a thread cannot join itself.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace lumasift::photos::detail {

// Takes a thread of the library layer that its owner could not join because the owner was destroyed on
// that very thread. Such threads are joined once `ended` says they have (at the next hand-over), and
// every one of them when the process exits, before the crypto library frees what it keeps per thread.
// `ended` may be null: the thread is then joined at exit only.
void handOverThread(std::thread thread, std::shared_ptr<const std::atomic<bool>> ended);

class SerialQueue {
public:
    // name is given to the thread (at most 15 characters).
    explicit SerialQueue(const char* name) : state_(std::make_shared<State>()) {
        thread_ = std::thread([state = state_, name] {
            pthread_setname_np(pthread_self(), name);
            run(state);
        });
    }

    // Pending tasks are dropped; a task already running completes first.
    ~SerialQueue() {
        {
            std::lock_guard lock(state_->mutex);
            state_->stopping = true;
            state_->tasks.clear();
        }
        state_->wake.notify_all();
        if (thread_.get_id() == std::this_thread::get_id()) {
            handOverThread(std::move(thread_), std::shared_ptr<const std::atomic<bool>>(state_, &state_->ended));
        } else {
            thread_.join();
        }
    }

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void post(std::function<void()> task) { postAfter(std::chrono::milliseconds(0), std::move(task)); }

    void postAfter(std::chrono::milliseconds delay, std::function<void()> task) {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->stopping) return;
            auto when = std::chrono::steady_clock::now() + delay;
            state_->tasks.emplace(Key{when, state_->sequence++}, std::move(task));
        }
        state_->wake.notify_all();
    }

private:
    using Key = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::map<Key, std::function<void()>> tasks;
        std::uint64_t sequence = 0;
        bool stopping = false;
        std::atomic<bool> ended{false};  // set by the thread as it leaves run()
    };

    static void run(const std::shared_ptr<State>& state) {
        std::unique_lock lock(state->mutex);
        while (!state->stopping) {
            if (state->tasks.empty()) {
                state->wake.wait(lock);
                continue;
            }
            auto first = state->tasks.begin();
            if (first->first.first > std::chrono::steady_clock::now()) {
                // A copy: the destructor may clear the map while this waits.
                const auto when = first->first.first;
                state->wake.wait_until(lock, when);
                continue;
            }
            auto task = std::move(first->second);
            state->tasks.erase(first);
            lock.unlock();
            task();
            task = nullptr;  // captured references are released before the lock is taken again
            lock.lock();
        }
        lock.unlock();
        state->ended = true;
    }

    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace lumasift::photos::detail
