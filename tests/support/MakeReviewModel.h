#pragma once
// Makes a review model and runs the manual main thread until its restore has been applied, as an entry does
// before it shows the first screen.
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

#include "platform/concurrency/MainTask.h"
#include "StoreCore/ReviewModel/ReviewModel.h"

namespace lumasift::testing {

// runner: the context's main executor driven by hand (its runUntil), or a function that runs the main
// thread until the predicate it is given holds (an event loop's wait).
template <typename Runner, typename... Args>
std::shared_ptr<ReviewModel> makeReviewModel(Runner& runner, concurrency::TaskContext context, Args&&... args) {
    concurrency::MainTask<std::shared_ptr<ReviewModel>> made = ReviewModel::make(context, std::forward<Args>(args)...);
    const std::function<bool()> isMade = [&made] { return made.done(); };
    bool ran = false;
    if constexpr (requires { runner.runUntil(isMade); }) {
        ran = runner.runUntil(isMade);
    } else {
        ran = runner(isMade);
    }
    if (!ran) throw std::runtime_error("the review model was not made");
    return made.get();
}

}  // namespace lumasift::testing
