/*
 * Loads the images of a two-item comparison in the background and publishes them together with a
 * state. A load starts a worker coroutine that waits for its predecessor, decodes one handle after
 * the other, checks both handles again and then publishes. Each reset advances the generation and
 * cancels the worker, so a result that arrives late finds its number outdated and is dropped.
 * Shutdown refuses further loads and waits for the last worker to end.
 */
#include "StoreCore/ImageComparison/ImageComparisonModel.h"

#include <exception>
#include <utility>

#include "platform/concurrency/Cancellation.h"
#include "platform/core/ProgrammingError.h"

namespace lumasift {

using concurrency::currentStopToken;
using concurrency::MainTask;
using concurrency::offload;
using concurrency::TaskContext;
using concurrency::TaskHandle;
using concurrency::throwIfCancelled;

std::shared_ptr<ImageComparisonModel> ImageComparisonModel::create(TaskContext context) {
    return std::make_shared<ImageComparisonModel>(Private{}, context);
}

ImageComparisonModel::ImageComparisonModel(Private, TaskContext context) : context_(context) {}

ImageComparisonModel::~ImageComparisonModel() {
    // The worker would end at its next step anyway; this stops the decode early.
    worker_.cancel();
}

void ImageComparisonModel::publish(ImageComparisonState state, std::vector<ComparisonImage> images) {
    // Repeating a state with no images on either side notifies nobody, so a reset while idle is
    // silent.
    if (state == state_ && images.empty() && images_->empty()) return;
    state_ = state;
    images_ = std::make_shared<const std::vector<ComparisonImage>>(std::move(images));
    changed_.notify();
}

void ImageComparisonModel::reset() {
    // If a worker started as generation 4 is still decoding, this makes it 5, and current() then
    // returns null to that worker even if it missed the cancellation.
    ++generation_;
    worker_.cancel();
    publish(ImageComparisonState::idle, {});
}

void ImageComparisonModel::load(std::shared_ptr<NativeReviewCatalog> catalog, std::vector<NativeAssetHandle> handles) {
    if (stopped_) return;
    // Runs before the check, so a refused load also clears the previous pair.
    reset();
    const bool comparable = handles.size() == 2 && !(handles[0] == handles[1]) && catalog && catalog->active() &&
                            catalog->comparisonImagesAvailable();
    if (!comparable) {
        publish(ImageComparisonState::unavailable, {});
        return;
    }
    publish(ImageComparisonState::loading, {});
    // The old handle goes in as the predecessor to join. The worker gets only a weak reference, so
    // a running decode does not keep the model alive.
    worker_ = run(context_, weak_from_this(), worker_, generation_, std::move(catalog), std::move(handles)).handle();
}

std::shared_ptr<ImageComparisonModel> ImageComparisonModel::current(const std::weak_ptr<ImageComparisonModel>& weak,
                                                                    std::uint64_t generation) {
    auto model = weak.lock();
    if (!model || model->generation_ != generation || model->stopped_) return nullptr;
    return model;
}

MainTask<void> ImageComparisonModel::run(TaskContext, std::weak_ptr<ImageComparisonModel> weak, TaskHandle previous,
                                         std::uint64_t generation, std::shared_ptr<NativeReviewCatalog> catalog,
                                         std::vector<NativeAssetHandle> handles) {
    // One decode at a time: the cancelled predecessor ends first, whatever it ends with.
    co_await previous.join();
    const std::stop_token token = co_await currentStopToken();
    if (token.stop_requested() || !current(weak, generation)) co_return;

    std::vector<ComparisonImage> images;
    bool failed = false;
    try {
        for (const NativeAssetHandle& handle : handles) {
            throwIfCancelled(token);
            auto decode = [catalog, handle](std::stop_token stop) { return catalog->comparisonImage(handle, stop); };
            ComparisonImage image = co_await offload(decode);
            images.push_back(std::move(image));
        }
        // A handle may lose its validity while the other is decoded; a throw here discards both
        // images.
        auto revalidate = [catalog, handles](std::stop_token) { catalog->requireComparisonHandles(handles); };
        co_await offload(revalidate);
        throwIfCancelled(token);
    } catch (...) {
        rethrowProgrammingError();
        failed = true;
    }
    auto model = current(weak, generation);
    if (!model) co_return;
    if (failed) {
        // A cancelled worker whose generation is still current returns to idle, since its images
        // were not found unavailable.
        model->publish(token.stop_requested() ? ImageComparisonState::idle : ImageComparisonState::unavailable, {});
    } else {
        model->publish(ImageComparisonState::ready, std::move(images));
    }
}

MainTask<void> ImageComparisonModel::shutdown() {
    // Set before the reset, so a load made in response to its notification is turned away. Both
    // steps run at the call itself, before the returned task is awaited.
    stopped_ = true;
    reset();
    return awaitShutdown(context_, weak_from_this(), worker_);
}

MainTask<void> ImageComparisonModel::awaitShutdown(TaskContext, std::weak_ptr<ImageComparisonModel> weak,
                                                   TaskHandle worker) {
    co_await worker.join();
    if (auto model = weak.lock()) model->worker_ = TaskHandle();
}

}  // namespace lumasift
