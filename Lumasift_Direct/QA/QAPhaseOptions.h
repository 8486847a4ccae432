#pragma once
// What a headless check phase runs against besides its data root: the timer service of its polls, the
// engine helper of its fixture scans and the stream of its one output. A phase process uses the defaults;
// tests hand in a manual clock's timers, the built engine and a string stream.
#include <iostream>
#include <memory>
#include <ostream>

#include "Lumasift_Direct/Engine/EngineHelperRunner.h"
#include "platform/concurrency/MainTask.h"
#include "platform/concurrency/TimerService.h"

namespace lumasift {
class ReviewModel;
}

namespace lumasift::qa {

struct QAPhaseOptions {
    concurrency::TimerService* timers = &concurrency::TimerService::shared();
    EngineHost engine = EngineHost::standard();
    std::ostream* out = &std::cout;
};

// Cancels the model's scan and ends every task of the model, so that no scan outlives the phase that
// built the model. Never fails.
concurrency::MainTask<void> shutDownModel(concurrency::TaskContext context, std::shared_ptr<ReviewModel> model);

}  // namespace lumasift::qa
