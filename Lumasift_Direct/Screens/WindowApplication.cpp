/*
 * Ends a review model in order: its scan is cancelled, shutdown begins, and a coroutine waits for
 * the model's drain before it runs the callback.
 */
#include "Lumasift_Direct/Screens/WindowApplication.h"

#include <utility>

#include "StoreCore/ReviewModel/ReviewModel.h"

namespace lumasift::screens {

namespace {

// Taken by value, so the coroutine's frame keeps the model alive through the wait.
concurrency::MainTask<void> drainThen(concurrency::TaskContext, std::shared_ptr<ReviewModel> model,
                                      std::function<void()> done) {
    concurrency::MainTask<void> drained = model->drain();
    co_await std::move(drained);
    if (done) done();
}

}  // namespace

concurrency::TaskHandle shutDownModel(concurrency::TaskContext context, std::shared_ptr<ReviewModel> model,
                                      std::function<void()> done) {
    model->cancelScan();
    model->beginShutdown();
    return drainThen(context, std::move(model), std::move(done)).handle();
}

}  // namespace lumasift::screens
