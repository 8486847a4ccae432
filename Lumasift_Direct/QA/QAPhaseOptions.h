#pragma once
// What a headless check phase runs against besides its data root: the timer service of its polls, the
// engine helper of its fixture scans and the stream of its one output line. A phase process uses the
// defaults; tests hand in a manual clock's timers, the built engine and a string stream.
#include <iostream>
#include <ostream>

#include "Lumasift_Direct/Engine/EngineHelperRunner.h"
#include "platform/concurrency/TimerService.h"

namespace lumasift::qa {

struct QAPhaseOptions {
    concurrency::TimerService* timers = &concurrency::TimerService::shared();
    EngineHost engine = EngineHost::standard();
    std::ostream* out = &std::cout;
};

}  // namespace lumasift::qa
