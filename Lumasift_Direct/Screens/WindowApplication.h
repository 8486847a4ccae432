#pragma once
// The end of a review model when its window goes away, as the windowed applications share it.
//
// Thread rules: main thread only.
#include <functional>
#include <memory>

#include "platform/concurrency/MainTask.h"

namespace lumasift {
class ReviewModel;
}

namespace lumasift::screens {

// Cancels the model's scan, shuts the model down and calls done once every task of the model has ended;
// the handle of that wait.
concurrency::TaskHandle shutDownModel(concurrency::TaskContext context, std::shared_ptr<ReviewModel> model,
                                      std::function<void()> done);

}  // namespace lumasift::screens
