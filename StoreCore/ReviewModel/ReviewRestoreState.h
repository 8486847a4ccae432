#pragma once
// The review model's restore: the task that reads what the stores hold when the model is made and applies
// it, and whether it has been applied yet.
//
// Thread rules: main thread only, as its model. The restore's task and the model's shutdown and drain hold
// the task, so the model reaches it directly; what touches it alone lives here.
#include <utility>

#include "platform/concurrency/MainTask.h"

namespace lumasift {

class ReviewModel;

class ReviewRestoreState {
public:
    ReviewRestoreState() = default;
    ReviewRestoreState(const ReviewRestoreState&) = delete;
    ReviewRestoreState& operator=(const ReviewRestoreState&) = delete;

    // The restore has not been applied yet.
    bool restoring() const { return restoring_; }
    // The running restore; empty once it ended.
    const concurrency::TaskHandle& task() const { return restoreTask_; }

    // Marks the restore running, then starts its task with start(), which returns the task's handle: the
    // task starts at once and may end before it returns, and is kept only while it runs.
    template <typename Start>
    void begin(Start&& start) {
        restoring_ = true;
        concurrency::TaskHandle task = std::forward<Start>(start)();
        restoreTask_ = task.done() ? concurrency::TaskHandle() : task;
    }
    // The restore ended, applied or not.
    void end();

private:
    // The model's task lists, shutdown and drain hold the task.
    friend class ReviewModel;

    concurrency::TaskHandle restoreTask_;
    bool restoring_ = false;
};

}  // namespace lumasift
