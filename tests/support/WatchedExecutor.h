#pragma once
// The manual main executor, plus a wait for the posts that arrive from workers: a test that released a
// worker waits until that worker has posted its result, then drives the main thread by hand.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/concurrency/MainExecutor.h"

namespace lumasift::testing {

class WatchedExecutor final : public concurrency::MainExecutor {
public:
    // The job is queued and counted under the lock: the main thread may run it at once and the test end,
    // and the destructor waits for the lock, so no post() is still touching this executor then.
    void post(std::function<void()> job) override {
        std::lock_guard lock(mutex_);
        inner_.post(std::move(job));
        ++posts_;
        posters_.push_back(std::this_thread::get_id());
        posted_.notify_all();
    }
    ~WatchedExecutor() override { std::lock_guard lock(mutex_); }
    bool isMainThread() const override { return inner_.isMainThread(); }

    // Waits (at most a generous real-time limit, so a hung test fails) until `count` jobs were posted.
    bool waitForPosts(std::size_t count) {
        std::unique_lock lock(mutex_);
        return posted_.wait_for(lock, std::chrono::seconds(10), [&] { return posts_ >= count; });
    }
    // Waits until the thread `poster` has posted a job after the first `from` posts: other workers that
    // happen to post in between (a save finishing late, say) do not count.
    bool waitForPostFrom(std::thread::id poster, std::size_t from) {
        std::unique_lock lock(mutex_);
        return posted_.wait_for(lock, std::chrono::seconds(10), [&] {
            for (std::size_t i = from; i < posters_.size(); ++i) {
                if (posters_[i] == poster) return true;
            }
            return false;
        });
    }
    std::size_t posts() {
        std::lock_guard lock(mutex_);
        return posts_;
    }
    std::size_t drain() { return inner_.drain(); }
    bool runUntil(const std::function<bool()>& pred) { return inner_.runUntil(pred); }

private:
    concurrency::ManualMainExecutor inner_;
    std::mutex mutex_;
    std::condition_variable posted_;
    std::size_t posts_ = 0;
    std::vector<std::thread::id> posters_;
};

}  // namespace lumasift::testing
