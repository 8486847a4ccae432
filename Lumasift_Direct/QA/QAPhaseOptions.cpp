/*
 * Ends a model in a fixed order: cancel the scan, begin the shutdown, then wait for the drain.
 */
#include "Lumasift_Direct/QA/QAPhaseOptions.h"

#include "StoreCore/ReviewModel/ReviewModel.h"

namespace lumasift::qa {

concurrency::MainTask<void> shutDownModel(concurrency::TaskContext, std::shared_ptr<ReviewModel> model) {
    model->cancelScan();
    model->beginShutdown();
    concurrency::MainTask<void> drained = model->drain();
    co_await std::move(drained);
}

}  // namespace lumasift::qa
